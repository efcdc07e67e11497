#!/usr/bin/env python3
"""First boot of a board, on each Debian card of the virtual board: the
kit's packages installed with dpkg and nodemark enabled for the name that
systemd gives the card's NIC.

Three boots of one copy of each card.  The first proves that the board names
itself and announces itself.  The second, with another MAC address and an
instance for the other card's NIC name as well, which this card does not
have, proves that the board is renamed and that the missing interface fails
visibly.  The third purges the kit: against it, Avahi may start at most
AVAHI_DELAY, for the cards that it names, later in the second.  The DNS-SD
queries come from outside
the board over a tap in this test's private network namespace, from which
nothing can leave.

Missing cards are built first, which needs root and the network; that
happens before the test enters its namespace.
"""

import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from kit.nodemark import HOSTNAME, SERVICE, dns_sd_queries, service_record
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
# How much later avahi-daemon may start, counted from systemd's own start,
# with the kit's unit enabled than with no kit on the card.  Both boots are
# later boots of the card: a card's first boot does one-time work before
# any of the kit runs (some 8 s on the emulated Debian 12 card), so it is
# shown, not judged.  The boot that is judged has the instance for the NIC
# and one for a missing interface: Avahi waits for both, so neither alone
# can hold it longer.
#
# Counted from basic.target, after which avahi-daemon starts on a card
# without the kit: counted from systemd's start, the two boots' times differ
# by however busy the machine was during each (+31 s once, under the other
# presets' tests, against +1.9 s from basic.target in the same boots).
# The aim is 3 s, which the unit does not always reach on the emulated
# board: the emulated CPU is so slow that udev comes to the NIC long after
# systemd's start, and only then is the interface's name final.  The Debian
# 12 card is held to its measured figure with room for a busy machine
# (+1.9 to +3.6 s), enough to catch a return to waiting for all of udev.
# On the Debian 11 card, whose systemd 247 does not handle network devices
# first, udev comes to the NIC about a minute after systemd's start, and
# the figure (+17 to +22 s) is the emulator's more than the unit's: it is
# shown, not judged.
AVAHI_DELAY = {"debian-12": 10.0}
AVAHI_SINCE = "basic.target"
KIT = ["qlark-info", "nodemark", "python-dummy"]

FIRST = {"mac": "02:00:00:a1:b2:c3", "serial": "A1B2C3"}
SECOND = {"mac": "02:00:00:d4:e5:f6", "serial": "D4E5F6"}

JOURNAL = ("journalctl -b -o json --output-fields=MESSAGE,MESSAGE_ID,UNIT,JOB_TYPE,JOB_RESULT,SYSLOG_IDENTIFIER "
           "UNIT=nodemark@end0.service + UNIT=nodemark@eth0.service + UNIT=avahi-daemon.service + UNIT=basic.target "
           "+ SYSLOG_IDENTIFIER=avahi-daemon + SYSLOG_IDENTIFIER=nodemark")


def missing_name(card):
    """The NIC name of another card: the likeliest wrong name on this one."""
    return next((c.nic for c in recipes.CARDS if c.nic != card.nic), "eth1")


def commands(card):
    unit, missing = "nodemark@%s.service" % card.nic, "nodemark@%s.service" % missing_name(card)
    return [
        ("uname", "uname -n"),
        ("hostname file", "cat " + HOSTNAME),
        ("record", "cat " + SERVICE),
        ("journal", JOURNAL),
        ("unit", "systemctl show -p ActiveState,Result,ExecMainStatus,NRestarts " + unit),
        ("missing unit", "systemctl show -p ActiveState,Result,ExecMainStatus " + missing),
        ("missing status", "SYSTEMD_COLORS=0 systemctl status --no-pager -n 5 " + missing),
        ("qlark-info", " ".join(["qlark-info"] + FORMATTED[1])),
        ("python", "python2.7 -c 'import _dummy; print _dummy.__file__'"),
        ("release", ". /etc/os-release && echo \"$ID $VERSION_ID\""),
        ("interfaces", "ls /sys/class/net"),
        ("systemd start", "systemctl show -p UserspaceTimestampMonotonic"),
        # For a reader of a failure: what came when, and the wait as systemd
        # ran it.
        ("wait", "systemctl show -p ExecStartPre " + unit),
        ("timeline", "journalctl -b -o short-monotonic --no-hostname -u systemd-udev-trigger.service "
                     "-u local-fs.target -u basic.target -u 'nodemark@*' -u avahi-daemon.service"),
        ("kit", "dpkg-query -W -f '${Package} ${db:Status-Status}\\n' " + " ".join(KIT)),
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


def ask_board(serial, answers, ready):
    """Runs while the board waits: the DNS-SD queries, if any, then lets it power off."""
    def ask():
        ready.append(time.monotonic())
        for what, name, rtype, expected in queries_for(serial) if serial else []:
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


def avahi_start(got, since="systemd"):
    """When avahi-daemon's start job began, in seconds after systemd's own
    start (what the initramfs did before is no part of it) or after the boot
    reached basic.target; None if unknown."""
    entries = journal(got["journal"][1])
    starting = job_events(entries, "avahi-daemon.service", STARTING)
    if since == "systemd":
        origin = userspace_start(got)
    else:
        basic = job_events(entries, "basic.target", STARTED)
        origin = seconds(basic[0]) if basic else None
    if not starting or origin is None:
        return None
    return seconds(starting[0]) - origin


def boot(card, image, what, board, enable, install, purge, packages, parts, timeout):
    """install: the .deb files to install with dpkg before this boot; purge:
    packages to purge first; packages: the folder of the kit's packages,
    which the start-up uses.  Returns the commands' results by name (None
    for a command that never reported) and the DNS-SD answers."""
    answers, ready = [], []
    start = time.monotonic()
    table = commands(card)
    # KIT_FIRST_BOOT_LOGS=DIR keeps every boot's console log there.
    logs = os.environ.get("KIT_FIRST_BOOT_LOGS")
    log_path = os.path.join(logs, "%s-%s.log" % (card.name, what.replace(" ", "-"))) if logs else None
    result = card_boot.boot_debian(
        image, [c for _, c in table], enable=enable, install=install, purge=purge, hold=HOLD_PORT,
        announced=card_boot.SERVER_UP if purge else card_boot.SERVICE_ANNOUNCED, packages=packages,
        eeprom50=EXAMPLE[0], eeprom58=EXAMPLE[1], mac=board["mac"], timeout=timeout,
        nic="tap,ifname=tap0,script=no,downscript=no,model=imx.enet", parts=parts, log_path=log_path,
        when=(card_boot.PROBE_READY, ask_board(None if purge else board["serial"], answers, ready)))
    got = {name: r for (name, _), r in zip(table, result.results)}
    print("%s, %s: %s from power-on to the board's report, %.0f s in all; avahi-daemon started %s after systemd%s"
          % (card.name, what, "%.0f s" % (ready[0] - start) if ready else "never", time.monotonic() - start,
             "%.1f s" % avahi_start(got) if got.get("journal") and got.get("systemd start") and avahi_start(got)
             is not None else "(unknown)", "; console log in %s" % result.log_path if result.log_path else ""),
          flush=True)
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


def check_named(results, label, got, answers, board):
    name = "Quenlark-" + board["serial"]
    record = service_record(board["serial"].encode(), b"04")
    results.check(label + ": kernel host name", compare("uname -n", got["uname"], (0, name.encode() + b"\n", b"")))
    results.check(label + ": " + HOSTNAME, compare(HOSTNAME, got["hostname file"], (0, name.encode() + b"\n", b"")))
    results.check(label + ": " + SERVICE, compare(SERVICE, got["record"], (0, record, b"")))
    entries = journal(got["journal"][1])
    established = 'Service "%s" (/services/%s) successfully established.' % (name, os.path.basename(SERVICE))
    results.check(label + ": avahi established the service",
                  [] if any(e.get("SYSLOG_IDENTIFIER") == "avahi-daemon" and e.get("MESSAGE") == established
                            for e in entries) else ["no %r in avahi-daemon's journal" % established])
    for what, answer, expected in answers:
        results.check(label + ": DNS-SD from outside: " + what, compare("answer", answer, expected))
    if len(answers) != len(queries_for(board["serial"])):
        results.check(label + ": DNS-SD from outside", ["the board never became ready for the queries"])


def check_unit_ran(results, label, card, got):
    """Once, successfully, and finished before avahi-daemon started."""
    unit = "nodemark@%s.service" % card.nic
    entries = journal(got["journal"][1])
    starting = job_events(entries, unit, STARTING)
    started = job_events(entries, unit, STARTED)
    avahi_starting = job_events(entries, "avahi-daemon.service", STARTING)
    problems = compare("start jobs of " + unit, len(starting), 1)
    problems += compare("finished start jobs", [e.get("JOB_RESULT") for e in started], ["done"])
    props = properties(got["unit"][1])
    problems += compare("state", {k: props.get(k) for k in ("ActiveState", "Result", "ExecMainStatus", "NRestarts")},
                        {"ActiveState": "active", "Result": "success", "ExecMainStatus": "0", "NRestarts": "0"})
    if started and avahi_starting:
        order = entries.index(started[0]) < entries.index(avahi_starting[0])
        problems += compare("%s finished (%.1f s) before avahi-daemon started (%.1f s)"
                            % (unit, seconds(started[0]), seconds(avahi_starting[0])), order, True)
    else:
        problems.append("avahi-daemon's start is not in the journal")
    if starting and started and userspace_start(got) is not None:
        print("%s: %s started %.1f s after systemd and was done %.1f s later"
              % (label, unit, seconds(starting[0]) - userspace_start(got), seconds(started[0]) - seconds(starting[0])))
    results.check(label + ": " + unit + " ran once, succeeded, before avahi-daemon", problems)


def check_missing_interface(results, label, card, got):
    """An instance for a name this card does not have fails with nodemark's reason."""
    name = missing_name(card)
    message = "error: cannot open /sys/class/net/%s/address: No such file or directory" % name
    props = properties(got["missing unit"][1])
    problems = compare("state", {k: props.get(k) for k in ("ActiveState", "Result", "ExecMainStatus")},
                       {"ActiveState": "failed", "Result": "exit-code", "ExecMainStatus": "2"})
    problems += [] if any(e.get("SYSLOG_IDENTIFIER") == "nodemark" and e.get("MESSAGE") == message
                          for e in journal(got["journal"][1])) else ["no %r in the journal" % message]
    status = got["missing status"][1].decode(errors="replace")
    problems += [] if ("failed" in status and message in status) else \
        ["systemctl status does not show the failure:\n" + status]
    results.check("%s: missing interface %s: the failure is in the journal and systemctl status" % (label, name),
                  problems)


def check_without_kit(results, card, got):
    """The baseline boot really had no kit: no package, no unit ran."""
    problems = compare("the kit's packages that are there", [line for line in got["kit"][1].decode().splitlines()
                                                             if not line.endswith(" not-installed")], [])
    ran = [e.get("UNIT") for e in journal(got["journal"][1])
           if (e.get("UNIT") or "").startswith("nodemark@") and e.get("MESSAGE_ID") == STARTING]
    problems += compare("nodemark units started", ran, [])
    results.check(card.name + ": the boot without the kit has none of it", problems)


def show_avahi_start(card, label, with_kit, without_kit):
    """Prints when avahi-daemon started, after systemd and after basic.target."""
    for since in ("systemd", "basic.target"):
        a, b = avahi_start(with_kit, since), avahi_start(without_kit, since)
        if a is not None and b is not None:
            print("%s: %s: avahi-daemon started %.1f s after %s, %.1f s without the kit: %+.1f s"
                  % (card.name, label, a, since, b, a - b))


def check_avahi_delay(results, card, label, with_kit, without_kit):
    """with_kit, without_kit: the commands' results of the two boots."""
    show_avahi_start(card, label, with_kit, without_kit)
    if card.name not in AVAHI_DELAY:
        print("%s: %s: Avahi's delay is shown, not judged, on this card" % (card.name, label))
        return
    problems = []
    started = avahi_start(with_kit, AVAHI_SINCE), avahi_start(without_kit, AVAHI_SINCE)
    if None in started:
        problems.append("avahi-daemon's start or %s's is not in the journal" % AVAHI_SINCE)
    elif started[0] - started[1] > AVAHI_DELAY[card.name]:
        problems.append("avahi-daemon started %.1f s later than without the kit (at most %.1f s); with the kit:\n%s%s"
                        % (started[0] - started[1], AVAHI_DELAY[card.name],
                           with_kit["timeline"][1].decode(errors="replace"),
                           with_kit["wait"][1].decode(errors="replace")))
    results.check("%s: %s: avahi-daemon starts at most %g s later than without the kit"
                  % (card.name, label, AVAHI_DELAY[card.name]), problems)


def run_card(results, card, image, install, packages, parts, timeout, work):
    # The board's own card: every boot changes it, the cached image never.
    copy = os.path.join(work, card.name + ".img")
    subprocess.run(["cp", "--sparse=always", image, copy], check=True)
    unit, missing = "nodemark@%s.service" % card.nic, "nodemark@%s.service" % missing_name(card)

    first, answers = boot(card, copy, "first boot", FIRST, [unit], install, (), packages, parts, timeout)
    if not reported(results, card.name + ": first boot", first):
        return
    check_card(results, card, first)
    results.check(card.name + ": dpkg -i installed the kit's packages",
                  compare("status", sorted(first["kit"][1].decode().splitlines()),
                          sorted("%s installed" % p for p in KIT)))
    label = card.name + ": first boot"
    check_named(results, label, first, answers, FIRST)
    check_unit_ran(results, label, card, first)
    formatted = FORMATTED
    results.check(card.name + ": qlark-info on the board", compare("qlark-info -f", first["qlark-info"],
                                                                   (formatted[5], formatted[3], formatted[4])))
    results.check(card.name + ": _dummy imports in the board's Python 2.7",
                  compare("import", first["python"], (0, b"/usr/lib/python2.7/lib-dynload/_dummy.so\n", b"")))

    second, answers = boot(card, copy, "another MAC address and a missing interface", SECOND, [unit, missing],
                           [], (), packages, parts, timeout)
    if not reported(results, card.name + ": second boot", second):
        return
    label = card.name + ": second boot, another MAC address"
    check_named(results, label, second, answers, SECOND)
    check_unit_ran(results, label, card, second)
    check_missing_interface(results, card.name + ": second boot", card, second)

    bare, _ = boot(card, copy, "without the kit", SECOND, [], [], KIT, packages, parts, timeout)
    if not reported(results, card.name + ": boot without the kit", bare):
        return
    check_without_kit(results, card, bare)
    show_avahi_start(card, "first boot, " + unit + " enabled", first, bare)
    check_avahi_delay(results, card, "%s and the missing %s enabled" % (unit, missing), second, bare)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--cpack", default="cpack")
    parser.add_argument("--cache", help="the setup's cache folder (default: the clone's .cache)")
    parser.add_argument("--timeout", type=float, default=600, help="seconds for each boot")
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
                print("%s: %s" % (card.name, e), flush=True)
        if os.path.exists(path):
            images[card.name] = path
    os.environ[CARDS_FOUND] = "\n".join("%s=%s" % item for item in images.items())
    if not images:
        results.finish()
    enter_namespace()

    with tempfile.TemporaryDirectory(prefix="kit-first-boot-") as work:
        packages = os.path.join(work, "packages")
        install, problem = vb.make_packages(args.cpack, args.build_dir, packages)
        if problem:
            results.check("cpack", [problem])
            results.finish()
        for card in cards:
            if card.name in images:
                run_card(results, card, images[card.name], install, packages, parts, args.timeout, work)
    results.finish()


if __name__ == "__main__":
    main()
