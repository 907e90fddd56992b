# cmake -DBUILD_DIR=... -DWORK_DIR=... -DREADME=... -DRECIPES=... ["-DFRAGMENTS=..."] -DINCLUDEDIR=...
#       -DGENERATOR=... -DCXX_COMPILER=... "-DADAPTERS=<adapters built>" -P DebianPackages.cmake
#
# Makes the build's Debian packages (cpack -G DEB), checks that each holds what its name says,
# unpacks them all into a scratch root (dpkg-deb -x) and builds and runs the README's host against
# that root's /usr with the pkg-config and CMake recipes of RECIPES (ReadmeSnippets.cmake, which
# takes README, RECIPES and FRAGMENTS as they are given here).
cmake_minimum_required(VERSION 3.21)

include("${CMAKE_CURRENT_LIST_DIR}/Steps.cmake")
require_variables(BUILD_DIR WORK_DIR README RECIPES INCLUDEDIR GENERATOR CXX_COMPILER)

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}/debs")
run("make the Debian packages" "${CMAKE_CPACK_COMMAND}" --config "${BUILD_DIR}/CPackConfig.cmake" -G DEB
    -B "${WORK_DIR}/debs")
find_program(DPKG_DEB dpkg-deb REQUIRED)

# package(<name> <regular expression every file matches> <file it must hold>...)
set(root "${WORK_DIR}/root")
function(package name pattern)
  file(GLOB deb "${WORK_DIR}/debs/${name}_*.deb")
  if(NOT deb)
    file(GLOB made RELATIVE "${WORK_DIR}/debs" "${WORK_DIR}/debs/*.deb")
    message(FATAL_ERROR "no package ${name}; made: ${made}")
  endif()
  execute_process(COMMAND "${DPKG_DEB}" --contents "${deb}" OUTPUT_VARIABLE contents COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCHALL "\\./usr/[^ \n]*[^/ \n](\n|$| ->)" files "${contents}")
  foreach(file IN LISTS files)
    string(REGEX REPLACE "(\n| ->)$" "" file "${file}")
    if(NOT file MATCHES "${pattern}")
      message(FATAL_ERROR "${name} holds ${file}, which is not its own")
    endif()
  endforeach()
  foreach(wanted IN LISTS ARGN)
    string(FIND "${contents}" "./usr/${wanted}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "${name} lacks usr/${wanted}:\n${contents}")
    endif()
  endforeach()
  run("unpack ${name}" "${DPKG_DEB}" -x "${deb}" "${root}")
  set(debFile "${deb}" PARENT_SCOPE)
endfunction()

# depends(<package file> <regular expression>...): its Depends field matches each expression.
function(depends deb)
  execute_process(COMMAND "${DPKG_DEB}" --field "${deb}" Depends OUTPUT_VARIABLE field COMMAND_ERROR_IS_FATAL ANY)
  foreach(wanted IN LISTS ARGN)
    if(NOT field MATCHES "${wanted}")
      get_filename_component(name "${deb}" NAME)
      message(FATAL_ERROR "${name} does not depend on ${wanted}: Depends: ${field}")
    endif()
  endforeach()
endfunction()

package(libqel-filemanageri-ao1 "^\\./usr/(lib/libqel_(filemanageri_ao|ao_waits|ao_reference)\\.so\\.1(\\.[0-9.]+)?|share/doc/)"
        lib/libqel_filemanageri_ao.so.1 lib/libqel_ao_waits.so.1 lib/libqel_ao_reference.so.1
        share/doc/qel_filemanageri_ao/LICENSE)
# What its binaries need of the system, read off them by dpkg-shlibdeps, and the stand-ins they
# are linked with.
find_program(DPKG_SHLIBDEPS dpkg-shlibdeps)
if(DPKG_SHLIBDEPS)
  depends("${debFile}" "libc6 \\(>= [0-9.]+\\)" "libstdc\\+\\+6 \\(>= [0-9.]+\\)")
endif()
depends("${debFile}" "libqel-platform-standins \\(= [0-9.]+\\)")
package(libqel-filemanageri-ao-dev "^\\./usr/(include/qel_filemanageri_ao/|lib/libqel_(filemanageri_ao|ao_waits|ao_reference)\\.so$|lib/cmake/qel_(filemanageri_ao|ao_reference)/|lib/pkgconfig/qel_(filemanageri_ao|ao_reference)\\.pc$)"
        include/qel_filemanageri_ao/broker/ActiveObjectInterfaceBroker.h
        include/qel_filemanageri_ao/activeobjects/ReferenceActiveObject.h lib/libqel_filemanageri_ao.so
        lib/cmake/qel_filemanageri_ao/qel_filemanageri_aoConfig.cmake lib/pkgconfig/qel_filemanageri_ao.pc
        lib/pkgconfig/qel_ao_reference.pc)
package(libqel-platform-standins "^\\./usr/(include/qel_filemanageri_ao/external/|lib/libqel_(ipc2|filemanageri)\\.so|lib/cmake/qel_(ipc2|filemanageri)/|lib/pkgconfig/qel_(ipc2|filemanageri)\\.pc$)"
        lib/libqel_ipc2.so.1 lib/pkgconfig/qel_filemanageri.pc)
foreach(adapter IN LISTS ADAPTERS)
  package(libqel-ao-${adapter}-dev "^\\./usr/(include/qel_filemanageri_ao/adapters/${adapter}/|lib/cmake/qel_filemanageri_ao/qel_filemanageri_ao-${adapter}Targets|lib/pkgconfig/qel_ao_${adapter}\\.pc$)"
          lib/pkgconfig/qel_ao_${adapter}.pc)
endforeach()

# The list of pages goes on as one argument.
string(REPLACE ";" "\\;" fragments "${FRAGMENTS}")
run("the README's host against the unpacked packages" "${CMAKE_COMMAND}" "-DREADME=${README}" "-DRECIPES=${RECIPES}"
    "-DFRAGMENTS=${fragments}" "-DPREFIX=${root}/usr"
    "-DWORK_DIR=${WORK_DIR}/readme" "-DINCLUDEDIR=${INCLUDEDIR}" "-DGENERATOR=${GENERATOR}"
    "-DCXX_COMPILER=${CXX_COMPILER}" -P "${CMAKE_CURRENT_LIST_DIR}/ReadmeSnippets.cmake")
