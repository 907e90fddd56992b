# cmake -DBUILD_DIR=... -DWORK_DIR=... -DHOST_SOURCE_DIR=<tests/packaging> -DGENERATOR=... -DCXX_COMPILER=...
#       [-DCXX_FLAGS=...] [-DEXE_LINKER_FLAGS=...] ["-DADAPTERS=asio;qt;glib"] [-DEXPECT_BOOST=ON]
#       -P CMakeHostVariants.cmake
#
# Installs the build in BUILD_DIR into WORK_DIR/prefix and
# builds CMake hosts of other settings than the package's against it, and runs them: the consumer
# from a Ninja Multi-Config build in its Debug configuration, at C++23, with hidden visibility,
# and in a Debug build with the standard library's assertions; and the adapters consumer of each
# adapter in ADAPTERS with the host's code in a static library. Any failing step fails the script.
cmake_minimum_required(VERSION 3.21)

include("${CMAKE_CURRENT_LIST_DIR}/Steps.cmake")
require_variables(BUILD_DIR WORK_DIR HOST_SOURCE_DIR GENERATOR CXX_COMPILER)

file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")
run("install" "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}")

# <name>|<project>|<generator>|<configuration to build>|<more C++ flags>|<configure arguments, by commas>
set(variants
    "multi-config|consumer|Ninja Multi-Config|Debug||"
    "cxx23|consumer|${GENERATOR}|||-DCMAKE_CXX_STANDARD=23"
    "hidden-visibility|consumer|${GENERATOR}|||-DCMAKE_CXX_VISIBILITY_PRESET=hidden,-DCMAKE_VISIBILITY_INLINES_HIDDEN=ON"
    "assertions|consumer|${GENERATOR}||-D_GLIBCXX_ASSERTIONS -D_LIBCPP_ENABLE_ASSERTIONS=1|-DCMAKE_BUILD_TYPE=Debug")
foreach(adapter IN LISTS ADAPTERS)
  list(APPEND variants "static-${adapter}|adapters-consumer|${GENERATOR}|||-DADAPTER=${adapter},-DHOST_STATIC_LIBRARY=ON")
endforeach()
find_program(NINJA NAMES ninja ninja-build)
foreach(variant IN LISTS variants)
  string(REPLACE "|" ";" fields "${variant}")
  list(GET fields 0 name)
  list(GET fields 1 project)
  list(GET fields 2 generator)
  list(GET fields 3 configuration)
  list(GET fields 4 moreFlags)
  list(GET fields 5 arguments)
  string(REPLACE "," ";" arguments "${arguments}")
  if(generator MATCHES "^Ninja" AND NOT NINJA)
    message(STATUS "ninja not found: the ${name} host is not built")
    continue()
  endif()
  set(build "${WORK_DIR}/${name}")
  run("configure the ${name} host" "${CMAKE_COMMAND}" -S "${HOST_SOURCE_DIR}/${project}" -B "${build}" -G "${generator}"
      "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}" "-DCMAKE_CXX_FLAGS=${CXX_FLAGS} ${moreFlags}"
      "-DCMAKE_EXE_LINKER_FLAGS=${EXE_LINKER_FLAGS}" "-DCMAKE_PREFIX_PATH=${prefix}"
      -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF --no-warn-unused-cli -DREQUIRED_VERSION=2.0 "-DEXPECT_BOOST=${EXPECT_BOOST}"
      ${arguments})
  set(program "${build}/consumer")
  set(config "")
  if(configuration)
    set(program "${build}/${configuration}/consumer")
    set(config --config ${configuration})
  endif()
  run("build the ${name} host" "${CMAKE_COMMAND}" --build "${build}" ${config})
  run("run the ${name} host" "${program}")
endforeach()
