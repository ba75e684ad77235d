cmake_minimum_required(VERSION 3.25)
# Runs TOOL check with ARGUMENTS (separated by |) and expects the status of a
# wrong command line, 2, with MESSAGE in what it wrote on standard error.
string(REPLACE "|" ";" arguments "${ARGUMENTS}")
execute_process(COMMAND ${TOOL} check ${arguments}
  OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 2)
  message(FATAL_ERROR "expected exit status 2, saw ${status}\n${output}${errors}")
endif()
string(FIND "${errors}" "${MESSAGE}" at)
if(at LESS 0)
  message(FATAL_ERROR "expected \"${MESSAGE}\" on standard error, saw:\n${errors}")
endif()
