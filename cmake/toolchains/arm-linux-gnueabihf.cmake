# Cross build for the board: 32-bit ARMv7-A, hard-float, GNU C library.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)

set(KIT_TARGET_TRIPLE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${KIT_TARGET_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${KIT_TARGET_TRIPLE}-g++)

# Where the cross C library lives; qemu-user looks up the target's loader
# and libraries below it.
set(KIT_TARGET_LIBC_PREFIX /usr/${KIT_TARGET_TRIPLE} CACHE PATH "Prefix of the target's C library")

list(APPEND CMAKE_FIND_ROOT_PATH ${KIT_TARGET_LIBC_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The static build starts about a quarter faster than the dynamic one, which
# counts when a test runs the programs thousands of times.
find_program(KIT_QEMU_ARM NAMES qemu-arm-static qemu-arm)
if(KIT_QEMU_ARM)
	set(CMAKE_CROSSCOMPILING_EMULATOR ${KIT_QEMU_ARM} -L ${KIT_TARGET_LIBC_PREFIX})
endif()
