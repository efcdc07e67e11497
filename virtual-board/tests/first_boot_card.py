#!/usr/bin/env python3
"""One card's boots of the first-boot test, in the network namespace that
first_boot_test.py gives it.

The board's own checks run on it (first-boot-checks, one phase per boot);
this side boots the card, serves its network (a tap, and dnsmasq as the
LAN's DHCP server and DNS), asks the board from outside over mDNS, reads
what the DHCP server was told, and collects each phase's result.

The boots, on one copy of the card:

1. install: the kit installed with dpkg, the NIC's instance enabled and
   started 8 s late, as on a loaded board; the board names itself before
   the network starts, so its DHCP requests carry the new name; on a card
   with systemd-networkd a bridge that networkd makes has an instance too.
   Then an upgrade on the running board.
2. upgraded: an instance for an interface that never comes, enabled in
   /usr/lib as an image would, holds the network for the bound alone.
3. late: a second interface that a driver brings 3 s after the NIC, its
   instance enabled too, runs after the NIC's and names the board; then a
   purge on the running board.
4. purged: nothing of the kit is left, and Avahi announces no service.
"""

import argparse
import os
import re
import shutil
import socket
import statistics
import subprocess
import tempfile
import time

from kit.nodemark import SERVICE_TYPE, dns_sd_queries, service_record
from kit.qlark_info_table import EXAMPLE, FORMATTED
from kit.results import Results, compare
from kit.virtual_board import board as vb
from kit.virtual_board import card_boot
from kit.virtual_board import cards as recipes

CHECKS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "first-boot-checks")
BOARD = "10.0.2.15"
HOST = "10.0.2.2"
HOLD_PORT = 9
FIRST = {"mac": "02:00:00:a1:b2:c3", "serial": "A1B2C3"}
SECOND = {"mac": "02:00:00:d4:e5:f6", "serial": "D4E5F6"}
UPGRADE_RELEASE = "2"

# An interface that a driver brings late: a dummy, 3 s after the NIC.
LATE = {"name": "usb-lan", "instance": "usb\\x2dlan", "mac": SECOND["mac"], "after": 3}
LATE_UNIT = """[Unit]
Description=A second interface, {after} s after the board's NIC, as a driver brings it
DefaultDependencies=no
After=sys-subsystem-net-devices-{nic}.device
Wants=sys-subsystem-net-devices-{nic}.device

[Service]
Type=oneshot
ExecStart=/bin/sh -c 'sleep {after} && ip link add {name} address {mac} type dummy'

[Install]
WantedBy=multi-user.target
"""
# A bridge that systemd-networkd makes, with the NIC's address, so that
# the name it gives is the board's.
BRIDGE = "br0"
BRIDGE_NETDEV = "[NetDev]\nName=%s\nKind=bridge\nMACAddress=%s\n" % (BRIDGE, FIRST["mac"])
# The kit's instance has no more to do than these, to the same
# dependencies; what it takes longer to start is the kit's.  systemd starts
# the units that wait for one event in the order of their names, after
# their nice values, and each start costs the emulated CPU a fraction of a
# second, so one of them comes before the instance and one after it.
REFERENCES = {"kit-fixture-reference-before.service": "", "kit-fixture-reference-after.service": "Nice=1\n"}
REFERENCE_UNIT = """[Unit]
Description=A no-op bound to the NIC's device unit as the kit's instance is
DefaultDependencies=no
BindsTo=sys-subsystem-net-devices-{nic}.device
After=sys-subsystem-net-devices-{nic}.device local-fs.target
Wants=network-pre.target
Before=network-pre.target avahi-daemon.service

[Service]
Type=oneshot
RemainAfterExit=yes
Slice=system.slice
ExecStart=/bin/true
{service}
[Install]
WantedBy=multi-user.target
"""
# A loaded board starts nodemark late, and the emulated one takes some 15 s
# from the network's start to its first DHCP request: with the kit's
# ordering the network waits for it, without it the DHCP client goes first
# with the image's name.
LATE_START = "[Service]\nExecStartPre=/bin/sleep 30\n"
# udev on the emulated board records an interface up to a minute past its
# trigger, and longer when the machine is loaded, so the boots that need an
# interface there give its wait a longer bound.  The Debian 12 card's late
# boot keeps the shipped one for its NIC: in a run of every test it comes
# once the others, fuzzers among them, have left the cores to the emulator.
# The boot with the missing interface judges the bound.
PATIENT_WAIT = "[Unit]\nJobRunningTimeoutSec=300\n"
SHIPPED_BOUND_ON = "debian-12"
NETWORK_UNITS = {"networkd": "systemd-networkd.service", "ifupdown": "networking.service ifup@{nic}.service"}


def unit_of(instance):
    return "nodemark@%s.service" % instance


def device_of(instance):
    return "sys-subsystem-net-devices-%s.device" % instance


def missing_name(card):
    """The NIC name of another card: the likeliest wrong name on this one."""
    return next((c.nic for c in recipes.CARDS if c.nic != card.nic), "eth1")


def phases(card, kit, upgrade):
    """Each boot: what the board brings, enables and is told to check."""
    nic, late, missing = card.nic, LATE["instance"], missing_name(card)
    reference = {name: REFERENCE_UNIT.format(nic=nic, service=service) for name, service in REFERENCES.items()}
    bridge = card.network == "networkd"
    return [
        dict(phase="install", board=FIRST, install=kit, upgrade=upgrade,
             enable=[unit_of(nic)] + ([unit_of(BRIDGE)] if bridge else []), instances=[nic],
             made=BRIDGE if bridge else "", units=reference, version="1.0.0-1",
             place={"/etc/systemd/network/30-br0.netdev": BRIDGE_NETDEV.encode()} if bridge else {},
             dropins={unit_of(nic): LATE_START, device_of(nic): PATIENT_WAIT,
                      **({device_of(BRIDGE): PATIENT_WAIT} if bridge else {})}),
        dict(phase="upgraded", board=FIRST, enable=[unit_of(nic)], image_enable=[unit_of(missing)],
             instances=[nic], missing=missing, units=reference, version="1.0.0-" + UPGRADE_RELEASE,
             dropins={device_of(nic): PATIENT_WAIT}),
        dict(phase="late", board=SECOND, enable=[unit_of(nic), unit_of(late)], instances=[nic, late],
             units=dict(reference, **{"kit-fixture-late-interface.service": LATE_UNIT.format(nic=nic, **LATE)}),
             dropins={device_of(late): PATIENT_WAIT,
                      **({} if card.name == SHIPPED_BOUND_ON else {device_of(nic): PATIENT_WAIT})}),
        dict(phase="purged", board=SECOND),
    ]


def phase_config(card, p, bound):
    name = "Quenlark-" + p["board"]["serial"]
    values = {
        "PHASE": p["phase"], "RELEASE": card.release, "NIC": card.nic, "NAME": name,
        "INSTANCES": " ".join(p.get("instances", [])), "MISSING": p.get("missing", ""), "MADE": p.get("made", ""),
        "RUNTIME": "eth7", "REFERENCES": " ".join(REFERENCES) if p.get("units") else "",
        "NETWORK_UNITS": NETWORK_UNITS[card.network].format(nic=card.nic), "BOUND": str(bound),
        "VERSION": p.get("version", ""), "UPGRADE_VERSION": "1.0.0-" + UPGRADE_RELEASE,
        "FILES": "/var/lib/kit-test",
    }
    return "".join("%s='%s'\n" % item for item in values.items()).encode()


def checks_files(card, p, bound):
    files = {"first-boot-checks": open(CHECKS, "rb").read(), "phase.conf": phase_config(card, p, bound),
             "record": service_record(p["board"]["serial"].encode(), b"04"),
             "qlark-info": FORMATTED[3]}
    for deb in p.get("upgrade", []):
        files[os.path.basename(deb)] = open(deb, "rb").read()
    return files


def start_dnsmasq(work):
    """The LAN's DHCP server and DNS, which register the names that the
    clients give; the board always gets the same address."""
    log = os.path.join(work, "dnsmasq.log")
    for path in (log, os.path.join(work, "leases")):
        if os.path.exists(path):
            os.unlink(path)
    # As root of this namespace, and no other user or group: a private user
    # namespace has no other.
    dnsmasq = shutil.which("dnsmasq") or shutil.which("dnsmasq", path="/usr/sbin:/sbin")
    proc = subprocess.Popen([dnsmasq, "--keep-in-foreground", "--conf-file=/dev/null", "--interface=tap0",
                             "--bind-interfaces", "--no-resolv", "--no-hosts", "--user=root", "--group=",
                             "--pid-file=", "--dhcp-range=%s,%s,255.255.255.0,1h" % (BOARD, BOARD),
                             "--dhcp-leasefile=" + os.path.join(work, "leases"), "--log-dhcp",
                             "--log-facility=" + log])
    return proc, log


def dig(server, port, name, rtype):
    p = subprocess.run(["dig", "-p", str(port), "@" + server, "+time=2", "+tries=1", "+noall", "+answer", name,
                        rtype], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return [(f[0], f[4]) for f in (line.split(None, 4) for line in p.stdout.splitlines())
            if len(f) == 5 and f[3] == rtype and not f[0].startswith(";")]


def until(expected, ask, seconds=20):
    got = ask()
    deadline = time.monotonic() + seconds
    while got != expected and time.monotonic() < deadline:
        time.sleep(1)
        got = ask()
    return got


def queries(p):
    """(what, server, port, name, type, expected) asked from outside."""
    serial = p["board"]["serial"]
    host = "Quenlark-%s" % serial
    mdns = [(what, BOARD, 5353, name, rtype, expected) for what, name, rtype, expected in
            (dns_sd_queries(serial, "04") if p["phase"] != "purged" else
             [("no service of the kit is answered", SERVICE_TYPE, "PTR", [])])]
    return mdns + [("mDNS answers the host's address", BOARD, 5353, host + ".local.", "A",
                    [(host + ".local.", BOARD)]),
                   ("the LAN's DNS answers the name with the leased address", HOST, 53, host, "A",
                    [(host + ".", BOARD)])]


def look_from_outside(p, answers):
    def ask():
        for what, server, port, name, rtype, expected in queries(p):
            answers.append((what, until(expected, lambda: dig(server, port, name, rtype)), expected))
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        for _ in range(3):
            s.sendto(b"done", (BOARD, HOLD_PORT))
            time.sleep(0.2)
        s.close()
    return ask


def dhcp_names(log_text):
    """The names that the board's DHCP client gave, and the addresses acked."""
    names = re.findall(r"client provides name: (\S+)", log_text)
    acked = re.findall(r"DHCPACK\(tap0\) (\S+) ", log_text)
    return names, acked


LINE = re.compile(r"^(ok|not ok) - (.*?)(?: -- (.*))?$")


def collect(results, label, log, measures):
    """The board's lines: one result per check, the measurements, and the
    phase's own verdict.  Returns whether the phase reported."""
    text = log.replace("\r", "")
    verdict = None
    for line in text.splitlines():
        m = LINE.match(line)
        if m:
            results.check("%s: %s" % (label, m.group(2)), [] if m.group(1) == "ok" else [m.group(3) or "failed"])
        elif line.startswith("measure: "):
            what, _, value = line[len("measure: "):].rpartition(": ")
            try:
                measures.setdefault(what, []).append(float(value))
            except ValueError:
                results.check("%s: %s" % (label, what), ["measured %r" % value])
            print("%s: %s: %s" % (label, what, value))
        elif line.startswith("# ") or line.startswith("address: "):
            print("%s: %s" % (label, line))
        else:
            v = re.match(r"^phase \S+: (pass|fail)$", line)
            verdict = v.group(1) if v else verdict
    return verdict


def boot(results, card, image, p, bound, args, work, measures):
    label = "%s: %s" % (card.name, p["phase"])
    dnsmasq, dhcp_log = start_dnsmasq(work)
    answers = []
    start = time.monotonic()
    log_path = os.path.join(args.logs, "%s-%s.log" % (card.name, p["phase"])) if args.logs else None
    try:
        result = card_boot.boot_debian(
            image, checks=checks_files(card, p, bound), enable=p.get("enable", []),
            image_enable=p.get("image_enable", []), install=p.get("install"), units=p.get("units"),
            dropins=p.get("dropins"), place=p.get("place"), packages=args.packages, parts=args.parts,
            eeprom50=EXAMPLE[0], eeprom58=EXAMPLE[1], mac=p["board"]["mac"], timeout=args.timeout,
            nic="tap,ifname=tap0,script=no,downscript=no,model=imx.enet", log_path=log_path,
            when=(card_boot.PROBE_READY, look_from_outside(p, answers)))
    finally:
        dnsmasq.terminate()
        dnsmasq.wait()
    print("%s: %.0f s from power-on to the end%s" % (label, time.monotonic() - start,
                                                       "; console log in %s" % result.log_path
                                                       if result.log_path else ""), flush=True)
    verdict = collect(results, label, result.log, measures)
    if verdict is None:
        results.check(label + ": the board reported its phase",
                      ["it never did%s; the card's journal ends:\n%s"
                       % (" within %g s" % args.timeout if result.timed_out else "", card_boot.last_journal(image))])
        return False
    for what, got, expected in answers:
        results.check("%s: from outside: %s" % (label, what), compare("answer", got, expected))
    if not answers:
        results.check(label + ": from outside", ["the board never became ready for the queries"])
    names, acked = dhcp_names(open(dhcp_log).read() if os.path.exists(dhcp_log) else "")
    name = "Quenlark-" + p["board"]["serial"]
    print("%s: the DHCP client provided %s; acked %s" % (label, names or "no name", acked or "nothing"))
    results.check(label + ": every name that the board gave the DHCP server is " + name,
                  compare("names", sorted(set(names)), [name]))
    results.check(label + ": the DHCP server leased the board its address", compare("acked", sorted(set(acked)),
                                                                                    [BOARD]))
    return True


def set_up_tap():
    for cmd in (["ip", "link", "set", "lo", "up"], ["ip", "tuntap", "add", "tap0", "mode", "tap"],
                ["ip", "addr", "add", HOST + "/24", "dev", "tap0"], ["ip", "link", "set", "tap0", "up"]):
        subprocess.run(cmd, check=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--card", required=True)
    parser.add_argument("--image", required=True, help="the cached card, which is copied, never changed")
    parser.add_argument("--kit", required=True, help="folder of the kit's packages")
    parser.add_argument("--upgrade", required=True, help="folder of the same packages at a higher revision")
    parser.add_argument("--bound", type=int, required=True, help="the generator's bound, in seconds")
    parser.add_argument("--packages", required=True, help="packages for the board's initramfs")
    parser.add_argument("--timeout", type=float, default=900, help="seconds for each boot")
    parser.add_argument("--logs", help="keep each boot's console log in this folder")
    parser.add_argument("--cache", help="the setup's cache folder, with the board's kernel")
    args = parser.parse_args()
    card = recipes.card(args.card)
    results = Results()
    try:
        args.parts = vb.Parts(args.cache)
    except vb.Unavailable as e:
        results.skip(card.name, str(e))
        results.finish()
    set_up_tap()
    kit = sorted(os.path.join(args.kit, d) for d in os.listdir(args.kit) if d.endswith(".deb"))
    upgrade = sorted(os.path.join(args.upgrade, d) for d in os.listdir(args.upgrade) if d.endswith(".deb"))
    measures = {}
    with tempfile.TemporaryDirectory(prefix="kit-first-boot-%s-" % card.name) as work:
        # The board's own card: every boot changes it, the cached image never.
        image = os.path.join(work, "card.img")
        subprocess.run(["cp", "--sparse=always", args.image, image], check=True)
        for p in phases(card, kit, upgrade):
            if not boot(results, card, image, p, args.bound, args, work, measures):
                break
    for what, values in measures.items():
        # A ratio has no unit.
        unit = "" if " over " in what else " s"
        print("%s: %s: median %.2f%s, worst %.2f%s, in %d boots"
              % (card.name, what, statistics.median(values), unit, max(values), unit, len(values)))
    results.finish()


if __name__ == "__main__":
    main()
