# cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -DLIBDIR=... -DGENERATOR=... -DCXX_COMPILER=...
#       [-DBUILD_TYPE=...] [-DCXX_FLAGS=...] [-DEXE_LINKER_FLAGS=...] [-DSHARED_LINKER_FLAGS=...]
#       -P ReplacePlatform.cmake
#
# Meets the platform as a host system would have it: installs the stand-ins of BUILD_DIR alone
# (install component qel_platform) into WORK_DIR/platform, then configures SOURCE_DIR with
# QEL_AO_USE_SYSTEM_PLATFORM against that prefix, builds the product, its tests and the demo,
# checks that no stand-in was built and that the product loads the platform's libraries, and
# runs the suite (all but the packaging tests) there.
cmake_minimum_required(VERSION 3.21)

include("${CMAKE_CURRENT_LIST_DIR}/Steps.cmake")
require_variables(BUILD_DIR SOURCE_DIR WORK_DIR LIBDIR GENERATOR CXX_COMPILER)

file(REMOVE_RECURSE "${WORK_DIR}")
set(platform "${WORK_DIR}/platform")
set(build "${WORK_DIR}/build")
run("install the stand-ins alone into ${platform}" "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --component qel_platform
    --prefix "${platform}")
file(GLOB product "${platform}/${LIBDIR}/libqel_filemanageri_ao*" "${platform}/${LIBDIR}/cmake/qel_filemanageri_ao"
     "${platform}/${LIBDIR}/libqel_ao_reference*")
if(product)
  message(FATAL_ERROR "the platform's install holds the product: ${product}")
endif()

run("configure the product against the installed platform" "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${build}"
    -G "${GENERATOR}" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}" "-DCMAKE_BUILD_TYPE=${BUILD_TYPE}"
    "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${EXE_LINKER_FLAGS}"
    "-DCMAKE_SHARED_LINKER_FLAGS=${SHARED_LINKER_FLAGS}" -DQEL_AO_USE_SYSTEM_PLATFORM=ON -DQEL_AO_BUILD_BENCH=OFF
    "-DCMAKE_PREFIX_PATH=${platform}" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
run("build the product, its tests and the demo" "${CMAKE_COMMAND}" --build "${build}" --parallel 4)

file(GLOB_RECURSE standins "${build}/libqel_ipc2*" "${build}/libqel_filemanageri.*")
if(standins)
  message(FATAL_ERROR "the build made stand-ins of its own: ${standins}")
endif()
find_program(LDD ldd REQUIRED)
execute_process(COMMAND "${LDD}" "${build}/libqel_filemanageri_ao.so" OUTPUT_VARIABLE loaded COMMAND_ERROR_IS_FATAL ANY)
foreach(library qel_filemanageri qel_ipc2)
  if(NOT loaded MATCHES "lib${library}\\.so\\.1 => ${platform}/${LIBDIR}/lib${library}\\.so\\.1")
    message(FATAL_ERROR "the product does not load lib${library}.so.1 from ${platform}:\n${loaded}")
  endif()
endforeach()

run("run the suite against the installed platform" "${CMAKE_COMMAND}" -E chdir "${build}" "${CMAKE_CTEST_COMMAND}"
    -LE packaging -j 4 --output-on-failure)
