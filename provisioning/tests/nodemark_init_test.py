#!/usr/bin/env python3
"""Checks the installed init script of SysV init and BusyBox init.

The nodemark component is installed with DESTDIR into a staging root.  In
private namespaces, with tmpfs over /etc, /sys/class/net and /run, the
script runs as a black box under dash with the machine's tools, and under
BusyBox's sh with nothing but BusyBox's applets on its PATH; a stand-in for
nodemark, laid over the path that the script names, records each run and
names the board as nodemark would.  Then insserv orders the script among
Debian's own, and systemd's sysv-generator shows that the package's mask
keeps it from making a unit of the script."""

import argparse
import glob
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time

from kit import namespaces
from kit.nodemark import configured, install_component
from kit.results import Results, compare

DEFAULTS = "/etc/default/nodemark"
RECORD = "/run/nodemark"
CALLS = "/run/stand-in-calls"
SANDBOX = namespaces.SANDBOX_HOSTNAME.encode()

# The stand-in: the interface bad0 has no address, as nodemark reports it;
# any other names the board after it.
STAND_IN = """#!/bin/sh
echo "$*" >>%s
case $2 in
bad0)
	echo "error: no six-octet MAC address in /sys/class/net/$2/address" >&2
	exit 2 ;;
esac
# sethostname(2): a plain user's namespace may not write /proc/sys.
hostname "Quenlark-$2"
""" % CALLS

# Debian's own LSB headers, as ifupdown (Debian 12) and avahi-daemon
# (Debian 11; Debian 12's package has no init script) ship them.
NETWORKING = """#!/bin/sh
### BEGIN INIT INFO
# Provides:          networking ifupdown
# Required-Start:    mountkernfs $local_fs urandom
# Required-Stop:     $local_fs
# Default-Start:     S
# Default-Stop:      0 6
# Short-Description: Raise network interfaces.
# Description:       Prepare /run/network directory, ifstate file and raise network interfaces, or take them down.
### END INIT INFO
"""
AVAHI_DAEMON = """#!/bin/sh
### BEGIN INIT INFO
# Provides:          avahi avahi-daemon
# Required-Start:    $remote_fs dbus
# Required-Stop:     $remote_fs dbus
# Should-Start:\t     $syslog
# Should-Stop:       $syslog
# Default-Start:     2 3 4 5
# Default-Stop:      0 1 6
# Short-Description: Avahi mDNS/DNS-SD Daemon
# Description:       Zeroconf daemon for configuring your network
#                    automatically
### END INIT INFO
"""

GENERATOR_DIRS = ("/lib/systemd/system-generators", "/usr/lib/systemd/system-generators")


def waiting(iface, bound):
    return b"nodemark: waiting up to %d s for %s\n" % (bound, iface.encode())


def gave_up(iface, bound):
    return waiting(iface, bound) + b"nodemark: %s did not appear within %d s; going on without it\n" % (
        iface.encode(), bound)


NO_INTERFACE = b"nodemark: no interface in NODEMARK_INTERFACES of /etc/default/nodemark; the board keeps its name\n"
NOT_YET = b"nodemark: has not named the board since it booted\n"


def named(name, iface):
    return b"nodemark: named the board %s after %s\n" % (name, iface)


def defaults(interfaces, wait=1):
    return ('NODEMARK_INTERFACES="%s"\nNODEMARK_WAIT=%s\n' % (interfaces, wait)).encode()


# (name, the defaults file: bytes, None for none, or "installed"; the
# interfaces there from the start; (interface, seconds) of one that comes
# late; the steps, each (action, status, stdout, stderr); the stand-in's
# calls; the host name after; the seconds that the first step may take:
# a wait's bound, and what a loaded machine may add to it).
CASES = [
    ("no defaults file", None, [], None,
     [("start", 0, b"", NO_INTERFACE), ("status", 3, NOT_YET, b"")], [], SANDBOX, (0, 5)),
    ("the installed defaults name no interface", "installed", ["eth0"], None,
     [("start", 0, b"", NO_INTERFACE)], [], SANDBOX, (0, 5)),
    ("an interface that is there", defaults("eth0"), ["eth0"], None,
     [("start", 0, b"", b""), ("status", 0, named(b"Quenlark-eth0", b"eth0"), b"")],
     ["-i eth0"], b"Quenlark-eth0", (0, 5)),
    ("several: each in turn, the last one's name stays", defaults(" eth0\twlan0 "), ["eth0", "wlan0"], None,
     [("start", 0, b"", b""), ("status", 0, named(b"Quenlark-wlan0", b"wlan0"), b"")],
     ["-i eth0", "-i wlan0"], b"Quenlark-wlan0", (0, 5)),
    ("an interface that comes late", defaults("eth1", 5), [], ("eth1", 0.6),
     [("start", 0, b"", waiting("eth1", 5))], ["-i eth1"], b"Quenlark-eth1", (0.6, 3)),
    ("a missing interface: given up at the bound, the board keeps its name", defaults("eth9", 2), ["eth0"], None,
     [("start", 1, b"", gave_up("eth9", 2)), ("status", 3, NOT_YET, b"")], [], SANDBOX, (2, 3.5)),
    ("missing ones share one bound; the one there names the board", defaults("eth8 eth9 eth0", 2), ["eth0"], None,
     [("start", 1, b"", gave_up("eth8", 2) + gave_up("eth9", 2)),
      ("status", 0, named(b"Quenlark-eth0", b"eth0"), b"")],
     ["-i eth0"], b"Quenlark-eth0", (2, 3.5)),
    ("nodemark fails: its own message, status 1", defaults("bad0"), ["bad0"], None,
     [("start", 1, b"", b"error: no six-octet MAC address in /sys/class/net/bad0/address\n"),
      ("status", 3, NOT_YET, b"")], ["-i bad0"], SANDBOX, (0, 5)),
    ("a pattern is a name, not expanded", defaults("eth*"), ["eth0"], None,
     [("start", 1, b"", gave_up("eth*", 1))], [], SANDBOX, (1, 2.5)),
    ("a wait that is not a number", defaults("eth0", "soon"), ["eth0"], None,
     [("start", 0, b"",
       b"nodemark: NODEMARK_WAIT of /etc/default/nodemark is not a number of seconds: soon; waiting %d s\n")],
     ["-i eth0"], b"Quenlark-eth0", (0, 5)),
    ("stop does nothing", defaults("eth0"), ["eth0"], None,
     [("stop", 0, b"", b""), ("status", 3, NOT_YET, b"")], [], SANDBOX, (0, 5)),
    ("restart and force-reload start again", defaults("eth0"), ["eth0"], None,
     [("restart", 0, b"", b""), ("force-reload", 0, b"", b""), ("stop", 0, b"", b""),
      ("status", 0, named(b"Quenlark-eth0", b"eth0"), b"")],
     ["-i eth0", "-i eth0"], b"Quenlark-eth0", (0, 5)),
    ("status once the name was changed", defaults("eth0"), ["eth0"], None,
     [("start", 0, b"", b""), ("rename", 0, b"", b""),
      ("status", 3, b"nodemark: named the board Quenlark-eth0 after eth0, but its host name is now renamed\n", b"")],
     ["-i eth0"], b"renamed", (0, 5)),
    ("optional actions that it lacks", defaults("eth0"), ["eth0"], None,
     [("reload", 3, b"", b"nodemark: reload is not implemented\n"),
      ("try-restart", 3, b"", b"nodemark: try-restart is not implemented\n")], [], SANDBOX, (0, 5)),
    ("an unknown action, or none", defaults("eth0"), ["eth0"], None,
     [("frobnicate", 2, b"", b"usage"), ("", 2, b"", b"usage")], [], SANDBOX, (0, 5)),
]


def applets_only(work):
    """A PATH of BusyBox's applets and nothing else."""
    busybox = shutil.which("busybox")
    if busybox is None:
        return None
    path = os.path.join(work, "applets")
    os.mkdir(path)
    listed = subprocess.run([busybox, "--list"], stdout=subprocess.PIPE, text=True, check=True).stdout.split()
    for applet in listed:
        os.symlink(busybox, os.path.join(path, applet))
    return path


def lay_over(program, work):
    """Lays the stand-in over the installed program's path: an overlay of the
    folder, so that the machine's own files there stay in sight."""
    folder = os.path.dirname(program)
    lower = os.path.join(work, "stand-in")
    os.mkdir(lower)
    with open(os.path.join(lower, os.path.basename(program)), "w") as f:
        f.write(STAND_IN)
    os.chmod(os.path.join(lower, os.path.basename(program)), 0o755)
    p = subprocess.run(["mount", "-t", "overlay", "-o", "lowerdir=%s:%s" % (lower, folder), "kit-stand-in", folder],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return None if p.returncode == 0 else "cannot lay the stand-in over %s: %s" % (folder, p.stdout.strip())


def run_case(script, shell, path, installed_defaults, wait, case):
    _, defaults_file, present, late, steps, calls, hostname, seconds = case
    namespaces.reset(("/etc", "/sys/class/net", "/run"))
    if defaults_file is not None:
        namespaces.write_file(DEFAULTS, installed_defaults if defaults_file == "installed" else defaults_file)
    for iface in present:
        os.mkdir(os.path.join("/sys/class/net", iface))
    timer = None
    if late:
        timer = threading.Timer(late[1], os.mkdir, [os.path.join("/sys/class/net", late[0])])
        timer.start()
    problems = []
    env = {"PATH": path}
    try:
        for n, (action, status, stdout, stderr) in enumerate(steps):
            if action == "rename":
                socket.sethostname("renamed")
                continue
            start = time.monotonic()
            p = subprocess.run(shell + [script] + ([action] if action else []), stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, env=env, cwd="/sys/class/net", timeout=30)
            took = time.monotonic() - start
            if stderr == b"usage":
                stderr = b"Usage: %s {start|stop|restart|force-reload|status}\n" % script.encode()
            elif b"%d" in stderr:
                stderr = stderr % wait
            problems += compare("%s: status, stdout, stderr" % (action or "no action"),
                                (p.returncode, p.stdout, p.stderr), (status, stdout, stderr))
            if n == 0 and not seconds[0] <= took <= seconds[1]:
                problems.append("%s took %.2f s, not %g to %g s" % (action, took, seconds[0], seconds[1]))
    finally:
        if timer:
            timer.join()
    made = namespaces.read_file(CALLS)
    problems += compare("nodemark's runs", made.decode().splitlines() if made else [], calls)
    problems += compare("host name", namespaces.hostname(), hostname)
    return problems


def insserv_order(script, config):
    """insserv, as update-rc.d calls it, on the script beside Debian's
    networking and avahi-daemon scripts: nodemark starts in rcS.d before
    networking, which provides $network, and so before avahi-daemon of
    rc2.d.  Required services of theirs that are not here (mountkernfs,
    dbus) are ignored (-f), as update-rc.d does without initscripts."""
    namespaces.reset(("/etc",))
    namespaces.write_file("/etc/insserv.conf", config)
    with open(script, "rb") as f:
        namespaces.write_file("/etc/init.d/nodemark", f.read(), 0o755)
    namespaces.write_file("/etc/init.d/networking", NETWORKING.encode(), 0o755)
    namespaces.write_file("/etc/init.d/avahi-daemon", AVAHI_DAEMON.encode(), 0o755)
    # Debian's scripts are enabled first, then nodemark, as the package's
    # update-rc.d call enables it.
    first = subprocess.run(["insserv", "-f", "networking", "avahi-daemon"], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True)
    p = subprocess.run(["insserv", "-f", "nodemark"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    problems = compare("insserv's status", (first.returncode, p.returncode), (0, 0))
    problems += ["insserv: " + line for line in p.stdout.splitlines() if "nodemark" in line]

    def links(level):
        d = "/etc/rc%s.d" % level
        return sorted(os.listdir(d)) if os.path.isdir(d) else []

    # Scripts of one number start side by side.
    number = {link[3:]: int(link[1:3]) for link in links("S") if link.startswith("S")}
    if number.get("nodemark", 99) >= number.get("networking", 0):
        problems.append("rcS.d does not start nodemark before networking: %s" % links("S"))
    if "nodemark" in " ".join(links(2)) or not any(link.endswith("avahi-daemon") for link in links(2)):
        problems.append("rc2.d: expected avahi-daemon and no nodemark: %s" % links(2))
    stops = [link for level in "0126" for link in links(level) if "nodemark" in link]
    problems += compare("stop links of nodemark", stops, [])
    # insserv's own record of the order.
    boot = namespaces.read_file("/etc/init.d/.depend.boot") or b""
    needs = re.search(rb"^networking:(.*)$", boot, re.M)
    if not needs or b"nodemark" not in needs.group(1).split():
        problems.append("insserv's .depend.boot does not make networking wait for nodemark: %r" % boot)
    return problems


def sysv_generator(generator, root, work):
    """systemd's sysv-generator, given the staging root's init scripts and
    units: with the package's mask it makes no unit of the script; nor
    once the package is removed and its script, a conffile, left not
    executable without the mask; with an executable script and no mask it
    does, and so those two are what keep nodemark from running twice."""
    script = glob.glob(os.path.join(root, "etc/init.d/*"))[0]
    name = os.path.basename(script)
    unit_dir = os.path.join(root, "usr/lib/systemd/system")
    mask = os.path.join(unit_dir, name + ".service")
    if not os.path.islink(mask) or os.readlink(mask) != "/dev/null":
        return ["no mask %s -> /dev/null in the staging root" % os.path.relpath(mask, root)]
    os.rename(mask, mask + ".away")
    problems = []
    try:
        for state, masked, mode, expected in (("installed", True, 0o755, []),
                                              ("removed, not purged", False, 0o644, []),
                                              ("without the mask", False, 0o755, [name + ".service"])):
            if masked:
                os.rename(mask + ".away", mask)
            os.chmod(script, mode)
            out = os.path.join(work, "generated-" + state.replace(" ", "-").replace(",", ""))
            os.mkdir(out)
            try:
                p = subprocess.run([generator, out, out, out], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                   text=True, env=dict(os.environ, SYSTEMD_LOG_TARGET="console",
                                                       SYSTEMD_SYSVINIT_PATH=os.path.join(root, "etc/init.d"),
                                                       SYSTEMD_SYSVRCND_PATH=os.path.join(root, "etc"),
                                                       SYSTEMD_UNIT_PATH=unit_dir))
            finally:
                if masked:
                    os.rename(mask, mask + ".away")
            made = sorted(os.path.relpath(os.path.join(d, f), out) for d, _, files in os.walk(out) for f in files)
            problems += compare("%s: generator's status" % state, p.returncode, 0)
            problems += compare("%s: units made" % state, made, expected)
    finally:
        os.rename(mask + ".away", mask)
        os.chmod(script, 0o755)
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--cmake", default="cmake")
    args = parser.parse_args()
    namespaces.enter(mounts=("/etc", "/sys/class/net", "/run"))
    insserv_config = namespaces.read_file("/etc/insserv.conf")
    results = Results()
    with tempfile.TemporaryDirectory(prefix="nodemark-init-") as work:
        root = os.path.join(work, "root")
        why = install_component(args.cmake, args.build_dir, root)
        if why:
            results.check("staging root", [why])
            results.finish()
        scripts = glob.glob(os.path.join(root, "etc/init.d/*"))
        if not scripts:
            results.skip("init script", "the build does not install it (KIT_INIT_SCRIPT=OFF)")
            results.finish()
        script = scripts[0]
        with open(os.path.join(root, DEFAULTS.lstrip("/")), "rb") as f:
            installed_defaults = f.read()
        wait = int(configured(script, "NODEMARK_WAIT"))

        generator = next((os.path.join(d, "systemd-sysv-generator") for d in GENERATOR_DIRS
                          if os.access(os.path.join(d, "systemd-sysv-generator"), os.X_OK)), None)
        if generator:
            results.run("systemd's sysv-generator makes no unit of the script, installed or removed", sysv_generator,
                        generator, root, work)
        else:
            results.skip("systemd's sysv-generator", "systemd-sysv-generator is not installed (tools/setup.sh)")

        namespaces.prepare()
        if insserv_config is None or shutil.which("insserv") is None:
            results.skip("insserv's order", "insserv is not installed (run tools/setup.sh as root)")
        else:
            results.run("insserv: before networking ($network) and avahi-daemon", insserv_order, script,
                        insserv_config)

        why = lay_over(configured(script, "NODEMARK"), work)
        if why:
            results.skip("the script's cases", why)
            results.finish()
        shells = [("dash", ["dash"], os.environ["PATH"])]
        applets = applets_only(work)
        if applets:
            shells.append(("busybox sh, applets only", [os.path.join(applets, "sh")], applets))
        else:
            results.skip("busybox sh", "busybox is not installed (run tools/setup.sh as root)")
        if shutil.which("dash") is None:
            shells.pop(0)
            results.skip("dash", "dash is not installed")
        for label, shell, path in shells:
            for case in CASES:
                results.run("%s: %s" % (label, case[0]), run_case, script, shell, path, installed_defaults, wait,
                            case)
    results.finish()


if __name__ == "__main__":
    main()
