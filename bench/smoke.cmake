# The smoke run of one benchmark program (cmake -DBENCH=<program> -P smoke.cmake): its first case once,
# without timing anything. It fails when the program cannot list its cases, ends with a failure status or
# a signal, or a case reports an error, so that a benchmark that no longer runs fails the test suite.
execute_process(COMMAND ${BENCH} --benchmark_list_tests=true OUTPUT_VARIABLE cases RESULT_VARIABLE status)
if(NOT status STREQUAL "0")
  message(FATAL_ERROR "${BENCH} could not list its cases: ${status}")
endif()
string(REGEX MATCH "^[^\n]+" first "${cases}")
if(first STREQUAL "")
  message(FATAL_ERROR "${BENCH} has no case")
endif()
# The case's name as a pattern that matches it alone.
string(REGEX REPLACE "([][+.*()^$?|\\\\])" "\\\\\\1" pattern "${first}")
execute_process(COMMAND ${BENCH} "--benchmark_filter=^${pattern}$" --benchmark_min_time=0.000001
                OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE status)
message("${output}${errors}")
if(NOT status STREQUAL "0")
  message(FATAL_ERROR "${BENCH} (${first}) failed: ${status}")
endif()
if(output MATCHES "ERROR OCCURRED")
  message(FATAL_ERROR "${BENCH} (${first}) reported an error")
endif()
if(NOT output MATCHES "${pattern}")
  message(FATAL_ERROR "${BENCH} did not run ${first}")
endif()
