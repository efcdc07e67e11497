# libFuzzer targets and the tests that run them for a bounded time.  Only
# Clang has libFuzzer, so with another compiler the option builds nothing.

option(KIT_BUILD_FUZZERS "Build the libFuzzer targets and run each for KIT_FUZZ_SECONDS as a test; needs Clang" OFF)
set(KIT_FUZZ_SECONDS 60 CACHE STRING "Seconds that each fuzz test runs for; 0 runs the seed inputs only")

set(KIT_FUZZING OFF)
if(KIT_BUILD_FUZZERS)
	if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
		set(KIT_FUZZING ON)
	else()
		message(WARNING "KIT_BUILD_FUZZERS needs Clang; no fuzz target is built with ${CMAKE_CXX_COMPILER_ID}")
	endif()
endif()

# kit_add_fuzzer(<target> TEST <test name> SOURCES <file>... CORPUS <seed dir>
#                MAX_LEN <bytes> [LIBRARIES <library>...])
#
# The test runs the fuzzer over a working corpus in the build directory, which
# starts as a copy of the seeds and keeps what the runs add, and over the seed
# directory itself, which the fuzzer only reads, so the checkout stays clean.
# Any crash, sanitizer report or leak fails the test and leaves the input
# below the fuzzer's directory in the build tree.
function(kit_add_fuzzer name)
	if(NOT KIT_FUZZING)
		return()
	endif()
	cmake_parse_arguments(PARSE_ARGV 1 arg "" "TEST;CORPUS;MAX_LEN" "SOURCES;LIBRARIES")
	set(_fuzz -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
	add_executable(${name} ${arg_SOURCES})
	target_link_libraries(${name} PRIVATE kit_flags ${arg_LIBRARIES})
	# The build's flags may fortify the C library's calls (the fuzz preset's
	# do, for the programs it packages); in a fuzz target the __*_chk
	# functions would take those calls past AddressSanitizer's interceptors.
	target_compile_options(${name} PRIVATE ${_fuzz} -U_FORTIFY_SOURCE)
	target_link_options(${name} PRIVATE ${_fuzz})

	set(_work ${CMAKE_CURRENT_BINARY_DIR}/${name}.d)
	file(COPY ${arg_CORPUS}/ DESTINATION ${_work}/corpus)
	file(MAKE_DIRECTORY ${_work}/artifacts)
	if(KIT_FUZZ_SECONDS GREATER 0)
		set(_length -max_total_time=${KIT_FUZZ_SECONDS})
	else()
		set(_length -runs=0)
	endif()
	add_test(NAME ${arg_TEST}
		COMMAND ${name} ${_length} -max_len=${arg_MAX_LEN} -timeout=10
			-artifact_prefix=${_work}/artifacts/ -print_final_stats=1
			${_work}/corpus ${arg_CORPUS})
	math(EXPR _timeout "${KIT_FUZZ_SECONDS} + 120")
	set_tests_properties(${arg_TEST} PROPERTIES
		TIMEOUT ${_timeout}
		LABELS fuzz
		ENVIRONMENT "UBSAN_OPTIONS=print_stacktrace=1")
endfunction()
