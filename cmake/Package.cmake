# qel_install_package(<package> TARGETS <target>... COMPONENT <component> [DEV_COMPONENT <component>]
#                     VERSION <version> [DEPENDENCIES <package>...] [DESCRIPTION <text>])
#
# The shared libraries go to COMPONENT; their link names, the export set and the package's files
# to DEV_COMPONENT (default: COMPONENT).
# Installs <target>... (each exported as qel::<EXPORT_NAME>) with an export set of their own and
# the CMake package <package> in <libdir>/cmake/<package>/: <package>Config.cmake, which finds
# the DEPENDENCIES packages first, and a version file compatible within one major version.
#
# Optional components: `find_package(<package> COMPONENTS <c>...)` loads
# <package>Components.cmake from beside the config file, when the package installs one; it finds
# what each component asked for needs, includes its targets and sets <package>_<c>_FOUND.
include(CMakePackageConfigHelpers)
include(GNUInstallDirs)
include(${CMAKE_CURRENT_LIST_DIR}/PkgConfig.cmake)

function(qel_install_package package)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "COMPONENT;DEV_COMPONENT;VERSION;DESCRIPTION" "TARGETS;DEPENDENCIES")
  if(NOT ARG_DEV_COMPONENT)
    set(ARG_DEV_COMPONENT ${ARG_COMPONENT})
  endif()
  set(configDir ${CMAKE_INSTALL_LIBDIR}/cmake/${package})
  if(ARG_TARGETS)
    install(TARGETS ${ARG_TARGETS}
      EXPORT ${package}Targets
      LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${ARG_COMPONENT} NAMELINK_COMPONENT ${ARG_DEV_COMPONENT}
      ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${ARG_DEV_COMPONENT}
      RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${ARG_COMPONENT})
  endif()
  install(EXPORT ${package}Targets
    NAMESPACE qel::
    FILE ${package}Targets.cmake
    DESTINATION ${configDir}
    COMPONENT ${ARG_DEV_COMPONENT})

  set(QEL_PACKAGE ${package})
  set(QEL_PACKAGE_DESCRIPTION "${ARG_DESCRIPTION}")
  set(QEL_PACKAGE_DEPENDENCIES "")
  foreach(dependency IN LISTS ARG_DEPENDENCIES)
    string(APPEND QEL_PACKAGE_DEPENDENCIES "find_dependency(${dependency} CONFIG)\n")
  endforeach()
  set(packageDir ${PROJECT_BINARY_DIR}/packages/${package})
  configure_package_config_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/PackageConfig.cmake.in
    ${packageDir}/${package}Config.cmake
    INSTALL_DESTINATION ${configDir})
  write_basic_package_version_file(${packageDir}/${package}ConfigVersion.cmake
    VERSION ${ARG_VERSION}
    COMPATIBILITY SameMajorVersion)
  install(FILES ${packageDir}/${package}Config.cmake ${packageDir}/${package}ConfigVersion.cmake
          DESTINATION ${configDir} COMPONENT ${ARG_DEV_COMPONENT})
endfunction()
