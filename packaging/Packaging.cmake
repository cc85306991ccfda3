# Install rules and the Debian package (CPack). Installed, sharetgt keeps its
# configuration in /etc/qvshare, its overlays in /var/lib/qvshare and its log
# in /var/log/qvshare (and the journal); scripts/package.sh builds the .deb.
include(GNUInstallDirs)

set(QV_BINDIR ${CMAKE_INSTALL_FULL_BINDIR})
set(QV_DOCDIR ${CMAKE_INSTALL_FULL_DATAROOTDIR}/doc/qvshare)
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

if(TARGET sharetgt)
  # The installed program finds its places by looking at where it runs from.
  target_compile_definitions(sharetgt PRIVATE QV_INSTALL_BINDIR="${QV_BINDIR}" QV_INSTALL_CONFDIR="${QV_CONFDIR}"
                                              QV_INSTALL_LOGDIR="${QV_LOGDIR}" QV_INSTALL_RUNDIR="${QV_RUNDIR}")
  install(TARGETS sharetgt RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(TARGET gamemenu)
  install(TARGETS gamemenu RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  configure_file(${QV_PKG_DIR}/gamemenu.1 ${QV_PKG_OUT}/gamemenu.1 @ONLY)
  install(FILES ${QV_PKG_OUT}/gamemenu.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
configure_file(${QV_PKG_DIR}/sharetgt.8 ${QV_PKG_OUT}/sharetgt.8 @ONLY)
configure_file(${QV_PKG_DIR}/sharetgt.service.in ${QV_PKG_OUT}/sharetgt.service @ONLY)
install(FILES ${QV_PKG_OUT}/sharetgt.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${QV_PKG_OUT}/sharetgt.service DESTINATION lib/systemd/system)
install(FILES ${QV_PKG_DIR}/qv_game.ini DESTINATION ${QV_CONFDIR} PERMISSIONS OWNER_READ OWNER_WRITE)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/doc/operator.md ${CMAKE_SOURCE_DIR}/doc/config.md
              ${CMAKE_SOURCE_DIR}/doc/overlay_format.md
        DESTINATION ${QV_DOCDIR})

set(CPACK_PACKAGE_NAME qvshare)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "qvshare maintainers <maintainers@qvshare.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "game disk sharing for LAN game rooms: iSCSI target with per-client overlays")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${QV_PKG_DIR}/postinst ${QV_PKG_DIR}/prerm ${QV_PKG_DIR}/postrm
                                       ${QV_PKG_DIR}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
