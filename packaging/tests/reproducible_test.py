#!/usr/bin/env python3
"""Builds the packages twice from the working tree, as two people would in
two clones, and checks that they are the same bytes.

The two builds differ in everything that must not matter, much as Debian's
reprotest varies a build:

- the path: the second clone's, and that of the cache folder with the
  sysroot that it builds against, hold spaces, and the cache is reached
  through a symbolic link;
- the file system and the order of directory entries: the first clone is
  on the temporary folder's file system, written in sorted order, the
  second on a tmpfs, written in reverse order, so that the two list their
  folders in other orders (the test checks that they do);
- the clock seen by the whole build, through libfaketime (faketime): the
  first runs CLOCKS[0] from the real time, the second CLOCKS[1], hours
  apart;
- the umask of the checkout and the build, 022 and 077, which takes every
  bit from the group and others;
- the locale, C and LOCALES[1], which sort differently (the test checks
  that they do: C.UTF-8 sorts as C), and the time zone;
- the host name, and the sources' modification times (kept, fresh).

Each clone is a git clone of the source's repository with the working
tree's files copied over it, tracked and untracked alike but not the
ignored, so that uncommitted work is built and the packages' time is taken
from git as in any clone.  Packages that differ are shown with diffoscope.
Then the packages' times are checked against the last commit, against
SOURCE_DATE_EPOCH when it is set (both clones packaged again with an epoch
an hour after the real clock, which lies after the first build's clock and
before the second's, must give the same bytes again), and against the
changelog when there is no git history.
"""

import argparse
import collections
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

# The builds' clocks, as offsets from the real one in faketime's words and
# in seconds.
CLOCKS = (("-9h", -9 * 3600), ("+5h", 5 * 3600))
# How far a faked clock may stray from what was asked, for the time that
# starting a process takes.
CLOCK_SLACK = 60
# Without faketime the builds are at least this far apart.
CLOCK_GAP = 2
UMASKS = (0o022, 0o077)
# C.UTF-8 sorts as C does; tools/setup.sh generates the other.
LOCALES = ("C", "en_US.UTF-8")
ZONES = ("UTC", "NZST-12")
# An epoch after the real clock, for the case of a commit made on a clock
# that runs ahead, or of a release date set beforehand.
EPOCH_AHEAD = 3600
# Enough of a failed build's output, or of diffoscope's report, to see why.
SHOWN_LINES = 150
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


def clone(source, destination, umask, keep_times, reverse=False):
    """A git clone of the source's repository at its HEAD, with the working
    tree's files, made under the umask: the files get the modes that a
    checkout would give them.  keep_times: they keep the sources'
    modification times, else they get the time of copying.  reverse: the
    files are written in reverse order of their names, so that a file
    system that lists a folder in the order of its entries lists it
    otherwise."""
    old_umask = os.umask(umask)
    try:
        subprocess.run(["git", "clone", "--quiet", "--no-checkout", source, destination], check=True)
        head = output(["git", "-C", source, "rev-parse", "HEAD"]).strip()
        subprocess.run(["git", "-C", destination, "update-ref", "--no-deref", "HEAD", head], check=True)
        names = working_tree_files(source)
        for name in reversed(names) if reverse else names:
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


def listing_orders(tree):
    """{folder: its entries in the order the file system lists them}, but
    git's own folder."""
    orders = {}
    for directory, dirs, files in os.walk(tree):
        dirs[:] = [d for d in dirs if not (directory == tree and d == ".git")]
        orders[os.path.relpath(directory, tree)] = os.listdir(directory)
    return orders


def folders_listed_otherwise(first, second):
    """The folders with two entries or more that the two trees list in
    another order."""
    a, b = listing_orders(first), listing_orders(second)
    return [d for d in sorted(set(a) & set(b)) if len(a[d]) > 1 and a[d] != b[d]]


def packages(tree, args):
    out_dir = os.path.join(tree, "build", args.preset, "packages")
    return {n: os.path.join(out_dir, n) for n in sorted(os.listdir(out_dir)) if n.endswith(".deb")}


def run_steps(steps, tree, env, umask=0o022, clock=()):
    """Runs the commands in the tree one after the other, each under the
    clock (faketime's words, or none); returns the problem, with the tail of
    its output, of the first that fails."""
    for step in steps:
        p = subprocess.run(list(clock) + step, cwd=tree, env=env, preexec_fn=lambda: os.umask(umask),
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if p.returncode != 0:
            return ["%s failed with status %d:" % (" ".join(step), p.returncode)] + p.stdout.splitlines()[-SHOWN_LINES:]
    return []


def build(tree, args, cache, umask, env, clock):
    """Configures, builds and packages the preset as its user would, with
    the sysroot of the cache folder."""
    env = dict(env, KIT_CACHE_DIR=cache)
    return run_steps([[args.cmake, "--preset", args.preset],
                      [args.cmake, "--build", "--preset", args.preset],
                      [args.cpack, "--preset", args.preset]], tree, env, umask, clock)


def build_env(locale, zone):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("LC_", "GIT_", "FAKETIME")) and k not in (
               "LANG", "LANGUAGE", "TZ", "SOURCE_DATE_EPOCH", "KIT_CACHE_DIR", "LD_PRELOAD")}
    env.update({"LC_ALL": locale, "LANG": locale, "TZ": zone})
    return env


def faked_clocks():
    """faketime's words for each build's clock, or the reason why the
    clock cannot be faked here."""
    if shutil.which("faketime") is None:
        return None, "faketime is not installed (tools/setup.sh installs it)"
    clocks = []
    for words, offset in CLOCKS:
        # libfaketime would also shift the times that stat() reports by
        # the offset, which no real clock does: tar would then find the
        # files that are dated the epoch hours before it.  reprotest turns
        # that off too.
        clock = ["env", "NO_FAKE_STAT=1", "faketime", "-f", words]
        p = subprocess.run(clock + ["date", "+%s"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        now = time.time()
        if p.returncode != 0 or not p.stdout.strip().isdigit() or abs(int(p.stdout) - now - offset) > CLOCK_SLACK:
            return None, "faketime -f %s date gave %r at %d" % (words, p.stdout.strip(), now)
        clocks.append(clock)
    return clocks, None


def sorted_in(locale):
    return subprocess.run(["sort"], input="a\nB\n", env=dict(build_env(locale, "UTC")),
                          stdout=subprocess.PIPE, text=True).stdout.split()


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


def differences(first, second):
    """Where two packages of the same name differ, in diffoscope's words."""
    if shutil.which("diffoscope") is None:
        return ["diffoscope, which would show where, is not installed (tools/setup.sh installs it)"]
    p = subprocess.run(["diffoscope", "--text", "-", first, second],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    lines = p.stdout.splitlines()
    if len(lines) > SHOWN_LINES:
        lines[SHOWN_LINES:] = ["... and %d more lines" % (len(lines) - SHOWN_LINES)]
    return ["diffoscope %s %s:" % (first, second)] + lines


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

    clocks, why = faked_clocks()
    if why:
        results.skip("the builds' clocks hours apart", why)
        clocks = [[], []]
    if sorted_in(LOCALES[0]) == sorted_in(LOCALES[1]):
        results.skip("two locales that sort differently", "%s sorts as %s: is it generated? (tools/setup.sh does)"
                     % (LOCALES[1], LOCALES[0]))

    with tempfile.TemporaryDirectory(prefix="kit-reproducible-") as work:
        first = os.path.join(work, "first", "kit")
        second_fs = os.path.join(work, "second build")
        second = os.path.join(second_fs, "kit tree")
        os.makedirs(second_fs)
        namespaces.mount_tmpfs(second_fs)
        try:
            envs = [build_env(locale, zone) for locale, zone in zip(LOCALES, ZONES)]
            how = ["umask %03o, %s, TZ %s%s" % (umask, locale, zone, ", clock %s" % clock[-1] if clock else "")
                   for umask, locale, zone, clock in zip(UMASKS, LOCALES, ZONES, clocks)]
            clone(args.source, first, UMASKS[0], keep_times=True)
            socket.sethostname("first-builder")
            started = time.time()
            cache = os.path.dirname(args.sysroot)
            first_problems = build(first, args, cache, UMASKS[0], envs[0], clocks[0])
            results.check("packages built in %s (%s)" % (first, how[0]), first_problems)

            clone(args.source, second, UMASKS[1], keep_times=False, reverse=True)
            cache_link = os.path.join(second_fs, "kit cache")
            os.symlink(cache, cache_link)
            socket.sethostname("second-builder")
            if not clocks[1]:
                time.sleep(max(0.0, started + CLOCK_GAP - time.time()))
            second_problems = build(second, args, cache_link, UMASKS[1], envs[1], clocks[1])
            results.check("packages built in %s, on a tmpfs, through a link to the cache (%s)" % (second, how[1]),
                          second_problems)
            if first_problems or second_problems:
                results.finish()
            results.check("the two clones list some folders in another order",
                          [] if folders_listed_otherwise(first, second)
                          else ["every folder is listed in the same order in both"])

            def same_packages(what):
                first_debs, second_debs = packages(first, args), packages(second, args)
                for debs, which in ((first_debs, "first"), (second_debs, "second")):
                    results.check("the %s build made one package of each name" % which,
                                  compare("packages", sorted(n.split("_")[0] for n in debs), sorted(args.package)))
                for name in sorted(set(first_debs) & set(second_debs)):
                    same = sha256(first_debs[name]) == sha256(second_debs[name])
                    results.check("%s: the same bytes from both builds%s" % (name, what),
                                  [] if same else differences(first_debs[name], second_debs[name]))
                return first_debs

            first_debs = same_packages("")
            commit = int(output(["git", "-C", args.source, "log", "-1", "--format=%ct"]).strip())
            results.check("the packages hold the last commit's time", check_times(first_debs, commit))

            # Both packaged again, each on its own clock, with an epoch that
            # lies after the first's clock (dpkg-deb raises no time to it)
            # and before the second's (it lowers those).
            ahead = int(time.time()) + EPOCH_AHEAD
            cpack = [[args.cpack, "--preset", args.preset]]
            problems = []
            for tree, umask, env, clock, cache_dir in zip((first, second), UMASKS, envs, clocks, (cache, cache_link)):
                problems += run_steps(cpack, tree, dict(env, SOURCE_DATE_EPOCH=str(ahead), KIT_CACHE_DIR=cache_dir),
                                      umask, clock)
            results.check("packaged again with SOURCE_DATE_EPOCH an hour ahead of the clock", problems)
            if not problems:
                results.check("with SOURCE_DATE_EPOCH ahead, the packages hold its time",
                              check_times(same_packages(" with SOURCE_DATE_EPOCH ahead"), ahead))

            # Where the packages' time comes from: the first clone packaged
            # again, with SOURCE_DATE_EPOCH set, and without its git history.
            first_env = dict(envs[0], KIT_CACHE_DIR=cache)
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
