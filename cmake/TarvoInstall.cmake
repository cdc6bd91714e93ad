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
# program links, worked out by dpkg-shlibdeps from the program itself, and
# the GStreamer plug-ins and programs the agent loads or runs, which no
# link names (testing/package_runtime_test.sh checks both lists against
# the elements and programs the code names):
#  - Depends, what every WebRTC session is made of (shell, tunnel, video,
#    WHIP, media bridge, file transfers with a browser): webrtcbin with its
#    DTLS, SRTP and SCTP (plugins-bad), its ICE transport nicesrc and
#    nicesink (nice), and appsrc and appsink (plugins-base);
#  - Recommends, what one kind needs: gst-launch-1.0 (tools), which the
#    "video" and "gstreamer" kinds run, the video kind's RTP ending and
#    camera source (rtph264pay, udpsink, v4l2src: plugins-good) and its
#    H.264 encoder (x264enc: plugins-ugly).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "gstreamer1.0-plugins-base, gstreamer1.0-plugins-bad, gstreamer1.0-nice")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gstreamer1.0-tools, gstreamer1.0-plugins-good, gstreamer1.0-plugins-ugly")
# The unit is enabled by the administrator once the robot is registered
# (tarvo-agent --init), never by the package.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
