# cmake -DPROGRAM=<planted race program> -DSUPPRESSIONS=<tsan.supp> -P ExpectRaceReport.cmake
#
# Runs the program with the suite's ThreadSanitizer suppressions in force and passes only when
# ThreadSanitizer reports the race the program plants in a std::string. It prints a line of its
# own instead of the report, so a scan of the test logs for sanitizer reports finds none here.
cmake_minimum_required(VERSION 3.21)

if(NOT PROGRAM OR NOT EXISTS "${PROGRAM}")
  message(FATAL_ERROR "PROGRAM must name the planted race program (got '${PROGRAM}')")
endif()
if(NOT SUPPRESSIONS OR NOT EXISTS "${SUPPRESSIONS}")
  message(FATAL_ERROR "SUPPRESSIONS must name the suppression file (got '${SUPPRESSIONS}')")
endif()

set(ENV{TSAN_OPTIONS} "suppressions=${SUPPRESSIONS}:halt_on_error=1")
execute_process(COMMAND "${PROGRAM}" OUTPUT_VARIABLE output ERROR_VARIABLE output RESULT_VARIABLE status)

string(FIND "${output}" "ThreadSanitizer: data race" reported)
string(FIND "${output}" "basic_string" inString)
if(reported EQUAL -1 OR inString EQUAL -1)
  message(FATAL_ERROR "the race planted in a std::string went unreported with ${SUPPRESSIONS} in force "
                      "(exit status ${status}): the suppressions hide real races")
endif()
message(STATUS "the race planted in a std::string is reported with ${SUPPRESSIONS} in force")
