# Run by cpack once it has made the packages (CPACK_POST_BUILD_SCRIPTS): each
# package is made again by dpkg-deb from the control files and the files that
# CPack put in it, so that its bytes depend on nothing but the sources.
# CMake's DEB generator gives the package's ar members, and the folders
# above the installed files, the modes that the umask gave them, and adds
# up in Installed-Size the sizes that the file system reports for the
# directories: 4096 each on ext4, other sizes on tmpfs, XFS or btrfs.
# dpkg-deb writes fixed modes and owners and sorts the files; every folder
# is made 0755 and every path dated SOURCE_DATE_EPOCH here
# (packaging/cpack-project.cmake); Installed-Size is counted here the way
# dpkg-gencontrol counts it.  The files keep the modes that the install
# rules gave them.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
	return()
endif()
include("${CMAKE_CURRENT_LIST_DIR}/deb-compression.cmake")
if(NOT "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
	message(FATAL_ERROR "SOURCE_DATE_EPOCH is '$ENV{SOURCE_DATE_EPOCH}': packaging/cpack-project.cmake sets it")
endif()

foreach(_deb IN LISTS CPACK_PACKAGE_FILES)
	cmake_path(GET _deb STEM LAST_ONLY _name)
	set(_tree "${CPACK_TOPLEVEL_DIRECTORY}/repack/${_name}")
	file(REMOVE_RECURSE "${_tree}")
	file(MAKE_DIRECTORY "${_tree}/..")
	execute_process(COMMAND dpkg-deb --raw-extract "${_deb}" "${_tree}" COMMAND_ERROR_IS_FATAL ANY)
	# Every folder gets Debian's mode: the two that dpkg-deb made here, which
	# the archives hold as ./, and those that CPack made above the installed
	# files, which have the umask's modes (0700 under umask 077) although
	# CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS is set.
	execute_process(COMMAND find "${_tree}" -type d -exec chmod 0755 {} + COMMAND_ERROR_IS_FATAL ANY)

	# Each file and symbolic link counts its size in KiB, rounded up; every
	# other object, directories and the root among them, 1 KiB.
	set(_kib 1)
	file(GLOB_RECURSE _paths LIST_DIRECTORIES true "${_tree}/*")
	foreach(_path IN LISTS _paths)
		cmake_path(RELATIVE_PATH _path BASE_DIRECTORY "${_tree}" OUTPUT_VARIABLE _relative)
		if(_relative MATCHES "^DEBIAN(/|$)")
			continue()
		endif()
		if(IS_SYMLINK "${_path}")
			file(READ_SYMLINK "${_path}" _target)
			string(LENGTH "${_target}" _size)
		elseif(IS_DIRECTORY "${_path}")
			set(_size 1)
		else()
			file(SIZE "${_path}" _size)
		endif()
		math(EXPR _kib "${_kib} + (${_size} + 1023) / 1024")
	endforeach()
	file(READ "${_tree}/DEBIAN/control" _control)
	string(REGEX REPLACE "\nInstalled-Size: [0-9]+\n" "\nInstalled-Size: ${_kib}\n" _control "${_control}")
	file(WRITE "${_tree}/DEBIAN/control" "${_control}")

	# dpkg-deb lowers the times that are newer than SOURCE_DATE_EPOCH but
	# leaves older ones as they are: with an epoch after the build's clock
	# (a release date, a commit made on a clock that runs ahead) the control
	# files that were written here and the folders would keep the time of
	# the build.  So every path gets exactly the epoch.
	execute_process(COMMAND find "${_tree}" -exec touch --no-dereference --date=@$ENV{SOURCE_DATE_EPOCH} {} +
		COMMAND_ERROR_IS_FATAL ANY)
	execute_process(COMMAND dpkg-deb --root-owner-group -Z${KIT_DPKG_DEB_COMPRESSION}
			--build "${_tree}" "${_deb}"
		OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
endforeach()
