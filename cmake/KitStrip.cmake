# Stripped installs without the compiler's .comment section.
#
# `cmake --install --strip`, and cpack with CPACK_STRIP_FILES, run the
# toolchain's strip with no option, which keeps .comment: the compiler's
# version string, which every object file brings, the C library's start files
# among them, so -fno-ident cannot keep it out.  Debian's dh_strip removes it
# and .note, and lintian names a packaged binary that still has it.
include_guard(GLOBAL)

# kit_strip_installed(<target> <destination> <component>)
# Called after the target's install(TARGETS) rule, with the same destination
# (relative to the prefix, or absolute) and component, so that it runs after
# CMake's own strip.  A plain install leaves the file as the build made it.
function(kit_strip_installed target destination component)
	if(NOT CMAKE_STRIP)
		message(WARNING "no strip for the target (CMAKE_STRIP): a stripped install of ${target} keeps its .comment section")
		return()
	endif()
	if(IS_ABSOLUTE "${destination}")
		set(_file "\$ENV{DESTDIR}${destination}/$<TARGET_FILE_NAME:${target}>")
	else()
		set(_file "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/$<TARGET_FILE_NAME:${target}>")
	endif()
	install(CODE "
		if(CMAKE_INSTALL_DO_STRIP)
			execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note \"${_file}\"
				COMMAND_ERROR_IS_FATAL ANY)
		endif()"
		COMPONENT ${component})
endfunction()
