# Runs the layout program for one listing and fails on any difference from the reference file.
# Arguments: PROGRAM, LISTING (layout or consts), EXPECTED (reference file), ACTUAL (where to keep the output).
execute_process(COMMAND "${PROGRAM}" "${LISTING}" OUTPUT_VARIABLE actual RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} ${LISTING} exited with ${rc}")
endif()
file(WRITE "${ACTUAL}" "${actual}")
file(READ "${EXPECTED}" expected)
if(NOT actual STREQUAL expected)
  execute_process(COMMAND diff -u "${EXPECTED}" "${ACTUAL}" OUTPUT_VARIABLE difference)
  message(FATAL_ERROR "The ${LISTING} listing differs from ${EXPECTED}:\n${difference}")
endif()
