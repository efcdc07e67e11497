#!/usr/bin/env python3
"""nodemark under hostile inputs, against an independent model.

Every one-byte change of a valid address line, every line length, lines
without a newline or with NUL bytes, interface names with every byte that a
name can hold, and prefixes with spaces, newlines and non-ASCII bytes.  Each
run must either succeed with a six-digit serial, or end with status 1 or 2
having changed nothing.
"""

import re

from batch import job, run_batch
from board import PROGRAMMED_AREA, programmed_area
from expected_record import HOSTNAME, SERVICE, service_record
import namespaces
from results import Results, compare
from runner import program_from_args

GOOD_LINE = b"02:00:00:a1:b2:c3\n"
OLD = b"old\n"
KERNEL_FORM = re.compile(rb"[0-9A-Fa-f]{2}(?::[0-9A-Fa-f]{2}){5}\n?")


def address_path(iface):
    return b"/sys/class/net/" + iface + b"/address"


def valid_iface(iface):
    """The kernel's names: 1 to 15 bytes, no slash, neither . nor .."""
    return 0 < len(iface) <= 15 and iface not in (b".", b"..") and b"/" not in iface


def expected(iface=b"eth0", content=GOOD_LINE, prefix=None):
    """(status, stderr, host name or None when nothing may change)."""
    if prefix is not None and len(prefix) > 24:
        return 2, b"specified prefix too long (max 24 chars)\n", None
    if not valid_iface(iface):
        return 2, b"error: invalid interface name '" + iface + b"'\n", None
    path = address_path(iface)
    if content is None:
        return 2, b"error: cannot open " + path + b": No such file or directory\n", None
    if content == b"":
        return 2, b"error: cannot read from " + path + b": unexpected end of file\n", None
    line = content[:63].split(b"\n", 1)[0] + (b"\n" if b"\n" in content[:63] else b"")
    if not KERNEL_FORM.fullmatch(line):
        return 2, b"error: no six-octet MAC address in " + path + b"\n", None
    serial = (line[9:11] + line[12:14] + line[15:17]).upper()
    return 0, b"", (b"Quenlark" if prefix is None else prefix) + b"-" + serial


def case(name, iface=b"eth0", content=GOOD_LINE, prefix=None, args=None):
    files = {PROGRAMMED_AREA: programmed_area(revision=4), HOSTNAME: OLD, SERVICE: OLD}
    if content is not None and valid_iface(iface):
        files[address_path(iface).decode(errors="surrogateescape")] = content
    if args is None:
        args = ([b"-i", iface] if iface != b"eth0" else []) + ([b"-p", prefix] if prefix is not None else [])
    return name, args, files, expected(iface, content, prefix)


def mutated_lines():
    for i in range(len(GOOD_LINE)):
        for b in range(256):
            line = GOOD_LINE[:i] + bytes([b]) + GOOD_LINE[i + 1:]
            yield case("byte %d set to %02x" % (i, b), content=line)


def line_lengths():
    filler = b"02:00:00:a1:b2:c3:" * 4
    for n in range(64):
        yield case("line of %d bytes without a newline" % n, content=filler[:n])
        yield case("line of %d bytes and a newline" % n, content=filler[:n] + b"\n")
    yield case("NUL bytes before the newline", content=b"\0" * 17 + b"\n")
    yield case("address followed by a NUL byte", content=GOOD_LINE[:17] + b"\0")
    yield case("a second line after the address", content=GOOD_LINE + b"zz:zz\n")


def interface_names():
    for b in range(1, 256):
        yield case("interface name with byte %02x" % b, iface=b"e" + bytes([b]) + b"0")
        if b != ord("/"):
            yield case("interface name of byte %02x alone" % b, iface=bytes([b]))
    for iface in (b"", b".", b"..", b"/", b"a/b", b"../../../etc", b"...", b".hidden"):
        yield case("interface name %r" % iface, iface=iface)
    # Names around the kernel's limit, with their address files present, so
    # that only the length decides.
    for n in (14, 15, 16, 17, 64, 300):
        yield case("interface name of %d bytes" % n, iface=b"n" * n)


def prefixes():
    pattern = b"Q \n\xc3\xa9\xff\t%s%n\"<&>.-" * 2
    for n in range(26):
        yield case("prefix of %d bytes" % n, prefix=pattern[:n])


def check(program, cases):
    jobs = [job(args, files, collect=(HOSTNAME, SERVICE)) for _, args, files, _ in cases]
    failures = []
    for (name, _, _, (status, stderr, hostname)), got in zip(cases, run_batch(program, jobs)):
        if hostname is None:
            want = (status, b"", stderr, namespaces.SANDBOX_HOSTNAME.encode(), OLD, OLD)
        else:
            serial = hostname[-6:]
            if not re.fullmatch(rb"[0-9A-F]{6}", serial):
                failures.append("%s: the model expects a bad serial %r" % (name, serial))
            want = (0, b"", b"", hostname, hostname + b"\n", service_record(serial, b"04"))
        got = (got["status"], got["stdout"], got["stderr"], got["hostname"],
               got["files"][HOSTNAME], got["files"][SERVICE])
        failures += ["%s: %s" % (name, p) for p in compare("outcome", got, want)]
    return failures[:10]


def main():
    namespaces.enter()
    program = program_from_args(__doc__, "nodemark")
    namespaces.prepare()
    results = Results()
    for label, cases in (("every one-byte change of the address line", list(mutated_lines())),
                         ("line lengths, newlines and NUL bytes", list(line_lengths())),
                         ("interface names", list(interface_names())),
                         ("prefixes", list(prefixes()))):
        results.run("%s (%d runs)" % (label, len(cases)), check, program, cases)
    results.finish()


if __name__ == "__main__":
    main()
