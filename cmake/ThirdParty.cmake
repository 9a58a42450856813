# CLI11 and nlohmann-json header-only from the Debian packages; fmt from its
# compiled library (libfmt-dev, and libfmt-dev:i386 for the 32-bit build):
# header-only, every file that formats would compile fmt's implementation
# again. GoogleTest and GoogleMock from their compiled libraries too
# (libgtest-dev, libgmock-dev, and their :i386 packages for the 32-bit build).
add_library(vb_fmt INTERFACE)
target_link_libraries(vb_fmt INTERFACE fmt)
add_library(vb_cli INTERFACE)
add_library(vb_json INTERFACE)

find_package(GTest 1.12 CONFIG)
if(NOT GTest_FOUND)
    message(FATAL_ERROR "GoogleTest's libraries missing for this build: install libgtest-dev and libgmock-dev "
        "(libgtest-dev:i386 and libgmock-dev:i386 for the 32-bit build)")
endif()
include(GoogleTest)

find_program(VB_IASL iasl REQUIRED)
find_program(VB_READELF readelf REQUIRED)

include(${CMAKE_CURRENT_LIST_DIR}/Precompile.cmake)
