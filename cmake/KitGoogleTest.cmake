# GoogleTest for the few unit tests.  A cross build cannot use the host's
# prebuilt library, so it compiles the sources that Debian ships instead.
set(KIT_GOOGLETEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources, used when no GTest package is found")

if(NOT CMAKE_CROSSCOMPILING)
	find_package(GTest QUIET)
endif()
if(NOT TARGET GTest::gtest_main)
	if(NOT EXISTS ${KIT_GOOGLETEST_SOURCE_DIR}/CMakeLists.txt)
		message(FATAL_ERROR "GoogleTest not found; install googletest or set KIT_GOOGLETEST_SOURCE_DIR")
	endif()
	set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
	set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
	add_subdirectory(${KIT_GOOGLETEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()
include(GoogleTest)
