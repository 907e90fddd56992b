# cmake -DBINARY=... -DSUITE=... -DEXPECTED_FAILURES=a;b [-DMAY_FAIL=c;d] -DREPORT=...
#       -P CheckContractFailures.cmake
#
# Runs the contract cases of one broken active object (gtest filter SUITE/*) and passes when
# every case in EXPECTED_FAILURES fails and every other case passes, except those in MAY_FAIL,
# which catch the fault only when the threads meet it (a queue that happens to be empty, say). A
# name in either list that is no case of the suite fails it too, so a renamed case is not skipped.
cmake_minimum_required(VERSION 3.21)
foreach(variable BINARY SUITE EXPECTED_FAILURES REPORT)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "${variable} is not set")
  endif()
endforeach()

file(REMOVE "${REPORT}")
execute_process(COMMAND "${BINARY}" "--gtest_filter=${SUITE}/*" "--gtest_output=json:${REPORT}"
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT EXISTS "${REPORT}")
  message(FATAL_ERROR "the contract binary wrote no report (exit ${status}):\n${output}")
endif()
file(READ "${REPORT}" json)

set(failed)
set(passed)
string(JSON suites LENGTH "${json}" testsuites)
math(EXPR lastSuite "${suites} - 1")
foreach(s RANGE ${lastSuite})
  string(JSON cases LENGTH "${json}" testsuites ${s} testsuite)
  if(cases EQUAL 0)
    continue()
  endif()
  math(EXPR lastCase "${cases} - 1")
  foreach(c RANGE ${lastCase})
    string(JSON name GET "${json}" testsuites ${s} testsuite ${c} name)
    string(JSON failures ERROR_VARIABLE noFailures LENGTH "${json}" testsuites ${s} testsuite ${c} failures)
    if(noFailures OR failures EQUAL 0)
      list(APPEND passed ${name})
    else()
      list(APPEND failed ${name})
    endif()
  endforeach()
endforeach()

set(mayFail ${MAY_FAIL})
set(ran ${failed} ${passed})
foreach(name ${EXPECTED_FAILURES} ${mayFail})
  if(NOT name IN_LIST ran)
    message(FATAL_ERROR "${SUITE}: no case ${name} ran; the cases are [${ran}]\n${output}")
  endif()
endforeach()
list(REMOVE_ITEM failed ${mayFail})
list(REMOVE_ITEM passed ${mayFail})
list(SORT failed)
set(expected ${EXPECTED_FAILURES})
list(SORT expected)
if(NOT failed STREQUAL expected)
  message(FATAL_ERROR "${SUITE}: the contract failed [${failed}], expected it to fail exactly [${expected}]; "
                      "passed: [${passed}]\n${output}")
endif()
message(STATUS "${SUITE}: the contract caught the fault in [${failed}]; passed: [${passed}]")
