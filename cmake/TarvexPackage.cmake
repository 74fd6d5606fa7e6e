# The man page tarvex(1), from docs/man/tarvex.1.scd with scdoc where it is installed, and
# the Debian package (make deb: cpack -G DEB in build-deb) with the program, the simulator,
# the units, the sysusers file, the example settings and the man page.

find_program(TARVEX_SCDOC scdoc)
if(TARVEX_SCDOC)
  set(man_source ${PROJECT_SOURCE_DIR}/docs/man/tarvex.1.scd)
  set(man_page ${CMAKE_BINARY_DIR}/man/tarvex.1.gz)
  add_custom_command(OUTPUT ${man_page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND sh -c "\"$0\" < \"$1\" | gzip -9n > \"$2\"" ${TARVEX_SCDOC} ${man_source} ${man_page}
    DEPENDS ${man_source}
    VERBATIM
    COMMENT "Man page tarvex(1)")
  add_custom_target(tarvex-man ALL DEPENDS ${man_page})
  install(FILES ${man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  message(STATUS "scdoc not found: no man page (scripts/install-deps installs it)")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarvex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Tarvex developers <tarvex@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "relay of a telephone exchange's call-record (SMDR) stream")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "Tarvex is the one reader of a PBX's SMDR port and passes every byte, unchanged and in\n"
  "order, to many call-accounting programs. It keeps a daily raw copy on disk, answers\n"
  "the PBX's login prompts, reconnects by itself, and runs with a small window or as a\n"
  "systemd service. The package holds tarvex, the simulator tarvex-pbxsim, the units\n"
  "tarvex.service and tarvex@.service and the man page tarvex(1).")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${TARVEX_URL_WWW})
# The libraries it links (Qt, libsecret, libsystemd, the C++ runtime), found by dpkg-shlibdeps;
# useradd (passwd) makes the service user where systemd-sysusers is missing.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
