#!/usr/bin/env python3
"""Checks the installed nodemark@.service in a staging root: the nodemark
component is installed there with DESTDIR, next to a copy of the machine's
own systemd units, so that systemd-analyze and systemctl work offline, with
no running systemd."""

import argparse
import os
import shutil
import subprocess
import tempfile

from kit.results import Results, compare

SYSTEM_UNIT_DIRS = ("/usr/lib/systemd/system", "/lib/systemd/system")
WANTS = "etc/systemd/system/multi-user.target.wants"

INSTANCE = "nodemark@eth0.service"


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
    # verify wants every command the unit runs to exist in the root.  udevadm
    # belongs to the board's udev, which a build machine may lack; a stand-in
    # lets verify judge the unit itself.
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


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--cmake", default="cmake")
    args = parser.parse_args()
    results = Results()
    with tempfile.TemporaryDirectory(prefix="nodemark-unit-") as root:
        why = stage(root, args.cmake, args.build_dir)
        if why:
            results.check("staging root", [why])
            results.finish()
        results.check("systemd-analyze verify " + INSTANCE, verify(root, INSTANCE))
        results.check("enabling the template enables eth0", enable_without_instance(root))
    results.finish()


if __name__ == "__main__":
    main()
