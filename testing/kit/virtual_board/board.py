"""The virtual board: the kit on a real ARMv7 Linux kernel under QEMU.

QEMU's sabrelite machine (i.MX6Q, Cortex-A9) boots Debian's armhf armmp
kernel with an initramfs made of Debian's static armhf busybox, Debian 11's
armhf C library and Python 2.7, and the kit's own armhf packages, unpacked as
they were built.
The board's EEPROM sits on I2C bus 0 as two QEMU EEPROMs served by the
kernel's at24 driver, and eth0 has the board's MAC address.

The board reaches nothing outside this machine: QEMU's user network is
restricted, or, for a tap, the caller owns a private network namespace.
"""

import argparse
import base64
import fcntl
import hashlib
import io
import os
import re
import shlex
import select
import shutil
import socket
import stat
import subprocess
import sys
import tarfile
import tempfile
import termios
import time
import tty

from kit.board import identity_area, programmed_area
from kit.results import Results
from kit.layout import IDENTITY_AREA, IDENTITY_DEVICE, MAC, PROGRAMMED_AREA, PROGRAMMED_DEVICE, field_bytes
from kit.sources import TOP

# The board's own files: its init, and the kernel modules that the init
# loads, one per line after the need it serves ("net" or "sd").
BOARD_DIR = os.path.join(TOP, "virtual-board")
INIT = os.path.join(BOARD_DIR, "init")
MODULE_LIST = os.path.join(BOARD_DIR, "modules")
DEFAULT_PACKAGES = os.path.join(TOP, "build/armhf/packages")
EEPROM_SIZE = 4096
READY = "@@kit-ready"
DONE = "@@kit-done"
# The board's first words to a user at its console: an interactive session
# shows the console from this line on, until the board is done.
BANNER = "The virtual board: "
HALTED = "Reboot failed -- System halted"


class Unavailable(Exception):
    """Something the virtual board needs is not on this machine."""


def cache_dir():
    return os.environ.get("KIT_CACHE_DIR") or os.path.join(TOP, ".cache")


class Parts:
    """The kernel, device tree and Debian packages that setup fetched."""

    def __init__(self, cache=None):
        cache = cache or cache_dir()
        self.dir = os.path.join(cache, "virtual-board")
        self.qemu = shutil.which("qemu-system-arm")
        if not self.qemu:
            raise Unavailable("qemu-system-arm is not installed (run tools/setup.sh as root)")
        if not os.path.exists(os.path.join(self.dir, ".complete")):
            raise Unavailable("the board's kernel is not fetched into %s (run tools/setup.sh as root)" % self.dir)
        kernel = os.path.join(self.dir, "kernel")
        versions = sorted(os.listdir(os.path.join(kernel, "lib/modules")))
        self.version = versions[-1]
        self.kernel_root = kernel
        self.vmlinuz = os.path.join(kernel, "boot/vmlinuz-" + self.version)
        self.dtb = os.path.join(kernel, "usr/lib/linux-image-%s/imx6q-sabrelite.dtb" % self.version)
        self.modules = os.path.join(kernel, "lib/modules", self.version)
        kernel_debs = [d for d in os.listdir(self.dir) if d.startswith("linux-image-") and d.endswith(".deb")]
        if not kernel_debs:
            raise Unavailable("the kernel package is missing from %s (run tools/setup.sh as root)" % self.dir)
        self.kernel_deb = os.path.join(self.dir, sorted(kernel_debs)[-1])
        # busybox is static: it needs nothing from the board's C library.
        self.busybox_debs = sorted(os.path.join(self.dir, "debs", d) for d in os.listdir(os.path.join(self.dir, "debs"))
                                   if d.startswith("busybox-static_"))
        # The board's userland is Debian 11's, as on the boards that run
        # Python 2.7: its C library and its Python 2.7, from the packages
        # that the setup fetched for the sysroot.  Headers stay out.
        userland = os.path.join(cache, "apt-armhf/debs")
        if not os.path.isdir(userland):
            raise Unavailable("the armhf Python 2.7 packages are not in %s (run tools/setup.sh as root)" % userland)
        self.userland_debs = sorted(os.path.join(userland, d) for d in os.listdir(userland)
                                    if d.endswith(".deb") and not d.split("_")[0].endswith("-dev"))
        if not any(os.path.basename(d).startswith("libc6_") for d in self.userland_debs):
            raise Unavailable("no armhf C library among %s (run tools/setup.sh as root)" % userland)

    def module_path(self, name):
        for dirpath, _, files in os.walk(os.path.join(self.modules, "kernel")):
            if name + ".ko" in files:
                return os.path.join(dirpath, name + ".ko")
        raise Unavailable("kernel module %s is missing from %s" % (name, self.modules))


def board_test(description, timeout):
    """The arguments of a test that boots the board with the kit's
    packages, its results, and the board's parts; where the board cannot
    boot here, the test ends as skipped, with the reason."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--cpack", default="cpack")
    parser.add_argument("--cache", help="the setup's cache folder (default: the clone's .cache)")
    parser.add_argument("--timeout", type=float, default=timeout)
    args = parser.parse_args()
    results = Results()
    try:
        parts = Parts(args.cache)
    except Unavailable as e:
        results.skip("virtual board", str(e))
        results.finish()
    return args, results, parts


def make_packages(cpack, build_dir, out):
    """Runs cpack for an armhf build directory into out; returns
    (the .deb files, None), or (None, what went wrong)."""
    p = subprocess.run([cpack, "-G", "DEB", "-B", out, "--config", os.path.join(build_dir, "CPackConfig.cmake")],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if p.returncode != 0:
        return None, "cpack failed:\n" + p.stdout.decode(errors="replace")
    return kit_packages(out), None


def kit_packages(directory):
    debs = sorted(os.path.join(directory, d) for d in os.listdir(directory) if d.endswith("_armhf.deb")) \
        if os.path.isdir(directory) else []
    if not debs:
        raise Unavailable("no armhf packages of the kit in %s (run cpack --preset armhf)" % directory)
    return debs


def package_member(debs, package, suffix):
    """Of the package's .deb among debs: its version, and its file whose
    path ends with suffix, as (tar member, bytes)."""
    deb = next(d for d in debs if os.path.basename(d).startswith(package + "_"))
    version = subprocess.run(["dpkg-deb", "-f", deb, "Version"], stdout=subprocess.PIPE, text=True,
                             check=True).stdout.strip()
    p = subprocess.run(["dpkg-deb", "--fsys-tarfile", deb], stdout=subprocess.PIPE, check=True)
    with tarfile.open(fileobj=io.BytesIO(p.stdout)) as t:
        member = next(m for m in t.getmembers() if m.name.endswith(suffix))
        return version, member, t.extractfile(member).read()


# The initramfs is written as a newc cpio archive here rather than with
# cpio(1), so that every file is root's and /dev/console exists without
# mknod, whoever builds it.
def _cpio_entry(name, mode, data=b"", rdev=(0, 0), ino=[0]):
    ino[0] += 1
    name_bytes = name.encode() + b"\0"
    header = "070701" + "".join("%08X" % v for v in (
        ino[0], mode, 0, 0, 1, 0, len(data), 0, 0, rdev[0], rdev[1], len(name_bytes), 0))
    out = header.encode() + name_bytes
    out += b"\0" * (-len(out) % 4)
    out += data + b"\0" * (-len(data) % 4)
    return out


def cpio(root, extra=()):
    """The tree at root, plus (name, mode, data, rdev) entries, as newc bytes."""
    chunks = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        rel = os.path.relpath(dirpath, root)
        if rel != ".":
            chunks.append(_cpio_entry(rel, os.lstat(dirpath).st_mode))
        for f in sorted(filenames) + sorted(d for d in dirnames if os.path.islink(os.path.join(dirpath, d))):
            path = os.path.join(dirpath, f)
            name = os.path.normpath(os.path.join(rel, f))
            st = os.lstat(path)
            if stat.S_ISLNK(st.st_mode):
                data = os.readlink(path).encode()
            else:
                with open(path, "rb") as fh:
                    data = fh.read()
            chunks.append(_cpio_entry(name, st.st_mode, data))
    for name, mode, data, rdev in extra:
        chunks.append(_cpio_entry(name, mode, data, rdev))
    chunks.append(_cpio_entry("TRAILER!!!", 0))
    return b"".join(chunks)


def _key(paths, texts):
    """A hash of the files' names and content, and of the texts."""
    h = hashlib.sha256()
    for p in paths:
        h.update(os.path.basename(p).encode() + b"\0")
        with open(p, "rb") as f:
            h.update(hashlib.sha256(f.read()).digest())
    for t in texts:
        h.update(hashlib.sha256(t).digest())
    return h.hexdigest()[:16]


def board_config():
    """What the init needs to know of the board, for its shell to source."""
    return ("# The board's EEPROM devices on I2C bus 0, and their files.\n"
            "eeprom_devices='0x%02x 0x%02x'\neeprom_files='%s %s'\n"
            % (PROGRAMMED_DEVICE, IDENTITY_DEVICE, PROGRAMMED_AREA, IDENTITY_AREA)).encode()


def base_initramfs(parts, packages):
    """The board's root: built once for a set of packages, then reused."""
    with open(INIT, "rb") as f:
        init = f.read()
    with open(MODULE_LIST, "rb") as f:
        module_list = f.read()
    modules = [parts.module_path(line.split()[1]) for line in module_list.decode().splitlines()
               if line and not line.startswith("#")]
    inputs = parts.userland_debs + parts.busybox_debs + packages + modules
    with open(os.path.abspath(__file__), "rb") as f:
        recipe = f.read()
    config = board_config()
    key = _key(inputs, [init, recipe, module_list, config])
    # The setup may have fetched the parts as root for a user's clone.
    where = parts.dir
    if not os.access(where, os.W_OK):
        where = os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "qlark-kit")
        os.makedirs(where, exist_ok=True)
    out = os.path.join(where, "initramfs-%s.cpio" % key)
    # Boots run side by side (the cards at once, other presets' tests beside
    # them): one builds while the others wait, and none removes a root that
    # another may be about to copy.
    lock = os.open(os.path.join(where, "initramfs.lock"), os.O_RDONLY | os.O_CREAT, 0o644)
    try:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.exists(out):
            forget_unused_initramfs(where)
            build_initramfs(out, parts, packages, modules, module_list, init, config)
        try:
            os.utime(out)
        except OSError:
            pass
    finally:
        os.close(lock)
    return out


# A root unused for this long was built from other sources or packages.
UNUSED_INITRAMFS = 3600


def forget_unused_initramfs(where):
    for name in os.listdir(where):
        path = os.path.join(where, name)
        try:
            if re.fullmatch(r"initramfs-[0-9a-f]{16}\.cpio(\.\d+)?", name) \
                    and time.time() - os.stat(path).st_mtime > UNUSED_INITRAMFS:
                os.unlink(path)
        except OSError:
            pass


def build_initramfs(out, parts, packages, modules, module_list, init, config):
    with tempfile.TemporaryDirectory(prefix="kit-initramfs-") as root:
        for deb in parts.userland_debs + parts.busybox_debs + packages:
            subprocess.run(["dpkg-deb", "-x", deb, root], check=True)
        for d in ("usr/share/doc", "usr/share/man", "usr/share/locale", "usr/share/lintian"):
            shutil.rmtree(os.path.join(root, d), ignore_errors=True)
        os.makedirs(os.path.join(root, "lib/kit-modules"))
        for m in modules:
            shutil.copy(m, os.path.join(root, "lib/kit-modules"))
        with open(os.path.join(root, "lib/kit-modules/list"), "wb") as f:
            f.write(module_list)
        with open(os.path.join(root, "init"), "wb") as f:
            f.write(init)
        os.chmod(os.path.join(root, "init"), 0o755)
        etc = os.path.join(root, "etc")
        os.makedirs(os.path.join(etc, "avahi/services"))
        with open(os.path.join(etc, "kit-board.conf"), "wb") as f:
            f.write(config)
        with open(os.path.join(etc, "passwd"), "w") as f:
            f.write("root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/bin/sh\n")
        with open(os.path.join(etc, "group"), "w") as f:
            f.write("root:x:0:\nnogroup:x:65534:\n")
        with open(os.path.join(etc, "hostname"), "w") as f:
            f.write("virtual-board\n")
        for d in ("proc", "sys", "dev", "tmp", "run", "mnt", "root"):
            os.makedirs(os.path.join(root, d), exist_ok=True)
        data = cpio(root, [("dev/console", stat.S_IFCHR | 0o600, b"", (5, 1))])
    tmp = out + ".%d" % os.getpid()
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, out)


def job_script(commands, first=0):
    """Runs each command; the console gets its status, stdout and stderr in
    base64, numbered from first."""
    lines = ["kit_run() {",
             "\tsh -c \"$2\" </dev/null >/tmp/kit-out 2>/tmp/kit-err",
             "\techo \"@@kit-result $1 $?\"",
             "\tbase64 /tmp/kit-out",
             "\techo \"@@kit-stderr $1\"",
             "\tbase64 /tmp/kit-err",
             "\techo \"@@kit-end $1\"",
             "}"]
    for i, c in enumerate(commands, first):
        lines.append("kit_run %d %s" % (i, shlex.quote(c)))
    return ("\n".join(lines) + "\n").encode()


def parse_results(log, count):
    """[(status, stdout, stderr)] of each command, None for one that never ended."""
    text = log.replace("\r", "")
    results = []
    for i in range(count):
        m = re.search(r"^@@kit-result %d (\d+)\n(.*?)^@@kit-stderr %d\n(.*?)^@@kit-end %d$" % (i, i, i),
                      text, re.M | re.S)
        if not m:
            results.append(None)
            continue
        decode = lambda b64: base64.b64decode("".join(b64.split()))  # noqa: E731
        results.append((int(m.group(1)), decode(m.group(2)), decode(m.group(3))))
    return results


def default_eeproms():
    return programmed_area(), identity_area()


def mac_of(identity):
    """The board's address, where the boot loader finds it."""
    mac = field_bytes(identity, MAC)
    return ":".join("%02x" % b for b in mac) if len(mac) == 6 else None


def eeprom_image(data, path):
    """QEMU's model wants exactly its ROM size; a dump is padded as erased."""
    if len(data) > EEPROM_SIZE:
        raise ValueError("an EEPROM image holds at most %d bytes" % EEPROM_SIZE)
    with open(path, "wb") as f:
        f.write(data + b"\xff" * (EEPROM_SIZE - len(data)))


class Boot:
    def __init__(self, status, log, results, boot_seconds, seconds, timed_out):
        self.status = status
        self.log = log
        self.results = results
        self.boot_seconds = boot_seconds
        self.seconds = seconds
        self.timed_out = timed_out


class _Shown:
    """Passes on what a user is to see of the console: from the banner to
    the board's end, with markers that a read may split held back."""

    def __init__(self, out, everything):
        self.out = out
        self.state = "all" if everything else "before"
        self.pending = b""

    def feed(self, data):
        if self.state == "all":
            self.out(data)
            return
        self.pending += data
        if self.state == "before":
            at = self.pending.find(BANNER.encode())
            if at < 0:
                self.pending = self.pending[-len(BANNER):]
                return
            self.pending = self.pending[at:]
            self.state = "showing"
        if self.state == "showing":
            at = self.pending.find(DONE.encode())
            if at >= 0:
                self.out(self.pending[:at])
                self.state = "after"
            else:
                keep = len(DONE) - 1
                self.out(self.pending[:-keep])
                self.pending = self.pending[-keep:]
                return
        self.pending = b""

    def finish(self):
        """The console has ended: what was held back is no marker."""
        if self.state == "showing":
            self.out(self.pending)
        self.pending = b""


def _to_terminal(data):
    sys.stdout.buffer.write(data)
    sys.stdout.buffer.flush()


def console_session(cmd, work, log_path, verbose):
    """Joins this terminal to the board's console until QEMU ends; returns
    QEMU's status.  The whole console goes to the log."""
    sock_path = os.path.join(work, "console")
    cmd = cmd + ["-display", "none", "-monitor", "none",
                 "-chardev", "socket,id=console,path=%s,server=on,wait=on" % sock_path,
                 "-serial", "chardev:console"]
    # QEMU's own words (it waits for the console, say) are shown only when
    # it fails.
    qemu_out = open(os.path.join(work, "qemu.out"), "w+")
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=qemu_out, stderr=subprocess.STDOUT)
    console = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    connected = False
    while not connected and proc.poll() is None:
        try:
            console.connect(sock_path)
            connected = True
        except OSError:
            time.sleep(0.1)
    shown = _Shown(_to_terminal, verbose)
    stdin = sys.stdin.fileno()
    terminal = termios.tcgetattr(stdin) if os.isatty(stdin) else None
    reading = [console, stdin] if connected else []
    try:
        if terminal:
            tty.setraw(stdin)
        with open(log_path, "wb") as log:
            while reading:
                ready = select.select(reading, [], [], 0.5)[0]
                if console in ready:
                    data = console.recv(4096)
                    if not data:
                        break
                    log.write(data)
                    log.flush()
                    shown.feed(data)
                if stdin in ready:
                    data = os.read(stdin, 1024)
                    if data:
                        console.sendall(data)
                    else:
                        reading.remove(stdin)
        shown.finish()
    finally:
        if terminal:
            termios.tcsetattr(stdin, termios.TCSADRAIN, terminal)
        console.close()
    status = proc.wait()
    if status != 0:
        qemu_out.seek(0)
        sys.stderr.write(qemu_out.read())
    qemu_out.close()
    return status


def qemu_command(parts, initrd, eeproms, mac, nic, sd=None, shell=False, append="", snapshot=False):
    cmd = [parts.qemu, "-M", "sabrelite", "-m", "1G", "-no-reboot",
           "-kernel", parts.vmlinuz, "-dtb", parts.dtb, "-initrd", initrd,
           "-append", ("console=ttymxc0,115200 rdinit=/init kit.mac=%s%s%s %s"
                       % (mac, " kit.sd=1" if sd else "", " kit.shell=1" if shell else "", append)).strip()]
    for n, (address, path) in enumerate(eeproms):
        cmd += ["-drive", "file=%s,if=none,format=raw,id=eeprom%d" % (path, n),
                "-device", "at24c-eeprom,bus=i2c-bus.0,address=%s,rom-size=%d,drive=eeprom%d"
                % (address, EEPROM_SIZE, n)]
    if sd:
        # snapshot: the boot's writes go to a temporary overlay, never the image.
        cmd += ["-drive", "if=none,id=root,file=%s,format=raw%s" % (sd, ",snapshot=on" if snapshot else ""),
                "-device", "sd-card,drive=root"]
    cmd += ["-nic", nic]
    return cmd


def boot(commands=(), eeprom50=None, eeprom58=None, mac=None, packages=None, timeout=120, shell=False,
         sd=None, nic="user,restrict=on,model=imx.enet", job=None, append="", log_path=None, parts=None,
         files=(), snapshot=False, when=None, verbose=False):
    """Boots the board, runs the commands in order, and powers it off.

    job is shell text run instead of the commands (it may switch_root);
    files are (name, bytes) put below /kit beside it.  when is (marker, fn):
    fn(console) is called, while the board runs, each time the marker
    appears once more, with the console's text so far.
    With shell, this terminal is the board's console; verbose shows it
    whole, the kernel's messages and the markers too.
    """
    parts = parts or Parts()
    packages = kit_packages(packages or DEFAULT_PACKAGES)
    if eeprom50 is None or eeprom58 is None:
        default50, default58 = default_eeproms()
        eeprom50 = default50 if eeprom50 is None else eeprom50
        eeprom58 = default58 if eeprom58 is None else eeprom58
    mac = mac or mac_of(eeprom58) or "02:00:00:12:34:56"
    base = base_initramfs(parts, packages)
    with tempfile.TemporaryDirectory(prefix="kit-board-") as work:
        e50, e58 = os.path.join(work, "eeprom50.img"), os.path.join(work, "eeprom58.img")
        eeprom_image(eeprom50, e50)
        eeprom_image(eeprom58, e58)
        # A second archive appended to the first adds the job to the root.
        initrd = os.path.join(work, "initrd")
        shutil.copy(base, initrd)
        script = job.encode() if job is not None else job_script(commands)
        with open(initrd, "ab") as f:
            f.write(cpio(os.path.join(work, "empty-root-does-not-exist"),
                         [("kit", stat.S_IFDIR | 0o755, b"", (0, 0)),
                          ("kit/job.sh", stat.S_IFREG | 0o755, script, (0, 0))]
                         + [("kit/" + name, stat.S_IFREG | 0o644, data, (0, 0)) for name, data in files]))
        eeproms = [("0x%02x" % PROGRAMMED_DEVICE, e50), ("0x%02x" % IDENTITY_DEVICE, e58)]
        cmd = qemu_command(parts, initrd, eeproms, mac, nic, sd, shell, append, snapshot)
        start = time.monotonic()
        if shell:
            log_path = log_path or os.path.join(tempfile.gettempdir(), "kit-virtual-board-%d.log" % os.getpid())
            status = console_session(cmd, work, log_path, verbose)
            result = Boot(status, "", [], None, time.monotonic() - start, False)
            result.log_path = log_path
            return result
        log_file = os.path.join(work, "console.log")
        cmd += ["-display", "none", "-monitor", "none", "-serial", "file:" + log_file]
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        ready = None
        timed_out = False
        halted = False
        checked = 0
        looks = 0
        while proc.poll() is None:
            now = time.monotonic()
            if now - start > timeout:
                timed_out = True
                proc.kill()
                break
            if now - checked > 0.5 and os.path.exists(log_file):
                checked = now
                with open(log_file, "rb") as f:
                    text = f.read()
                if ready is None and READY.encode() in text:
                    ready = now - start
                if when and text.count(when[0].encode()) > looks:
                    looks += 1
                    when[1](text.decode(errors="replace"))
                # A kernel whose restart fails halts and leaves QEMU running
                # (so does the Debian 11 card's reboot); the board is done
                # all the same.
                if DONE.encode() in text and HALTED.encode() in text[text.index(DONE.encode()):]:
                    halted = True
                    proc.kill()
                    break
            time.sleep(0.1)
        qemu_out = proc.communicate()[0].decode(errors="replace")
        seconds = time.monotonic() - start
        log = open(log_file, "rb").read().decode(errors="replace") if os.path.exists(log_file) else ""
        if qemu_out:
            log += "\n[qemu] " + qemu_out
        if ready is None and READY in log:
            ready = seconds
        status = 0 if halted else proc.returncode
        boot_result = Boot(status, log, parse_results(log, len(commands)), ready, seconds, timed_out)
        failed = timed_out or status != 0 or DONE not in log or None in boot_result.results
        if log_path or failed:
            path = log_path or os.path.join(tempfile.gettempdir(), "kit-virtual-board-%d.log" % os.getpid())
            with open(path, "w") as f:
                f.write(log)
            boot_result.log_path = path
        else:
            boot_result.log_path = None
        return boot_result
