# GoogleTest for the few unit tests, in native builds only.  GoogleTest needs
# libstdc++, which the cross compiler has only for its own, newer C library,
# while a cross build links against the board's oldest; the target's output
# is checked byte for byte by the black-box tables instead.
if(CMAKE_CROSSCOMPILING)
	return()
endif()
find_package(GTest QUIET)
if(NOT TARGET GTest::gtest_main)
	set(KIT_GOOGLETEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources, used when no GTest package is found")
	if(NOT EXISTS ${KIT_GOOGLETEST_SOURCE_DIR}/CMakeLists.txt)
		message(FATAL_ERROR "GoogleTest not found; install googletest or set KIT_GOOGLETEST_SOURCE_DIR")
	endif()
	set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
	set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
	add_subdirectory(${KIT_GOOGLETEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()
include(GoogleTest)
