# Creates the tests' Wine prefix when it is missing: wineboot -i, with the
# environment the test sets (no Mono or Gecko prompts), then waits for the
# prefix's wineserver so that the prefix is complete on disk.
if(EXISTS ${PREFIX}/system.reg)
    return()
endif()
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${WINEBOOT} -i RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
    file(REMOVE_RECURSE ${PREFIX})
    message(FATAL_ERROR "wineboot -i failed (${result}):\n${errors}")
endif()
execute_process(COMMAND ${WINESERVER} -w)
if(NOT EXISTS ${PREFIX}/system.reg)
    message(FATAL_ERROR "wineboot left no prefix in ${PREFIX}")
endif()
message(STATUS "Wine prefix ready in ${PREFIX}")
