#!/usr/bin/env python3
"""Black-box cases for nodemark: one row per case, exact bytes expected."""

import os
import re
import socket
import tempfile

from kit import namespaces
from kit.board import add_interface, lay_out
from kit.namespaces import SANDBOX_HOSTNAME, snapshot, write_file
from kit.nodemark import HOSTNAME, PUBLIC_MODE, SERVICE, SERVICES, service_record
from kit.nodemark_table import CASES, DEFAULT_PREFIX, EEPROM, OLD_HOSTNAME, OLD_SERVICE, UNCHANGED
from kit.results import Results, compare
from kit.runner import black_box_setup, run_second_user_cases


def lay_out_case(case):
    namespaces.reset()
    for iface, line in case["addresses"].items():
        add_interface(iface, line)
    lay_out(case["eeprom"])
    if case["old_mode"] is None:
        os.makedirs(SERVICES, exist_ok=True)
        return
    write_file(HOSTNAME, OLD_HOSTNAME)
    if case["services_dir"]:
        write_file(SERVICE, OLD_SERVICE)
    for path in (HOSTNAME, SERVICE):
        if os.path.exists(path):
            os.chmod(path, case["old_mode"])


def mode(path):
    return oct(os.stat(path).st_mode & 0o7777) if os.path.exists(path) else None


def check_outcome(case, before):
    expected = case["outcome"]
    if expected is UNCHANGED:
        return (compare("host name", socket.gethostname(), SANDBOX_HOSTNAME)
                + compare("/etc", snapshot("/etc"), before))
    after = snapshot("/etc")
    problems = compare("host name", socket.gethostname(), expected["hostname"])
    for path in (HOSTNAME, SERVICE):
        problems += compare(path, after.get(path), expected[path])
        if expected[path] is not None:
            problems += compare("mode of " + path, mode(path), oct(PUBLIC_MODE))
    return problems


def run_case(program, case):
    lay_out_case(case)
    before = snapshot("/etc")
    status, out, err = program.run(case["args"], stdout_path=case["stdout_path"], umask=case["umask"])
    return (compare("status", status, case["status"]) + compare("stdout", out, case["stdout"])
            + compare("stderr", err, case["stderr"]) + check_outcome(case, before))


def repeated_runs(program):
    """Two runs with the same inputs leave the same files, byte for byte."""
    lay_out_case(DEFAULT_PREFIX)
    program.run([])
    first = snapshot("/etc")
    program.run([])
    return compare("/etc", snapshot("/etc"), first)


def unprivileged_run(program):
    case = DEFAULT_PREFIX
    lay_out_case(case)
    before = snapshot("/etc")
    got = program.run([], as_user=namespaces.OTHER_USER)
    expected = (0, b"", b"error: cannot set host name: Operation not permitted\n"
                b"error: cannot create /etc/hostname: Permission denied\n"
                b"error: cannot create " + SERVICE.encode() + b": Permission denied\n")
    return (compare("result", got, expected) + compare("host name", socket.gethostname(), SANDBOX_HOSTNAME)
            + compare("/etc", snapshot("/etc"), before))


def files_of_another_owner(program):
    """Files that the user may write but not change the mode of: written all
    the same, the mode reported."""
    case = dict(DEFAULT_PREFIX, old_mode=0o666)
    lay_out_case(case)
    got = program.run([], as_user=namespaces.OTHER_USER)
    expected = (0, b"", b"error: cannot set host name: Operation not permitted\n"
                b"error: cannot set the mode of /etc/hostname: Operation not permitted\n"
                b"error: cannot set the mode of " + SERVICE.encode() + b": Operation not permitted\n")
    after = snapshot("/etc")
    return (compare("result", got, expected)
            + compare(HOSTNAME, after.get(HOSTNAME), b"Quenlark-A1B2C3\n")
            + compare(SERVICE, after.get(SERVICE), service_record(b"A1B2C3", b"04"))
            + compare("modes", [mode(HOSTNAME), mode(SERVICE)], [oct(0o666)] * 2))


CREATING_OPEN = re.compile(r'open(?:at)?\((?:AT_FDCWD, ?)?"([^"]+)", ?([A-Z_|]+), ?(0[0-7]*)\)')


def creation_modes(program):
    """Under umask 0, the new files are created with their final mode, so
    that no other user can open them for writing before the mode is set:
    the mode argument of each creating open, as the system calls show it."""
    if not program.can_trace():
        return ["cannot trace the program's system calls here"]
    case = dict(DEFAULT_PREFIX, umask=0, old_mode=None)
    lay_out_case(case)
    with tempfile.NamedTemporaryFile(prefix="nodemark-trace-") as trace:
        got = program.run([], umask=0, trace=trace.name)
        calls = trace.read().decode(errors="replace")
    created = {m.group(1): m.group(3) for m in CREATING_OPEN.finditer(calls) if "O_CREAT" in m.group(2)}
    return (compare("result", got, (0, b"", b"")) + check_outcome(case, None)
            + compare("modes of the creating opens", created, {HOSTNAME: "0644", SERVICE: "0644"}))


def directory_eeprom(program):
    """A device file that opens but cannot be read."""
    case = dict(DEFAULT_PREFIX, outcome=UNCHANGED)
    lay_out_case(case)
    os.unlink(EEPROM.decode())
    os.mkdir(EEPROM.decode())
    before = snapshot("/etc")
    got = program.run([])
    return (compare("result", got, (2, b"", b"error: cannot read protocol version from " + EEPROM
                                    + b": Is a directory\n"))
            + check_outcome(case, before))


def unreadable_eeprom(program):
    case = dict(DEFAULT_PREFIX, outcome=UNCHANGED)
    lay_out_case(case)
    os.chmod(EEPROM.decode(), 0o400)
    before = snapshot("/etc")
    got = program.run([], as_user=namespaces.OTHER_USER)
    return (compare("result", got, (2, b"", b"error: cannot open " + EEPROM + b": Permission denied\n"))
            + check_outcome(case, before))


def fill(directory):
    """Takes every free block of the file system that holds directory."""
    fd = os.open(os.path.join(directory, "filler"), os.O_WRONLY | os.O_CREAT | os.O_APPEND)
    try:
        while os.write(fd, b"x" * 1024) > 0:
            pass
    except OSError:
        pass
    os.close(fd)


NO_SPACE = b": No space left on device\n"
CANNOT_WRITE_HOSTNAME = b"error: cannot write " + HOSTNAME.encode() + NO_SPACE
CANNOT_WRITE_SERVICE = b"error: cannot write " + SERVICE.encode() + NO_SPACE
RECORD = service_record(b"A1B2C3", b"04")

# (name, /etc, the services directory, stderr, /etc/hostname, service
# record).  "full" is a one-page file system with no block free, "roomy" one
# with space, "on /etc" no file system of its own.  A file that could not be
# written is left empty, and the run still ends with status 0.
FULL_DISKS = [
    ("full /etc, roomy services directory", "full", "roomy", CANNOT_WRITE_HOSTNAME, b"", RECORD),
    ("full services directory", "roomy", "full", CANNOT_WRITE_SERVICE, b"Quenlark-A1B2C3\n", b""),
    ("both files on a full /etc", "full", "on /etc", CANNOT_WRITE_HOSTNAME + CANNOT_WRITE_SERVICE, b"", b""),
]


def full_disk(program, etc, services, stderr, hostname_file, record):
    lay_out_case(DEFAULT_PREFIX)
    mounts = []
    try:
        if etc == "full":
            namespaces.mount_tmpfs("/etc", "size=4k")
            mounts.append("/etc")
        os.makedirs(SERVICES, exist_ok=True)
        if services != "on /etc":
            namespaces.mount_tmpfs(SERVICES, "size=4k" if services == "full" else "mode=755")
            mounts.insert(0, SERVICES)
        for path in (HOSTNAME, SERVICE):
            open(path, "wb").close()
        for directory, kind in (("/etc", etc), (SERVICES, services)):
            if kind == "full":
                fill(directory)
        got = program.run([])
        return (compare("result", got, (0, b"", stderr))
                + compare("host name", socket.gethostname(), "Quenlark-A1B2C3")
                + compare(HOSTNAME, namespaces.read_file(HOSTNAME), hostname_file)
                + compare(SERVICE, namespaces.read_file(SERVICE), record))
    finally:
        for directory in mounts:
            namespaces.umount(directory)


def main():
    program, second_user = black_box_setup(__doc__, "nodemark")
    results = Results()
    if second_user:
        run_second_user_cases(results, program, [("run without privilege", unprivileged_run),
                                                 ("unreadable EEPROM file", unreadable_eeprom),
                                                 ("files of another owner", files_of_another_owner)])
        results.finish()
    for case in CASES:
        results.run(case["name"], run_case, program, case)
    results.run("second run leaves the same files", repeated_runs, program)
    results.run("EEPROM file is a directory", directory_eeprom, program)
    # Under valgrind, which cannot be traced, memory is what is checked.
    if program.can_trace():
        results.run("new files are created with their mode under umask 0", creation_modes, program)
    for name, *row in FULL_DISKS:
        results.run(name, full_disk, program, *row)
    results.finish()


if __name__ == "__main__":
    main()
