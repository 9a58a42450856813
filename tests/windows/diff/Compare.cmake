# One side of the differential run against the other: runs the Linux host
# (LINUX_HOST, built by a Linux preset) and the Windows host (WINDOWS_HOST,
# under WINE) on boards of their own, then compares the two transcripts byte
# for byte and shows the first lines that differ. With LINUX_TICK_STEP, the
# Linux host runs a second time with that tick step of the board clock and
# must write the same transcript: the session may not depend on board time.
if(NOT EXISTS ${LINUX_HOST})
    message(FATAL_ERROR "${LINUX_HOST} is missing: build the ${LINUX_PRESET} preset first "
        "(cmake --preset ${LINUX_PRESET} && cmake --build --preset ${LINUX_PRESET})")
endif()
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(linux_out ${WORK}/linux.txt)
set(windows_out ${WORK}/windows.txt)

execute_process(COMMAND ${LINUX_HOST} ${WORK}/linux-board ${linux_out}
    RESULT_VARIABLE result ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "the Linux host failed (${result}): ${errors}")
endif()
# Wine finds the Linux file system on drive Z:.
if(DEFINED LINUX_TICK_STEP)
    execute_process(COMMAND ${LINUX_HOST} ${WORK}/linux-board ${WORK}/linux-ticks.txt ${LINUX_TICK_STEP}
        RESULT_VARIABLE result ERROR_VARIABLE errors)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "the Linux host failed (${result}): ${errors}")
    endif()
    execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${linux_out} ${WORK}/linux-ticks.txt RESULT_VARIABLE differ)
    if(differ)
        execute_process(COMMAND diff -u ${linux_out} ${WORK}/linux-ticks.txt OUTPUT_VARIABLE delta)
        string(SUBSTRING "${delta}" 0 6000 delta)
        message(FATAL_ERROR "the session depends on board time (tick step ${LINUX_TICK_STEP} ms), "
            "which it may not:\n${delta}")
    endif()
endif()
execute_process(COMMAND ${WINE} ${WINDOWS_HOST} Z:${WORK}/windows-board Z:${windows_out}
    RESULT_VARIABLE result ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "the Windows host failed (${result}): ${errors}")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${linux_out} ${windows_out} RESULT_VARIABLE differ)
if(differ)
    execute_process(COMMAND diff -u ${linux_out} ${windows_out} OUTPUT_VARIABLE delta)
    string(SUBSTRING "${delta}" 0 6000 delta)
    message(FATAL_ERROR "the transcripts differ (${linux_out}, ${windows_out}):\n${delta}")
endif()
file(STRINGS ${linux_out} lines)
list(LENGTH lines count)
message(STATUS "${count} transcript lines equal")
