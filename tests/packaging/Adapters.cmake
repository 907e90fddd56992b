# The adapters consumer (adapters-consumer/) for every adapter this build has: against an
# installed copy of this build, with find_package(... COMPONENTS <adapter>) and with pkg-config.
foreach(adapter asio qt glib)
  if(TARGET qel_ao_${adapter})
    add_test(NAME packaging_consume_adapter_${adapter}
      COMMAND ${CMAKE_COMMAND} -DADAPTER=${adapter} -DBUILD_DIR=${PROJECT_BINARY_DIR}
              -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/consume-adapter-${adapter}
              -DCONSUMER_SOURCE_DIR=${CMAKE_CURRENT_LIST_DIR}/adapters-consumer -DGENERATOR=${CMAKE_GENERATOR}
              -DCXX_COMPILER=${CMAKE_CXX_COMPILER} -DLIBDIR=${CMAKE_INSTALL_LIBDIR} -DBUILD_TYPE=${CMAKE_BUILD_TYPE}
              "-DCXX_FLAGS=${CMAKE_CXX_FLAGS}" "-DEXE_LINKER_FLAGS=${CMAKE_EXE_LINKER_FLAGS}"
              -P ${CMAKE_CURRENT_LIST_DIR}/AdaptersConsume.cmake)
    set_tests_properties(packaging_consume_adapter_${adapter} PROPERTIES TIMEOUT 300)
  endif()
endforeach()
