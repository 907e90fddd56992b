# cmake -DTESTS_FILE=<a target's discovered tests, <target>[1]_tests.cmake> -P ShortTestNames.cmake
#
# CMake before 3.27 expects a typed suite's instances to be numbered (Suite/0, Suite/1): for one
# named by a name generator (Suite/bool) it names each test after the whole listing line,
# "Suite.Test<Suite/bool.  # TypeParam = <the type, spelled out>>", up to some 300 characters.
# This gives such a test the generator's name instead, "Suite.Test<bool>"; other names are left as
# they are. The tests' filters (--gtest_filter=Suite/bool.Test) are not names and stay.
cmake_minimum_required(VERSION 3.21)

if(NOT EXISTS "${TESTS_FILE}")
  message(FATAL_ERROR "no discovered tests in '${TESTS_FILE}'")
endif()
file(READ "${TESTS_FILE}" tests)
string(REGEX REPLACE "<[A-Za-z0-9_]+/([A-Za-z0-9_]+)\\.  # TypeParam = [^]]*>\\]=\\]" "<\\1>]=]" shortened "${tests}")
if(NOT shortened STREQUAL tests)
  file(WRITE "${TESTS_FILE}" "${shortened}")
endif()
