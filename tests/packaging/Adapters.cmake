# The adapters consumer (adapters-consumer/) for every adapter this build has (builtAdapters, from
# CMakeLists.txt): against an installed copy of this build, with find_package(... COMPONENTS
# <adapter>) and with pkg-config.
foreach(adapter IN LISTS builtAdapters)
  add_test(NAME packaging_consume_adapter_${adapter}
    COMMAND ${CMAKE_COMMAND} -DADAPTER=${adapter} -DBUILD_DIR=${PROJECT_BINARY_DIR}
            -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/consume-adapter-${adapter}
            -DCONSUMER_SOURCE_DIR=${CMAKE_CURRENT_LIST_DIR}/adapters-consumer -DGENERATOR=${CMAKE_GENERATOR}
            -DCXX_COMPILER=${CMAKE_CXX_COMPILER} -DLIBDIR=${CMAKE_INSTALL_LIBDIR} -DBUILD_TYPE=${CMAKE_BUILD_TYPE}
            "-DCXX_FLAGS=${CMAKE_CXX_FLAGS}" "-DEXE_LINKER_FLAGS=${CMAKE_EXE_LINKER_FLAGS}"
            -P ${CMAKE_CURRENT_LIST_DIR}/AdaptersConsume.cmake)
  set_tests_properties(packaging_consume_adapter_${adapter} PROPERTIES TIMEOUT 300)
endforeach()

# Components the package cannot give fail the host's find_package with the reason.
if(builtAdapters)
  if(QEL_AO_ASIO_WITH_BOOST)
    set(asioArguments "-DASIO_INCLUDE_DIR=${QEL_AO_BOOST_ASIO_INCLUDE_DIR}" "-DASIO_WHAT=Boost.Asio")
  else()
    set(asioArguments "-DASIO_INCLUDE_DIR=${QEL_AO_ASIO_INCLUDE_DIR}" "-DASIO_WHAT=standalone asio")
  endif()
  add_test(NAME packaging_components_missing
    COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR} -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/components
            -DCONSUMER_SOURCE_DIR=${CMAKE_CURRENT_LIST_DIR}/components-consumer -DGENERATOR=${CMAKE_GENERATOR}
            -DCXX_COMPILER=${CMAKE_CXX_COMPILER} "-DADAPTERS=${builtAdapters}" ${asioArguments}
            -P ${CMAKE_CURRENT_LIST_DIR}/Components.cmake)
  set_tests_properties(packaging_components_missing PROPERTIES TIMEOUT 300)
endif()

# The asio component of a package built for Boost.Asio, where Boost.Asio is installed.
find_path(QEL_AO_TEST_BOOST_ASIO_INCLUDE_DIR boost/asio.hpp)
if(QEL_AO_TEST_BOOST_ASIO_INCLUDE_DIR AND NOT QEL_AO_ASIO_WITH_BOOST)
  add_test(NAME packaging_asio_component_for_boost
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/boost-asio
            -DHOST_SOURCE_DIR=${CMAKE_CURRENT_LIST_DIR} -DGENERATOR=${CMAKE_GENERATOR}
            -DCXX_COMPILER=${CMAKE_CXX_COMPILER} -DLIBDIR=${CMAKE_INSTALL_LIBDIR} -DBUILD_TYPE=${CMAKE_BUILD_TYPE}
            "-DCXX_FLAGS=${CMAKE_CXX_FLAGS}" "-DEXE_LINKER_FLAGS=${CMAKE_EXE_LINKER_FLAGS}"
            "-DSHARED_LINKER_FLAGS=${CMAKE_SHARED_LINKER_FLAGS}" -P ${CMAKE_CURRENT_LIST_DIR}/BoostAsioPackage.cmake)
  set_tests_properties(packaging_asio_component_for_boost PROPERTIES TIMEOUT 600)
else()
  message(STATUS "Boost.Asio not found: the asio component of a package built for it is not tested (Debian: libboost-dev)")
endif()
