# cmake -DBUILD_DIR=... -DWORK_DIR=... -DCONSUMER_SOURCE_DIR=... -DHOST_SOURCE_DIR=<tests/packaging>
#       -DGENERATOR=... -DCXX_COMPILER=... -DLIBDIR=... [-DBUILD_TYPE=...] [-DCXX_FLAGS=...]
#       [-DEXE_LINKER_FLAGS=...] -P RelocatedPrefix.cmake
#
# Installs the build in BUILD_DIR into a prefix with spaces in its path, copies the install to
# another such path and removes the first, then checks that no file of the package names the first
# prefix, and builds and runs the consumer against the copy, found by CMAKE_PREFIX_PATH alone (CMake)
# and by PKG_CONFIG_PATH alone (make, and Meson where it is installed). Any failing step fails the
# script.
cmake_minimum_required(VERSION 3.21)

include("${CMAKE_CURRENT_LIST_DIR}/Steps.cmake")
require_variables(BUILD_DIR WORK_DIR CONSUMER_SOURCE_DIR HOST_SOURCE_DIR GENERATOR CXX_COMPILER LIBDIR)

file(REMOVE_RECURSE "${WORK_DIR}")
set(first "${WORK_DIR}/first place/the prefix")
set(prefix "${WORK_DIR}/moved here/its copy")
run("install into '${first}'" "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${first}")
file(MAKE_DIRECTORY "${WORK_DIR}/moved here")
run("copy the install to '${prefix}'" "${CMAKE_COMMAND}" -E copy_directory "${first}" "${prefix}")
file(REMOVE_RECURSE "${WORK_DIR}/first place")

file(GLOB_RECURSE packageFiles "${prefix}/${LIBDIR}/cmake/*" "${prefix}/${LIBDIR}/pkgconfig/*")
foreach(file IN LISTS packageFiles)
  file(STRINGS "${file}" named REGEX "first place")
  if(named)
    message(FATAL_ERROR "${file} names the prefix it was installed into: ${named}")
  endif()
endforeach()

set(libdir "${prefix}/${LIBDIR}")
list(JOIN strictWarnings " " hostWarnings)
run("configure the consumer" "${CMAKE_COMMAND}" -S "${CONSUMER_SOURCE_DIR}" -B "${WORK_DIR}/cmake-consumer"
    -G "${GENERATOR}" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}" "-DCMAKE_BUILD_TYPE=${BUILD_TYPE}"
    "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${EXE_LINKER_FLAGS}" "-DCMAKE_PREFIX_PATH=${prefix}"
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DREQUIRED_VERSION=2.0)
run("build the consumer" "${CMAKE_COMMAND}" --build "${WORK_DIR}/cmake-consumer")
run("run the consumer" "${WORK_DIR}/cmake-consumer/consumer")

# pkg-config writes a space in a path as "\ ": a shell, make's recipes and Meson read it back; a
# bare $(pkg-config ...) in a shell command line does not (nor does qmake).
find_program(PKG_CONFIG NAMES pkg-config pkgconf REQUIRED)
find_program(MAKE NAMES make gmake REQUIRED)
set(ENV{PKG_CONFIG_PATH} "${libdir}/pkgconfig")
file(MAKE_DIRECTORY "${WORK_DIR}/make-consumer")
run("build the Makefile host" "${MAKE}" -C "${WORK_DIR}/make-consumer" -f "${HOST_SOURCE_DIR}/make-consumer/Makefile"
    "SOURCE_DIR=${CONSUMER_SOURCE_DIR}" "CXX=${CXX_COMPILER}" "PKG_CONFIG=${PKG_CONFIG}"
    "CXXFLAGS=${hostWarnings} ${CXX_FLAGS}" "LDFLAGS=${EXE_LINKER_FLAGS} '-Wl,-rpath,${libdir}'")
run("run the Makefile host" "${WORK_DIR}/make-consumer/consumer")

find_program(MESON meson)
find_program(NINJA NAMES ninja ninja-build)
if(NOT MESON OR NOT NINJA)
  message(STATUS "meson or ninja not found: the Meson host is not built (Debian: meson)")
  return()
endif()
set(ENV{CXX} "${CXX_COMPILER}")
set(ENV{CXXFLAGS} "${hostWarnings} ${CXX_FLAGS}")
set(ENV{LDFLAGS} "${EXE_LINKER_FLAGS}")
run("configure the Meson host" "${MESON}" setup "${WORK_DIR}/meson-consumer" "${HOST_SOURCE_DIR}/meson-consumer"
    -Dcpp_std=c++17 "-Dconsumer_source_dir=${CONSUMER_SOURCE_DIR}")
run("build the Meson host" "${NINJA}" -C "${WORK_DIR}/meson-consumer")
run("run the Meson host" "${WORK_DIR}/meson-consumer/consumer")
