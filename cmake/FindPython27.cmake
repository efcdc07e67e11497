# Finds Python 2.7 for the build's target: the headers and library that an
# extension module builds against, and the interpreter command that runs the
# target's interpreter on this machine.
#
# A build with a sysroot takes everything from one, KIT_PYTHON27_SYSROOT, by
# default the one that the compiler builds against (KIT_COMPILER_SYSROOT,
# from cmake/KitTargetSysroot.cmake: CMAKE_SYSROOT, --sysroot in the flags,
# or the kit's toolchain file's KIT_TARGET_SYSROOT, which tools/setup.sh
# unpacks); the interpreter then runs under the build's emulator with the
# sysroot as its root.  A cross build without a sysroot is refused, since
# the build machine's headers describe another machine: a 64-bit pyconfig.h
# would have modsupport.h call Py_InitModule4_64, which no 32-bit libpython
# exports.
#
# Results:
#   Python27::Module        imported target: include directories, flags and
#                           libpython2.7 for an extension module
#   Python27_LIBRARY        the libpython2.7.so that it links against
#   Python27_COMMAND        list: the command that runs the target's python2.7
#   Python27_FOUND

include(FindPackageHandleStandardArgs)
find_package(PkgConfig QUIET)

include(KitTargetSysroot)
set(KIT_PYTHON27_SYSROOT "${KIT_COMPILER_SYSROOT}" CACHE PATH
	"Root holding the target's Python 2.7 headers, library and interpreter; empty, in a native build, to use the build machine's")
if(CMAKE_CROSSCOMPILING AND NOT KIT_PYTHON27_SYSROOT)
	message(FATAL_ERROR "Python 2.7 of the target: a cross build needs the target's sysroot, and "
		"none was given (CMAKE_SYSROOT, --sysroot in CMAKE_CXX_FLAGS, KIT_TARGET_SYSROOT or "
		"KIT_PYTHON27_SYSROOT); the build machine's Python 2.7 is not the target's.  "
		"-DKIT_BUILD_PYTHON_MODULE=OFF builds the kit without the module.")
endif()

if(KIT_PYTHON27_SYSROOT)
	# pkg-config and find_library must look only into the sysroot, never at
	# the build machine's Python, whatever pkg-config environment the build
	# came with.  pkg-config is not told the sysroot: its
	# flags are split on spaces, so a sysroot below a path with a space would
	# come back in pieces.  It answers with the board's own paths, and the
	# sysroot is put in front of them here.  The environment is process-wide,
	# so it is restored once the module is found.
	foreach(_var IN ITEMS PKG_CONFIG_LIBDIR PKG_CONFIG_SYSROOT_DIR PKG_CONFIG_PATH)
		if(DEFINED ENV{${_var}})
			set(_saved_${_var} "$ENV{${_var}}")
		endif()
	endforeach()
	kit_sysroot_pkg_config_libdir(_pkg_config_libdir "${KIT_PYTHON27_SYSROOT}")
	set(ENV{PKG_CONFIG_LIBDIR} "${_pkg_config_libdir}")
	unset(ENV{PKG_CONFIG_SYSROOT_DIR})
	unset(ENV{PKG_CONFIG_PATH})
	list(PREPEND CMAKE_FIND_ROOT_PATH ${KIT_PYTHON27_SYSROOT})
endif()
if(PKG_CONFIG_FOUND)
	pkg_check_modules(_PY27 QUIET python-2.7)
endif()
if(_PY27_FOUND)
	pkg_get_variable(_python27_home python-2.7 exec_prefix)
	set(_python27_includedir ${_PY27_INCLUDEDIR})
	set(_python27_include_dirs ${_PY27_INCLUDE_DIRS})
endif()
if(KIT_PYTHON27_SYSROOT)
	foreach(_var IN ITEMS PKG_CONFIG_LIBDIR PKG_CONFIG_SYSROOT_DIR PKG_CONFIG_PATH)
		if(DEFINED _saved_${_var})
			set(ENV{${_var}} "${_saved_${_var}}")
		else()
			unset(ENV{${_var}})
		endif()
	endforeach()
	foreach(_var IN ITEMS _python27_home _python27_includedir)
		if(DEFINED ${_var})
			set(${_var} "${KIT_PYTHON27_SYSROOT}${${_var}}")
		endif()
	endforeach()
	list(TRANSFORM _python27_include_dirs PREPEND "${KIT_PYTHON27_SYSROOT}")
endif()

# FindPkgConfig falls back to a bare -lpython2.7 when it cannot find the
# library, which would link against whatever the linker finds first.
set(Python27_LIBRARY "${pkgcfg_lib__PY27_python2.7}")

# The interpreter runs on its own C library, the sysroot's, whatever C
# library the emulator names.
set(Python27_COMMAND)
if(_python27_home)
	if(NOT CMAKE_CROSSCOMPILING)
		set(Python27_COMMAND ${_python27_home}/bin/python2.7)
	elseif(KIT_PYTHON27_SYSROOT AND CMAKE_CROSSCOMPILING_EMULATOR)
		list(GET CMAKE_CROSSCOMPILING_EMULATOR 0 _emulator)
		set(Python27_COMMAND ${_emulator} -L ${KIT_PYTHON27_SYSROOT}
			-E PYTHONHOME=${_python27_home} ${_python27_home}/bin/python2.7)
	endif()
endif()

find_package_handle_standard_args(Python27
	REQUIRED_VARS Python27_LIBRARY _python27_includedir
	REASON_FAILURE_MESSAGE "no python-2.7.pc for pkg-config below the sysroot '${KIT_PYTHON27_SYSROOT}' (in ${_pkg_config_libdir}), or its libpython2.7 is missing: the target's sysroot needs Python 2.7's headers and library (Debian: libpython2.7-dev, which tools/setup.sh puts into the kit's sysroot), or configure with -DKIT_BUILD_PYTHON_MODULE=OFF")

if(Python27_FOUND AND NOT TARGET Python27::Module)
	add_library(Python27::Module INTERFACE IMPORTED)
	# The headers are not warning-free under C++20, hence SYSTEM.
	set_target_properties(Python27::Module PROPERTIES
		INTERFACE_INCLUDE_DIRECTORIES "${_python27_include_dirs}"
		INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${_python27_include_dirs}"
		INTERFACE_COMPILE_OPTIONS "${_PY27_CFLAGS_OTHER}"
		INTERFACE_LINK_LIBRARIES "${Python27_LIBRARY}")
	if(KIT_PYTHON27_SYSROOT)
		# Debian's pyconfig.h includes <TRIPLET/python2.7/pyconfig.h>, so the
		# sysroot's include directory must be searched, but only after the
		# cross compiler's own, whose C library headers it must not shadow.
		set_property(TARGET Python27::Module APPEND PROPERTY
			INTERFACE_COMPILE_OPTIONS "SHELL:-idirafter \"${_python27_includedir}\"")
		# Its headers are named by their paths on the board, not by where
		# this machine keeps the sysroot, which may be another than the C
		# library's.
		kit_sysroot_prefix_maps(_python27_maps "${KIT_PYTHON27_SYSROOT}")
		set_property(TARGET Python27::Module APPEND PROPERTY INTERFACE_COMPILE_OPTIONS ${_python27_maps})
	endif()
endif()
