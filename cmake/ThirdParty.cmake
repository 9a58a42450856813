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
