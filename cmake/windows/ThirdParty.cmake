# The header-only libraries of the Linux build (Debian packages under
# /usr/include, which the cross compiler does not search: each is reached
# through a link of its own directory) and GoogleTest from the system's sources.
set(VB_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
foreach(dir nlohmann fmt CLI valijson)
    if(NOT EXISTS /usr/include/${dir})
        message(FATAL_ERROR "/usr/include/${dir} missing: install the Debian package that provides it")
    endif()
    file(MAKE_DIRECTORY ${VB_HOST_HEADERS})
    file(CREATE_LINK /usr/include/${dir} ${VB_HOST_HEADERS}/${dir} SYMBOLIC)
endforeach()

add_library(vb_fmt INTERFACE)
target_compile_definitions(vb_fmt INTERFACE FMT_HEADER_ONLY=1)
target_include_directories(vb_fmt SYSTEM INTERFACE ${VB_HOST_HEADERS})
add_library(vb_cli INTERFACE)
target_include_directories(vb_cli SYSTEM INTERFACE ${VB_HOST_HEADERS})
add_library(vb_json INTERFACE)
target_include_directories(vb_json SYSTEM INTERFACE ${VB_HOST_HEADERS})

set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

find_program(VB_IASL iasl REQUIRED)
