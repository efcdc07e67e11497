#!/usr/bin/env python3
"""nodemark against the kernel's own sysfs: addresses of real interfaces in a private network namespace."""

import os
import socket
import subprocess

from kit import namespaces
from kit.results import Results, compare
from kit.runner import program_from_args
from kit.board import lay_out, programmed_area
from kit.nodemark import HOSTNAME, SERVICE, SERVICES, address_path, service_record

VETH = "kitveth0"
TUN = "kittun0"
# The fresh /etc of every case, and what a failed run must leave behind.
BARE_ETC = {"/etc/avahi": None, SERVICES: None}


def provisioned(prefix, serial, revision_text):
    """(status, stderr, host name, /etc tree) of a run that names the board."""
    hostname = b"%s-%s" % (prefix, serial)
    etc = dict(BARE_ETC)
    etc[HOSTNAME] = hostname + b"\n"
    etc[SERVICE] = service_record(serial, revision_text)
    return 0, b"", hostname.decode(), etc


def refused(stderr):
    return 2, stderr, namespaces.SANDBOX_HOSTNAME, BARE_ETC


# (name, arguments, address given to the veth end, revision, expected result)
CASES = [
    ("default prefix", ["-i", VETH], "02:00:00:a1:b2:c3", 4, provisioned(b"Quenlark", b"A1B2C3", b"04")),
    ("own prefix, four-digit revision", ["-p", "Lab", "-i", VETH], "02:00:00:a1:b2:c3", 0x0302,
     provisioned(b"Lab", b"A1B2C3", b"0302")),
    ("long option, other address", ["--iface=" + VETH], "0a:1b:2c:3d:4e:5f", 0xFF,
     provisioned(b"Quenlark", b"3D4E5F", b"FF")),
    ("loopback's all-zero address", ["-i", "lo"], None, 4, provisioned(b"Quenlark", b"000000", b"04")),
    ("tun device, which has no address", ["-i", TUN], None, 4,
     refused(b"error: no six-octet MAC address in " + address_path(TUN).encode() + b"\n")),
    # The machine has an eth0, but the private namespace does not.
    ("default interface absent", [], None, 4,
     refused(b"error: cannot open " + address_path("eth0").encode() + b": No such file or directory\n")),
]


def ip(*args):
    subprocess.run(["ip"] + list(args), check=True)


def run_case(program, case):
    name, args, address, revision, (status, stderr, hostname, etc) = case
    namespaces.reset()
    os.makedirs(SERVICES)
    lay_out(programmed_area(revision))
    if address is not None:
        ip("link", "set", "dev", VETH, "address", address)
    got = program.run(args)
    return (compare("status", got[0], status) + compare("stdout", got[1], b"")
            + compare("stderr", got[2], stderr)
            + compare("host name", socket.gethostname(), hostname)
            + compare("/etc", namespaces.snapshot("/etc"), etc))


def main():
    namespaces.enter(extra_namespaces=["--net"], mounts=("/etc", "/sys/bus"))
    program = program_from_args(__doc__, "nodemark")
    # A fresh sysfs shows the private namespace's interfaces; the fixture
    # mounts then go on top of it.
    subprocess.run(["mount", "-t", "sysfs", "kit-sysfs", "/sys"], check=True)
    namespaces.prepare()
    ip("link", "add", VETH, "type", "veth", "peer", "name", "kitveth1")
    # Creating a tun device opens /dev/net/tun, which a user namespace may not.
    has_tun = subprocess.run(["ip", "tuntap", "add", TUN, "mode", "tun"], stderr=subprocess.DEVNULL).returncode == 0
    results = Results()
    for case in CASES:
        if TUN in case[1] and not has_tun:
            results.skip(case[0], "cannot create a tun device here")
            continue
        results.check(case[0], run_case(program, case))
    results.finish()


if __name__ == "__main__":
    main()
