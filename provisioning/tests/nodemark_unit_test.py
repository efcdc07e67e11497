#!/usr/bin/env python3
"""Checks the installed nodemark@.service and nodemark-generator in a
staging root: the nodemark component is installed there with DESTDIR, next
to a copy of the machine's own systemd units, so that systemd-analyze and
systemctl work offline, with no running systemd.

The generator runs here too, as systemd runs it at boot, against fixture
enablements in /etc on tmpfs in private namespaces, beside a udevadm that
can wait (systemd 251 and newer) or cannot: with the older one, each
enabled instance gets exactly the drop-ins that make it wait for its
interface's device unit, with the bound."""

import argparse
import os
import re
import shutil
import subprocess
import tempfile

from kit import namespaces
from kit.namespaces import snapshot, write_file
from kit.results import Results, compare
from kit.sources import TOP

SYSTEM_UNIT_DIRS = ("/usr/lib/systemd/system", "/lib/systemd/system")
WANTS = "etc/systemd/system/multi-user.target.wants"

INSTANCES = ("nodemark@eth0.service", "nodemark@br\\x2dlan.service")
UNIT = "usr/lib/systemd/system/nodemark@.service"
GENERATOR = "usr/lib/systemd/system-generators/nodemark-generator"
MAN_PAGE = "provisioning/nodemark.8"


def bound_of(root):
    """The generator's bound, in seconds, as installed."""
    with open(os.path.join(root, GENERATOR)) as f:
        return int(re.search(r"^bound=(\d+)$", f.read(), re.M).group(1))


def drop_ins(instance, bound):
    device = "sys-subsystem-net-devices-%s.device" % instance
    return {device + ".d/50-nodemark.conf": b"[Unit]\nJobRunningTimeoutSec=%d\n" % bound,
            "nodemark@%s.service.d/50-nodemark.conf" % instance:
                ("[Unit]\nBindsTo=%s\nAfter=%s\n\n[Service]\nExecStartPre=\n" % (device, device)).encode()}


# udevadm as systemd 251 and newer have it, and as older ones do: "wait" is
# an unknown command there.
UDEVADM = {"waits": "#!/bin/sh\n[ \"$1\" = wait ] && exit 0\nexit 2\n",
           "cannot wait": "#!/bin/sh\necho \"udevadm: Unknown command '$1'\" >&2\nexit 1\n"}

# The generator's cases: the links in /etc (path below /etc/systemd/system,
# and where they point), the udevadm, and the instances that get drop-ins.
TEMPLATE = "/usr/lib/systemd/system/nodemark@.service"
NIC = [("multi-user.target.wants/nodemark@end0.service", TEMPLATE)]
GENERATOR_CASES = [
    ("nothing enabled", [], "cannot wait", []),
    ("the NIC", NIC, "cannot wait", ["end0"]),
    ("the NIC, where udevadm waits itself", NIC, "waits", []),
    ("an escaped name and a second target", [
        ("multi-user.target.wants/nodemark@br\\x2dlan.service", TEMPLATE),
        ("network-pre.target.requires/nodemark@eth1.service", TEMPLATE)], "cannot wait", ["br\\x2dlan", "eth1"]),
    ("other units and a dangling link", [
        ("multi-user.target.wants/avahi-daemon.service", "/usr/lib/systemd/system/avahi-daemon.service"),
        ("multi-user.target.wants/nodemark@wlan0.service", "/nonexistent")], "cannot wait", ["wlan0"]),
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
    # verify wants every command that the unit runs to exist in the root:
    # udevadm is the board's, which the staging root lacks.  A stand-in lets
    # verify judge the unit itself.
    udevadm = os.path.join(root, "usr/bin/udevadm")
    os.makedirs(os.path.dirname(udevadm), exist_ok=True)
    with open(udevadm, "w") as f:
        f.write("#!/bin/sh\n")
    os.chmod(udevadm, 0o755)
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


def run_generator(root, links, udevadm, instances):
    namespaces.reset(("/etc",))
    for path, target in links:
        link = os.path.join("/etc/systemd/system", path)
        os.makedirs(os.path.dirname(link), exist_ok=True)
        os.symlink(target, link)
    with tempfile.TemporaryDirectory() as out, tempfile.TemporaryDirectory() as bin_dir:
        with open(os.path.join(bin_dir, "udevadm"), "w") as f:
            f.write(UDEVADM[udevadm])
        os.chmod(os.path.join(bin_dir, "udevadm"), 0o755)
        status, text = run([os.path.join(root, GENERATOR), out, out, out],
                           env=dict(os.environ, PATH=bin_dir + ":/usr/bin:/bin"))
        expected = {}
        for instance in instances:
            expected.update(drop_ins(instance, bound_of(root)))
        got = {os.path.relpath(path, out): data for path, data in snapshot(out).items() if data is not None}
        return compare("status and output", (status, text), (0, "")) + compare("drop-ins", got, expected)


def man_page_states_bound(root, top):
    text = open(os.path.join(top, MAN_PAGE)).read()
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
        results.check("enabling the template enables eth0", enable_without_instance(root))
        for name, links, udevadm, instances in GENERATOR_CASES:
            results.run("generator: " + name, run_generator, root, links, udevadm, instances)
        results.run("nodemark.8 states the bound", man_page_states_bound, root, TOP)
    results.finish()


if __name__ == "__main__":
    main()
