# Debian packages of the install components, made with `cpack -G DEB` in the build directory
# (CPackConfig.cmake), each as a Debian host would install it under /usr:
#
#   libqel-filemanageri-ao1      component qel_filemanageri_ao      the shared libraries (the broker's and
#                                                                    the wait registry's) and the licence
#   libqel-filemanageri-ao-dev   component qel_filemanageri_ao_dev  headers, link names, CMake and
#                                                                    pkg-config packages
#   libqel-ao-<loop>-dev         component qel_ao_<loop>            one adapter (asio, qt, glib), when built
#   libqel-platform-standins     component qel_platform             the stand-ins of the platform, when built
#
# The runtime package depends on the system libraries its binaries need (dpkg-shlibdeps) and on
# the stand-ins' package when the stand-ins are built; the development package on its runtime
# package of the same version and on the platform's package; an adapter's on the development
# package and its loop library's Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qel-filemanageri-ao)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_CONTACT "qel_filemanageri_ao developers <qel-filemanageri-ao@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS OFF)
# The system libraries the shared libraries need (libc6, libstdc++6, libgcc-s1, with their
# versions), as dpkg-shlibdeps reads them off the binaries; the tree's own libraries are found in
# the build and left to the dependencies below.
find_program(QEL_AO_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(QEL_AO_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${PROJECT_BINARY_DIR}" "${PROJECT_BINARY_DIR}/standins"
                                                  "${PROJECT_BINARY_DIR}/activeobjects")
  # An installed platform outside any Debian package is the host's to provide: its directories
  # are searched, and no package is asked for it.
  if(QEL_AO_USE_SYSTEM_PLATFORM)
    foreach(platformTarget IN ITEMS qel::ipc2 qel::filemanageri)
      if(TARGET ${platformTarget})
        get_target_property(platformLocation ${platformTarget} LOCATION)
        get_filename_component(platformDirectory "${platformLocation}" DIRECTORY)
        list(APPEND CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${platformDirectory}")
      endif()
    endforeach()
  endif()
endif()

set(qelDebVersion "${PROJECT_VERSION}")
set(CPACK_COMPONENTS_ALL ${QEL_AO_COMPONENT} ${QEL_AO_DEV_COMPONENT})
set(CPACK_DEBIAN_QEL_FILEMANAGERI_AO_PACKAGE_NAME libqel-filemanageri-ao1)
set(CPACK_COMPONENT_QEL_FILEMANAGERI_AO_DESCRIPTION "${PROJECT_DESCRIPTION}: the shared libraries")
set(CPACK_DEBIAN_QEL_FILEMANAGERI_AO_DEV_PACKAGE_NAME libqel-filemanageri-ao-dev)
set(CPACK_DEBIAN_QEL_FILEMANAGERI_AO_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_QEL_FILEMANAGERI_AO_DEV_DESCRIPTION "${PROJECT_DESCRIPTION}: the development files")
set(CPACK_DEBIAN_QEL_FILEMANAGERI_AO_DEV_PACKAGE_DEPENDS "libqel-filemanageri-ao1 (= ${qelDebVersion})")
if(NOT QEL_AO_USE_SYSTEM_PLATFORM)
  list(APPEND CPACK_COMPONENTS_ALL ${QEL_AO_PLATFORM_COMPONENT})
  set(CPACK_DEBIAN_QEL_PLATFORM_PACKAGE_NAME libqel-platform-standins)
  set(CPACK_COMPONENT_QEL_PLATFORM_DESCRIPTION "Stand-ins of the platform's IPC and binding libraries")
  string(APPEND CPACK_DEBIAN_QEL_FILEMANAGERI_AO_DEV_PACKAGE_DEPENDS ", libqel-platform-standins")
  # The broker's library needs the stand-ins' shared libraries at run time.
  set(CPACK_DEBIAN_QEL_FILEMANAGERI_AO_PACKAGE_DEPENDS "libqel-platform-standins (= ${qelDebVersion})")
  # Both hold the platform's declarations (external/), the same files.
  set(CPACK_DEBIAN_QEL_FILEMANAGERI_AO_DEV_PACKAGE_REPLACES libqel-platform-standins)
endif()
foreach(loop asio qt glib)
  if(TARGET qel_ao_${loop})
    if(loop STREQUAL "asio" AND QEL_AO_ASIO_WITH_BOOST)
      set(loopPackage libboost-dev)
    elseif(loop STREQUAL "asio")
      set(loopPackage libasio-dev)
    elseif(loop STREQUAL "qt")
      get_target_property(qtLinks qel_ao_qt INTERFACE_LINK_LIBRARIES)
      set(loopPackage qtbase5-dev)
      if(qtLinks MATCHES "Qt6::")
        set(loopPackage qt6-base-dev)
      endif()
    else()
      set(loopPackage libglib2.0-dev)
    endif()
    string(TOUPPER ${loop} upper)
    list(APPEND CPACK_COMPONENTS_ALL qel_ao_${loop})
    set(CPACK_DEBIAN_QEL_AO_${upper}_PACKAGE_NAME libqel-ao-${loop}-dev)
    set(CPACK_DEBIAN_QEL_AO_${upper}_PACKAGE_SECTION libdevel)
    set(CPACK_DEBIAN_QEL_AO_${upper}_PACKAGE_ARCHITECTURE all)
    set(CPACK_COMPONENT_QEL_AO_${upper}_DESCRIPTION "The ${loop} adapter of ${PROJECT_NAME} (header-only)")
    set(CPACK_DEBIAN_QEL_AO_${upper}_PACKAGE_DEPENDS "libqel-filemanageri-ao-dev (= ${qelDebVersion}), ${loopPackage}")
  endif()
endforeach()
include(CPack)
