SUMMARY = "Board-support utilities for the Quenlark ARMv7 board"
DESCRIPTION = "qlark-info prints the board identity EEPROM; nodemark names \
the board after its MAC address at boot, before the network starts, and \
has Avahi announce it."
LICENSE = "Proprietary"
LIC_FILES_CHKSUM = "file://packaging/copyright;md5=9e5a9d67523b65326893b0fb5331a508"

# The layer lives in the kit's clone, and the recipe builds that clone,
# out of its tree.
inherit externalsrc
EXTERNALSRC = "${@os.path.abspath(os.path.join(d.getVar('THISDIR'), '../../../..'))}"

# pkgconfig, so that the build reads the target's systemd.pc for the
# unit's and the generator's folders.
inherit cmake pkgconfig systemd update-rc.d

# The interfaces whose MAC address names the board, by the names that the
# image's udev gives them: poky's systemd keeps the kernel's (eth0) unless
# DISTRO_FEATURES has pni-names, which brings systemd's predictable names
# (end0 for a NIC with the devicetree alias ethernet0).
NODEMARK_INTERFACES ?= "${@bb.utils.contains('DISTRO_FEATURES', 'pni-names', 'end0', 'eth0', d)}"

PACKAGECONFIG ??= "${@bb.utils.filter('DISTRO_FEATURES', 'systemd sysvinit', d)}"
PACKAGECONFIG[systemd] = "-DKIT_SYSTEMD=ON,-DKIT_SYSTEMD=OFF,systemd"
PACKAGECONFIG[sysvinit] = "-DKIT_INIT_SCRIPT=ON,-DKIT_INIT_SCRIPT=OFF"

# The kit's tests run on the build machine, under qemu; the board's Python
# is Python 3, so no _dummy module.
EXTRA_OECMAKE = "-DBUILD_TESTING=OFF -DKIT_BUILD_PYTHON_MODULE=OFF \
                 -DKIT_INIT_INTERFACES='${NODEMARK_INTERFACES}'"

# nodemark@<interface>.service, the interface escaped as systemd-escape
# --template escapes it.
def nodemark_instances(d):
    def escape(name):
        out = ""
        for i, c in enumerate(name):
            if c == "/":
                out += "-"
            elif (c.isascii() and c.isalnum()) or c in ":_" or (c == "." and i > 0):
                out += c
            else:
                out += "".join("\\x%02x" % b for b in c.encode())
        return out
    return " ".join("nodemark@%s.service" % escape(i) for i in (d.getVar("NODEMARK_INTERFACES") or "").split())

# systemd.bbclass enables the instances and packages the units that exist
# under the names it is given; an instance of a template is no file, so the
# template, the init script's mask and the generator are listed here.
SYSTEMD_SERVICE:${PN} = "${@nodemark_instances(d)}"
FILES:${PN} += "${systemd_system_unitdir}/nodemark@.service \
                ${systemd_system_unitdir}/nodemark.service \
                ${systemd_unitdir}/system-generators/nodemark-generator"

# In rcS after poky's hostname.sh (S39), which sets the name of
# /etc/hostname, and so before every script of runlevel 5, poky's
# networking and Avahi's among them.
INITSCRIPT_NAME = "nodemark"
INITSCRIPT_PARAMS = "start 40 S ."

RRECOMMENDS:${PN} = "avahi-daemon"
