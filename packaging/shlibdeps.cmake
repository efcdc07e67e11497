# Read by cpack in a cross build (CPACK_PROJECT_CONFIG_FILE): each package's
# Depends comes from what its binaries (joined by |) need, as dpkg-shlibdeps finds it in the
# board's sysroot.  dpkg-shlibdeps knows no sysroot of its own; it learns a
# library's package and the versions of its symbols from a build tree of
# that package (-S), which tools/setup.sh makes in the sysroot for each
# library that the kit links against.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
	return()
endif()
include("${CPACK_KIT_SHLIBDEPS_BINARIES}")

file(GLOB _trees LIST_DIRECTORIES true "${CPACK_KIT_SHLIBDEPS_TREES}/*")
if(NOT _trees)
	message(FATAL_ERROR "no package build trees in ${CPACK_KIT_SHLIBDEPS_TREES}: run tools/setup.sh")
endif()
set(_tree_options)
foreach(_tree IN LISTS _trees)
	list(APPEND _tree_options "-S${_tree}")
endforeach()

set(ENV{DEB_HOST_ARCH} "${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}")
set(ENV{DEB_HOST_MULTIARCH} "${CPACK_KIT_DEB_HOST_MULTIARCH}")
set(ENV{DEB_HOST_GNU_TYPE} "${CPACK_KIT_DEB_HOST_MULTIARCH}")
foreach(_component _binaries IN ZIP_LISTS KIT_SHLIBDEPS_COMPONENTS KIT_SHLIBDEPS_FILES)
	# dpkg-shlibdeps wants the binaries in a package's tree below debian/.
	set(_work "${CPACK_PACKAGE_DIRECTORY}/_CPack_Packages/shlibdeps/${_component}")
	file(REMOVE_RECURSE "${_work}")
	file(WRITE "${_work}/debian/control"
		"Source: kit\n\nPackage: kit\nArchitecture: ${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}\n")
	string(REPLACE "|" ";" _binaries "${_binaries}")
	set(_names)
	foreach(_binary IN LISTS _binaries)
		file(COPY "${_binary}" DESTINATION "${_work}/debian/kit")
		cmake_path(GET _binary FILENAME _name)
		list(APPEND _names "debian/kit/${_name}")
	endforeach()
	execute_process(COMMAND dpkg-shlibdeps -O ${_tree_options} ${_names}
		WORKING_DIRECTORY "${_work}"
		OUTPUT_VARIABLE _out ERROR_VARIABLE _err RESULT_VARIABLE _status)
	if(NOT _status EQUAL 0 OR NOT _out MATCHES "shlibs:Depends=([^\n]+)")
		message(FATAL_ERROR "dpkg-shlibdeps failed on ${_binaries}:\n${_out}${_err}")
	endif()
	string(TOUPPER "${_component}" _upper)
	set(CPACK_DEBIAN_${_upper}_PACKAGE_DEPENDS "${CMAKE_MATCH_1}")
endforeach()
