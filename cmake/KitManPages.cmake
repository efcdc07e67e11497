# Man pages are installed compressed, as Debian ships them.  gzip -n keeps the
# file name and time out of the header, so that rebuilds give the same bytes.
include_guard(GLOBAL)
include(GNUInstallDirs)

find_program(KIT_GZIP gzip REQUIRED)

# kit_add_man_page(<page in the current source dir> COMPONENT <component>)
# The section is taken from the page's file name.  A page that states the
# build's settings is <page>.in, configured with @VAR@ substitution; the
# configured page is ${CMAKE_CURRENT_BINARY_DIR}/configured/<page>.  gzip
# replaces the file that it compresses, so it is given a copy in a folder of
# the build's own: in a build inside the source tree (Buildroot builds in
# its copy of the sources) the page itself would go.
function(kit_add_man_page page)
	cmake_parse_arguments(PARSE_ARGV 1 arg "" "COMPONENT" "")
	if(NOT page MATCHES "\\.([1-9])$")
		message(FATAL_ERROR "kit_add_man_page: no section in the name '${page}'")
	endif()
	set(section ${CMAKE_MATCH_1})
	set(copy ${CMAKE_CURRENT_BINARY_DIR}/man/${page})
	set(source ${CMAKE_CURRENT_SOURCE_DIR}/${page})
	if(EXISTS ${source}.in)
		set(source ${CMAKE_CURRENT_BINARY_DIR}/configured/${page})
		configure_file(${CMAKE_CURRENT_SOURCE_DIR}/${page}.in ${source} @ONLY)
	endif()
	add_custom_command(OUTPUT ${copy}.gz
		COMMAND ${CMAKE_COMMAND} -E copy ${source} ${copy}
		COMMAND ${KIT_GZIP} -9nf ${copy}
		DEPENDS ${source}
		COMMENT "Compressing man page ${page}"
		VERBATIM)
	add_custom_target(man-${page} ALL DEPENDS ${copy}.gz)
	install(FILES ${copy}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${arg_COMPONENT})
endfunction()
