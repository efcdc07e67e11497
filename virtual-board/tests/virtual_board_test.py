#!/usr/bin/env python3
"""The kit's armhf packages on the virtual board's real kernel, in one boot.

The EEPROM files are the at24 driver's, eth0's address file is the Ethernet
driver's and the host name is the kernel's; the expected bytes are the
black-box tables' own rows.
"""

import tempfile

from kit import nodemark_table as mark
from kit import qlark_info_table as info
from kit.layout import IDENTITY_AREA, IDENTITY_DEVICE, PROGRAMMED_AREA, PROGRAMMED_DEVICE, device_path
from kit.results import compare
from kit.virtual_board import board as vb

I2C = "/sys/bus/i2c/devices/i2c-0"
AS_NOBODY = "su -s /bin/sh nobody -c "


def declare(kind, device):
    """Declares an EEPROM, as the board's start-up does, and waits for its file."""
    return ("echo %s 0x%02x >%s/new_device; i=0; while [ ! -e %s ] "
            "&& [ $i -lt 50 ]; do i=$((i+1)); sleep 0.1; done" % (kind, device, I2C, device_path(device)))


def delete(device):
    return "echo 0x%02x >%s/delete_device" % (device, I2C)


def qlark_info_row(row):
    name, args, fixture, stdout, stderr, status = row
    return " ".join(["qlark-info"] + args), fixture, (status, stdout, stderr)


def plan():
    """(name, command, expected result or None for a step) in boot order."""
    steps = []
    fixture = None
    for row in (info.FULL_REPORT, info.FORMATTED, info.REVISION_ONLY):
        command, fixture, expected = qlark_info_row(row)
        steps.append(("qlark-info: " + row[0], command, expected))

    steps.append(("the kernel makes the EEPROM files root's, mode 0600",
                  "stat -c '%%a %%U' %s %s" % (PROGRAMMED_AREA, IDENTITY_AREA),
                  (0, b"600 root\n600 root\n", b"")))
    # Both files are closed to it, and the identity area is read first.
    steps.append(("qlark-info: a user without root", AS_NOBODY + "'qlark-info -r'",
                  (1, b"", b"error: cannot open " + info.IDENTITY + b": Permission denied\n")))

    row = mark.DEFAULT_PREFIX
    outcome = row["outcome"]
    steps.append(("host name before", "uname -n", (0, b"virtual-board\n", b"")))
    steps.append(("older files in /etc",
                  "printf %%s %s >%s && printf %%s %s >%s" % (
                      _quote(mark.OLD_HOSTNAME), mark.HOSTNAME, _quote(mark.OLD_SERVICE), mark.SERVICE),
                  (0, b"", b"")))
    steps.append(("nodemark: " + row["name"], " ".join(["nodemark"] + row["args"]),
                  (row["status"], row["stdout"], row["stderr"])))
    steps.append(("nodemark: the kernel host name", "uname -n", (0, outcome["hostname"].encode() + b"\n", b"")))
    for path in (mark.HOSTNAME, mark.SERVICE):
        steps.append(("nodemark: " + path, "cat " + path, (0, outcome[path], b"")))

    # One userland, as on the boards that run Python 2.7: the interpreter
    # runs on Debian 11's C library, whatever the machine's own is.
    steps.append(("the board's Python 2.7 runs on Debian 11's C library",
                  "python2.7 -c 'import ctypes; f = ctypes.CDLL(\"libc.so.6\").gnu_get_libc_version; "
                  "f.restype = ctypes.c_char_p; print f()'",
                  (0, b"2.31\n", b"")))
    steps.append(("_dummy imports in the board's Python 2.7",
                  "python2.7 -c 'import _dummy; print _dummy.__file__'",
                  (0, b"/usr/lib/python2.7/lib-dynload/_dummy.so\n", b"")))

    # Devices the kernel takes away or declares smaller, in the order
    # qlark-info reads them.
    for case, setup in ((info.NO_IDENTITY_AREA, delete(IDENTITY_DEVICE)),
                        (info.IDENTITY_ENDS_BEFORE_MAC, declare("24c01", IDENTITY_DEVICE)),
                        (info.NO_PROGRAMMED_AREA, delete(IDENTITY_DEVICE) + "; " + declare("24c32", IDENTITY_DEVICE)
                         + "; " + delete(PROGRAMMED_DEVICE))):
        command, _, expected = qlark_info_row(case)
        steps.append(("declare: " + case[0], setup, (0, b"", b"")))
        steps.append(("qlark-info: " + case[0] + " (" + command + ")", command, expected))
    return fixture, row, steps


def _quote(data):
    return "'" + data.decode().replace("'", "'\\''") + "'"


def main():
    args, results, parts = vb.board_test(__doc__, timeout=180)

    (programmed, identity), row, steps = plan()
    # nodemark's row names the board after an address of its own, not the
    # EEPROM's: eth0 is given that one.
    mac = row["addresses"]["eth0"].decode().strip()

    with tempfile.TemporaryDirectory(prefix="kit-vb-test-") as work:
        _, problem = vb.make_packages(args.cpack, args.build_dir, work)
        if problem:
            results.check("cpack", [problem])
            results.finish()
        boot = vb.boot([s[1] for s in steps], programmed, identity, mac, work, args.timeout, parts=parts)
    print("boot: %.1f s to the first command, %.1f s in all"
          % (boot.boot_seconds if boot.boot_seconds is not None else -1, boot.seconds))
    if boot.timed_out or boot.log_path:
        print("the board failed (status %s%s); console log in %s"
              % (boot.status, ", timed out" if boot.timed_out else "", boot.log_path))
    for (name, _, expected), got in zip(steps, boot.results):
        if got is None:
            results.check(name, ["the board never finished this step"])
        else:
            results.check(name, compare("status, stdout, stderr", got, expected))
    results.finish()


if __name__ == "__main__":
    main()
