# The man page tarvex(1), from docs/man/tarvex.1.scd with scdoc where it is installed, and
# the Debian package (make deb: cpack -G DEB in build-deb) with the program, the simulator,
# the units, the sysusers file, the example settings and the man page.

find_program(TARVEX_SCDOC scdoc)
if(TARVEX_SCDOC)
  foreach(man_name tarvex tarvex-pbxsim)
    set(man_source ${PROJECT_SOURCE_DIR}/docs/man/${man_name}.1.scd)
    set(man_page ${CMAKE_BINARY_DIR}/man/${man_name}.1.gz)
    add_custom_command(OUTPUT ${man_page}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND sh -c "\"$0\" < \"$1\" | gzip -9n > \"$2\"" ${TARVEX_SCDOC} ${man_source} ${man_page}
      DEPENDS ${man_source}
      VERBATIM
      COMMENT "Man page ${man_name}(1)")
    add_custom_target(${man_name}-man ALL DEPENDS ${man_page})
    install(FILES ${man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endforeach()
else()
  message(STATUS "scdoc not found: no man pages (scripts/install-deps installs it)")
endif()

# The licence in Debian's machine-readable form, and the package's changelog, whose first
# entry names the package's version (checked here, so the two cannot drift apart).
set(TARVEX_DEB_RELEASE 1)
set(deb_changelog ${PROJECT_SOURCE_DIR}/packaging/debian/changelog)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${deb_changelog})
file(STRINGS ${deb_changelog} changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^tarvex \\(${PROJECT_VERSION}-${TARVEX_DEB_RELEASE}\\) ")
  message(FATAL_ERROR "packaging/debian/changelog's first entry is not for ${PROJECT_VERSION}-${TARVEX_DEB_RELEASE}: ${changelog_head}")
endif()
set(deb_changelog_gz ${CMAKE_BINARY_DIR}/deb/changelog.Debian.gz)
add_custom_command(OUTPUT ${deb_changelog_gz}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/deb
  COMMAND sh -c "gzip -9n < \"$0\" > \"$1\"" ${deb_changelog} ${deb_changelog_gz}
  DEPENDS ${deb_changelog}
  VERBATIM
  COMMENT "Debian changelog")
add_custom_target(tarvex-deb-changelog ALL DEPENDS ${deb_changelog_gz})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright ${deb_changelog_gz}
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarvex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${TARVEX_DEB_RELEASE})
set(CPACK_PACKAGE_CONTACT "Tarvex developers <tarvex@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "relay of a telephone exchange's call-record (SMDR) stream")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "Tarvex is the one reader of a PBX's SMDR port and passes every byte,\n"
  "unchanged and in order, to many call-accounting programs. It keeps a daily\n"
  "raw copy on disk, answers the PBX's login prompts, reconnects by itself, and\n"
  "runs with a small window or as a systemd service.\n"
  "The package holds tarvex, the simulator tarvex-pbxsim, the units\n"
  "tarvex.service and tarvex@.service and the man pages.")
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
