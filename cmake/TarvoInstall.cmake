# What `cmake --install` lays out, in the layout of a robot:
#   /opt/tarvo-agent/bin/tarvo-agent     the program
#   /opt/tarvo-agent                     its static resources (README.md)
#   /etc/opt/tarvo-agent                 configuration (agent.json, the groups)
#   /var/opt/tarvo-agent                 caches and resources
#   /lib/systemd/system/tarvo-agent.service
# and the Debian package of it (CPack, scripts/package). The destinations are
# absolute: the layout is fixed, whatever CMAKE_INSTALL_PREFIX says; DESTDIR
# moves it as a whole.

# `install` does not build everything first: scripts/package builds the
# program, and only the program is installed.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

install(TARGETS tarvo-agent RUNTIME DESTINATION /opt/tarvo-agent/bin COMPONENT agent)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION /opt/tarvo-agent COMPONENT agent)
# The configuration may hold the robot's token: only root reads it.
install(DIRECTORY DESTINATION /etc/opt/tarvo-agent
  DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE COMPONENT agent)
install(DIRECTORY DESTINATION /var/opt/tarvo-agent
  DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE COMPONENT agent)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/tarvo-agent.service DESTINATION /lib/systemd/system COMPONENT agent)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarvo-agent)
set(CPACK_PACKAGE_VERSION ${CMAKE_PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Tarvo Agent developers <tarvo-agent@example.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Connects a robot to its cloud fleet platform")
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_COMPONENTS_ALL agent)
set(CPACK_DEB_COMPONENT_INSTALL OFF)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
# The dependencies are the Debian packages of the shared libraries the
# program links, worked out by dpkg-shlibdeps from the program itself.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The unit is enabled by the administrator once the robot is registered
# (tarvo-agent --init), never by the package.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
