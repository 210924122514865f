# Installs zamd's service unit and its configuration, run at install time so that the paths
# written into the unit are those of the prefix installed to. Under the prefix /usr the
# configuration goes to /etc, as Debian's file system layout has it; under any other prefix
# to PREFIX/etc. Set beforehand: PEL_PACKAGING_SOURCE, PEL_PACKAGING_BINARY, PEL_BINDIR.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(pel_sysconfdir /etc)
else()
  set(pel_sysconfdir "${CMAKE_INSTALL_PREFIX}/etc")
endif()
set(PEL_ZAMD_PROGRAM "${CMAKE_INSTALL_PREFIX}/${PEL_BINDIR}/zamd")
set(PEL_ZAMD_CONFIG "${pel_sysconfdir}/zamd/zamd.ini")
configure_file("${PEL_PACKAGING_SOURCE}/zamd.service.in" "${PEL_PACKAGING_BINARY}/unit/zamd.service" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE
     FILES "${PEL_PACKAGING_BINARY}/unit/zamd.service")
file(INSTALL DESTINATION "${pel_sysconfdir}/zamd" TYPE FILE FILES "${PEL_PACKAGING_SOURCE}/zamd.ini")
