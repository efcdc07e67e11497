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
import gzip
import os
import re
import shutil
import subprocess
import tempfile

from kit import namespaces
from kit.namespaces import snapshot
from kit.nodemark import generator_bound
from kit.results import Results, compare

SYSTEM_UNIT_DIRS = ("/usr/lib/systemd/system", "/lib/systemd/system")
WANTS = "etc/systemd/system/multi-user.target.wants"

INSTANCES = ("nodemark@eth0.service", "nodemark@br\\x2dlan.service")
UNIT = "usr/lib/systemd/system/nodemark@.service"
GENERATOR = "usr/lib/systemd/system-generators/nodemark-generator"
MAN_PAGE = "usr/share/man/man8/nodemark.8.gz"


def bound_of(root):
    """The generator's bound, in seconds, as installed."""
    return generator_bound(os.path.join(root, GENERATOR))


def device_drop_in(instance, bound, made=False):
    """The bound of the wait, from udev's trigger, or from the network's
    start for an interface that the network configuration makes."""
    after = b"systemd-udev-trigger.service" + (b" network-pre.target" if made else b"")
    return {"sys-subsystem-net-devices-%s.device.d/50-nodemark.conf" % instance:
            b"[Unit]\nAfter=%s\nJobRunningTimeoutSec=%d\n" % (after, bound)}


BEFORE_NETWORK = b"Wants=network-pre.target\nBefore=network-pre.target dhcpcd.service\n"


def instance_drop_ins(physical, made):
    """What the instances get: the physical ones the network's wait, all of
    them their turn, one after the other, the physical ones first."""
    drop_ins, previous = {}, None
    for instance in physical + made:
        text = b"[Unit]\n" + (BEFORE_NETWORK if instance in physical else b"")
        if previous:
            text += b"After=nodemark@%s.service\n" % previous.encode()
        drop_ins["nodemark@%s.service.d/50-nodemark.conf" % instance] = text
        previous = instance
    return drop_ins


# The generator's cases: the enablements (a link's path and where it
# points, or the kernel command line), configuration files of the network,
# the instances for interfaces that come by a driver and those that the
# network configuration makes, and the log's lines.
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


def made_note(interface, instance, source):
    return ("nodemark-generator: %s is made by the network configuration (%s), so nodemark@%s.service names "
            "the board only once the network has started\n" % (interface, source, instance))


GENERATOR_CASES = [
    ("nothing enabled", [], "", {}, [], [], ""),
    ("the NIC", [(ETC_WANTS + "nodemark@end0.service", TEMPLATE)], "", {}, ["end0"], [], ""),
    ("two, in the order of their names", [
        (ETC_WANTS + "nodemark@eth1.service", TEMPLATE),
        ("/etc/systemd/system/network-pre.target.requires/nodemark@br\\x2dlan.service", TEMPLATE)], "", {},
     ["br\\x2dlan", "eth1"], [], ""),
    ("every place of an enablement", [
        ("/run/systemd/system/multi-user.target.wants/nodemark@eth0.service", TEMPLATE),
        ("/usr/lib/systemd/system/multi-user.target.wants/nodemark@eth1.service", "../nodemark@.service"),
        ("/usr/lib/systemd/system/multi-user.target.upholds/nodemark@eth2.service", TEMPLATE),
        ("/etc/systemd/system/multi-user.target.wants/nodemark@eth0.service", TEMPLATE)],
     "quiet systemd.wants=nodemark@usb0.service systemd.wants=avahi-daemon.service root=/dev/mmcblk3", {},
     ["eth0", "eth1", "eth2", "usb0"], [], ""),
    ("other units and a dangling link", [
        (ETC_WANTS + "avahi-daemon.service", "/usr/lib/systemd/system/avahi-daemon.service"),
        (ETC_WANTS + "nodemark@wlan0.service", "/nonexistent")], "", {}, ["wlan0"], [], ""),
    ("a bridge of systemd-networkd's", [
        (ETC_WANTS + "nodemark@end0.service", TEMPLATE), (ETC_WANTS + "nodemark@br0.service", TEMPLATE)], "",
     {"/usr/lib/systemd/network/30-br0.netdev": NETDEV_BR0,
      "/etc/systemd/network/20-board.network": "[Match]\nName=br0\n[Network]\nDHCP=ipv4\n"},
     ["end0"], ["br0"], made_note("br0", "br0", "/usr/lib/systemd/network/30-br0.netdev")),
    ("bridges, bonds and VLANs of ifupdown's", [
        (ETC_WANTS + "nodemark@" + i + ".service", TEMPLATE)
        for i in ("eth0", "br\\x2dlan", "bond0", "eth0.10", "vlan20", "wlan0")], "",
     {"/etc/network/interfaces": INTERFACES, "/etc/network/interfaces.d/bridges": INTERFACES_D},
     ["eth0", "wlan0"], ["bond0", "br\\x2dlan", "eth0.10", "vlan20"],
     "".join(made_note(i, e, "/etc/network/interfaces.d/bridges") for i, e in
             (("bond0", "bond0"), ("br-lan", "br\\x2dlan"), ("eth0.10", "eth0.10"), ("vlan20", "vlan20")))),
]
# Where the generator looks, emptied for each case.
GENERATOR_READS = ("/run", "/usr/lib/systemd/system", "/usr/lib/systemd/network")


def run(cmd, **kwargs):
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kwargs)
    return p.returncode, p.stdout


def stage(root, cmake, build_dir):
    """The machine's units first, so that the installed unit overwrites nothing."""
    units = next((d for d in SYSTEM_UNIT_DIRS if os.path.exists(os.path.join(d, "sysinit.target"))), None)
    if units is None:
        return "no systemd unit directory with sysinit.target on this machine"
    shutil.copytree(units, root + os.path.realpath(units), symlinks=True)
    status, out = run([cmake, "--install", build_dir, "--component", "nodemark"],
                      env=dict(os.environ, DESTDIR=root))
    if status != 0:
        return "cmake --install failed:\n" + out
    return None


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
    """A bare enable has no interface to name, so it must fail and link
    nothing."""
    status, out = run(["systemctl", "--root=" + root, "enable", "nodemark@.service"])
    wants = os.path.join(root, WANTS)
    links = sorted(os.listdir(wants)) if os.path.isdir(wants) else []
    problems = compare("links in " + WANTS, [l for l in links if l.startswith("nodemark")], [])
    problems += [] if status != 0 else ["systemctl enable nodemark@.service succeeded: " + out]
    return problems


def run_generator(root, links, cmdline, files, physical, made, log):
    namespaces.reset(("/etc",))
    with tempfile.TemporaryDirectory() as work:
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
            for path, target in links:
                os.makedirs(os.path.dirname(path), exist_ok=True)
                os.symlink(target, path)
            for path, text in files.items():
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w") as f:
                    f.write(text)
            out = os.path.join(work, "out")
            os.mkdir(out)
            status, text = run([os.path.join(root, GENERATOR), out, out, out])
            logged = open(os.path.join(work, "kmsg")).read()
        finally:
            for mount_point in mounted:
                namespaces.umount(mount_point)
        expected = instance_drop_ins(physical, made)
        for instance in physical + made:
            expected.update(device_drop_in(instance, bound_of(root), instance in made))
        got = {os.path.relpath(path, out): data for path, data in snapshot(out).items() if data is not None}
        # The kernel's log takes each note with its priority.
        return (compare("status and output", (status, text), (0, "")) + compare("drop-ins", got, expected)
                + compare("notes in the kernel's log", logged.replace("<5>", ""), log))


def man_page_states_bound(root):
    """The installed page gives the bound that this build configured."""
    text = gzip.open(os.path.join(root, MAN_PAGE), "rt").read()
    sentence = "%d seconds" % bound_of(root)
    return [] if sentence in text else ["%s does not say %r" % (MAN_PAGE, sentence)]


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--cmake", default="cmake")
    args = parser.parse_args()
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
        results.check("enabling the template without an interface fails", enable_without_instance(root))
        version = systemd_version()
        if version >= OFFLINE_SECURITY:
            results.run("the unit's exposure", exposure, root, INSTANCES[0])
        else:
            results.skip("the unit's exposure", "systemd %d on this machine; systemd-analyze security judges a "
                         "unit file offline from %d on" % (version, OFFLINE_SECURITY))
        for name, *case in GENERATOR_CASES:
            results.run("generator: " + name, run_generator, root, *case)
        results.run("nodemark.8 states the bound", man_page_states_bound, root)
    results.finish()


if __name__ == "__main__":
    main()
