# cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -DLIBDIR=... -DGENERATOR=... -DCXX_COMPILER=...
#       [-DBUILD_TYPE=...] [-DCXX_FLAGS=...] [-DEXE_LINKER_FLAGS=...] [-DSHARED_LINKER_FLAGS=...]
#       -P ReplacePlatform.cmake
#
# Meets the platform as a host system would have it: installs the stand-ins of BUILD_DIR alone
# (install component qel_platform) into a prefix outside the trees, then configures SOURCE_DIR with
# QEL_AO_USE_SYSTEM_PLATFORM against that prefix, builds the product, its tests and the demo,
# checks that no stand-in was built and that the product loads the platform's libraries, and
# runs the suite (all but the packaging tests) there. Then installs that product alone into a
# prefix of its own, WORK_DIR/product, and builds the consumer with pkg-config: run without
# LD_LIBRARY_PATH, it finds the platform's binding library, which only the product needs, through
# the product's own RUNPATH.
cmake_minimum_required(VERSION 3.21)

include("${CMAKE_CURRENT_LIST_DIR}/Steps.cmake")
require_variables(BUILD_DIR SOURCE_DIR WORK_DIR LIBDIR GENERATOR CXX_COMPILER CONSUMER_SOURCE_DIR)

file(REMOVE_RECURSE "${WORK_DIR}")
# The platform lies outside the source and build trees, as a system's does: CMake leaves a
# library's directories inside them out of an install RUNPATH.
set(temp "$ENV{TMPDIR}")
if(NOT temp)
  set(temp /tmp)
endif()
string(MD5 workId "${WORK_DIR}")
set(platform "${temp}/qel_replaced_platform_${workId}")
file(REMOVE_RECURSE "${platform}")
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

set(product "${WORK_DIR}/product")
# (This build has no stand-ins: its whole install is the product.)
run("install the product alone into ${product}" "${CMAKE_COMMAND}" --install "${build}" --prefix "${product}")
find_program(READELF readelf REQUIRED)
execute_process(COMMAND "${READELF}" -d "${product}/${LIBDIR}/libqel_filemanageri_ao.so" OUTPUT_VARIABLE dynamic
                COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCH "\\(RUNPATH\\)[^\n]*" runpath "${dynamic}")
string(FIND "${runpath}" "${platform}/${LIBDIR}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the installed product's RUNPATH does not name the platform's ${platform}/${LIBDIR}:\n${dynamic}")
endif()
find_program(PKG_CONFIG NAMES pkg-config pkgconf REQUIRED)
set(ENV{PKG_CONFIG_LIBDIR} "${product}/${LIBDIR}/pkgconfig:${platform}/${LIBDIR}/pkgconfig")
unset(ENV{LD_LIBRARY_PATH})
execute_process(COMMAND "${PKG_CONFIG}" --cflags --libs qel_filemanageri_ao OUTPUT_VARIABLE flags
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
separate_arguments(flags UNIX_COMMAND "${flags}")
separate_arguments(cxxFlags UNIX_COMMAND "${CXX_FLAGS} ${EXE_LINKER_FLAGS}")
# The host's RUNPATH names the product and the platform's directory for the IPC library, which it
# uses itself; it links only what it uses (--as-needed), so the binding library, which the product
# alone needs, is found through the product's RUNPATH alone.
run("build the consumer against the product and the platform, two prefixes" "${CXX_COMPILER}" -std=c++17
    ${strictWarnings} ${cxxFlags} "${CONSUMER_SOURCE_DIR}/main.cpp" -o "${WORK_DIR}/consumer" -Wl,--as-needed ${flags}
    -pthread "-Wl,-rpath,${product}/${LIBDIR}:${platform}/${LIBDIR}")
execute_process(COMMAND "${READELF}" -d "${WORK_DIR}/consumer" OUTPUT_VARIABLE hostDynamic COMMAND_ERROR_IS_FATAL ANY)
if(hostDynamic MATCHES "\\[libqel_filemanageri\\.so\\.1\\]")
  message(FATAL_ERROR "the consumer needs libqel_filemanageri.so.1 itself; the check wants it reached through the product")
endif()
run("run it without LD_LIBRARY_PATH" "${WORK_DIR}/consumer")
file(REMOVE_RECURSE "${platform}")
