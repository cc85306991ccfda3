# Install rules and the Debian packages (CPack components):
# - qvshare-server: sharetgt without Qt, the systemd unit, the man page, the
#   shipped configuration. Installed, sharetgt keeps its configuration in
#   /etc/qvshare, its overlays in /var/lib/qvshare, its log in
#   /var/log/qvshare (and the journal) and its command channel in /run/qvshare;
# - qvshare-console: the window programs, sharetgt-console (sharetgt with its
#   console window) and gamemenu; only in a build with the GUI.
# scripts/package.sh builds them.
include(GNUInstallDirs)

set(QV_BINDIR ${CMAKE_INSTALL_FULL_BINDIR})
set(QV_DOCDIR ${CMAKE_INSTALL_FULL_DATAROOTDIR}/doc/qvshare-server)
# FHS places for a system installation; under another prefix (a test install
# into a folder) they follow the prefix.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(QV_CONFDIR /etc/qvshare)
  set(QV_STATEDIR /var/lib/qvshare)
  set(QV_LOGDIR /var/log/qvshare)
  set(QV_RUNDIR /run/qvshare)
else()
  set(QV_CONFDIR ${CMAKE_INSTALL_FULL_SYSCONFDIR}/qvshare)
  set(QV_STATEDIR ${CMAKE_INSTALL_FULL_LOCALSTATEDIR}/lib/qvshare)
  set(QV_LOGDIR ${CMAKE_INSTALL_FULL_LOCALSTATEDIR}/log/qvshare)
  set(QV_RUNDIR ${CMAKE_INSTALL_FULL_RUNSTATEDIR}/qvshare)
endif()
set(QV_PKG_DIR ${CMAKE_SOURCE_DIR}/packaging)
set(QV_PKG_OUT ${CMAKE_BINARY_DIR}/packaging)

# The program of the server package: the Qt-free one.
if(TARGET sharetgt_server)
  set(QV_SERVER_PROGRAM sharetgt_server)
else()
  set(QV_SERVER_PROGRAM sharetgt)
endif()
set(QV_COMPONENTS server)
foreach(t sharetgt sharetgt_server)
  if(TARGET ${t})
    # The installed program finds its places by looking at where it runs from.
    target_compile_definitions(${t} PRIVATE QV_INSTALL_BINDIR="${QV_BINDIR}" QV_INSTALL_CONFDIR="${QV_CONFDIR}"
                                            QV_INSTALL_LOGDIR="${QV_LOGDIR}" QV_INSTALL_RUNDIR="${QV_RUNDIR}")
  endif()
endforeach()
if(TARGET ${QV_SERVER_PROGRAM})
  install(PROGRAMS $<TARGET_FILE:${QV_SERVER_PROGRAM}> DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME sharetgt
          COMPONENT server)
endif()
if(TARGET sharetgt_server)
  install(PROGRAMS $<TARGET_FILE:sharetgt> DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME sharetgt-console
          COMPONENT console)
  install(FILES ${QV_PKG_DIR}/sharetgt-console.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT console)
  set(QV_COMPONENTS server console)
endif()
if(TARGET gamemenu)
  install(TARGETS gamemenu RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT console)
  configure_file(${QV_PKG_DIR}/gamemenu.1 ${QV_PKG_OUT}/gamemenu.1 @ONLY)
  install(FILES ${QV_PKG_OUT}/gamemenu.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT console)
  set(QV_COMPONENTS server console)
endif()
configure_file(${QV_PKG_DIR}/sharetgt.8 ${QV_PKG_OUT}/sharetgt.8 @ONLY)
configure_file(${QV_PKG_DIR}/sharetgt.service.in ${QV_PKG_OUT}/sharetgt.service @ONLY)
install(FILES ${QV_PKG_OUT}/sharetgt.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT server)
install(FILES ${QV_PKG_OUT}/sharetgt.service DESTINATION lib/systemd/system COMPONENT server)
install(FILES ${QV_PKG_DIR}/qv_game.ini DESTINATION ${QV_CONFDIR} PERMISSIONS OWNER_READ OWNER_WRITE
        COMPONENT server)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/doc/operator.md ${CMAKE_SOURCE_DIR}/doc/config.md
              ${CMAKE_SOURCE_DIR}/doc/overlay_format.md
        DESTINATION ${QV_DOCDIR} COMPONENT server)

set(CPACK_PACKAGE_NAME qvshare)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "qvshare maintainers <maintainers@qvshare.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "game disk sharing for LAN game rooms")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${QV_COMPONENTS})
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME qvshare-server)
set(CPACK_COMPONENT_SERVER_DESCRIPTION
    "iSCSI target sharing game disks with a copy-on-write overlay per client\n"
    "sharetgt serves up to 8 partitions or disk images to the PCs of a game room; every\n"
    "client's writes go to its own overlay file. Runs as the systemd service sharetgt.")
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
# The single package of earlier versions held these files.
set(CPACK_DEBIAN_SERVER_PACKAGE_CONFLICTS qvshare)
set(CPACK_DEBIAN_SERVER_PACKAGE_REPLACES qvshare)
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA ${QV_PKG_DIR}/postinst ${QV_PKG_DIR}/prerm ${QV_PKG_DIR}/postrm
                                              ${QV_PKG_DIR}/conffiles)

set(CPACK_DEBIAN_CONSOLE_PACKAGE_NAME qvshare-console)
set(CPACK_COMPONENT_CONSOLE_DESCRIPTION
    "window programs of the game disk sharing system\n"
    "sharetgt-console, the server with its console window, and gamemenu, the game menu of\n"
    "the client PCs.")
set(CPACK_DEBIAN_CONSOLE_PACKAGE_SECTION games)
set(CPACK_DEBIAN_CONSOLE_PACKAGE_SUGGESTS qvshare-server)
set(CPACK_DEBIAN_CONSOLE_PACKAGE_CONFLICTS qvshare)
set(CPACK_DEBIAN_CONSOLE_PACKAGE_REPLACES qvshare)
include(CPack)
