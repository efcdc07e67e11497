"""Runs a command inside an armhf root on this x86 machine.

The kernel runs an armhf program only through a binfmt_misc entry for
qemu-arm.  Registering one in the machine's own binfmt_misc would change
every process on it, so the entry lives in a binfmt_misc instance of a user
namespace of our own (kernels from 6.7 on give each user namespace that
mounts binfmt_misc an instance of its own).  The namespace maps uids and
gids 0 to 65535 onto themselves, so whatever the command writes in the root
belongs to the same users as outside; the maps are written from this
process, which needs no newuidmap and no /etc/subuid.

Only root can do this: an unprivileged caller could not map every id.
"""

import ctypes
import os
import shutil
import sys
import tempfile
import traceback

CLONE_NEWNS = 0x00020000
CLONE_NEWUSER = 0x10000000
MS_BIND = 0x1000
MS_REC = 0x4000
MS_PRIVATE = 1 << 18
IDS = 65536
# qemu-user-static's description of an armhf ELF executable, in
# update-binfmts' format.
QEMU_BINFMT = "/usr/share/binfmts/qemu-arm"


class Unavailable(Exception):
    """This machine cannot run armhf code in a private namespace."""


_probed = []


def check():
    """Raises Unavailable unless this machine can run armhf code privately."""
    if os.geteuid() != 0:
        raise Unavailable("running armhf code in a private binfmt_misc needs root")
    registration = _registration()
    if not _probed:
        # Kernels before 6.7 have one binfmt_misc for the whole machine.
        with tempfile.TemporaryDirectory(prefix="kit-binfmt-probe-") as d, open(os.devnull, "w") as quiet:
            if _run(None, None, None, quiet, registration, d) != 0:
                raise Unavailable("a user namespace cannot mount a binfmt_misc of its own here "
                                  "(Linux 6.7 or newer can; this is %s)" % os.uname().release)
        _probed.append(True)
    return registration


def _registration():
    """The binfmt_misc line for qemu-arm: F opens the interpreter now, so it
    need not exist in the root; P keeps the program's own argv[0]."""
    if not os.path.exists(QEMU_BINFMT):
        raise Unavailable("%s is missing (qemu-user-static is not installed; run tools/setup.sh as root)"
                          % QEMU_BINFMT)
    fields = dict(line.split(None, 1) for line in open(QEMU_BINFMT).read().splitlines() if " " in line)
    interpreter = fields["interpreter"].strip()
    if not os.path.exists(interpreter):
        raise Unavailable("qemu-arm's interpreter %s is missing" % interpreter)
    flags = "F" + ("P" if fields.get("preserve", "").strip() == "yes" else "")
    return ":kit-qemu-arm:M:%s:%s:%s:%s:%s" % (fields.get("offset", "0").strip(), fields["magic"].strip(),
                                                 fields["mask"].strip(), interpreter, flags)


def _check(status, what):
    if status != 0:
        errno = ctypes.get_errno()
        raise OSError(errno, "%s: %s" % (what, os.strerror(errno)))


def _inside(libc, root, argv, env, binfmt_dir, registration):
    """In the child, once its ids are mapped: mounts, registers, executes."""
    _check(libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None), "making the mounts private")
    _check(libc.mount(b"none", binfmt_dir.encode(), b"binfmt_misc", 0, None), "mounting binfmt_misc")
    with open(os.path.join(binfmt_dir, "register"), "w") as f:
        f.write(registration)
    if root is None:
        return
    for d in ("proc", "dev"):
        target = os.path.join(root, d)
        os.makedirs(target, exist_ok=True)
        _check(libc.mount(("/" + d).encode(), target.encode(), None, MS_BIND | MS_REC, None),
               "binding /%s into the root" % d)
    os.chroot(root)
    os.chdir("/")
    os.execvpe(argv[0], argv, env)


def run(root, argv, env=None, stdout=None):
    """Runs argv in the armhf root; returns its exit status.

    env: the command's whole environment (a plain PATH by default);
    stdout: a file object for its standard output and error, or None for ours.
    """
    registration = check()
    env = env or {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}
    binfmt_dir = os.path.join(os.path.dirname(os.path.abspath(root)), ".kit-binfmt-%d" % os.getpid())
    os.makedirs(binfmt_dir, exist_ok=True)
    try:
        return _run(root, argv, env, stdout, registration, binfmt_dir)
    finally:
        shutil.rmtree(binfmt_dir, ignore_errors=True)


def _run(root, argv, env, stdout, registration, binfmt_dir):
    """run() without its checks; with no root, only mounts and registers."""
    libc = ctypes.CDLL(None, use_errno=True)
    unshared_r, unshared_w = os.pipe()
    mapped_r, mapped_w = os.pipe()
    sys.stdout.flush()
    sys.stderr.flush()
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            os.close(unshared_r)
            os.close(mapped_w)
            if stdout is not None:
                os.dup2(stdout.fileno(), 1)
                os.dup2(stdout.fileno(), 2)
            _check(libc.unshare(CLONE_NEWUSER | CLONE_NEWNS), "unshare")
            os.write(unshared_w, b"u")
            if os.read(mapped_r, 1) != b"m":
                os._exit(1)
            _inside(libc, root, argv, env, binfmt_dir, registration)
            status = 0
        except BaseException:
            traceback.print_exc()
        finally:
            os._exit(status)
    os.close(unshared_w)
    os.close(mapped_r)
    try:
        if os.read(unshared_r, 1) == b"u":
            # The parent, root in the machine's namespace, may map any ids.
            for name in ("uid_map", "gid_map"):
                with open("/proc/%d/%s" % (pid, name), "w") as f:
                    f.write("0 0 %d\n" % IDS)
            os.write(mapped_w, b"m")
    finally:
        os.close(mapped_w)
        os.close(unshared_r)
        _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)
