#!/usr/bin/env python3
"""First boot of a board, and the kit's life cycle in dpkg, on each Debian
card of the virtual board: the kit's packages installed with dpkg and
nodemark enabled for the name that systemd gives the card's NIC.

Four boots of one copy of each card:

1. install: the board names itself and announces itself; then, on the
   running board, an upgrade to packages of a higher Debian revision.
2. upgraded: the name is kept and systemd runs the current unit; an
   instance for a name that this card never has holds Avahi no longer
   than the bound that nodemark.8 states, and fails visibly.
3. late interface: a second interface appears 3 s after the NIC, its
   escaped instance enabled, and the board takes its name; then, on the
   running board, a purge of the kit.
4. purged: nothing of the kit is left, and no DNS-SD answer for it.

In each boot with the kit, each start that the kit adds before Avahi (the
instances once their interfaces' device units are up, and Avahi after them
in boots 1 and 3) comes at most DISPATCH after what it waits for; Avahi's
start after udev's records of the interfaces is shown.  The DNS-SD
queries come from outside the board over a tap in this test's private
network namespace, from which nothing can leave.

Missing cards are built first, which needs root and the network; that
happens before the test enters its namespace.
"""

import argparse
import io
import json
import os
import re
import shlex
import shutil
import socket
import statistics
import subprocess
import sys
import tarfile
import tempfile
import time

from kit.nodemark import HOSTNAME, SERVICE, SERVICE_TYPE, dns_sd_queries, generator_bound, service_record
from kit.qlark_info_table import EXAMPLE, FORMATTED
from kit.results import Results, compare
from kit.virtual_board import board as vb
from kit.virtual_board import card_boot
from kit.virtual_board import cards as recipes

BOARD = "10.0.2.15"
HOST = "10.0.2.2"
HOLD_PORT = 9
MARKER = "KIT_FIRST_BOOT_NAMESPACE"
CARDS_FOUND = "KIT_FIRST_BOOT_CARDS"
STARTING = "7d4958e842da4a758f6c1cdc7b36dcc5"
STARTED = "39f53479d3a045ac8e11786248231fbf"
# What the kit adds to avahi-daemon's start is systemd's dispatch of each
# instance once it takes up the interface's device unit, nodemark's own run
# and the dispatch of Avahi after the last instance: each dispatch may take
# at most DISPATCH: 0.2 to 1 s on the emulated board when the machine is
# quiet, up to 5 s when the other tests load it, as systemd itself is slow
# then; nodemark's run (0.2 to 3.5 s there) is the emulated CPU's.  The
# bound still catches a wait for the whole of udev (25 s on the Debian 12
# card).  The time from the later of basic.target and udev's record of each
# interface is shown beside, with its median and worst: before systemd takes
# up the device, udev runs its rules for it (some 2.5 s on the emulated
# Debian 11 card), and during the boot's coldplug systemd works through the
# events of every device of the board, a renamed interface's last.
DISPATCH = 10.0
KIT = ["qlark-info", "nodemark", "python-dummy"]

FIRST = {"mac": "02:00:00:a1:b2:c3", "serial": "A1B2C3"}
SECOND = {"mac": "02:00:00:d4:e5:f6", "serial": "D4E5F6"}
# Created by the network configuration 3 s after the NIC, with a name that
# the instance escapes.
LATE = {"name": "br-lan", "instance": "br\\x2dlan", "mac": SECOND["mac"], "after": 3}
LATE_UNIT = """[Unit]
Description=A second interface, {after} s after the board's NIC
DefaultDependencies=no
After=sys-subsystem-net-devices-{nic}.device
Wants=sys-subsystem-net-devices-{nic}.device

[Service]
Type=oneshot
ExecStart=/bin/sh -c 'sleep {after} && ip link add {name} address {mac} type dummy'

[Install]
WantedBy=multi-user.target
"""
UPGRADE_RELEASE = "2"
# While udev works through the coldplug of the emulated board, which lasts
# up to a minute past systemd-udev-trigger.service here, an interface it has
# yet to record may take that long too; a real board takes a fraction.  So
# where a boot needs an interface, the wait for it gets this bound instead
# of the build's, which the boot with the missing interface judges.
PATIENT_WAIT = """[Unit]
JobRunningTimeoutSec=300
"""


def unit_of(interface_instance):
    return "nodemark@%s.service" % interface_instance


def missing_name(card):
    """The NIC name of another card: the likeliest wrong name on this one."""
    return next((c.nic for c in recipes.CARDS if c.nic != card.nic), "eth1")


def device_unit(instance):
    return "sys-subsystem-net-devices-%s.device" % instance


def interface_of(instance):
    """The interface an instance names, as systemd unescapes it."""
    return re.sub(r"\\x([0-9a-f]{2})", lambda m: chr(int(m.group(1), 16)), instance)


def journal_command(instances):
    units = ["avahi-daemon.service", "basic.target"]
    for instance in instances:
        units += [unit_of(instance), device_unit(instance)]
    matches = " + ".join("UNIT=" + shlex.quote(u) for u in units)
    return ("journalctl -b -o json --output-fields=MESSAGE,MESSAGE_ID,UNIT,JOB_TYPE,JOB_RESULT,SYSLOG_IDENTIFIER "
            + matches + " + SYSLOG_IDENTIFIER=avahi-daemon + SYSLOG_IDENTIFIER=nodemark")


def commands(card, instances, interfaces):
    """What every boot reports once Avahi runs.  instances: the nodemark
    instances that may run; interfaces: those whose udev record counts."""
    unit = unit_of(card.nic)
    records = "for i in %s; do printf '%%s ' $i; udevadm info -q property -p /sys/class/net/$i " \
              "| sed -n 's/^USEC_INITIALIZED=//p'; echo; done" % " ".join(interfaces)
    return [
        ("uname", "uname -n"),
        ("hostname file", "cat " + HOSTNAME),
        ("record", "cat " + SERVICE),
        ("record mode", "stat -c %a " + SERVICE),
        ("journal", journal_command(instances)),
        ("unit", "systemctl show -p ActiveState,Result,ExecMainStatus,NRestarts,NeedDaemonReload " + unit),
        ("unit status", "SYSTEMD_COLORS=0 systemctl status --no-pager -n 0 " + unit),
        ("qlark-info", " ".join(["qlark-info"] + FORMATTED[1])),
        ("python", "python2.7 -c 'import _dummy; print _dummy.__file__'"),
        ("release", ". /etc/os-release && echo \"$ID $VERSION_ID\""),
        ("interfaces", "ls /sys/class/net"),
        ("records", records),
        # systemd's own clock readings: the journal's times are those at
        # which journald took a message in, seconds late on a busy board.
        ("times", "systemctl show -p Id,InactiveExitTimestampMonotonic,ActiveEnterTimestampMonotonic "
                  + " ".join(shlex.quote(u) for u in ["basic.target", "avahi-daemon.service",
                                                      "systemd-udev-trigger.service"]
                             + [unit_of(i) for i in instances] + [device_unit(i) for i in instances])),
        ("systemd start", "systemctl show -p UserspaceTimestampMonotonic"),
        # For a reader of a failure: what came when.
        ("timeline", "journalctl -b -o short-monotonic --no-hostname -u systemd-udev-trigger.service "
                     "-u local-fs.target -u basic.target -u 'kit-fixture-*' -u 'nodemark@*' -u avahi-daemon.service"),
        ("kit", "dpkg-query -W -f '${Package} ${Version} ${db:Status-Status}\\n' " + " ".join(KIT)),
    ]


def upgrade_commands(card):
    """On the running system: the upgrade, and what systemd makes of it."""
    unit = unit_of(card.nic)
    return [
        ("upgrade", "dpkg -i /var/cache/kit-upgrade/*.deb"),
        ("upgraded: uname", "uname -n"),
        ("upgraded: unit", "systemctl show -p ActiveState,NeedDaemonReload " + unit),
        ("upgraded: unit status", "SYSTEMD_COLORS=0 systemctl status --no-pager -n 0 " + unit),
        ("upgraded: journal", journal_command([card.nic])),
        ("upgraded: kit", "dpkg-query -W -f '${Package} ${Version}\\n' " + " ".join(KIT)),
    ]


def purge_commands(card):
    """On the running system: the purge, and what is left."""
    return [
        ("purge", "dpkg --purge " + " ".join(KIT)),
        ("purged: dpkg -S", "dpkg -S qlark-info nodemark"),
        ("purged: /etc", "find /etc -name 'nodemark*' -o -name " + os.path.basename(SERVICE)),
        ("purged: hostname file", "cat " + HOSTNAME),
        ("purged: unit", "systemctl show -p ActiveState " + unit_of(card.nic)),
    ]


def enter_namespace():
    """Re-executes this script in a network namespace of its own, with a tap."""
    if os.environ.get(MARKER):
        for cmd in (["ip", "link", "set", "lo", "up"], ["ip", "tuntap", "add", "tap0", "mode", "tap"],
                    ["ip", "addr", "add", HOST + "/24", "dev", "tap0"], ["ip", "link", "set", "tap0", "up"]):
            subprocess.run(cmd, check=True)
        return
    users = [] if os.geteuid() == 0 else ["--user", "--map-root-user"]
    env = dict(os.environ, **{MARKER: "1"})
    sys.stdout.flush()
    os.execvpe("unshare", ["unshare"] + users + ["--net", "--", sys.executable] + sys.argv, env)


def dig(name, rtype):
    p = subprocess.run(["dig", "-p", "5353", "@" + BOARD, "+time=2", "+tries=1", "+noall", "+answer", name, rtype],
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return [(f[0], f[4]) for f in (line.split(None, 4) for line in p.stdout.splitlines())
            if len(f) == 5 and f[3] == rtype and not f[0].startswith(";")]


def queries_for(serial):
    """The DNS-SD queries and answers for a revision 4 board of this serial."""
    return dns_sd_queries(serial, "04")


def no_service_queries(serial):
    """Avahi answers for the host, and has no service of the kit to give."""
    host = "Quenlark-%s.local." % serial
    return [("the host's address is answered", host, "A", [(host, BOARD)]),
            ("no service of the kit is answered", SERVICE_TYPE, "PTR", [])]


def ask_board(queries, answers, ready):
    """Runs while the board waits: the DNS-SD queries, then lets it power off."""
    def ask():
        ready.append(time.monotonic())
        for what, name, rtype, expected in queries:
            deadline = time.monotonic() + 20
            got = dig(name, rtype)
            while got != expected and time.monotonic() < deadline:
                time.sleep(1)
                got = dig(name, rtype)
            answers.append((what, got, expected))
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        for _ in range(3):
            s.sendto(b"done", (BOARD, HOLD_PORT))
            time.sleep(0.2)
        s.close()
    return ask


def journal(text):
    entries = []
    for line in text.decode(errors="replace").splitlines():
        try:
            e = json.loads(line)
        except ValueError:
            continue
        if isinstance(e.get("MESSAGE"), list):
            e["MESSAGE"] = bytes(e["MESSAGE"]).decode(errors="replace")
        entries.append(e)
    return entries


def job_events(entries, unit, message_id):
    return [e for e in entries if e.get("UNIT") == unit and e.get("MESSAGE_ID") == message_id]


def seconds(entry):
    return int(entry["__MONOTONIC_TIMESTAMP"]) / 1e6


def properties(text):
    return dict(line.split("=", 1) for line in text.decode().splitlines() if "=" in line)


def userspace_start(got):
    """When systemd started, on the journal's clock."""
    userspace = properties(got["systemd start"][1]).get("UserspaceTimestampMonotonic")
    return int(userspace) / 1e6 if userspace else None


def interface_records(got):
    """{interface: when udev recorded it, on the journal's clock}"""
    records = {}
    for line in got["records"][1].decode().splitlines():
        fields = line.split()
        if len(fields) == 2:
            records[fields[0]] = int(fields[1]) / 1e6
    return records


def unit_times(got):
    """{unit: (left inactive, became active)} in seconds on the journal's
    clock, None where it never did."""
    times = {}
    for block in got["times"][1].decode().split("\n\n"):
        props = dict(line.split("=", 1) for line in block.splitlines() if "=" in line)
        if "Id" in props:
            times[props["Id"]] = tuple(int(props[k]) / 1e6 if props.get(k, "0") not in ("", "0") else None
                                       for k in ("InactiveExitTimestampMonotonic", "ActiveEnterTimestampMonotonic"))
    return times


def avahi_start(got):
    return unit_times(got).get("avahi-daemon.service", (None, None))[0]


def avahi_delay(got, interfaces):
    """(seconds from the later of basic.target and udev's record of each
    interface to avahi-daemon's start, what that later one was), or (None,
    what is missing)."""
    basic = unit_times(got).get("basic.target", (None, None))[1]
    records = interface_records(got)
    start = avahi_start(got)
    missing = [i for i in interfaces if i not in records]
    if start is None or basic is None or missing:
        return None, "no %s in the board's report" % ", ".join(
            (["avahi-daemon's start"] if start is None else []) + (["basic.target"] if basic is None else [])
            + ["udev's record of " + i for i in missing])
    # The later an origin, the shorter the time since it.
    return min([(start - basic, "basic.target")] + [(start - records[i], "udev's record of " + i)
                                                    for i in interfaces])


def boot(card, image, what, board, queries, instances, interfaces, packages, parts, timeout, enable=(), install=(),
         after=(), upgrade=(), units=None, announced=card_boot.SERVICE_ANNOUNCED):
    """Boots the card with the board's MAC address; returns the results of
    the commands and of after by name (None for one that never reported),
    and the DNS-SD answers.  The waits of the instances for interfaces that
    the boot has are lengthened (PATIENT_WAIT)."""
    answers, ready = [], []
    start = time.monotonic()
    table = commands(card, instances, interfaces) + list(after)
    # KIT_FIRST_BOOT_LOGS=DIR keeps every boot's console log there.
    logs = os.environ.get("KIT_FIRST_BOOT_LOGS")
    log_path = os.path.join(logs, "%s-%s.log" % (card.name, what.replace(" ", "-"))) if logs else None
    result = card_boot.boot_debian(
        image, [c for _, c in table[:len(table) - len(after)]], after=[c for _, c in after], enable=enable,
        install=install, upgrade=upgrade, units=units, hold=HOLD_PORT,
        dropins={device_unit(i): PATIENT_WAIT for i in instances if interface_of(i) in interfaces},
        announced=announced, packages=packages,
        eeprom50=EXAMPLE[0], eeprom58=EXAMPLE[1], mac=board["mac"], timeout=timeout,
        nic="tap,ifname=tap0,script=no,downscript=no,model=imx.enet", parts=parts, log_path=log_path,
        when=(card_boot.PROBE_READY, ask_board(queries, answers, ready)))
    got = {name: r for (name, _), r in zip(table, result.results)}
    systemd = userspace_start(got) if got.get("systemd start") else None
    avahi = avahi_start(got) if got.get("journal") else None
    print("%s, %s: %s from power-on to the board's report, %.0f s in all; avahi-daemon started %s after systemd%s"
          % (card.name, what, "%.0f s" % (ready[0] - start) if ready else "never", time.monotonic() - start,
             "%.1f s" % (avahi - systemd) if None not in (avahi, systemd) else "(unknown)",
             "; console log in %s" % result.log_path if result.log_path else ""), flush=True)
    if not ready:
        print("%s, %s: the card's journal ends:\n%s" % (card.name, what, card_boot.last_journal(image)), flush=True)
    return got, answers


def reported(results, label, got):
    missing = [name for name, r in got.items() if r is None]
    if missing:
        results.check(label, ["the board never reported: " + ", ".join(missing)])
    return not missing


def check_card(results, card, got):
    """The card is the system it claims, and systemd named the NIC as the table says."""
    release = {"debian-11": b"debian 11\n", "debian-12": b"debian 12\n"}[card.name]
    results.check(card.name + ": the card runs " + card.release, compare("os-release", got["release"],
                                                                         (0, release, b"")))
    names = got["interfaces"][1].split()
    problems = [] if card.nic.encode() in names else ["no %s among %r" % (card.nic, names)]
    missing = missing_name(card).encode()
    problems += ["%s is there too, so it cannot stand for a missing interface" % missing.decode()] \
        if missing in names else []
    results.check("%s: systemd names the NIC %s" % (card.name, card.nic), problems)


def check_kit(results, label, text, version):
    results.check(label, compare("packages", sorted(text.decode().splitlines()),
                                 sorted("%s %s installed" % (p, version) for p in KIT)))


def check_named(results, label, got, answers, queries, board):
    name = "Quenlark-" + board["serial"]
    record = service_record(board["serial"].encode(), b"04")
    results.check(label + ": kernel host name", compare("uname -n", got["uname"], (0, name.encode() + b"\n", b"")))
    results.check(label + ": " + HOSTNAME, compare(HOSTNAME, got["hostname file"], (0, name.encode() + b"\n", b"")))
    results.check(label + ": " + SERVICE, compare(SERVICE, got["record"], (0, record, b""))
                  + compare("mode", got["record mode"], (0, b"644\n", b"")))
    entries = journal(got["journal"][1])
    established = 'Service "%s" (/services/%s) successfully established.' % (name, os.path.basename(SERVICE))
    results.check(label + ": avahi established the service",
                  [] if any(e.get("SYSLOG_IDENTIFIER") == "avahi-daemon" and e.get("MESSAGE") == established
                            for e in entries) else ["no %r in avahi-daemon's journal" % established])
    check_answers(results, label, answers, queries)


def check_answers(results, label, answers, queries):
    for what, answer, expected in answers:
        results.check(label + ": DNS-SD from outside: " + what, compare("answer", answer, expected))
    if len(answers) != len(queries):
        results.check(label + ": DNS-SD from outside", ["the board never became ready for the queries"])


def check_units_ran(results, label, got, instances):
    """Each once, successfully, and finished before avahi-daemon started."""
    entries = journal(got["journal"][1])
    avahi_starting = job_events(entries, "avahi-daemon.service", STARTING)
    for instance in instances:
        unit = unit_of(instance)
        starting = job_events(entries, unit, STARTING)
        started = job_events(entries, unit, STARTED)
        problems = compare("start jobs of " + unit, len(starting), 1)
        problems += compare("finished start jobs", [e.get("JOB_RESULT") for e in started], ["done"])
        if started and avahi_starting:
            problems += compare("%s finished (%.1f s) before avahi-daemon started (%.1f s)"
                                % (unit, seconds(started[0]), seconds(avahi_starting[0])),
                                entries.index(started[0]) < entries.index(avahi_starting[0]), True)
        else:
            problems.append("avahi-daemon's start is not in the journal")
        results.check("%s: %s ran once, succeeded, before avahi-daemon" % (label, unit), problems)


def check_unit_current(results, label, unit, status):
    """systemd runs the unit file that is on disk: no reload is due."""
    props = properties(unit[1])
    text = status[1].decode(errors="replace")
    problems = compare("NeedDaemonReload", props.get("NeedDaemonReload"), "no")
    problems += ["systemctl status warns:\n" + text] if "changed on disk" in text else []
    results.check(label + ": systemd runs the unit file on disk", problems)


def check_avahi_delay(results, label, got, instances, interfaces, delays, avahi=True):
    """delays gets the delay after udev's records, which is shown.  With
    avahi false, something else holds Avahi, and only the instances'
    starts are judged."""
    times = unit_times(got)
    if avahi:
        shown, origin = avahi_delay(got, interfaces)
        if shown is None:
            results.check(label + ": avahi-daemon's start", [origin])
            return
        delays.append(shown)
        print("%s: avahi-daemon started %+.2f s after %s" % (label, shown, origin))
    print("%s: on systemd's clock: %s; udev's records: %s"
          % (label, ", ".join("%s %s" % (u, "/".join("%.2f" % t if t else "-" for t in ts))
                              for u, ts in sorted(times.items())),
             ", ".join("%s %.2f" % r for r in sorted(interface_records(got).items()))), flush=True)
    # (what waited, for what, when that came, when it started)
    waits = [(unit_of(i), device_unit(i), times.get(device_unit(i), (None, None))[1],
              times.get(unit_of(i), (None, None))[0]) for i in instances]
    if avahi:
        ready = [times.get(unit_of(i), (None, None))[1] for i in instances] + \
            [times.get("basic.target", (None, None))[1]]
        waits.append(("avahi-daemon.service", "basic.target and " + ", ".join(map(unit_of, instances)),
                      None if None in ready else max(ready), avahi_start(got)))
    problems = []
    for unit, after, came, started in waits:
        if None in (came, started):
            problems.append("%s or %s is not known" % (unit, after))
        elif started - came > DISPATCH:
            problems.append("%s started %.2f s after %s; the boot:\n%s"
                            % (unit, started - came, after, got["timeline"][1].decode(errors="replace")))
    results.check("%s: each of %s starts at most %g s after what it waits for"
                  % (label, "the kit's units and avahi-daemon" if avahi else "the kit's units", DISPATCH), problems)


def check_upgrade(results, card, got, board):
    label = card.name + ": upgrade on the running board"
    results.check(label + ": dpkg -i", compare("status", got["upgrade"][0], 0)
                  + ([got["upgrade"][1].decode(errors="replace") + got["upgrade"][2].decode(errors="replace")]
                     if got["upgrade"][0] else []))
    results.check(label + ": packages", compare("versions", sorted(got["upgraded: kit"][1].decode().splitlines()),
                                                sorted("%s 1.0.0-%s" % (p, UPGRADE_RELEASE) for p in KIT)))
    name = ("Quenlark-" + board["serial"] + "\n").encode()
    results.check(label + ": the name stays", compare("uname -n", got["upgraded: uname"], (0, name, b"")))
    starts = job_events(journal(got["upgraded: journal"][1]), unit_of(card.nic), STARTING)
    results.check(label + ": nodemark does not run again", compare("start jobs of " + unit_of(card.nic),
                                                                   len(starts), 1))
    check_unit_current(results, label, got["upgraded: unit"], got["upgraded: unit status"])


def check_purge(results, card, got, board):
    label = card.name + ": purge on the running board"
    results.check(label + ": dpkg --purge", compare("status", got["purge"][0], 0))
    status, out, err = got["purged: dpkg -S"]
    results.check(label + ": dpkg -S qlark-info nodemark finds nothing", compare("status and output", (status, out),
                                                                               (1, b"")))
    results.check(label + ": nothing of the kit in /etc", compare("find", got["purged: /etc"], (0, b"", b"")))
    name = ("Quenlark-" + board["serial"] + "\n").encode()
    results.check(label + ": " + HOSTNAME + " stays", compare(HOSTNAME, got["purged: hostname file"], (0, name, b"")))
    results.check(label + ": the unit was stopped", compare("state", properties(got["purged: unit"][1]).get(
        "ActiveState"), "inactive"))


def check_purged(results, card, got, answers, queries):
    label = card.name + ": after the purge"
    results.check(label + ": no package of the kit",
                  [line for line in got["kit"][1].decode().splitlines() if line.endswith(" installed")])
    ran = [e.get("UNIT") for e in journal(got["journal"][1])
           if (e.get("UNIT") or "").startswith("nodemark@") and e.get("MESSAGE_ID") == STARTING]
    results.check(label + ": no nodemark unit started", compare("units", ran, []))
    check_answers(results, label, answers, queries)


def check_missing_interface(results, card, got, bound):
    """The instance for a name this card never has gives up at the bound,
    counted from the end of udev's coldplug: the device unit's job times
    out, the instance's fails with it, both say so naming the interface,
    and Avahi starts then."""
    name = missing_name(card)
    label = "%s: missing interface %s" % (card.name, name)
    entries = journal(got["journal"][1])
    results_of = lambda unit: sorted({e.get("JOB_RESULT") for e in entries  # noqa: E731
                                      if e.get("UNIT") == unit and e.get("JOB_RESULT")})
    messages = [e for e in entries if e.get("UNIT") in (device_unit(name), unit_of(name))]
    problems = compare("the device's job", results_of(device_unit(name)), ["timeout"])
    problems += compare("the instance's job", results_of(unit_of(name)), ["dependency"])
    began = unit_times(got).get("systemd-udev-trigger.service", (None, None))[1]
    failed = [e for e in messages if e.get("JOB_RESULT")]
    problems += [] if failed and all(name in e.get("MESSAGE", "") for e in failed) else \
        ["no message of the failure names %s" % name]
    for e in messages:
        print("%s: %s" % (label, e.get("MESSAGE")))
    results.check(label + ": the journal says that the wait timed out and the instance did not run", problems)
    avahi = avahi_start(got)
    if avahi is None or began is None:
        results.check(label + ": avahi-daemon's start", ["avahi-daemon's start or the wait's is not known"])
        return
    held = avahi - began
    print("%s: avahi-daemon started %.1f s after udev's coldplug; the bound is %d s" % (label, held, bound))
    results.check(label + ": Avahi is held no longer than the bound",
                  [] if held <= bound + 5 else ["avahi-daemon started %.1f s after udev's coldplug" % held])


def unit_mtime(deb):
    """The unit file's time in a package, which is what systemd compares."""
    p = subprocess.run(["dpkg-deb", "--fsys-tarfile", deb], stdout=subprocess.PIPE, check=True)
    with tarfile.open(fileobj=io.BytesIO(p.stdout)) as t:
        return next(m.mtime for m in t.getmembers() if m.name.endswith("/nodemark@.service"))


def run_card(results, card, image, kit, upgrade, bound, packages, parts, timeout, work, delays):
    # The board's own card: every boot changes it, the cached image never.
    copy = os.path.join(work, card.name + ".img")
    subprocess.run(["cp", "--sparse=always", image, copy], check=True)
    nic, late, missing = card.nic, LATE["instance"], missing_name(card)
    common = dict(packages=packages, parts=parts, timeout=timeout)

    label = card.name + ": install"
    queries = queries_for(FIRST["serial"])
    got, answers = boot(card, copy, "install", FIRST, queries, [nic], [nic], enable=[unit_of(nic)], install=kit,
                        after=upgrade_commands(card), upgrade=upgrade, **common)
    if not reported(results, label, got):
        return
    check_card(results, card, got)
    check_kit(results, card.name + ": dpkg -i installed the kit's packages", got["kit"][1], "1.0.0-1")
    check_named(results, label, got, answers, queries, FIRST)
    check_units_ran(results, label, got, [nic])
    check_avahi_delay(results, label, got, [nic], [nic], delays)
    results.check(card.name + ": qlark-info on the board", compare("qlark-info -f", got["qlark-info"],
                                                                   (FORMATTED[5], FORMATTED[3], FORMATTED[4])))
    results.check(card.name + ": _dummy imports in the board's Python 2.7",
                  compare("import", got["python"], (0, b"/usr/lib/python2.7/lib-dynload/_dummy.so\n", b"")))
    check_upgrade(results, card, got, FIRST)

    # An instance for a name that this card never has rides along: it
    # holds Avahi until its bound, so Avahi's start is not judged here.
    label = card.name + ": the boot after the upgrade"
    got, answers = boot(card, copy, "upgraded, a missing interface", FIRST, queries, [nic, missing], [nic],
                        enable=[unit_of(missing)], after=[("disable", "systemctl disable " + unit_of(missing))],
                        **common)
    if not reported(results, label, got):
        return
    check_kit(results, label + ": packages", got["kit"][1], "1.0.0-" + UPGRADE_RELEASE)
    check_named(results, label + ", the name kept", got, answers, queries, FIRST)
    check_units_ran(results, label, got, [nic])
    check_unit_current(results, label, got["unit"], got["unit status"])
    check_avahi_delay(results, label, got, [nic], [nic], delays, avahi=False)
    check_missing_interface(results, card, got, bound)
    results.check(label + ": the missing interface's instance disabled for the boots after",
                  compare("systemctl disable", got["disable"][0], 0))

    label = card.name + ": late interface " + LATE["name"]
    queries = queries_for(SECOND["serial"])
    units = {"kit-fixture-late-interface.service": LATE_UNIT.format(nic=nic, **LATE)}
    got, answers = boot(card, copy, "late interface", FIRST, queries, [nic, late], [nic, LATE["name"]],
                        enable=[unit_of(late)], units=units, after=purge_commands(card), **common)
    if not reported(results, label, got):
        return
    check_named(results, label + " names the board", got, answers, queries, SECOND)
    check_units_ran(results, label, got, [nic, late])
    check_avahi_delay(results, label, got, [nic, late], [nic, LATE["name"]], delays)
    check_purge(results, card, got, SECOND)

    label = card.name + ": the boot after the purge"
    queries = no_service_queries(SECOND["serial"])
    got, answers = boot(card, copy, "purged", SECOND, queries, [nic, late, missing], [nic],
                        announced=card_boot.SERVER_UP, **common)
    if not reported(results, label, got):
        return
    check_purged(results, card, got, answers, queries)


def upgrade_packages(cpack, build_dir, out, kit):
    """The same build as packages of a higher Debian revision, made a day
    later: what an upgrade brings.  Returns (the .deb files, None) or (None,
    what went wrong)."""
    def unit_time(debs):
        return unit_mtime(next(d for d in debs if os.path.basename(d).startswith("nodemark_")))

    installed = unit_time(kit)
    p = subprocess.run([cpack, "-G", "DEB", "-B", out, "-D", "CPACK_DEBIAN_PACKAGE_RELEASE=" + UPGRADE_RELEASE,
                        "--config", os.path.join(build_dir, "CPackConfig.cmake")],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       env=dict(os.environ, SOURCE_DATE_EPOCH=str(installed + 86400)))
    if p.returncode != 0:
        return None, "cpack failed:\n" + p.stdout.decode(errors="replace")
    debs = vb.kit_packages(out)
    if unit_time(debs) <= installed:
        return None, "the upgrade's unit file is no newer than the installed one: systemd would see no change"
    return debs, None


CLOSING = re.compile(r"^(\d+) passed, (\d+) failed, (\d+) skipped$", re.M)


def boot_apart(args, images, results):
    """Boots each card in a run of its own, in a network namespace of its
    own, all at once: a boot keeps one core busy with the emulator, and the
    cards share nothing.  Shows each run's output once it ends, and ends
    with their joint outcome."""
    runs = []
    for name in sorted(images):
        out = tempfile.TemporaryFile()
        argv = [sys.executable, sys.argv[0], "--build-dir", args.build_dir, "--cpack", args.cpack,
                "--timeout", str(args.timeout), "--card", name] + (["--cache", args.cache] if args.cache else [])
        env = dict(os.environ, **{CARDS_FOUND: "%s=%s" % (name, images[name])})
        runs.append((out, subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT, env=env)))
    for out, run in runs:
        run.wait()
        out.seek(0)
        text = out.read().decode(errors="replace")
        closing = CLOSING.findall(text)
        sys.stdout.write(CLOSING.sub("", text).rstrip("\n") + "\n")
        if not closing:
            results.check("the run of %s" % run.args[run.args.index("--card") + 1],
                          ["it ended with status %d and no closing line" % run.returncode])
            continue
        passed, failed, skipped = map(int, closing[-1])
        results.passed += passed
        results.failed += failed
        results.skipped += skipped
    results.finish()


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--cpack", default="cpack")
    parser.add_argument("--cache", help="the setup's cache folder (default: the clone's .cache)")
    parser.add_argument("--timeout", type=float, default=900, help="seconds for each boot")
    parser.add_argument("--card", action="append", help="boot only this card (default: every card)")
    args = parser.parse_args()
    results = Results()
    cards = [recipes.card(name) for name in args.card] if args.card else recipes.CARDS
    try:
        parts = vb.Parts(args.cache)
        for tool in ("dig", "unshare", "ip"):
            if not shutil.which(tool):
                raise vb.Unavailable("%s is not installed (run tools/setup.sh as root)" % tool)
        if not os.access("/dev/net/tun", os.R_OK | os.W_OK):
            raise vb.Unavailable("the board's private network needs /dev/net/tun, which only root may open here")
    except vb.Unavailable as e:
        results.skip("first boot", str(e))
        results.finish()
    # The cards are found once, before the namespace: the run inside it
    # boots the very cards found or built here.
    images = {}
    if os.environ.get(MARKER) is not None:
        images = dict(item.split("=", 1) for item in os.environ.get(CARDS_FOUND, "").split("\n") if "=" in item)
    for card in cards:
        if os.environ.get(MARKER) is not None:
            if card.name not in images:
                results.skip(card.name, "its card is not built, and this run could not build it")
            continue
        path = recipes.image_path(card, parts)
        if not os.path.exists(path):
            try:
                start = time.monotonic()
                recipes.build(card, parts, log=lambda m: print("card: " + m, flush=True))
                print("%s: card built in %.0f s" % (card.name, time.monotonic() - start), flush=True)
            except vb.Unavailable as e:
                results.skip(card.name, "its card could not be built: %s" % e)
        if os.path.exists(path):
            images[card.name] = path
    os.environ[CARDS_FOUND] = "\n".join("%s=%s" % item for item in images.items())
    if not images:
        results.finish()
    if len(images) > 1 and os.environ.get(MARKER) is None:
        boot_apart(args, images, results)
    enter_namespace()

    with tempfile.TemporaryDirectory(prefix="kit-first-boot-") as work:
        packages = os.path.join(work, "packages")
        kit, problem = vb.make_packages(args.cpack, args.build_dir, packages)
        # The bound as this build configured the generator in the packages.
        bound = generator_bound(os.path.join(args.build_dir, "provisioning/nodemark-generator"))
        if not problem:
            upgrade, problem = upgrade_packages(args.cpack, args.build_dir, os.path.join(work, "upgrade"), kit)
        if problem:
            results.check("cpack", [problem])
            results.finish()
        delays = {}
        for card in cards:
            if card.name in images:
                run_card(results, card, images[card.name], kit, upgrade, bound, packages, parts, args.timeout,
                         work, delays.setdefault(card.name, []))
        for name, measured in delays.items():
            if measured:
                print("%s: avahi-daemon after the later of basic.target and the interfaces' udev records: "
                      "median %+.2f s, worst %+.2f s, in %d boots" % (name, statistics.median(measured),
                                                                     max(measured), len(measured)))
    results.finish()


if __name__ == "__main__":
    main()
