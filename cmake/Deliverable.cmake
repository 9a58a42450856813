# The deliverables carry no run-time library: no exceptions, no RTTI, no
# thread-safe statics, no libstdc++. They are linked by the C driver so that
# libstdc++ never enters, and every import must resolve at link time.
set(VB_DELIVERABLE_FLAGS
    -fno-exceptions
    -fno-rtti
    -fno-threadsafe-statics
    -fno-asynchronous-unwind-tables
    -fno-unwind-tables
    -fno-stack-protector
    -fvisibility=hidden
    -fvisibility-inlines-hidden)

# Object code that goes into a deliverable (and into the unit tests of it).
function(vb_deliverable_objects target)
    set_target_properties(${target} PROPERTIES VB_DELIVERABLE ON)
    target_compile_options(${target} PRIVATE ${VB_DELIVERABLE_FLAGS})
endfunction()

# A deliverable shared library: OUTPUT is its file name stem, the rest are
# the stand-ins it imports from (linked only: a deliverable sees none of
# their headers).
function(vb_deliverable_library target output)
    set_target_properties(${target} PROPERTIES
        VB_DELIVERABLE ON
        OUTPUT_NAME ${output}
        LINKER_LANGUAGE C)
    target_compile_options(${target} PRIVATE ${VB_DELIVERABLE_FLAGS})
    target_link_options(${target} PRIVATE -Wl,-z,defs -Wl,--as-needed)
    foreach(import IN LISTS ARGN)
        target_link_libraries(${target} PRIVATE $<LINK_ONLY:${import}>)
    endforeach()
endfunction()
