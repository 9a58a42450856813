# cmake -DCOMMANDS=compile_commands.json -DWORK=DIR [-DSOURCES=REGEX] -P LayerCheck.cmake
# Compiles, for each case, a file that includes HEADER with the command line
# of SOURCE, and fails when the outcome is not the expected one. A case
# whose source this build does not compile (linux32 has no update library)
# is left out, and so is one whose source does not match SOURCES when given
# (the Windows build checks a few cases only).
set(cases
    # source of the layer                 header                              compiles
    "plugin/hw/smbus.cpp|plugin/core/item.h|no"                # hw sees nothing of the item model
    "plugin/hw/smbus.cpp|plugin/core/trace.h|yes"              # but the trace below it
    "plugin/core/item.cpp|plugin/items/fan/fan_headers.h|no"   # the item model sees no group
    "plugin/core/item.cpp|common/io.h|no"                      # ports are the access layer's
    "plugin/items/monitor/sensor_items.cpp|common/io.h|no"     # an item reads no port itself
    "plugin/hw/sensor_window.cpp|common/io.h|yes"
    "plugin/core/item.cpp|plugin/hw/smbus.h|yes"
    "plugin/items/boot/boot_chains.cpp|plugin/hw/smbus.h|yes"
    "plugin/core/entry.cpp|platform/nexd/board.h|no"           # a deliverable never sees the board
    "plugin/core/entry.cpp|plugin/core/item_records.h|yes"
    "common/bytes.cpp|plugin/core/trace.h|no"
    "fwupdate/veld.cpp|plugin/core/item.h|no"
    "fwupdate/veld.cpp|platform/nexd/board.h|no"
    "platform/nexd/board.cpp|plugin/core/item.h|no"            # the board knows no item
    "platform/nexd/board.cpp|fwupdate/capsule_checks.h|no"     # nor the library's insides
    "platform/nexd/board.cpp|fwupdate/flash_map.h|yes"         # only its face
    "tools/boardctl/host.cpp|plugin/core/item.h|no"            # hosts see the plug-in's records only
    "tools/boardctl/host.cpp|plugin/core/item_records.h|yes"
    "tools/fwflash/main.cpp|fwupdate/update_flow.h|no"
    "tools/fwflash/main.cpp|fwupdate/veld.h|yes"
    "tools/winhost/fwflash.cpp|fwupdate/update_flow.h|no"     # the Windows update host likewise
    "tools/winhost/fwflash.cpp|fwupdate/veld.h|yes")

file(READ ${COMMANDS} json)
string(JSON count LENGTH "${json}")
math(EXPR last "${count} - 1")
file(MAKE_DIRECTORY ${WORK})
set(failures "")
set(checked 0)
foreach(row IN LISTS cases)
    string(REPLACE "|" ";" row "${row}")
    list(GET row 0 source)
    list(GET row 1 header)
    list(GET row 2 expected)
    if(DEFINED SOURCES AND NOT source MATCHES "${SOURCES}")
        continue()
    endif()
    set(command "")
    foreach(i RANGE ${last})
        string(JSON file GET "${json}" ${i} file)
        if(file MATCHES "/${source}$")
            string(JSON command GET "${json}" ${i} command)
            string(JSON directory GET "${json}" ${i} directory)
            break()
        endif()
    endforeach()
    if(command STREQUAL "")
        continue()
    endif()
    # The command less its output, dependency file and source: a syntax check
    # of the probe instead.
    separate_arguments(arguments UNIX_COMMAND "${command}")
    set(probe_command "")
    set(skip OFF)
    foreach(argument IN LISTS arguments)
        if(skip)
            set(skip OFF)
        elseif(argument MATCHES "^-(o|c|MF|MT|MQ)$")
            set(skip ON)
        elseif(argument STREQUAL "-MD" OR argument MATCHES "/${source}$")
        else()
            list(APPEND probe_command "${argument}")
        endif()
    endforeach()
    string(MAKE_C_IDENTIFIER "${source}_${header}" name)
    set(probe ${WORK}/${name}.cpp)
    file(WRITE ${probe} "#include \"${header}\"\n")
    execute_process(COMMAND ${probe_command} -fsyntax-only ${probe}
        WORKING_DIRECTORY ${directory} RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE errors)
    math(EXPR checked "${checked} + 1")
    if(result EQUAL 0)
        set(outcome yes)
    else()
        set(outcome no)
    endif()
    if(NOT outcome STREQUAL expected)
        string(APPEND failures "  ${source} including ${header}: compiles=${outcome}, expected ${expected}\n")
        if(expected STREQUAL "yes")
            string(APPEND failures "${errors}\n")
        endif()
    endif()
endforeach()
message(STATUS "${checked} layer cases checked")
if(checked EQUAL 0)
    message(FATAL_ERROR "no layer case has its source in ${COMMANDS}")
endif()
if(NOT failures STREQUAL "")
    message(FATAL_ERROR "the build's layers do not hold:\n${failures}")
endif()
