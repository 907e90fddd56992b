# cmake -DBUILD_DIR=... -DWORK_DIR=... -DCONSUMER_SOURCE_DIR=... -DGENERATOR=... -DCXX_COMPILER=...
#       [-DBUILD_TYPE=...] [-DCXX_FLAGS=...] [-DEXE_LINKER_FLAGS=...] -DPACKAGE_VERSION=...
#       -P InstallAndConsume.cmake
#
# Installs the build in BUILD_DIR into WORK_DIR/prefix, then configures, builds and runs the
# consumer project against that prefix alone. Any failing step fails the script.
cmake_minimum_required(VERSION 3.25)

foreach(required BUILD_DIR WORK_DIR CONSUMER_SOURCE_DIR GENERATOR CXX_COMPILER PACKAGE_VERSION)
  if(NOT ${required})
    message(FATAL_ERROR "${required} is not set")
  endif()
endforeach()

set(prefix "${WORK_DIR}/prefix")
set(consumerBuild "${WORK_DIR}/consumer-build")
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

function(run step)
  message(STATUS "${step}: ${ARGN}")
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${step} failed (${status})")
  endif()
endfunction()

run("install" "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}")

foreach(file include/broker/ActiveObjectInterfaceBroker.h include/external/IFile.h include/dispatch/SharedState.h)
  if(NOT EXISTS "${prefix}/${file}")
    message(FATAL_ERROR "the install lacks ${file}")
  endif()
endforeach()
if(EXISTS "${prefix}/include/wrappers")
  message(FATAL_ERROR "the install holds the private wrapper headers")
endif()

run("configure the consumer" "${CMAKE_COMMAND}" -S "${CONSUMER_SOURCE_DIR}" -B "${consumerBuild}" -G "${GENERATOR}"
    "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}" "-DCMAKE_BUILD_TYPE=${BUILD_TYPE}" "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${EXE_LINKER_FLAGS}" "-DCMAKE_PREFIX_PATH=${prefix}"
    "-DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF" "-DREQUIRED_VERSION=${PACKAGE_VERSION}")
run("build the consumer" "${CMAKE_COMMAND}" --build "${consumerBuild}")
run("run the consumer" "${consumerBuild}/consumer")
