# cmake -DSOURCE_DIR=<tree> -P CheckQuickStart.cmake
#
# README.md's quick start names the packages each script installs, as scripts/lib/common.sh lists
# them: QEL_DEMO_PACKAGES for scripts/demo.sh, and the ones QEL_TEST_PACKAGES adds for
# scripts/test.sh, in that order, each list in one code span.
cmake_minimum_required(VERSION 3.21)

file(READ "${SOURCE_DIR}/scripts/lib/common.sh" common)
file(READ "${SOURCE_DIR}/README.md" readme)
string(FIND "${readme}" "## Quick start" start)
string(SUBSTRING "${readme}" ${start} -1 quickStart)
string(FIND "${quickStart}" "```" end)
string(SUBSTRING "${quickStart}" 0 ${end} quickStart)
string(REGEX REPLACE "[ \n]+" " " quickStart "${quickStart}")

foreach(list DEMO TEST)
  if(NOT common MATCHES "\nQEL_${list}_PACKAGES=\\(([^)]*)\\)")
    message(FATAL_ERROR "scripts/lib/common.sh has no QEL_${list}_PACKAGES")
  endif()
  string(REGEX REPLACE "\"\\$\\{QEL_DEMO_PACKAGES\\[@\\]\\}\"" "" packages "${CMAKE_MATCH_1}")
  string(REGEX REPLACE "[ \n]+" " " packages "${packages}")
  string(STRIP "${packages}" packages)
  string(FIND "${quickStart}" "`${packages}`" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "README.md's quick start does not list QEL_${list}_PACKAGES as `${packages}`:\n${quickStart}")
  endif()
endforeach()
message(STATUS "the quick start lists the scripts' packages")
