# cmake -DLIBRARY=<.so> [-DNM=<nm>] [-DCXXFILT=<c++filt>] [-DREADELF=<readelf>] -P CheckWaitsExports.cmake
#
# Fails unless the wait registry's library exports its whole API (what qel::iface::ao::waits
# declares) and nothing else but the standard library's instantiations, under the version node
# QEL_AO_WAITS_1, with the SONAME of major version 1.
cmake_minimum_required(VERSION 3.21)

if(NOT LIBRARY OR NOT EXISTS "${LIBRARY}")
  message(FATAL_ERROR "LIBRARY must name the built shared library (got '${LIBRARY}')")
endif()
foreach(tool NM CXXFILT READELF)
  if(NOT ${tool})
    string(TOLOWER "${tool}" program)
    if(tool STREQUAL "CXXFILT")
      set(program c++filt)
    endif()
    find_program(${tool} ${program} REQUIRED)
  endif()
endforeach()

execute_process(COMMAND "${NM}" -D --defined-only --with-symbol-versions "${LIBRARY}"
                COMMAND "${CXXFILT}"
                OUTPUT_VARIABLE listing RESULTS_VARIABLE statuses ERROR_VARIABLE errors)
foreach(status IN LISTS statuses)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "nm -D --defined-only | c++filt failed (${statuses}): ${errors}")
  endif()
endforeach()

set(api "qel::iface::ao::waits::")
set(required
    "${api}RunningItem::RunningItem("
    "${api}RunningItem::~RunningItem()"
    "${api}LoopThread::bind()"
    "${api}LoopThread::forget()"
    "${api}runsItemsHere()"
    "${api}forgetTraces("
    "${api}bindThread("
    "${api}forgetThread("
    "${api}beginWait("
    "${api}endWait("
    "${api}leaveWait("
    "${api}cycleRefused()"
    "${api}brokenPromise()")

set(problems "")
set(names "")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^[0-9a-fA-F]+ [A-Za-z] (.+)$")
    continue()
  endif()
  set(name "${CMAKE_MATCH_1}")
  if(name MATCHES "^QEL_AO_WAITS_1$")
    continue()  # the version node's own symbol
  endif()
  list(APPEND names "${name}")
  if(name MATCHES "qel::" AND NOT name MATCHES "^qel::iface::ao::waits::[A-Za-z]")
    string(APPEND problems "\n  exported, but not the registry's API: ${name}")
  elseif(NOT name MATCHES "qel::" AND NOT name MATCHES "^(std::|typeinfo|vtable|__)")
    string(APPEND problems "\n  exported, but not the registry's API: ${name}")
  endif()
  if(name MATCHES "^qel::" AND NOT name MATCHES "@@QEL_AO_WAITS_1$")
    string(APPEND problems "\n  not under the version node QEL_AO_WAITS_1: ${name}")
  endif()
endforeach()
foreach(prefix IN LISTS required)
  set(found FALSE)
  foreach(name IN LISTS names)
    string(FIND "${name}" "${prefix}" at)
    if(at EQUAL 0)
      set(found TRUE)
    endif()
  endforeach()
  if(NOT found)
    string(APPEND problems "\n  missing: ${prefix}...")
  endif()
endforeach()

execute_process(COMMAND "${READELF}" -d "${LIBRARY}" OUTPUT_VARIABLE dynamic RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT dynamic MATCHES "\\(SONAME\\)[^\n]*\\[libqel_ao_waits\\.so\\.1\\]")
  string(APPEND problems "\n  the SONAME is not libqel_ao_waits.so.1")
endif()

if(problems)
  message(FATAL_ERROR "${LIBRARY}:${problems}")
endif()
message(STATUS "${LIBRARY}: exports the wait registry's API and nothing else of the project's")
