# CLI11 and nlohmann-json header-only from the Debian packages; fmt from its
# compiled library (libfmt-dev, and libfmt-dev:i386 for the 32-bit build):
# header-only, every file that formats would compile fmt's implementation
# again. GoogleTest is built from the system's sources so that the same
# targets work in the 32-bit build.
add_library(vb_fmt INTERFACE)
target_link_libraries(vb_fmt INTERFACE fmt)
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

include(${CMAKE_CURRENT_LIST_DIR}/Precompile.cmake)
