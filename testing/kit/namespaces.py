"""Private namespaces with fixture file systems, for running the kit's
programs as black boxes.

A test script calls enter() first: the script re-executes itself under
unshare(1) with its own mount and UTS namespaces, and prepare() mounts tmpfs
over /etc, /sys/bus and /sys/class/net.  Whatever a program does there, the
machine's real host name, /etc and /sys stay as they were.  Without real root the namespaces are owned by a private user
namespace, so only installing packages needs root.
"""

import os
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
# A second user for the cases that need one; it may not reach the checkout,
# so the runner gives it a copy of the program below /tmp.
OTHER_USER = 65534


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


def mount_tmpfs(mount_point, options="mode=755"):
    subprocess.run(["mount", "-t", "tmpfs", "-o", options, "kit-fixture", mount_point], check=True)


def prepare(mounts=None):
    """Mounts the fixture file systems; called inside the namespaces."""
    for name in CARRIED_ETC_FILES:
        _carried[name] = read_file(os.path.join("/etc", name))
    for mount_point in mounts or os.environ["KIT_SANDBOX_MOUNTS"].split(":"):
        mount_tmpfs(mount_point)


def carried_etc_file(name):
    """The real /etc's copy of a file, as it was before the tmpfs hid it."""
    return _carried.get(name)


def read_file(path):
    """The file's bytes, or None when it cannot be read."""
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def empty(folder):
    """Removes everything in folder, links as links."""
    for entry in os.listdir(folder):
        path = os.path.join(folder, entry)
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        else:
            os.unlink(path)


def reset(mounts=None):
    """Empties the fixture file systems and restores the sandbox host name."""
    for mount_point in mounts or os.environ["KIT_SANDBOX_MOUNTS"].split(":"):
        empty(mount_point)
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
            tree[path] = read_file(path)
    return tree


def hostname():
    with open("/proc/sys/kernel/hostname", "rb") as f:
        return f.read()[:-1]


def umount(mount_point):
    subprocess.run(["umount", mount_point], check=True)


def overlay_writable(folder, prefix="kit-overlay-"):
    """Lays an overlay whose upper layer is a fresh tmpfs over folder, inside
    the namespaces: what is written below it then lands in the tmpfs alone,
    and the machine's folder is read through it unchanged."""
    scratch = tempfile.mkdtemp(prefix=prefix)
    mount_tmpfs(scratch)
    os.mkdir(scratch + "/upper")
    os.mkdir(scratch + "/work")
    subprocess.run(["mount", "-t", "overlay", "overlay", "-o", "lowerdir=%s,upperdir=%s/upper,workdir=%s/work"
                    % (folder, scratch, scratch), folder], check=True)


def bind_kernel_files(work, cmdline=""):
    """Binds files of the folder work over the kernel's command line, which
    then reads cmdline, and over its log, whose writes then land in
    work/kmsg: a generator's fixture, inside the namespaces.  Returns the
    mount points, the last first."""
    mounted = []
    for name, text, mount_point in (("cmdline", cmdline, "/proc/cmdline"), ("kmsg", "", "/dev/kmsg")):
        with open(os.path.join(work, name), "w") as f:
            f.write(text)
        subprocess.run(["mount", "--bind", os.path.join(work, name), mount_point], check=True)
        mounted.insert(0, mount_point)
    return mounted
