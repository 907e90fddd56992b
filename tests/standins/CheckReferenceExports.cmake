# cmake -DLIBRARY=<.so> [-DNM=<nm>] [-DCXXFILT=<c++filt>] -P CheckReferenceExports.cmake
#
# Fails unless the reference active object's library exports the whole public API of
# ReferenceActiveObject (members, type_info, vtable) and, of the project's own names, nothing else
# but what the interfaces it uses show anyway; nothing of its private core in any case. The standard library's templates it
# instantiates are left alone.
cmake_minimum_required(VERSION 3.21)

if(NOT LIBRARY OR NOT EXISTS "${LIBRARY}")
  message(FATAL_ERROR "LIBRARY must name the built shared library (got '${LIBRARY}')")
endif()
if(NOT NM)
  find_program(NM nm REQUIRED)
endif()
if(NOT CXXFILT)
  find_program(CXXFILT c++filt REQUIRED)
endif()

execute_process(COMMAND "${NM}" -D --defined-only "${LIBRARY}"
                COMMAND "${CXXFILT}"
                OUTPUT_VARIABLE listing RESULTS_VARIABLE statuses ERROR_VARIABLE errors)
foreach(status IN LISTS statuses)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "nm -D --defined-only | c++filt failed (${statuses}): ${errors}")
  endif()
endforeach()

set(class "qel::iface::ao::ReferenceActiveObject")
set(public
    "${class}::ReferenceActiveObject("
    "${class}::~ReferenceActiveObject()"
    "${class}::create("
    "${class}::start()"
    "${class}::shutdown()"
    "${class}::postAction("
    "${class}::queuedItems() const"
    "${class}::postFunction("
    "${class}::isCurrentThread() const"
    "${class}::setSpinBeforeSleep("
    "${class}::setAdaptiveSpin("
    "${class}::setErrorHandler("
    "${class}::name"
    "vtable for ${class}"
    "typeinfo for ${class}")
# Besides the class's own: what the interfaces it uses show to every library anyway: their type
# information (a sanitizer build checks types with it), and in a build without inlining the inline
# members of the interface it implements.
set(alsoAllowed "typeinfo for qel::" "typeinfo name for qel::" "qel::iface::ao::IActiveObject::"
                "vtable for qel::iface::ao::IActiveObject")

set(problems "")
set(names "")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^[0-9a-fA-F]+ [A-Za-z] (.+)$")
    continue()
  endif()
  set(name "${CMAKE_MATCH_1}")
  list(APPEND names "${name}")
  if(NOT name MATCHES "^((vtable|typeinfo|typeinfo name) for )?qel::")
    continue()  # the standard library's instantiations
  endif()
  set(allowed FALSE)
  foreach(prefix IN LISTS public alsoAllowed)
    if(name MATCHES "ReferenceActiveObject::Core|anonymous namespace")
      break()  # the class's private core and the source's own helpers never are
    endif()
    string(FIND "${name}" "${prefix}" at)
    if(at EQUAL 0)
      set(allowed TRUE)
    endif()
  endforeach()
  if(NOT allowed)
    string(APPEND problems "\n  exported, but not public API: ${name}")
  endif()
endforeach()
foreach(prefix IN LISTS public)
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

if(problems)
  message(FATAL_ERROR "${LIBRARY}:${problems}")
endif()
message(STATUS "${LIBRARY}: exports the public API of ${class} and nothing else of the project's")
