# cmake -DLIBRARY=<.so> [-DNM=<nm>] [-DCXXFILT=<c++filt>] [-DREADELF=<readelf>]
#       -P CheckExportedSymbols.cmake
#
# Reads the library's defined dynamic symbols with `nm -D --defined-only | c++filt` and fails
# unless they are exactly the broker's (its members, type_info and vtable) and the factory's, all
# of them present, versioned with the QEL_FILEMANAGERI_AO_1 node, and the SONAME is that of major
# version 1.
cmake_minimum_required(VERSION 3.25)

if(NOT LIBRARY OR NOT EXISTS "${LIBRARY}")
  message(FATAL_ERROR "LIBRARY must name the built shared library (got '${LIBRARY}')")
endif()
if(NOT NM)
  find_program(NM nm REQUIRED)
endif()
if(NOT CXXFILT)
  find_program(CXXFILT c++filt REQUIRED)
endif()
if(NOT READELF)
  find_program(READELF readelf REQUIRED)
endif()

set(versionNode QEL_FILEMANAGERI_AO_1)
set(broker "qel::iface::filemanageri::ActiveObjectInterfaceBroker")
set(factory "qel::iface::filemanageri::MakeActiveObjectInterfaceBrokers(std::shared_ptr<qel::iface::ao::IActiveObject>, std::shared_ptr<qel::iface::ao::IActiveObject>)")

execute_process(COMMAND "${NM}" -D --defined-only "${LIBRARY}"
                COMMAND "${CXXFILT}"
                OUTPUT_VARIABLE listing RESULTS_VARIABLE statuses ERROR_VARIABLE errors)
foreach(status IN LISTS statuses)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "nm -D --defined-only | c++filt failed (${statuses}): ${errors}")
  endif()
endforeach()

# Each line is "<address> <type> <name>[@@<version>]". The version node itself is an absolute
# symbol; every other symbol must be the broker's or the factory's.
set(problems "")
set(names "")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  if(line STREQUAL "")
    continue()
  endif()
  if(NOT line MATCHES "^[0-9a-fA-F]* ([A-Za-z]) (.*)$")
    string(APPEND problems "  unreadable line of nm: ${line}\n")
    continue()
  endif()
  set(type "${CMAKE_MATCH_1}")
  string(REGEX REPLACE "@@?[A-Za-z0-9_.]+$" "" name "${CMAKE_MATCH_2}")
  if(type STREQUAL "A" AND name STREQUAL versionNode)
    continue()
  endif()
  list(APPEND names "${name}")
  string(FIND "${name}" "${broker}::" memberAt)
  if(memberAt EQUAL 0 OR name STREQUAL "typeinfo for ${broker}" OR name STREQUAL "typeinfo name for ${broker}"
     OR name STREQUAL "vtable for ${broker}" OR name STREQUAL factory)
    continue()
  endif()
  string(LENGTH "${name}" length)
  if(length GREATER 240)
    string(SUBSTRING "${name}" 0 240 name)
    string(APPEND name "...")
  endif()
  string(APPEND problems "  exported, but not the broker's or the factory's: ${type} ${name}\n")
endforeach()

# All of the broker's interface is there: constructor, destructor, type_info, vtable, factory and
# the three operations of each of the five interfaces.
set(required "${broker}::ActiveObjectInterfaceBroker(std::shared_ptr<qel::iface::ao::IActiveObject>, std::shared_ptr<qel::iface::ao::IActiveObject>)"
             "${broker}::~ActiveObjectInterfaceBroker()" "vtable for ${broker}" "typeinfo for ${broker}"
             "typeinfo name for ${broker}" "${factory}")
foreach(family Filemanager FileRecoveryListener FileRecoverySession FilesRecoveredListener File)
  list(APPEND required "${broker}::make${family}Proxy(" "${broker}::make${family}Stub(" "${broker}::get${family}Instance(")
endforeach()
list(LENGTH required requiredCount)
if(NOT requiredCount EQUAL 21)
  message(FATAL_ERROR "the list of required symbols is wrong: ${requiredCount} entries")
endif()
string(REPLACE ";" "\n" nameLines "${names}")
foreach(symbol IN LISTS required)
  string(FIND "\n${nameLines}" "\n${symbol}" at)
  if(at EQUAL -1)
    string(APPEND problems "  missing: ${symbol}\n")
  endif()
endforeach()

execute_process(COMMAND "${READELF}" -d -V --wide "${LIBRARY}" OUTPUT_VARIABLE dynamic RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${READELF} failed (${status})")
endif()
if(NOT dynamic MATCHES "\\(SONAME\\)[^\n]*\\[libqel_filemanageri_ao\\.so\\.1\\]")
  string(REGEX MATCH "\\(SONAME\\)[^\n]*" soname "${dynamic}")
  string(APPEND problems "  SONAME is not libqel_filemanageri_ao.so.1: '${soname}'\n")
endif()
if(NOT dynamic MATCHES "Name: ${versionNode}")
  string(APPEND problems "  no version node ${versionNode}\n")
endif()

if(problems)
  message(FATAL_ERROR "${LIBRARY}:\n${problems}")
endif()
list(LENGTH names exportedCount)
message(STATUS "${LIBRARY}: exports the broker and the factory only (${exportedCount} symbols, "
               "all ${requiredCount} required ones), version node ${versionNode}, SONAME libqel_filemanageri_ao.so.1")
