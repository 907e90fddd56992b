# cmake -DLIBRARY=<.so> -DSOURCE_DIR=<tree> [-DBASE_HEADER=<header>] [-DNM=<nm>] [-DCXXFILT=<c++filt>]
#       [-DREADELF=<readelf>] -P CheckExportedSymbols.cmake
#
# Reads the library's dynamic symbols (`nm -D --defined-only | c++filt`) and its whole symbol table,
# and fails unless
# - every exported symbol is the broker's (its members, type_info and vtable), the factory's, or the
#   type information of a class declared QEL_INTERFACE in external/ or dispatch/;
# - the broker overrides and exports every make*Proxy, make*Stub and get*Instance that the base
#   broker declares virtual in BASE_HEADER (default: external/InterfaceBroker.h), and exports its
#   constructor, destructor, type_info, vtable and the factory;
# - no type information of a QEL_INTERFACE class is local to the library (a runtime that compares
#   type information by address, such as libc++abi, then fails casts and catches across libraries);
# - the symbols carry the QEL_FILEMANAGERI_AO_1 version node and the SONAME is that of major
#   version 1.
# Names are compared as they demangle, whatever spelling the standard library gives its types.
cmake_minimum_required(VERSION 3.21)

if(NOT LIBRARY OR NOT EXISTS "${LIBRARY}")
  message(FATAL_ERROR "LIBRARY must name the built shared library (got '${LIBRARY}')")
endif()
if(NOT SOURCE_DIR OR NOT IS_DIRECTORY "${SOURCE_DIR}/external")
  message(FATAL_ERROR "SOURCE_DIR must name the source tree (got '${SOURCE_DIR}')")
endif()
if(NOT BASE_HEADER)
  set(BASE_HEADER "${SOURCE_DIR}/external/InterfaceBroker.h")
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

set(versionNode QEL_FILEMANAGERI_AO_1)
set(broker "qel::iface::filemanageri::ActiveObjectInterfaceBroker")
set(factory "qel::iface::filemanageri::MakeActiveObjectInterfaceBrokers(")

# The base broker's virtual operations, in declaration order: "virtual <result> <name>(".
file(READ "${BASE_HEADER}" base)
string(REGEX MATCHALL "virtual[^;{}()]*[ \t\n*&>](make[A-Za-z0-9_]*Proxy|make[A-Za-z0-9_]*Stub|get[A-Za-z0-9_]*Instance)\\("
       declarations "${base}")
set(operations "")
foreach(declaration IN LISTS declarations)
  string(REGEX MATCH "([A-Za-z0-9_]+)\\($" _ "${declaration}")
  list(APPEND operations "${CMAKE_MATCH_1}")
endforeach()
if(NOT operations)
  message(FATAL_ERROR "${BASE_HEADER} declares no virtual make*Proxy, make*Stub or get*Instance")
endif()

# The classes whose type information must be one in the process.
file(GLOB interfaceHeaders "${SOURCE_DIR}/external/*.h" "${SOURCE_DIR}/dispatch/*.h")
set(interfaces "")
foreach(header IN LISTS interfaceHeaders)
  file(READ "${header}" text)
  string(REGEX MATCHALL "(class|struct)[ \t\n]+QEL_INTERFACE[ \t\n]+[A-Za-z_][A-Za-z0-9_]*" found "${text}")
  foreach(declaration IN LISTS found)
    string(REGEX MATCH "[A-Za-z_][A-Za-z0-9_]*$" name "${declaration}")
    list(APPEND interfaces "${name}")
  endforeach()
endforeach()
list(REMOVE_DUPLICATES interfaces)

# Prints the short name of the QEL_INTERFACE class whose type information `symbol` is, or nothing.
function(interface_type_info symbol out)
  set(${out} "" PARENT_SCOPE)
  if(symbol MATCHES "^typeinfo (name )?for (qel::[A-Za-z0-9_:]+)$")
    set(qualified "${CMAKE_MATCH_2}")
    string(REGEX MATCH "[A-Za-z0-9_]+$" name "${qualified}")
    if(name IN_LIST interfaces)
      set(${out} "${qualified}" PARENT_SCOPE)
    endif()
  endif()
endfunction()

# Runs `nm <options> LIBRARY | c++filt` into `out` as a list of "<type>|<name>" (version dropped).
function(read_symbols out)
  execute_process(COMMAND "${NM}" ${ARGN} "${LIBRARY}" COMMAND "${CXXFILT}"
                  OUTPUT_VARIABLE listing RESULTS_VARIABLE statuses ERROR_VARIABLE errors)
  foreach(status IN LISTS statuses)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "nm ${ARGN} | c++filt failed (${statuses}): ${errors}")
    endif()
  endforeach()
  # A list cannot hold ";" or unbalanced brackets safely: c++filt names hold neither ";" but may
  # hold "[" (arrays), so those are escaped.
  string(REPLACE "[" "<lb>" listing "${listing}")
  string(REPLACE "]" "<rb>" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(symbols "")
  foreach(line IN LISTS lines)
    if(line STREQUAL "")
      continue()
    endif()
    if(NOT line MATCHES "^[0-9a-fA-F]* ([A-Za-z]) (.*)$")
      message(FATAL_ERROR "unreadable line of nm: ${line}")
    endif()
    set(type "${CMAKE_MATCH_1}")
    string(REGEX REPLACE "@@?[A-Za-z0-9_.]+$" "" name "${CMAKE_MATCH_2}")
    list(APPEND symbols "${type}|${name}")
  endforeach()
  set(${out} "${symbols}" PARENT_SCOPE)
endfunction()

function(shorten text out)
  string(LENGTH "${text}" length)
  if(length GREATER 240)
    string(SUBSTRING "${text}" 0 240 text)
    string(APPEND text "...")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(problems "")
set(names "")
read_symbols(exported -D --defined-only)
foreach(entry IN LISTS exported)
  string(REGEX MATCH "^(.)\\|(.*)$" _ "${entry}")
  set(type "${CMAKE_MATCH_1}")
  set(name "${CMAKE_MATCH_2}")
  if(type STREQUAL "A" AND name STREQUAL versionNode)
    continue()
  endif()
  list(APPEND names "${name}")
  string(FIND "${name}" "${broker}::" memberAt)
  string(FIND "${name}" "${factory}" factoryAt)
  interface_type_info("${name}" interface)
  if(memberAt EQUAL 0 OR factoryAt EQUAL 0 OR interface OR name STREQUAL "typeinfo for ${broker}"
     OR name STREQUAL "typeinfo name for ${broker}" OR name STREQUAL "vtable for ${broker}")
    continue()
  endif()
  shorten("${name}" name)
  string(APPEND problems "  exported, but not the broker's, the factory's or an interface's type information: ${type} ${name}\n")
endforeach()

# Everything the broker must export, prefixes of the demangled names.
set(required "${broker}::ActiveObjectInterfaceBroker(" "${broker}::~ActiveObjectInterfaceBroker()"
             "vtable for ${broker}" "typeinfo for ${broker}" "typeinfo name for ${broker}" "${factory}")
string(REPLACE ";" "\n" nameLines "${names}")
foreach(symbol IN LISTS required)
  string(FIND "\n${nameLines}" "\n${symbol}" at)
  if(at EQUAL -1)
    string(APPEND problems "  missing: ${symbol}\n")
  endif()
endforeach()
foreach(operation IN LISTS operations)
  string(FIND "\n${nameLines}" "\n${broker}::${operation}(" at)
  if(at EQUAL -1)
    string(APPEND problems "  missing: ${broker}::${operation}, which InterfaceBroker declares virtual: "
                           "the broker must override and export it\n")
  endif()
endforeach()

# Local copies of the interfaces' type information.
read_symbols(everything --defined-only)
set(localCopies "")
foreach(entry IN LISTS everything)
  string(REGEX MATCH "^(.)\\|(.*)$" _ "${entry}")
  set(type "${CMAKE_MATCH_1}")
  set(name "${CMAKE_MATCH_2}")
  if(type MATCHES "^[a-z]$")
    interface_type_info("${name}" interface)
    if(interface)
      string(APPEND problems "  local, but must be exported so that it is one in the process: ${name}\n")
    endif()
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
list(LENGTH operations operationCount)
message(STATUS "${LIBRARY}: exports the broker, the factory and interfaces' type information only "
               "(${exportedCount} symbols; all ${operationCount} virtual operations of ${BASE_HEADER} overridden), "
               "version node ${versionNode}, SONAME libqel_filemanageri_ao.so.1")
