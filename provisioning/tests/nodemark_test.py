#!/usr/bin/env python3
"""Black-box cases for nodemark: one row per case, exact bytes expected."""

import os
import socket
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../common/testing"))
import sandbox  # noqa: E402
from board import add_interface, lay_out, programmed_area  # noqa: E402
from expected_record import HOSTNAME, SERVICE, SERVICES, service_record  # noqa: E402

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
        addresses=None, eeprom=programmed_area(revision=4), services_dir=True):
    """eeprom=None leaves the board without the device."""
    return {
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


def eeprom_short(size, field):
    message = b"error: cannot read " + field + b" from " + EEPROM + b": Success\n"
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
        stderr=b"error: cannot read from " + ADDRESS + b": Success\n"),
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

    row("no Avahi services directory", [], services_dir=False,
        stderr=b"error: cannot create " + SERVICE.encode() + b": No such file or directory\n",
        outcome={"hostname": "Quenlark-A1B2C3", HOSTNAME: b"Quenlark-A1B2C3\n", SERVICE: None}),
]


def lay_out_case(case):
    sandbox.reset()
    for iface, line in case["addresses"].items():
        add_interface(iface, line)
    lay_out(case["eeprom"])
    sandbox.write_file(HOSTNAME, OLD_HOSTNAME)
    if case["services_dir"]:
        sandbox.write_file(SERVICE, OLD_SERVICE)


def check_outcome(case, before):
    expected = case["outcome"]
    if expected is UNCHANGED:
        return (sandbox.compare("host name", socket.gethostname(), sandbox.SANDBOX_HOSTNAME)
                + sandbox.compare("/etc", sandbox.snapshot("/etc"), before))
    after = sandbox.snapshot("/etc")
    problems = sandbox.compare("host name", socket.gethostname(), expected["hostname"])
    for path in (HOSTNAME, SERVICE):
        problems += sandbox.compare(path, after.get(path), expected[path])
    return problems


def run_case(program, case):
    lay_out_case(case)
    before = sandbox.snapshot("/etc")
    status, out, err = program.run(case["args"])
    return (sandbox.compare("status", status, case["status"]) + sandbox.compare("stdout", out, case["stdout"])
            + sandbox.compare("stderr", err, case["stderr"]) + check_outcome(case, before))


def repeated_runs(program, results):
    """Two runs with the same inputs leave the same files, byte for byte."""
    case = CASES[0]
    lay_out_case(case)
    program.run([])
    first = sandbox.snapshot("/etc")
    program.run([])
    results.check("second run leaves the same files", sandbox.compare("/etc", sandbox.snapshot("/etc"), first))


def unprivileged_run(program, results):
    name = "run without privilege"
    if not sandbox.is_real_root():
        results.skip(name, "needs real root to run as a second user")
        return
    case = CASES[0]
    lay_out_case(case)
    before = sandbox.snapshot("/etc")
    got = program.run([], as_user=65534)
    expected = (0, b"", b"error: cannot create /etc/hostname: Permission denied\n"
                b"error: cannot create " + SERVICE.encode() + b": Permission denied\n")
    results.check(name, sandbox.compare("result", got, expected)
                  + sandbox.compare("host name", socket.gethostname(), sandbox.SANDBOX_HOSTNAME)
                  + sandbox.compare("/etc", sandbox.snapshot("/etc"), before))


def faulty_eeprom(program, results):
    """A device file that opens but cannot be read, and one that cannot be opened."""
    case = dict(CASES[0], outcome=UNCHANGED)
    lay_out_case(case)
    os.unlink(EEPROM.decode())
    os.mkdir(EEPROM.decode())
    before = sandbox.snapshot("/etc")
    got = program.run([])
    results.check("EEPROM file is a directory",
                  sandbox.compare("result", got, (2, b"", b"error: cannot read protocol version from "
                                                  + EEPROM + b": Is a directory\n"))
                  + check_outcome(case, before))
    if not sandbox.is_real_root():
        results.skip("unreadable EEPROM file", "needs real root to run as a second user")
        return
    lay_out_case(case)
    os.chmod(EEPROM.decode(), 0o400)
    before = sandbox.snapshot("/etc")
    got = program.run([], as_user=65534)
    results.check("unreadable EEPROM file",
                  sandbox.compare("result", got, (2, b"", b"error: cannot open " + EEPROM + b": Permission denied\n"))
                  + check_outcome(case, before))


def full_disk(program, results):
    """Write errors on /etc are not examined: the run still ends with status 0."""
    case = CASES[0]
    lay_out_case(case)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4k", "kit-full", "/etc"], check=True)
    try:
        os.makedirs(SERVICES)
        for path in (HOSTNAME, SERVICE):
            open(path, "wb").close()
        fd = os.open("/etc/filler", os.O_WRONLY | os.O_CREAT)
        try:
            while os.write(fd, b"x" * 1024) > 0:
                pass
        except OSError:
            pass
        os.close(fd)
        got = program.run([])
        after = sandbox.snapshot("/etc")
        results.check("disk full under /etc",
                      sandbox.compare("result", got, (0, b"", b""))
                      + sandbox.compare("host name", socket.gethostname(), "Quenlark-A1B2C3")
                      + sandbox.compare(HOSTNAME, after[HOSTNAME], b"")
                      + sandbox.compare(SERVICE, after[SERVICE], b""))
    finally:
        subprocess.run(["umount", "/etc"], check=True)


def main():
    sandbox.enter()
    program = sandbox.program_from_args(__doc__, "nodemark")
    sandbox.prepare()
    results = sandbox.Results()
    for case in CASES:
        results.check(case["name"], run_case(program, case))
    repeated_runs(program, results)
    unprivileged_run(program, results)
    faulty_eeprom(program, results)
    full_disk(program, results)
    results.finish()


if __name__ == "__main__":
    main()
