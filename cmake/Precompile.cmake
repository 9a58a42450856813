# The third-party headers are heavy to parse; the targets of the tools, the
# board and the tests that use them get them precompiled. Precompiling takes
# longer than one file takes to parse the headers, so each PCH is shared by
# every target of one kind instead of built per target. A kind is what GCC
# checks a PCH against: position-independent code for libraries or executables
# (-fPIC/-fPIE), RTTI on or off, and whether GoogleTest's headers are in.
# Command-line macros that the headers never name (paths given to tests) do
# not matter. clang refuses a PCH made with other options, so it keeps one
# PCH per target. The deliverables never get one: they must not see the
# standard library.
# Test code builds for a quick compile, as a debug build would (-Og), while the
# code under test keeps the build type's optimisation; most of a test file's
# compile time is the optimiser working through GoogleTest's and the JSON
# library's templates.
set(VB_TEST_COMPILE_OPTIONS $<$<NOT:$<CONFIG:Debug>>:-Og>)

set(VB_HEAVY_HEADERS <nlohmann/json.hpp> <fmt/format.h> <string> <vector> <map> <memory> <functional>)
set(VB_TEST_HEADERS ${VB_HEAVY_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)

# The shared PCH target of one kind, made on first use.
function(vb_shared_pch_target kind pic rtti out)
    set(name vb_pch_${kind}_${pic}_${rtti})
    if(NOT TARGET ${name})
        set(source ${CMAKE_BINARY_DIR}/vb_pch/${name}.cpp)
        file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/vb_pch)
        file(WRITE ${source} "// Compiles the shared precompiled header ${name}.\n")
        add_library(${name} OBJECT ${source})
        set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
        if(pic STREQUAL "pic")
            target_compile_options(${name} PRIVATE -fPIC)
        elseif(pic STREQUAL "pie")
            target_compile_options(${name} PRIVATE -fPIE)
        endif()
        if(rtti STREQUAL "nortti")
            target_compile_options(${name} PRIVATE -fno-rtti)
        endif()
        target_link_libraries(${name} PRIVATE vb_json vb_fmt)
        if(kind STREQUAL "tests")
            set(headers ${VB_TEST_HEADERS})
            target_link_libraries(${name} PRIVATE GTest::gtest)
            if(TARGET GTest::gmock)
                target_link_libraries(${name} PRIVATE GTest::gmock)
            else()
                list(REMOVE_ITEM headers <gmock/gmock.h>)
            endif()
            target_compile_options(${name} PRIVATE ${VB_TEST_COMPILE_OPTIONS})
            target_precompile_headers(${name} PRIVATE ${headers})
        else()
            target_precompile_headers(${name} PRIVATE ${VB_HEAVY_HEADERS})
        endif()
    endif()
    set(${out} ${name} PARENT_SCOPE)
endfunction()

function(vb_precompile_heavy_headers_in dir)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
        get_target_property(type ${target} TYPE)
        if(NOT type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|STATIC_LIBRARY|OBJECT_LIBRARY)$" OR target MATCHES "^vb_pch_")
            continue()
        endif()
        get_target_property(deliverable ${target} VB_DELIVERABLE)
        if(deliverable)
            continue()
        endif()
        get_target_property(libs ${target} LINK_LIBRARIES)
        if(NOT libs MATCHES "vb_json|vb_fmt|vb_cli|GTest::|gtest|gmock")
            continue()
        endif()
        if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
            target_precompile_headers(${target} PRIVATE ${VB_HEAVY_HEADERS})
            continue()
        endif()
        set(kind tools)
        if(libs MATCHES "GTest::|gtest|gmock")
            set(kind tests)
        endif()
        set(pic pic)
        if(WIN32)
            set(pic any) # all code is position independent there
        elseif(type STREQUAL "EXECUTABLE")
            set(pic pie)
        endif()
        get_target_property(options ${target} COMPILE_OPTIONS)
        set(rtti rtti)
        if(options MATCHES "-fno-rtti")
            set(rtti nortti)
        endif()
        vb_shared_pch_target(${kind} ${pic} ${rtti} pch)
        # Test code compiles as the tests' PCH was made (GCC takes a PCH made
        # at another optimisation level, and may then fail).
        if(kind STREQUAL "tests")
            target_compile_options(${target} PRIVATE ${VB_TEST_COMPILE_OPTIONS})
        endif()
        # The PCH was made with these libraries' macros defined; so is every
        # file that uses it.
        target_link_libraries(${target} PRIVATE vb_json vb_fmt)
        target_precompile_headers(${target} REUSE_FROM ${pch})
    endforeach()
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    foreach(subdir IN LISTS subdirs)
        if(NOT subdir MATCHES "googletest")
            vb_precompile_heavy_headers_in(${subdir})
        endif()
    endforeach()
endfunction()
