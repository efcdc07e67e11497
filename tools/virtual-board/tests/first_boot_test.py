#!/usr/bin/env python3
"""First boot of a board: Debian 12 with systemd on the virtual board, the
kit's packages installed with dpkg and nodemark@end0.service enabled.

Two boots of one SD card.  The first proves that the board names itself and
announces itself; the second, with another MAC address and an instance for
an interface that does not exist, proves that the board is renamed and that
Avahi does not wait for the missing interface.  The DNS-SD queries come from
outside the board over a tap in this test's private network namespace, from
which nothing can leave.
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

import debian_image
import nodemark_avahi_test as avahi
import qlark_info_test as info
import virtual_board as vb
from expected_record import HOSTNAME, SERVICE, service_record
from results import Results, compare

BOARD = "10.0.2.15"
HOST = "10.0.2.2"
HOLD_PORT = 9
MARKER = "KIT_FIRST_BOOT_NAMESPACE"
STARTING = "7d4958e842da4a758f6c1cdc7b36dcc5"
STARTED = "39f53479d3a045ac8e11786248231fbf"
# How long systemd waits for a device that never comes.
DEVICE_TIMEOUT = 90
# Boots on the emulator vary by some seconds; a wait for a missing device
# adds a minute and a half.
AVAHI_MARGIN = 25

FIRST = {"mac": "02:00:00:a1:b2:c3", "serial": "A1B2C3"}
SECOND = {"mac": "02:00:00:d4:e5:f6", "serial": "D4E5F6"}

JOURNAL = ("journalctl -b -o json --output-fields=MESSAGE,MESSAGE_ID,UNIT,JOB_TYPE,JOB_RESULT,SYSLOG_IDENTIFIER "
           "UNIT=nodemark@end0.service + UNIT=nodemark@eth0.service + UNIT=avahi-daemon.service "
           "+ SYSLOG_IDENTIFIER=avahi-daemon + SYSLOG_IDENTIFIER=nodemark")
COMMANDS = [
    ("uname", "uname -n"),
    ("hostname file", "cat " + HOSTNAME),
    ("record", "cat " + SERVICE),
    ("journal", JOURNAL),
    ("end0 unit", "systemctl show -p ActiveState,Result,ExecMainStatus,NRestarts nodemark@end0.service"),
    ("eth0 unit", "systemctl show -p ActiveState,Result,ExecMainStatus nodemark@eth0.service"),
    ("eth0 status", "SYSTEMD_COLORS=0 systemctl status --no-pager -n 5 nodemark@eth0.service"),
    ("qlark-info", " ".join(["qlark-info"] + next(c for c in info.CASES if c[0] == "formatted")[1])),
    ("python", "python2.7 -c 'import _dummy; print _dummy.__file__'"),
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
    os.execvpe("unshare", ["unshare"] + users + ["--net", "--", sys.executable] + sys.argv, env)


def dig(name, rtype):
    p = subprocess.run(["dig", "-p", "5353", "@" + BOARD, "+time=2", "+tries=1", "+noall", "+answer", name, rtype],
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return [(f[0], f[4]) for f in (line.split(None, 4) for line in p.stdout.splitlines())
            if len(f) == 5 and f[3] == rtype and not f[0].startswith(";")]


def queries_for(serial):
    """The Avahi test's queries, for a board of this serial."""
    return [(what, name.replace("A1B2C3", serial), rtype,
             [(o.replace("A1B2C3", serial), d.replace("A1B2C3", serial)) for o, d in expected])
            for what, name, rtype, expected in avahi.QUERIES]


def ask_board(serial, answers, ready):
    """Runs while the board waits: the DNS-SD queries, then lets it power off."""
    def ask():
        ready.append(time.monotonic())
        for what, name, rtype, expected in queries_for(serial):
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


def boot(image, board, enable, install, packages, parts, timeout):
    """install: the .deb files to install with dpkg before this boot;
    packages: the folder of the kit's packages, which the start-up uses."""
    answers, ready = [], []
    start = time.monotonic()
    result = debian_image.boot_debian(
        image, [c for _, c in COMMANDS], enable=enable, install=install, hold=HOLD_PORT,
        packages=packages,
        eeprom50=info.EXAMPLE[0], eeprom58=info.EXAMPLE[1], mac=board["mac"], timeout=timeout,
        nic="tap,ifname=tap0,script=no,downscript=no,model=imx.enet", parts=parts,
        when=(debian_image.PROBE_READY, ask_board(board["serial"], answers, ready)))
    print("boot with %s: %s from power-on to Avahi's announcement and the board's report, %.0f s in all%s"
          % (board["mac"], "%.0f s" % (ready[0] - start) if ready else "never",
             time.monotonic() - start, "; console log in %s" % result.log_path if result.log_path else ""))
    got = {}
    for (name, _), r in zip(COMMANDS, result.results):
        got[name] = r
    return result, got, answers


def check_named(results, label, got, answers, board):
    name = "Quenlark-" + board["serial"]
    record = service_record(board["serial"].encode(), b"04")
    results.check(label + ": kernel host name", compare("uname -n", got["uname"], (0, name.encode() + b"\n", b"")))
    results.check(label + ": " + HOSTNAME, compare(HOSTNAME, got["hostname file"], (0, name.encode() + b"\n", b"")))
    results.check(label + ": " + SERVICE, compare(SERVICE, got["record"], (0, record, b"")))
    entries = journal(got["journal"][1])
    established = 'Service "%s" (/services/qlark-discover.service) successfully established.' % name
    results.check(label + ": avahi established the service",
                  [] if any(e.get("SYSLOG_IDENTIFIER") == "avahi-daemon" and e.get("MESSAGE") == established
                            for e in entries) else ["no %r in avahi-daemon's journal" % established])
    for what, answer, expected in answers:
        results.check(label + ": DNS-SD from outside: " + what, compare("answer", answer, expected))
    if len(answers) != len(avahi.QUERIES):
        results.check(label + ": DNS-SD from outside", ["the board never became ready for the queries"])
    return entries


def check_unit_ran(results, label, entries, unit_text):
    """Once, successfully, and finished before avahi-daemon started."""
    unit = "nodemark@end0.service"
    starting = job_events(entries, unit, STARTING)
    started = job_events(entries, unit, STARTED)
    avahi_starting = job_events(entries, "avahi-daemon.service", STARTING)
    problems = compare("start jobs of " + unit, len(starting), 1)
    problems += compare("finished start jobs", [e.get("JOB_RESULT") for e in started], ["done"])
    props = properties(unit_text[1])
    problems += compare("state", {k: props.get(k) for k in ("ActiveState", "Result", "ExecMainStatus", "NRestarts")},
                        {"ActiveState": "active", "Result": "success", "ExecMainStatus": "0", "NRestarts": "0"})
    if started and avahi_starting:
        order = entries.index(started[0]) < entries.index(avahi_starting[0])
        problems += compare("%s finished (%.1f s) before avahi-daemon started (%.1f s)"
                            % (unit, seconds(started[0]), seconds(avahi_starting[0])), order, True)
    else:
        problems.append("avahi-daemon's start is not in the journal")
    results.check(label + ": " + unit + " ran once, succeeded, before avahi-daemon", problems)
    return seconds(avahi_starting[0]) if avahi_starting else None


def check_missing_interface(results, entries, got, first_avahi):
    """nodemark@eth0 on a board whose interface is end0: fails, and Avahi does not wait."""
    unit = "nodemark@eth0.service"
    message = "error: cannot open /sys/class/net/eth0/address: No such file or directory"
    props = properties(got["eth0 unit"][1])
    problems = compare("state", {k: props.get(k) for k in ("ActiveState", "Result", "ExecMainStatus")},
                       {"ActiveState": "failed", "Result": "exit-code", "ExecMainStatus": "2"})
    problems += [] if any(e.get("SYSLOG_IDENTIFIER") == "nodemark" and e.get("MESSAGE") == message
                          for e in entries) else ["no %r in the journal" % message]
    status = got["eth0 status"][1].decode(errors="replace")
    problems += [] if ("failed" in status and message in status) else \
        ["systemctl status does not show the failure:\n" + status]
    results.check("missing interface: the failure is in the journal and systemctl status", problems)

    starting = job_events(entries, unit, STARTING)
    finished = [e for e in entries if e.get("UNIT") == unit and e.get("JOB_TYPE") == "start" and e.get("JOB_RESULT")]
    avahi_starting = job_events(entries, "avahi-daemon.service", STARTING)
    problems = []
    if not starting or not finished:
        problems.append("%s has not run to its end: the journal has no start or no end of it" % unit)
    else:
        took = seconds(finished[0]) - seconds(starting[0])
        print("missing interface: %s failed after %.1f s" % (unit, took))
        if took >= DEVICE_TIMEOUT:
            problems.append("%s took %.1f s to fail: it waited for the device" % (unit, took))
    if not avahi_starting:
        problems.append("the journal has no start of avahi-daemon")
    else:
        avahi_at = seconds(avahi_starting[0])
        print("missing interface: avahi-daemon started at %.1f s (%.1f s in the first boot)"
              % (avahi_at, first_avahi or -1))
        if first_avahi is None or avahi_at > first_avahi + AVAHI_MARGIN:
            problems.append("avahi-daemon started at %.1f s, %s s in the first boot" % (avahi_at, first_avahi))
    results.check("missing interface: avahi-daemon starts without waiting for it", problems)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--cpack", default="cpack")
    parser.add_argument("--cache", help="the setup's cache folder (default: the clone's .cache)")
    parser.add_argument("--timeout", type=float, default=600, help="seconds for each boot")
    args = parser.parse_args()
    results = Results()
    try:
        parts = vb.Parts(args.cache)
        for tool in ("dig", "unshare", "ip"):
            if not shutil.which(tool):
                raise vb.Unavailable("%s is not installed (run tools/setup.sh as root)" % tool)
        if not os.access("/dev/net/tun", os.R_OK | os.W_OK):
            raise vb.Unavailable("the board's private network needs /dev/net/tun, which only root may open here")
        if not os.path.exists(debian_image.image_path(parts)) and os.environ.get(MARKER) is None:
            start = time.monotonic()
            debian_image.build(parts, log=lambda m: print("image: " + m, flush=True))
            print("image built in %.0f s" % (time.monotonic() - start))
    except vb.Unavailable as e:
        results.skip("first boot", str(e))
        results.finish()
    enter_namespace()
    image = debian_image.image_path(parts)

    with tempfile.TemporaryDirectory(prefix="kit-first-boot-") as work:
        packages = os.path.join(work, "packages")
        install, problem = vb.make_packages(args.cpack, args.build_dir, packages)
        if problem:
            results.check("cpack", [problem])
            results.finish()
        # The board's own card: both boots change it, the cached image never.
        card = os.path.join(work, "card.img")
        subprocess.run(["cp", "--sparse=always", image, card], check=True)

        _, got, answers = boot(card, FIRST, ["nodemark@end0.service"], install, packages, parts, args.timeout)
        missing = [name for name, _ in COMMANDS if got.get(name) is None]
        if missing:
            results.check("first boot", ["the board never reported: " + ", ".join(missing)])
            results.finish()
        entries = check_named(results, "first boot", got, answers, FIRST)
        first_avahi = check_unit_ran(results, "first boot", entries, got["end0 unit"])
        formatted = next(c for c in info.CASES if c[0] == "formatted")
        results.check("qlark-info on the board", compare("qlark-info -f", got["qlark-info"],
                                                          (formatted[5], formatted[3], formatted[4])))
        results.check("_dummy imports in the board's Python 2.7",
                      compare("import", got["python"], (0, b"/usr/lib/python2.7/lib-dynload/_dummy.so\n", b"")))

        _, got, answers = boot(card, SECOND, ["nodemark@eth0.service"], [], packages, parts, args.timeout)
        missing = [name for name, _ in COMMANDS if got.get(name) is None]
        if missing:
            results.check("second boot", ["the board never reported: " + ", ".join(missing)])
            results.finish()
        entries = check_named(results, "second boot, another MAC address", got, answers, SECOND)
        check_unit_ran(results, "second boot", entries, got["end0 unit"])
        check_missing_interface(results, entries, got, first_avahi)
    results.finish()


if __name__ == "__main__":
    main()
