# The deliverables as Windows DLLs: the flags of the Linux build, no C run-time
# and no start files (-nostdlib -nostartfiles; libgcc.a only for the helpers
# the compiler calls, such as 64-bit division on i686), imports resolved at
# link time from kernel32's import library and the stand-ins' import
# libraries, and the entry point the deliverable names (none otherwise).
include(${VB_ROOT}/cmake/Deliverable.cmake)

# CMake would add the C++ run-time (libstdc++, libgcc_s) to a C-linked library
# with C++ sources; the deliverables take nothing but libgcc.a, and every other
# target links through the g++ driver, which adds what it needs itself.
set(CMAKE_CXX_IMPLICIT_LINK_LIBRARIES "")

# Replaces the Linux definition for the subdirectories' calls. The imports
# are linked only, as there: a deliverable sees none of their headers.
function(vb_deliverable_library target output)
    set_target_properties(${target} PROPERTIES
        OUTPUT_NAME ${output}
        PREFIX ""
        IMPORT_PREFIX ""
        LINKER_LANGUAGE C)
    target_compile_options(${target} PRIVATE ${VB_DELIVERABLE_FLAGS})
    foreach(import IN LISTS ARGN)
        target_link_libraries(${target} PRIVATE $<LINK_ONLY:${import}>)
    endforeach()
endfunction()

# What only the Windows link adds: the entry point (ENTRY, the decorated symbol
# of a DllMain-like function; without it the DLL has none), the module
# definition naming the exports (DEF; without it the sources mark them), and
# the byte functions the compiler may call for copies and clears.
function(vb_windows_deliverable target)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "ENTRY;DEF" "")
    if(NOT arg_ENTRY)
        set(arg_ENTRY 0)
    endif()
    if(arg_DEF)
        target_sources(${target} PRIVATE ${arg_DEF})
    endif()
    target_sources(${target} PRIVATE ${VB_ROOT}/common/windows/memory.cpp)
    set_source_files_properties(${VB_ROOT}/common/windows/memory.cpp TARGET_DIRECTORY ${target}
        PROPERTIES COMPILE_OPTIONS "-ffreestanding;-fno-builtin;-fno-tree-loop-distribute-patterns")
    target_link_options(${target} PRIVATE -nostdlib -nostartfiles -Wl,--no-undefined -Wl,-e,${arg_ENTRY})
    target_link_libraries(${target} PRIVATE gcc)
endfunction()
