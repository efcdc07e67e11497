#!/usr/bin/env python3
"""Runs the step that makes each package again with dpkg-deb
(packaging/repack.cmake) on a small package, once for each compression that
CPack's DEB generator accepts: those that dpkg-deb writes give a package
with that compression whose every time is SOURCE_DATE_EPOCH, even an epoch
after the clock; the others are refused with a message that names them, and
the package is left as it was."""

import argparse
import calendar
import os
import shutil
import subprocess
import tempfile
import time

from kit.results import Results, compare

# CPACK_DEBIAN_COMPRESSION_TYPE -> the suffix of the package's tar members,
# or None where dpkg-deb cannot write it.  "" is the variable left unset,
# which CPack takes as gzip.
TYPES = {"": ".gz", "gzip": ".gz", "xz": ".xz", "zstd": ".zst", "none": "", "lzma": None, "bzip2": None}
CONTROL = b"""Package: kit-compression-case
Version: 1.0
Architecture: all
Maintainer: nobody <nobody@invalid>
Installed-Size: 99
Description: a package for the compression cases
"""
PAYLOAD = "usr/share/doc/kit-compression-case/README"


def dpkg_deb_types():
    """The -Z types that this dpkg-deb lists; zstd came with dpkg 1.21.18."""
    help_text = subprocess.run(["dpkg-deb", "--help"], stdout=subprocess.PIPE, text=True).stdout
    line = next((l for l in help_text.splitlines() if "Allowed types:" in l), "")
    return [t.strip(" .") for t in line.split(":", 1)[-1].split(",") if t.strip(" .")]


def small_package(work):
    tree = os.path.join(work, "tree")
    os.makedirs(os.path.join(tree, "DEBIAN"))
    os.makedirs(os.path.join(tree, os.path.dirname(PAYLOAD)))
    with open(os.path.join(tree, "DEBIAN/control"), "wb") as f:
        f.write(CONTROL)
    with open(os.path.join(tree, PAYLOAD), "w") as f:
        f.write("a file\n")
    deb = os.path.join(work, "case.deb")
    subprocess.run(["dpkg-deb", "--root-owner-group", "--build", tree, deb], check=True, stdout=subprocess.DEVNULL)
    return deb


def ar_members(deb):
    """[(name, mtime)] of the package's ar members."""
    with open(deb, "rb") as f:
        data = f.read()
    members, at = [], 8
    while at + 60 <= len(data):
        header = data[at:at + 60].decode("ascii")
        size = int(header[48:58])
        members.append((header[0:16].strip().rstrip("/"), int(header[16:28])))
        at += 60 + size + size % 2
    return members


def tar_times(deb, which):
    """{name: mtime} of the package's control or data archive, from tar's
    own listing, which reads every compression that dpkg-deb writes."""
    raw = subprocess.run(["dpkg-deb", "--%s-tarfile" % which, deb], check=True, stdout=subprocess.PIPE).stdout
    listing = subprocess.run(["tar", "--list", "--verbose", "--full-time", "--utc"], input=raw, check=True,
                             stdout=subprocess.PIPE).stdout.decode()
    times = {}
    for line in listing.splitlines():
        fields = line.split(None, 5)
        stamp = "%s %s" % (fields[3], fields[4])
        times[fields[5].split(" -> ")[0]] = calendar.timegm(time.strptime(stamp, "%Y-%m-%d %H:%M:%S"))
    return times


def repack(args, deb, work, compression, epoch):
    command = [args.cmake, "-DCPACK_GENERATOR=DEB", "-DCPACK_PACKAGE_FILES=" + deb,
               "-DCPACK_TOPLEVEL_DIRECTORY=" + os.path.join(work, "top")]
    if compression:
        command.append("-DCPACK_DEBIAN_COMPRESSION_TYPE=" + compression)
    return subprocess.run(command + ["-P", args.repack], env=dict(os.environ, SOURCE_DATE_EPOCH=str(epoch)),
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def check_written(args, work, compression, suffix):
    """The package made again with an epoch an hour after the clock: its
    members, its control files and its files all hold that epoch."""
    deb = small_package(work)
    epoch = int(time.time()) + 3600
    p = repack(args, deb, work, compression, epoch)
    if p.returncode != 0:
        return ["repack failed with status %d:" % p.returncode] + p.stdout.splitlines()
    members = ar_members(deb)
    problems = compare("ar members", [m for m, _ in members],
                       ["debian-binary", "control.tar" + suffix, "data.tar" + suffix])
    problems += ["ar member %s has %d, not %d" % (m, t, epoch) for m, t in members if t != epoch]
    for which in ("ctrl", "fsys"):
        problems += ["%s %s has %d, not %d" % (which, name, t, epoch)
                     for name, t in sorted(tar_times(deb, which).items()) if t != epoch]
    listing = subprocess.run(["dpkg-deb", "--contents", deb], check=True, stdout=subprocess.PIPE, text=True).stdout
    if "./" + PAYLOAD not in listing:
        problems.append("the package lost %s: %s" % (PAYLOAD, listing))
    return problems


def check_refused(args, work, compression):
    deb = small_package(work)
    with open(deb, "rb") as f:
        before = f.read()
    p = repack(args, deb, work, compression, int(time.time()))
    with open(deb, "rb") as f:
        after = f.read()
    problems = compare("status is a failure", p.returncode != 0, True)
    if "CPACK_DEBIAN_COMPRESSION_TYPE is '%s'" % compression not in p.stdout:
        problems.append("the message does not name the compression: %r" % p.stdout)
    return problems + compare("package left as it was", after == before, True)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--cmake", required=True)
    parser.add_argument("--repack", required=True, help="packaging/repack.cmake")
    args = parser.parse_args()
    results = Results()
    missing = [t for t in ("dpkg-deb", "tar", args.cmake) if shutil.which(t) is None]
    if missing:
        results.skip("compressions", "missing " + ", ".join(missing))
        results.finish()
    writable = dpkg_deb_types()
    for compression, suffix in TYPES.items():
        name = compression or "unset"
        with tempfile.TemporaryDirectory(prefix="kit-compression-") as work:
            if suffix is None:
                results.run("%s: refused with a message" % name, check_refused, args, work, compression)
            elif (compression or "gzip") not in writable:
                results.skip(name, "this dpkg-deb writes only %s" % ", ".join(writable))
            else:
                results.run("%s: written, every time the epoch" % name, check_written, args, work, compression,
                            suffix)
    results.finish()


if __name__ == "__main__":
    main()
