#!/usr/bin/env python3
"""One card's boots of the first-boot test, in the network namespace that
first_boot_test.py gives it.

The board's own checks run on it (first-boot-checks, one phase per boot);
this side boots the card, serves its network (a tap, and dnsmasq as the
LAN's DHCP server and DNS), asks the board from outside over mDNS, reads
what the DHCP server was told, and collects each phase's result.

The boots, each run of them on a copy of the card of its own (CARD_RUNS
below says which card boots which):

1. install: the kit installed with dpkg and the NIC's instance enabled;
   nodemark's start waits for the NIC's DHCP lease, with a bound, so that
   the board's name reaches the DHCP server only because the network waits
   for the kit; an interface that the network configuration makes (a
   bridge) has an instance too.  Then an upgrade on the running board.
2. upgraded: an instance for an interface that never comes, enabled in
   /usr/lib as an image would, holds the network for the shipped bound
   alone; the NIC's instance, whose nodemark a FIFO over the EEPROM's file
   blocks, holds it until the unit's own bound.
3. late: a second interface with an address of its own, which a driver
   brings 3 s after the NIC, its instance enabled too, runs after the
   NIC's and names the board; /etc/hostname and the record are made anew.
   Where systemd-networkd reads .netdev files, a dozen instances enabled on
   the running board each get a note from the generator, with the kernel's
   limit on /dev/kmsg in force, and every note must reach the journal.
   Then a purge on the running board, after which nothing of the kit is
   left and Avahi announces no service of the kit.

And on a fresh copy of the card, the DHCP case without the kit's ordering:

4. unordered: as install, with the generator masked: the DHCP client
   asks with the image's name, and the LAN's DNS never learns the new one.

The host knows each phase's plan, the checks that the board must report by
name (plan()); a check that is missing, unexpected or repeated, or a line
after the verdict, fails the phase.
"""

import argparse
import collections
import dataclasses
import os
import re
import shutil
import socket
import statistics
import subprocess
import tempfile
import time

from kit.nodemark import HOSTNAME, SERVICE, dns_sd_queries, service_record
from kit.layout import PROGRAMMED_AREA
from kit.qlark_info_table import EXAMPLE, FORMATTED
from kit.results import Results, compare
from kit.virtual_board import board as vb
from kit.virtual_board import card_boot
from kit.virtual_board import cards as recipes

CHECKS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "first-boot-checks")
# dnsmasq leases this one address.
LEASED = "10.0.2.15"
HOST = "10.0.2.2"
HOLD_PORT = 9
# Where the checks and what they expect lie on the board.
FILES = "/var/lib/kit-test"


@dataclasses.dataclass(frozen=True)
class Address:
    mac: str
    serial: str

    @property
    def name(self):
        return "Quenlark-" + self.serial


FIRST = Address("02:00:00:a1:b2:c3", "A1B2C3")
SECOND = Address("02:00:00:d4:e5:f6", "D4E5F6")
# The late interface's own: a board named after it cannot be named after
# the NIC by mistake.
LATE_ADDRESS = Address("02:00:00:17:28:39", "172839")


@dataclasses.dataclass(frozen=True)
class Phase:
    """One boot: what the board brings, and what its checks are told.  A
    field that is not here is an error, not a key that nothing reads."""
    name: str
    nic: Address                  # the NIC's address, in the EEPROM and on the wire
    named: Address                # the interface whose address names the board
    install: tuple = ()           # the kit's packages, dpkg -i before the boot
    upgrade: tuple = ()           # packages that the checks install on the running board
    enable: tuple = ()            # units that systemctl enable links in /etc
    image_enable: tuple = ()      # nodemark instances linked in /usr/lib, as an image ships them
    instances: tuple = ()         # the enabled instances that must run, escaped, in their order
    missing: str = ""             # an instance whose interface never comes
    blocked: str = ""             # an instance whose nodemark blocks until the unit's bound
    made: tuple = ()              # instances whose interfaces the network configuration makes
    noted: tuple = ()             # interfaces whose runtime instances each get a note from the generator
    own_card: bool = False        # booted on a fresh copy of the card, whatever a boot before it left
    units: dict = dataclasses.field(default_factory=dict)   # kit-fixture-* units of this boot
    dropins: dict = dataclasses.field(default_factory=dict)  # the test's drop-in for each unit
    place: dict = dataclasses.field(default_factory=dict)   # files of this boot alone, by path
    kernel: str = ""              # words for the kernel's command line

    @property
    def dhcp_name(self):
        """The one name that the board's DHCP client may give: the new one,
        where the network waits for the kit."""
        return recipes.IMAGE_HOSTNAME if self.name == "unordered" else self.named.name


# An interface that a driver brings late: a dummy, 3 s after the NIC.
LATE = {"name": "usb-lan", "instance": "usb\\x2dlan", "mac": LATE_ADDRESS.mac, "after": 3}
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
# A FIFO over the EEPROM's file, before the NIC's instance starts: nodemark
# blocks on its read until the unit's own bound ends the start.  Laid only
# where the unit has a bound, so that a unit without one fails the checks
# and does not hold the boot for ever.
BLOCKED_UNIT = """[Unit]
Description=A FIFO over the board's EEPROM file, which nodemark's read blocks on
DefaultDependencies=no
After=local-fs.target
Before=nodemark@{nic}.service

[Service]
Type=oneshot
RemainAfterExit=yes
ExecStart=/bin/sh -c '[ "$$(systemctl show --property=TimeoutStartUSec --value nodemark@{nic}.service)" != infinity ] || exit 0; \
end=$$(($$(date +%%s) + 300)); until [ -e {eeprom} ] || [ $$(date +%%s) -ge $$end ]; do sleep 0.2; done; \
mkfifo /run/kit-fixture-eeprom && mount --bind /run/kit-fixture-eeprom {eeprom}'

[Install]
WantedBy=multi-user.target
"""
# The late boot's instances make /etc/hostname and the record where
# neither exists, as on a board's first boot.  The NIC's instance runs
# first.
FRESH_UNIT = """[Unit]
Description=No /etc/hostname and no record before the kit's instances run
DefaultDependencies=no
After=local-fs.target
Before=nodemark@{nic}.service

[Service]
Type=oneshot
ExecStart=/bin/rm -f {hostname} {record}

[Install]
WantedBy=multi-user.target
"""
# A bridge that the network configuration makes, with the NIC's address,
# so that the name it gives is the board's: on systemd-networkd a .netdev,
# on ifupdown a stanza in a folder that a file of interfaces.d includes,
# by a path relative to its own folder, as Raspberry Pi OS's stock file
# includes interfaces.d; on NetworkManager a keyfile, which it reads only
# when root alone may read it.  On the netplan card, a bridge that netplan
# declares, without a member, in a file that root alone may read, as
# netplan wants, beside the .netdev of one that systemd-networkd reads
# itself.
BRIDGE = "br0"
NETPLAN_BRIDGE = "br1"
NETPLAN_BRIDGE_FILE = ("network:\n  version: 2\n  bridges:\n    {0}:\n      macaddress: \"{1}\"\n"
                       "      interfaces: []\n      dhcp4: false\n      dhcp6: false\n      accept-ra: false\n"
                       "      link-local: []\n")
NETDEV_BRIDGE = "[NetDev]\nName=%s\nKind=bridge\nMACAddress=%s\n"
NM_KEYFILE = ("[connection]\nid={0}\ntype=bridge\ninterface-name={0}\n\n[ethernet]\ncloned-mac-address={1}\n\n"
              "[bridge]\nstp=false\n\n[ipv4]\nmethod=disabled\n\n[ipv6]\nmethod=disabled\n")
MADE = {"netplan": (BRIDGE, NETPLAN_BRIDGE)}
# A dozen interfaces, more than the kernel takes writes from one open of
# /dev/kmsg (its burst, 10: kmsg() in provisioning/nodemark_generator.cpp),
# each made by a .netdev of its own, in /run, where the checks put it on
# the running board; the instances that they enable for the boot get a
# note each from the generator at the reload.  On the cards whose
# systemd-networkd reads .netdev files.
NOTED = tuple("kitnote%d" % i for i in range(12))
NOTED_NETDEV = "[NetDev]\nName={0}\nKind=dummy\nMACAddress={1}\n"
# systemd turns the kernel's limit off as it starts (kernel.printk_devkmsg
# = on), unless the kernel's command line sets it, which then holds: the
# boot of the dozen notes sets it as the kernel's default, so that the
# limit that the generator works around is in force.
KMSG_RATELIMIT = "printk.devkmsg=ratelimit"
BRIDGE_FILES = {
    "networkmanager": lambda mac: {"/etc/NetworkManager/system-connections/%s.nmconnection" % BRIDGE:
                                   (NM_KEYFILE.format(BRIDGE, mac), 0o600)},
    "networkd": lambda mac: {"/etc/systemd/network/30-br0.netdev": NETDEV_BRIDGE % (BRIDGE, mac)},
    "netplan": lambda mac: {"/etc/systemd/network/30-br0.netdev": NETDEV_BRIDGE % (BRIDGE, mac),
                            "/etc/netplan/60-bridge.yaml": (NETPLAN_BRIDGE_FILE.format(NETPLAN_BRIDGE, mac), 0o600)},
    "ifupdown": lambda mac: {
        "/etc/network/interfaces.d/kit-bridges": "source-directory ../bridges.d\n",
        "/etc/network/bridges.d/br0": ("auto {0}\niface {0} inet manual\n"
                                       "\tpre-up ip link add name {0} address {1} type bridge\n"
                                       "\tbridge_ports none\n\thwaddress {1}\n"
                                       "\tpost-down ip link delete {0}\n").format(BRIDGE, mac)},
}
# No-op units bound to the NIC's device unit as the kit's instance is, and
# pulling in nothing else: what the instance takes longer to start, or to
# run, is the kit's.  systemd starts the units that wait for one event in
# the order of their names, after their nice values, and each start costs
# the emulated CPU a fraction of a second, so one of the plain ones comes
# before the instance and one after it.  The confined one runs in the
# instance's sandbox, the [Service] settings of the packaged unit.
REFERENCES = {"kit-fixture-reference-before.service": "", "kit-fixture-reference-after.service": "Nice=1\n"}
CONFINED_REFERENCE = "kit-fixture-reference-confined.service"
REFERENCE_UNIT = """[Unit]
Description=A no-op bound to the NIC's device unit as the kit's instance is
DefaultDependencies=no
BindsTo=sys-subsystem-net-devices-{nic}.device
After=sys-subsystem-net-devices-{nic}.device local-fs.target

[Service]
Type=oneshot
RemainAfterExit=yes
Slice=system.slice
ExecStart=/bin/true
{service}
[Install]
WantedBy=multi-user.target
"""
# The DHCP case, decided by an event: nodemark's start waits for the NIC's
# lease, for up to LEASE_WAIT seconds.  With the kit's ordering the network
# waits for nodemark, no lease can come, and the wait runs out before the
# first request, which carries the new name; without it the DHCP client
# asks with the image's name, and nodemark starts once the lease is there.
# Outside the sandbox ("+"), which has no netlink socket.  The unit's own
# bound on its start counts this wait too, so the instance gets the wait's
# length on top of a bound no shorter than the shipped one.  It looks every
# 2 s: each look costs the emulated CPU three programs' starts, while the
# board's other units are starting.
LEASE_WAIT = 40
LEASE_WAIT_UNIT = ("[Service]\nExecStartPre=+/bin/sh -c 'end=$$(($$(date +%%s) + {seconds})); "
                   "while [ $$(date +%%s) -lt $$end ]; do ip -4 -o addr show dev {nic} | grep -q inet && exit 0; "
                   "sleep 2; done'\nTimeoutStartSec={bound}\n")
# udev on the emulated board can record an interface later than the shipped
# bound allows when the machine is loaded (virtual-board/README.md,
# "Measured"), so every boot that needs an interface gives its wait a
# longer bound than the shipped one.  The shipped bound is judged where it must run out (the missing
# interface) and read where it is set (the NIC's device unit, without this).
PATIENT_WAIT = "[Unit]\nJobRunningTimeoutSec=300\n"
NETWORK_UNITS = {"networkd": "systemd-networkd.service", "netplan": "systemd-networkd.service",
                 "ifupdown": "networking.service ifup@{nic}.service",
                 "networkmanager": "NetworkManager.service"}
# The unit after which the network configuration has made its interfaces.
CONFIGURING_UNIT = {"networkd": "systemd-networkd.service", "netplan": "systemd-networkd.service",
                    "ifupdown": "networking.service",
                    "networkmanager": "NetworkManager.service"}


def unit_of(instance):
    return "nodemark@%s.service" % instance


def device_of(instance):
    return "sys-subsystem-net-devices-%s.device" % instance


def missing_name(card):
    """The NIC name of another card: the likeliest wrong name on this one."""
    return next((c.nic for c in recipes.CARDS if c.nic != card.nic), "eth1")


UNIT = "/nodemark@.service"


def sandbox_of(unit_text):
    """The settings of a unit's [Service] section that confine it: all but
    what it runs and how."""
    section, kept = None, []
    for line in unit_text.splitlines():
        if line.startswith("["):
            section = line
        elif section == "[Service]" and line and not line.startswith("#") and \
                line.split("=", 1)[0] not in ("Type", "RemainAfterExit", "Slice", "ExecStart"):
            kept.append(line)
    return "".join(line + "\n" for line in kept)


def references(nic, unit_text):
    units = {name: REFERENCE_UNIT.format(nic=nic, service=service) for name, service in REFERENCES.items()}
    units[CONFINED_REFERENCE] = REFERENCE_UNIT.format(nic=nic, service=sandbox_of(unit_text))
    return units


# The runs of phases that each card boots, each run on a copy of the card
# of its own and side by side with the others, its phases in this order, so
# that each behaviour is shown on the card where it matters and the boots
# fit the run's time (virtual-board/README.md, "Which card shows what"):
# the unit, the generator, the conffiles and the DHCP case on every card
# at install; the missing interface's bound and the enablement in /run on
# systemd 247 without a merged /usr; the late interface, the kit's cost and
# the purge on systemd-networkd and on NetworkManager, which must keep the
# kit's name after the upgrade and the reboot; the DHCP case without the
# kit's ordering where NetworkManager asks.
CARD_RUNS = {
    "debian-11": (("install", "upgraded"),),
    "debian-12": (("install", "late"),),
    "debian-13": (("install", "late"), ("unordered",)),
}
# A name that the LAN's DHCP server offers the board (option 12) and its
# DNS answers for the board's address, which no DHCP client may take
# for the kit's.
OFFERED_NAME = "lan-offered-name"
# An empty file masks a generator of the same name in a folder of lower
# priority (systemd.generator(7)), as a link to /dev/null does.
GENERATOR_MASK = "/etc/systemd/system-generators/nodemark-generator"
# The late boot's own Avahi service: after the purge, Avahi's list of the
# service types it announces still answers, and must lack the kit's.
FIXTURE_SERVICE_TYPE = "_kit-fixture._tcp.local."
FIXTURE_SERVICE = ("/etc/avahi/services/kit-fixture.service",
                   "<service-group>\n\t<name>kit-fixture</name>\n\t<service>\n\t\t<type>%s</type>\n"
                   "\t\t<port>9</port>\n\t</service>\n</service-group>\n" % FIXTURE_SERVICE_TYPE[:-len(".local.")])
SERVICE_TYPES = "_services._dns-sd._udp.local."


def phases(card, kit, upgrade, unit_text):
    """Each boot, on a card whose packaged unit is unit_text."""
    nic, late, missing = card.nic, LATE["instance"], missing_name(card)
    reference = references(nic, unit_text)
    patient = {device_of(nic): PATIENT_WAIT}
    lease_wait = {unit_of(nic): LEASE_WAIT_UNIT.format(seconds=LEASE_WAIT, nic=nic, bound=3 * LEASE_WAIT), **patient}
    unordered = [Phase("unordered", FIRST, FIRST, install=tuple(kit), enable=(unit_of(nic),), instances=(nic,),
                       own_card=True, place={GENERATOR_MASK: ""}, dropins=lease_wait)]
    made = MADE.get(card.network, (BRIDGE,))
    return [
        Phase("install", FIRST, FIRST, install=tuple(kit), upgrade=tuple(upgrade),
              enable=(unit_of(nic),) + tuple(unit_of(m) for m in made),
              instances=(nic,), made=made, units=reference,
              place=BRIDGE_FILES[card.network](FIRST.mac),
              dropins=dict({device_of(m): PATIENT_WAIT for m in made}, **lease_wait)),
        # The NIC's instance blocks: the board keeps the name that it had.
        Phase("upgraded", FIRST, FIRST, enable=(unit_of(nic),), image_enable=(unit_of(missing),),
              blocked=nic, missing=missing, dropins=patient,
              units={"kit-fixture-blocked-eeprom.service": BLOCKED_UNIT.format(nic=nic, eeprom=PROGRAMMED_AREA)}),
        Phase("late", SECOND, LATE_ADDRESS, enable=(unit_of(nic), unit_of(late)), instances=(nic, late),
              units=dict(reference, **{
                  "kit-fixture-late-interface.service": LATE_UNIT.format(nic=nic, **LATE),
                  "kit-fixture-fresh.service": FRESH_UNIT.format(nic=nic, hostname=HOSTNAME, record=SERVICE)}),
              dropins={device_of(late): PATIENT_WAIT, **patient}, place=dict([FIXTURE_SERVICE]),
              **({"noted": NOTED, "kernel": KMSG_RATELIMIT} if card.network in ("networkd", "netplan") else {})),
    ] + unordered


# The checks that every phase reports, by name.
COMMON_CHECKS = ("settings", "release", "nic", "wait-avahi", "wait-lease", "host-look")
MADE_CHECKS = ("ran-once", "made-after-network", "order-device", "made-no-timeout", "made-note", "made-configuring",
               "made-avahi", "made-no-address-note")
BLOCKED_CHECKS = ("blocked-bound", "blocked-timeout", "blocked-journal", "blocked-held", "blocked-network")
MISSING_CHECKS = ("missing-absent", "missing-bound", "missing-timeout", "missing-dependency", "missing-journal",
                  "missing-held", "missing-network")


def named_checks(card, instances):
    """The checks of a board that its instances named, in their order."""
    names = ["named", "avahi-service", "known-directives", "network-pre", "order-network", "order-avahi"]
    names += ["nm-name"] if card.network == "networkmanager" else []
    names += ["netplan-nic", "netplan-nic-note"] if card.network == "netplan" else []
    for i, instance in enumerate(instances):
        names += ["ran-once:" + instance, "order-device:" + instance]
        names += ["order-chain:" + instance, "after:" + instance] if i else []
    return names + ["order-reference:" + unit for unit in REFERENCES]


def plan(card, p, packages):
    """The names of the checks that the board must report in the phase,
    each once: first-boot-checks's, for what the phase brings."""
    names = list(COMMON_CHECKS)
    if p.name == "install":
        names += ["installed", "conffiles"] + named_checks(card, p.instances)
        names += [check + ":" + made for made in p.made for check in MADE_CHECKS]
        names += ["qlark-info", "masked", "started-units", "generators-ran", "python", "bare-enable", "conffile-edit",
                  "upgrade", "conffile-kept", "upgrade-installed", "upgrade-name", "upgrade-no-rerun", "upgrade-unit"]
        names += ["upgrade-nm-name"] if card.network == "networkmanager" else []
    elif p.name == "upgraded":
        names += ["installed", "named", "known-directives"] + list(BLOCKED_CHECKS + MISSING_CHECKS)
        names += ["runtime-enable", "runtime-bound", "runtime-before-network", "shipped-bound"]
    elif p.name == "late":
        names += named_checks(card, p.instances) + ["purge", "purge-etc", "purge-hostname", "purge-stopped",
                                                    "host-look-purged"]
        names += ["notes-ratelimit", "notes-enable", "notes-journal"] if p.noted else []
        names += [check + package for package in packages for check in ("purge-files:", "purge-state:")]
    elif p.name == "unordered":
        names += ["generator-masked", "named", "ran-once:" + p.instances[0], "unordered"]
    return names


def phase_config(card, p, bound, versions, packages):
    """The shell variables that first-boot-checks is given."""
    values = {
        "PHASE": p.name, "RELEASE": card.release, "NIC": card.nic, "NAME": p.named.name,
        "PACKAGES": " ".join(packages), "HOSTNAME_FILE": HOSTNAME, "RECORD": SERVICE,
        "NETWORK": card.network, "OFFERED_NAME": OFFERED_NAME,
        "INSTANCES": " ".join(p.instances), "MISSING": p.missing, "BLOCKED": p.blocked, "MADE": " ".join(p.made),
        "NOTED": " ".join(p.noted),
        "RUNTIME": "eth7", "REFERENCES": " ".join(REFERENCES) if p.units else "",
        "CONFINED_REFERENCE": CONFINED_REFERENCE if p.units else "",
        "NETWORK_UNITS": NETWORK_UNITS[card.network].format(nic=card.nic), "BOUND": str(bound),
        "CONFIGURING_UNIT": CONFIGURING_UNIT[card.network],
        "FIXTURE_DROPIN": card_boot.FIXTURE_DROPIN,
        "VERSION": versions[0], "UPGRADE_VERSION": versions[1],
        "FILES": FILES,
    }
    return "".join("%s='%s'\n" % item for item in values.items()).encode()


def checks_files(card, p, bound, versions, packages):
    _, _, _, stdout, stderr, status = FORMATTED
    files = {"first-boot-checks": open(CHECKS, "rb").read(),
             "phase.conf": phase_config(card, p, bound, versions, packages),
             "record": service_record(p.named.serial.encode(), b"04"),
             "qlark-info.stdout": stdout, "qlark-info.stderr": stderr, "qlark-info.status": b"%d\n" % status}
    for deb in p.upgrade:
        files[os.path.basename(deb)] = open(deb, "rb").read()
    for name in p.noted:
        files["note-%s.netdev" % name] = NOTED_NETDEV.format(name, p.nic.mac).encode()
    return files


def tail(text, lines=30):
    return "\n".join(text.splitlines()[-lines:]) or "(empty)"


def reverse_name(address):
    return ".".join(reversed(address.split("."))) + ".in-addr.arpa"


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
                             "--pid-file=", "--dhcp-range=%s,%s,255.255.255.0,1h" % (LEASED, LEASED),
                             "--dhcp-leasefile=" + os.path.join(work, "leases"), "--log-dhcp",
                             "--dhcp-option-force=12," + OFFERED_NAME,
                             "--ptr-record=%s,%s" % (reverse_name(LEASED), OFFERED_NAME),
                             "--log-facility=" + log])
    return proc, log


NO_REPLY = "no reply"


def dig(server, port, name, rtype):
    """The (owner, data) records of the answer, sorted; NO_REPLY where the
    server never answered, which no expected answer is."""
    p = subprocess.run(["dig", "-p", str(port), "@" + server, "+time=2", "+tries=1", "+noall", "+answer", name,
                        rtype], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    if p.returncode != 0:
        return NO_REPLY
    return sorted((f[0], f[4]) for f in (line.split(None, 4) for line in p.stdout.splitlines())
                  if len(f) == 5 and f[3] == rtype and not f[0].startswith(";"))


def until(expected, ask, seconds=20):
    got = ask()
    deadline = time.monotonic() + seconds
    while got != expected and time.monotonic() < deadline:
        time.sleep(1)
        got = ask()
    return got


ADDRESS = re.compile(r"^address: (\S*)\r?$", re.M)


def reported_address(console):
    m = ADDRESS.search(console)
    return m.group(1) if m else None


def queries(p, address, look):
    """(what, server, port, name, type, expected) asked from outside in the
    board's first look, or in its second, after the late boot's purge; the
    names must lead to the address that the board reports."""
    host = p.named.name
    by_name = ("mDNS answers the host's address", address, 5353, host + ".local.", "A", [(host + ".local.", address)])
    if look:
        return [("after the purge: " + what, server, port, name, rtype, expected) for what, server, port, name,
                rtype, expected in [("Avahi announces the test's service type and not the kit's", address, 5353,
                                     SERVICE_TYPES, "PTR", [(SERVICE_TYPES, FIXTURE_SERVICE_TYPE)]), by_name]]
    mdns = [(what, address, 5353, name, rtype, expected)
            for what, name, rtype, expected in dns_sd_queries(p.named.serial, "04")] + [by_name]
    mdns.append(("the LAN's reverse DNS names the board's address " + OFFERED_NAME, HOST, 53,
                 reverse_name(address), "PTR", [(reverse_name(address) + ".", OFFERED_NAME + ".")]))
    if p.dhcp_name != host:
        return mdns + [("the LAN's DNS answers the name that the DHCP client gave with the board's address",
                        HOST, 53, p.dhcp_name, "A", [(p.dhcp_name + ".", address)]),
                       ("the LAN's DNS has no address for the board's name", HOST, 53, host, "A", [])]
    return mdns + [("the LAN's DNS answers the name with the board's address", HOST, 53, host, "A",
                    [(host + ".", address)])]


def look_from_outside(p, answers):
    """Asks the board, at the address that it reports, each time it is
    ready; then lets its checks go on."""
    looks = []

    def ask(console):
        address = reported_address(console)
        looks.append(address)
        if not address:
            answers.append(("the board reported its address", None, "an address"))
        else:
            for what, server, port, name, rtype, expected in queries(p, address, len(looks) - 1):
                answers.append((what, until(expected, lambda: dig(server, port, name, rtype)), expected))
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        for _ in range(3):
            s.sendto(b"done", (address or LEASED, HOLD_PORT))
            time.sleep(0.2)
        s.close()
    return ask


# dnsmasq's --log-dhcp line for the host name option that it sent.
OFFERED = re.compile(r"sent size: *\d+ option: *12 hostname +(\S+)")


def dhcp_names(log_text):
    """The names that the board's DHCP client gave, and the addresses acked."""
    names = re.findall(r"client provides name: (\S+)", log_text)
    acked = re.findall(r"DHCPACK\(tap0\) (\S+) ", log_text)
    return names, acked


LINE = re.compile(r"^(ok|not ok) (\S+) - (.*?)(?: -- (.*))?$")
VERDICT = re.compile(r"^phase (\S+): (\S+)$")


def judge_plan(planned, reported):
    """What is wrong with the names of the checks that the board reported,
    against the phase's plan."""
    counts = collections.Counter(reported)
    problems = ["missing: " + name for name in planned if name not in counts]
    problems += ["unexpected: " + name for name in counts if name not in planned]
    problems += ["repeated: %s (%d times)" % (name, n) for name, n in counts.items() if n > 1]
    return problems


def collect(results, label, phase, planned, log, measures):
    """The board's lines: one result per check, and the measurements.
    Returns the phase's verdict: None where the board never gave one, else
    the problems that fail it."""
    verdict, not_ok, after, reported = None, 0, [], []
    for line in log.replace("\r", "").splitlines():
        m = LINE.match(line)
        if verdict and (m or line.startswith("measure: ")):
            after.append(line)
        if m:
            results.check("%s: %s" % (label, m.group(3)), [] if m.group(1) == "ok" else [m.group(4) or "failed"])
            not_ok += m.group(1) != "ok"
            reported.append(m.group(2))
        elif line.startswith("measure: "):
            what, _, value = line[len("measure: "):].rpartition(": ")
            try:
                measures.setdefault(what, []).append(float(value))
            except ValueError:
                results.check("%s: %s" % (label, what), ["measured %r" % value])
            print("%s: %s: %s" % (label, what, value))
        elif line.startswith("# ") or line.startswith("address: "):
            print("%s: %s" % (label, line))
        elif VERDICT.match(line):
            verdict = VERDICT.match(line).groups()
    if verdict is None:
        return None
    problems = [] if verdict == (phase, "pass") else ["the board says: phase %s: %s" % verdict]
    problems += ["%d check(s) failed" % not_ok] if not_ok else []
    problems += ["lines came after the verdict: %s" % after] if after else []
    return problems + ["the phase's plan: " + problem for problem in judge_plan(planned, reported)]


def encoded(placed):
    """A placed file's text, or its (text, mode), as the boot takes it."""
    return (placed[0].encode(), placed[1]) if isinstance(placed, tuple) else placed.encode()


def run_phase(results, card, image, p, bound, args, work, measures, versions, packages):
    """Boots the card once with what the phase brings, and judges it."""
    label = "%s: %s" % (card.name, p.name)
    dnsmasq, dhcp_log = start_dnsmasq(work)
    answers = []
    start = time.monotonic()
    log_path = os.path.join(args.logs, "%s-%s.log" % (card.name, p.name)) if args.logs else None
    try:
        result = card_boot.boot_debian(
            image, checks=checks_files(card, p, bound, versions, packages), enable=p.enable,
            image_enable=p.image_enable, install=p.install, units=p.units,
            dropins=p.dropins, place={path: encoded(v) for path, v in p.place.items()}, packages=args.packages,
            parts=args.parts, append=p.kernel, eeprom50=EXAMPLE[0], eeprom58=EXAMPLE[1], mac=p.nic.mac, timeout=args.timeout,
            nic="tap,ifname=tap0,script=no,downscript=no,model=imx.enet", log_path=log_path,
            when=(card_boot.PROBE_READY, look_from_outside(p, answers)))
    finally:
        served = dnsmasq.poll()
        dnsmasq.terminate()
        dnsmasq.wait()
    print("%s: %.0f s from power-on to the end%s" % (label, time.monotonic() - start,
                                                       "; console log in %s" % result.log_path
                                                       if result.log_path else ""), flush=True)
    for line in result.start:
        print("%s: the card before the boot: %s" % (label, line))
    dhcp_text = open(dhcp_log).read() if os.path.exists(dhcp_log) else ""
    names, acked = dhcp_names(dhcp_text)
    print("%s: the DHCP client provided %s; acked %s" % (label, names or "no name", acked or "nothing"))
    results.check(label + ": the LAN's DHCP server ran throughout the boot",
                  [] if served is None else ["dnsmasq ended with status %d:\n%s" % (served, tail(dhcp_text))])
    if not acked:
        # Whether the board's requests reached the LAN, and what it said.
        print("%s: the LAN's DHCP server acked nothing; its log ends:\n%s\n%s: the card's kernel on its NIC:\n%s"
              % (label, tail(dhcp_text), label, tail(card_boot.journal(image, "-k", "--grep", "fec |netdev|link"))))
    if result.job_failure:
        results.check(label + ": the boot job", ["it failed: " + result.job_failure])
        return False
    verdict = collect(results, label, p.name, plan(card, p, packages), result.log, measures)
    if verdict is None:
        results.check(label + ": the board reported its phase",
                      ["it never did%s; the card's journal ends:\n%s"
                       % (" within %g s" % args.timeout if result.timed_out else "", card_boot.last_journal(image))])
        return False
    results.check(label + ": the board's verdict is pass, with no check failed", verdict)
    for what, got, expected in answers:
        results.check("%s: from outside: %s" % (label, what), compare("answer", got, expected))
    if not answers:
        results.check(label + ": from outside", ["the board never became ready for the queries"])
    results.check(label + ": every name that the board gave the DHCP server is " + p.dhcp_name,
                  compare("names", sorted(set(names)), [p.dhcp_name]))
    # What the board must not take: without the offer, keeping the name
    # would prove nothing.
    results.check(label + ": the DHCP server offered the board the name " + OFFERED_NAME,
                  compare("offered", sorted(set(OFFERED.findall(dhcp_text))), [OFFERED_NAME]))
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
    parser.add_argument("--run", type=int, help="boot only the card's run of phases with this index in CARD_RUNS, "
                        "from 0 (default: each run, one after another)")
    parser.add_argument("--phase", action="append",
                        help="boot only this phase, on a fresh copy of the card with the kit that the boots "
                        "before it leave (default: the card's runs)")
    args = parser.parse_args()
    card = recipes.card(args.card)
    results = Results()
    try:
        args.parts = vb.Parts(args.cache)
    except vb.Unavailable as e:
        results.skip(card.name, str(e))
        results.finish()
    set_up_tap()
    kit, upgrade = vb.kit_packages(args.kit), vb.kit_packages(args.upgrade)
    packages = [os.path.basename(deb).split("_")[0] for deb in kit]
    # The kit's version and unit, and the upgrade's version.
    version, _, unit = vb.package_member(kit, "nodemark", UNIT)
    versions = (version, vb.package_member(upgrade, "nodemark", UNIT)[0])
    runs = [tuple(args.phase)] if args.phase else CARD_RUNS[card.name]
    runs = runs if args.run is None or args.phase else [runs[args.run]]
    measures = {}
    with tempfile.TemporaryDirectory(prefix="kit-first-boot-%s-" % card.name) as work:
        # The board's own card: every boot changes it, the cached image never.
        image = os.path.join(work, "card.img")
        for run in runs:
            chosen = [p for p in phases(card, kit, upgrade, unit.decode()) if p.name in run]
            for p in (p for p in chosen[:1] if not p.own_card):
                subprocess.run(["cp", "--sparse=always", args.image, image], check=True)
            for p in (p for p in chosen if not p.own_card):
                if args.phase and p.name in ("upgraded", "late"):
                    # Booted alone, it gets the kit that the boots before
                    # it leave: the upgrade's packages.
                    p = dataclasses.replace(p, install=tuple(upgrade))
                if not run_phase(results, card, image, p, bound=args.bound, args=args, work=work,
                                 measures=measures, versions=versions, packages=packages):
                    break
            # Each on a fresh copy, whatever became of the one before.
            for p in (p for p in chosen if p.own_card):
                subprocess.run(["cp", "--sparse=always", args.image, image], check=True)
                run_phase(results, card, image, p, bound=args.bound, args=args, work=work, measures=measures,
                          versions=versions, packages=packages)
    for what, values in measures.items():
        # A ratio or a rating has no unit.
        unit = "" if " over " in what or "exposure" in what else " s"
        print("%s: %s: median %.2f%s, worst %.2f%s, in %d boots"
              % (card.name, what, statistics.median(values), unit, max(values), unit, len(values)))
    results.finish()


if __name__ == "__main__":
    main()
