"""Runs the kit's programs as black boxes inside private namespaces.

A test script calls enter() first: the script re-executes itself under
unshare(1) with its own mount and UTS namespaces, and tmpfs is mounted over
/etc, /sys/bus and /sys/class/net.  Whatever a program does there, the
machine's real host name, /etc and /sys stay as they were.  Without real root
the namespaces are owned by a private user namespace, so only installing
packages needs root.
"""

import os
import shlex
import shutil
import socket
import subprocess
import sys

MARKER = "KIT_SANDBOX"
FIXTURE_MOUNTS = ("/etc", "/sys/bus", "/sys/class/net")
SANDBOX_HOSTNAME = "sandbox"
# Files the tools around the programs need from the real /etc: user lookups
# for dropping privileges, and the daemon tests' name service.
CARRIED_ETC_FILES = ("passwd", "group", "nsswitch.conf")


def is_real_root():
    return os.environ.get("KIT_REAL_ROOT", str(os.geteuid() == 0)) == "True"


def enter(extra_namespaces=(), mounts=FIXTURE_MOUNTS):
    """Re-executes the calling script in fresh namespaces, once."""
    if os.environ.get(MARKER) == "1":
        return
    cmd = ["unshare", "--mount", "--uts", "--propagation", "private", "--fork"]
    cmd += list(extra_namespaces)
    if os.geteuid() != 0:
        cmd += ["--user", "--map-root-user"]
    env = dict(os.environ, **{MARKER: "1", "KIT_REAL_ROOT": str(os.geteuid() == 0)})
    env["KIT_SANDBOX_MOUNTS"] = ":".join(mounts)
    sys.stdout.flush()
    script = [sys.executable, os.path.abspath(sys.argv[0])] + sys.argv[1:]
    try:
        os.execvpe(cmd[0], cmd + script, env)
    except OSError as e:
        sys.exit("sandbox: cannot run unshare: %s" % e)


_carried = {}


def prepare():
    """Mounts the fixture file systems; called inside the namespaces."""
    for name in CARRIED_ETC_FILES:
        _carried[name] = _read(os.path.join("/etc", name))
    for mount_point in os.environ["KIT_SANDBOX_MOUNTS"].split(":"):
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=755", "kit-fixture", mount_point], check=True)


def carried_etc_file(name):
    """The real /etc's copy of a file, as it was before the tmpfs hid it."""
    return _carried.get(name)


def _read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def reset():
    """Empties the fixture file systems and restores the sandbox host name."""
    for mount_point in os.environ["KIT_SANDBOX_MOUNTS"].split(":"):
        for entry in os.listdir(mount_point):
            path = os.path.join(mount_point, entry)
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            else:
                os.unlink(path)
    socket.sethostname(SANDBOX_HOSTNAME)


def write_file(path, data, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


def snapshot(root):
    """Maps every path below root to its content (None for a directory)."""
    tree = {}
    for directory, dirs, files in os.walk(root):
        for d in dirs:
            tree[os.path.join(directory, d)] = None
        for name in files:
            path = os.path.join(directory, name)
            tree[path] = _read(path)
    return tree


class Program:
    """A program under test, run natively or through the target's emulator."""

    def __init__(self, path, emulator="", name=None):
        self.path = os.path.abspath(path)
        self.emulator = shlex.split(emulator)
        self.name = name or os.path.basename(path)

    def run(self, args, env=None, as_user=None):
        """Runs the program; returns (status, stdout bytes, stderr bytes)."""
        run_env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C", "TZ": "UTC"}
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                run_env[name] = os.environ[name]
        run_env.update(env or {})
        if self.emulator:
            argv = self.emulator + ["-0", self.name, self.path] + list(args)
            executable = None
        else:
            argv = [self.name] + list(args)
            executable = self.path
        preexec = None
        if as_user is not None:
            def preexec():
                os.setgroups([])
                os.setgid(as_user)
                os.setuid(as_user)
        p = subprocess.run(argv, executable=executable, env=run_env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=preexec)
        return p.returncode, p.stdout, p.stderr


def program_from_args(description, name):
    import argparse
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--program", required=True)
    parser.add_argument("--emulator", default="")
    args = parser.parse_args()
    return Program(args.program, args.emulator, name)


class Results:
    """Collects case outcomes and prints the closing line that ctest shows."""

    def __init__(self):
        self.passed = 0
        self.failed = 0
        self.skipped = 0

    def check(self, name, problems):
        if problems:
            self.failed += 1
            print("FAIL %s" % name)
            for p in problems:
                print("    " + p)
        else:
            self.passed += 1
            print("ok   %s" % name)

    def skip(self, name, why):
        self.skipped += 1
        print("skip %s: %s" % (name, why))

    def finish(self):
        print("%d passed, %d failed, %d skipped" % (self.passed, self.failed, self.skipped))
        sys.exit(1 if self.failed else 0)


def compare(what, got, expected):
    if got == expected:
        return []
    return ["%s: expected %r, got %r" % (what, expected, got)]
