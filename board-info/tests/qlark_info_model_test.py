#!/usr/bin/env python3
"""qlark-info against an independent model of its outputs.

Every length of both EEPROM images is tried in every output mode, and then
thousands of random boards: every field random, the refused revisions and
revisions with and without a model row among them, and tested-on times
across the whole signed 64-bit range.
"""

import argparse
import os
import random
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../common/testing"))
import sandbox  # noqa: E402
from board import IDENTITY_AREA, PROGRAMMED_AREA  # noqa: E402

MODES = ([], ["-f"], ["-r"])
MODELS = {0: (512, 512), 1: (512, 512), 2: (128, 128), 3: (128, 128), 4: (256, 512)}
REFUSED = (0x0302, 0xFFFF)
INT_MAX = 2**31 - 1
DAYS = ("Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat")
MONTHS = ("Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec")

# (device image, offset, length) of each field, in the order they are read.
READS = (("identity", 154, 6), ("identity", 128, 16), ("programmed", 0, 2),
         ("programmed", 2, 2), ("programmed", 4, 8))


def civil_from_days(days):
    """Proleptic Gregorian date of a day count from 1970-01-01."""
    z = days + 719468
    era = z // 146097
    doe = z - era * 146097
    yoe = (doe - doe // 1460 + doe // 36524 - doe // 146096) // 365
    doy = doe - (365 * yoe + yoe // 4 - yoe // 100)
    mp = (5 * doy + 2) // 153
    day = doy - (153 * mp + 2) // 5 + 1
    month = mp + 3 if mp < 10 else mp - 9
    year = yoe + era * 400 + (1 if month <= 2 else 0)
    return year, month, day


def tested_on_text(seconds):
    """The date in UTC as ctime writes it, or the count of seconds where the
    C library's broken-down time cannot hold the year."""
    days, rest = divmod(seconds, 86400)
    year, month, day = civil_from_days(days)
    if not -2**31 <= year - 1900 <= INT_MAX - 1900:
        return b"%d\n" % seconds
    return b"%s %s%3d %02d:%02d:%02d %d\n" % (
        DAYS[(days + 4) % 7].encode(), MONTHS[month - 1].encode(), day,
        rest // 3600, rest // 60 % 60, rest % 60, year)


def hex_bytes(data):
    return b":".join(b"%02X" % b for b in data)


def expected(programmed, identity, mode):
    """(status, stdout, stderr) that qlark-info must give for these images."""
    images = {"programmed": programmed, "identity": identity}
    for device, offset, length in READS:
        got = max(0, min(length, len(images[device]) - offset))
        if got != length:
            return 1, b"", b"error: wrong number of bytes, expected %d, read %d\n" % (length, got)
    protocol, revision, tested_on = struct.unpack("<HHq", programmed[:12])
    mac, uuid = identity[154:160], identity[128:144]
    if revision in REFUSED:
        return 1, b"", b"Not tested. Unknown revision.\n"
    if mode == ["-r"]:
        return 0, b"r%d\n" % revision, b""
    model = MODELS.get(revision)
    if mode == ["-f"]:
        if model is None:
            return 0, b"Model: r%d, RAM unknown, Flash unknown\n" % revision, b""
        return 0, b"Model: r%d, RAM %dMiB, Flash %dMiB\n" % (revision, model[0], model[1]), b""
    if model is None:
        head = b"    Model: unknown\n Revision: %d\n      RAM: unknown\n    Flash: unknown\n" % revision
    else:
        head = (b"    Model: QLK%dR%dF-R%d\n Revision: %d\n      RAM: %dMiB\n    Flash: %dMiB\n"
                % (model[0], model[1], revision, revision, model[0], model[1]))
    return 0, (head + b" Protocol: %d\nTested on: " % protocol + tested_on_text(tested_on)
               + b"\n      MAC: " + hex_bytes(mac) + b"\n     UUID: " + hex_bytes(uuid)
               + b"\n   Serial: " + b"".join(b"%02X" % b for b in mac[3:])
               + b"\n"), b""


def random_revision(rng):
    roll = rng.random()
    if roll < 0.25:
        return rng.randrange(5)
    if roll < 0.35:
        return rng.choice(REFUSED)
    return rng.randrange(65536)


def random_time(rng):
    """A third each: anywhere in 64 bits, within 32 bits, within the calendar."""
    roll = rng.randrange(3)
    if roll == 0:
        return rng.randrange(-2**63, 2**63)
    if roll == 1:
        return rng.randrange(-2**31, 2**31)
    return rng.randrange(-2**55, 2**55)


def random_board(rng):
    programmed = struct.pack("<HHq", rng.randrange(65536), random_revision(rng), random_time(rng))
    identity = bytes(rng.randrange(256) for _ in range(160))
    return programmed, identity


def days_from_civil(year, month, day):
    y = year - (1 if month <= 2 else 0)
    era = y // 400
    yoe = y - era * 400
    mp = month - 3 if month > 2 else month + 9
    doy = (153 * mp + 2) // 5 + day - 1
    return era * 146097 + yoe * 365 + yoe // 4 - yoe // 100 + doy - 719468


def edge_times():
    """Where the 32-bit range and the C library's calendar end."""
    last_year, first_year = INT_MAX, -2**31 + 1900
    return [0, -1, 2**31 - 1, 2**31, -2**31, -2**31 - 1, 2**63 - 1, -2**63,
            days_from_civil(last_year + 1, 1, 1) * 86400 - 1, days_from_civil(last_year + 1, 1, 1) * 86400,
            days_from_civil(first_year, 1, 1) * 86400, days_from_civil(first_year, 1, 1) * 86400 - 1]


def truncated_boards(rng):
    programmed = struct.pack("<HHq", 1, 4, 1551794832)
    identity = random_board(rng)[1]
    for n in range(13):
        yield "programmed area of %d bytes" % n, programmed[:n], identity
    for n in range(161):
        yield "identity area of %d bytes" % n, programmed, identity[:n]


def edge_boards(rng):
    for t in edge_times():
        yield "tested on %d" % t, struct.pack("<HHq", 1, 4, t), random_board(rng)[1]


def compare_with_model(program, cases, results, label):
    """cases: (name, programmed image, identity image, arguments)."""
    jobs = [sandbox.job(mode, {PROGRAMMED_AREA: p, IDENTITY_AREA: i}) for _, p, i, mode in cases]
    failures = []
    for (name, p, i, mode), got in zip(cases, sandbox.run_batch(program, jobs)):
        problems = sandbox.compare("result", (got["status"], got["stdout"], got["stderr"]), expected(p, i, mode))
        if problems:
            failures.append("%s %s: programmed %s identity %s: %s"
                            % (name, " ".join(mode) or "(report)", p.hex(), i.hex(), problems[0]))
    results.check("%s (%d runs)" % (label, len(cases)), failures[:10])


def in_every_mode(boards):
    return [board + (mode,) for board in boards for mode in MODES]


def main():
    sandbox.enter()
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--program", required=True)
    parser.add_argument("--emulator", default="")
    parser.add_argument("--boards", type=int, default=10000)
    parser.add_argument("--seed", type=int, default=20261216)
    args = parser.parse_args()
    sandbox.prepare()
    program = sandbox.Program(args.program, args.emulator, "qlark-info")
    print("seed %d, %d random boards" % (args.seed, args.boards))
    rng = random.Random(args.seed)
    results = sandbox.Results()
    compare_with_model(program, in_every_mode(truncated_boards(rng)), results, "every length of both images")
    compare_with_model(program, in_every_mode(edge_boards(rng)), results, "edges of the time range")
    # Each random board runs in one mode, taken in turn.
    boards = [("board %d" % n,) + random_board(rng) + (MODES[n % 3],) for n in range(args.boards)]
    compare_with_model(program, boards, results, "random boards")
    results.finish()


if __name__ == "__main__":
    main()
