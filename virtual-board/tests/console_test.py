#!/usr/bin/env python3
"""What a user sees of the board's console in --shell: from the board's
banner to its end, however the console's bytes are split into reads; and
all of it with --verbose."""

from kit.results import Results, compare
from kit.virtual_board.board import BANNER, DONE, READY, _Shown

BOOT = b"[    0.000000] Booting Linux\r\n[    1.5] fec 2188000.ethernet eth0: registered\r\n" + READY.encode() + b"\r\n"
SESSION = BANNER.encode() + b"qlark-info, nodemark and python2.7 are here\r\n/ # uname -n\r\nvirtual-board\r\n/ # exit\r\n"
END = DONE.encode() + b"\r\n[   30.1] reboot: Restarting system\r\n"

# (name, console bytes, verbose, what the terminal gets)
CASES = [
    ("the session alone", BOOT + SESSION + END, False, SESSION),
    ("verbose: everything", BOOT + SESSION + END, True, BOOT + SESSION + END),
    ("a board that never gets to its banner", BOOT + END, False, b""),
    ("a console that ends inside the session", BOOT + SESSION, False, SESSION),
]


def shown(console, verbose, step):
    out = []
    filt = _Shown(out.append, verbose)
    for at in range(0, len(console), step):
        filt.feed(console[at:at + step])
    filt.finish()
    return b"".join(out)


def check(console, verbose, expected):
    """Every split into reads of one size, from a byte at a time to one read."""
    problems = []
    for step in range(1, len(console) + 1):
        got = shown(console, verbose, step)
        if got != expected:
            problems += compare("reads of %d bytes" % step, got, expected)
            break
    return problems


def main():
    results = Results()
    for name, console, verbose, expected in CASES:
        results.run(name, check, console, verbose, expected)
    results.finish()


if __name__ == "__main__":
    main()
