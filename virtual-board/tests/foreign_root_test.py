#!/usr/bin/env python3
"""The cards' builder runs armhf code in a root through a binfmt_misc entry
of its own, and the machine learns nothing from it: Debian's static armhf
busybox runs inside, keeps owners as they are, and still cannot be run
outside."""

import argparse
import errno
import os
import subprocess
import tempfile

from kit.results import Results, compare
from kit.virtual_board import board as vb
from kit.virtual_board import foreign_root

HOST_BINFMT = "/proc/sys/fs/binfmt_misc"


def runs_here(program):
    """True if this machine runs the program, False on "Exec format error"."""
    try:
        subprocess.run([program, "true"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return True
    except OSError as e:
        if e.errno == errno.ENOEXEC:
            return False
        raise


def host_entries():
    return sorted(os.listdir(HOST_BINFMT)) if os.path.isdir(HOST_BINFMT) else None


def run_inside(root, argv):
    out = os.path.join(os.path.dirname(root), "out")
    with open(out, "w") as f:
        status = foreign_root.run(root, argv, stdout=f)
    return status, open(out, "rb").read()


def owners(root):
    status, out = run_inside(root, ["/bin/busybox", "sh", "-c", "echo x >/owned && chown 1000:1001 /owned"])
    path = os.path.join(root, "owned")
    if not os.path.exists(path):
        return ["the file was not made (status %d): %r" % (status, out)]
    st = os.stat(path)
    return compare("status, uid, gid", (status, st.st_uid, st.st_gid), (0, 1000, 1001))


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--cache", help="the setup's cache folder (default: the clone's .cache)")
    args = parser.parse_args()
    results = Results()
    try:
        parts = vb.Parts(args.cache)
        foreign_root.check()
        if not parts.busybox_debs:
            raise vb.Unavailable("no armhf busybox-static in %s (run tools/setup.sh as root)" % parts.dir)
    except (vb.Unavailable, foreign_root.Unavailable) as e:
        results.skip("armhf code in a private binfmt_misc", str(e))
        results.finish()

    with tempfile.TemporaryDirectory(prefix="kit-foreign-root-") as work:
        root = os.path.join(work, "root")
        subprocess.run(["dpkg-deb", "-x", parts.busybox_debs[0], root], check=True)
        busybox = os.path.join(root, "bin/busybox")
        before, entries = runs_here(busybox), host_entries()

        results.check("an armhf program runs in the root",
                      compare("status, output", run_inside(root, ["/bin/busybox", "echo", "armhf"]),
                              (0, b"armhf\n")))
        results.run("owners inside are the same users outside", owners, root)
        results.check("a failing command's status comes back",
                      compare("status", run_inside(root, ["/bin/busybox", "sh", "-c", "exit 3"])[0], 3))

        results.check("the machine's binfmt_misc entries are unchanged", compare("entries", host_entries(), entries))
        if before:
            results.skip("the machine still cannot run armhf code",
                         "this machine runs armhf programs by itself (a binfmt_misc entry of its own)")
        else:
            results.check("the machine still cannot run armhf code",
                          compare("runs outside", runs_here(busybox), False))
    results.finish()


if __name__ == "__main__":
    main()
