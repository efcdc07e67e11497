"""A file system that SIGKILL cannot get a process out of, as a hung bus.

A FUSE server, speaking the kernel's protocol on /dev/fuse with raw
structures, answers the kernel's INIT and then takes every request and
answers none.  A process that opens a path below the mount point waits for
the answer to its LOOKUP; once the server has read the request, the kernel
waits for it uninterruptibly, and SIGKILL ends the process only when the
answer comes or the connection is aborted.  close() aborts it, by closing
the server's descriptor, and unmounts: nothing is left waiting.

The kernel lets the root of a user namespace mount FUSE (Linux 4.18 and
later) when it may open /dev/fuse; unavailable() tells why it cannot here.
"""

import ctypes
import os
import select
import struct
import subprocess
import threading
import time

DEVICE = "/dev/fuse"

# <linux/fuse.h>: the headers of each request and answer, and INIT's.
IN_HEADER = struct.Struct("<IIQQIIIHH")
OUT_HEADER = struct.Struct("<IiQ")
INIT = 26
INIT_IN = struct.Struct("<IIII")
# major, minor, max_readahead, flags, max_background, congestion_threshold,
# max_write, time_gran; the rest of the 64 bytes of fuse_init_out is zero.
INIT_OUT = struct.Struct("<IIIIHHII")
INIT_OUT_SIZE = 64
MAJOR, MINOR = 7, 31
MAX_WRITE = 4096
# More than the kernel's least (FUSE_MIN_READ_BUFFER) and than a request
# with MAX_WRITE bytes.
READ_BUFFER = 64 * 1024

MS_NOSUID, MS_NODEV = 2, 4

_libc = ctypes.CDLL(None, use_errno=True)


def _call(what, result):
    if result != 0:
        e = ctypes.get_errno()
        raise OSError(e, "%s: %s" % (what, os.strerror(e)))


class StuckFuse:
    """The file system mounted on mount_point, an empty folder."""

    def __init__(self, mount_point):
        self.mount_point = mount_point
        self.taken = []
        self._stop = threading.Event()
        self._fd = os.open(DEVICE, os.O_RDWR | os.O_CLOEXEC)
        try:
            data = "fd=%d,rootmode=40000,user_id=%d,group_id=%d" % (self._fd, os.getuid(), os.getgid())
            _call("mount FUSE on %s" % mount_point,
                  _libc.mount(b"kit-stuck", os.fsencode(mount_point), b"fuse", MS_NOSUID | MS_NODEV,
                              data.encode()))
        except OSError:
            os.close(self._fd)
            raise
        self._server = threading.Thread(target=self._serve, daemon=True)
        self._server.start()

    def _serve(self):
        while not self._stop.is_set():
            if not select.select([self._fd], [], [], 0.05)[0]:
                continue
            try:
                request = os.read(self._fd, READ_BUFFER)
            except OSError:
                return
            _, opcode, unique = IN_HEADER.unpack_from(request)[:3]
            if opcode == INIT:
                answer = INIT_OUT.pack(MAJOR, MINOR, 0, 0, 0, 0, MAX_WRITE, 0).ljust(INIT_OUT_SIZE, b"\0")
                os.write(self._fd, OUT_HEADER.pack(OUT_HEADER.size + len(answer), 0, unique) + answer)
            else:
                self.taken.append(opcode)

    def wait_taken(self, timeout):
        """True once the server has taken a request that it keeps."""
        end = time.monotonic() + timeout
        while not self.taken and time.monotonic() < end:
            time.sleep(0.01)
        return bool(self.taken)

    def close(self):
        """Aborts the connection, which ends every request that waits, and
        unmounts once the processes that waited have let go of the mount."""
        self._stop.set()
        self._server.join()
        os.close(self._fd)
        target = os.fsencode(self.mount_point)
        end = time.monotonic() + 5
        while _libc.umount2(target, 0) != 0:
            if time.monotonic() > end:
                _call("unmount %s" % self.mount_point, _libc.umount2(target, 0))
            time.sleep(0.02)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()


def unavailable(folder):
    """Why a process cannot be held past SIGKILL here, or None: the
    file system is mounted in the folder, and a process that reads a file
    there is sent SIGKILL once the server has taken its request."""
    mount_point = os.path.join(folder, "stuck-fuse-probe")
    os.mkdir(mount_point)
    try:
        try:
            fs = StuckFuse(mount_point)
        except OSError as e:
            return "cannot mount FUSE (%s): %s" % (DEVICE, e)
        p = subprocess.Popen(["cat", os.path.join(mount_point, "file")], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        try:
            if not fs.wait_taken(5):
                return "a read below a FUSE mount sent its server no request within 5 s"
            p.kill()
            try:
                p.wait(1)
                return "SIGKILL ended a read whose request the FUSE server had taken"
            except subprocess.TimeoutExpired:
                return None
        finally:
            fs.close()
            p.wait()
    finally:
        os.rmdir(mount_point)
