#!/usr/bin/env python3
"""Checks the installed nodemark@.service and nodemark-generator in a
staging root: the nodemark component is installed there with DESTDIR, next
to a copy of the machine's own systemd units, so that systemd-analyze and
systemctl work offline, with no running systemd.

The generator runs here too, as systemd runs it at boot, against fixture
enablements and network configurations on tmpfs in private namespaces: for
each enabled instance, exactly the drop-ins that bound the wait for its
interface, order it before the network or after it, and in its turn."""

import argparse
import collections
import gzip
import os
import re
import shutil
import subprocess
import tempfile

from kit import namespaces
from kit.namespaces import snapshot
from kit.nodemark import HOSTNAME, SERVICES, generator_bound, generator_path, install_component, unit_path
from kit.sources import header_constants
from kit.results import Results, compare
from kit.runner import Program, add_emulator_argument, require_emulator

SYSTEM_UNIT_DIRS = ("/usr/lib/systemd/system", "/lib/systemd/system")
WANTS = "etc/systemd/system/multi-user.target.wants"

INSTANCES = ("nodemark@eth0.service", "nodemark@br\\x2dlan.service")
UNIT = "usr/lib/systemd/system/nodemark@.service"
MAN_PAGE = "usr/share/man/man8/nodemark.8.gz"

# The staging root, the generator as installed there (a kit.runner.Program,
# under the emulator for a cross build) and its bound, as the build
# configured them.
Staged = collections.namedtuple("Staged", "root generator bound")


# The unit after which the network configuration has made an interface,
# or should have: the bound of a made interface's wait counts from there.
NETWORKD = "systemd-networkd.service"
IFUPDOWN = "networking.service"


def device_drop_in(instance, bound, made_by=None):
    """The bound of the wait, from udev's trigger, or also from the unit of
    the network configuration that makes the interface."""
    after = b"systemd-udev-trigger.service" + (b" " + made_by.encode() if made_by else b"")
    return {"sys-subsystem-net-devices-%s.device.d/50-nodemark.conf" % instance:
            b"[Unit]\nAfter=%s\nJobRunningTimeoutSec=%d\n" % (after, bound)}


BEFORE_NETWORK = b"Wants=network-pre.target\nBefore=network-pre.target dhcpcd.service\n"


def instance_drop_ins(physical, made, writable=()):
    """What the instances get: the physical ones the network's wait, the
    made ones the wait for the unit that makes their interface, all of them
    their turn, one after the other, the physical ones first.  made: each
    made instance's unit.  writable: the folders that the links of
    nodemark's files lead to, which each instance may write."""
    drop_ins, previous = {}, None
    for instance in physical + sorted(made):
        text = b"[Unit]\n" + (BEFORE_NETWORK if instance in physical else b"After=%s\n" % made[instance].encode())
        if previous:
            text += b"After=nodemark@%s.service\n" % previous.encode()
        if writable:
            text += b"\n[Service]\n" + b"".join(b"ReadWritePaths=%s\n" % w.encode() for w in writable)
        drop_ins["nodemark@%s.service.d/50-nodemark.conf" % instance] = text
        previous = instance
    return drop_ins


# The journal's notes for a made interface: that it is made, that its
# stanza is not brought up at boot, that its address is not a port's.
def made_note(interface, instance, source):
    return ("nodemark-generator: %s is made by the network configuration (%s), so nodemark@%s.service names "
            "the board only once the network has started\n" % (interface, source, instance))


# networking.service brings up the stanzas of auto lines (ifup -a); those of
# allow-hotplug lines come up when udev reports their device, which it never
# does for one that only ifupdown makes.
def boot_note(interface, instance):
    return ("nodemark-generator: %s is not brought up at boot: no auto or allow-auto line names it (an allow-hotplug "
            "line waits for a device that only ifupdown makes), so nodemark@%s.service fails once its bound has "
            "passed after networking.service, unless something else brings it up\n" % (interface, instance))


# A VLAN of a dotted name on an allow-hotplug line comes up with its raw
# device, of the same class, when ifup@.service brings that up.
def with_note(interface, instance, parent):
    return ("nodemark-generator: %s is not brought up by networking.service: it is brought up with %s by "
            "ifup@%s.service (allow-hotplug), which nodemark@%s.service waits for instead\n"
            % (interface, parent, parent, instance))


def refusal_note(path, line, why, first_file):
    return "nodemark-generator: %s:%d: ifupdown refuses the line (%s): %s\n" % (
        path, line, why, "it reads none of its files and brings up nothing" if first_file
        else "it reads no further in the file")


# The notes of files that their owner would not read as they stand.
LONG_LINE_MAX, = header_constants("provisioning/network_config.h", "long_line_max")


def refused_note(path, why):
    return "nodemark-generator: cannot read %s: %s: it is left out\n" % (path, why)


def cycle_note(path):
    return ("nodemark-generator: %s is included again while it is read (source or source-directory): the inclusion "
            "is left out\n" % path)


def nul_note(path, owner):
    return "nodemark-generator: %s holds NUL bytes, which end a line for %s: not a text file?\n" % (path, owner)


def overlong_note(path, decision):
    return "nodemark-generator: %s has a line longer than %d bytes: %s\n" % (path, LONG_LINE_MAX, decision)


def match_note(interface, instance, source, unit=NETWORKD):
    return ("nodemark-generator: %s makes %s only where its [Match] section matches: nodemark@%s.service waits for "
            "%s all the same, which it may do whether or not the file makes %s\n"
            % (source, interface, instance, unit, interface))


def address_note(interface, key, source):
    return ("nodemark-generator: %s has no %s in %s: its address will not be its port's, so the board's name "
            "will not be its serial; set %s to the address of the board's NIC\n" % (interface, key, source, key))


# The generator's cases: the enablements (a link's path and where it
# points, or the kernel command line), configuration files of the network
# (text, or ("link", target)), the instances for interfaces that come by
# a driver and those that the network configuration makes (instance: the
# unit that makes it), and the log's lines.
TEMPLATE = "/usr/lib/systemd/system/nodemark@.service"
ETC_WANTS = "/etc/systemd/system/multi-user.target.wants/"
NETDEV_BR0 = "[Match]\nHost=board\n\n[NetDev]\nName = br0 \nKind=bridge\n"
INTERFACES = ("source interfaces.d/*\n\nauto lo\niface lo inet loopback\n\n"
              "allow-hotplug eth0\niface eth0 inet dhcp\n")
INTERFACES_D = ("auto br-lan\niface br-lan inet dhcp\n\tbridge_ports eth0\n\n"
                "iface bond0 inet manual\n    bond-slaves eth2 eth3\n\n"
                "auto eth0.10\niface eth0.10 inet manual\n\n"
                "iface vlan20 inet manual\n\tvlan-raw-device eth0\n\n"
                "# iface wlan0 with bridge_ports in a comment\niface wlan0 inet dhcp\n")
NIC_ADDRESS = "02:00:00:a1:b2:c3"
NETWORKD_DIR = "/etc/systemd/network/"
VENDOR_NETWORKD_DIR = "/usr/lib/systemd/network/"
RUN_NETWORKD_DIR = "/run/systemd/network/"


def enable(*instances):
    return [(ETC_WANTS + "nodemark@%s.service" % i, TEMPLATE) for i in instances]


def bridge(name, *lines, boot="auto"):
    """An ifupdown stanza of a bridge over eth0, brought up at boot by
    the line boot (None: not brought up)."""
    text = ("%s %s\n" % (boot, name) if boot else "") + "iface %s inet dhcp\n\tbridge_ports eth0\n" % name
    return text + "".join("\t%s\n" % line for line in lines)


def netdev(name, kind="bridge", address=None):
    return "[NetDev]\nName=%s\nKind=%s\n" % (name, kind) + ("MACAddress=%s\n" % address if address else "")


def case(name, links, files=None, physical=(), made=None, log="", cmdline="", writable=()):
    return (name, links, cmdline, files or {}, list(physical), dict(made or {}), log, list(writable))


def keyfile(name, kind, *lines, uuid=None):
    """A NetworkManager connection that makes name, private to root as
    NetworkManager requires."""
    text = "[connection]\nid=%s\nuuid=%s\ntype=%s\ninterface-name=%s\n" % (
        name, uuid or "%s-0000-4000-8000-000000000000" % name.encode().hex()[:8].rjust(8, "0"), kind, name)
    return ("private", text + "".join("%s\n" % line for line in lines))


# Debian's default line, repeated by each fragment of the folder that it reads.
FAN_OUT_LINE = "source /etc/network/interfaces.d/*\n"
FRAGMENTS = "/etc/network/interfaces.d/"
NM_DIR = "/etc/NetworkManager/system-connections/"
RUN_NM_DIR = "/run/NetworkManager/system-connections/"


RPI_INTERFACES = "# interfaces(5) file used by ifup(8) and ifdown(8)\nsource-directory /etc/network/interfaces.d\n"

GENERATOR_CASES = [
    case("nothing enabled", []),
    case("the NIC", enable("end0"), physical=["end0"]),
    case("two, in the order of their names", [
        (ETC_WANTS + "nodemark@eth1.service", TEMPLATE),
        ("/etc/systemd/system/network-pre.target.requires/nodemark@br\\x2dlan.service", TEMPLATE)],
        physical=["br\\x2dlan", "eth1"]),
    case("every place of an enablement", [
        ("/run/systemd/system/multi-user.target.wants/nodemark@eth0.service", TEMPLATE),
        ("/usr/lib/systemd/system/multi-user.target.wants/nodemark@eth1.service", "../nodemark@.service"),
        ("/usr/lib/systemd/system/multi-user.target.upholds/nodemark@eth2.service", TEMPLATE),
        ("/etc/systemd/system/multi-user.target.wants/nodemark@eth0.service", TEMPLATE)],
        cmdline="quiet systemd.wants=nodemark@usb0.service systemd.wants=avahi-daemon.service root=/dev/mmcblk3",
        physical=["eth0", "eth1", "eth2", "usb0"]),
    case("other units and a dangling link", [
        (ETC_WANTS + "avahi-daemon.service", "/usr/lib/systemd/system/avahi-daemon.service"),
        (ETC_WANTS + "nodemark@wlan0.service", "/nonexistent")], physical=["wlan0"]),
    case("a bridge of systemd-networkd's, without an address of its own", enable("end0", "br0"),
         {VENDOR_NETWORKD_DIR + "30-br0.netdev": NETDEV_BR0,
          NETWORKD_DIR + "20-board.network": "[Match]\nName=br0\n[Network]\nDHCP=ipv4\n"},
         ["end0"], {"br0": NETWORKD},
         made_note("br0", "br0", VENDOR_NETWORKD_DIR + "30-br0.netdev")
         + match_note("br0", "br0", VENDOR_NETWORKD_DIR + "30-br0.netdev")
         + address_note("br0", "MACAddress=", VENDOR_NETWORKD_DIR + "30-br0.netdev")),
    case("bridges, bonds and VLANs of ifupdown's", enable("eth0", "br\\x2dlan", "bond0", "eth0.10", "vlan20", "wlan0"),
         {"/etc/network/interfaces": INTERFACES, "/etc/network/interfaces.d/bridges": INTERFACES_D},
         ["eth0", "wlan0"], {i: IFUPDOWN for i in ("bond0", "br\\x2dlan", "eth0.10", "vlan20")},
         made_note("bond0", "bond0", "/etc/network/interfaces.d/bridges") + boot_note("bond0", "bond0")
         + address_note("bond0", "hwaddress", "/etc/network/interfaces.d/bridges")
         + made_note("br-lan", "br\\x2dlan", "/etc/network/interfaces.d/bridges")
         + address_note("br-lan", "hwaddress", "/etc/network/interfaces.d/bridges")
         + made_note("eth0.10", "eth0.10", "/etc/network/interfaces.d/bridges")
         + made_note("vlan20", "vlan20", "/etc/network/interfaces.d/bridges") + boot_note("vlan20", "vlan20")),
    # Raspberry Pi OS's own file: source-directory takes only the names
    # that run-parts would run.
    case("source-directory, with run-parts' names", enable("eth0", "br0", "br1", "br2", "br3"),
         {"/etc/network/interfaces": RPI_INTERFACES + "\nallow-hotplug eth0\niface eth0 inet manual\n",
          "/etc/network/interfaces.d/br0": bridge("br0", "hwaddress " + NIC_ADDRESS),
          "/etc/network/interfaces.d/Br_1-x": bridge("br1", "bridge_hw eth0"),
          "/etc/network/interfaces.d/br2.conf": bridge("br2"),
          "/etc/network/interfaces.d/br3~": bridge("br3")},
         ["br2", "br3", "eth0"], {"br0": IFUPDOWN, "br1": IFUPDOWN},
         made_note("br0", "br0", "/etc/network/interfaces.d/br0")
         + made_note("br1", "br1", "/etc/network/interfaces.d/Br_1-x")),
    case("relative paths from the including file's folder, patterns in both", enable("br0", "br1"),
         {"/etc/network/interfaces": "source-directory interfaces.?\nsource ifaces/*.cfg\n",
          "/etc/network/interfaces.d/lan": "source ../bridges/lan\n",
          "/etc/network/bridges/lan": bridge("br0", "hwaddress " + NIC_ADDRESS),
          "/etc/network/ifaces/br1.cfg": bridge("br1", "hwaddress " + NIC_ADDRESS)},
         [], {"br0": IFUPDOWN, "br1": IFUPDOWN},
         made_note("br0", "br0", "/etc/network/interfaces.d/../bridges/lan") + made_note("br1", "br1", "/etc/network/ifaces/br1.cfg")),
    case("last lines without a newline", enable("bond1", "br7"),
         {"/etc/network/interfaces": "auto bond1\niface bond1 inet dhcp\n\thwaddress %s\n\tbond-slaves eth0 eth1"
          % NIC_ADDRESS, NETWORKD_DIR + "30-br7.netdev": "[NetDev]\nKind=vlan\nName=br7"},
         [], {"bond1": IFUPDOWN, "br7": NETWORKD},
         made_note("bond1", "bond1", "/etc/network/interfaces") + made_note("br7", "br7", NETWORKD_DIR + "30-br7.netdev")),
    case("continued lines and comments", enable("br0", "br1", "br2"),
         {"/etc/network/interfaces": "# auto br2\nauto lo \\\nbr0\n  # iface br2 inet dhcp\n"
          "iface br0 inet dhcp\n\tbridge_ports \\\n eth0\n\thwaddress %s\n" % NIC_ADDRESS
          + "iface br1 inet dhcp\n\tmtu 1500\n#\tbridge_ports eth0\n"},
         ["br1", "br2"], {"br0": IFUPDOWN}, made_note("br0", "br0", "/etc/network/interfaces")),
    case("stanzas brought up at boot and not", enable("br0", "br1", "br2", "br3", "eth0.7", "eth0.8"),
         {"/etc/network/interfaces": "allow-hotplug eth0 eth0.7\niface eth0 inet manual\n"
          "iface eth0.7 inet dhcp\niface eth0.8 inet dhcp\n"
          + bridge("br0", "hwaddress " + NIC_ADDRESS, boot="allow-auto")
          + bridge("br1", "hwaddress " + NIC_ADDRESS, boot="allow-hotplug")
          + bridge("br2", "hwaddress " + NIC_ADDRESS, boot="allow-ovs")
          + bridge("br3", "hwaddress " + NIC_ADDRESS, boot=None)},
         [], {**{i: IFUPDOWN for i in ("br0", "br1", "br2", "br3", "eth0.8")}, "eth0.7": "ifup@eth0.service"},
         "".join(made_note(i, i, "/etc/network/interfaces")
                 + (with_note(i, i, "eth0") if i == "eth0.7" else boot_note(i, i) if i != "br0" else "")
                 for i in ("br0", "br1", "br2", "br3", "eth0.7", "eth0.8"))),
    # A template's options are copied where a stanza inherits it, from a
    # template that inherits another too; a VLAN's as well as a bridge's.
    case("a template's options", enable("br0", "br1", "br2", "vlan3"),
         {"/etc/network/interfaces": "iface lan-bridge inet manual\n\tbridge_ports eth0\n\tbridge_hw eth0\n"
          "iface lan-bridge-dhcp inet dhcp inherits lan-bridge\niface tagged inet manual\n\tvlan-raw-device eth0\n"
          "auto br0\niface br0 inet dhcp inherits lan-bridge\n"
          "auto br1\niface br1 inet dhcp inherits lan-bridge\n\tbridge_ports none\n"
          "auto br2 vlan3\niface br2 inet dhcp inherits lan-bridge-dhcp\niface vlan3 inet dhcp inherits tagged\n"},
         [], {"br0": IFUPDOWN, "br1": IFUPDOWN, "br2": IFUPDOWN, "vlan3": IFUPDOWN},
         "".join(made_note(i, i, "/etc/network/interfaces") for i in ("br0", "br1", "br2", "vlan3"))),
    # ifupdown refuses a line that it cannot take: the first file's, and
    # it brings up nothing; an included file's, and the file ends there.
    case("lines that ifupdown refuses", enable("br0", "br1", "br2"),
         {"/etc/network/interfaces": "source-directory interfaces.d\n",
          FRAGMENTS + "a": bridge("br0", "hwaddress " + NIC_ADDRESS) + "auto br1\n\tbridge_ports eth0\n"
                           + bridge("br2", "hwaddress " + NIC_ADDRESS)},
         ["br1", "br2"], {"br0": IFUPDOWN},
         refusal_note(FRAGMENTS + "a", 6, "misplaced option", False) + made_note("br0", "br0", FRAGMENTS + "a")),
    case("a first file that ifupdown refuses", enable("br0"),
         {"/etc/network/interfaces": bridge("br0", "hwaddress " + NIC_ADDRESS) + "iface br1 inet\n"},
         ["br0"], {}, refusal_note("/etc/network/interfaces", 5, "no method", True)),
    # Yocto leaves systemd-escape out of its systemd package: no row has it.
    case("escaped names decoded without systemd-escape", enable("br\\x2dlan", "lab\\x2b1", "br\\x2Dwan"),
         {NETWORKD_DIR + "30-lan.netdev": netdev("br-lan", address=NIC_ADDRESS),
          NETWORKD_DIR + "31-lab.netdev": netdev("lab+1", "vlan"),
          "/etc/network/interfaces": bridge("br-wan", "hwaddress " + NIC_ADDRESS)},
         [], {"br\\x2dlan": NETWORKD, "lab\\x2b1": NETWORKD, "br\\x2Dwan": IFUPDOWN},
         made_note("br-wan", "br\\x2Dwan", "/etc/network/interfaces")
         + made_note("br-lan", "br\\x2dlan", NETWORKD_DIR + "30-lan.netdev")
         + made_note("lab+1", "lab\\x2b1", NETWORKD_DIR + "31-lab.netdev")),
    case(".netdev drop-ins, the later overriding", enable("br8", "br9", "brA", "brB"),
         {VENDOR_NETWORKD_DIR + "30-br.netdev": netdev("br8", address=NIC_ADDRESS),
          VENDOR_NETWORKD_DIR + "30-br.netdev.d/10-name.conf": "[NetDev]\nName=brA\n",
          RUN_NETWORKD_DIR + "30-br.netdev.d/20-name.conf": "[NetDev]\nName=brB\n",
          VENDOR_NETWORKD_DIR + "30-br.netdev.d/30-name.conf": "[NetDev]\nName=brC\n",
          NETWORKD_DIR + "30-br.netdev.d/30-name.conf": "[NetDev]\nName=br9\nMACAddress=none\n",
          NETWORKD_DIR + "30-br.netdev.d/40-other.conf": "[Bridge]\nName=br8\n"},
         ["br8", "brA", "brB"], {"br9": NETWORKD},
         made_note("br9", "br9", VENDOR_NETWORKD_DIR + "30-br.netdev")
         + address_note("br9", "MACAddress=", VENDOR_NETWORKD_DIR + "30-br.netdev")),
    case("a .netdev shadowed by one of the same name, or masked", enable("br0", "br1", "br2", "br3", "br4", "br5"),
         {VENDOR_NETWORKD_DIR + "30-br.netdev": netdev("br0", address=NIC_ADDRESS),
          NETWORKD_DIR + "30-br.netdev": netdev("br1", address=NIC_ADDRESS),
          VENDOR_NETWORKD_DIR + "40-br.netdev": netdev("br2", address=NIC_ADDRESS),
          NETWORKD_DIR + "40-br.netdev": ("link", "/dev/null"),
          VENDOR_NETWORKD_DIR + "50-br.netdev": netdev("br3", address=NIC_ADDRESS),
          RUN_NETWORKD_DIR + "50-br.netdev": "",
          VENDOR_NETWORKD_DIR + "60-br.netdev": netdev("br4", address=NIC_ADDRESS),
          VENDOR_NETWORKD_DIR + "60-br.netdev.d/10.conf": "[NetDev]\nName=br5\n",
          NETWORKD_DIR + "60-br.netdev.d/10.conf": ("link", "/dev/null")},
         ["br0", "br2", "br3", "br5"], {"br1": NETWORKD, "br4": NETWORKD},
         made_note("br1", "br1", NETWORKD_DIR + "30-br.netdev")
         + made_note("br4", "br4", VENDOR_NETWORKD_DIR + "60-br.netdev")),    # Each file is read once: a fragment that sources its own folder, as
    # Debian's default line does, ends there with a note, and the fragments
    # already read are not read again.
    case("fragments that each source their own folder", enable("eth0", "br0", "br7"),
         {"/etc/network/interfaces": FAN_OUT_LINE, **{FRAGMENTS + "f%d" % i: FAN_OUT_LINE for i in range(8)},
          FRAGMENTS + "f7": FAN_OUT_LINE + bridge("br7", "hwaddress " + NIC_ADDRESS),
          FRAGMENTS + "f3": bridge("br0", "hwaddress " + NIC_ADDRESS) + FAN_OUT_LINE},
         ["eth0"], {"br0": IFUPDOWN, "br7": IFUPDOWN},
         "".join(cycle_note(FRAGMENTS + "f%d" % i) for i in range(8))
         + made_note("br0", "br0", FRAGMENTS + "f3") + made_note("br7", "br7", FRAGMENTS + "f7")),
    # A chain of includes ends at a depth that the stack takes.
    case("a chain of includes", enable("br0", "br1"),
         {"/etc/network/interfaces": "source chain/0\n",
          **{"/etc/network/chain/%d" % i: "source %d\n" % (i + 1) for i in range(100)},
          "/etc/network/chain/63": bridge("br0", "hwaddress " + NIC_ADDRESS) + "source 64\n",
          "/etc/network/chain/64": bridge("br1", "hwaddress " + NIC_ADDRESS)},
         ["br1"], {"br0": IFUPDOWN},
         "nodemark-generator: /etc/network/chain/64 is included 64 files deep: it is left out\n"
         + made_note("br0", "br0", "/etc/network/chain/63")),
    case("a thousand fragments", enable("br0", "br999"),
         {"/etc/network/interfaces": "source-directory interfaces.d\n",
          **{FRAGMENTS + "br%d" % i: bridge("br%d" % i, "hwaddress " + NIC_ADDRESS) for i in range(1000)}},
         [], {"br0": IFUPDOWN, "br999": IFUPDOWN},
         made_note("br0", "br0", FRAGMENTS + "br0") + made_note("br999", "br999", FRAGMENTS + "br999")),
    # What cannot be read as its owner reads it: a note, and the rest read.
    case("files that are no text, or no file, or not there", enable("eth0", "br0", "br1", "br2", "br3", "br4"),
         {"/etc/network/interfaces": "source interfaces.d/*\nsource $(touch /run/ran) fragments\n",
          FRAGMENTS + "a-gone": ("link", "/nonexistent/file"),
          FRAGMENTS + "b-folder": ("folder",),
          FRAGMENTS + "c-fifo": ("fifo",),
          FRAGMENTS + "d-binary": b"\x7fELF\x00\x01\xff\xfe iface br9 inet manual\n\tbridge_ports eth0\n"
                                  b"auto br0\x00 br9\n" + bridge("br0", "hwaddress " + NIC_ADDRESS).encode(),
          FRAGMENTS + "e-long": "#" + "x" * LONG_LINE_MAX + "\n" + bridge("br1", "hwaddress " + NIC_ADDRESS),
          NETWORKD_DIR + "10-long.netdev": netdev("br2", address=NIC_ADDRESS) + "Description=" + "x" * LONG_LINE_MAX,
          NETWORKD_DIR + "20-binary.netdev": "[NetDev]\nName=br3\x00garbage\nKind=bridge\nMACAddress=%s\n" % NIC_ADDRESS,
          NETWORKD_DIR + "30-folder.netdev": ("folder",),
          NETWORKD_DIR + "40-gone.netdev": ("link", "/nonexistent/file")},
         ["br0", "br2", "br4", "eth0"], {"br1": IFUPDOWN, "br3": NETWORKD},
         overlong_note(NETWORKD_DIR + "10-long.netdev", "systemd-networkd refuses the .netdev")
         + nul_note(NETWORKD_DIR + "20-binary.netdev", "systemd-networkd")
         + refused_note(NETWORKD_DIR + "30-folder.netdev", "a folder, not a file")
         + refused_note(NETWORKD_DIR + "40-gone.netdev", "a dangling link")
         + refused_note(FRAGMENTS + "a-gone", "a dangling link")
         + refused_note(FRAGMENTS + "b-folder", "a folder, not a file")
         + refused_note(FRAGMENTS + "c-fifo", "not a file")
         + nul_note(FRAGMENTS + "d-binary", "ifupdown")
         + refusal_note(FRAGMENTS + "d-binary", 1, "misplaced option", False)
         + overlong_note(FRAGMENTS + "e-long", "read whole, as ifupdown reads it")
         + "nodemark-generator: /etc/network/interfaces: cannot expand \"$(touch /run/ran) fragments\" as ifupdown "
           "would (a command substitution): it is left out\n"
         + made_note("br1", "br1", FRAGMENTS + "e-long")
         + made_note("br3", "br3", NETWORKD_DIR + "20-binary.netdev")),
    # A rename line makes its new name; tun, tap and l2tp ignore MACAddress=.
    case("renamed by ifupdown, and kinds without an address of their own", enable("eth1", "lan0", "tap0", "tun0"),
         {"/etc/network/interfaces": "rename eth0=lan0 wlan0=\nauto lan0\niface lan0 inet dhcp\n",
          NETWORKD_DIR + "30-tap.netdev": netdev("tap0", "tap", NIC_ADDRESS),
          NETWORKD_DIR + "31-tun.netdev": netdev("tun0", "tun")},
         ["eth1"], {"lan0": IFUPDOWN, "tap0": NETWORKD, "tun0": NETWORKD},
         made_note("lan0", "lan0", "/etc/network/interfaces")
         + made_note("tap0", "tap0", NETWORKD_DIR + "30-tap.netdev")
         + address_note("tap0", "MACAddress=", NETWORKD_DIR + "30-tap.netdev")
         + made_note("tun0", "tun0", NETWORKD_DIR + "31-tun.netdev")
         + address_note("tun0", "MACAddress=", NETWORKD_DIR + "31-tun.netdev")),
    # NetworkManager's keyfiles: a connection in /run shadows one of the same
    # uuid in /etc; a file that others may read is refused.
    case("NetworkManager's bridges, bonds and VLANs", enable("br0", "bond0", "vlan7", "br1", "br2", "br3", "br4"),
         {NM_DIR + "br0.nmconnection": keyfile("br0", "bridge", "[bridge]", "stp=false"),
          NM_DIR + "bond0.nmconnection": keyfile("bond0", "bond", "[ethernet]", "cloned-mac-address=" + NIC_ADDRESS),
          NM_DIR + "vlan7.nmconnection": keyfile("vlan7", "vlan", "[vlan]", "id=7", "parent=eth0"),
          NM_DIR + "br1.nmconnection": keyfile("br1", "bridge", "[bridge]", "mac-address=" + NIC_ADDRESS),
          NM_DIR + "br2.nmconnection": keyfile("br2", "bridge", uuid="11111111-0000-4000-8000-000000000000"),
          RUN_NM_DIR + "br2.nmconnection": ("private", "[connection]\nuuid=11111111-0000-4000-8000-000000000000\n"
                                            "type=ethernet\ninterface-name=br2\n"),
          NM_DIR + "br3.nmconnection": keyfile("br3", "bridge")[1],
          NM_DIR + "br4.nmconnection~": keyfile("br4", "bridge")},
         ["br2", "br3", "br4"], {i: "NetworkManager.service" for i in ("br0", "bond0", "vlan7", "br1")},
         "nodemark-generator: %sbr3.nmconnection may be read or written by others than root, so NetworkManager "
         "refuses it\n" % NM_DIR
         + made_note("bond0", "bond0", NM_DIR + "bond0.nmconnection")
         + made_note("br0", "br0", NM_DIR + "br0.nmconnection")
         + address_note("br0", "bridge.mac-address", NM_DIR + "br0.nmconnection")
         + made_note("br1", "br1", NM_DIR + "br1.nmconnection")
         + made_note("vlan7", "vlan7", NM_DIR + "vlan7.nmconnection")),
    # A read-only root links nodemark's files into writable storage.
    case("the host name and the services folder linked elsewhere", enable("eth0", "br0"),
         {HOSTNAME: ("link", "../run/persist/hostname"), SERVICES: ("link", "/run/persist/avahi/services"),
          "/run/persist/avahi/services/other.service": "<service-group/>\n",
          "/etc/network/interfaces": bridge("br0", "hwaddress " + NIC_ADDRESS)},
         ["eth0"], {"br0": IFUPDOWN}, made_note("br0", "br0", "/etc/network/interfaces"),
         writable=["/run/persist", "/run/persist/avahi/services"]),
    case("a linked host name whose folder is not there", enable("eth0"),
         {HOSTNAME: ("link", "/run/nowhere/hostname")}, ["eth0"],
         log="nodemark-generator: %s is a link whose folder cannot be found (No such file or directory): nodemark "
             "cannot write through it\n" % HOSTNAME),
]
# Where the generator looks, emptied for each case.
GENERATOR_READS = ("/run", "/usr/lib/systemd/system", "/usr/lib/systemd/network", "/usr/lib/NetworkManager")
# What the generator may run: nothing, as systemd's own generators.
GENERATOR_TOOLS = ()


def run(cmd, **kwargs):
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kwargs)
    return p.returncode, p.stdout


def stage(root, cmake, build_dir):
    """The machine's units first, so that the installed unit overwrites nothing."""
    units = next((d for d in SYSTEM_UNIT_DIRS if os.path.exists(os.path.join(d, "sysinit.target"))), None)
    if units is None:
        return "no systemd unit directory with sysinit.target on this machine"
    shutil.copytree(units, root + os.path.realpath(units), symlinks=True)
    return install_component(cmake, build_dir, root)


def verify(root, instance):
    # Unknown keys and the like are only warnings, so any output is a failure.
    status, out = run(["systemd-analyze", "verify", "--man=no", "--root=" + root, instance])
    problems = ["systemd-analyze: " + line for line in out.splitlines()]
    if status != 0 and not problems:
        problems.append("systemd-analyze exited with status %d" % status)
    return problems


# systemd-analyze judges a unit file without a running systemd from 250 on.
OFFLINE_SECURITY = 250
EXPOSURE = re.compile(r"exposure of ([0-9]+\.[0-9])")


def systemd_version():
    status, out = run(["systemctl", "--version"])
    m = re.match(r"systemd (\d+)", out)
    return int(m.group(1)) if status == 0 and m else 0


def exposure(root, instance):
    """The confinement of the unit, as systemd-analyze rates it, no worse
    than the installed page says."""
    text = gzip.open(os.path.join(root, MAN_PAGE), "rt").read()
    stated = EXPOSURE.search(" ".join(text.split()))
    if not stated:
        return ["%s states no exposure" % MAN_PAGE]
    status, out = run(["systemd-analyze", "security", "--offline=yes", "--root=" + root, "--no-pager", instance])
    rated = re.search(r"Overall exposure level for \S+: ([0-9.]+)", out)
    if status != 0 or not rated:
        return ["systemd-analyze security: status %d:\n%s" % (status, out)]
    print("# systemd-analyze security rates %s %s; %s states %s" % (instance, rated.group(1), MAN_PAGE,
                                                                     stated.group(1)))
    if float(rated.group(1)) > float(stated.group(1)):
        return ["rated %s, above the %s that %s states:\n%s" % (rated.group(1), stated.group(1), MAN_PAGE,
                                                               "\n".join(l for l in out.splitlines() if "✗" in l))]
    return []


def enable_without_instance(root):
    """A bare enable has no interface to name, so it must link nothing, and
    say so: systemd 252 fails, 247 warns."""
    status, out = run(["systemctl", "--root=" + root, "enable", "nodemark@.service"])
    wants = os.path.join(root, WANTS)
    links = sorted(os.listdir(wants)) if os.path.isdir(wants) else []
    problems = compare("links in " + WANTS, [l for l in links if l.startswith("nodemark")], [])
    problems += [] if status != 0 or out else ["systemctl enable nodemark@.service succeeded silently"]
    return problems


def tool_dir(work):
    """A PATH of the tools that the generator may run, and no other."""
    tools = os.path.join(work, "bin")
    os.mkdir(tools)
    for tool in GENERATOR_TOOLS:
        os.symlink(shutil.which(tool), os.path.join(tools, tool))
    return tools


def write_tree(files):
    """Files of text or bytes, or (kind, ...): a link to a target, a FIFO,
    an empty folder, a file that only root may read."""
    for path, text in files.items():
        os.makedirs(os.path.dirname(path), exist_ok=True)
        kind = text[0] if isinstance(text, tuple) else None
        if kind == "link":
            os.symlink(text[1], path)
        elif kind == "fifo":
            os.mkfifo(path)
        elif kind == "folder":
            os.mkdir(path)
        else:
            data = text[1] if kind == "private" else text
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600 if kind == "private" else 0o644)
            with os.fdopen(fd, "wb") as f:
                f.write(data if isinstance(data, bytes) else data.encode())


def generate(staged, links, cmdline, files, out, work):
    """Runs the installed generator, as systemd does at boot, on the
    enablements and network configuration given, into out: its status and
    output, and what it wrote to the kernel's log."""
    namespaces.reset(("/etc",))
    mounted = []
    try:
        for mount_point in GENERATOR_READS:
            if os.path.isdir(mount_point):
                namespaces.mount_tmpfs(mount_point)
                mounted.insert(0, mount_point)
        # What the kernel was booted with, and the kernel's log, which
        # the generator writes to.
        for name, text in (("cmdline", cmdline + "\n"), ("kmsg", "")):
            with open(os.path.join(work, name), "w") as f:
                f.write(text)
            subprocess.run(["mount", "--bind", os.path.join(work, name),
                            "/proc/cmdline" if name == "cmdline" else "/dev/kmsg"], check=True)
            mounted.insert(0, "/proc/cmdline" if name == "cmdline" else "/dev/kmsg")
        write_tree({path: ("link", target) for path, target in links})
        write_tree(files)
        status, stdout, stderr = staged.generator.run([out, out, out], env={"PATH": tool_dir(work)})
        text = (stdout + stderr).decode(errors="replace")
        logged = open(os.path.join(work, "kmsg")).read()
    finally:
        for mount_point in mounted:
            namespaces.umount(mount_point)
    return status, text, logged


def run_generator(staged, links, cmdline, files, physical, made, log, writable):
    with tempfile.TemporaryDirectory() as work:
        out = os.path.join(work, "out")
        os.mkdir(out)
        status, text, logged = generate(staged, links, cmdline, files, out, work)
        got = {os.path.relpath(path, out): data for path, data in snapshot(out).items() if data is not None}
    physical, made_list = sorted(physical), sorted(made)
    expected = instance_drop_ins(physical, made, writable)
    for instance in physical + made_list:
        expected.update(device_drop_in(instance, staged.bound, made.get(instance)))
    # The kernel's log takes each note with its priority.
    return (compare("status and output", (status, text), (0, "")) + compare("drop-ins", got, expected)
            + compare("notes in the kernel's log", logged.replace("<5>", ""), log))


# ifupdown's unit, with the ordering that Debian gives it, for a staging
# root on a machine without ifupdown.
NETWORKING_SERVICE = """[Unit]
Description=Raise network interfaces
DefaultDependencies=no
Wants=network.target ifupdown-pre.service
After=local-fs.target network-pre.target apparmor.service systemd-sysctl.service systemd-modules-load.service ifupdown-pre.service
Before=network.target shutdown.target network-online.target
Conflicts=shutdown.target

[Service]
Type=oneshot
ExecStart=/bin/true
RemainAfterExit=true
"""
# A NIC and a bridge over it, enabled beside the network configuration's
# unit, for each configuration.
ORDERING_CASES = [
    ("ifupdown", IFUPDOWN, {"/etc/network/interfaces": RPI_INTERFACES + "allow-hotplug eth0\niface eth0 inet manual\n",
                            "/etc/network/interfaces.d/br0": bridge("br0", "hwaddress " + NIC_ADDRESS)}),
    ("systemd-networkd", NETWORKD, {NETWORKD_DIR + "30-br0.netdev": netdev("br0", address=NIC_ADDRESS)}),
]


def ordering(staged, network_unit, files):
    """systemd's own loading of the drop-ins generated for a NIC and a
    made interface, with every unit of the boot: the transaction that
    starts multi-user.target has no ordering cycle, and each instance and
    device unit verifies clean."""
    root = staged.root
    units = os.path.join(root, "usr/lib/systemd/system")
    if not os.path.exists(os.path.join(units, network_unit)):
        if network_unit != IFUPDOWN:
            return None, "no %s on this machine" % network_unit
        with open(os.path.join(units, network_unit), "w") as f:
            f.write(NETWORKING_SERVICE)
    instances = ["nodemark@eth0.service", "nodemark@br0.service"]
    links = [(os.path.join(root, WANTS, unit), "/" + UNIT if unit.startswith("nodemark@") else
              "/usr/lib/systemd/system/" + unit) for unit in instances + [network_unit]]
    # The generator's output, where systemd-analyze finds it in the root:
    # a folder of drop-ins like the generator's own.
    out = os.path.join(root, "run/systemd/system")
    os.makedirs(out)
    try:
        with tempfile.TemporaryDirectory() as work:
            status, text, _ = generate(staged, enable("eth0", "br0"), "", files, out, work)
        problems = compare("the generator's status and output", (status, text), (0, ""))
        write_tree({path: ("link", target) for path, target in links})
        made = os.path.join(out, "sys-subsystem-net-devices-br0.device.d/50-nodemark.conf")
        if network_unit.encode() not in (namespaces.read_file(made) or b""):
            problems.append("the bridge's device is not ordered after %s: %r" % (network_unit, namespaces.read_file(made)))
        status, out_text = run(["systemd-analyze", "verify", "--man=no", "--root=" + root, "multi-user.target"])
        problems += ["systemd-analyze verify multi-user.target: " + line
                     for line in out_text.splitlines() if "cycle" in line]
        for unit in instances + ["sys-subsystem-net-devices-eth0.device", "sys-subsystem-net-devices-br0.device"]:
            problems += verify(root, unit)
        return problems, None
    finally:
        shutil.rmtree(out)
        for path, _ in links:
            os.unlink(path)


def man_page_states_bound(staged):
    """The installed page gives the bound that this build configured."""
    text = gzip.open(os.path.join(staged.root, MAN_PAGE), "rt").read()
    sentence = "%d seconds" % staged.bound
    return [] if sentence in text else ["%s does not say %r" % (MAN_PAGE, sentence)]


def man_page_names_installed(root, build_dir):
    """The installed page's FILES name the unit and the generator by the
    paths where the build installed them, whatever folders it was
    configured with."""
    lines = gzip.open(os.path.join(root, MAN_PAGE), "rt").read().splitlines()
    problems = []
    for path in (unit_path(build_dir), generator_path(build_dir)):
        if not os.path.exists(os.path.join(root, path)):
            problems.append("nothing installed at /%s" % path)
        if ".It Pa /" + path not in lines:
            problems.append("%s names no /%s in FILES" % (MAN_PAGE, path))
    return problems


def unit_seconds(root, key):
    """A time span of the installed unit, a plain number of seconds, or
    None where the unit does not set it."""
    text = open(os.path.join(root, UNIT)).read()
    m = re.search(r"^%s=(\S*)$" % key, text, re.M)
    return int(m.group(1)) if m and m.group(1).isdigit() else None


# systemd's own bounds that the holds count: systemd-networkd's and
# NetworkManager's starts (DefaultTimeoutStartSec=), ifupdown-pre.service's
# wait for udev, and networking.service's start in Debian's unit.
NETWORKD_START, NETWORKMANAGER_START, IFUPDOWN_SETTLE, IFUPDOWN_START = 90, 90, 180, 300
# After its start times out, systemd waits TimeoutStopSec= after SIGTERM,
# after SIGKILL, and after each of the two signals to what is left.
STOP_WAITS = 4


def holds(device, start, stop):
    """The page's statements of the bounds, each a pattern whose number is
    the seconds stated, with the number that the installed unit and
    generator give: an instance's run, and the holds on Avahi."""
    run = start + STOP_WAITS * stop
    nic = device + run
    return [
        ("the run's bound", r"has not ended (\d+) seconds after it started", start),
        ("the wait after each signal", r"(\d+) seconds after each", stop),
        ("an instance's whole run", r"at most (\d+) seconds after its start", run),
        ("one NIC's instance", r"\.It One instance, of a NIC:[^.]*?(\d+) seconds", nic),
        ("each further instance", r"\.It Each further instance[^\n]*\n(\d+) seconds more", run),
        ("a made interface of systemd-networkd", r"systemd-networkd makes, beside one NIC's:[^.]*?(\d+) seconds",
         2 * nic + NETWORKD_START),
        ("a made interface of NetworkManager", r"NetworkManager makes, beside one NIC's:[^.]*?(\d+) seconds",
         2 * nic + NETWORKMANAGER_START),
        ("a made interface of ifupdown", r"ifupdown makes, beside one NIC's:[^.]*?(\d+) seconds",
         max(nic, IFUPDOWN_SETTLE) + IFUPDOWN_START + nic),
    ]


def man_page_states_holds(staged):
    """Every instance's run is bounded, and the installed page's holds are
    upper bounds that count the waits and the runs of the instances, as
    the installed unit and generator set them."""
    root = staged.root
    start, stop = unit_seconds(root, "TimeoutStartSec"), unit_seconds(root, "TimeoutStopSec")
    if start is None or stop is None:
        return ["%s bounds no run: TimeoutStartSec=%s, TimeoutStopSec=%s" % (UNIT, start, stop)]
    text = gzip.open(os.path.join(root, MAN_PAGE), "rt").read()
    problems = []
    for what, pattern, expected in holds(staged.bound, start, stop):
        stated = [int(n) for n in re.findall(pattern, text)]
        problems += compare("%s in %s (%s)" % (what, MAN_PAGE, pattern), stated, [expected])
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--cmake", default="cmake")
    add_emulator_argument(parser)
    args = parser.parse_args()
    require_emulator(args)
    namespaces.enter(mounts=("/etc",))
    namespaces.prepare()
    results = Results()
    with tempfile.TemporaryDirectory(prefix="nodemark-unit-") as root:
        why = stage(root, args.cmake, args.build_dir)
        if why:
            results.check("staging root", [why])
            results.finish()
        for instance in INSTANCES:
            results.check("systemd-analyze verify " + instance, verify(root, instance))
        results.check("enabling the template without an interface links nothing", enable_without_instance(root))
        version = systemd_version()
        if version >= OFFLINE_SECURITY:
            results.run("the unit's exposure", exposure, root, INSTANCES[0])
        else:
            results.skip("the unit's exposure", "systemd %d on this machine; systemd-analyze security judges a "
                         "unit file offline from %d on" % (version, OFFLINE_SECURITY))
        generator = Program(os.path.join(root, generator_path(args.build_dir)), args.emulator,
                            libc_version=args.libc_version)
        staged = Staged(root, generator, generator_bound(args.build_dir))
        for name, *case in GENERATOR_CASES:
            results.run("generator: " + name, run_generator, staged, *case)
        for name, network_unit, files in ORDERING_CASES:
            try:
                problems, why = ordering(staged, network_unit, files)
            except Exception as e:
                problems, why = ["the harness raised: %r" % e], None
            if why:
                results.skip("systemd orders a NIC and a bridge of " + name, why)
            else:
                results.check("systemd orders a NIC and a bridge of " + name + " without a cycle", problems)
        results.run("nodemark.8 states the bound", man_page_states_bound, staged)
        results.run("nodemark.8 names the installed unit and generator", man_page_names_installed, root,
                    args.build_dir)
        results.run("nodemark.8 states the holds, the instances' runs counted", man_page_states_holds, staged)
    results.finish()


if __name__ == "__main__":
    main()
