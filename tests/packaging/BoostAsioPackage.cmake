# cmake -DSOURCE_DIR=<tree> -DWORK_DIR=... -DHOST_SOURCE_DIR=<tests/packaging> -DGENERATOR=... -DCXX_COMPILER=...
#       -DLIBDIR=... [-DBUILD_TYPE=...] [-DCXX_FLAGS=...] [-DEXE_LINKER_FLAGS=...] -P BoostAsioPackage.cmake
#
# Builds the library alone with its asio adapter for Boost.Asio (QEL_AO_ASIO_WITH_BOOST), then a
# host of that package's asio component with CMake and with pkg-config (AdaptersConsume.cmake,
# which checks that the host was given Boost.Asio and never looked for standalone asio), and the
# component's failure when Boost.Asio's headers are out of sight (Components.cmake).
cmake_minimum_required(VERSION 3.21)

include("${CMAKE_CURRENT_LIST_DIR}/Steps.cmake")
require_variables(SOURCE_DIR WORK_DIR HOST_SOURCE_DIR GENERATOR CXX_COMPILER LIBDIR)

file(REMOVE_RECURSE "${WORK_DIR}")
set(build "${WORK_DIR}/build")
run("configure the library with its asio adapter for Boost.Asio" "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${build}"
    -G "${GENERATOR}" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}" "-DCMAKE_BUILD_TYPE=${BUILD_TYPE}"
    "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${EXE_LINKER_FLAGS}"
    "-DCMAKE_SHARED_LINKER_FLAGS=${SHARED_LINKER_FLAGS}" -DQEL_AO_BUILD_TESTS=OFF -DQEL_AO_BUILD_DEMO=OFF
    -DQEL_AO_BUILD_BENCH=OFF -DQEL_AO_ASIO_WITH_BOOST=ON -DQEL_AO_ADAPTER_ASIO=ON -DQEL_AO_ADAPTER_QT=OFF
    -DQEL_AO_ADAPTER_GLIB=OFF)
run("build it" "${CMAKE_COMMAND}" --build "${build}" --parallel 4)
file(STRINGS "${build}/CMakeCache.txt" boostDir REGEX "^QEL_AO_BOOST_ASIO_INCLUDE_DIR:")
string(REGEX REPLACE "^[^=]*=" "" boostDir "${boostDir}")
set(common "-DBUILD_DIR=${build}" "-DGENERATOR=${GENERATOR}" "-DCXX_COMPILER=${CXX_COMPILER}")
run("a host of the package's asio component, given Boost.Asio" "${CMAKE_COMMAND}" ${common} -DADAPTER=asio
    "-DWORK_DIR=${WORK_DIR}/host" "-DCONSUMER_SOURCE_DIR=${HOST_SOURCE_DIR}/adapters-consumer" "-DLIBDIR=${LIBDIR}"
    "-DBUILD_TYPE=${BUILD_TYPE}" "-DCXX_FLAGS=${CXX_FLAGS}" "-DEXE_LINKER_FLAGS=${EXE_LINKER_FLAGS}" -DEXPECT_BOOST=ON
    -P "${HOST_SOURCE_DIR}/AdaptersConsume.cmake")
run("the asio component without Boost.Asio's headers" "${CMAKE_COMMAND}" ${common} -DADAPTERS=asio
    "-DWORK_DIR=${WORK_DIR}/components" "-DCONSUMER_SOURCE_DIR=${HOST_SOURCE_DIR}/components-consumer"
    "-DASIO_INCLUDE_DIR=${boostDir}" "-DASIO_WHAT=Boost.Asio" -P "${HOST_SOURCE_DIR}/Components.cmake")
