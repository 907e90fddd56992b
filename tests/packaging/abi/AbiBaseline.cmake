# cmake -DMODE=check|update -DLIBRARY=<.so> -DBASELINE=<.abi> -DSOURCE_DIR=<tree> -DWORK_DIR=<dir>
#       -DABIDW=<abidw> -DABIDIFF=<abidiff> -DPYTHON=<python3> -P AbiBaseline.cmake
#
# The exported ABI of the library against the committed baseline, with libabigail.
# MODE=check: fails on any difference abidiff reports, compatible or not, so that every change of
#   the exported ABI is recorded in the tree with the change that makes it.
# MODE=update: records the library's ABI as the new baseline; refuses an incompatible change (a
#   moved vtable slot, a removed symbol, a changed size or member offset) while the SONAME is still
#   the baseline's (raise the major version first). Virtual operations appended at the end of the
#   table are recorded as a compatible change.
# Both read the library with the same abidw options and write what it read in the canonical form of
# CanonicalAbi.py (one translation unit, each scope sorted, only what the exported symbols reach,
# no paths of this checkout), so what is compared is what is recorded, a build of an unchanged tree
# records the very same text, and a new family adds only its own declarations and types.
cmake_minimum_required(VERSION 3.21)

foreach(variable MODE LIBRARY BASELINE SOURCE_DIR WORK_DIR)
  if(NOT ${variable})
    message(FATAL_ERROR "${variable} is not set")
  endif()
endforeach()
foreach(tool ABIDW ABIDIFF)
  if(NOT ${tool} OR NOT EXISTS "${${tool}}")
    message(FATAL_ERROR "${tool} not found: install libabigail's tools (Debian: abigail-tools)")
  endif()
endforeach()
if(NOT PYTHON OR NOT EXISTS "${PYTHON}")
  message(FATAL_ERROR "python3 not found: it writes the ABI in its canonical form (Debian: python3)")
endif()

set(update "cmake --build --preset default --target qel_abi_baseline")
file(MAKE_DIRECTORY "${WORK_DIR}")
set(current "${WORK_DIR}/current.abi")

# The library's ABI as abidw sees it from the exported symbols alone, in its canonical form.
set(read "${WORK_DIR}/read.abi")
execute_process(COMMAND "${ABIDW}" --no-corpus-path --no-comp-dir-path --no-show-locs --drop-undefined-syms
                        --exported-interfaces-only --type-id-style hash --out-file "${read}" "${LIBRARY}"
                RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "abidw ${LIBRARY} failed (${status}): ${errors}")
endif()
execute_process(COMMAND "${PYTHON}" "${CMAKE_CURRENT_LIST_DIR}/CanonicalAbi.py" "${read}" "${current}" "${SOURCE_DIR}"
                RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "CanonicalAbi.py ${read} failed (${status}): ${errors}")
endif()
file(READ "${current}" abi)

function(soname_of text out)
  string(REGEX MATCH "soname=['\"]([^'\"]*)['\"]" _ "${text}")
  set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()
soname_of("${abi}" currentSoname)

if(NOT EXISTS "${BASELINE}")
  if(MODE STREQUAL "update")
    file(COPY_FILE "${current}" "${BASELINE}")
    message(STATUS "recorded the first ABI baseline of ${currentSoname} in ${BASELINE}")
    return()
  endif()
  message(FATAL_ERROR "no ABI baseline at ${BASELINE}; record one with: ${update}")
endif()

# abidiff's status is a bit set: 1 error, 2 usage error, 4 a change of the ABI, 8 an incompatible one.
execute_process(COMMAND "${ABIDIFF}" --no-show-locs "${BASELINE}" "${current}"
                RESULT_VARIABLE status OUTPUT_VARIABLE report ERROR_VARIABLE errors)
if(NOT status MATCHES "^[0-9]+$")
  message(FATAL_ERROR "abidiff did not run: ${status} ${errors}")
endif()
math(EXPR failed "${status} & 3")
math(EXPR incompatible "${status} & 8")
if(failed)
  message(FATAL_ERROR "abidiff ${BASELINE} ${current} failed (${status}): ${errors}${report}")
endif()
# abidiff calls every new virtual operation incompatible, since a class deriving from the broker
# would have to be rebuilt. Within a major version the broker's and its base's virtual operations
# are only ever appended, which keeps the slot of every existing one; what breaks a caller is
# anything else: a moved slot, a removed symbol, a changed size or member offset.
if(incompatible AND report MATCHES "member function insertion"
   AND NOT report MATCHES "ABI incompatible change|[1-9][0-9]* Removed|type size changed|offset changed|was removed")
  set(incompatible 0)
endif()

if(MODE STREQUAL "check")
  if(status EQUAL 0)
    message(STATUS "${LIBRARY}: the exported ABI of ${currentSoname} is the baseline's")
    return()
  endif()
  if(incompatible)
    set(kind "an INCOMPATIBLE change: raise the major version (SOVERSION) and the export map's version node, then record it")
  else()
    set(kind "a compatible change")
  endif()
  message(FATAL_ERROR "${LIBRARY}: the exported ABI differs from ${BASELINE}, ${kind}.\n"
                      "If the change is deliberate, record it with: ${update}\n${report}")
elseif(MODE STREQUAL "update")
  file(READ "${BASELINE}" recorded)
  soname_of("${recorded}" baselineSoname)
  if(incompatible AND currentSoname STREQUAL baselineSoname)
    message(FATAL_ERROR "not recorded: an incompatible change to ${baselineSoname}. Raise the major version "
                        "(project VERSION, which sets SOVERSION) and the export map's version node first.\n${report}")
  endif()
  if(recorded STREQUAL abi)
    message(STATUS "the ABI of ${currentSoname} is the baseline's, to the letter; nothing to record")
    return()
  endif()
  file(COPY_FILE "${current}" "${BASELINE}")
  if(status EQUAL 0)
    # Same ABI, other text: a baseline written before its canonical form, or a change abidiff does
    # not count (a type that only moved from one header to another).
    message(STATUS "rewrote the baseline of ${currentSoname} in ${BASELINE}: abidiff sees no change of the ABI")
  else()
    message(STATUS "recorded the ABI of ${currentSoname} (was ${baselineSoname}) in ${BASELINE}:\n${report}")
  endif()
else()
  message(FATAL_ERROR "MODE must be check or update, not '${MODE}'")
endif()
