# Install rules and the two Debian packages, built by CPack from the same
# build (scripts/package): kestadminister (the program, its help, desktop
# entry and icon) and kestlogon (the tool, its systemd unit, an example
# data-sources file). Both need a prefix of /usr to be packaged.
include(GNUInstallDirs)

set(KEST_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc)
if(TARGET kestadminister)
  install(TARGETS kestadminister RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    COMPONENT kestadminister)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/src/platform/help/
    DESTINATION ${CMAKE_INSTALL_DATADIR}/kestadminister/help COMPONENT kestadminister
    FILES_MATCHING PATTERN "*.html")
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/kestadminister.desktop
    DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT kestadminister)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/kestadminister.svg
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT kestadminister)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md
    DESTINATION ${KEST_DOC_DIR}/kestadminister COMPONENT kestadminister)
endif()

install(TARGETS kestlogon RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT kestlogon)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/kestlogon.service
  DESTINATION lib/systemd/system COMPONENT kestlogon)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/datasources.conf.example
  ${PROJECT_SOURCE_DIR}/packaging/serve.env
  DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/kestlogon COMPONENT kestlogon)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${KEST_DOC_DIR}/kestlogon
  COMPONENT kestlogon)
# The data folder itself is made by the package's postinst, owned by the
# service's user.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestadminister)
set(CPACK_PACKAGE_VENDOR "Kestadminister developers")
set(CPACK_PACKAGE_CONTACT "Kestadminister developers <kestadminister@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL kestlogon)
if(TARGET kestadminister)
  list(APPEND CPACK_COMPONENTS_ALL kestadminister)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_KESTADMINISTER_PACKAGE_NAME kestadminister)
set(CPACK_DEBIAN_KESTADMINISTER_PACKAGE_SECTION misc)
# The program runs the service in process, but a data source is created with
# the tool: it comes along. Qt finds the display through its platform plugins.
set(CPACK_DEBIAN_KESTADMINISTER_PACKAGE_DEPENDS "kestlogon (= ${PROJECT_VERSION}), qt6-qpa-plugins")
set(CPACK_COMPONENT_KESTADMINISTER_DESCRIPTION
  "Talvane - Administrator: users, options, event log and lookup lists\n"
  "The desktop administration tool of the central Talvane database. It works on\n"
  "the embedded database of this computer or through a kestlogon service.")
set(CPACK_DEBIAN_KESTLOGON_PACKAGE_NAME kestlogon)
set(CPACK_DEBIAN_KESTLOGON_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_KESTLOGON_PACKAGE_SUGGESTS "postgresql")
set(CPACK_DEBIAN_KESTLOGON_PACKAGE_CONTROL_EXTRA
  "${PROJECT_SOURCE_DIR}/packaging/kestlogon-control/postinst;${PROJECT_SOURCE_DIR}/packaging/kestlogon-control/prerm;${PROJECT_SOURCE_DIR}/packaging/kestlogon-control/conffiles")
set(CPACK_DEBIAN_KESTLOGON_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_COMPONENT_KESTLOGON_DESCRIPTION
  "Talvane business-rules service and its tool\n"
  "kestlogon creates and migrates data sources (SQLite or PostgreSQL), serves\n"
  "them to several administrators over gRPC, optionally with TLS, and calls\n"
  "the service from scripts.")
include(CPack)
