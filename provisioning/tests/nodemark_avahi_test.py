#!/usr/bin/env python3
"""nodemark and the real avahi-daemon: what nodemark writes is what mDNS
publishes, and what the README's "Finding a board" commands print for it,
through D-Bus (avahi-browse, avahi-resolve) and through nss-mdns (getent)."""

import glob
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time

from kit import namespaces
from kit.results import Results, compare
from kit.runner import program_from_args
from kit.board import add_interface, lay_out, programmed_area
from kit.nodemark import SERVICE_TYPE, dns_sd_queries
from kit.sources import TOP

SYSTEM_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"
HOSTNAME = "Quenlark-A1B2C3"
# Loopback is the only interface in the namespace, and IPv4 is enough for
# the queries below.  D-Bus, for Avahi's own tools, where there is a bus.
DAEMON_CONFIG = b"""[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo
enable-dbus=%s

[wide-area]
enable-wide-area=no

[publish]
publish-hinfo=no
publish-workstation=no
"""
# The daemon needs a few seconds to probe and announce before it answers.
ANSWER_TIMEOUT = 10

QUERIES = dns_sd_queries("A1B2C3", "04")

# The README's commands, each line of the section's code blocks, but those
# marked as not run.
README = os.path.join(TOP, "README.md")
README_SECTION = "## Finding a board"
NOT_RUN = "# not run by the tests"
# Where the tests run them, the board is on loopback.
ADDRESS = "127.0.0.1"
BOARD = HOSTNAME + ".local"
TXT = next(expected[0][1] for what, _, rtype, expected in QUERIES if rtype == "TXT")
BROWSE_TYPE = SERVICE_TYPE[:-len(".local.")]
# What each command prints, by program, as the words of each line:
# avahi-browse gives a record's TXT strings last first.
README_OUTPUTS = {
    "avahi-browse": [["+;lo;IPv4;%s;%s;local" % (HOSTNAME, BROWSE_TYPE)],
                     ("=;lo;IPv4;%s;%s;local;%s;%s;22;" % (HOSTNAME, BROWSE_TYPE, BOARD, ADDRESS)
                      + " ".join(reversed(TXT.split()))).split()],
    "avahi-resolve": [[BOARD, ADDRESS]],
    "getent": [[ADDRESS, BOARD]],
}
# The hosts line that libnss-mdns's package writes into a Debian system's
# /etc/nsswitch.conf.
HOSTS_LINE = b"hosts:          files mdns4_minimal [NOTFOUND=return] dns\n"
NSS_MDNS = "libnss_mdns4_minimal.so.2"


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


def provision(program, dbus):
    namespaces.reset()
    for name in namespaces.CARRIED_ETC_FILES:
        data = namespaces.carried_etc_file(name)
        if data is not None:
            namespaces.write_file(os.path.join("/etc", name), data)
    namespaces.write_file("/etc/avahi/avahi-daemon.conf", DAEMON_CONFIG % (b"yes" if dbus else b"no"))
    os.makedirs("/etc/avahi/services")
    lay_out(programmed_area(4))
    add_interface("eth0", b"02:00:00:a1:b2:c3\n")
    # An administrator's strict umask: the daemon reads the record as its own
    # user all the same.
    got = program.run([], umask=0o077)
    return (compare("result", got, (0, b"", b""))
            + compare("host name", socket.gethostname(), HOSTNAME))


def readme_commands():
    """The code lines of the README's section: (command, whether the tests
    run it)."""
    text = open(README).read()
    section = text.split(README_SECTION + "\n", 1)[1].split("\n## ", 1)[0]
    lines = [line[4:] for line in section.splitlines() if line.startswith("    ") and line.strip()]
    return [(line.split(NOT_RUN)[0].strip(), NOT_RUN not in line) for line in lines]


def without_readme_tools():
    """Why the README's commands cannot run here, or None."""
    for tool in ("dbus-daemon", "avahi-browse", "avahi-resolve", "getent"):
        if shutil.which(tool, path=SYSTEM_PATH) is None:
            return "%s is not installed (tools/setup.sh installs avahi-utils and libnss-mdns)" % tool
    if not glob.glob("/lib/*/" + NSS_MDNS) + glob.glob("/usr/lib/*/" + NSS_MDNS):
        return "libnss-mdns is not installed (tools/setup.sh installs it)"
    return None


def run_readme_command(command):
    """Runs one command of the README as a laptop's user would, and
    compares the words of its lines with the program's answer."""
    program = command.split()[0]
    if program not in README_OUTPUTS:
        return ["the README runs %s, which this test does not know; mark it %r or add its answer"
                % (program, NOT_RUN)]
    p = subprocess.run(command.split(), env={"PATH": SYSTEM_PATH, "LC_ALL": "C"}, stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=30)
    lines = p.stdout.splitlines()
    if program == "avahi-browse":
        # It resolves the service's host to whichever of its addresses
        # answers first, the IPv6 loopback's as well as the IPv4 one's.
        lines = [line.replace(";::1;", ";%s;" % ADDRESS) for line in lines]
    return compare("status, words of each line, stderr", (p.returncode, [l.split() for l in lines], p.stderr),
                   (0, README_OUTPUTS[program], ""))


def check_readme(results):
    commands = readme_commands()
    if not any(run for _, run in commands):
        results.check("the README's \"Finding a board\" has commands that the tests run", ["none found in " + README])
    namespaces.write_file("/etc/nsswitch.conf", re.sub(rb"(?m)^hosts:.*\n", lambda m: HOSTS_LINE,
                                                       namespaces.read_file("/etc/nsswitch.conf") or b""))
    for command, run in commands:
        if run:
            results.check("README: " + command, run_readme_command(command))
        else:
            print("# README, not run by the tests: " + command)


def start_bus(log):
    """The system bus, for avahi-daemon and its tools."""
    os.makedirs("/run/dbus", exist_ok=True)
    bus = subprocess.Popen(["dbus-daemon", "--system", "--nofork", "--nopidfile"],
                           env={"PATH": SYSTEM_PATH, "LC_ALL": "C"}, stdin=subprocess.DEVNULL,
                           stdout=log, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + ANSWER_TIMEOUT
    while not os.path.exists("/run/dbus/system_bus_socket") and bus.poll() is None and time.monotonic() < deadline:
        time.sleep(0.1)
    return bus


def stop(process):
    process.terminate()
    try:
        process.wait(timeout=5)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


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
    why_not_readme = without_readme_tools()
    results.check("nodemark names the board under umask 077", provision(program, why_not_readme is None))

    log = tempfile.TemporaryFile(dir="/run")
    bus = start_bus(log) if why_not_readme is None else None
    daemon = subprocess.Popen(["avahi-daemon", "--debug"], env={"PATH": SYSTEM_PATH, "LC_ALL": "C"},
                              stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
    try:
        check_published(results, daemon)
        if why_not_readme:
            results.skip("the README's \"Finding a board\" commands", why_not_readme)
        else:
            check_readme(results)
    finally:
        stop(daemon)
        if bus:
            stop(bus)
    if results.failed:
        log.seek(0)
        print("avahi-daemon's log:")
        print(log.read().decode(errors="replace"), end="")
    results.finish()


if __name__ == "__main__":
    main()
