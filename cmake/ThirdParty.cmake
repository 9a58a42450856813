# Header-only use of fmt, CLI11 and nlohmann-json from the Debian packages, so
# the same targets work in the 32-bit build; GoogleTest built from the
# system's sources for the same reason.
add_library(vb_fmt INTERFACE)
target_compile_definitions(vb_fmt INTERFACE FMT_HEADER_ONLY=1)
add_library(vb_cli INTERFACE)
add_library(vb_json INTERFACE)

if(NOT EXISTS /usr/src/googletest/CMakeLists.txt)
    message(FATAL_ERROR "GoogleTest sources missing: install the googletest package")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
include(GoogleTest)

find_program(VB_IASL iasl REQUIRED)
find_program(VB_READELF readelf REQUIRED)

# The third-party headers are heavy to parse; every target of the tools, the
# board and the tests that uses them gets them precompiled. The deliverables
# never do: they must not see the standard library.
set(VB_HEAVY_HEADERS <nlohmann/json.hpp> <fmt/format.h> <string> <vector> <map> <memory> <functional>)
function(vb_precompile_heavy_headers_in dir)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
        get_target_property(type ${target} TYPE)
        if(NOT type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|STATIC_LIBRARY|OBJECT_LIBRARY)$")
            continue()
        endif()
        get_target_property(deliverable ${target} VB_DELIVERABLE)
        if(deliverable)
            continue()
        endif()
        get_target_property(libs ${target} LINK_LIBRARIES)
        if(libs MATCHES "vb_json|vb_fmt|vb_cli|GTest::|gtest|gmock")
            target_precompile_headers(${target} PRIVATE ${VB_HEAVY_HEADERS})
        endif()
    endforeach()
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    foreach(subdir IN LISTS subdirs)
        if(NOT subdir MATCHES "googletest")
            vb_precompile_heavy_headers_in(${subdir})
        endif()
    endforeach()
endfunction()
