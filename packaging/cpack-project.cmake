# Read by cpack before it makes the packages (CPACK_PROJECT_CONFIG_FILE).
#
# Every time that the packages hold, of the archive members and of the files
# in them, is SOURCE_DATE_EPOCH, which CMake's DEB generator and dpkg-deb
# both honour.  A value in cpack's environment is taken as it is.  Otherwise
# a git clone is dated by its last commit, and a tree that is not one, such
# as a source tarball or the kit copied into another project, by the
# changelog (cmake/Packaging.cmake); never by the time of the build.  It is
# looked up here rather than when CMake configures, so that a new commit
# dates the next packages without a fresh configure.
if(NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
	if(NOT "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
		message(FATAL_ERROR "SOURCE_DATE_EPOCH is '$ENV{SOURCE_DATE_EPOCH}', not a number of seconds")
	endif()
elseif(EXISTS "${CPACK_KIT_SOURCE_DIR}/.git")
	# A clone that git cannot read, say another user's, is an error rather
	# than a fallback, which would quietly give other packages.
	find_program(_git git)
	if(_git)
		execute_process(COMMAND ${_git} -C "${CPACK_KIT_SOURCE_DIR}" log -1 --format=%ct
			OUTPUT_VARIABLE _epoch ERROR_VARIABLE _error OUTPUT_STRIP_TRAILING_WHITESPACE)
	else()
		set(_error "git is not installed")
	endif()
	if(NOT _epoch MATCHES "^[0-9]+$")
		message(FATAL_ERROR "cannot date the packages by the last commit of ${CPACK_KIT_SOURCE_DIR}: "
			"${_error}\nSet SOURCE_DATE_EPOCH to the time of the sources instead.")
	endif()
	set(ENV{SOURCE_DATE_EPOCH} ${_epoch})
else()
	set(ENV{SOURCE_DATE_EPOCH} ${CPACK_KIT_CHANGELOG_EPOCH})
endif()

# A compression that dpkg-deb cannot write fails here, before cpack builds
# anything, rather than in packaging/repack.cmake afterwards.
include("${CMAKE_CURRENT_LIST_DIR}/deb-compression.cmake")

# A cross build's dependencies come from the board's sysroot.
if(CPACK_KIT_SHLIBDEPS_BINARIES)
	include("${CMAKE_CURRENT_LIST_DIR}/shlibdeps.cmake")
endif()
