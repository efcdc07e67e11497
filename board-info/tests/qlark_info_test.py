#!/usr/bin/env python3
"""Black-box cases for qlark-info: one row per case, exact bytes expected."""

import os

from kit import namespaces
from kit.board import lay_out
from kit.qlark_info import has_time64
from kit.qlark_info_table import CASES, EXAMPLE, FULL_STDOUT, IDENTITY, PROGRAMMED, revision_rows
from kit.results import Results, compare
from kit.runner import black_box_setup, run_second_user_cases


def run_case(program, case):
    name, args, (programmed, identity), stdout, stderr, status = case
    if isinstance(stdout, dict):
        stdout = stdout[has_time64(program.libc_version)]
    namespaces.reset()
    lay_out(programmed, identity)
    got = program.run(args)
    return compare("status", got[0], status) + compare("stdout", got[1], stdout) + compare("stderr", got[2], stderr)


def run_full_case(program, case):
    name, args, (programmed, identity), stderr, status = case
    namespaces.reset()
    lay_out(programmed, identity)
    got = program.run(args, stdout_path="/dev/full")
    return compare("status", got[0], status) + compare("stderr", got[2], stderr)


def directory_device(program):
    """A device file that a broken board can present."""
    namespaces.reset()
    os.makedirs(IDENTITY.decode())
    lay_out(EXAMPLE[0], None)
    got = program.run([])
    return compare("result", got, (1, b"", b"error: wrong number of bytes, expected 6, read -1\n"))


def unreadable_device(program):
    namespaces.reset()
    lay_out(EXAMPLE[0], EXAMPLE[1])
    os.chmod(PROGRAMMED.decode(), 0o400)
    got = program.run(["-r"], as_user=namespaces.OTHER_USER)
    return compare("result", got, (1, b"", b"error: cannot open " + PROGRAMMED + b": Permission denied\n"))


def main():
    program, second_user = black_box_setup(__doc__, "qlark-info")
    results = Results()
    if second_user:
        run_second_user_cases(results, program, [("unreadable device file", unreadable_device)])
        results.finish()
    for case in CASES + revision_rows():
        results.run(case[0], run_case, program, case)
    for case in FULL_STDOUT:
        results.run(case[0], run_full_case, program, case)
    results.run("identity area is a directory: the read itself fails", directory_device, program)
    results.finish()


if __name__ == "__main__":
    main()
