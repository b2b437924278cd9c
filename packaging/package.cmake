# The service units, the default configuration and the Debian package (cpack -G DEB in a build configured
# with -DCMAKE_INSTALL_PREFIX=/usr; packaging/check-package.sh builds and tries it).
set(KAVEL_DOC_DIR "${CMAKE_INSTALL_FULL_DOCDIR}")
set(KAVEL_FULL_DATA_DIR "${CMAKE_INSTALL_FULL_DATADIR}/kavel")
set(KAVEL_UNIT_DIR "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")

file(READ "${CMAKE_CURRENT_LIST_DIR}/hardening.conf" KAVEL_UNIT_HARDENING)
string(CONFIGURE "${KAVEL_UNIT_HARDENING}" KAVEL_UNIT_HARDENING @ONLY)
string(STRIP "${KAVEL_UNIT_HARDENING}" KAVEL_UNIT_HARDENING)
set(packaging_out "${CMAKE_BINARY_DIR}/packaging")
foreach(unit kavel-cimserver kavel-array)
  configure_file("${CMAKE_CURRENT_LIST_DIR}/${unit}.service.in" "${packaging_out}/${unit}.service" @ONLY)
  install(FILES "${packaging_out}/${unit}.service" DESTINATION "${KAVEL_UNIT_DIR}")
endforeach()
configure_file("${CMAKE_CURRENT_LIST_DIR}/make-configuration.in" "${packaging_out}/make-configuration" @ONLY)
install(PROGRAMS "${packaging_out}/make-configuration" DESTINATION "${KAVEL_INSTALL_DATA_DIR}")
configure_file("${CMAKE_CURRENT_LIST_DIR}/cimserver.toml.in" "${KAVEL_PACKAGED_SERVER_CONFIG}" @ONLY)
install(FILES "${KAVEL_PACKAGED_SERVER_CONFIG}" DESTINATION "${KAVEL_INSTALL_CONFIG_DIR}")
install(FILES "${CMAKE_SOURCE_DIR}/docs/install.md" "${CMAKE_SOURCE_DIR}/docs/object-manager.md"
              "${CMAKE_SOURCE_DIR}/docs/configuration.md"
        DESTINATION "${CMAKE_INSTALL_DOCDIR}")

foreach(script postinst prerm postrm)
  configure_file("${CMAKE_CURRENT_LIST_DIR}/${script}.in" "${packaging_out}/control/${script}" @ONLY)
endforeach()
file(WRITE "${packaging_out}/control/conffiles" "${KAVEL_INSTALL_CONFIG_DIR}/cimserver.toml\n")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kavel)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "KAVEL developers <kavel@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "KAVEL controller configuration service: CIM object manager, provider and storage system simulator")
set(CPACK_PACKAGE_DESCRIPTION "The CIM provider through which management software gives hosts access to LUNs of a KAVEL
block-storage system, the CIM object manager (CIM-XML over HTTP and HTTPS) that serves it, and a
storage-system simulator. Runs as systemd services under the unprivileged user kavel.")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    "${CMAKE_INSTALL_PREFIX}/${KAVEL_INSTALL_LIB_DIR}" "${CMAKE_INSTALL_PREFIX}/${KAVEL_INSTALL_PROVIDER_DIR}")
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "sblim-wbemcli")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "tgt, libiscsi-bin")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${packaging_out}/control/postinst" "${packaging_out}/control/prerm" "${packaging_out}/control/postrm"
    "${packaging_out}/control/conffiles")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
