# Cross build for the board: 32-bit ARMv7-A, hard-float, GNU C library.
#
# The binaries are compiled and linked against the oldest C library that the
# kit supports, Debian 11's, which tools/setup.sh unpacks into a sysroot
# together with the board's Python 2.7: what links against it starts on that
# C library and on every newer one.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)

set(KIT_TARGET_TRIPLE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${KIT_TARGET_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${KIT_TARGET_TRIPLE}-g++)
# Debian's multiarch folder.  CMake would read it off the compiler's link
# line, which it cannot parse once the sysroot's path holds a space.
set(CMAKE_LIBRARY_ARCHITECTURE ${KIT_TARGET_TRIPLE})

if(DEFINED ENV{KIT_CACHE_DIR} AND NOT "$ENV{KIT_CACHE_DIR}" STREQUAL "")
	set(_kit_default_sysroot $ENV{KIT_CACHE_DIR}/sysroot-armhf)
else()
	cmake_path(SET _kit_default_sysroot NORMALIZE "${CMAKE_CURRENT_LIST_DIR}/../../.cache/sysroot-armhf")
endif()
set(KIT_TARGET_SYSROOT "${_kit_default_sysroot}" CACHE PATH
	"Root of the board's C library, kernel headers and Python 2.7")
# CMake reads this file again for every try_compile, in a project of its own
# that does not see the cache, so a sysroot given on the command line would be
# lost there, and the checks would run against the default one.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KIT_TARGET_SYSROOT)
if(NOT EXISTS "${KIT_TARGET_SYSROOT}/usr/include/stdio.h")
	message(FATAL_ERROR "no C library below KIT_TARGET_SYSROOT '${KIT_TARGET_SYSROOT}': run tools/setup.sh")
endif()
set(CMAKE_SYSROOT "${KIT_TARGET_SYSROOT}")

# Debian's cross compiler searches its own C library, Debian 12's, ahead of
# any --sysroot, so its default header and library paths are replaced here:
# the compiler's and libstdc++'s headers stay, the C library's come from the
# sysroot.  The paths are quoted, since a clone may sit below a space.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpversion
	OUTPUT_VARIABLE _kit_gcc_version OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
	OUTPUT_VARIABLE _kit_gcc_include OUTPUT_STRIP_TRAILING_WHITESPACE)
set(_kit_cxx_include /usr/${KIT_TARGET_TRIPLE}/include/c++/${_kit_gcc_version})
set(_kit_lib "${KIT_TARGET_SYSROOT}/usr/lib/${KIT_TARGET_TRIPLE}")
set(_kit_include_flags -nostdinc)
foreach(_dir IN ITEMS "${_kit_cxx_include}" "${_kit_cxx_include}/${KIT_TARGET_TRIPLE}"
		"${_kit_gcc_include}" "${KIT_TARGET_SYSROOT}/usr/include/${KIT_TARGET_TRIPLE}"
		"${KIT_TARGET_SYSROOT}/usr/include")
	list(APPEND _kit_include_flags "-isystem \"${_dir}\"")
endforeach()
list(JOIN _kit_include_flags " " _kit_include_flags)
set(CMAKE_C_FLAGS_INIT "${_kit_include_flags}")
set(CMAKE_CXX_FLAGS_INIT "${_kit_include_flags}")
# -B finds the sysroot's start files (crt1.o, crti.o) before the compiler's.
set(_kit_link_flags "-B\"${_kit_lib}/\" -L\"${_kit_lib}\" -L\"${KIT_TARGET_SYSROOT}/lib/${KIT_TARGET_TRIPLE}\"")
foreach(_kind IN ITEMS EXE SHARED MODULE)
	set(CMAKE_${_kind}_LINKER_FLAGS_INIT "${_kit_link_flags}")
endforeach()

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# qemu-user looks up the target's loader and libraries below -L.  The tests
# run the binaries on each C library the kit supports (cmake/KitTargetLibcs.cmake);
# this default is the one that the binaries were linked against.
# The static build starts about a quarter faster than the dynamic one, which
# counts when a test runs the programs thousands of times.
find_program(KIT_QEMU_ARM NAMES qemu-arm-static qemu-arm)
if(KIT_QEMU_ARM)
	set(CMAKE_CROSSCOMPILING_EMULATOR ${KIT_QEMU_ARM} -L ${KIT_TARGET_SYSROOT})
endif()
