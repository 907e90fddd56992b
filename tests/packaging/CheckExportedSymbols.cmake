# cmake -DLIBRARY=<.so> [-DNM=<nm>] [-DREADELF=<readelf>] -P CheckExportedSymbols.cmake
#
# Fails unless the library's defined dynamic symbols include the whole exported interface of the
# broker, include nothing of the wrappers or of the dispatch machinery, and its SONAME is that of
# major version 1.
cmake_minimum_required(VERSION 3.25)

if(NOT LIBRARY OR NOT EXISTS "${LIBRARY}")
  message(FATAL_ERROR "LIBRARY must name the built shared library (got '${LIBRARY}')")
endif()
if(NOT NM)
  find_program(NM nm REQUIRED)
endif()
if(NOT READELF)
  find_program(READELF readelf REQUIRED)
endif()

execute_process(COMMAND "${NM}" -DC --defined-only "${LIBRARY}"
                OUTPUT_VARIABLE symbols RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} failed (${status}): ${errors}")
endif()

set(problems "")
set(broker "qel::iface::filemanageri::ActiveObjectInterfaceBroker")
set(required
    "${broker}::ActiveObjectInterfaceBroker(std::shared_ptr<qel::iface::ao::IActiveObject>, std::shared_ptr<qel::iface::ao::IActiveObject>)"
    "${broker}::~ActiveObjectInterfaceBroker()"
    "vtable for ${broker}"
    "typeinfo for ${broker}"
    "typeinfo name for ${broker}"
    "qel::iface::filemanageri::MakeActiveObjectInterfaceBrokers(std::shared_ptr<qel::iface::ao::IActiveObject>, std::shared_ptr<qel::iface::ao::IActiveObject>)")
foreach(family Filemanager FileRecoveryListener FileRecoverySession FilesRecoveredListener File)
  list(APPEND required "${broker}::make${family}Proxy(" "${broker}::make${family}Stub(" "${broker}::get${family}Instance(")
endforeach()
list(LENGTH required requiredCount)
if(NOT requiredCount EQUAL 21)
  message(FATAL_ERROR "the list of required symbols is wrong: ${requiredCount} entries")
endif()

foreach(symbol IN LISTS required)
  string(FIND "${symbols}" "${symbol}" at)
  if(at EQUAL -1)
    string(APPEND problems "  missing: ${symbol}\n")
  endif()
endforeach()

# Implementation details that must stay hidden: the wrappers, the library's detail namespaces and
# the dispatch machinery (std::__detail of the standard library is not ours, hence qel:: first).
string(REPLACE "\n" ";" lines "${symbols}")
foreach(line IN LISTS lines)
  if(line MATCHES "Wrapped|qel::[A-Za-z0-9_:]*details?::|DispatchCall|ActionFunctor|shared_state|PostedCall")
    string(LENGTH "${line}" length)
    if(length GREATER 240)
      string(SUBSTRING "${line}" 0 240 line)
      string(APPEND line "...")
    endif()
    string(APPEND problems "  exported by mistake: ${line}\n")
  endif()
endforeach()

execute_process(COMMAND "${READELF}" -d "${LIBRARY}" OUTPUT_VARIABLE dynamic RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${READELF} failed (${status})")
endif()
if(NOT dynamic MATCHES "\\(SONAME\\)[^\n]*\\[libqel_filemanageri_ao\\.so\\.1\\]")
  string(REGEX MATCH "\\(SONAME\\)[^\n]*" soname "${dynamic}")
  string(APPEND problems "  SONAME is not libqel_filemanageri_ao.so.1: '${soname}'\n")
endif()

if(problems)
  message(FATAL_ERROR "${LIBRARY}:\n${problems}")
endif()
message(STATUS "${LIBRARY}: ${requiredCount} required symbols exported, no implementation details, SONAME libqel_filemanageri_ao.so.1")
