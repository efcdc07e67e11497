#!/usr/bin/env python3
"""Checks the installed nodemark@.service in a staging root: the nodemark
component is installed there with DESTDIR, next to a copy of the machine's
own systemd units, so that systemd-analyze and systemctl work offline, with
no running systemd.

The unit's wait for its interface runs here too, as the unit gives it to
the shell, against fixture interfaces and a fixture udev database on tmpfs
over /sys/class/net and /run in private namespaces: when it ends, and that
it never fails the unit."""

import argparse
import os
import re
import shlex
import shutil
import subprocess
import tempfile
import threading
import time

from kit import namespaces
from kit.results import Results, compare

SYSTEM_UNIT_DIRS = ("/usr/lib/systemd/system", "/lib/systemd/system")
WANTS = "etc/systemd/system/multi-user.target.wants"

INSTANCE = "nodemark@eth0.service"
UNIT = "lib/systemd/system/nodemark@.service"
WAIT_MOUNTS = ("/sys/class/net", "/run")
UDEV_DATA = "/run/udev/data"
TRIGGERED = "/run/kit-udev-triggered"
# The unit asks systemctl to join the start of systemd-udev-trigger.service;
# here that start ends when the case says.
SYSTEMCTL = "#!/bin/sh\nwhile [ ! -e %s ]; do sleep 0.05; done\n" % TRIGGERED

# The wait's cases: the instance's interface, the interfaces at the start
# (name, ifindex, backed by hardware, recorded by udev, name_assign_type or
# None), what happens later: (seconds, "record", ifindex), (seconds,
# "rename", old, new: udev renames and records it), (seconds, "appear",
# interface as at the start) or (seconds, "trigger": udev has been asked for
# every device; at the start unless a case says when), and the earliest and
# latest end of the wait in seconds.
KERNEL, RENAMED = 1, 4
WAIT_CASES = [
    ("recorded: no wait", "end0", [("lo", 1, False, True, KERNEL), ("end0", 2, True, True, RENAMED)], [], (0, 1)),
    ("not the kernel's name: no wait", "end0", [("end0", 2, True, False, RENAMED)], [], (0, 1)),
    ("the kernel's name: waits for udev to record it", "eth0", [("eth0", 2, True, False, KERNEL)],
     [(1, "record", 2)], (1, 1.8)),
    ("the kernel's name: counts after 2 s without udev", "eth0", [("eth0", 2, True, False, KERNEL)], [],
     (1.8, 3)),
    ("renamed by udev: the new name waits for the rename", "end0", [("eth0", 2, True, False, KERNEL)],
     [(1, "rename", "eth0", "end0")], (1, 1.8)),
    ("renamed by udev: the old name is missing once udev is done", "eth0", [("eth0", 2, True, False, KERNEL)],
     [(1, "rename", "eth0", "end0")], (1, 1.8)),
    ("missing, every hardware interface recorded: no wait", "eth0",
     [("lo", 1, False, False, KERNEL), ("end0", 2, True, True, RENAMED)], [], (0, 1)),
    ("missing, a hardware interface not yet recorded: waits for it", "wlan0",
     [("end0", 2, True, True, RENAMED), ("eth1", 3, True, False, KERNEL)], [(1, "record", 3)], (1, 1.8)),
    ("missing, a hardware interface never recorded: gives up after 2 s", "end0",
     [("eth0", 2, True, False, KERNEL)], [], (1.8, 3)),
    ("a driver's late interface: udev's verdict awaited 2 s from then", "end0", [("lo", 1, False, True, KERNEL)],
     [(2, "appear", ("eth0", 2, True, False, KERNEL))], (3.8, 5)),
    ("a driver's late interface, renamed: no more wait", "end0", [],
     [(1.5, "appear", ("eth0", 2, True, False, KERNEL)), (2.5, "rename", "eth0", "end0")], (2.5, 3.3)),
    ("udev still being asked: the kernel's name counts 1 s after that", "eth0", [("eth0", 2, True, False, KERNEL)],
     [(3, "trigger")], (3.8, 5)),
    ("udev still being asked: a rename soon after it is awaited", "end0", [("eth0", 2, True, False, KERNEL)],
     [(3, "trigger"), (3.5, "rename", "eth0", "end0")], (3.4, 4.3)),
    ("missing, no hardware interface yet: gives up after 30 s", "eth0", [("lo", 1, False, True, KERNEL)], [],
     (29, 33)),
]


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
    # verify wants every command the unit runs to exist in the root: the
    # shell of the unit's wait is the board's, which the staging root lacks.
    # A stand-in lets verify judge the unit itself.
    shell = os.path.join(root, "bin/sh")
    os.makedirs(os.path.dirname(shell), exist_ok=True)
    with open(shell, "w") as f:
        f.write("#!/bin/sh\n")
    os.chmod(shell, 0o755)
    return None


def verify(root, instance):
    # Unknown keys and the like are only warnings, so any output is a failure.
    status, out = run(["systemd-analyze", "verify", "--man=no", "--root=" + root, instance])
    problems = ["systemd-analyze: " + line for line in out.splitlines()]
    if status != 0 and not problems:
        problems.append("systemd-analyze exited with status %d" % status)
    return problems


def enable_without_instance(root):
    """DefaultInstance=eth0 and WantedBy decide what enabling the template does."""
    status, out = run(["systemctl", "--root=" + root, "enable", "nodemark@.service"])
    problems = compare("systemctl enable status", status, 0)
    wants = os.path.join(root, WANTS)
    links = sorted(os.listdir(wants)) if os.path.isdir(wants) else []
    problems += compare("links in " + WANTS, [l for l in links if l.startswith("nodemark")],
                                ["nodemark@eth0.service"])
    return problems + ([out] if problems else [])


def wait_command(root, interface):
    """The unit's ExecStartPre for an interface, as systemd reads it."""
    text = open(os.path.join(root, "usr", UNIT)).read().replace("\\\n", " ")
    line = next(l for l in text.splitlines() if l.startswith("ExecStartPre="))
    command = line.split("=", 1)[1].lstrip("-@")
    specifiers = {"%": "%", "I": interface}
    return [re.sub(r"%(.)", lambda m: specifiers[m.group(1)], w).replace("$$", "$") for w in shlex.split(command)]


def lay_out_interface(name, ifindex, hardware, assign_type):
    directory = os.path.join("/sys/class/net", name)
    os.makedirs(directory)
    with open(os.path.join(directory, "ifindex"), "w") as f:
        f.write("%d\n" % ifindex)
    if assign_type is not None:
        with open(os.path.join(directory, "name_assign_type"), "w") as f:
            f.write("%d\n" % assign_type)
    if hardware:
        os.makedirs(os.path.join(directory, "device"))


def record(ifindex):
    with open(os.path.join(UDEV_DATA, "n%d" % ifindex), "w") as f:
        f.write("I:1\n")


def run_wait(root, case):
    _, interface, interfaces, changes, (earliest, latest) = case
    namespaces.reset(WAIT_MOUNTS)
    os.makedirs(UDEV_DATA)
    bin_dir = os.path.join(root, "fake-bin")
    os.makedirs(bin_dir, exist_ok=True)
    with open(os.path.join(bin_dir, "systemctl"), "w") as f:
        f.write(SYSTEMCTL)
    os.chmod(os.path.join(bin_dir, "systemctl"), 0o755)
    if not any(change[1] == "trigger" for change in changes):
        open(TRIGGERED, "w").close()
    for name, ifindex, hardware, recorded, assign_type in interfaces:
        lay_out_interface(name, ifindex, hardware, assign_type)
        if recorded:
            record(ifindex)
    start = time.monotonic()
    env = dict(os.environ, PATH=bin_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin"))
    wait = subprocess.Popen(wait_command(root, interface), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
    # When the wait ended, not when the last change was made.
    ended = []
    output = []
    watcher = threading.Thread(target=lambda: (output.append(wait.communicate()[0]), ended.append(time.monotonic())))
    watcher.start()
    for change in changes:
        time.sleep(max(0, start + change[0] - time.monotonic()))
        if change[1] == "rename":
            new = os.path.join("/sys/class/net", change[3])
            os.rename(os.path.join("/sys/class/net", change[2]), new)
            with open(os.path.join(new, "name_assign_type"), "w") as f:
                f.write("%d\n" % RENAMED)
            with open(os.path.join(new, "ifindex")) as f:
                record(int(f.read()))
        elif change[1] == "trigger":
            open(TRIGGERED, "w").close()
        elif change[1] == "appear":
            name, ifindex, hardware, recorded, assign_type = change[2]
            lay_out_interface(name, ifindex, hardware, assign_type)
            if recorded:
                record(ifindex)
        else:
            record(change[2])
    watcher.join(latest + 10)
    if not ended:
        wait.kill()
        watcher.join()
        return ["the wait did not end in %g s" % (latest + 10)]
    took, out = ended[0] - start, output[0]
    problems = compare("status and output", (wait.returncode, out), (0, b""))
    if not earliest <= took <= latest:
        problems.append("the wait ended after %.1f s, not between %g and %g s" % (took, earliest, latest))
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--cmake", default="cmake")
    args = parser.parse_args()
    namespaces.enter(mounts=WAIT_MOUNTS)
    namespaces.prepare()
    results = Results()
    with tempfile.TemporaryDirectory(prefix="nodemark-unit-") as root:
        why = stage(root, args.cmake, args.build_dir)
        if why:
            results.check("staging root", [why])
            results.finish()
        results.check("systemd-analyze verify " + INSTANCE, verify(root, INSTANCE))
        results.check("enabling the template enables eth0", enable_without_instance(root))
        for case in WAIT_CASES:
            results.run("the wait for the interface: " + case[0], run_wait, root, case)
    results.finish()


if __name__ == "__main__":
    main()
