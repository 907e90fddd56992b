# cmake -DMODE=install|subproject -DBUILD_DIR=... -DWORK_DIR=... -DCONSUMER_SOURCE_DIR=...
#       -DGENERATOR=... -DCXX_COMPILER=... -DLIBDIR=... -DPACKAGE_VERSION=... [-DSOURCE_DIR=...]
#       [-DBUILD_TYPE=...] [-DCXX_FLAGS=...] [-DEXE_LINKER_FLAGS=...] [-DSHARED_LINKER_FLAGS=...]
#       -P Consume.cmake
#
# MODE=install: installs the build in BUILD_DIR into WORK_DIR/prefix and checks what is there,
# then builds the consumer project against that prefix alone twice, with CMake (find_package)
# and with the compiler and pkg-config only, and runs both.
# MODE=subproject: builds the consumer with the source tree SOURCE_DIR as its subproject and
# runs it.
# Any failing step fails the script.
cmake_minimum_required(VERSION 3.25)

function(require_variables)
  foreach(variable IN LISTS ARGN)
    if(NOT ${variable})
      message(FATAL_ERROR "${variable} is not set")
    endif()
  endforeach()
endfunction()

function(run step)
  message(STATUS "${step}: ${ARGN}")
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${step} failed (${status})")
  endif()
endfunction()

require_variables(MODE WORK_DIR CONSUMER_SOURCE_DIR GENERATOR CXX_COMPILER)
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
set(configureConsumer "${CMAKE_COMMAND}" -S "${CONSUMER_SOURCE_DIR}" -G "${GENERATOR}" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}"
    "-DCMAKE_BUILD_TYPE=${BUILD_TYPE}" "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${EXE_LINKER_FLAGS}"
    "-DCMAKE_SHARED_LINKER_FLAGS=${SHARED_LINKER_FLAGS}")

if(MODE STREQUAL "subproject")
  require_variables(SOURCE_DIR)
  run("configure the consumer with the library as its subproject" ${configureConsumer} -B "${WORK_DIR}/build"
      "-DQEL_SOURCE_DIR=${SOURCE_DIR}")
  run("build the consumer" "${CMAKE_COMMAND}" --build "${WORK_DIR}/build")
  run("run the consumer" "${WORK_DIR}/build/consumer")
  return()
elseif(NOT MODE STREQUAL "install")
  message(FATAL_ERROR "MODE must be install or subproject, not '${MODE}'")
endif()
require_variables(BUILD_DIR LIBDIR PACKAGE_VERSION)

set(prefix "${WORK_DIR}/prefix")
set(libdir "${prefix}/${LIBDIR}")
run("install" "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}")

# What a host needs is installed, and nothing private.
foreach(file include/broker/ActiveObjectInterfaceBroker.h include/external/IFile.h include/dispatch/SharedState.h
             ${LIBDIR}/cmake/qel_filemanageri_ao/qel_filemanageri_aoConfig.cmake
             ${LIBDIR}/cmake/qel_filemanageri_ao/qel_filemanageri_aoConfigVersion.cmake
             ${LIBDIR}/pkgconfig/qel_filemanageri_ao.pc)
  if(NOT EXISTS "${prefix}/${file}")
    message(FATAL_ERROR "the install lacks ${file}")
  endif()
endforeach()
foreach(private include/wrappers include/tests include/standins/filemanageri)
  if(EXISTS "${prefix}/${private}")
    message(FATAL_ERROR "the install holds the private ${private}")
  endif()
endforeach()
# The development link names the SONAME, which names the versioned file.
file(READ_SYMLINK "${libdir}/libqel_filemanageri_ao.so" devLink)
file(READ_SYMLINK "${libdir}/libqel_filemanageri_ao.so.1" sonameLink)
if(NOT devLink STREQUAL "libqel_filemanageri_ao.so.1" OR NOT sonameLink STREQUAL "libqel_filemanageri_ao.so.${PACKAGE_VERSION}")
  message(FATAL_ERROR "unexpected library links: .so -> ${devLink}, .so.1 -> ${sonameLink}")
endif()

# With CMake: find_package(CONFIG) and the namespaced target.
set(consumerBuild "${WORK_DIR}/cmake-consumer")
list(APPEND configureConsumer "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF")
run("configure the consumer" ${configureConsumer} -B "${consumerBuild}" "-DREQUIRED_VERSION=${PACKAGE_VERSION}")
run("build the consumer" "${CMAKE_COMMAND}" --build "${consumerBuild}")
run("run the consumer" "${consumerBuild}/consumer")

# The version file refuses another major version.
string(REGEX MATCH "^[0-9]+" major "${PACKAGE_VERSION}")
math(EXPR nextMajor "${major} + 1")
execute_process(COMMAND ${configureConsumer} -B "${WORK_DIR}/cmake-consumer-next-major" "-DREQUIRED_VERSION=${nextMajor}.0"
                RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
if(status EQUAL 0)
  message(FATAL_ERROR "find_package accepted version ${nextMajor}.0 of a ${PACKAGE_VERSION} package")
endif()

# With pkg-config and the compiler alone, as a host without CMake builds.
find_program(PKG_CONFIG NAMES pkg-config pkgconf REQUIRED)
set(ENV{PKG_CONFIG_LIBDIR} "${libdir}/pkgconfig")  # this prefix alone, not the system's modules
execute_process(COMMAND "${PKG_CONFIG}" --modversion qel_filemanageri_ao OUTPUT_VARIABLE pcVersion
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT pcVersion STREQUAL PACKAGE_VERSION)
  message(FATAL_ERROR "pkg-config gives version '${pcVersion}' (${status}), expected ${PACKAGE_VERSION}")
endif()
execute_process(COMMAND "${PKG_CONFIG}" --cflags --libs qel_filemanageri_ao OUTPUT_VARIABLE pcFlags
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "pkg-config --cflags --libs qel_filemanageri_ao failed (${status})")
endif()
separate_arguments(pcFlags UNIX_COMMAND "${pcFlags}")
separate_arguments(cxxFlags UNIX_COMMAND "${CXX_FLAGS} ${EXE_LINKER_FLAGS}")
set(pkgConfigConsumer "${WORK_DIR}/pkg-config-consumer")
run("build the consumer with pkg-config" "${CXX_COMPILER}" -std=c++17 -Wall -Wextra -Wpedantic -Werror ${cxxFlags}
    "${CONSUMER_SOURCE_DIR}/main.cpp" -o "${pkgConfigConsumer}" ${pcFlags} -pthread "-Wl,-rpath,${libdir}")
run("run the consumer built with pkg-config" "${pkgConfigConsumer}")
