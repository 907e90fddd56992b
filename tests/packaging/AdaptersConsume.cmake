# cmake -DADAPTER=asio|qt|glib -DBUILD_DIR=... -DWORK_DIR=... -DCONSUMER_SOURCE_DIR=... -DGENERATOR=...
#       -DCXX_COMPILER=... -DLIBDIR=... [-DBUILD_TYPE=...] [-DCXX_FLAGS=...] [-DEXE_LINKER_FLAGS=...]
#       [-DEXPECT_BOOST=ON] -P AdaptersConsume.cmake
#
# Installs the build in BUILD_DIR into WORK_DIR/prefix, then builds the adapters consumer for one
# adapter against that prefix twice, with CMake (find_package ... COMPONENTS <adapter>) and with
# the compiler and pkg-config only (module qel_ao_<adapter>), and runs both. Any failing step
# fails the script. With EXPECT_BOOST the build's asio adapter is one for Boost.Asio: the host
# expects to be given Boost.Asio, and its configure must not have looked for standalone asio.
cmake_minimum_required(VERSION 3.21)

include("${CMAKE_CURRENT_LIST_DIR}/Steps.cmake")
require_variables(ADAPTER BUILD_DIR WORK_DIR CONSUMER_SOURCE_DIR GENERATOR CXX_COMPILER LIBDIR)

file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")
run("install" "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}")

# With CMake: the package with the adapter's component.
run("configure the ${ADAPTER} consumer" "${CMAKE_COMMAND}" -S "${CONSUMER_SOURCE_DIR}" -B "${WORK_DIR}/cmake-consumer"
    -G "${GENERATOR}" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}" "-DCMAKE_BUILD_TYPE=${BUILD_TYPE}"
    "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${EXE_LINKER_FLAGS}" "-DCMAKE_PREFIX_PATH=${prefix}"
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF "-DADAPTER=${ADAPTER}" "-DEXPECT_BOOST=${EXPECT_BOOST}")
if(EXPECT_BOOST)
  file(STRINGS "${WORK_DIR}/cmake-consumer/CMakeCache.txt" standalone REGEX "^QEL_AO_ASIO_INCLUDE_DIR:")
  if(standalone)
    message(FATAL_ERROR "a package built for Boost.Asio looked for standalone asio: ${standalone}")
  endif()
endif()
run("build the ${ADAPTER} consumer" "${CMAKE_COMMAND}" --build "${WORK_DIR}/cmake-consumer")
run("run the ${ADAPTER} consumer" "${WORK_DIR}/cmake-consumer/consumer")

# With pkg-config: the adapter's module, found in this prefix; what it requires of the system
# (glib-2.0, Qt5Core) comes from the system's modules.
find_program(PKG_CONFIG NAMES pkg-config pkgconf REQUIRED)
set(ENV{PKG_CONFIG_PATH} "${prefix}/${LIBDIR}/pkgconfig")
execute_process(COMMAND "${PKG_CONFIG}" --cflags --libs qel_ao_${ADAPTER} OUTPUT_VARIABLE pcFlags
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "pkg-config --cflags --libs qel_ao_${ADAPTER} failed (${status})")
endif()
separate_arguments(pcFlags UNIX_COMMAND "${pcFlags}")
separate_arguments(cxxFlags UNIX_COMMAND "${CXX_FLAGS} ${EXE_LINKER_FLAGS}")
string(TOUPPER ${ADAPTER} upper)
set(expectBoost 0)
if(EXPECT_BOOST)
  set(expectBoost 1)
endif()
set(warnings -Wall -Wextra -Wpedantic -Werror)
if(ADAPTER STREQUAL "asio" AND NOT CXX_COMPILER MATCHES "clang")
  list(APPEND warnings -Wno-tsan)  # asio's fences under -fsanitize=thread
endif()
run("build the ${ADAPTER} consumer with pkg-config" "${CXX_COMPILER}" -std=c++17 ${warnings} ${cxxFlags}
    -DQEL_CONSUMER_${upper}=1 "-DQEL_CONSUMER_EXPECT_BOOST=${expectBoost}" "${CONSUMER_SOURCE_DIR}/main.cpp"
    -o "${WORK_DIR}/pkg-config-consumer" ${pcFlags}
    "-Wl,-rpath,${prefix}/${LIBDIR}")
run("run the ${ADAPTER} consumer built with pkg-config" "${WORK_DIR}/pkg-config-consumer")
