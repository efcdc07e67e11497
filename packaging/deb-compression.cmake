# Included by cpack-project.cmake, before cpack makes the packages, and by
# repack.cmake: the packages are made again by dpkg-deb, which cannot write
# every compression that CPack's DEB generator accepts (dpkg-deb dropped
# lzma and bzip2 for building, and zstd came only with dpkg 1.21.18).  A
# type that it cannot write is refused here, with what it can, rather than
# as a failure of dpkg-deb after CPack has done its work; and it is not
# swapped for another, since the user asked for that one.
#
# Sets KIT_DPKG_DEB_COMPRESSION, dpkg-deb's -Z value.
if(NOT CPACK_DEBIAN_COMPRESSION_TYPE)
	# CPack's own default
	set(CPACK_DEBIAN_COMPRESSION_TYPE gzip)
endif()
execute_process(COMMAND dpkg-deb --help OUTPUT_VARIABLE _dpkg_deb_help ERROR_QUIET RESULT_VARIABLE _status)
string(REGEX MATCH "Allowed types: ([a-z0-9, ]+)" _allowed "${_dpkg_deb_help}")
if(_status EQUAL 0 AND _allowed)
	string(REPLACE ", " ";" _allowed "${CMAKE_MATCH_1}")
	# list(FIND), not IN_LIST: cmake -P and cpack read this without the
	# project's policies.
	list(FIND _allowed "${CPACK_DEBIAN_COMPRESSION_TYPE}" _at)
	if(_at EQUAL -1)
		list(JOIN _allowed ", " _allowed)
		message(FATAL_ERROR "CPACK_DEBIAN_COMPRESSION_TYPE is '${CPACK_DEBIAN_COMPRESSION_TYPE}', which this "
			"dpkg-deb cannot write; the packages are made by dpkg-deb, which writes ${_allowed}.")
	endif()
endif()
# Without a list to check against, dpkg-deb itself says what it refuses.
set(KIT_DPKG_DEB_COMPRESSION ${CPACK_DEBIAN_COMPRESSION_TYPE})
