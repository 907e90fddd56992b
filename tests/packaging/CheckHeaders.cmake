# cmake -DBUILD_DIR=... -DWORK_DIR=... -DINCLUDEDIR=... -DGENERATOR=... "-DCOMPILERS=g++;clang++"
#       -DHEADERS_SOURCE_DIR=... [-DEXCLUDE=<regex>] -P CheckHeaders.cmake
#
# Installs the build in BUILD_DIR into WORK_DIR/prefix and compiles the installed headers with
# each compiler (the project in headers/): each header alone and all together with instances of
# the templates, at C++17 and C++20, with -I and the strict warnings as errors. Headers that match
# EXCLUDE (paths below the include directory) are left out. Below C++17 each header (but those
# of macros alone: Version.h, broker/Export.h, dispatch/Probes.h) stops with the library's own
# #error as its first error.
cmake_minimum_required(VERSION 3.21)

include("${CMAKE_CURRENT_LIST_DIR}/Steps.cmake")
require_variables(BUILD_DIR WORK_DIR INCLUDEDIR GENERATOR COMPILERS HEADERS_SOURCE_DIR)

file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")
run("install into ${prefix}" "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}")
foreach(compiler IN LISTS COMPILERS)
  get_filename_component(name "${compiler}" NAME)
  set(build "${WORK_DIR}/${name}")
  run("configure the header check with ${compiler}" "${CMAKE_COMMAND}" -S "${HEADERS_SOURCE_DIR}" -B "${build}"
      -G "${GENERATOR}" "-DCMAKE_CXX_COMPILER=${compiler}" "-DHEADER_ROOT=${prefix}/${INCLUDEDIR}"
      "-DEXCLUDE=${EXCLUDE}")
  run("compile the installed headers with ${compiler} at C++17 and C++20" "${CMAKE_COMMAND}" --build "${build}"
      --parallel 2)
endforeach()

file(GLOB_RECURSE headers RELATIVE "${prefix}/${INCLUDEDIR}" "${prefix}/${INCLUDEDIR}/qel_filemanageri_ao/*.h")
list(FILTER headers EXCLUDE REGEX "/(Version|broker/Export|dispatch/Probes)\\.h$")  # macros alone
if(EXCLUDE)
  list(FILTER headers EXCLUDE REGEX "${EXCLUDE}")
endif()
foreach(compiler IN LISTS COMPILERS)
  foreach(header IN LISTS headers)
    file(WRITE "${WORK_DIR}/below-cxx17.cpp" "#include <${header}>\n")
    execute_process(COMMAND "${compiler}" -std=c++14 -fsyntax-only -Wfatal-errors -I "${prefix}/${INCLUDEDIR}"
                            "${WORK_DIR}/below-cxx17.cpp" RESULT_VARIABLE status ERROR_VARIABLE errors OUTPUT_QUIET)
    if(status EQUAL 0 OR NOT errors MATCHES "qel_filemanageri_ao needs C\\+\\+17 or later")
      message(FATAL_ERROR "${header} at C++14 with ${compiler} does not stop with the library's #error:\n${errors}")
    endif()
  endforeach()
endforeach()
