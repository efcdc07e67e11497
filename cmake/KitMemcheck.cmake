# Black-box tests that run once more with every native run of the program
# under valgrind's memcheck, where an invalid access or a leak ends the run
# with status 99, which no case expects.  A cross build's programs run under
# qemu and a sanitized build's under the sanitizers' run-time, so only a
# native, unsanitized build takes them; and only a g++ build, since valgrind
# 3.19 cannot read the DWARF 5 debugging information that Clang 14 writes.

option(KIT_TEST_MEMCHECK "Run the black-box tests of a native, unsanitized g++ build under valgrind too" ON)

set(KIT_MEMCHECK OFF)
if(KIT_TEST_MEMCHECK AND NOT CMAKE_CROSSCOMPILING AND NOT KIT_SANITIZE
		AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
	find_program(KIT_VALGRIND valgrind)
	if(KIT_VALGRIND)
		set(KIT_MEMCHECK ON)
	else()
		message(WARNING "valgrind not found: the memcheck tests are not registered; tools/setup.sh installs it")
	endif()
endif()

# kit_add_test_with_memcheck(<name> <memcheck name> [SUPPRESSIONS <file>...]
#                            COMMAND <command>...)
#
# Adds the test <name>, and <memcheck name> with the same command, which
# runs the program through common/testing/sandbox.py's KIT_TEST_WRAPPER.
function(kit_add_test_with_memcheck name memcheck_name)
	cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "SUPPRESSIONS;COMMAND")
	add_test(NAME ${name} COMMAND ${arg_COMMAND})
	if(NOT KIT_MEMCHECK)
		return()
	endif()
	set(_wrapper ${KIT_VALGRIND} --quiet --error-exitcode=99 --leak-check=full
		--show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect)
	foreach(_file IN LISTS arg_SUPPRESSIONS)
		list(APPEND _wrapper --suppressions=${_file})
	endforeach()
	string(JOIN " " _wrapper ${_wrapper})
	add_test(NAME ${memcheck_name} COMMAND ${arg_COMMAND})
	set_tests_properties(${memcheck_name} PROPERTIES
		ENVIRONMENT "KIT_TEST_WRAPPER=${_wrapper}"
		TIMEOUT 600)
endfunction()
