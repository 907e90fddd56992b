# cmake -DBUILD_DIR=... -DWORK_DIR=... -DCONSUMER_SOURCE_DIR=<components-consumer> -DGENERATOR=...
#       -DCXX_COMPILER=... "-DADAPTERS=<components the build has>" [-DASIO_INCLUDE_DIR=...] -P Components.cmake
#
# Installs the build in BUILD_DIR into WORK_DIR/prefix and asks it, from a host project, for
# components that it cannot give: an unknown one, and (with the asio adapter built) asio with its
# asio's headers out of the host's sight (CMAKE_IGNORE_PATH). Each fails the host's find_package
# with the package's reason, not CMake's bare "set ... to FALSE"; an unknown component asked for as
# optional does not fail it, and a component the package has is found.
cmake_minimum_required(VERSION 3.21)

include("${CMAKE_CURRENT_LIST_DIR}/Steps.cmake")
require_variables(BUILD_DIR WORK_DIR CONSUMER_SOURCE_DIR GENERATOR CXX_COMPILER ADAPTERS)

file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")
run("install" "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}")

# host(<case> <expected: found | a regular expression of the failure> <configure arguments>...)
function(host case expected)
  execute_process(COMMAND "${CMAKE_COMMAND}" -S "${CONSUMER_SOURCE_DIR}" -B "${WORK_DIR}/${case}" -G "${GENERATOR}"
                          "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}" "-DCMAKE_PREFIX_PATH=${prefix}"
                          -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF ${ARGN}
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
  string(REGEX REPLACE "[ \n]+" " " errors "${errors}")  # CMake wraps the reason's lines
  if(expected STREQUAL "found")
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "${case}: the host's find_package failed:\n${output}${errors}")
    endif()
  elseif(status EQUAL 0)
    message(FATAL_ERROR "${case}: the host's find_package succeeded:\n${output}")
  elseif(NOT errors MATCHES "${expected}")
    message(FATAL_ERROR "${case}: the failure does not say '${expected}':\n${errors}")
  else()
    message(STATUS "${case}: fails, saying why")
  endif()
endfunction()

host(unknown "unknown component 'nosuch' \\(the components are asio, qt and glib\\)" -DREQUIRED_COMPONENTS=nosuch)
host(unknown-optional found -DOPTIONAL_COMPONENTS=nosuch)
list(GET ADAPTERS 0 present)
host(present found "-DREQUIRED_COMPONENTS=${present}")
if("asio" IN_LIST ADAPTERS)
  require_variables(ASIO_INCLUDE_DIR ASIO_WHAT)
  host(asio-missing "component 'asio' needs ${ASIO_WHAT}, the asio it was built for: [^ ]+ was not found"
       -DREQUIRED_COMPONENTS=asio "-DCMAKE_IGNORE_PATH=${ASIO_INCLUDE_DIR}")
endif()
