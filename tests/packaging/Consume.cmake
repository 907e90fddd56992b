# cmake -DMODE=install|subproject -DBUILD_DIR=... -DWORK_DIR=... -DCONSUMER_SOURCE_DIR=...
#       -DGENERATOR=... -DCXX_COMPILER=... -DLIBDIR=... -DINCLUDEDIR=... -DDOCDIR=... -DPACKAGE_VERSION=... -DLIBRARY_VERSION=...
#       -DHOST_SOURCE_DIR=<tests/packaging>
#       [-DSOURCE_DIR=...] [-DVIA=add_subdirectory|FetchContent] [-DCXX_STANDARD=17|20]
#       [-DBUILD_TYPE=...] [-DCXX_FLAGS=...] [-DEXE_LINKER_FLAGS=...] [-DSHARED_LINKER_FLAGS=...]
#       -P Consume.cmake
#
# MODE=install: installs the build in BUILD_DIR into WORK_DIR/prefix and checks what is there,
# then builds the consumer project against that prefix alone with CMake (find_package, the host
# setting no C++ standard), with make and pkg-config, and with Meson and pkg-config (each at
# C++17, 20 and 23; Meson where it is installed), and runs them.
# MODE=subproject: builds the consumer with the source tree SOURCE_DIR as its subproject, brought
# in by VIA, at CXX_STANDARD, and runs it; then installs the consumer and checks that nothing of
# the library came with it.
# Every build of the consumer has strict warnings as errors. Any failing step fails the script.
cmake_minimum_required(VERSION 3.21)

include("${CMAKE_CURRENT_LIST_DIR}/Steps.cmake")

require_variables(MODE WORK_DIR CONSUMER_SOURCE_DIR GENERATOR CXX_COMPILER)
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
set(configureConsumer "${CMAKE_COMMAND}" -S "${CONSUMER_SOURCE_DIR}" -G "${GENERATOR}" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}"
    "-DCMAKE_BUILD_TYPE=${BUILD_TYPE}" "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${EXE_LINKER_FLAGS}"
    "-DCMAKE_SHARED_LINKER_FLAGS=${SHARED_LINKER_FLAGS}")

if(MODE STREQUAL "subproject")
  require_variables(SOURCE_DIR VIA CXX_STANDARD)
  set(build "${WORK_DIR}/build")
  run("configure the consumer with the library as its subproject (${VIA}, C++${CXX_STANDARD})" ${configureConsumer}
      -B "${build}" "-DQEL_SOURCE_DIR=${SOURCE_DIR}" "-DQEL_VIA=${VIA}" "-DCONSUMER_CXX_STANDARD=${CXX_STANDARD}")
  run("build the consumer" "${CMAKE_COMMAND}" --build "${build}" --parallel 2)
  run("run the consumer" "${build}/consumer")
  # The host's install holds the host alone: the subproject installs nothing of its own.
  run("install the consumer" "${CMAKE_COMMAND}" --install "${build}" --prefix "${WORK_DIR}/host-prefix")
  file(GLOB_RECURSE installed RELATIVE "${WORK_DIR}/host-prefix" "${WORK_DIR}/host-prefix/*")
  if(NOT installed STREQUAL "bin/consumer")
    message(FATAL_ERROR "the host's install holds more than the host: ${installed}")
  endif()
  return()
elseif(NOT MODE STREQUAL "install")
  message(FATAL_ERROR "MODE must be install or subproject, not '${MODE}'")
endif()
require_variables(BUILD_DIR LIBDIR INCLUDEDIR DOCDIR PACKAGE_VERSION LIBRARY_VERSION HOST_SOURCE_DIR)

set(prefix "${WORK_DIR}/prefix")
set(libdir "${prefix}/${LIBDIR}")
set(includes "${prefix}/${INCLUDEDIR}")
run("install" "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}")

# What a host needs is installed, its headers under the package's own directory, and nothing
# private; the stand-ins of the platform come as packages of their own.
set(cmakeDir ${LIBDIR}/cmake)
foreach(file ${INCLUDEDIR}/qel_filemanageri_ao/broker/ActiveObjectInterfaceBroker.h
             ${INCLUDEDIR}/qel_filemanageri_ao/external/IFile.h ${INCLUDEDIR}/qel_filemanageri_ao/dispatch/SharedState.h
             ${INCLUDEDIR}/qel_filemanageri_ao/activeobjects/ReferenceActiveObject.h
             ${INCLUDEDIR}/qel_filemanageri_ao/standins/ao/ReferenceActiveObject.h
             ${INCLUDEDIR}/qel_filemanageri_ao/Version.h ${DOCDIR}/LICENSE
             ${cmakeDir}/qel_filemanageri_ao/qel_filemanageri_aoConfig.cmake
             ${cmakeDir}/qel_filemanageri_ao/qel_filemanageri_aoConfigVersion.cmake
             ${cmakeDir}/qel_filemanageri/qel_filemanageriConfig.cmake ${cmakeDir}/qel_ipc2/qel_ipc2Config.cmake
             ${cmakeDir}/qel_ao_reference/qel_ao_referenceConfig.cmake ${LIBDIR}/pkgconfig/qel_filemanageri_ao.pc
             ${LIBDIR}/pkgconfig/qel_ao_reference.pc)
  if(NOT EXISTS "${prefix}/${file}")
    message(FATAL_ERROR "the install lacks ${file}")
  endif()
endforeach()
file(GLOB topLevel RELATIVE "${includes}" "${includes}/*")
if(NOT topLevel STREQUAL "qel_filemanageri_ao")
  message(FATAL_ERROR "the install puts headers beside its own directory: ${includes} holds ${topLevel}")
endif()
foreach(private wrappers tests standins/filemanageri standins/ipc2)
  if(EXISTS "${includes}/qel_filemanageri_ao/${private}")
    message(FATAL_ERROR "the install holds the private ${private}")
  endif()
endforeach()
file(READ "${prefix}/${cmakeDir}/qel_filemanageri_ao/qel_filemanageri_aoTargets.cmake" productTargets)
if(productTargets MATCHES "add_library\\(qel::(filemanageri|ipc2|ao_reference) ")
  message(FATAL_ERROR "the product's export set defines the platform's target qel::${CMAKE_MATCH_1}")
endif()
# The development link names the SONAME, which names the versioned file.
file(READ_SYMLINK "${libdir}/libqel_filemanageri_ao.so" devLink)
file(READ_SYMLINK "${libdir}/libqel_filemanageri_ao.so.1" sonameLink)
if(NOT devLink STREQUAL "libqel_filemanageri_ao.so.1" OR NOT sonameLink STREQUAL "libqel_filemanageri_ao.so.${LIBRARY_VERSION}")
  message(FATAL_ERROR "unexpected library links: .so -> ${devLink}, .so.1 -> ${sonameLink}")
endif()
# Every installed library has a SONAME and exports no test hook; a stand-in exports its API alone,
# what is declared in namespace qel (the product's own table is checked by CheckExportedSymbols).
find_program(READELF readelf REQUIRED)
find_program(NM nm REQUIRED)
foreach(name qel_filemanageri_ao qel_filemanageri qel_ipc2 qel_ao_reference)
  if(NOT EXISTS "${libdir}/lib${name}.so")
    message(FATAL_ERROR "the install lacks lib${name}.so")
  endif()
endforeach()
file(GLOB libraries "${libdir}/lib*.so")
foreach(library IN LISTS libraries)
  get_filename_component(name "${library}" NAME)
  execute_process(COMMAND "${READELF}" -d "${library}" OUTPUT_VARIABLE dynamic COMMAND_ERROR_IS_FATAL ANY)
  if(NOT dynamic MATCHES "\\(SONAME\\)[^\n]*\\[${name}\\.1\\]")
    message(FATAL_ERROR "${name} has no SONAME ${name}.1")
  endif()
  execute_process(COMMAND "${NM}" -D --defined-only "${library}" OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
  if(symbols MATCHES "ForTesting")
    message(FATAL_ERROR "${name} exports a test hook")
  endif()
  if(NOT name STREQUAL "libqel_filemanageri_ao.so")
    execute_process(COMMAND "${NM}" -DC --defined-only "${library}" OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
    string(REGEX REPLACE "[^\n]* (typeinfo for |typeinfo name for |vtable for |VTT for |non-virtual thunk to |virtual thunk to )?qel::[^\n]*" "" others "${symbols}")
    string(REGEX REPLACE "[^\n]* A [^\n]*" "" others "${others}")
    string(STRIP "${others}" others)
    if(others)
      message(FATAL_ERROR "${name} exports more than its API:\n${others}")
    endif()
  endif()
endforeach()

# With CMake: find_package(CONFIG) and the namespaced target; the host sets no C++ standard.
set(consumerBuild "${WORK_DIR}/cmake-consumer")
list(APPEND configureConsumer "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF")
run("configure the consumer" ${configureConsumer} -B "${consumerBuild}" "-DREQUIRED_VERSION=${PACKAGE_VERSION}")
run("build the consumer" "${CMAKE_COMMAND}" --build "${consumerBuild}" --parallel 2)
run("run the consumer" "${consumerBuild}/consumer")

# The version file refuses another major version.
string(REGEX MATCH "^[0-9]+" major "${PACKAGE_VERSION}")
math(EXPR nextMajor "${major} + 1")
execute_process(COMMAND ${configureConsumer} -B "${WORK_DIR}/cmake-consumer-next-major" "-DREQUIRED_VERSION=${nextMajor}.0"
                RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
if(status EQUAL 0)
  message(FATAL_ERROR "find_package accepted version ${nextMajor}.0 of a ${PACKAGE_VERSION} package")
endif()

# With pkg-config, as a host without CMake builds. The modules choose no C++ standard and repeat
# no flag: a host's -std, before or after theirs, is the one it gets.
find_program(PKG_CONFIG NAMES pkg-config pkgconf REQUIRED)
set(ENV{PKG_CONFIG_LIBDIR} "${libdir}/pkgconfig")  # this prefix alone, not the system's modules
execute_process(COMMAND "${PKG_CONFIG}" --modversion qel_filemanageri_ao OUTPUT_VARIABLE pcVersion
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT pcVersion STREQUAL PACKAGE_VERSION)
  message(FATAL_ERROR "pkg-config gives version '${pcVersion}' (${status}), expected ${PACKAGE_VERSION}")
endif()
file(GLOB modules RELATIVE "${libdir}/pkgconfig" "${libdir}/pkgconfig/*.pc")
foreach(module IN LISTS modules)
  string(REGEX REPLACE "\\.pc$" "" module "${module}")
  # Every module is well formed: pkg-config validates it without a warning.
  execute_process(COMMAND "${PKG_CONFIG}" --validate ${module} RESULT_VARIABLE status ERROR_VARIABLE error)
  if(NOT status EQUAL 0 AND module MATCHES "^qel_ao_(qt|glib)$")
    continue()  # its loop library has no module here (below)
  elseif(NOT status EQUAL 0 OR error)
    message(FATAL_ERROR "pkg-config --validate ${module} failed (${status}): ${error}")
  endif()
  foreach(kind cflags libs)
    execute_process(COMMAND "${PKG_CONFIG}" --${kind} ${module} OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE
                    ERROR_VARIABLE error RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      # A module of an adapter whose loop library has no module here (Qt, GLib) cannot be read alone.
      if(module MATCHES "^qel_ao_(qt|glib)$")
        continue()
      endif()
      message(FATAL_ERROR "pkg-config --${kind} ${module} failed (${status}): ${error}")
    endif()
    if(flags MATCHES "(^| )-std=")
      message(FATAL_ERROR "${module}.pc chooses the host's C++ standard: --${kind} gives ${flags}")
    endif()
    separate_arguments(flagList UNIX_COMMAND "${flags}")
    set(unique ${flagList})
    list(REMOVE_DUPLICATES unique)
    if(NOT unique STREQUAL flagList)
      message(FATAL_ERROR "${module}.pc repeats a flag: --${kind} gives ${flags}")
    endif()
  endforeach()
endforeach()

# A Makefile host (pkg-config and the compiler alone) at C++17, 20 and 23, each asserting the
# standard it asked for.
separate_arguments(cxxFlags UNIX_COMMAND "${CXX_FLAGS}")
list(JOIN strictWarnings " " hostWarnings)
find_program(MAKE NAMES make gmake REQUIRED)
foreach(standard 17 20 23)
  set(makeHost "${WORK_DIR}/make-consumer-${standard}")
  file(MAKE_DIRECTORY "${makeHost}")
  run("build the Makefile host at C++${standard}" "${MAKE}" -C "${makeHost}" -f "${HOST_SOURCE_DIR}/make-consumer/Makefile"
      "SOURCE_DIR=${CONSUMER_SOURCE_DIR}" "STD=${standard}" "CXX=${CXX_COMPILER}" "PKG_CONFIG=${PKG_CONFIG}"
      "CXXFLAGS=${hostWarnings} ${CXX_FLAGS}" "LDFLAGS=${EXE_LINKER_FLAGS} -Wl,-rpath,${libdir}")
  run("run the Makefile host at C++${standard}" "${makeHost}/consumer")
endforeach()

# A Meson host (the pkg-config dependency), at the same standards, where Meson is installed.
# Meson 1.0 has no cpp_std for C++23: that host gives the flag itself.
find_program(MESON meson)
find_program(NINJA NAMES ninja ninja-build)
if(NOT MESON OR NOT NINJA)
  message(STATUS "meson or ninja not found: the Meson host is not built (Debian: meson)")
  return()
endif()
foreach(standard 17 20 23)
  set(mesonHost "${WORK_DIR}/meson-consumer-${standard}")
  set(mesonStandard "-Dcpp_std=c++${standard}")
  set(mesonFlags "${hostWarnings} ${CXX_FLAGS}")
  if(standard STREQUAL "23")
    set(mesonStandard "-Dcpp_std=none")
    string(APPEND mesonFlags " -std=c++2b")
  endif()
  set(ENV{CXX} "${CXX_COMPILER}")
  set(ENV{CXXFLAGS} "${mesonFlags}")
  set(ENV{LDFLAGS} "${EXE_LINKER_FLAGS}")
  run("configure the Meson host at C++${standard}" "${MESON}" setup "${mesonHost}" "${HOST_SOURCE_DIR}/meson-consumer"
      ${mesonStandard} "-Dhost_standard=${standard}" "-Dconsumer_source_dir=${CONSUMER_SOURCE_DIR}")
  run("build the Meson host at C++${standard}" "${NINJA}" -C "${mesonHost}")
  run("run the Meson host at C++${standard}" "${mesonHost}/consumer")
endforeach()
