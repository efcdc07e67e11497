# Debian packages, one per deliverable, made in the build directory with
#   cpack -G DEB
# The packages hold what the install rules install, at the configured prefix;
# they follow Debian's layout when that prefix is /usr, as the presets set it.
include(KitManPages)

set(KIT_DEB_MAINTAINER "Quenlark board-support maintainers <bsp@quenlark.example>"
	CACHE STRING "Maintainer field of the Debian packages")
set(KIT_DEB_RELEASE 1 CACHE STRING "Debian revision of the packages")

# The architecture is the target's: the cross compiler's triplet decides it,
# not the machine that builds.
if(CMAKE_CROSSCOMPILING)
	set(_deb_architecture_query dpkg-architecture -t ${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH)
else()
	set(_deb_architecture_query dpkg --print-architecture)
endif()
execute_process(COMMAND ${_deb_architecture_query}
	OUTPUT_VARIABLE _deb_architecture OUTPUT_STRIP_TRAILING_WHITESPACE
	ERROR_QUIET RESULT_VARIABLE _deb_architecture_status)
if(NOT _deb_architecture_status EQUAL 0)
	set(_deb_architecture "")
	message(STATUS "Debian architecture unknown (dpkg missing?); set KIT_DEB_ARCHITECTURE to make packages")
endif()
set(KIT_DEB_ARCHITECTURE "${_deb_architecture}" CACHE STRING "Architecture field of the Debian packages")

if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
	message(STATUS "Debian packages will install below ${CMAKE_INSTALL_PREFIX}; Debian's layout needs CMAKE_INSTALL_PREFIX=/usr")
endif()

# Each component becomes a package of its own name and section; its
# binaries, in the same order and joined by +, give its dependencies.
set(_kit_components qlark-info nodemark)
set(_kit_packages qlark-info nodemark)
set(_kit_sections utils admin)
set(_kit_binaries qlark-info nodemark+nodemark-generator)
if(TARGET dummy_module)
	list(APPEND _kit_components python)
	list(APPEND _kit_packages python-dummy)
	list(APPEND _kit_sections python)
	list(APPEND _kit_binaries dummy_module)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${KIT_DEB_MAINTAINER}")
# Packages hold files at the configured prefix, where the unit's ExecStart
# expects nodemark.
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${KIT_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${KIT_DEB_ARCHITECTURE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KIT_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

# Depends comes from what the binaries need.  dpkg-shlibdeps finds the
# libraries of a native build by itself; for a cross build, cpack runs it
# against the board's sysroot through packaging/shlibdeps.cmake.
if(CMAKE_CROSSCOMPILING)
	set(_files)
	foreach(_targets IN LISTS _kit_binaries)
		string(REPLACE "+" ";" _targets "${_targets}")
		list(TRANSFORM _targets REPLACE "(.+)" "$<TARGET_FILE:\\1>")
		list(JOIN _targets "|" _targets)
		list(APPEND _files "${_targets}")
	endforeach()
	set(CPACK_KIT_SHLIBDEPS_BINARIES ${CMAKE_BINARY_DIR}/packaging/shlibdeps-binaries.cmake)
	file(GENERATE OUTPUT ${CPACK_KIT_SHLIBDEPS_BINARIES} CONTENT
		"set(KIT_SHLIBDEPS_COMPONENTS [[${_kit_components}]])\nset(KIT_SHLIBDEPS_FILES [[${_files}]])\n")
	set(CPACK_KIT_SHLIBDEPS_TREES ${KIT_TARGET_SYSROOT}/.debian)
	set(CPACK_KIT_DEB_HOST_MULTIARCH ${CMAKE_LIBRARY_ARCHITECTURE})
else()
	set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

# The same sources make the same packages, byte for byte: cpack dates every
# member and file with SOURCE_DATE_EPOCH, which packaging/cpack-project.cmake
# takes from the environment, the last commit or the changelog, and
# packaging/repack.cmake makes each package again with dpkg-deb, whose
# archive does not depend on the umask or the file system.
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/packaging/cpack-project.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/repack.cmake)
set(CPACK_KIT_SOURCE_DIR ${PROJECT_SOURCE_DIR})
# A tree without git history, such as a source tarball, is dated by the
# changelog's signature line.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog.Debian.in _signature REGEX "^ -- ")
string(REGEX MATCH "[A-Z][a-z][a-z], [0-9].*$" _date "${_signature}")
execute_process(COMMAND date -u -d "${_date}" +%s
	OUTPUT_VARIABLE CPACK_KIT_CHANGELOG_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT _date OR NOT CPACK_KIT_CHANGELOG_EPOCH MATCHES "^[0-9]+$")
	message(FATAL_ERROR "packaging/changelog.Debian.in: no date that 'date -d' reads in '${_signature}'")
endif()

# Each component's description starts with the package's own synopsis; an
# empty project summary keeps CPack from putting that in front of it.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_COMPONENT_QLARK-INFO_DESCRIPTION [[print the identity of a Quenlark board
qlark-info reads the board identity EEPROM of the Quenlark ARMv7 board
through the kernel's I2C sysfs files and prints its model, hardware
revision, memory sizes, protocol version, factory test time, MAC address,
UUID and serial, a one-line model summary, or the bare revision.]])
set(CPACK_COMPONENT_NODEMARK_DESCRIPTION [[name a Quenlark board after its MAC address
nodemark derives the host name of the Quenlark ARMv7 board from the MAC
address of a network interface, sets it, stores it in /etc/hostname and
writes an Avahi static service file, so that the board announces itself
as a _qlark-discover._tcp service.
.
The nodemark@.service unit runs it at boot; it is installed but not
enabled.]])
set(CPACK_DEBIAN_NODEMARK_PACKAGE_RECOMMENDS avahi-daemon)
# The unit's life cycle in dpkg: systemd reloads on install, upgrade and
# removal, instances stop on removal, and a purge takes the enablements and
# the Avahi record, whose path is nodemark's own.
file(STRINGS ${PROJECT_SOURCE_DIR}/provisioning/nodemark_files.h _service_line REGEX "service_path\\[\\] =")
string(REGEX REPLACE ".*\"([^\"]+)\".*" "\\1" KIT_SERVICE_PATH "${_service_line}")
configure_file(${PROJECT_SOURCE_DIR}/packaging/nodemark/postrm.in ${CMAKE_BINARY_DIR}/packaging/nodemark/postrm @ONLY)
set(CPACK_DEBIAN_NODEMARK_PACKAGE_CONTROL_EXTRA
	${PROJECT_SOURCE_DIR}/packaging/nodemark/preinst
	${PROJECT_SOURCE_DIR}/packaging/nodemark/postinst
	${PROJECT_SOURCE_DIR}/packaging/nodemark/prerm
	${CMAKE_BINARY_DIR}/packaging/nodemark/postrm)
kit_shell_scripts(${CPACK_DEBIAN_NODEMARK_PACKAGE_CONTROL_EXTRA})
# The init script and its defaults are the administrator's to change, and a
# purge takes them: conffiles, as Debian ships every file in /etc.
if(KIT_INIT_SCRIPT)
	set(_conffiles ${CMAKE_BINARY_DIR}/packaging/nodemark/conffiles)
	file(WRITE ${_conffiles} "${KIT_INIT_SCRIPT_PATH}\n${KIT_INIT_DEFAULTS}\n")
	list(APPEND CPACK_DEBIAN_NODEMARK_PACKAGE_CONTROL_EXTRA ${_conffiles})
endif()
set(CPACK_DEBIAN_NODEMARK_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_COMPONENT_PYTHON_DESCRIPTION [[empty Python 2.7 extension module _dummy
The _dummy module for Python 2.7 defines nothing; importing it shows that
the board's interpreter loads extension modules built by the kit.]])

# Debian wants a copyright file and a compressed changelog in each package's
# documentation directory.
foreach(_component _package _section IN ZIP_LISTS _kit_components _kit_packages _kit_sections)
	string(TOUPPER ${_component} _upper)
	set(CPACK_DEBIAN_${_upper}_PACKAGE_NAME ${_package})
	set(CPACK_DEBIAN_${_upper}_PACKAGE_SECTION ${_section})

	set(KIT_DEB_PACKAGE ${_package})
	set(KIT_DEB_CHANGES "")
	if(_component STREQUAL "python")
		# Lintian asks new Python 2 packages to say why they exist.
		set(KIT_DEB_CHANGES "\n  * Python 2 version only: the board's interpreter is Python 2.7.")
	endif()
	set(KIT_DEB_VERSION ${PROJECT_VERSION}-${KIT_DEB_RELEASE})
	set(_changelog ${CMAKE_BINARY_DIR}/packaging/${_package}/changelog.Debian)
	configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.Debian.in ${_changelog} @ONLY)
	add_custom_command(OUTPUT ${_changelog}.gz
		COMMAND ${KIT_GZIP} -9nkf ${_changelog}
		DEPENDS ${_changelog}
		VERBATIM)
	add_custom_target(changelog-${_package} ALL DEPENDS ${_changelog}.gz)
	install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${_changelog}.gz
		DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${_package} COMPONENT ${_component})
endforeach()

include(CPack)
