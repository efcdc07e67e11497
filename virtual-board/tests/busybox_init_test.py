#!/usr/bin/env python3
"""The kit's init script under BusyBox init on the virtual board, as a
Buildroot image boots: /init hands over to `busybox init`, whose inittab
runs rcS, which starts /etc/init.d/S??* in name order.  The package's
script, as installed, starts as S39nodemark, and a stand-in for
Buildroot's S40network (which runs ifup -a, whose udhcpc sends the host
name current then) records what it sees when it starts.

One boot with eth0 configured: S40network sees the board named, in the
kernel, in /etc/hostname and in the Avahi record.  One boot with an
interface that never comes: the script gives up at the bound with its
message, and the boot goes on, the bound later.  One boot with a FIFO laid
over the EEPROM file, which nodemark blocks on: the script stops it at its
run timeout with its message, and the boot goes on, that timeout later.
"""

import tempfile

from kit import nodemark_table as mark
from kit.layout import PROGRAMMED_AREA
from kit.results import compare
from kit.virtual_board import board as vb

# Short, to keep the run short; a board's own bounds are its defaults
# file's.
BOUND = 3
RUN_TIMEOUT = 2
SAW = "/run/network-saw"

# What an image's rcS does, as far as the script is concerned: it starts
# the S??* scripts of /etc/init.d one after the other, in the order of
# their names, each with the argument start.
RCS = r"""#!/bin/sh
for script in /etc/init.d/S??*; do
	[ -x "$script" ] && "$script" start
done
exit 0
"""

# What S40network's DHCP client would send, and when it starts.
NETWORK = r"""#!/bin/sh
[ "$1" = start ] || exit 0
mkdir -p %(saw)s
cut -d' ' -f1 /proc/uptime >%(saw)s/uptime
uname -n >%(saw)s/hostname
cp /etc/hostname %(saw)s/etc-hostname
ls /etc/avahi/services >%(saw)s/records
cp /etc/avahi/services/* %(saw)s/ 2>/dev/null
""" % {"saw": SAW}

# The console takes what every rcS script writes; a copy is kept to check.
SYSINIT = r"""#!/bin/sh
cut -d' ' -f1 /proc/uptime >/run/rcS-started
/etc/init.d/rcS 2>&1 | tee /run/rcS.log
"""

INITTAB = """::sysinit:/bin/sh /kit/sysinit.sh
::wait:/bin/sh /kit/finish.sh
"""

# Run by /init in place of its commands: the root becomes a Buildroot
# image's, with the package's script under its rcS name, and BusyBox init
# takes over as the first process.
JOB = """cp /kit/inittab /etc/inittab
cp /kit/defaults /etc/default/nodemark
cp /kit/rcS /kit/S40network /etc/init.d/
chmod 755 /etc/init.d/rcS /etc/init.d/S40network
ln -s nodemark /etc/init.d/S39nodemark
exec /bin/busybox init
"""

# Before that, a FIFO that no one writes to is laid over the EEPROM file.
BLOCKED_JOB = """mkfifo /run/eeprom-never
mount --bind /run/eeprom-never %s
""" % PROGRAMMED_AREA + JOB


def finish(commands):
    return vb.job_script(commands) + ("echo %s\nsync\nreboot -f\n" % vb.DONE).encode()


def boot_with(interfaces, steps, row, parts, packages, timeout, job=JOB):
    commands = [command for _, command, _ in steps]
    files = [("inittab", INITTAB.encode()), ("rcS", RCS.encode()), ("S40network", NETWORK.encode()),
             ("sysinit.sh", SYSINIT.encode()), ("finish.sh", finish(commands)),
             ("defaults", ('NODEMARK_INTERFACES="%s"\nNODEMARK_WAIT=%d\nNODEMARK_RUN_TIMEOUT=%d\n'
                           % (interfaces, BOUND, RUN_TIMEOUT)).encode())]
    return vb.boot(commands, eeprom50=row["eeprom"], mac=row["addresses"]["eth0"].decode().strip(),
                   packages=packages, timeout=timeout, parts=parts, job=job, files=files)


def seconds_between(results, first, second):
    try:
        return float(results[second][1]) - float(results[first][1])
    except (TypeError, ValueError, IndexError):
        return None


def named_boot(row):
    outcome = row["outcome"]
    name = outcome["hostname"].encode()
    return [
        ("S40network saw the kernel host name", "cat %s/hostname" % SAW, (0, name + b"\n", b"")),
        ("S40network saw /etc/hostname", "cat %s/etc-hostname" % SAW, (0, outcome[mark.HOSTNAME], b"")),
        ("S40network saw the Avahi record", "cat %s/%s" % (SAW, mark.SERVICE.rsplit("/", 1)[1]),
         (0, outcome[mark.SERVICE], b"")),
        ("the scripts wrote nothing on the console", "cat /run/rcS.log", (0, b"", b"")),
        ("S39nodemark status", "/etc/init.d/S39nodemark status",
         (0, b"nodemark: named the board %s after eth0\n" % name, b"")),
        ("rcS started", "cat /run/rcS-started", None),
        ("S40network started", "cat %s/uptime" % SAW, None),
    ]


def unnamed_boot(message):
    """What S40network and status see when the script did not name the
    board, and its message on the console."""
    return [
        ("S40network saw the image's host name", "cat %s/hostname" % SAW, (0, b"virtual-board\n", b"")),
        ("S40network saw /etc/hostname as it was", "cat %s/etc-hostname" % SAW, (0, b"virtual-board\n", b"")),
        ("S40network saw no Avahi record", "cat %s/records" % SAW, (0, b"", b"")),
        ("the script's message on the console", "cat /run/rcS.log", (0, message, b"")),
        ("S39nodemark status", "/etc/init.d/S39nodemark status",
         (3, b"nodemark: has not named the board since it booted\n", b"")),
        ("rcS started", "cat /run/rcS-started", None),
        ("S40network started", "cat %s/uptime" % SAW, None),
    ]


# What the emulated board, loaded by the other tests, may add to the bound
# before the next script starts: stopping nodemark and the script's own
# end (4.07 s seen for a bound of 2 s).
LATE_BY = 3


def went_on(results, label, took, bound):
    """The boot waited out the bound and not much more: the script counts it
    by the clock, from its own start."""
    print("%s: rcS to S40network: %s s (bound %d s)" % (label, "%.2f" % took if took is not None else "unknown", bound))
    results.check("%s: the boot went on after the bound" % label,
                  [] if took is not None and bound <= took <= bound + LATE_BY else
                  ["S40network started %s s after rcS, not %d to %g s" % (took, bound, bound + LATE_BY)])


def check_boot(results, label, boot, steps):
    print("%s: %.1f s in all" % (label, boot.seconds))
    if boot.timed_out or boot.log_path:
        print("the board failed (status %s%s); console log in %s"
              % (boot.status, ", timed out" if boot.timed_out else "", boot.log_path))
    for (name, _, expected), got in zip(steps, boot.results):
        if expected is None:
            continue
        if got is None:
            results.check("%s: %s" % (label, name), ["the board never finished this step"])
        else:
            results.check("%s: %s" % (label, name), compare("status, stdout, stderr", got, expected))
    return seconds_between(boot.results, len(steps) - 2, len(steps) - 1)


def main():
    args, results, parts = vb.board_test(__doc__, timeout=120)
    row = mark.DEFAULT_PREFIX
    with tempfile.TemporaryDirectory(prefix="kit-vb-init-") as work:
        _, problem = vb.make_packages(args.cpack, args.build_dir, work)
        if problem:
            results.check("cpack", [problem])
            results.finish()
        steps = named_boot(row)
        boot = boot_with("eth0", steps, row, parts, work, args.timeout)
        took = check_boot(results, "eth0", boot, steps)
        print("eth0: rcS to S40network: %s s" % ("%.2f" % took if took is not None else "unknown"))

        steps = unnamed_boot(b"nodemark: waiting up to %d s for eth9\n"
                             b"nodemark: eth9 did not appear within %d s; going on without it\n" % (BOUND, BOUND))
        boot = boot_with("eth9", steps, row, parts, work, args.timeout)
        went_on(results, "eth9 missing", check_boot(results, "eth9 missing", boot, steps), BOUND)

        steps = unnamed_boot(b"nodemark: nodemark -i eth0 did not end within %d s; stopped it, going on without it\n"
                             % RUN_TIMEOUT)
        boot = boot_with("eth0", steps, row, parts, work, args.timeout, BLOCKED_JOB)
        went_on(results, "nodemark blocked", check_boot(results, "nodemark blocked", boot, steps), RUN_TIMEOUT)
    results.finish()


if __name__ == "__main__":
    main()
