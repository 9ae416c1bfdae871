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
              ${TRELVO_PACKAGING_DIR}/copyright ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
              ${CMAKE_CURRENT_SOURCE_DIR}/docs/operating.md
              # What the README links to, so that none of its links leads nowhere.
              ${CMAKE_CURRENT_SOURCE_DIR}/docs/layout.md ${CMAKE_CURRENT_SOURCE_DIR}/docs/layout.svg
              ${CMAKE_CURRENT_SOURCE_DIR}/docs/hardening.md ${CMAKE_CURRENT_SOURCE_DIR}/docs/fuzzing.md
              ${CMAKE_CURRENT_SOURCE_DIR}/docs/workbench.png
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/trelvo.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The manual page is made from --help and --version by help2man, through a wrapper named
# trelvo that drops the start-up log line; packaging/trelvo.h2m adds what --help lacks.
# Both it and the compressed changelog are built by the target trelvo-package-files, which
# `make package` builds before it packs (installing builds nothing: see below).
file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/help2man/trelvo INPUT ${TRELVO_PACKAGING_DIR}/help2man-trelvo.in
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
find_program(TRELVO_HELP2MAN help2man)
if(TRELVO_HELP2MAN)
  set(make_manpage ${TRELVO_HELP2MAN} --no-info --section=1 --include=${TRELVO_PACKAGING_DIR}/trelvo.h2m
      --output=${CMAKE_CURRENT_BINARY_DIR}/trelvo.1 ${CMAKE_CURRENT_BINARY_DIR}/help2man/trelvo)
else()
  set(make_manpage ${CMAKE_COMMAND} -E echo "help2man is missing (Debian: help2man)" COMMAND ${CMAKE_COMMAND} -E false)
endif()
add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/trelvo.1.gz
  COMMAND ${make_manpage}
  COMMAND gzip -9nf ${CMAKE_CURRENT_BINARY_DIR}/trelvo.1
  DEPENDS trelvo ${TRELVO_PACKAGING_DIR}/trelvo.h2m ${TRELVO_PACKAGING_DIR}/help2man-trelvo.in
  VERBATIM)
add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
  COMMAND gzip -9n -c ${TRELVO_PACKAGING_DIR}/changelog > ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
  DEPENDS ${TRELVO_PACKAGING_DIR}/changelog)
add_custom_target(trelvo-package-files DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/trelvo.1.gz ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
# Packing must not build everything (benchmarks, tools) first: `make package` builds what
# the package holds.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
# The store, /var/lib/trelvo/, is not shipped: systemd creates it (StateDirectory=) for the
# service's dynamic user.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME trelvo)
set(CPACK_PACKAGE_VENDOR trelvo)
set(CPACK_PACKAGE_CONTACT "trelvo maintainers <trelvo@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "configuration assistant for condition-monitoring sensors")
# Lines of at most 80 characters: the control file keeps them as written.
set(CPACK_PACKAGE_DESCRIPTION
    "Turns the process-data layout of a sensor into a transformation script,
installs it in the tolq service on the same host, and keeps a small store
of JSON files.")
if(NOT DEFINED TRELVO_PACKAGE_VERSION)
  set(TRELVO_PACKAGE_VERSION ${PROJECT_VERSION})
endif()
# The package's changelog must name the version packed.
file(STRINGS ${TRELVO_PACKAGING_DIR}/changelog changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^trelvo \\(${TRELVO_PACKAGE_VERSION}\\) ")
  message(WARNING "packaging/changelog starts with '${changelog_head}', not version ${TRELVO_PACKAGE_VERSION}")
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
