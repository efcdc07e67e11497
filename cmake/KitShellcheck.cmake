# The shell that the kit ships or boots.  Each folder names its own scripts
# with kit_shell_scripts(<file>...), a configured one by its path in the
# build tree, so that a new script joins where it is made; once every
# folder has been read, kit_add_shellcheck_test(<name>) registers one test
# that runs shellcheck over them all and fails on any finding.

function(kit_shell_scripts)
	set_property(GLOBAL APPEND PROPERTY KIT_SHELL_SCRIPTS ${ARGN})
endfunction()

function(kit_add_shellcheck_test name)
	get_property(_scripts GLOBAL PROPERTY KIT_SHELL_SCRIPTS)
	list(TRANSFORM _scripts PREPEND "--script=")
	kit_add_python_test(${name} SCRIPT ${KIT_TESTING_DIR}/shellcheck_test.py ARGS ${_scripts})
endfunction()
