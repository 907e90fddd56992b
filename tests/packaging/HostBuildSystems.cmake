# cmake -DSYSTEM=meson|qmake|autotools -DBUILD_DIR=... -DWORK_DIR=... -DHOST_SOURCE_DIR=<tests/packaging>
#       -DGENERATOR=... -DCXX_COMPILER=... -DLIBDIR=... [-DBUILD_TYPE=...] [-DCXX_FLAGS=...]
#       [-DEXE_LINKER_FLAGS=...] ["-DADAPTERS=asio;qt;glib"] [-DEXPECT_BOOST=ON] [-DQT_MAJOR=5|6]
#       -P HostBuildSystems.cmake
#
# Installs the build in BUILD_DIR into WORK_DIR/prefix and builds hosts of one other build system
# against it, with the compiler and flags of this build, and runs them:
# - meson: the library's consumer through the CMake package (method: 'cmake'), and the adapters
#   consumer of each adapter in ADAPTERS through its pkg-config module and through the package's
#   component;
# - qmake: the adapters consumer on Qt through the modules (link_pkgconfig), with the qmake of
#   QT_MAJOR, the Qt the package's Qt adapter was built with;
# - autotools: the library's consumer through PKG_CHECK_MODULES, under the strict warnings.
# Where the build system is not installed the script says "skipped: ..." and stops (the test's
# SKIP_REGULAR_EXPRESSION). Any failing step fails the script.
cmake_minimum_required(VERSION 3.21)

include("${CMAKE_CURRENT_LIST_DIR}/Steps.cmake")
require_variables(SYSTEM BUILD_DIR WORK_DIR HOST_SOURCE_DIR GENERATOR CXX_COMPILER LIBDIR)

# skip(<reason>): stops the script as skipped.
macro(skip reason)
  message("skipped: ${reason}")
  return()
endmacro()

if(SYSTEM STREQUAL "meson")
  find_program(MESON meson)
  find_program(NINJA NAMES ninja ninja-build)
  if(NOT MESON OR NOT NINJA)
    skip("meson or ninja not found (Debian: meson)")
  endif()
elseif(SYSTEM STREQUAL "qmake")
  if(NOT "qt" IN_LIST ADAPTERS)
    skip("this build has no Qt adapter")
  endif()
  # qmake6, qmake-qt5 or qmake, whichever is the qmake of the adapter's Qt.
  foreach(candidate qmake${QT_MAJOR} qmake-qt${QT_MAJOR} qmake)
    find_program(QMAKE_${candidate} ${candidate})
    if(QMAKE_${candidate})
      execute_process(COMMAND "${QMAKE_${candidate}}" -query QT_VERSION OUTPUT_VARIABLE version ERROR_QUIET)
      if(version MATCHES "^${QT_MAJOR}\\.")
        set(QMAKE "${QMAKE_${candidate}}")
        break()
      endif()
    endif()
  endforeach()
  find_program(MAKE NAMES make gmake)
  if(NOT QMAKE OR NOT MAKE)
    skip("no qmake of Qt ${QT_MAJOR}, or no make (Debian: qtbase5-dev or qt6-base-dev, make)")
  endif()
elseif(SYSTEM STREQUAL "autotools")
  find_program(AUTORECONF autoreconf)
  find_program(AUTOMAKE automake)
  find_program(MAKE NAMES make gmake)
  find_file(PKG_M4 pkg.m4 PATHS /usr/share/aclocal /usr/local/share/aclocal NO_DEFAULT_PATH)
  if(NOT AUTORECONF OR NOT AUTOMAKE OR NOT MAKE OR NOT PKG_M4)
    skip("autoreconf, automake, make or pkg.m4 not found (Debian: autoconf automake make pkgconf)")
  endif()
else()
  message(FATAL_ERROR "SYSTEM must be meson, qmake or autotools, not '${SYSTEM}'")
endif()

file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")
set(libdir "${prefix}/${LIBDIR}")
run("install" "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}")
find_program(PKG_CONFIG NAMES pkg-config pkgconf REQUIRED)
set(ENV{PKG_CONFIG_PATH} "${libdir}/pkgconfig")
set(ENV{CMAKE_PREFIX_PATH} "${prefix}")
set(ENV{CXX} "${CXX_COMPILER}")
separate_arguments(cxxFlags UNIX_COMMAND "${CXX_FLAGS}")
list(JOIN strictWarnings " " hostWarnings)

if(SYSTEM STREQUAL "meson")
  # Meson gives a host no RUNPATH for the libraries of a CMake dependency: those hosts run with
  # LD_LIBRARY_PATH.
  set(withLibraries "${CMAKE_COMMAND}" -E env "LD_LIBRARY_PATH=${libdir}")
  set(ENV{LDFLAGS} "${EXE_LINKER_FLAGS}")
  set(expectBoost false)
  if(EXPECT_BOOST)
    set(expectBoost true)
  endif()
  set(hosts "none:cmake")
  foreach(adapter IN LISTS ADAPTERS)
    list(APPEND hosts "${adapter}:pkg-config" "${adapter}:cmake")
  endforeach()
  foreach(host IN LISTS hosts)
    string(REPLACE ":" ";" host "${host}")
    list(GET host 0 adapter)
    list(GET host 1 method)
    if(adapter STREQUAL "none")
      set(sources "${HOST_SOURCE_DIR}/consumer")
      set(ENV{CXXFLAGS} "${hostWarnings} ${CXX_FLAGS}")
      set(what "the library's consumer")
    else()
      set(sources "${HOST_SOURCE_DIR}/adapters-consumer")
      set(ENV{CXXFLAGS} "${CXX_FLAGS}")
      if(adapter STREQUAL "asio" AND NOT CXX_COMPILER MATCHES "clang")
        set(ENV{CXXFLAGS} "${CXX_FLAGS} -Wno-tsan")  # asio's fences under -fsanitize=thread
      endif()
      set(what "the ${adapter} consumer")
    endif()
    set(build "${WORK_DIR}/meson-${adapter}-${method}")
    run("configure ${what} with Meson (${method})" "${MESON}" setup "${build}" "${HOST_SOURCE_DIR}/meson-consumer"
        -Dcpp_std=c++17 "-Dmethod=${method}" "-Dadapter=${adapter}" "-Dconsumer_source_dir=${sources}"
        "-Dexpect_boost=${expectBoost}")
    run("build ${what} with Meson (${method})" "${NINJA}" -C "${build}")
    run("run ${what} built with Meson (${method})" ${withLibraries} "${build}/consumer")
  endforeach()
elseif(SYSTEM STREQUAL "qmake")
  set(build "${WORK_DIR}/qmake")
  file(MAKE_DIRECTORY "${build}")
  run("configure the Qt consumer with ${QMAKE}" "${CMAKE_COMMAND}" -E chdir "${build}" "${QMAKE}"
      "${HOST_SOURCE_DIR}/qmake-consumer/consumer.pro" "CONSUMER_SOURCE_DIR=${HOST_SOURCE_DIR}/adapters-consumer"
      "QEL_LIBDIR=${libdir}" "QMAKE_CXX=${CXX_COMPILER}" "QMAKE_LINK=${CXX_COMPILER}"
      "QMAKE_CXXFLAGS+=${CXX_FLAGS}" "QMAKE_LFLAGS+=${EXE_LINKER_FLAGS}")
  run("build the Qt consumer with qmake" "${MAKE}" -C "${build}")
  run("run the Qt consumer built with qmake" "${build}/consumer")
elseif(SYSTEM STREQUAL "autotools")
  # autoreconf writes into the sources: the host is put together in the work directory.
  set(sources "${WORK_DIR}/autotools-source")
  file(COPY "${HOST_SOURCE_DIR}/autotools-consumer/" DESTINATION "${sources}")
  file(COPY "${HOST_SOURCE_DIR}/consumer" DESTINATION "${sources}")
  run("autoreconf the autotools host" "${AUTORECONF}" --install "${sources}")
  set(build "${WORK_DIR}/autotools")
  file(MAKE_DIRECTORY "${build}")
  run("configure the autotools host" "${CMAKE_COMMAND}" -E chdir "${build}" "${sources}/configure"
      "CXX=${CXX_COMPILER}" "CXXFLAGS=-std=c++17 ${hostWarnings} ${CXX_FLAGS}" "LDFLAGS=${EXE_LINKER_FLAGS}"
      "PKG_CONFIG=${PKG_CONFIG}")
  run("build the autotools host" "${MAKE}" -C "${build}")
  run("run the autotools host" "${build}/host")
endif()
