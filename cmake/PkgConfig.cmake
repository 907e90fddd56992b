# qel_install_pkg_config(<library target> COMPONENT <component> DESCRIPTION <text> [VERSION <version>]
#                        [REQUIRES <module>...] [CFLAGS <flag>...] [LIBS <flag>...])
#
# Installs <library>.pc into <libdir>/pkgconfig for hosts that build without CMake. Its Cflags
# name the include root (hosts include <qel_filemanageri_ao/...>) and no C++ standard: the host
# chooses its own, C++17 or later (the headers stop with an #error below C++17). The file finds its
# prefix from where it lies (${pcfiledir}), so an install moved elsewhere or made with
# `cmake --install --prefix` still points at itself.
#
# Limits hosts meet:
# - The libraries are shared only (the wait registry must be one in the process): a module has no
#   Libs.private or Requires.private, `pkg-config --static` gives what a shared link does, and a
#   fully static host (-static) does not link.
# - pkg-config writes a space in the prefix's path as "\ ". make's recipes, Meson, CMake and a
#   shell's `eval` read it back; a bare $(pkg-config ...) in a shell command line and qmake's
#   link_pkgconfig split the path there, so such hosts need a prefix without spaces.
# - Paths relative to ${pcfiledir} are not spelled as the system's directories: installed under
#   /usr, pkgconf does not recognise them as system directories and passes them on (-I, -L).
include(GNUInstallDirs)

# qel_pkg_config_dirs(): sets QEL_PC_PREFIX, QEL_PC_LIBDIR and QEL_PC_INCLUDEDIR in the caller for
# a module installed into <libdir>/pkgconfig: relative to ${pcfiledir} where the install
# directories are relative, the absolute directories themselves where they are absolute.
function(qel_pkg_config_dirs)
  set(pcDir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  if(IS_ABSOLUTE "${pcDir}")
    set(QEL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  else()
    file(RELATIVE_PATH fromPcDir "/root/${pcDir}" "/root")
    string(REGEX REPLACE "/$" "" fromPcDir "${fromPcDir}")
    set(QEL_PC_PREFIX "\${pcfiledir}/${fromPcDir}")
  endif()
  foreach(kind LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
      set(QEL_PC_${kind} "${CMAKE_INSTALL_${kind}}")
    else()
      set(QEL_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
    endif()
  endforeach()
  set(QEL_PC_PREFIX "${QEL_PC_PREFIX}" PARENT_SCOPE)
  set(QEL_PC_LIBDIR "${QEL_PC_LIBDIR}" PARENT_SCOPE)
  set(QEL_PC_INCLUDEDIR "${QEL_PC_INCLUDEDIR}" PARENT_SCOPE)
endfunction()

function(qel_install_pkg_config target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "COMPONENT;DESCRIPTION;VERSION" "REQUIRES;CFLAGS;LIBS")
  qel_pkg_config_dirs()
  set(QEL_PC_NAME ${target})
  set(QEL_PC_DESCRIPTION "${ARG_DESCRIPTION}")
  set(QEL_PC_VERSION "${PROJECT_VERSION}")
  if(ARG_VERSION)
    set(QEL_PC_VERSION "${ARG_VERSION}")
  endif()
  list(JOIN ARG_REQUIRES " " QEL_PC_REQUIRES)
  list(JOIN ARG_CFLAGS " " QEL_PC_CFLAGS)
  list(JOIN ARG_LIBS " " QEL_PC_LIBS)
  set(pcFile ${PROJECT_BINARY_DIR}/pkgconfig/${target}.pc)
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/package.pc.in ${pcFile} @ONLY)
  install(FILES ${pcFile} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT ${ARG_COMPONENT})
endfunction()
