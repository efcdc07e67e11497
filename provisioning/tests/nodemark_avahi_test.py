#!/usr/bin/env python3
"""nodemark and the real avahi-daemon: what nodemark writes is what mDNS publishes."""

import os
import shutil
import socket
import subprocess
import tempfile
import time

from kit import namespaces
from kit.results import Results, compare
from kit.runner import program_from_args
from kit.board import add_interface, lay_out, programmed_area
from kit.nodemark import dns_sd_queries

SYSTEM_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"
HOSTNAME = "Quenlark-A1B2C3"
# Loopback is the only interface in the namespace, and IPv4 is enough for
# the queries below.
DAEMON_CONFIG = b"""[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo
enable-dbus=no

[wide-area]
enable-wide-area=no

[publish]
publish-hinfo=no
publish-workstation=no
"""
# The daemon needs a few seconds to probe and announce before it answers.
ANSWER_TIMEOUT = 10

QUERIES = dns_sd_queries("A1B2C3", "04")


def query(name, rtype):
    """Asks the daemon as a legacy unicast client; returns the answers of that type."""
    p = subprocess.run(["dig", "-p", "5353", "@127.0.0.1", "+time=1", "+tries=1", "+noall", "+answer",
                        name, rtype], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    records = []
    for line in p.stdout.splitlines():
        fields = line.split(None, 4)
        if not line.startswith(";") and len(fields) == 5 and fields[3] == rtype:
            records.append((fields[0], fields[4]))
    return records


def provision(program):
    namespaces.reset()
    for name in namespaces.CARRIED_ETC_FILES:
        data = namespaces.carried_etc_file(name)
        if data is not None:
            namespaces.write_file(os.path.join("/etc", name), data)
    namespaces.write_file("/etc/avahi/avahi-daemon.conf", DAEMON_CONFIG)
    os.makedirs("/etc/avahi/services")
    lay_out(programmed_area(4))
    add_interface("eth0", b"02:00:00:a1:b2:c3\n")
    # An administrator's strict umask: the daemon reads the record as its own
    # user all the same.
    got = program.run([], umask=0o077)
    return (compare("result", got, (0, b"", b""))
            + compare("host name", socket.gethostname(), HOSTNAME))


def check_published(results, daemon):
    deadline = time.monotonic() + ANSWER_TIMEOUT
    for what, name, rtype, expected in QUERIES:
        while True:
            got = query(name, rtype)
            if got or daemon.poll() is not None or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        problems = compare("answer", got, expected)
        if daemon.poll() is not None:
            problems.append("avahi-daemon exited with status %d" % daemon.returncode)
        results.check("published under umask 077: " + what, problems)


def main():
    results = Results()
    if shutil.which("avahi-daemon", path=SYSTEM_PATH) is None:
        results.skip("avahi-daemon publishes the service", "avahi-daemon is not installed")
        results.finish()
    if not namespaces.is_real_root():
        results.skip("avahi-daemon publishes the service",
                     "needs real root: the daemon chroots and switches to its own user")
        results.finish()
    # The private network namespace keeps the daemon off the machine's
    # networks; the private pid namespace ends it when this script ends.
    namespaces.enter(extra_namespaces=["--net", "--pid"], mounts=("/etc", "/run", "/sys/bus", "/sys/class/net"))
    program = program_from_args(__doc__, "nodemark")
    namespaces.prepare()
    subprocess.run(["ip", "link", "set", "lo", "up", "multicast", "on"], check=True)
    interfaces = [name for _, name in socket.if_nameindex()]
    results.check("loopback is the only interface", compare("interfaces", interfaces, ["lo"]))
    if results.failed:
        results.finish()
    # Boot runs with this mask, and the fixture's files are the system's own.
    os.umask(0o022)
    results.check("nodemark names the board under umask 077", provision(program))

    log = tempfile.TemporaryFile(dir="/run")
    daemon = subprocess.Popen(["avahi-daemon", "--debug"], env={"PATH": SYSTEM_PATH, "LC_ALL": "C"},
                              stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
    try:
        check_published(results, daemon)
    finally:
        daemon.terminate()
        try:
            daemon.wait(timeout=5)
        except subprocess.TimeoutExpired:
            daemon.kill()
            daemon.wait()
    if results.failed:
        log.seek(0)
        print("avahi-daemon's log:")
        print(log.read().decode(errors="replace"), end="")
    results.finish()


if __name__ == "__main__":
    main()
