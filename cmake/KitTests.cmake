# Registers the kit's test scripts.  Every script finds the harness in
# common/testing through PYTHONPATH, and ends with status 77 when it could not
# run here, which ctest shows as skipped with the script's reason.
#
# Black-box tests run once more with every native run of the program under
# valgrind's memcheck, where an invalid access or a leak ends the run with
# status 99, which no case expects.  A cross build's programs run under qemu
# and a sanitized build's under the sanitizers' run-time, so only a native,
# unsanitized build takes them; and only a g++ build, since valgrind 3.19
# cannot read the DWARF 5 debugging information that Clang 14 writes.

option(KIT_TEST_MEMCHECK "Run the black-box tests of a native, unsanitized g++ build under valgrind too" ON)

set(KIT_TEST_HARNESS_DIR ${PROJECT_SOURCE_DIR}/common/testing)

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

# A cross build's programs run under qemu-user on each C library of
# target-c-libraries.txt, each alone in a root that tools/setup.sh fetched.
# The first, the oldest, which the build links against, is the one for
# tests that do not name others.  A script is told the library's version,
# since dates after 2038 depend on it, and skips when the root is missing.
set(KIT_TEST_LIBCS "")
if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
	cmake_path(GET KIT_TARGET_SYSROOT PARENT_PATH _cache)
	file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/target-c-libraries.txt _lines REGEX "^[^#]")
	foreach(_line IN LISTS _lines)
		string(REGEX MATCH "^([^ ]+) +([^ ]+) +([^ ]+)" _ "${_line}")
		list(APPEND KIT_TEST_LIBCS ${CMAKE_MATCH_1})
		set(KIT_TEST_LIBC_ROOT_${CMAKE_MATCH_1} ${_cache}/libc-${CMAKE_MATCH_2})
		set(KIT_TEST_LIBC_VERSION_${CMAKE_MATCH_1} ${CMAKE_MATCH_3})
	endforeach()
	list(GET CMAKE_CROSSCOMPILING_EMULATOR 0 KIT_TEST_QEMU)
endif()

# kit_test_emulator_args(<out> <libc>): the options that run a script's
# programs on that C library, or natively for "-".  The emulator
# reaches a script one word per option, so that no path is split on its
# spaces.
function(kit_test_emulator_args out libc)
	if(libc STREQUAL "-")
		set(${out} "" PARENT_SCOPE)
		return()
	endif()
	set(_args ${KIT_TEST_QEMU} -L ${KIT_TEST_LIBC_ROOT_${libc}})
	list(TRANSFORM _args PREPEND "--emulator=")
	list(APPEND _args --libc-version=${KIT_TEST_LIBC_VERSION_${libc}})
	set(${out} ${_args} PARENT_SCOPE)
endfunction()

# kit_test_libcs(<names out> <libcs out> <name> <all>): the tests to register
# for <name> and the C library of each: with <all> true one per library,
# named <name>.<library>, else <name> on the oldest; natively, <name> alone,
# with the library "-".
function(kit_test_libcs names_out libcs_out name all)
	if(NOT KIT_TEST_LIBCS)
		set(${names_out} ${name} PARENT_SCOPE)
		set(${libcs_out} "-" PARENT_SCOPE)
		return()
	endif()
	set(_libcs ${KIT_TEST_LIBCS})
	if(NOT all)
		list(GET _libcs 0 _libcs)
	endif()
	set(_names ${_libcs})
	if(all)
		list(TRANSFORM _names PREPEND "${name}.")
	else()
		set(_names ${name})
	endif()
	set(${names_out} ${_names} PARENT_SCOPE)
	set(${libcs_out} ${_libcs} PARENT_SCOPE)
endfunction()

# kit_add_python_test(<name> SCRIPT <script> [ARGS <arg>...] [TIMEOUT <s>]
#                     [LABELS <label>...] [PYTHONPATH <dir>...])
#
# PYTHONPATH adds directories of shared expectations to the harness's.
function(kit_add_python_test name)
	cmake_parse_arguments(PARSE_ARGV 1 arg "" "SCRIPT;TIMEOUT" "ARGS;LABELS;PYTHONPATH")
	add_test(NAME ${name} COMMAND ${Python3_EXECUTABLE} ${arg_SCRIPT} ${arg_ARGS})
	string(JOIN ":" _path ${KIT_TEST_HARNESS_DIR} ${arg_PYTHONPATH})
	set_tests_properties(${name} PROPERTIES
		SKIP_RETURN_CODE 77
		ENVIRONMENT "PYTHONPATH=${_path}")
	if(arg_TIMEOUT)
		set_tests_properties(${name} PROPERTIES TIMEOUT ${arg_TIMEOUT})
	endif()
	if(arg_LABELS)
		set_tests_properties(${name} PROPERTIES LABELS "${arg_LABELS}")
	endif()
endfunction()

# kit_add_blackbox_test(<name> SCRIPT <script> PROGRAM <target> [MANY_RUNS]
#                       [EVERY_LIBC]
#                       [MEMCHECK <memcheck name> [SUPPRESSIONS <file>...]]
#                       [ARGS <arg>...] [TIMEOUT <s>])
#
# The script gets --program and the emulator's words; the memcheck twin gets
# the valgrind command too, one --wrapper= word each.  EVERY_LIBC runs a
# cross build's test on each C library, as <name>.<library>.
#
# MANY_RUNS marks a test that runs the program thousands of times.  In a
# sanitized build it runs without LeakSanitizer, whose scan at every exit
# costs three times the rest of a run: leaks are the concern of the
# black-box tables, under LeakSanitizer here and valgrind in the host build,
# while these tests look for wrong output and memory errors.
function(kit_add_blackbox_test name)
	cmake_parse_arguments(PARSE_ARGV 1 arg "MANY_RUNS;EVERY_LIBC" "SCRIPT;PROGRAM;MEMCHECK;TIMEOUT"
		"SUPPRESSIONS;ARGS")
	set(_args --program $<TARGET_FILE:${arg_PROGRAM}> ${arg_ARGS})
	kit_test_libcs(_names _libcs ${name} "${arg_EVERY_LIBC}")
	foreach(_name _libc IN ZIP_LISTS _names _libcs)
		kit_test_emulator_args(_emulator "${_libc}")
		kit_add_python_test(${_name} SCRIPT ${arg_SCRIPT} ARGS ${_args} ${_emulator} TIMEOUT ${arg_TIMEOUT})
		if(arg_MANY_RUNS AND KIT_SANITIZE)
			set_property(TEST ${_name} APPEND PROPERTY ENVIRONMENT "ASAN_OPTIONS=abort_on_error=0:detect_leaks=0")
		endif()
	endforeach()
	if(NOT arg_MEMCHECK OR NOT KIT_MEMCHECK)
		return()
	endif()
	set(_wrapper ${KIT_VALGRIND} --quiet --error-exitcode=99 --leak-check=full
		--show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect)
	foreach(_file IN LISTS arg_SUPPRESSIONS)
		list(APPEND _wrapper --suppressions=${_file})
	endforeach()
	list(TRANSFORM _wrapper PREPEND "--wrapper=")
	kit_add_python_test(${arg_MEMCHECK} SCRIPT ${arg_SCRIPT} ARGS ${_args} ${_wrapper} TIMEOUT 600)
endfunction()
