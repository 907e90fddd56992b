# Public headers, reached by hosts and by the tests of the installed package as
# <qel_filemanageri_ao/...>, with the source layout below that (broker/, dispatch/, external/,
# activeobjects/, and for one release the forwarding header standins/ao/).
#
# A public header includes the library's other headers by a quoted path relative to its own
# directory ("Visibility.h", "../external/IActiveObject.h"), so it finds its siblings whatever
# else a host has on its include path. The build tree mirrors the installed layout: its include
# root ${QEL_AO_INCLUDE_ROOT} holds qel_filemanageri_ao/<path> as a link to each public header
# and the generated Version.h, and that root is the only include directory the library's targets
# give a host; the source root stays private to this tree.
include(GNUInstallDirs)

set(QEL_AO_INCLUDE_ROOT ${PROJECT_BINARY_DIR}/include)
set(QEL_AO_INSTALL_INCLUDE_DIR ${CMAKE_INSTALL_INCLUDEDIR}/${QEL_AO_PACKAGE})

# qel_public_headers(<install component> <header>...)
#
# Publishes each header, given relative to the source root, as <qel_filemanageri_ao/<header>>:
# in the build tree's include root now, and under the prefix when installed with <component>.
function(qel_public_headers component)
  foreach(header IN LISTS ARGN)
    get_filename_component(directory "${header}" DIRECTORY)
    set(link ${QEL_AO_INCLUDE_ROOT}/${QEL_AO_PACKAGE}/${header})
    file(MAKE_DIRECTORY ${QEL_AO_INCLUDE_ROOT}/${QEL_AO_PACKAGE}/${directory})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${header} ${link} SYMBOLIC)
    if(QEL_AO_INSTALL)
      install(FILES ${PROJECT_SOURCE_DIR}/${header} DESTINATION ${QEL_AO_INSTALL_INCLUDE_DIR}/${directory}
              COMPONENT ${component})
    endif()
  endforeach()
endfunction()

# qel_version_header(<install component>)
#
# Generates <qel_filemanageri_ao/Version.h> with the project's version and installs it.
function(qel_version_header component)
  set(header ${QEL_AO_INCLUDE_ROOT}/${QEL_AO_PACKAGE}/Version.h)
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/Version.h.in ${header} @ONLY)
  if(QEL_AO_INSTALL)
    install(FILES ${header} DESTINATION ${QEL_AO_INSTALL_INCLUDE_DIR} COMPONENT ${component})
  endif()
endfunction()

# qel_public_include_root(<target>)
#
# Gives <target>'s users the include root (the build tree's, or the prefix's include/ once
# installed), as system include directories when QEL_AO_SYSTEM_HEADERS is on.
function(qel_public_include_root target)
  set(system "")
  if(QEL_AO_SYSTEM_HEADERS)
    set(system SYSTEM)
  endif()
  target_include_directories(${target} ${system} PUBLIC $<BUILD_INTERFACE:${QEL_AO_INCLUDE_ROOT}>
                                                        $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
endfunction()
