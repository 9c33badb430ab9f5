# Installs the daemon's systemd units.  Run at install time (install(CODE)
# sets DULVO_UNIT_SOURCE_DIR, DULVO_UNIT_BUILD_DIR, DULVO_UNIT_DIR and
# DULVO_BINDIR first) so that ExecStart names the program where this
# install puts it: "cmake --install --prefix" and the Debian package
# (prefix /usr) choose the prefix only now; file(INSTALL) adds DESTDIR
# itself.
if(IS_ABSOLUTE "${DULVO_BINDIR}")
	set(DULVO_BINDIR_FULL "${DULVO_BINDIR}")
else()
	set(DULVO_BINDIR_FULL "${CMAKE_INSTALL_PREFIX}/${DULVO_BINDIR}")
endif()
if(IS_ABSOLUTE "${DULVO_UNIT_DIR}")
	set(unit_dir "${DULVO_UNIT_DIR}")
else()
	set(unit_dir "${CMAKE_INSTALL_PREFIX}/${DULVO_UNIT_DIR}")
endif()

# Every service unit gets the same sandbox, kept in one file.
file(READ "${DULVO_UNIT_SOURCE_DIR}/sandbox.conf" DULVO_SANDBOX)
string(STRIP "${DULVO_SANDBOX}" DULVO_SANDBOX)
set(DULVO_BINDIR "${DULVO_BINDIR_FULL}")
set(units "${DULVO_UNIT_SOURCE_DIR}/dulvod.socket")
foreach(name dulvod.service dulvod@.service)
	configure_file("${DULVO_UNIT_SOURCE_DIR}/${name}.in"
	    "${DULVO_UNIT_BUILD_DIR}/${name}" @ONLY)
	list(APPEND units "${DULVO_UNIT_BUILD_DIR}/${name}")
endforeach()
file(INSTALL ${units} DESTINATION "${unit_dir}"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
