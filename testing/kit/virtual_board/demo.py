"""The kit's armhf packages on the virtual board, shown command by command:
the EEPROM files of the kernel's at24 driver, qlark-info's three outputs,
nodemark naming the board after eth0, and _dummy in the board's Python 2.7.
The board is the default one: eth0 carries the EEPROM's MAC address."""

import sys

from kit.layout import IDENTITY_AREA, PROGRAMMED_AREA
from kit.nodemark import HOSTNAME, SERVICE
from kit.virtual_board import board as vb

COMMANDS = [
    "uname -srm",
    "ls -l %s %s" % (PROGRAMMED_AREA, IDENTITY_AREA),
    "qlark-info",
    "qlark-info --formatted",
    "qlark-info --revision",
    "su -s /bin/sh nobody -c qlark-info",
    "ip link show eth0",
    "uname -n",
    "nodemark",
    "uname -n",
    "cat " + HOSTNAME,
    "cat " + SERVICE,
    "python2.7 -c 'import _dummy; print _dummy, _dummy.__doc__, dir(_dummy)'",
]


def main():
    try:
        result = vb.boot(["{ %s; } 2>&1" % c for c in COMMANDS])
    except vb.Unavailable as e:
        print("virtual-board: %s" % e, file=sys.stderr)
        return 2
    for command, got in zip(COMMANDS, result.results):
        print("--- board# " + command)
        if got is None:
            print("    (the board never ran it; console log in %s)" % result.log_path)
            continue
        sys.stdout.write(got[1].decode(errors="replace"))
        print("    (exit status %d)" % got[0])
    print("--- power-on to the first command: %.1f s" % (result.boot_seconds or 0))
    return 0 if all(result.results) else 1


if __name__ == "__main__":
    sys.exit(main())
