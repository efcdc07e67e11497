#!/usr/bin/env python3
"""Checks the installed init script of SysV init and BusyBox init.

The nodemark component is installed with DESTDIR into a staging root.  In
private namespaces, with tmpfs over /etc, /sys/class/net and /run, the
script runs as a black box under dash with the machine's tools, and under
BusyBox's sh with nothing but BusyBox's applets on its PATH; a stand-in for
nodemark, laid over the path that the script names, records each run and
names the board as nodemark would, or fails, or blocks.  The script's
sleep is a slow board's, so that the time the script takes tells a bound
counted by the clock from one counted in polls.  Where FUSE can be mounted,
a hung bus that holds the stand-in past SIGKILL is one too (kit.stuck_fuse).
Then insserv orders the script among scripts that provide what its header
names, and systemd's sysv-generator shows that the package's mask keeps it
from making a unit of the script."""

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

from kit import namespaces, stuck_fuse
from kit.nodemark import configured, install_component
from kit.results import Results, compare

DEFAULTS = "/etc/default/nodemark"
RECORD = "/run/nodemark"
CALLS = "/run/stand-in-calls"
# A FIFO that no one writes to: opening it blocks, as nodemark's read of an
# input path that is one would.
NEVER = "/run/never"
SANDBOX = namespaces.SANDBOX_HOSTNAME.encode()
# Where the harness's step HANG mounts a file system that takes every
# request and answers none: a read there outlives SIGKILL.
STUCK = "/run/stuck"
HANG = "hang the bus"

# The stand-in: the interface bad0 has no address, as nodemark reports it;
# on hang0 it blocks, on deaf0 it blocks and ignores SIGTERM, on stuck0 it
# blocks where even SIGKILL does not end it; any other names the board
# after it.
STAND_IN = """#!/bin/sh
echo "$*" >>%s
case $2 in
bad0)
	echo "error: no six-octet MAC address in /sys/class/net/$2/address" >&2
	exit 2 ;;
hang0)
	read -r _ <%s || exit 1 ;;
deaf0)
	trap '' TERM
	read -r _ <%s || exit 1 ;;
stuck0)
	# Its streams let go first: the harness reads the script's to their end.
	exec >/dev/null 2>&1
	read -r _ <%s/file || exit 1 ;;
esac
# sethostname(2): a plain user's namespace may not write /proc/sys.
hostname "Quenlark-$2"
""" % (CALLS, NEVER, NEVER, STUCK)

# A slow board's sleep, ahead of the real one on the script's PATH: each
# takes a tenth of a second longer than asked, so that a bound counted in
# polls and one counted by the clock differ.  One process, so that the
# script's watchdog ends it whole.
SLOW_SLEEP = """#!/bin/sh
exec %s "$@" 0.1
"""
# Longer than any case's script may take.
HUNG = 30
# How long one of the script's polls of a tenth of a second takes then, and
# what a loaded machine may add to a wait's end besides: less, by a
# twentieth, than a deadline a second late, which always shows.
POLL = 0.2
SLACK = 0.75


def at(seconds, slack=SLACK):
    """The window of a first step that should take the seconds given."""
    return (seconds, seconds + POLL + slack)


# Missing interfaces that share the bound, then a run: more work past the
# deadline, and the fault looked for, a bound each, is a whole bound off.
SHARED = 1.2

# A case that waits for nothing: its output tells a wait, so its time is
# judged only against a script that hangs.
QUICK = (0, 5)

# An interface that comes late is noticed at the next poll, and then named;
# the window catches a script that waits out its bound instead, while a
# poll of a second is caught by the case without the clock.
NOTICING = 1.2

# A stopped run ends with the watchdog's processes and the stand-in's, which
# a loaded machine slows; the faults that the window looks for (no SIGKILL,
# no timeout) are further off.
STOPPING = 2.0

# Ten polls for a bound of 1 s, when the clock cannot be read: what each
# poll's processes cost a loaded machine adds up.
COUNTED = (10 * POLL, 10 * POLL + 1.5)


# The fixtures of insserv's order: the system facilities, and scripts that
# provide them, each starting in rcS.  The board's LAN is a second script
# of $network beside networking, and avahi-daemon starts in rcS too, so
# that only nodemark's own header can put it before them.
INSSERV_CONF = b"""$local_fs\tmountall
$network\tnetworking lan
"""
FIXTURE_SCRIPTS = [("mountall", ""), ("networking", "$local_fs"), ("lan", "$local_fs"),
                   ("avahi-daemon", "$local_fs")]
BEFORE = ("mountall",)
AFTER = ("networking", "lan", "avahi-daemon")


def fixture_script(name, required):
    return ("#!/bin/sh\n"
            "### BEGIN INIT INFO\n"
            "# Provides: %s\n"
            "# Required-Start: %s\n"
            "# Required-Stop:\n"
            "# Default-Start: S\n"
            "# Default-Stop:\n"
            "### END INIT INFO\n"
            "exit 0\n" % (name, required)).encode()


GENERATOR_DIRS = ("/lib/systemd/system-generators", "/usr/lib/systemd/system-generators")

# The expected output may name the build's own figures: %(wait)d, the
# default wait; %(run)d, the default run timeout; %(most)d, the most
# seconds that either may be; %(nodemark)s, the program's path.


def waiting(iface, bound):
    return b"nodemark: waiting up to %s s for %s\n" % (str(bound).encode(), iface.encode())


def gave_up(iface, bound):
    return waiting(iface, bound) + b"nodemark: %s did not appear within %s s; going on without it\n" % (
        iface.encode(), str(bound).encode())


def refused(setting, value):
    low, default = {"NODEMARK_WAIT": (0, b"%(wait)d"), "NODEMARK_RUN_TIMEOUT": (1, b"%(run)d")}[setting]
    return (b"nodemark: %s of /etc/default/nodemark is not a whole number of seconds from %d to %%(most)d: %s; "
            b"taking %s s\n" % (setting.encode(), low, value, default))


def stopped(iface, bound):
    return b"nodemark: nodemark -i %s did not end within %d s; stopped it, going on without it\n" % (
        iface.encode(), bound)


def left_behind(iface):
    return b"nodemark: nodemark -i %s did not end within a second of SIGKILL; going on without it\n" % iface.encode()


NO_INTERFACE = b"nodemark: no interface in NODEMARK_INTERFACES of /etc/default/nodemark; the board keeps its name\n"
NOT_YET = b"nodemark: has not named the board since it booted\n"


def named(name, iface):
    return b"nodemark: named the board %s after %s\n" % (name, iface)


def defaults(interfaces, wait=1, run=None):
    text = 'NODEMARK_INTERFACES="%s"\nNODEMARK_WAIT=%s\n' % (interfaces, wait)
    if run is not None:
        text += "NODEMARK_RUN_TIMEOUT=%s\n" % run
    return text.encode()


# (name, the defaults file: bytes, None for none, or "installed"; the
# interfaces there from the start; (interface, seconds) of one that comes
# late; the steps, each (action, status, stdout, stderr), or one of the
# harness's own: "rename" the board, "unplug IFACE", "uninstall" nodemark,
# "hide the clock" (/proc/uptime), HANG; the stand-in's calls; the host name
# after; the window in seconds of the script's first run).
CASES = [
    ("no defaults file", None, [], None,
     [("start", 0, b"", NO_INTERFACE), ("status", 3, NOT_YET, b"")], [], SANDBOX, QUICK),
    ("the installed defaults name no interface", "installed", ["eth0"], None,
     [("start", 0, b"", NO_INTERFACE)], [], SANDBOX, QUICK),
    ("an interface that is there", defaults("eth0"), ["eth0"], None,
     [("start", 0, b"", b""), ("status", 0, named(b"Quenlark-eth0", b"eth0"), b"")],
     ["-i eth0"], b"Quenlark-eth0", QUICK),
    ("several: each in turn, the last one's name stays", defaults(" eth0\twlan0 "), ["eth0", "wlan0"], None,
     [("start", 0, b"", b""), ("status", 0, named(b"Quenlark-wlan0", b"wlan0"), b"")],
     ["-i eth0", "-i wlan0"], b"Quenlark-wlan0", QUICK),
    ("an interface that comes late: seen within a poll", defaults("eth1", 5), [], ("eth1", 1.2),
     [("start", 0, b"", waiting("eth1", 5))], ["-i eth1"], b"Quenlark-eth1", at(1.2, NOTICING)),
    ("a missing interface: given up at the bound, by the clock, the board keeps its name",
     defaults("eth9", 2), ["eth0"], None,
     [("start", 1, b"", gave_up("eth9", 2)), ("status", 3, NOT_YET, b"")], [], SANDBOX, at(2)),
    ("without /proc/uptime: the bound counted in polls", defaults("eth9", 1), ["eth0"], None,
     [("hide the clock", 0, b"", b""), ("start", 1, b"", gave_up("eth9", 1))], [], SANDBOX, COUNTED),
    ("missing ones share one bound; the one there names the board", defaults("eth8 eth9 eth0", 2), ["eth0"], None,
     [("start", 1, b"", gave_up("eth8", 2) + gave_up("eth9", 2)),
      ("status", 0, named(b"Quenlark-eth0", b"eth0"), b"")],
     ["-i eth0"], b"Quenlark-eth0", at(2, SHARED)),
    ("a wait of 0: no wait", defaults("eth9 eth0", 0), ["eth0"], None,
     [("start", 1, b"", gave_up("eth9", 0))], ["-i eth0"], b"Quenlark-eth0", at(0)),
    ("nodemark fails: its own message, status 1", defaults("bad0"), ["bad0"], None,
     [("start", 1, b"", b"error: no six-octet MAC address in /sys/class/net/bad0/address\n"),
      ("status", 3, NOT_YET, b"")], ["-i bad0"], SANDBOX, QUICK),
    ("a pattern is a name, not expanded", defaults("eth*"), ["eth0"], None,
     [("start", 1, b"", gave_up("eth*", 1))], [], SANDBOX, at(1)),
    # The shell's arithmetic reads a leading zero as octal.
    ("a wait of 08 is 8 s", defaults("eth1", "08"), [], ("eth1", 1.2),
     [("start", 0, b"", waiting("eth1", 8))], ["-i eth1"], b"Quenlark-eth1", at(1.2, NOTICING)),
    ("a wait of 010 is 10 s", defaults("eth1", "010"), [], ("eth1", 1.2),
     [("start", 0, b"", waiting("eth1", 10))], ["-i eth1"], b"Quenlark-eth1", at(1.2, NOTICING)),
    ("a wait of 002 gives up at 2 s", defaults("eth9", "002"), [], None,
     [("start", 1, b"", gave_up("eth9", 2))], [], SANDBOX, at(2)),
    ("a wait that is not a number: the build's, for an interface that comes late", defaults("eth1", "soon"), [],
     ("eth1", 1.2), [("start", 0, b"", refused("NODEMARK_WAIT", b"soon") + waiting("eth1", "%(wait)d"))],
     ["-i eth1"], b"Quenlark-eth1", at(1.2, NOTICING)),
    ("a wait of -1 is refused", defaults("eth0", "-1"), ["eth0"], None,
     [("start", 0, b"", refused("NODEMARK_WAIT", b"-1"))], ["-i eth0"], b"Quenlark-eth0", QUICK),
    ("a wait past the most is refused", defaults("eth0", "0601"), ["eth0"], None,
     [("start", 0, b"", refused("NODEMARK_WAIT", b"0601"))], ["-i eth0"], b"Quenlark-eth0", QUICK),
    ("a wait too long for the shell's arithmetic is refused", defaults("eth0", "99999999999999999999"), ["eth0"],
     None, [("start", 0, b"", refused("NODEMARK_WAIT", b"99999999999999999999"))],
     ["-i eth0"], b"Quenlark-eth0", QUICK),
    ("a run timeout of 0 is refused", defaults("eth0", 1, 0), ["eth0"], None,
     [("start", 0, b"", refused("NODEMARK_RUN_TIMEOUT", b"0"))], ["-i eth0"], b"Quenlark-eth0", QUICK),
    ("nodemark blocks: stopped at the run timeout, and the next interface names the board",
     defaults("hang0 eth0", 1, 1), ["hang0", "eth0"], None,
     [("start", 1, b"", stopped("hang0", 1)), ("status", 0, named(b"Quenlark-eth0", b"eth0"), b"")],
     ["-i hang0", "-i eth0"], b"Quenlark-eth0", at(1, STOPPING)),
    ("nodemark blocks and ignores SIGTERM: killed a second later", defaults("deaf0", 1, "01"), ["deaf0"], None,
     [("start", 1, b"", stopped("deaf0", 1)), ("status", 3, NOT_YET, b"")], ["-i deaf0"], SANDBOX,
     at(2, STOPPING)),
    # SIGTERM at 1 s, SIGKILL a second later, and the script's wait ended a
    # second after that; the stand-in is held until the case ends.
    ("nodemark outlives SIGKILL: left behind a second later, and the next interface names the board",
     defaults("stuck0 eth0", 1, 1), ["stuck0", "eth0"], None,
     [(HANG, 0, b"", b""), ("start", 1, b"", left_behind("stuck0")),
      ("status", 0, named(b"Quenlark-eth0", b"eth0"), b"")],
     ["-i stuck0", "-i eth0"], b"Quenlark-eth0", at(3, STOPPING)),
    ("stop does nothing", defaults("eth0"), ["eth0"], None,
     [("stop", 0, b"", b""), ("status", 3, NOT_YET, b"")], [], SANDBOX, QUICK),
    ("restart and force-reload start again", defaults("eth0"), ["eth0"], None,
     [("restart", 0, b"", b""), ("force-reload", 0, b"", b""), ("stop", 0, b"", b""),
      ("status", 0, named(b"Quenlark-eth0", b"eth0"), b"")],
     ["-i eth0", "-i eth0"], b"Quenlark-eth0", QUICK),
    ("a start that fails after one that named the board: status says not named", defaults("eth0", 0), ["eth0"],
     None, [("start", 0, b"", b""), ("unplug eth0", 0, b"", b""), ("start", 1, b"", gave_up("eth0", 0)),
            ("status", 3, NOT_YET, b"")], ["-i eth0"], b"Quenlark-eth0", QUICK),
    ("status once the name was changed", defaults("eth0"), ["eth0"], None,
     [("start", 0, b"", b""), ("rename", 0, b"", b""),
      ("status", 3, b"nodemark: named the board Quenlark-eth0 after eth0, but its host name is now renamed\n", b"")],
     ["-i eth0"], b"renamed", QUICK),
    ("nodemark removed, the script kept: start does nothing, status 4", defaults("eth0"), ["eth0"], None,
     [("uninstall", 0, b"", b""), ("start", 0, b"", b""),
      ("status", 4, b"nodemark: %(nodemark)s is not installed\n", b"")], [], SANDBOX, QUICK),
    ("optional actions that it lacks", defaults("eth0"), ["eth0"], None,
     [("reload", 3, b"", b"nodemark: reload is not implemented\n"),
      ("try-restart", 3, b"", b"nodemark: try-restart is not implemented\n")], [], SANDBOX, QUICK),
    ("an unknown action, or none", defaults("eth0"), ["eth0"], None,
     [("frobnicate", 2, b"", b"usage"), ("", 2, b"", b"usage")], [], SANDBOX, QUICK),
]


def slow_sleep(folder, sleep):
    """Lays a slow sleep, which runs the command sleep, in the folder."""
    path = os.path.join(folder, "sleep")
    if os.path.lexists(path):
        os.unlink(path)
    with open(path, "w") as f:
        f.write(SLOW_SLEEP % sleep)
    os.chmod(path, 0o755)


def applets_only(work, busybox):
    """A PATH of BusyBox's applets and nothing else, its sleep a slow one."""
    path = os.path.join(work, "applets")
    os.mkdir(path)
    listed = subprocess.run([busybox, "--list"], stdout=subprocess.PIPE, text=True, check=True).stdout.split()
    for applet in listed:
        os.symlink(busybox, os.path.join(path, applet))
    slow_sleep(path, "'%s' sleep" % busybox)
    return path


def machine_path(work):
    """The machine's PATH, with a slow sleep ahead of it."""
    path = os.path.join(work, "slow")
    os.mkdir(path)
    slow_sleep(path, "'%s'" % shutil.which("sleep"))
    return path + os.pathsep + os.environ["PATH"]


def lay_over(program, work):
    """Lays a writable overlay over the installed program's folder, so that
    the machine's own files there stay in sight and the stand-in can be put
    in the program's place and taken away."""
    folder = os.path.dirname(program)
    layers = [os.path.join(work, layer) for layer in ("upper", "overlay-work")]
    for layer in layers:
        os.mkdir(layer)
    p = subprocess.run(["mount", "-t", "overlay", "-o", "lowerdir=%s,upperdir=%s,workdir=%s" % ((folder,) + tuple(layers)),
                        "kit-stand-in", folder], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return None if p.returncode == 0 else "cannot lay an overlay over %s: %s" % (folder, p.stdout.strip())


def install_stand_in(program):
    with open(program, "w") as f:
        f.write(STAND_IN)
    os.chmod(program, 0o755)


def harness_step(action, program, held):
    """Carries out one of the harness's own steps; False for the script's.
    A file system mounted is added to held, for the case to unmount."""
    if action == HANG:
        os.mkdir(STUCK)
        held.append(stuck_fuse.StuckFuse(STUCK))
    elif action == "rename":
        socket.sethostname("renamed")
    elif action.startswith("unplug "):
        os.rmdir(os.path.join("/sys/class/net", action.split()[1]))
    elif action == "uninstall":
        os.unlink(program)
    elif action == "hide the clock":
        subprocess.run(["mount", "--bind", "/dev/null", "/proc/uptime"], check=True)
    else:
        return False
    return True


def release_blocked():
    """Ends a stand-in that a faulty script left blocked on the FIFO: once
    a writer has opened it and gone, its read ends, and it exits."""
    try:
        os.close(os.open(NEVER, os.O_WRONLY | os.O_NONBLOCK))
    except OSError:
        pass


def run_case(script, shell, path, installed_defaults, facts, case):
    _, defaults_file, present, late, steps, calls, hostname, seconds = case
    namespaces.reset(("/etc", "/sys/class/net", "/run"))
    install_stand_in(facts[b"nodemark"].decode())
    os.mkfifo(NEVER)
    if defaults_file is not None:
        namespaces.write_file(DEFAULTS, installed_defaults if defaults_file == "installed" else defaults_file)
    for iface in present:
        os.mkdir(os.path.join("/sys/class/net", iface))
    timer = None
    if late:
        timer = threading.Timer(late[1], os.mkdir, [os.path.join("/sys/class/net", late[0])])
        timer.start()
    problems = []
    slow = []
    timed = False
    env = {"PATH": path}
    held = []
    try:
        for action, status, stdout, stderr in steps:
            if harness_step(action, facts[b"nodemark"].decode(), held):
                continue
            start = time.monotonic()
            try:
                p = subprocess.run(shell + [script] + ([action] if action else []), stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, env=env, cwd="/sys/class/net", timeout=HUNG)
            except subprocess.TimeoutExpired:
                problems.append("%s did not end within %d s" % (action, HUNG))
                break
            took = time.monotonic() - start
            if stderr == b"usage":
                stderr = b"Usage: %s {start|stop|restart|force-reload|status}\n" % script.encode()
            problems += compare("%s: status, stdout, stderr" % (action or "no action"),
                                (p.returncode, p.stdout, p.stderr), (status, stdout % facts, stderr % facts))
            if not timed and not seconds[0] <= took <= seconds[1]:
                slow.append("%s took %.2f s, not %g to %g s" % (action, took, seconds[0], seconds[1]))
            timed = True
    finally:
        if timer:
            timer.join()
        release_blocked()
        # Aborted, the stand-in's request ends, and with it the stand-in.
        for fs in held:
            fs.close()
        if os.path.ismount("/proc/uptime"):
            namespaces.umount("/proc/uptime")
    made = namespaces.read_file(CALLS)
    problems += compare("nodemark's runs", made.decode().splitlines() if made else [], calls)
    problems += compare("host name", namespaces.hostname(), hostname)
    return problems, slow


def run_timed_case(*args):
    """A case whose only fault is its time runs once more, since a machine
    that others load may stall a run now and then; a script's fault of time
    shows again."""
    problems, slow = run_case(*args)
    if problems or not slow:
        return problems + slow
    print("    again, after: %s" % "; ".join(slow))
    problems, again = run_case(*args)
    return problems + slow + again if again else problems


def insserv_order(script):
    """insserv, as update-rc.d calls it, on the script beside scripts that
    provide the facilities and names of its header: nodemark starts in rcS
    after mountall, which provides $local_fs, and before both scripts of
    $network and avahi-daemon."""
    namespaces.reset(("/etc",))
    namespaces.write_file("/etc/insserv.conf", INSSERV_CONF)
    with open(script, "rb") as f:
        namespaces.write_file("/etc/init.d/nodemark", f.read(), 0o755)
    for name, required in FIXTURE_SCRIPTS:
        namespaces.write_file("/etc/init.d/" + name, fixture_script(name, required), 0o755)
    # The others are enabled first, then nodemark, as the package's
    # update-rc.d call enables it.
    first = subprocess.run(["insserv"] + [name for name, _ in FIXTURE_SCRIPTS], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True)
    p = subprocess.run(["insserv", "nodemark"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    problems = compare("insserv's status and output", (first.returncode, first.stdout, p.returncode, p.stdout),
                       (0, "", 0, ""))

    def links(level):
        d = "/etc/rc%s.d" % level
        return sorted(os.listdir(d)) if os.path.isdir(d) else []

    # Scripts of one number start side by side.
    number = {link[3:]: int(link[1:3]) for link in links("S") if link.startswith("S")}
    mine = number.get("nodemark")
    for name in BEFORE + AFTER:
        if mine is None or name not in number or (mine > number[name]) != (name in BEFORE):
            problems.append("rcS.d does not start nodemark %s %s: %s"
                            % ("after" if name in BEFORE else "before", name, links("S")))
    stops = [link for level in "0123456" for link in links(level) if "nodemark" in link]
    problems += compare("links of nodemark outside rcS.d", stops, [])
    # insserv's own record of the order: what each script waits for.
    boot = (namespaces.read_file("/etc/init.d/.depend.boot") or b"").decode()
    needs = {m.group(1): m.group(2).split() for m in re.finditer(r"^([^:\s]+):(.*)$", boot, re.M)}
    for name in AFTER:
        if "nodemark" not in needs.get(name, []):
            problems.append("insserv's .depend.boot does not make %s wait for nodemark: %r" % (name, boot))
    for name in BEFORE:
        if name not in needs.get("nodemark", []):
            problems.append("insserv's .depend.boot does not make nodemark wait for %s: %r" % (name, boot))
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
        program = configured(script, "NODEMARK")
        facts = {b"wait": int(configured(script, "NODEMARK_WAIT")),
                 b"run": int(configured(script, "NODEMARK_RUN_TIMEOUT")),
                 b"most": int(configured(script, "MOST")), b"nodemark": program.encode()}

        generator = next((os.path.join(d, "systemd-sysv-generator") for d in GENERATOR_DIRS
                          if os.access(os.path.join(d, "systemd-sysv-generator"), os.X_OK)), None)
        if generator:
            results.run("systemd's sysv-generator makes no unit of the script, installed or removed", sysv_generator,
                        generator, root, work)
        else:
            results.skip("systemd's sysv-generator", "systemd-sysv-generator is not installed (tools/setup.sh)")

        namespaces.prepare()
        if shutil.which("insserv") is None:
            results.skip("insserv's order", "insserv is not installed (run tools/setup.sh as root)")
        else:
            results.run("insserv: after $local_fs, before $network's scripts, networking and avahi-daemon",
                        insserv_order, script)

        why = lay_over(program, work)
        if why:
            results.skip("the script's cases", why)
            results.finish()
        shells = [("dash", ["dash"], machine_path(work))]
        busybox = shutil.which("busybox")
        if busybox:
            applets = applets_only(work, busybox)
            shells.append(("busybox sh, applets only", [os.path.join(applets, "sh")], applets))
        else:
            results.skip("busybox sh", "busybox is not installed (run tools/setup.sh as root)")
        if shutil.which("dash") is None:
            shells.pop(0)
            results.skip("dash", "dash is not installed")
        why_no_hang = stuck_fuse.unavailable(work)
        for label, shell, path in shells:
            for case in CASES:
                if why_no_hang and any(step[0] == HANG for step in case[4]):
                    results.skip("%s: %s" % (label, case[0]), why_no_hang)
                    continue
                results.run("%s: %s" % (label, case[0]), run_timed_case, script, shell, path, installed_defaults, facts,
                            case)
    results.finish()


if __name__ == "__main__":
    main()
