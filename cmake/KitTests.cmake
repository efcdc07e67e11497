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

# The emulator reaches a script one word per option, so that no path is
# split on its spaces.
set(KIT_TEST_EMULATOR_ARGS ${CMAKE_CROSSCOMPILING_EMULATOR})
list(TRANSFORM KIT_TEST_EMULATOR_ARGS PREPEND "--emulator=")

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
#                       [MEMCHECK <memcheck name> [SUPPRESSIONS <file>...]]
#                       [ARGS <arg>...] [TIMEOUT <s>])
#
# The script gets --program and the emulator's words; the memcheck twin gets
# the valgrind command too, one --wrapper= word each.
#
# MANY_RUNS marks a test that runs the program thousands of times.  In a
# sanitized build it runs without LeakSanitizer, whose scan at every exit
# costs three times the rest of a run: leaks are the concern of the
# black-box tables, under LeakSanitizer here and valgrind in the host build,
# while these tests look for wrong output and memory errors.
function(kit_add_blackbox_test name)
	cmake_parse_arguments(PARSE_ARGV 1 arg "MANY_RUNS" "SCRIPT;PROGRAM;MEMCHECK;TIMEOUT" "SUPPRESSIONS;ARGS")
	set(_args --program $<TARGET_FILE:${arg_PROGRAM}> ${KIT_TEST_EMULATOR_ARGS} ${arg_ARGS})
	kit_add_python_test(${name} SCRIPT ${arg_SCRIPT} ARGS ${_args} TIMEOUT ${arg_TIMEOUT})
	if(arg_MANY_RUNS AND KIT_SANITIZE)
		set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT "ASAN_OPTIONS=abort_on_error=0:detect_leaks=0")
	endif()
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
