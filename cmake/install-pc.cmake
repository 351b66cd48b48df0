# Run by `cmake --install` for the devel component: writes the pkg-config
# file of the device library interface under the prefix of this
# installation. Set by the caller as for install-files.cmake.
set(prefix "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "/+$" "" prefix "${prefix}")
file(MAKE_DIRECTORY "${CWMP_WORK_DIR}")

# pkg-config file of the device library interface.
set(CMAKE_INSTALL_PREFIX_SAVED "${CMAKE_INSTALL_PREFIX}")
set(PROJECT_VERSION "${CWMP_VERSION}")
set(CMAKE_INSTALL_INCLUDEDIR "${CWMP_INCLUDEDIR}")
set(CMAKE_INSTALL_PREFIX "${prefix}")
configure_file("${CWMP_SOURCE_DIR}/include/cwmpd-devlib.pc.in" "${CWMP_WORK_DIR}/cwmpd-devlib.pc" @ONLY)
set(CMAKE_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX_SAVED}")
file(INSTALL "${CWMP_WORK_DIR}/cwmpd-devlib.pc" DESTINATION "${prefix}/${CWMP_LIBDIR}/pkgconfig"
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

