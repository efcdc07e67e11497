#!/usr/bin/env python3
"""Black-box cases for nodemark: one row per case, exact bytes expected."""

import os
import socket

from board import add_interface, lay_out, programmed_area
from expected_record import HOSTNAME, SERVICE, SERVICES, service_record
import namespaces
from namespaces import SANDBOX_HOSTNAME, snapshot, write_file
from results import Results, compare
from runner import black_box_setup, run_second_user_cases

USAGE = (b"Usage: nodemark [opts]\n\nOptions:\n"
         b"   -i, --iface IFACE       interface to read MAC address from (default: \"eth0\")\n"
         b"   -p, --prefix PREFIX     prefix to use in hostname (default: \"Quenlark\")\n")

EEPROM = b"/sys/bus/i2c/devices/0-0050/eeprom"
ADDRESS = b"/sys/class/net/eth0/address"
GOOD_ADDRESS = b"02:00:00:a1:b2:c3\n"
PREFIX_24 = "p" * 24
PREFIX_25 = "p" * 25
TOO_LONG = b"specified prefix too long (max 24 chars)\n"
BAD_ADDRESS = b"error: no six-octet MAC address in " + ADDRESS + b"\n"

OLD_HOSTNAME = b"an-older-and-much-longer-host-name\n"
OLD_SERVICE = b"<service-group>\n" + b"<!-- an older record, longer than the new one -->\n" * 20


def provisioned(hostname, serial=b"A1B2C3", revision=b"04"):
    """What a successful run leaves: the host name and both files."""
    return {"hostname": hostname, HOSTNAME: hostname.encode() + b"\n", SERVICE: service_record(serial, revision)}


UNCHANGED = None


def row(name, args, stdout=b"", stderr=b"", status=0, outcome=UNCHANGED,
        addresses=None, eeprom=programmed_area(revision=4), services_dir=True, stdout_path=None):
    """eeprom=None leaves the board without the device; stdout_path takes
    standard output instead of the pipe."""
    return {
        "stdout_path": stdout_path,
        "name": name, "args": args, "stdout": stdout, "stderr": stderr, "status": status,
        "outcome": outcome,
        "addresses": {"eth0": GOOD_ADDRESS} if addresses is None else addresses,
        "eeprom": eeprom,
        "services_dir": services_dir,
    }


def bad_address(name, line):
    return row("address " + name, [], stderr=BAD_ADDRESS, status=2, addresses={"eth0": line})


def bad_iface(name, iface):
    message = b"error: invalid interface name '" + iface.encode() + b"'\n"
    return row("interface name " + name, ["-i", iface], stderr=message, status=2)


END_OF_FILE = b": unexpected end of file\n"


def eeprom_short(size, field):
    message = b"error: cannot read " + field + b" from " + EEPROM + END_OF_FILE
    return row("EEPROM of %d bytes" % size, [], stderr=message, status=2,
               eeprom=programmed_area(revision=4, size=size))


CASES = [
    row("default prefix replaces older files", [], outcome=provisioned("Quenlark-A1B2C3")),
    row("prefix of 24 bytes", ["-p", PREFIX_24], outcome=provisioned(PREFIX_24 + "-A1B2C3")),
    row("long prefix option", ["--prefix=board"], outcome=provisioned("board-A1B2C3")),
    row("empty prefix", ["-p", ""], outcome=provisioned("-A1B2C3")),
    row("prefix of 25 bytes", ["-p", PREFIX_25], stderr=TOO_LONG, status=2),
    row("help", ["-h"], stdout=USAGE, status=1),
    row("long help", ["--help"], stdout=USAGE, status=1),
    row("help before a long prefix", ["-h", "-p", PREFIX_25], stdout=USAGE, status=1),
    row("long prefix before help", ["-p", PREFIX_25, "-h"], stderr=TOO_LONG, status=2),
    row("unknown option", ["-x"], stdout=USAGE, stderr=b"nodemark: invalid option -- 'x'\n", status=1),
    row("interface without its argument", ["-i"], stdout=USAGE,
        stderr=b"nodemark: option requires an argument -- 'i'\n", status=1),
    row("long prefix without its argument", ["--prefix"], stdout=USAGE,
        stderr=b"nodemark: option '--prefix' requires an argument\n", status=1),
    row("words that are not options", ["extra"], outcome=provisioned("Quenlark-A1B2C3")),

    row("second interface wins", ["-i", "missing", "--iface", "wlan0"],
        addresses={"wlan0": b"00:11:22:de:ad:0f\n"}, outcome=provisioned("Quenlark-DEAD0F", b"DEAD0F")),
    row("upper-case address", [], addresses={"eth0": b"02:00:00:A1:B2:C3\n"},
        outcome=provisioned("Quenlark-A1B2C3")),
    row("address without a newline", [], addresses={"eth0": b"02:00:00:a1:b2:c3"},
        outcome=provisioned("Quenlark-A1B2C3")),
    row("unknown interface", ["-i", "eth9"], status=2,
        stderr=b"error: cannot open /sys/class/net/eth9/address: No such file or directory\n"),
    row("empty address file", [], status=2, addresses={"eth0": b""},
        stderr=b"error: cannot read from " + ADDRESS + END_OF_FILE),
    bad_address("empty line", b"\n"),
    bad_address("too short", b"02:00:00:a1:b2\n"),
    bad_address("not hexadecimal", b"02:00:00:a1:b2:cg\n"),
    bad_address("with dashes", b"02-00-00-a1-b2-c3\n"),
    bad_address("with a NUL byte", b"02:00:00:a1:b2:c3\0\n"),
    bad_address("with a trailing space", b"02:00:00:a1:b2:c3 \n"),
    bad_address("of InfiniBand", b":".join([b"80"] * 20) + b"\n"),
    bad_address("longer than the buffer", b"02:00:00:a1:b2:c3" + b"0" * 70 + b"\n"),
    bad_iface("empty", ""),
    bad_iface("dot", "."),
    bad_iface("dot dot", ".."),
    bad_iface("with a slash", "../../bus"),
    bad_iface("of 16 bytes, over the kernel's limit", "e" * 16),
    bad_iface("far over the kernel's limit", "e" * 300),
    row("interface name of 15 bytes", ["-i", "e" * 15], status=2,
        stderr=b"error: cannot open /sys/class/net/" + b"e" * 15 + b"/address: No such file or directory\n"),

    row("revision 255", [], eeprom=programmed_area(revision=255),
        outcome=provisioned("Quenlark-A1B2C3", revision=b"FF")),
    row("revision 256", [], eeprom=programmed_area(revision=256),
        outcome=provisioned("Quenlark-A1B2C3", revision=b"0100")),
    row("revision 0x0302 is not refused", [], eeprom=programmed_area(revision=0x0302),
        outcome=provisioned("Quenlark-A1B2C3", revision=b"0302")),
    row("revision 0xFFFF is not refused", [], eeprom=programmed_area(revision=0xFFFF),
        outcome=provisioned("Quenlark-A1B2C3", revision=b"FFFF")),
    row("protocol version changes nothing", [], eeprom=programmed_area(revision=4, protocol=0xFFFF),
        outcome=provisioned("Quenlark-A1B2C3")),
    row("prefix leaves the service record alone", ["-p", "lab"], outcome=provisioned("lab-A1B2C3")),
    row("no EEPROM", [], status=2, eeprom=None,
        stderr=b"error: cannot open " + EEPROM + b": No such file or directory\n"),
    eeprom_short(0, b"protocol version"),
    eeprom_short(1, b"protocol version"),
    eeprom_short(2, b"hardware version"),
    eeprom_short(3, b"hardware version"),

    # Standard output carries only the usage text, and its loss changes no status.
    row("usage text to a full disk", ["-h"], stdout_path="/dev/full", status=1,
        stderr=b"error: cannot write standard output: No space left on device\n"),
    row("provisioning with standard output on a full disk", [], stdout_path="/dev/full",
        outcome=provisioned("Quenlark-A1B2C3")),

    row("no Avahi services directory", [], services_dir=False,
        stderr=b"error: cannot create " + SERVICE.encode() + b": No such file or directory\n",
        outcome={"hostname": "Quenlark-A1B2C3", HOSTNAME: b"Quenlark-A1B2C3\n", SERVICE: None}),
]


def lay_out_case(case):
    namespaces.reset()
    for iface, line in case["addresses"].items():
        add_interface(iface, line)
    lay_out(case["eeprom"])
    write_file(HOSTNAME, OLD_HOSTNAME)
    if case["services_dir"]:
        write_file(SERVICE, OLD_SERVICE)


def check_outcome(case, before):
    expected = case["outcome"]
    if expected is UNCHANGED:
        return (compare("host name", socket.gethostname(), SANDBOX_HOSTNAME)
                + compare("/etc", snapshot("/etc"), before))
    after = snapshot("/etc")
    problems = compare("host name", socket.gethostname(), expected["hostname"])
    for path in (HOSTNAME, SERVICE):
        problems += compare(path, after.get(path), expected[path])
    return problems


def run_case(program, case):
    lay_out_case(case)
    before = snapshot("/etc")
    status, out, err = program.run(case["args"], stdout_path=case["stdout_path"])
    return (compare("status", status, case["status"]) + compare("stdout", out, case["stdout"])
            + compare("stderr", err, case["stderr"]) + check_outcome(case, before))


def repeated_runs(program):
    """Two runs with the same inputs leave the same files, byte for byte."""
    lay_out_case(CASES[0])
    program.run([])
    first = snapshot("/etc")
    program.run([])
    return compare("/etc", snapshot("/etc"), first)


def unprivileged_run(program):
    case = CASES[0]
    lay_out_case(case)
    before = snapshot("/etc")
    got = program.run([], as_user=namespaces.OTHER_USER)
    expected = (0, b"", b"error: cannot set host name: Operation not permitted\n"
                b"error: cannot create /etc/hostname: Permission denied\n"
                b"error: cannot create " + SERVICE.encode() + b": Permission denied\n")
    return (compare("result", got, expected) + compare("host name", socket.gethostname(), SANDBOX_HOSTNAME)
            + compare("/etc", snapshot("/etc"), before))


def directory_eeprom(program):
    """A device file that opens but cannot be read."""
    case = dict(CASES[0], outcome=UNCHANGED)
    lay_out_case(case)
    os.unlink(EEPROM.decode())
    os.mkdir(EEPROM.decode())
    before = snapshot("/etc")
    got = program.run([])
    return (compare("result", got, (2, b"", b"error: cannot read protocol version from " + EEPROM
                                    + b": Is a directory\n"))
            + check_outcome(case, before))


def unreadable_eeprom(program):
    case = dict(CASES[0], outcome=UNCHANGED)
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
    lay_out_case(CASES[0])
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
                                                 ("unreadable EEPROM file", unreadable_eeprom)])
        results.finish()
    for case in CASES:
        results.run(case["name"], run_case, program, case)
    results.run("second run leaves the same files", repeated_runs, program)
    results.run("EEPROM file is a directory", directory_eeprom, program)
    for name, *row in FULL_DISKS:
        results.run(name, full_disk, program, *row)
    results.finish()


if __name__ == "__main__":
    main()
