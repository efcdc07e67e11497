"""Runs the kit's programs as black boxes inside private namespaces.

A test script calls enter() first: the script re-executes itself under
unshare(1) with its own mount and UTS namespaces, and tmpfs is mounted over
/etc, /sys/bus and /sys/class/net.  Whatever a program does there, the
machine's real host name, /etc and /sys stay as they were.  Without real root
the namespaces are owned by a private user namespace, so only installing
packages needs root.

KIT_TEST_WRAPPER, when set, names a valgrind command that native runs go
through, such as "valgrind --error-exitcode=99 --leak-check=full".  The
program keeps its own name as argv[0] and its output stays byte for byte its
own: valgrind writes to a log of its own, which is shown when it is not empty.
"""

import atexit
import base64
import json
import os
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile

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
    # If unshare is killed, by a test timeout say, the script and whatever it
    # started go with it.
    cmd = ["unshare", "--mount", "--uts", "--propagation", "private", "--fork", "--kill-child"]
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
        self.wrapper = shlex.split(os.environ.get("KIT_TEST_WRAPPER", ""))
        self._wrapper_dir = None

    def _wrapped(self, args, run_env):
        """valgrind runs its client with the argv[0] that it was given, so it
        is given the bare name, found through a link in a directory of its own
        at the front of PATH.  Returns the command and the log directory."""
        if self._wrapper_dir is None:
            self._wrapper_dir = tempfile.mkdtemp(prefix="kit-wrapper-")
            atexit.register(shutil.rmtree, self._wrapper_dir, True)
            # A run as a second user must find the link and write its log.
            os.chmod(self._wrapper_dir, 0o755)
            os.mkdir(os.path.join(self._wrapper_dir, "bin"))
            os.symlink(self.path, os.path.join(self._wrapper_dir, "bin", self.name))
        run_env["PATH"] = os.path.join(self._wrapper_dir, "bin") + ":" + run_env["PATH"]
        log_dir = tempfile.mkdtemp(prefix="log-", dir=self._wrapper_dir)
        os.chmod(log_dir, 0o777)
        argv = self.wrapper + ["--log-file=" + os.path.join(log_dir, "%p.log"), self.name] + list(args)
        return argv, log_dir

    def run(self, args, env=None, as_user=None):
        """Runs the program; returns (status, stdout bytes, stderr bytes)."""
        run_env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C", "TZ": "UTC"}
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                run_env[name] = os.environ[name]
        run_env.update(env or {})
        log_dir = None
        if self.emulator:
            argv = self.emulator + ["-0", self.name, self.path] + list(args)
            executable = None
        elif self.wrapper:
            argv, log_dir = self._wrapped(args, run_env)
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
        if log_dir is not None:
            self._show_logs(args, p.returncode, log_dir)
        return p.returncode, p.stdout, p.stderr

    def _show_logs(self, args, status, log_dir):
        """Standard error, since a batch worker's standard output carries its results."""
        for entry in sorted(os.listdir(log_dir)):
            text = _read(os.path.join(log_dir, entry))
            if text:
                command = " ".join([self.name] + [repr(a) for a in args])
                sys.stderr.write("%s (status %d), %s:\n%s\n" % (
                    command, status, self.wrapper[0], text.decode(errors="replace")))
        shutil.rmtree(log_dir)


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


# Batches: many runs spread over worker processes, each in mount and UTS
# namespaces of its own, so that runs on different fixtures can go at once.

def _encode(data):
    return None if data is None else base64.b64encode(data).decode()


def _decode(text):
    return None if text is None else base64.b64decode(text)


def job(args, files, collect=()):
    """One run: the fixture files (path -> bytes), the arguments (str or
    bytes), and the paths whose content to report."""
    return {"args": [_encode(a.encode() if isinstance(a, str) else a) for a in args],
            "files": {path: _encode(data) for path, data in files.items()},
            "collect": list(collect)}


def run_batch(program, jobs, workers=None):
    """Runs the jobs; returns, in order, dicts with status, stdout, stderr,
    hostname (raw bytes) and files (path -> bytes, None when absent)."""
    workers = workers or max(1, min(len(jobs), os.cpu_count() or 1))
    shares = [jobs[i::workers] for i in range(workers)]
    procs = []
    for share in shares:
        cmd = ["unshare", "--mount", "--uts", "--propagation", "private", "--fork",
               sys.executable, os.path.abspath(__file__), "--worker"]
        p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        header = {"program": program.path, "emulator": shlex.join(program.emulator), "name": program.name}
        procs.append((p, json.dumps({"program": header, "jobs": share}).encode()))
    outputs = []
    for p, request in procs:
        # Each worker reads its whole request before it runs anything.
        p.stdin.write(request)
        p.stdin.close()
    for p, _ in procs:
        out = p.stdout.read()
        if p.wait() != 0:
            raise RuntimeError("batch worker failed with status %d" % p.returncode)
        outputs.append(json.loads(out))
    results = [None] * len(jobs)
    for w, share_results in enumerate(outputs):
        for i, r in enumerate(share_results):
            results[w + i * workers] = {
                "status": r["status"], "stdout": _decode(r["stdout"]), "stderr": _decode(r["stderr"]),
                "hostname": _decode(r["hostname"]),
                "files": {path: _decode(data) for path, data in r["files"].items()}}
    return results


def _worker():
    request = json.loads(sys.stdin.buffer.read())
    os.environ["KIT_SANDBOX_MOUNTS"] = ":".join(FIXTURE_MOUNTS)
    prepare()
    header = request["program"]
    program = Program(header["program"], header["emulator"], header["name"])
    results = []
    for j in request["jobs"]:
        reset()
        for path, data in j["files"].items():
            write_file(path, _decode(data), 0o444 if path.startswith("/sys/") else 0o644)
        status, out, err = program.run([_decode(a) for a in j["args"]])
        with open("/proc/sys/kernel/hostname", "rb") as f:
            hostname = f.read()[:-1]
        results.append({"status": status, "stdout": _encode(out), "stderr": _encode(err),
                        "hostname": _encode(hostname),
                        "files": {path: _encode(_read(path)) for path in j["collect"]}})
    sys.stdout.write(json.dumps(results))


if __name__ == "__main__" and sys.argv[1:] == ["--worker"]:
    _worker()
