# The root of the target's system that the compiler builds against, however
# the toolchain file gave it: the kit's own sets CMAKE_SYSROOT from
# KIT_TARGET_SYSROOT, Buildroot's sets CMAKE_SYSROOT, and Yocto's (cmake.bbclass
# and the SDK's) passes --sysroot in CMAKE_<LANG>_FLAGS only.  What is read
# from the target, Python 2.7 and systemd's directories, and what must stay
# out of the binaries, follows from it.
#
# Results:
#   KIT_COMPILER_SYSROOT   that root, empty for a build without one
#   kit_sysroot_prefix_maps(<out> <root>)
#   kit_target_pkg_config_variable(<out> <module> <variable>)

include_guard(GLOBAL)
find_package(PkgConfig QUIET)

# GCC takes the last --sysroot of its command line, and the flags of the
# build type come after CMAKE_<LANG>_FLAGS.  The kit is C++; the C flags
# count only where the C++ flags name none.
function(_kit_flags_sysroot out)
	set(_sysroot "")
	foreach(_lang IN ITEMS CXX C)
		string(TOUPPER "${CMAKE_BUILD_TYPE}" _type)
		separate_arguments(_flags UNIX_COMMAND "${CMAKE_${_lang}_FLAGS} ${CMAKE_${_lang}_FLAGS_${_type}}")
		set(_next_is_sysroot FALSE)
		foreach(_flag IN LISTS _flags)
			if(_next_is_sysroot)
				set(_sysroot "${_flag}")
				set(_next_is_sysroot FALSE)
			elseif(_flag STREQUAL "--sysroot")
				set(_next_is_sysroot TRUE)
			elseif(_flag MATCHES "^--sysroot=(.*)$")
				set(_sysroot "${CMAKE_MATCH_1}")
			endif()
		endforeach()
		if(_sysroot)
			break()
		endif()
	endforeach()
	set(${out} "${_sysroot}" PARENT_SCOPE)
endfunction()

if(CMAKE_SYSROOT)
	set(KIT_COMPILER_SYSROOT "${CMAKE_SYSROOT}")
else()
	_kit_flags_sysroot(KIT_COMPILER_SYSROOT)
	if(NOT KIT_COMPILER_SYSROOT AND KIT_TARGET_SYSROOT)
		set(KIT_COMPILER_SYSROOT "${KIT_TARGET_SYSROOT}")
	endif()
endif()
if(KIT_COMPILER_SYSROOT)
	message(STATUS "Target sysroot: ${KIT_COMPILER_SYSROOT}")
elseif(CMAKE_CROSSCOMPILING)
	message(STATUS "Target sysroot: none given (CMAKE_SYSROOT, --sysroot in CMAKE_CXX_FLAGS or KIT_TARGET_SYSROOT)")
endif()

# kit_sysroot_prefix_maps(<out> <root>): the compiler options that name the
# root's files by their paths on the target.  GCC names a system header by its
# real path when that is shorter, so a root reached through a symbolic link is
# mapped by both paths.
function(kit_sysroot_prefix_maps out root)
	set(_maps "")
	if(root)
		# The compiler writes the root as it was given, and a path given
		# with "..", or with a slash at its end, as normalized.
		set(_normal "${root}")
		cmake_path(NORMAL_PATH _normal)
		string(REGEX REPLACE "(.)/$" "\\1" _normal "${_normal}")
		file(REAL_PATH "${root}" _real)
		foreach(_path IN ITEMS "${root}" "${_normal}" "${_real}")
			list(APPEND _maps "-ffile-prefix-map=${_path}=")
		endforeach()
		list(REMOVE_DUPLICATES _maps)
	endif()
	set(${out} "${_maps}" PARENT_SCOPE)
endfunction()

# Image builders' toolchain files do not name Debian's multiarch folder, and
# CMake reads it off the compiler's link line, which it cannot parse once the
# sysroot's path holds a space: find_library would then miss the sysroot's
# lib/<triplet>.  The compiler knows it.
if(CMAKE_CROSSCOMPILING AND NOT CMAKE_LIBRARY_ARCHITECTURE)
	execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-multiarch
		OUTPUT_VARIABLE _kit_multiarch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
	if(_kit_multiarch)
		set(CMAKE_LIBRARY_ARCHITECTURE "${_kit_multiarch}")
	endif()
endif()

# kit_sysroot_pkg_config_libdir(<out> <root>): the PKG_CONFIG_LIBDIR that
# finds the .pc files of <root> alone, Debian's multiarch folder first.
function(kit_sysroot_pkg_config_libdir out root)
	set(_dirs "")
	if(CMAKE_LIBRARY_ARCHITECTURE)
		list(APPEND _dirs "${root}/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/pkgconfig")
	endif()
	list(APPEND _dirs "${root}/usr/lib/pkgconfig" "${root}/usr/share/pkgconfig")
	string(JOIN ":" _dirs ${_dirs})
	set(${out} "${_dirs}" PARENT_SCOPE)
endfunction()

# kit_target_pkg_config_variable(<out> <module> <variable>): a variable of
# the target's <module>.pc, as a path on the target, or empty where the
# target has no such module.  An image builder points pkg-config at its
# sysroot through PKG_CONFIG_LIBDIR, and that is kept; otherwise pkg-config
# is sent into KIT_COMPILER_SYSROOT alone, so that the build machine's own
# files never answer.  A build without a sysroot is built for this machine
# and asks nothing.
function(kit_target_pkg_config_variable out module variable)
	set(${out} "" PARENT_SCOPE)
	if(NOT KIT_COMPILER_SYSROOT OR NOT PKG_CONFIG_EXECUTABLE)
		return()
	endif()
	set(_env "")
	if(NOT DEFINED ENV{PKG_CONFIG_LIBDIR})
		kit_sysroot_pkg_config_libdir(_dirs "${KIT_COMPILER_SYSROOT}")
		set(_env --unset=PKG_CONFIG_SYSROOT_DIR --unset=PKG_CONFIG_PATH "PKG_CONFIG_LIBDIR=${_dirs}")
	endif()
	execute_process(COMMAND ${CMAKE_COMMAND} -E env ${_env}
			${PKG_CONFIG_EXECUTABLE} --variable=${variable} ${module}
		OUTPUT_VARIABLE _value OUTPUT_STRIP_TRAILING_WHITESPACE
		RESULT_VARIABLE _status ERROR_QUIET)
	if(NOT _status EQUAL 0 OR _value STREQUAL "")
		return()
	endif()
	# pkgconf puts PKG_CONFIG_SYSROOT_DIR in front of every path variable;
	# pkg-config of freedesktop.org does not.
	if(DEFINED ENV{PKG_CONFIG_LIBDIR} AND NOT "$ENV{PKG_CONFIG_SYSROOT_DIR}" STREQUAL "")
		string(REGEX REPLACE "/+$" "" _root "$ENV{PKG_CONFIG_SYSROOT_DIR}")
		string(LENGTH "${_root}" _length)
		string(SUBSTRING "${_value}" 0 ${_length} _head)
		if(_head STREQUAL _root)
			string(SUBSTRING "${_value}" ${_length} -1 _value)
		endif()
	endif()
	# systemd.pc of a system without a merged /usr gives ${rootprefix}/lib/...
	# with an empty or "/" rootprefix.
	string(REGEX REPLACE "//+" "/" _value "${_value}")
	string(REGEX REPLACE "(.)/$" "\\1" _value "${_value}")
	set(${out} "${_value}" PARENT_SCOPE)
endfunction()
