#!/usr/bin/env python3
"""Checks the installed nodemark@.service and nodemark-generator in a
staging root: the nodemark component is installed there with DESTDIR, next
to a copy of the machine's own systemd units, so that systemd-analyze and
systemctl work offline, with no running systemd.

The generator runs here too, as systemd runs it at boot, against fixture
enablements in /etc on tmpfs in private namespaces: for each enabled
instance, exactly the drop-in that bounds the wait for its interface."""

import argparse
import os
import shutil
import subprocess
import tempfile

from kit import namespaces
from kit.namespaces import snapshot
from kit.nodemark import generator_bound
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
    return generator_bound(os.path.join(root, GENERATOR))


def drop_in(interface_unit_name, bound):
    return {"sys-subsystem-net-devices-%s.device.d/50-nodemark.conf" % interface_unit_name:
            b"[Unit]\nAfter=systemd-udev-trigger.service\nJobRunningTimeoutSec=%d\n" % bound}


# The generator's cases: the links in /etc (path below /etc/systemd/system,
# and where they point), and the instances whose devices get the bound.
TEMPLATE = "/usr/lib/systemd/system/nodemark@.service"
GENERATOR_CASES = [
    ("nothing enabled", [], []),
    ("the NIC", [("multi-user.target.wants/nodemark@end0.service", TEMPLATE)], ["end0"]),
    ("an escaped name and a second target", [
        ("multi-user.target.wants/nodemark@br\\x2dlan.service", TEMPLATE),
        ("network-pre.target.requires/nodemark@eth1.service", TEMPLATE)], ["br\\x2dlan", "eth1"]),
    ("other units and a dangling link", [
        ("multi-user.target.wants/avahi-daemon.service", "/usr/lib/systemd/system/avahi-daemon.service"),
        ("multi-user.target.wants/nodemark@wlan0.service", "/nonexistent")], ["wlan0"]),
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


def run_generator(root, links, instances):
    namespaces.reset(("/etc",))
    for path, target in links:
        link = os.path.join("/etc/systemd/system", path)
        os.makedirs(os.path.dirname(link), exist_ok=True)
        os.symlink(target, link)
    with tempfile.TemporaryDirectory() as out:
        status, text = run([os.path.join(root, GENERATOR), out, out, out])
        expected = {}
        for instance in instances:
            expected.update(drop_in(instance, bound_of(root)))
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
        for name, links, instances in GENERATOR_CASES:
            results.run("generator: " + name, run_generator, root, links, instances)
        results.run("nodemark.8 states the bound", man_page_states_bound, root, TOP)
    results.finish()


if __name__ == "__main__":
    main()
