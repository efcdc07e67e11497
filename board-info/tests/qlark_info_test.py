#!/usr/bin/env python3
"""Black-box cases for qlark-info: one row per case, exact bytes expected."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../common/testing"))
import sandbox  # noqa: E402
from board import EXAMPLE_MAC, EXAMPLE_UUID, identity_area, lay_out, programmed_area  # noqa: E402

USAGE = (b"Usage: qlark_info [opts]\n\nOptions:\n"
         b"   -r, --revision          print revision only (eg. 'r4')\n"
         b"   -f, --formatted         pretty-print the board model\n")

REPORT = (b"    Model: QLK256R512F-R4\n"
          b" Revision: 4\n"
          b"      RAM: 256MiB\n"
          b"    Flash: 512MiB\n"
          b" Protocol: 1\n"
          b"Tested on: Tue Mar  5 14:07:12 2019\n"
          b"\n"
          b"      MAC: 02:00:00:12:34:56\n"
          b"     UUID: 4A:7C:1E:90:D2:3B:48:F1:9E:05:6D:C8:21:B7:E3:5A\n"
          b"   Serial: 123456\n")

NOT_TESTED = b"Not tested. Unknown revision.\n"
PROGRAMMED = b"/sys/bus/i2c/devices/0-0050/eeprom"
IDENTITY = b"/sys/bus/i2c/devices/0-0058/eeprom"
ENOENT = b"No such file or directory\n"


def report(model, revision, protocol=b"1", tested_on=b"Tue Mar  5 14:07:12 2019",
           mac=b"02:00:00:12:34:56", serial=b"123456"):
    """The ten report lines for a board that differs from the example."""
    if model is None:
        head = b"    Model: unknown\n Revision: %s\n      RAM: unknown\n    Flash: unknown\n" % revision
    else:
        ram, flash = model
        head = (b"    Model: QLK%sR%sF-R%s\n Revision: %s\n      RAM: %sMiB\n    Flash: %sMiB\n"
                % (ram, flash, revision, revision, ram, flash))
    return (head + b" Protocol: %s\nTested on: %s\n\n      MAC: %s\n"
            b"     UUID: 4A:7C:1E:90:D2:3B:48:F1:9E:05:6D:C8:21:B7:E3:5A\n   Serial: %s\n"
            % (protocol, tested_on, mac, serial))


def board(revision=4, protocol=1, tested_on=1551794832, mac=EXAMPLE_MAC,
          programmed_size=12, identity_size=256):
    return (programmed_area(revision, protocol, tested_on, programmed_size),
            identity_area(mac, EXAMPLE_UUID, identity_size))


EXAMPLE = board()
NO_BOARD = (None, None)

# (name, arguments, (programmed image, identity image), stdout, stderr, status)
CASES = [
    ("full report", [], EXAMPLE, REPORT, b"", 0),
    ("revision only", ["-r"], EXAMPLE, b"r4\n", b"", 0),
    ("revision only, long", ["--revision"], EXAMPLE, b"r4\n", b"", 0),
    ("abbreviated long option", ["--rev"], EXAMPLE, b"r4\n", b"", 0),
    ("formatted", ["-f"], EXAMPLE, b"Model: r4, RAM 256MiB, Flash 512MiB\n", b"", 0),
    ("formatted, long", ["--formatted"], EXAMPLE, b"Model: r4, RAM 256MiB, Flash 512MiB\n", b"", 0),
    ("revision wins over formatted", ["-r", "-f"], EXAMPLE, b"r4\n", b"", 0),
    ("revision wins, reversed", ["-f", "-r"], EXAMPLE, b"r4\n", b"", 0),
    ("clustered options", ["-rf"], EXAMPLE, b"r4\n", b"", 0),
    ("repeated option", ["-f", "-f"], EXAMPLE, b"Model: r4, RAM 256MiB, Flash 512MiB\n", b"", 0),
    ("words that are not options", ["extra", "words"], EXAMPLE, REPORT, b"", 0),

    ("help without a board", ["-h"], NO_BOARD, USAGE, b"", 1),
    ("long help without a board", ["--help"], NO_BOARD, USAGE, b"", 1),
    ("help after revision", ["-r", "-h"], NO_BOARD, USAGE, b"", 1),
    ("unknown option", ["-x"], NO_BOARD, USAGE, b"qlark-info: invalid option -- 'x'\n", 1),
    ("unknown long option", ["--bogus"], NO_BOARD, USAGE,
     b"qlark-info: unrecognized option '--bogus'\n", 1),
    ("long option with an argument", ["--revision=1"], NO_BOARD, USAGE,
     b"qlark-info: option '--revision' doesn't allow an argument\n", 1),

    # Every row of the model table, through all three outputs.
    ("revision 0 short", ["-r"], board(0), b"r0\n", b"", 0),
    ("revision 0 formatted", ["-f"], board(0), b"Model: r0, RAM 512MiB, Flash 512MiB\n", b"", 0),
    ("revision 0 report", [], board(0), report((b"512", b"512"), b"0"), b"", 0),
    ("revision 1 formatted", ["-f"], board(1), b"Model: r1, RAM 512MiB, Flash 512MiB\n", b"", 0),
    ("revision 1 report", [], board(1), report((b"512", b"512"), b"1"), b"", 0),
    ("revision 2 formatted", ["-f"], board(2), b"Model: r2, RAM 128MiB, Flash 128MiB\n", b"", 0),
    ("revision 2 report", [], board(2), report((b"128", b"128"), b"2"), b"", 0),
    ("revision 3 short", ["-r"], board(3), b"r3\n", b"", 0),
    ("revision 3 formatted", ["-f"], board(3), b"Model: r3, RAM 128MiB, Flash 128MiB\n", b"", 0),
    ("revision 3 report", [], board(3), report((b"128", b"128"), b"3"), b"", 0),

    # Revisions without a row in the model table.
    ("revision 5 short", ["-r"], board(5), b"r5\n", b"", 0),
    ("revision 5 formatted", ["-f"], board(5), b"Model: r5, RAM unknown, Flash unknown\n", b"", 0),
    ("revision 5 report", [], board(5), report(None, b"5"), b"", 0),
    ("revision 769 is not refused", ["-r"], board(769), b"r769\n", b"", 0),
    ("revision 771 is not refused", ["-f"], board(771), b"Model: r771, RAM unknown, Flash unknown\n", b"", 0),
    ("revision 65534 report", [], board(65534), report(None, b"65534"), b"", 0),

    # The two revisions of an untested board, in every mode.
    ("revision 770 refused, short", ["-r"], board(0x0302), b"", NOT_TESTED, 1),
    ("revision 770 refused, report", [], board(0x0302), b"", NOT_TESTED, 1),
    ("revision 65535 refused, short", ["-r"], board(0xFFFF), b"", NOT_TESTED, 1),
    ("revision 65535 refused, formatted", ["-f"], board(0xFFFF), b"", NOT_TESTED, 1),
    ("revision 65535 refused, report", [], board(0xFFFF), b"", NOT_TESTED, 1),

    # Field values.
    ("protocol version", [], board(protocol=0xBEEF), report((b"256", b"512"), b"4", protocol=b"48879"), b"", 0),
    ("epoch", [], board(tested_on=0),
     report((b"256", b"512"), b"4", tested_on=b"Thu Jan  1 00:00:00 1970"), b"", 0),
    ("sixty seconds", [], board(tested_on=60),
     report((b"256", b"512"), b"4", tested_on=b"Thu Jan  1 00:01:00 1970"), b"", 0),
    ("before the epoch", [], board(tested_on=-1),
     report((b"256", b"512"), b"4", tested_on=b"Wed Dec 31 23:59:59 1969"), b"", 0),
    ("after 2038", [], board(tested_on=4102444800),
     report((b"256", b"512"), b"4", tested_on=b"Fri Jan  1 00:00:00 2100"), b"", 0),
    ("beyond the calendar", [], board(tested_on=2**62),
     report((b"256", b"512"), b"4", tested_on=b"4611686018427387904"), b"", 0),
    ("most negative time", [], board(tested_on=-2**63),
     report((b"256", b"512"), b"4", tested_on=b"-9223372036854775808"), b"", 0),
    ("leading zeros and high bytes", [], board(mac=bytes.fromhex("05ff00abcdef")),
     report((b"256", b"512"), b"4", mac=b"05:FF:00:AB:CD:EF", serial=b"ABCDEF"), b"", 0),

    # Failed reads, in the order the fields are read; stdout stays empty.
    ("no identity area", [], (EXAMPLE[0], None), b"",
     b"error: cannot open " + IDENTITY + b": " + ENOENT, 1),
    ("no identity area, short output", ["-r"], (EXAMPLE[0], None), b"",
     b"error: cannot open " + IDENTITY + b": " + ENOENT, 1),
    ("identity area ends before the MAC", [], board(identity_size=154), b"",
     b"error: wrong number of bytes, expected 6, read 0\n", 1),
    ("identity area ends inside the MAC", ["-f"], board(identity_size=157), b"",
     b"error: wrong number of bytes, expected 6, read 3\n", 1),
    ("no programmed area", [], (None, EXAMPLE[1]), b"",
     b"error: cannot open " + PROGRAMMED + b": " + ENOENT, 1),
    ("empty programmed area", ["-r"], board(programmed_size=0), b"",
     b"error: wrong number of bytes, expected 2, read 0\n", 1),
    ("programmed area ends inside the revision", ["-r"], board(programmed_size=3), b"",
     b"error: wrong number of bytes, expected 2, read 1\n", 1),
    ("programmed area ends inside the time", [], board(programmed_size=11), b"",
     b"error: wrong number of bytes, expected 8, read 7\n", 1),
]


def run_case(program, case):
    name, args, (programmed, identity), stdout, stderr, status = case
    sandbox.reset()
    lay_out(programmed, identity)
    got = program.run(args)
    return (sandbox.compare("status", got[0], status) + sandbox.compare("stdout", got[1], stdout)
            + sandbox.compare("stderr", got[2], stderr))


def fault_cases(program, results):
    """Device files that a broken board or a bad image can present."""
    sandbox.reset()
    os.makedirs(IDENTITY.decode())
    lay_out(EXAMPLE[0], None)
    got = program.run([])
    results.check("identity area is a directory: the read itself fails",
                  sandbox.compare("result", got, (1, b"", b"error: wrong number of bytes, expected 6, read -1\n")))

    if not sandbox.is_real_root():
        results.skip("unreadable device file", "needs real root to run as a second user")
        return
    sandbox.reset()
    lay_out(EXAMPLE[0], EXAMPLE[1])
    os.chmod(PROGRAMMED.decode(), 0o400)
    got = program.run(["-r"], as_user=65534)
    results.check("unreadable device file",
                  sandbox.compare("result", got, (1, b"", b"error: cannot open " + PROGRAMMED + b": Permission denied\n")))


def main():
    sandbox.enter()
    program = sandbox.program_from_args(__doc__, "qlark-info")
    sandbox.prepare()
    results = sandbox.Results()
    for case in CASES:
        results.check(case[0], run_case(program, case))
    fault_cases(program, results)
    results.finish()


if __name__ == "__main__":
    main()
