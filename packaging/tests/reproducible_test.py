#!/usr/bin/env python3
"""Builds the packages twice from the working tree, as two people would in
two clones, and checks that they are the same bytes.

The two clones differ in everything that must not matter: their paths (the
second's, and that of the cache folder with the sysroot that it builds
against, hold spaces, and the cache is reached through a symbolic link),
the file system (the second is on a tmpfs), the umask (022, 002) of the
checkout and the build, the locale and time zone, the host name, the
sources' modification times, and the time of the build, at least CLOCK_GAP
seconds apart.  Each clone is a git clone of the source's
repository with the working tree's files copied over it, tracked and
untracked alike but not the ignored, so that uncommitted work is built and
the packages' time is taken from git as in any clone.  Then the packages'
times are checked against the last commit, against SOURCE_DATE_EPOCH when it
is set, and against the changelog when there is no git history.
"""

import argparse
import collections
import difflib
import email.utils
import hashlib
import io
import os
import shutil
import socket
import subprocess
import tarfile
import tempfile
import time

from kit import namespaces
from kit.results import Results, compare

CLOCK_GAP = 2
# Enough of a failed build's output, or of diffoscope's report, to see why.
SHOWN_LINES = 60
# A time that no commit or changelog of the kit has, for the case that sets
# SOURCE_DATE_EPOCH.
GIVEN_EPOCH = 1234567890
# The sysroot below a cache folder (KIT_CACHE_DIR), as the toolchain file
# finds it.
SYSROOT = "sysroot-armhf"


def output(cmd, **kwargs):
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE, text=True, **kwargs).stdout


def working_tree_files(source):
    """Tracked and untracked files that git does not ignore, relative to the
    top; a tracked file deleted in the working tree is left out."""
    listing = output(["git", "-C", source, "ls-files", "-z", "--cached", "--others", "--exclude-standard"])
    names = sorted(set(filter(None, listing.split("\0"))))
    return [n for n in names if os.path.lexists(os.path.join(source, n))]


def clone(source, destination, umask, keep_times):
    """A git clone of the source's repository at its HEAD, with the working
    tree's files, made under the umask: the files get the modes that a
    checkout would give them.  keep_times: they keep the sources'
    modification times, else they get the time of copying."""
    old_umask = os.umask(umask)
    try:
        subprocess.run(["git", "clone", "--quiet", "--no-checkout", source, destination], check=True)
        head = output(["git", "-C", source, "rev-parse", "HEAD"]).strip()
        subprocess.run(["git", "-C", destination, "update-ref", "--no-deref", "HEAD", head], check=True)
        for name in working_tree_files(source):
            path, target = os.path.join(source, name), os.path.join(destination, name)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            if os.path.islink(path):
                os.symlink(os.readlink(path), target)
                continue
            shutil.copyfile(path, target)
            status = os.stat(path)
            os.chmod(target, (0o777 if status.st_mode & 0o100 else 0o666) & ~umask)
            if keep_times:
                os.utime(target, ns=(status.st_atime_ns, status.st_mtime_ns))
    finally:
        os.umask(old_umask)


def packages(tree, args):
    out_dir = os.path.join(tree, "build", args.preset, "packages")
    return {n: os.path.join(out_dir, n) for n in sorted(os.listdir(out_dir)) if n.endswith(".deb")}


def run_steps(steps, tree, env, umask=0o022):
    """Runs the commands in the tree one after the other; returns the
    problem, with the tail of its output, of the first that fails."""
    for step in steps:
        p = subprocess.run(step, cwd=tree, env=env, preexec_fn=lambda: os.umask(umask),
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if p.returncode != 0:
            return ["%s failed with status %d:" % (" ".join(step), p.returncode)] + p.stdout.splitlines()[-SHOWN_LINES:]
    return []


def build(tree, args, cache, umask, env):
    """Configures, builds and packages the preset as its user would, with
    the sysroot of the cache folder."""
    env = dict(env, KIT_CACHE_DIR=cache)
    return run_steps([[args.cmake, "--preset", args.preset],
                      [args.cmake, "--build", "--preset", args.preset],
                      [args.cpack, "--preset", args.preset]], tree, env, umask)


def build_env(locale, zone):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("LC_", "GIT_")) and k not in ("LANG", "LANGUAGE", "TZ", "SOURCE_DATE_EPOCH",
                                                               "KIT_CACHE_DIR")}
    env.update({"LC_ALL": locale, "LANG": locale, "TZ": zone})
    return env


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


# dpkg-deb's names for the package's two tar archives, and what they hold.
TARS = (("ctrl", "control"), ("fsys", "data"))
Member = collections.namedtuple("Member", "name mtime uid gid mode data")
Entry = collections.namedtuple("Entry", "type mode owner mtime size content")


def ar_members(deb):
    """The package's ar members, in order."""
    with open(deb, "rb") as f:
        data = f.read()
    if not data.startswith(b"!<arch>\n"):
        raise ValueError("%s is not an ar archive" % deb)
    members, at = [], 8
    while at + 60 <= len(data):
        header = data[at:at + 60].decode("ascii")
        size = int(header[48:58])
        members.append(Member(header[0:16].strip().rstrip("/"), int(header[16:28]), header[28:34].strip(),
                              header[34:40].strip(), header[40:48].strip(), data[at + 60:at + 60 + size]))
        at += 60 + size + size % 2
    return members


def tar_entries(deb, which):
    """{name: Entry} of one of the package's tar archives, in its order."""
    raw = subprocess.run(["dpkg-deb", "--%s-tarfile" % which, deb], check=True, stdout=subprocess.PIPE).stdout
    with tarfile.open(fileobj=io.BytesIO(raw)) as tar:
        return {m.name: Entry(m.type.decode(), "%04o" % m.mode, "%s:%s %d:%d" % (m.uname, m.gname, m.uid, m.gid),
                              m.mtime, m.size, tar.extractfile(m).read() if m.isfile() else m.linkname.encode())
                for m in tar.getmembers()}


def field_differences(what, a, b):
    return ["%s: %s %r / %r" % (what, f, x, y) for f, x, y in zip(a._fields, a, b) if x != y and f not in ("data", "content")]


def content_difference(what, a, b):
    """A text diff for control files, the first differing bytes for others."""
    if a == b:
        return []
    if what.startswith("control"):
        return ["%s:" % what] + ["    " + line for line in difflib.unified_diff(
            a.decode(errors="replace").splitlines(), b.decode(errors="replace").splitlines(), lineterm="")][2:]
    at = next((i for i, (x, y) in enumerate(zip(a, b)) if x != y), min(len(a), len(b)))
    return ["%s: content differs first at byte %d of %d / %d: %s / %s"
            % (what, at, len(a), len(b), a[at:at + 16].hex(), b[at:at + 16].hex())]


def differences(first, second):
    """Where two packages of the same name differ: the ar members' headers,
    then each file of the control and data archives; diffoscope's report
    instead where it is installed."""
    if shutil.which("diffoscope"):
        p = subprocess.run(["diffoscope", "--text", "-", first, second],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        return ["diffoscope:"] + p.stdout.splitlines()[:SHOWN_LINES]
    found = []
    a_members, b_members = ar_members(first), ar_members(second)
    found += compare("ar members", [m.name for m in a_members], [m.name for m in b_members])
    for a, b in zip(a_members, b_members):
        found += field_differences("ar member " + a.name, a, b)
    for which, title in TARS:
        a, b = tar_entries(first, which), tar_entries(second, which)
        found += compare(title + " files in order", list(a), list(b))
        for name in [n for n in a if n in b]:
            found += field_differences("%s %s" % (title, name), a[name], b[name])
            found += content_difference("%s %s" % (title, name), a[name].content, b[name].content)
    if len(found) > SHOWN_LINES:
        found[SHOWN_LINES:] = ["... and %d more" % (len(found) - SHOWN_LINES)]
    return found or ["the packages differ, but none of their members' headers or files do: the compression?"]


def check_times(debs, epoch):
    """Every time that the packages hold, their ar members' and their
    files', must be the epoch."""
    problems = []
    for name, path in sorted(debs.items()):
        problems += ["%s: ar member %s has %d, not %d" % (name, m.name, m.mtime, epoch)
                     for m in ar_members(path) if m.mtime != epoch]
        for which, title in TARS:
            problems += ["%s: %s %s has %d, not %d" % (name, title, file, e.mtime, epoch)
                         for file, e in tar_entries(path, which).items() if e.mtime != epoch]
    return problems


def changelog_epoch(source):
    with open(os.path.join(source, "packaging/changelog.Debian.in")) as f:
        signature = next(line for line in f if line.startswith(" -- "))
    return int(email.utils.parsedate_to_datetime(signature.split("  ", 1)[1].strip()).timestamp())


def cannot_run(args):
    missing = [t for t in ("git", "dpkg-deb", args.compiler, args.cmake, args.cpack) if shutil.which(t) is None]
    if missing:
        return "missing " + ", ".join(missing)
    if not os.path.exists(os.path.join(args.sysroot, "usr/include/stdio.h")):
        return "no C library below the sysroot %s (run tools/setup.sh as root)" % args.sysroot
    if os.path.basename(args.sysroot) != SYSROOT:
        return "the sysroot %s is not a cache folder's %s, which KIT_CACHE_DIR names" % (args.sysroot, SYSROOT)
    top = subprocess.run(["git", "-C", args.source, "rev-parse", "--show-toplevel"],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout.strip()
    if not top or os.path.realpath(top) != os.path.realpath(args.source):
        return "%s is not a git clone, so the packages' time from the last commit cannot be checked" % args.source
    return None


def main():
    namespaces.enter()
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--source", required=True, help="the top of the working tree")
    parser.add_argument("--preset", required=True)
    parser.add_argument("--cmake", required=True)
    parser.add_argument("--cpack", required=True)
    parser.add_argument("--compiler", required=True, help="the preset's C++ compiler, which must be installed")
    parser.add_argument("--sysroot", required=True,
                        help="the board's sysroot that the preset builds against, the cache folder's sysroot-armhf")
    parser.add_argument("--package", action="append", required=True, help="a package that the preset makes")
    args = parser.parse_args()
    results = Results()

    why = cannot_run(args)
    if why:
        results.skip("reproducible packages", why)
        results.finish()

    with tempfile.TemporaryDirectory(prefix="kit-reproducible-") as work:
        first = os.path.join(work, "first", "kit")
        second_fs = os.path.join(work, "second build")
        second = os.path.join(second_fs, "kit tree")
        os.makedirs(second_fs)
        namespaces.mount_tmpfs(second_fs)
        try:
            first_env = build_env("C", "UTC")
            clone(args.source, first, 0o022, keep_times=True)
            socket.sethostname("first-builder")
            started = time.time()
            cache = os.path.dirname(args.sysroot)
            first_problems = build(first, args, cache, 0o022, first_env)
            results.check("packages built in %s (umask 022, C, UTC)" % first, first_problems)

            clone(args.source, second, 0o002, keep_times=False)
            cache_link = os.path.join(second_fs, "kit cache")
            os.symlink(cache, cache_link)
            socket.sethostname("second-builder")
            time.sleep(max(0.0, started + CLOCK_GAP - time.time()))
            second_problems = build(second, args, cache_link, 0o002, build_env("C.UTF-8", "NZST-12"))
            results.check("packages built in %s, on a tmpfs, through a link to the cache (umask 002, C.UTF-8, UTC+12)"
                          % second, second_problems)
            if first_problems or second_problems:
                results.finish()

            first_debs, second_debs = packages(first, args), packages(second, args)
            for debs, which in ((first_debs, "first"), (second_debs, "second")):
                results.check("the %s build made one package of each name" % which,
                              compare("packages", sorted(n.split("_")[0] for n in debs), sorted(args.package)))
            for name in sorted(set(first_debs) & set(second_debs)):
                same = sha256(first_debs[name]) == sha256(second_debs[name])
                results.check("%s: the same bytes from both builds" % name,
                              [] if same else differences(first_debs[name], second_debs[name]))

            # Where the packages' time comes from: the first clone packaged
            # again, with SOURCE_DATE_EPOCH set, and without its git history.
            commit = int(output(["git", "-C", args.source, "log", "-1", "--format=%ct"]).strip())
            results.check("the packages hold the last commit's time", check_times(first_debs, commit))
            cpack = [[args.cpack, "--preset", args.preset]]
            problems = run_steps(cpack, first, dict(first_env, SOURCE_DATE_EPOCH=str(GIVEN_EPOCH)))
            results.check("with SOURCE_DATE_EPOCH set, the packages hold its time",
                          problems or check_times(packages(first, args), GIVEN_EPOCH))
            os.rename(os.path.join(first, ".git"), os.path.join(work, "first.git"))
            problems = run_steps(cpack, first, first_env)
            results.check("without git history, the packages hold the changelog's date",
                          problems or check_times(packages(first, args), changelog_epoch(args.source)))
        finally:
            namespaces.umount(second_fs)
    results.finish()


if __name__ == "__main__":
    main()
