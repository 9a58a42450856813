# The layers of the code, as the build enforces them. There is no include
# path of the whole source tree: each layer's target sees only the files it
# lists and the public files of the layers it links, so an #include across
# the layers' order does not build. The order (lower first):
#
#   common (its public headers; common/io.h only for the access layers)
#   plugin: trace -> hw -> core (item model, variable items) -> items (groups)
#   fwupdate (its face: veld.h and flash_map.h)
#   the board and the stand-ins (platform/), built to the update library's face
#   the tools (the board's and stand-ins' host sides, the plug-in's records,
#   the update library's face)
#
# Tests, benchmarks and fuzz targets see the whole tree (include_directories
# in their folders): they reach into every layer on purpose.
#
# vb_layer(TARGET [PUBLIC PATH...] [PRIVATE PATH...])
#   Each PATH is a file or folder relative to the source root. The target
#   gets an include folder in the build tree holding links to exactly those
#   paths: PUBLIC ones are its face, seen by whatever links it; PRIVATE ones
#   only by its own sources. The Linux build and the Windows sub-builds
#   (cmake/windows, which set VB_SOURCE_ROOT) make the same views.
if(NOT DEFINED VB_SOURCE_ROOT)
    set(VB_SOURCE_ROOT ${PROJECT_SOURCE_DIR})
endif()

function(vb_layer target)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "PUBLIC;PRIVATE")
    get_target_property(type ${target} TYPE)
    foreach(scope PUBLIC PRIVATE)
        if(NOT arg_${scope})
            continue()
        endif()
        string(TOLOWER ${scope} kind)
        set(view ${CMAKE_BINARY_DIR}/layers/${target}/${kind})
        foreach(path IN LISTS arg_${scope})
            if(NOT EXISTS ${VB_SOURCE_ROOT}/${path})
                message(FATAL_ERROR "vb_layer(${target}): no ${path} in the source tree")
            endif()
            get_filename_component(parent ${view}/${path} DIRECTORY)
            file(MAKE_DIRECTORY ${parent})
            file(CREATE_LINK ${VB_SOURCE_ROOT}/${path} ${view}/${path} SYMBOLIC)
        endforeach()
        if(type STREQUAL "INTERFACE_LIBRARY")
            target_include_directories(${target} INTERFACE ${view})
        else()
            target_include_directories(${target} ${scope} ${view})
        endif()
    endforeach()
endfunction()

# Faces that are headers only, for the layers that see them without linking
# the code behind them.
add_library(vb_common_face INTERFACE)
vb_layer(vb_common_face PUBLIC common/platform.h common/bytes.h common/acpi.h common/super_io_chip.h)
# Port access: the plug-in's access layer only.
add_library(vb_ports INTERFACE)
vb_layer(vb_ports PUBLIC common/io.h)
target_link_libraries(vb_ports INTERFACE vb_common_face)
# The update library's public face: its exports, status codes, flags, caller
# ids and progress record, the flash map, and the records it exchanges with
# the firmware (which the board's firmware is built to).
add_library(vb_fwupdate_face INTERFACE)
vb_layer(vb_fwupdate_face PUBLIC fwupdate/veld.h fwupdate/flash_map.h fwupdate/smi_records.h)
# The plug-in's public face: the records a host and the plug-in exchange, and
# the rows of its items and setup variables (tools read the field widths and
# stored settings from them).
add_library(vb_plugin_face INTERFACE)
vb_layer(vb_plugin_face PUBLIC plugin/core/item_records.h plugin/core/items.def plugin/core/setup_variables.def)
# The hardware libraries' host side: finding them and re-running on them.
add_library(vb_hardware_face INTERFACE)
vb_layer(vb_hardware_face PUBLIC platform/hardware/select.h)
# The tools, one layer: what they share among themselves, and the faces of
# the layers below them they may use. The board's and the stand-ins' host
# sides come with their libraries (NEXD, kernel32, QELMA).
add_library(vb_tools_face INTERFACE)
vb_layer(vb_tools_face PUBLIC tools)
target_link_libraries(vb_tools_face INTERFACE vb_common_face vb_fwupdate_face vb_plugin_face vb_hardware_face)
