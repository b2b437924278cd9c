# What `cmake --install` puts where (the layout is set in the top CMakeLists.txt). Tests, benchmarks and
# their helpers are not installed.
if(TARGET kavel-cimserver)
  # The change watchers use the support libraries, which are private to the package: the installed server
  # finds them from its own place.
  file(RELATIVE_PATH kavel_support_from_sbin "${CMAKE_INSTALL_FULL_SBINDIR}"
       "${CMAKE_INSTALL_PREFIX}/${KAVEL_INSTALL_LIB_DIR}")
  set_target_properties(kavel-cimserver PROPERTIES INSTALL_RPATH "$ORIGIN/${kavel_support_from_sbin}")
  install(TARGETS kavel-cimserver RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
endif()
if(TARGET kavel-array)
  install(TARGETS kavel-array RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# A shared library of ours: the project version in its file name and SONAME, installed into `destination`
# with the unversioned link (the object manager opens lib<name>.so), finding ours through `rpath`.
function(kavel_install_library target destination rpath)
  if(TARGET ${target})
    set_target_properties(${target} PROPERTIES
      VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR} INSTALL_RPATH "${rpath}")
    install(TARGETS ${target} LIBRARY DESTINATION ${destination})
  endif()
endfunction()
# The support libraries are private to the providers; the provider the object manager loads and the library
# it loads in turn lie side by side in the provider folder below them.
kavel_install_library(kavel_storageapi ${KAVEL_INSTALL_LIB_DIR} "$ORIGIN")
kavel_install_library(kavel_provutil ${KAVEL_INSTALL_LIB_DIR} "$ORIGIN")
kavel_install_library(kavelccsprovider ${KAVEL_INSTALL_PROVIDER_DIR} "$ORIGIN/..")
kavel_install_library(controllerconfigserviceimpl ${KAVEL_INSTALL_PROVIDER_DIR} "$ORIGIN/..")
kavel_install_library(kavelstorageproviders ${KAVEL_INSTALL_PROVIDER_DIR} "$ORIGIN/..")

install(DIRECTORY schema/ DESTINATION ${KAVEL_INSTALL_DATA_DIR}/schema FILES_MATCHING PATTERN "*.mof")
install(FILES schema/providers.toml DESTINATION ${KAVEL_INSTALL_DATA_DIR}/schema)
install(DIRECTORY DESTINATION ${KAVEL_INSTALL_CONFIG_DIR})
install(DIRECTORY DESTINATION ${KAVEL_INSTALL_STATE_DIR})
