# Installation layout and the Debian package (`make package`, or `cpack -G DEB` in a
# release build directory). Paths are absolute where Debian fixes them, so that the package
# works whatever CMAKE_INSTALL_PREFIX is: the unit must be where systemd looks, and the
# configuration where trelvo looks.
include(GNUInstallDirs)

set(TRELVO_PACKAGING_DIR ${CMAKE_CURRENT_SOURCE_DIR}/packaging)

install(TARGETS trelvo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${TRELVO_PACKAGING_DIR}/trelvo.service DESTINATION /lib/systemd/system)
# Shipping /etc/trelvo/trelvo.json means the service never has to write a default file;
# dpkg keeps an operator's edits to it (conffile).
install(FILES ${TRELVO_PACKAGING_DIR}/trelvo.json DESTINATION /etc/trelvo)
install(FILES ${TRELVO_PACKAGING_DIR}/trelvo.json DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME trelvo.json.example)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/README.md ${CMAKE_CURRENT_SOURCE_DIR}/docs/openapi.yaml
              ${CMAKE_CURRENT_SOURCE_DIR}/docs/operating.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The store, /var/lib/trelvo/, is not shipped: systemd creates it (StateDirectory=) for the
# service's dynamic user.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME trelvo)
set(CPACK_PACKAGE_VENDOR trelvo)
set(CPACK_PACKAGE_CONTACT "trelvo maintainers <trelvo@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "configuration assistant for condition-monitoring sensors")
set(CPACK_PACKAGE_DESCRIPTION
    "Turns the process-data layout of a sensor into a transformation script, installs it in the\
 tolq service on the same host, and keeps a small store of JSON files.")
if(NOT DEFINED TRELVO_PACKAGE_VERSION)
  set(TRELVO_PACKAGE_VERSION 0.1.0)
endif()
set(CPACK_PACKAGE_VERSION ${TRELVO_PACKAGE_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS systemd)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${TRELVO_PACKAGING_DIR}/deb/conffiles
    ${TRELVO_PACKAGING_DIR}/deb/postinst
    ${TRELVO_PACKAGING_DIR}/deb/prerm
    ${TRELVO_PACKAGING_DIR}/deb/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
