# cmake -DSOURCE_DIR=<tree> -DWORK_DIR=... -DGENERATOR=... -DCXX_COMPILER=... -P PkgConfigDirs.cmake
#
# The pkg-config modules of a configure that gives its install directories as absolute paths
# (as distributions do, -DCMAKE_INSTALL_INCLUDEDIR=/usr/include): each case configures the tree
# (library alone, nothing built), puts the modules where they install, and checks that every
# module's includedir and libdir are the directories configured. Any wrong one fails the script.
cmake_minimum_required(VERSION 3.21)

include("${CMAKE_CURRENT_LIST_DIR}/Steps.cmake")
require_variables(SOURCE_DIR WORK_DIR GENERATOR CXX_COMPILER)
find_program(PKG_CONFIG NAMES pkg-config pkgconf REQUIRED)

# Install directories below the source or build tree are refused in a package's interface, and this
# build may lie inside its source tree: the install directories lie in a scratch directory of the
# system's, named after WORK_DIR.
string(MD5 scratch "${WORK_DIR}")
if(DEFINED ENV{TMPDIR})
  set(scratch "$ENV{TMPDIR}/qel-pkg-config-dirs-${scratch}")
else()
  set(scratch "/tmp/qel-pkg-config-dirs-${scratch}")
endif()
file(REMOVE_RECURSE "${WORK_DIR}" "${scratch}")
set(prefix "${scratch}/prefix")
# <case>:<libdir>:<includedir>: a relative libdir with the headers outside the prefix, and both
# absolute.
foreach(case "relative-libdir:lib:${scratch}/headers" "absolute-dirs:${prefix}/lib64:${scratch}/include")
  string(REPLACE ":" ";" case "${case}")
  list(GET case 0 name)
  list(GET case 1 libdir)
  list(GET case 2 includedir)
  set(build "${WORK_DIR}/${name}")
  run("configure with libdir ${libdir} and includedir ${includedir}" "${CMAKE_COMMAND}" -S "${SOURCE_DIR}"
      -B "${build}" -G "${GENERATOR}" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}" -DQEL_AO_BUILD_TESTS=OFF
      -DQEL_AO_BUILD_DEMO=OFF -DQEL_AO_BUILD_BENCH=OFF "-DCMAKE_INSTALL_PREFIX=${prefix}"
      "-DCMAKE_INSTALL_LIBDIR=${libdir}" "-DCMAKE_INSTALL_INCLUDEDIR=${includedir}")
  if(NOT IS_ABSOLUTE "${libdir}")
    set(libdir "${prefix}/${libdir}")
  endif()
  file(REMOVE_RECURSE "${libdir}/pkgconfig")
  file(MAKE_DIRECTORY "${includedir}")
  file(GLOB modules "${build}/pkgconfig/*.pc")
  file(COPY ${modules} DESTINATION "${libdir}/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "${libdir}/pkgconfig")
  foreach(module IN LISTS modules)
    get_filename_component(module "${module}" NAME_WE)
    foreach(variable includedir libdir)
      execute_process(COMMAND "${PKG_CONFIG}" --variable=${variable} ${module} OUTPUT_VARIABLE value
                      OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
      if(value STREQUAL "" AND variable STREQUAL "libdir")
        continue()  # a header-only module has no libdir
      endif()
      file(REAL_PATH "${value}" real)
      if(NOT real STREQUAL "${${variable}}")
        message(FATAL_ERROR "${name}: ${module}.pc gives ${variable} ${value}, not ${${variable}}")
      endif()
    endforeach()
  endforeach()
endforeach()
file(REMOVE_RECURSE "${scratch}")
