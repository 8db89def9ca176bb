# Installs the relay's systemd unit and its defaults for the prefix of this install (the one
# `cmake --install --prefix` gives, else the configured one), so that the unit names the program
# and the defaults where they went: /usr gives /usr/bin and /etc/default, /usr/local gives
# /usr/local/bin and /usr/local/etc/default, and any other prefix keeps both inside it.
# Set by the install code before this script: VELTO_UNIT_TEMPLATE, VELTO_DEFAULTS_FILE,
# VELTO_BINDIR, VELTO_SYSCONFDIR (relative or absolute), VELTO_STAGING (a directory of the build).
if(IS_ABSOLUTE "${VELTO_BINDIR}")
  set(bindir "${VELTO_BINDIR}")
else()
  set(bindir "${CMAKE_INSTALL_PREFIX}/${VELTO_BINDIR}")
endif()
if(IS_ABSOLUTE "${VELTO_SYSCONFDIR}")
  set(sysconfdir "${VELTO_SYSCONFDIR}")
elseif(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(sysconfdir "/etc")
else()
  set(sysconfdir "${CMAKE_INSTALL_PREFIX}/${VELTO_SYSCONFDIR}")
endif()
set(VELTO_RELAY_PROGRAM "${bindir}/velto-relay")
set(VELTO_RELAY_DEFAULTS "${sysconfdir}/default/velto-relay")
configure_file("${VELTO_UNIT_TEMPLATE}" "${VELTO_STAGING}/velto-relay.service" @ONLY)
configure_file("${VELTO_DEFAULTS_FILE}" "${VELTO_STAGING}/velto-relay" COPYONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE
     FILES "${VELTO_STAGING}/velto-relay.service")
file(INSTALL DESTINATION "${sysconfdir}/default" TYPE FILE FILES "${VELTO_STAGING}/velto-relay")
