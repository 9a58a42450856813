# The `windows` preset. Cross-builds the Windows DLLs and their stand-ins in
# two sub-builds of cmake/windows (i686 for the plug-in, x86_64 for the update
# library; one mingw-w64 toolchain each), then checks the DLLs' import and
# export tables and runs the Wine tests from this build's ctest.
include(ExternalProject)
include(cmake/ThirdParty.cmake)

set(VB_WINDOWS_ARCHES i686 x86_64)
# The sub-builds compile with this build's flags for its build type.
string(TOUPPER "${CMAKE_BUILD_TYPE}" VB_BUILD_TYPE_UPPER)
foreach(arch IN LISTS VB_WINDOWS_ARCHES)
    ExternalProject_Add(windows_${arch}
        SOURCE_DIR ${PROJECT_SOURCE_DIR}/cmake/windows
        BINARY_DIR ${CMAKE_BINARY_DIR}/${arch}
        CMAKE_ARGS
            -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/toolchains/mingw-${arch}.cmake
            -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
            "-DCMAKE_C_FLAGS_${VB_BUILD_TYPE_UPPER}=${CMAKE_C_FLAGS_${VB_BUILD_TYPE_UPPER}}"
            "-DCMAKE_CXX_FLAGS_${VB_BUILD_TYPE_UPPER}=${CMAKE_CXX_FLAGS_${VB_BUILD_TYPE_UPPER}}"
        # Ninja in the sub-build decides what is out of date. The two
        # sub-builds run side by side (not in the console pool), so that one
        # compiles while the other configures, links or waits on its slowest file.
        BUILD_ALWAYS ON
        INSTALL_COMMAND "")
    # Where each sub-build puts its programs and DLLs.
    set(VB_WINDOWS_BIN_${arch} ${CMAKE_BINARY_DIR}/${arch}/bin)
endforeach()

enable_testing()
add_subdirectory(tests/windows)
