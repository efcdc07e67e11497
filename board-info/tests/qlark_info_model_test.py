#!/usr/bin/env python3
"""qlark-info against an independent model of its outputs.

Every length of both EEPROM images is tried in every output mode, and then
thousands of random boards: every field random, the refused revisions and
revisions with and without a model row among them, and tested-on times
across the whole signed 64-bit range.
"""

import argparse
import random
import struct

from batch import job, run_batch
from board import IDENTITY_AREA, PROGRAMMED_AREA
from expected_output import INT_MAX, MODES, REFUSED, expected, has_time64
import namespaces
from results import Results, compare
from runner import add_program_arguments, program_from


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


def compare_with_model(program, cases):
    """cases: (name, programmed image, identity image, arguments)."""
    jobs = [job(mode, {PROGRAMMED_AREA: p, IDENTITY_AREA: i}) for _, p, i, mode in cases]
    failures = []
    time64 = has_time64(program.libc_version)
    for (name, p, i, mode), got in zip(cases, run_batch(program, jobs)):
        problems = compare("result", (got["status"], got["stdout"], got["stderr"]), expected(p, i, mode, time64))
        if problems:
            failures.append("%s %s: programmed %s identity %s: %s"
                            % (name, " ".join(mode) or "(report)", p.hex(), i.hex(), problems[0]))
    return failures[:10]


def in_every_mode(boards):
    return [board + (mode,) for board in boards for mode in MODES]


def main():
    namespaces.enter()
    parser = argparse.ArgumentParser(description=__doc__)
    add_program_arguments(parser)
    parser.add_argument("--boards", type=int, default=10000)
    parser.add_argument("--seed", type=int, default=20261216)
    args = parser.parse_args()
    namespaces.prepare()
    program = program_from(args, "qlark-info")
    print("seed %d, %d random boards" % (args.seed, args.boards))
    rng = random.Random(args.seed)
    results = Results()
    # Each random board runs in one mode, taken in turn.
    boards = [("board %d" % n,) + random_board(rng) + (MODES[n % 3],) for n in range(args.boards)]
    for label, cases in (("every length of both images", in_every_mode(truncated_boards(rng))),
                         ("edges of the time range", in_every_mode(edge_boards(rng))),
                         ("random boards", boards)):
        results.run("%s (%d runs)" % (label, len(cases)), compare_with_model, program, cases)
    results.finish()


if __name__ == "__main__":
    main()
