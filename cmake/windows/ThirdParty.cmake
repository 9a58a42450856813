# The header-only libraries of the Linux build (Debian packages under
# /usr/include, which the cross compiler does not search: each is reached
# through a link of its own directory) and GoogleTest from the system's sources.
# The heavy headers are precompiled as in the Linux build.
set(VB_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
foreach(dir nlohmann fmt CLI valijson)
    if(NOT EXISTS /usr/include/${dir})
        message(FATAL_ERROR "/usr/include/${dir} missing: install the Debian package that provides it")
    endif()
    file(MAKE_DIRECTORY ${VB_HOST_HEADERS})
    file(CREATE_LINK /usr/include/${dir} ${VB_HOST_HEADERS}/${dir} SYMBOLIC)
endforeach()

# fmt's implementation compiled once (Debian's compiled fmt is for Linux only).
add_library(vb_fmt STATIC ${CMAKE_CURRENT_LIST_DIR}/fmt.cpp)
target_include_directories(vb_fmt SYSTEM PUBLIC ${VB_HOST_HEADERS})
add_library(vb_cli INTERFACE)
target_include_directories(vb_cli SYSTEM INTERFACE ${VB_HOST_HEADERS})
add_library(vb_json INTERFACE)
target_include_directories(vb_json SYSTEM INTERFACE ${VB_HOST_HEADERS})

set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

find_program(VB_IASL iasl REQUIRED)

include(${VB_ROOT}/cmake/Precompile.cmake)
