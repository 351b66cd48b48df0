# Run by `cmake --install` after the binaries are installed: writes the files
# whose text names installed paths, under the prefix of this installation
# (which `cmake --install --prefix` may change after configuration), and drops
# the RUNPATH of the binaries when that prefix is a system one.
# Set by the caller: CWMP_SOURCE_DIR, CWMP_WORK_DIR, CWMP_VERSION and the
# relative install directories CWMP_LIBDIR, CWMP_SBINDIR, CWMP_INCLUDEDIR,
# CWMP_DATADIR.
set(prefix "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "/+$" "" prefix "${prefix}")
file(MAKE_DIRECTORY "${CWMP_WORK_DIR}")

# The sample model names the example device library by absolute path, in a
# field of at most 49 characters (see examples/README.md).
set(devsim_path "${prefix}/${CWMP_LIBDIR}/cwmpd/libdevsim.so")
string(LENGTH "${devsim_path}" devsim_len)
if(devsim_len GREATER 49)
  message(WARNING "The example library path ${devsim_path} is longer than 49 characters; "
                  "the installed sample param.xml keeps it, but cwmpd cannot load it from there.")
endif()
# Both sample models, TR-098 (param.xml) and TR-181 (param-tr181.xml).
foreach(sample param.xml param-tr181.xml)
  file(READ "${CWMP_SOURCE_DIR}/examples/${sample}" model)
  string(REGEX REPLACE "<lib name=\"[^\"]*\"/>" "<lib name=\"${devsim_path}\"/>" model "${model}")
  file(WRITE "${CWMP_WORK_DIR}/${sample}" "${model}")
endforeach()
file(INSTALL "${CWMP_WORK_DIR}/param.xml" "${CWMP_WORK_DIR}/param-tr181.xml" "${CWMP_SOURCE_DIR}/examples/agent.conf"
     DESTINATION "${prefix}/${CWMP_DATADIR}/cwmpd/examples"
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# The systemd unit starts the agent from this prefix.
file(READ "${CWMP_SOURCE_DIR}/packaging/systemd/cwmpd.service" unit)
string(REPLACE "/usr/sbin/cwmpd" "${prefix}/${CWMP_SBINDIR}/cwmpd" unit "${unit}")
file(WRITE "${CWMP_WORK_DIR}/cwmpd.service" "${unit}")
file(INSTALL "${CWMP_WORK_DIR}/cwmpd.service" DESTINATION "${prefix}/lib/systemd/system"
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# Under /usr or /usr/local libtorvo is found by the dynamic linker's own
# search path; a RUNPATH there would only let a stray copy take precedence.
if(prefix STREQUAL "/usr" OR prefix STREQUAL "/usr/local")
  foreach(bin "${CWMP_SBINDIR}/cwmpd" "${CWMP_SBINDIR}/torvo-dump")
    set(file "$ENV{DESTDIR}${prefix}/${bin}")
    if(EXISTS "${file}")
      file(RPATH_REMOVE FILE "${file}")
    endif()
  endforeach()
endif()
