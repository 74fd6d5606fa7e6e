# The man pages, from docs/man/*.1.scd with scdoc where it is installed, and the Debian
# packages (make deb: cpack -G DEB in build-deb, with TARVEX_DEB_PACKAGES on):
#   tarvex          the relay without windows, its units, sysusers file, settings, man page;
#                   it depends on no Qt library, so a server gets no desktop libraries
#   tarvex-desktop  the windowed program tarvex-desktop, its menu entry and icon (needs tarvex)
#   tarvex-tools    the PBX simulator tarvex-pbxsim
# Each holds the licence (copyright) and the changelog in /usr/share/doc/<package>/.

set(deb_components service tools)
set(deb_package_service tarvex)
set(deb_package_tools tarvex-tools)
set(deb_package_desktop tarvex-desktop)
if(TARGET tarvex-desktop)
  list(APPEND deb_components desktop)
endif()

find_program(TARVEX_SCDOC scdoc)
# A man page is dated by the release (the date of the changelog's first entry), not by the
# day it was built: scdoc takes SOURCE_DATE_EPOCH.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog release_trailer REGEX "^ -- " LIMIT_COUNT 1)
string(REGEX REPLACE "^ -- [^>]*>  " "" release_date "${release_trailer}")
execute_process(COMMAND date -u -d "${release_date}" +%s OUTPUT_VARIABLE release_epoch
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE release_date_result)
if(NOT release_date_result EQUAL 0)
  message(FATAL_ERROR "packaging/debian/changelog's first entry has no date that date(1) reads: ${release_trailer}")
endif()
if(TARVEX_SCDOC)
  foreach(man tarvex:service tarvex-pbxsim:tools)
    string(REPLACE ":" ";" man "${man}")
    list(GET man 0 man_name)
    list(GET man 1 man_component)
    set(man_source ${PROJECT_SOURCE_DIR}/docs/man/${man_name}.1.scd)
    set(man_page ${CMAKE_BINARY_DIR}/man/${man_name}.1.gz)
    add_custom_command(OUTPUT ${man_page}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${release_epoch}
              sh -c "\"$0\" < \"$1\" | gzip -9n > \"$2\"" ${TARVEX_SCDOC} ${man_source} ${man_page}
      DEPENDS ${man_source}
      VERBATIM
      COMMENT "Man page ${man_name}(1)")
    add_custom_target(${man_name}-man ALL DEPENDS ${man_page})
    install(FILES ${man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${man_component})
  endforeach()
  if(TARGET tarvex-desktop)
    # tarvex-desktop takes the same options as tarvex: its page is tarvex(1).
    set(man_page ${CMAKE_BINARY_DIR}/man/tarvex-desktop.1.gz)
    add_custom_command(OUTPUT ${man_page}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND sh -c "echo .so man1/tarvex.1 | gzip -9n > \"$0\"" ${man_page}
      VERBATIM
      COMMENT "Man page tarvex-desktop(1)")
    add_custom_target(tarvex-desktop-man ALL DEPENDS ${man_page})
    install(FILES ${man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT desktop)
  endif()
else()
  message(STATUS "scdoc not found: no man pages (scripts/install-deps installs it)")
endif()

# The licence in Debian's machine-readable form, and the packages' changelog, whose first
# entry names the packages' version (checked here, so the two cannot drift apart).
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
foreach(component ${deb_components})
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright ${deb_changelog_gz}
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${deb_package_${component}} COMPONENT ${component})
endforeach()
# The example settings to read beside the package's other documents; postinst copies
# /usr/share/tarvex/tarvex.cfg.example, which a system that leaves out /usr/share/doc keeps.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/tarvex.cfg.example
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${deb_package_service} COMPONENT service)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarvex)
set(CPACK_PACKAGE_VERSION ${TARVEX_FULL_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${TARVEX_DEB_RELEASE})
set(CPACK_PACKAGE_CONTACT "Tarvex developers <tarvex@example.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${TARVEX_URL_WWW})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
# The libraries each program links (libsystemd, libmicrohttpd for the metrics, the C++
# runtime; Qt, libsecret and GLib for the windows only: the service's tarvex links none
# of them), found by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${deb_components})
set(deb_about
  "Tarvex is the one reader of a PBX's SMDR port and passes every byte,\n"
  "unchanged and in order, to many call-accounting programs. It keeps a daily\n"
  "raw copy on disk, answers the PBX's login prompts and reconnects by itself.\n")

set(CPACK_DEBIAN_SERVICE_PACKAGE_NAME tarvex)
string(CONCAT CPACK_DEBIAN_SERVICE_DESCRIPTION
  "relay of a telephone exchange's call-record (SMDR) stream\n" ${deb_about}
  "This package runs it as a systemd service without windows: tarvex, the\n"
  "units tarvex.service and tarvex@.service, the service user and the man page.")
# useradd (passwd) makes the service user where systemd-sysusers is missing.
set(CPACK_DEBIAN_SERVICE_PACKAGE_DEPENDS "passwd")
# No conffiles: postinst makes /etc/tarvex/tarvex.cfg from the example only where it is
# missing, so an upgrade never stops at dpkg's question about an edited file.
set(CPACK_DEBIAN_SERVICE_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/preinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)

set(CPACK_DEBIAN_DESKTOP_PACKAGE_NAME tarvex-desktop)
set(CPACK_DEBIAN_DESKTOP_PACKAGE_SECTION comm)
string(CONCAT CPACK_DEBIAN_DESKTOP_DESCRIPTION
  "relay of a PBX's call-record (SMDR) stream, with a window\n" ${deb_about}
  "This package holds the windowed program tarvex-desktop with its system\n"
  "log, call log and setup dialog, and its menu entry.")
set(CPACK_DEBIAN_DESKTOP_PACKAGE_DEPENDS "tarvex (= ${TARVEX_FULL_VERSION}-${TARVEX_DEB_RELEASE})")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME tarvex-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION comm)
string(CONCAT CPACK_DEBIAN_TOOLS_DESCRIPTION
  "PBX call-record (SMDR) port simulator for testing Tarvex\n"
  "tarvex-pbxsim plays a telephone exchange's SMDR port: it sends call records\n"
  "in the layouts of real exchanges, a replayed file or a verifiable byte\n"
  "pattern, optionally after a login dialogue, for trying Tarvex and\n"
  "call-accounting programs without an exchange.")
include(CPack)
