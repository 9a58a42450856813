# boardctl's item logic as a static library: the tool and its console link it,
# and the fuzz build, which has no tools, compiles it for its targets.
# vb_boardctl_core(TARGET [WITH_BUILD_PLUGIN]): WITH_BUILD_PLUGIN makes the
# build's own plug-in the default one.
include(${CMAKE_CURRENT_LIST_DIR}/../host/Host.cmake)

function(vb_boardctl_core target)
    cmake_parse_arguments(C "WITH_BUILD_PLUGIN" "" "" ${ARGN})
    set(dir ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
    add_library(${target} STATIC ${dir}/units.cpp ${dir}/host.cpp ${dir}/render.cpp ${dir}/session.cpp
        ${dir}/profile.cpp ${dir}/fan_items.cpp ${dir}/item_ops.cpp)
    target_link_libraries(${target} PUBLIC vb_tools_face vb_host QELMA kernel32 NEXD vb_fmt vb_json ${CMAKE_DL_LIBS})
    # The Windows hosts take the plug-in from their own folder.
    if(C_WITH_BUILD_PLUGIN AND TARGET setupbridge32 AND NOT WIN32)
        target_compile_definitions(${target} PRIVATE BOARDCTL_BUILD_PLUGIN="$<TARGET_FILE:setupbridge32>")
    endif()
    # The hardware library's folder, for --hardware.
    target_compile_definitions(${target} PRIVATE BOARDCTL_HARDWARE_DIR="${VB_HARDWARE_DIR}")
endfunction()
