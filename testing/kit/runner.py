"""Runs a program under test: natively, through the target's emulator, or
under a memory checker such as valgrind.

The emulator and the wrapper reach the harness as lists of words, one
--emulator=WORD or --wrapper=WORD each, so that a path with a space stays
one word.  The program keeps its own name as argv[0] and its output stays
byte for byte its own: a wrapper writes to a log of its own, which is shown
on standard error when it is not empty.
"""

import argparse
import atexit
import os
import shutil
import subprocess
import sys
import tempfile

from kit import namespaces
from kit.namespaces import read_file
from kit.results import SKIPPED

BASE_ENV = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C", "TZ": "UTC"}
PASSED_ENV = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")


def libc_root_index(emulator):
    """Where in the emulator's words its C library's root stands, the folder
    after -L, or None."""
    if "-L" in emulator[:-1]:
        return emulator.index("-L") + 1
    return None


class Program:
    """libc_version: the version of the C library that the emulator runs the
    program on, such as "2.31"; None for a native run."""

    def __init__(self, path, emulator=(), name=None, wrapper=(), libc_version=None):
        self.path = os.path.abspath(path)
        self.emulator = list(emulator)
        self.name = name or os.path.basename(path)
        self.wrapper = list(wrapper)
        self.libc_version = libc_version
        self._home = None

    def _private_home(self):
        """A directory that every user can reach, holding a copy of the
        program and, for the wrapper, a bin/ with it under its bare name:
        valgrind runs its client with the argv[0] that it was given."""
        if self._home is None:
            self._home = tempfile.mkdtemp(prefix="kit-program-")
            atexit.register(shutil.rmtree, self._home, True)
            os.chmod(self._home, 0o755)
            os.mkdir(os.path.join(self._home, "bin"))
            shutil.copy(self.path, os.path.join(self._home, "bin", self.name))
        return self._home

    def _reachable_emulator(self):
        """The emulator's words with its C library's root, the folder after
        -L, copied where every user can reach it: the clone's cache may lie
        below a home that only its owner may enter."""
        words = list(self.emulator)
        at = libc_root_index(words)
        if at is not None:
            copy = os.path.join(self._private_home(), "libc")
            if not os.path.exists(copy):
                shutil.copytree(words[at], copy, symlinks=True,
                                ignore=shutil.ignore_patterns("gconv", "share", "locale"))
            words[at] = copy
        return words

    def command(self, args, run_env, as_user=None):
        """The command line and the executable; returns the log directory
        too, or None."""
        path = self.path
        if as_user is not None or self.wrapper:
            path = os.path.join(self._private_home(), "bin", self.name)
        if self.emulator:
            emulator = self._reachable_emulator() if as_user is not None else self.emulator
            return emulator + ["-0", self.name, path] + list(args), None, None
        if self.wrapper:
            run_env["PATH"] = os.path.dirname(path) + ":" + run_env["PATH"]
            log_dir = tempfile.mkdtemp(prefix="log-", dir=self._private_home())
            os.chmod(log_dir, 0o777)
            argv = self.wrapper + ["--log-file=" + os.path.join(log_dir, "%p.log"), self.name] + list(args)
            return argv, None, log_dir
        return [self.name] + list(args), path, None

    def can_trace(self):
        """Whether run() can log the program's system calls: the emulator's
        own log, or strace; not under valgrind."""
        return not self.wrapper and (bool(self.emulator) or shutil.which("strace") is not None)

    def run(self, args, env=None, as_user=None, stdout_path=None, umask=None, trace=None,
            traced=("open", "openat", "creat")):
        """Runs the program; returns (status, stdout bytes, stderr bytes).
        stdout_path: a file that takes standard output instead, such as
        /dev/full; the stdout bytes are then empty.  umask: the program's,
        where it is not this process's.  trace: a file that takes a log of
        the program's system calls (see can_trace), one per line: those
        named in traced, or under the emulator all of them."""
        run_env = dict(BASE_ENV)
        run_env.update({name: os.environ[name] for name in PASSED_ENV if name in os.environ})
        run_env.update(env or {})
        argv, executable, log_dir = self.command(args, run_env, as_user)
        if trace and self.emulator:
            at = len(self.emulator)
            argv = argv[:at] + ["-strace", "-D", trace] + argv[at:]
        elif trace:
            # LeakSanitizer cannot stop a process that is being traced.
            run_env["ASAN_OPTIONS"] = run_env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
            argv = [shutil.which("strace"), "-f", "-qq", "-e", "trace=" + ",".join(traced), "-e", "signal=none", "-o", trace,
                    "--", executable or argv[0]] + argv[1:]
            executable = None
        preexec = None
        if as_user is not None or umask is not None:
            def preexec():
                if umask is not None:
                    os.umask(umask)
                if as_user is not None:
                    os.setgroups([])
                    os.setgid(as_user)
                    os.setuid(as_user)
        with open(stdout_path or os.devnull, "wb") as out:
            p = subprocess.run(argv, executable=executable, env=run_env, stdin=subprocess.DEVNULL,
                               stdout=out if stdout_path else subprocess.PIPE, stderr=subprocess.PIPE,
                               preexec_fn=preexec, cwd="/" if as_user is not None else None)
        if log_dir is not None:
            self._show_logs(args, p.returncode, log_dir)
        return p.returncode, p.stdout or b"", p.stderr

    def _show_logs(self, args, status, log_dir):
        """Standard error, since a batch worker's standard output carries its results."""
        for entry in sorted(os.listdir(log_dir)):
            text = read_file(os.path.join(log_dir, entry))
            if text:
                command = " ".join([self.name] + [repr(a) for a in args])
                sys.stderr.write("%s (status %d), %s:\n%s\n" % (
                    command, status, self.wrapper[0], text.decode(errors="replace")))
        shutil.rmtree(log_dir)


def add_emulator_argument(parser):
    parser.add_argument("--emulator", action="append", default=[], metavar="WORD",
                        help="one word of the target's emulator command; repeat for each")
    parser.add_argument("--libc-version", metavar="VERSION",
                        help="the version of the C library that the emulator runs the programs on")


def require_emulator(args):
    """Ends the script as skipped when the emulator's C library, the root
    after -L, has not been fetched."""
    at = libc_root_index(args.emulator)
    if at is not None:
        root = args.emulator[at]
        if not os.path.exists(os.path.join(root, "lib/ld-linux-armhf.so.3")):
            print("skip: no C library %s below %s (run tools/setup.sh as root)" % (args.libc_version or "", root))
            sys.exit(SKIPPED)


def add_program_arguments(parser):
    parser.add_argument("--program", required=True)
    add_emulator_argument(parser)
    parser.add_argument("--wrapper", action="append", default=[], metavar="WORD",
                        help="one word of a memory checker's command; repeat for each")


def program_from(args, name):
    require_emulator(args)
    return Program(args.program, args.emulator, name, args.wrapper, args.libc_version)


def program_from_args(description, name):
    parser = argparse.ArgumentParser(description=description)
    add_program_arguments(parser)
    return program_from(parser.parse_args(), name)


def black_box_setup(description, name):
    """Enters the namespaces and parses a black-box script's options: the
    program's, and --second-user, which picks the cases that need a second
    user instead of the rest.  Returns (program, second_user)."""
    namespaces.enter()
    parser = argparse.ArgumentParser(description=description)
    add_program_arguments(parser)
    parser.add_argument("--second-user", action="store_true",
                        help="run only the cases that need a second user, and so real root")
    args = parser.parse_args()
    namespaces.prepare()
    return program_from(args, name), args.second_user


def run_second_user_cases(results, program, cases):
    """cases: (name, check); each check takes the program."""
    for name, check in cases:
        if namespaces.is_real_root():
            results.run(name, check, program)
        else:
            results.skip(name, "needs real root to run as a second user")
