#!/usr/bin/env python3
"""nodemark-generator's reading of netplan's YAML, against netplan's own.

Each layout of /{etc,run,lib}/netplan is written twice on tmpfs in private
user, mount and UTS namespaces: below a root of netplan's own, where Debian
12's `netplan generate --root-dir ROOT` (unpacked into the kit's cache by
tools/setup.sh, never installed) writes what it makes of it, and at the
folders that the generator reads.  What netplan wrote is the truth for
every interface that the layout names:

- a .netdev in run/systemd/network names it: systemd-networkd.service makes
  it, its address fixed where the .netdev has MACAddress=;
- a keyfile in run/NetworkManager/system-connections of a type that
  NetworkManager makes names it: NetworkManager.service makes it, its
  address fixed where the keyfile sets cloned-mac-address;
- a .link's [Link] Name= or a udev rule's NAME= gives it: a NIC, renamed
  when it appears; a name that a .link matches by OriginalName= alone and
  renames is renamed away;
- netplan refuses the configuration (a status other than 0): what it wrote
  before it stopped, mostly nothing, is all that is made.

Whether a made interface's address is fixed, and whether its renderer takes
what netplan wrote at all, is the renderer's matter: the generator's own
readings of .netdev files and keyfiles, which the differential tests against
systemd-networkd and NetworkManager judge, say it of netplan's output.
What nodemark.8 says the generator leaves undecided (anchors, aliases, block
scalars, lines continued, WireGuard tunnels), with its note, is shown and
not counted.

The generator runs on the same files with an instance of every such
interface enabled, and its drop-ins (After= the unit, or before the
network) and notes (no fixed address, renamed away) must say the same.  The
hand-written layouts cover the rules by which netplan picks and merges its
files, the spellings that it takes, the renderer at each level, every type
that makes an interface, set-name, and the ways in which it refuses a
configuration.  The random ones are a fixed number from a seed that the
output shows, within a time bound (--seed repeats a run; --seed=clock draws
a new one); each disagreement is shown shrunk to a minimal layout."""

import argparse
import configparser
import fnmatch
import glob
import os
import random
import re
import subprocess
import sys
import tempfile
import time

from kit import namespaces, owners
from kit.results import Results
from kit.runner import Program, add_emulator_argument, require_emulator

FOLDERS = ("etc", "run", "lib")
WANTS = "/etc/systemd/system/multi-user.target.wants/"
TEMPLATE = "/usr/lib/systemd/system/nodemark@.service"
NETWORKD = "systemd-networkd.service"
NETWORK_MANAGER = "NetworkManager.service"
# The keyfile types of the devices that NetworkManager makes itself.
NM_MADE = {"bridge", "bond", "vlan", "ip-tunnel", "wireguard", "vrf", "vxlan", "dummy", "veth", "macvlan", "tun",
           "team"}
# The generator reads these besides /etc and /run, emptied for every layout.
GENERATOR_READS = ("/usr/lib/netplan", "/usr/lib/systemd/network", "/usr/lib/systemd/system",
                   "/usr/lib/NetworkManager", "/usr/local/lib/systemd/network")
MAC = "02:00:00:a1:b2:c3"


def instance_of(interface):
    """systemd-escape's instance of an interface name."""
    return "".join(c if c.isascii() and (c.isalnum() or c in "_.:") else "-" if c == "/" else
                   "".join("\\x%02x" % b for b in c.encode()) for c in interface)


# A layout: {"etc/NAME": text, ...}; a value may also be ("link", target),
# ("folder",) or ("mode", text, mode).
def write_layout(root, layout):
    for path, spec in layout.items():
        folder, _, name = path.partition("/")
        full = os.path.join(root, folder, "netplan", name)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        if isinstance(spec, str):
            spec = ("mode", spec, 0o600)
        if spec[0] == "link":
            os.symlink(spec[1], full)
        elif spec[0] == "folder":
            os.makedirs(full, exist_ok=True)
        else:
            with open(full, "wb") as f:
                f.write(spec[1].encode())
            os.chmod(full, spec[2])


def empty_tree(folder):
    if os.path.isdir(folder):
        namespaces.empty(folder)


def ini(path):
    """A systemd or keyfile INI file's groups: {group: {key: [values]}}."""
    groups, group = {}, None
    for line in open(path, errors="replace").read().splitlines():
        line = line.strip()
        if line.startswith("[") and line.endswith("]"):
            group = groups.setdefault(line[1:-1], {})
        elif "=" in line and group is not None and not line.startswith(("#", ";")):
            key, _, value = line.partition("=")
            group.setdefault(key.strip(), []).append(value.strip())
    return groups


class Truth:
    """What netplan wrote below its root, read for each interface."""

    def __init__(self, root, status, output):
        self.status, self.output = status, output
        self.netdevs, self.keyfiles, self.renames, self.rendered = {}, {}, [], {}
        self.written = sorted(os.path.relpath(p, root) for p in glob.glob(os.path.join(root, "run/**"), recursive=True)
                              if os.path.isfile(p) and not p.startswith(os.path.join(root, "run/netplan/")))
        for path in glob.glob(os.path.join(root, "run/systemd/network/*.netdev")):
            netdev = ini(path).get("NetDev", {})
            for name in netdev.get("Name", []):
                self.netdevs[name] = "MACAddress" in netdev
        for path in glob.glob(os.path.join(root, "run/NetworkManager/system-connections/*.nmconnection")):
            groups = ini(path)
            connection = groups.get("connection", {})
            for name in connection.get("interface-name", []):
                kind = connection.get("type", [""])[0]
                fixed = any("cloned-mac-address" in groups.get(g, {}) for g in ("ethernet", "802-3-ethernet"))
                self.keyfiles[name] = (kind, fixed)
        for path in glob.glob(os.path.join(root, "run/systemd/network/*.link")):
            groups = ini(path)
            match = groups.get("Match", {})
            for name in groups.get("Link", {}).get("Name", []):
                self.renames.append((name, match.get("OriginalName", []) if set(match) == {"OriginalName"} else []))
        for path in glob.glob(os.path.join(root, "run/udev/rules.d/*.rules")):
            for name in re.findall(r'\bNAME="([^"]*)"', open(path, errors="replace").read()):
                self.renames.append((name, []))

    def of(self, name):
        """(unit that makes it or None, its address fixed or None, renamed away)."""
        # What netplan wrote before a failure stays for the renderers.
        if not is_interface_name(name):
            return (None, None, False)
        if name in self.netdevs:
            return (NETWORKD, self.netdevs[name], False)
        if name in self.keyfiles and self.keyfiles[name][0] in NM_MADE:
            return (NETWORK_MANAGER, self.keyfiles[name][1], False)
        away = any(new != name and any(fnmatch.fnmatchcase(name, g) for g in " ".join(old).split())
                   for new, old in self.renames)
        return (None, None, away)


def is_interface_name(name):
    """Whether the kernel takes the name for a link: netplan writes files for
    others, which no renderer can make."""
    return 0 < len(name.encode()) < 16 and name not in (".", "..") and not re.search(r"[/:\s]", name)


def run_netplan(work, layout):
    root = os.path.join(work, "root")
    os.mkdir(root)
    namespaces.mount_tmpfs(root)
    try:
        write_layout(root, layout)
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C", "LD_LIBRARY_PATH": owners.library_path("netplan")}
        p = subprocess.run([owners.netplan_generate(), "--root-dir", root], env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace")
        truth = Truth(root, p.returncode, p.stdout)
        # What the renderers read of it, for the generator's reading of them.
        for folder in ("run/systemd/network", "run/NetworkManager/system-connections"):
            for path in sorted(glob.glob(os.path.join(root, folder, "*"))):
                with open(path, "rb") as f:
                    truth.rendered["/" + os.path.relpath(path, root)] = (f.read(), os.stat(path).st_mode & 0o777)
        return truth
    finally:
        namespaces.umount(root)


DROP_IN = "nodemark@%s.service.d/50-nodemark.conf"
# What nodemark.8 says the generator does not read as libyaml would, where
# it takes nothing of netplan's files and says so: the interfaces are then
# left undecided, as NICs, and shown, not counted as disagreements.
UNDECIDED = re.compile(r"cannot read the file as netplan does \((an anchor or an alias|a tag|a block scalar|"
                       r"a complex key|a WireGuard tunnel[^)]*|[^)]*continued on the next line|[^)]*over lines\?)\)")
NO_ADDRESS = re.compile(r"^nodemark-generator: (\S+) has no (?:\S+ in |fixed address at start)", re.M)
RENAMED_AWAY = re.compile(r"^nodemark-generator: (\S+) is renamed\b", re.M)


def place_rendered(rendered):
    for path, (data, mode) in rendered.items():
        namespaces.write_file(path, data, mode)


def run_generator(generator, names, work):
    """The generator's decisions on the files in place, with an instance of
    each name enabled: {name: (unit or None, address fixed or None, renamed
    away)}, and what went amiss."""
    os.makedirs(WANTS)
    for name in names:
        os.symlink(TEMPLATE, WANTS + "nodemark@%s.service" % instance_of(name))
    out = tempfile.mkdtemp(dir=work)
    open("/dev/kmsg", "w").close()
    status, stdout, stderr = generator.run([out, out, out], env={"PATH": "/nonexistent"})
    notes = namespaces.read_file("/dev/kmsg").decode(errors="replace").replace("<5>", "")
    problems = [] if (status, stdout, stderr) == (0, b"", b"") else [
        "the generator: status %d, %r %r" % (status, stdout, stderr)]
    loose, away = set(NO_ADDRESS.findall(notes)), set(RENAMED_AWAY.findall(notes))
    decisions = {}
    for name in names:
        text = namespaces.read_file(os.path.join(out, DROP_IN % instance_of(name)))
        if text is None:
            problems.append("no drop-in for nodemark@%s.service" % instance_of(name))
            continue
        after = re.search(rb"^\[Unit\]\nAfter=(\S+)\n", text, re.M)
        unit = after.group(1).decode() if after else None
        if unit is None and not re.search(rb"^Before=network-pre\.target", text, re.M):
            problems.append("nodemark@%s.service: neither after a unit nor before the network: %r"
                            % (instance_of(name), text))
        decisions[name] = (unit, (name not in loose) if unit else None, name in away)
    return decisions, problems, notes


def describe(decision):
    unit, fixed, away = decision
    if unit is None:
        return "a NIC's" + (", renamed away" if away else "")
    return "made by %s, address %s" % (unit, "fixed" if fixed else "not fixed")


def show(layout):
    lines = []
    for path, spec in sorted(layout.items()):
        if isinstance(spec, str):
            lines.append("  ==> %s <==" % path)
            lines += ["  " + l for l in spec.splitlines()]
        elif spec[0] == "mode":
            lines.append("  ==> %s (mode %o) <==" % (path, spec[2]))
            lines += ["  " + l for l in spec[1].splitlines()]
        else:
            lines.append("  ==> %s: %s" % (path, " ".join(spec)))
    return lines


WORD = re.compile(r"[A-Za-z][A-Za-z0-9_.-]*")
QUOTED = re.compile(r"[\"']([A-Za-z][A-Za-z0-9_.:-]*)[\"']")
# Words of the layouts that name no interface: netplan's keys and values.
KEYWORDS = {"network", "version", "renderer", "networkd", "NetworkManager", "ethernets", "bridges", "bonds", "vlans",
            "tunnels", "vrfs", "wifis", "modems", "nm-devices", "dummy-devices", "virtual-ethernets", "match",
            "name", "macaddress", "set-name", "interfaces", "id", "link", "mode", "local", "remote", "table", "dhcp4",
            "dhcp6", "true", "false", "yes", "no", "on", "off", "gre", "ipip", "sit", "vxlan", "wireguard",
            "parameters", "stp", "optional", "mtu", "peer", "access-points", "addresses", "driver", "key", "keys",
            "private", "null", "openvswitch", "wakeonlan", "critical", "accept-ra", "gretap", "ip6gre", "vti",
            "isatap", "ip6ip6", "ipip6", "keys", "ssid", "password", "balance-rr", "active-backup", "link-local",
            "ipv4", "ipv6", "nameservers", "search", "routes", "to", "via", "default", "emit-lldp", "nm"}


def names_in(layout):
    """Every word of the layout that could name an interface."""
    words = set()
    for spec in layout.values():
        text = spec if isinstance(spec, str) else spec[1] if spec[0] == "mode" else ""
        text = re.sub(r"#.*", "", text)
        for word in WORD.findall(text) + QUOTED.findall(text):
            if word not in KEYWORDS and not re.fullmatch(r"[0-9a-fA-F]{2}", word):
                words.add(word)
    return sorted(words)


def empty_folders():
    for folder in ("/etc", "/run") + GENERATOR_READS:
        empty_tree(folder)


def compare(generator, layout, names=None, show_notes=True):
    """The disagreements over one layout, each a line; show_notes: print
    what is not counted as one."""
    names = names_in(layout) if names is None else names
    empty_folders()
    with tempfile.TemporaryDirectory() as work:
        truth = run_netplan(work, layout)
        # Its root alone: what it writes elsewhere the generator would read
        # (/run/mount is mount(8)'s, for the root's tmpfs).
        outside = [p for folder in ("/etc", "/run") + GENERATOR_READS for p in namespaces.snapshot(folder)
                   if not p.startswith("/run/mount")]
        write_layout("/", layout)
        decisions, problems, notes = run_generator(generator, names, work)
        # Whether a made interface's address is fixed is the renderer's
        # matter: a VLAN takes its parent's, NetworkManager sets a bridge's
        # cloned-mac-address only once it is up.  The generator's readings of
        # .netdev files and keyfiles, which the differential tests against
        # systemd-networkd and NetworkManager judge, say it of what netplan
        # wrote.
        empty_folders()
        place_rendered(truth.rendered)
        rendered, rendered_problems, _ = run_generator(generator, names, work)
    problems += ["on netplan's own files: " + p for p in rendered_problems]
    if outside:
        problems.append("netplan wrote outside its root: %s" % outside)
    undecided = UNDECIDED.search(notes)
    for name in names:
        if name not in decisions:
            continue
        expected, got = truth.of(name), decisions[name]
        if expected[0] is not None and name in rendered:
            if rendered[name][0] is None:
                # The renderer refuses what netplan wrote for it (a setting
                # that the link's kind cannot take, as the networkd test shows).
                if show_notes:
                    print("# %s: netplan writes what %s would make, which refuses it" % (name, expected[0]))
                expected = (None, None, expected[2])
            elif rendered[name][0] != expected[0]:
                problems.append("%s: netplan writes what %s makes; the generator's reading of those files: %s"
                                % (name, expected[0], describe(rendered[name])))
            else:
                expected = (expected[0], rendered[name][1], expected[2])
        if expected != got and got[0] is None and undecided:
            if show_notes:
                    print("# %s: left undecided by the generator (%s), where netplan: %s" % (
                    name, undecided.group(1), describe(expected)))
        elif expected != got:
            problems.append("%s: netplan%s: %s; the generator: %s" % (
                name, " (refused: status %d)" % truth.status if truth.status else "", describe(expected),
                describe(got)))
    if problems:
        problems += ["the layout:"] + show(layout) + ["netplan said:"] + [
            "  " + l for l in truth.output.splitlines()[:6]] + ["netplan wrote: " + " ".join(truth.written)] + [
            "the generator's notes:"] + ["  " + l for l in notes.splitlines()]
    return problems


def yaml(*lines):
    return "".join(line + "\n" for line in lines)


def net(*lines):
    """A block YAML file: network: and the lines indented below it."""
    return yaml("network:", "  version: 2", *("  " + l for l in lines))


CORPUS = {
    # Which files netplan reads.
    "the three folders": {
        "etc/10-fa.yaml": net("bridges:", "  fa0: {macaddress: %s}" % MAC),
        "run/10-fb.yaml": net("bridges:", "  fb0: {}"),
        "lib/10-fc.yaml": net("bonds:", "  fc0: {macaddress: %s}" % MAC)},
    "only *.yaml files, not hidden ones, not below a folder": {
        "etc/fd.yml": net("bridges:", "  fd0: {}"),
        "etc/fe.yaml~": net("bridges:", "  fe0: {}"),
        "etc/ff.YAML": net("bridges:", "  ff0: {}"),
        "etc/.fg.yaml": net("bridges:", "  fg0: {}"),
        "etc/sub/fh.yaml": net("bridges:", "  fh0: {}"),
        "etc/fi.yaml.bak": net("bridges:", "  fi0: {}"),
        "run/fj": net("bridges:", "  fj0: {}"),
        "lib/.yaml": net("bridges:", "  fk0: {}"),
        "etc/fl.yaml": net("bridges:", "  fl0: {}")},
    "a link to a file below a folder": {
        "etc/fm.yaml": ("link", "kept/fm"), "etc/kept/fm": net("bridges:", "  fm0: {}")},
    "a dangling link": {"etc/fn.yaml": ("link", "../nowhere.yaml"), "etc/fo.yaml": net("bridges:", "  fo0: {}")},
    "a folder named .yaml": {"etc/fp.yaml": ("folder",), "etc/fq.yaml": net("bridges:", "  fq0: {}")},
    "a file that others may read": {"etc/fr.yaml": ("mode", net("bridges:", "  fr0: {}"), 0o644)},
    "an empty file, a comment alone": {"etc/fs.yaml": "", "etc/ft.yaml": "# nothing\n",
                                       "etc/fu.yaml": net("bridges:", "  fu0: {}")},
    # Shadowing by file name: /run over /etc over /lib.
    "the same name in /run and /etc: /run's": {
        "run/20-sa.yaml": net("bridges:", "  sa0: {}"), "etc/20-sa.yaml": net("bridges:", "  sa1: {}"),
        "lib/20-sa.yaml": net("bridges:", "  sa2: {}")},
    "the same name in /etc and /lib: /etc's": {
        "etc/20-sb.yaml": net("bonds:", "  sb0: {}"), "lib/20-sb.yaml": net("bridges:", "  sb1: {}")},
    "the same name in /run and /lib: /run's": {
        "run/20-sc.yaml": net("bridges:", "  sc0: {}"), "lib/20-sc.yaml": net("bridges:", "  sc1: {}")},
    "an empty file shadows": {"run/20-sd.yaml": "", "etc/20-sd.yaml": net("bridges:", "  sd0: {}")},
    "a shadowed file that netplan would refuse": {
        "etc/20-se.yaml": net("bridges:", "  se0: {}"), "lib/20-se.yaml": "network: [\n"},
    # The merge: by file name across folders; a later definition updates.
    "a later file updates a device: its macaddress": {
        "etc/10-ma.yaml": net("bridges:", "  ma0: {}", "  ma1: {macaddress: %s}" % MAC),
        "lib/20-ma.yaml": net("bridges:", "  ma0: {macaddress: %s}" % MAC)},
    "the order is by name, not by folder": {
        "run/10-mb.yaml": net("bridges:", "  mb0: {renderer: NetworkManager}"),
        "lib/20-mb.yaml": net("bridges:", "  mb0: {renderer: networkd}"),
        "lib/10-mc.yaml": net("bridges:", "  mc0: {renderer: networkd}"),
        "etc/30-mc.yaml": net("bridges:", "  mc0: {renderer: NetworkManager}")},
    "a device's renderer kept by a later file that gives none": {
        "etc/10-md.yaml": net("bonds:", "  md0: {renderer: NetworkManager}"),
        "etc/20-md.yaml": net("bonds:", "  md0: {macaddress: %s}" % MAC)},
    # The renderer: the device's, the type's, the global one, networkd.
    "the global renderer": {"etc/re.yaml": net("renderer: NetworkManager", "bridges:", "  re0: {}", "bonds:",
                                               "  re1: {macaddress: %s}" % MAC)},
    "the global renderer after the devices": {"etc/rf.yaml": net("bridges:", "  rf0: {}",
                                                                 "renderer: NetworkManager")},
    "a type's renderer": {"etc/rg.yaml": net("bridges:", "  renderer: NetworkManager", "  rg0: {}", "bonds:",
                                             "  rg1: {}")},
    "a type's renderer after its devices": {"etc/rh.yaml": net("bridges:", "  rh0: {}", "  renderer: NetworkManager",
                                                               "  rh1: {}")},
    "a device's renderer over the type's and the global one": {
        "etc/ri.yaml": net("renderer: NetworkManager", "bridges:", "  renderer: networkd",
                           "  ri0: {renderer: NetworkManager}", "  ri1: {}", "bonds:", "  ri2: {renderer: networkd}",
                           "  ri3: {}")},
    "the global renderer of one file, devices of another": {
        "etc/10-rj.yaml": net("renderer: NetworkManager", "bridges:", "  rj0: {}"),
        "etc/20-rj.yaml": net("bridges:", "  rj1: {}")},
    "the global renderer of a later file": {
        "etc/10-rk.yaml": net("bridges:", "  rk0: {}"),
        "etc/20-rk.yaml": net("renderer: NetworkManager", "bridges:", "  rk1: {}")},
    "a later file's global renderer back to networkd": {
        "etc/10-rl.yaml": net("renderer: NetworkManager", "bridges:", "  rl0: {}"),
        "etc/20-rl.yaml": net("renderer: networkd", "bonds:", "  rl1: {}")},
    "a type's renderer in a later file": {
        "etc/10-rm.yaml": net("bridges:", "  rm0: {}"),
        "etc/20-rm.yaml": net("bridges:", "  renderer: NetworkManager", "  rm1: {}")},
    "renderers' spellings": {"etc/rn.yaml": net("bridges:", "  rn0: {renderer: \"NetworkManager\"}",
                                                "  rn1: {renderer: 'NetworkManager'}", "  rn2: {renderer: networkd}")},
    "a renderer of null": {"etc/rs.yaml": net("bridges:", "  rs0: {renderer: }")},
    "the type's renderer of one file, the device updated in another": {
        "etc/10-rt.yaml": net("bridges:", "  renderer: NetworkManager", "  rt0: {}"),
        "etc/20-rt.yaml": net("bridges:", "  renderer: networkd", "  rt0: {macaddress: \"%s\"}" % MAC)},
    "a global renderer in a shadowed file": {
        "lib/10-ru.yaml": net("renderer: NetworkManager"), "etc/10-ru.yaml": net("bridges:", "  ru0: {}")},
    "a global renderer alone in /run": {"run/05-rv.yaml": net("renderer: NetworkManager"),
                                        "lib/50-rv.yaml": net("bonds:", "  rv0: {}")},
    "a renderer that netplan does not know: networkmanager": {
        "etc/ro.yaml": net("bridges:", "  ro0: {renderer: networkmanager}")},
    "a renderer that netplan does not know: NM": {"etc/rp.yaml": net("renderer: NM", "bridges:", "  rp0: {}")},
    "a renderer that netplan does not know: sriov on a bridge": {
        "etc/rq.yaml": net("bridges:", "  rq0: {renderer: sriov}")},
    "a renderer that netplan does not know, in a type": {
        "etc/rr.yaml": net("bonds:", "  renderer: NetworkD", "  rr0: {}")},
    # Every type that makes an interface, with each renderer.
    "bridges, bonds, VLANs, tunnels and VRFs of networkd": {
        "etc/ta.yaml": net("ethernets:", "  ta9: {}", "bridges:", "  ta0: {interfaces: [ta9]}",
                           "  ta1: {macaddress: %s}" % MAC, "bonds:", "  ta2: {}", "  ta3: {macaddress: %s}" % MAC,
                           "vlans:", "  ta4: {id: 4, link: ta9}", "  ta5: {id: 5, link: ta9, macaddress: %s}" % MAC,
                           "tunnels:", "  ta6: {mode: gre, local: 192.0.2.1, remote: 192.0.2.2}",
                           "  ta7: {mode: gretap, local: 192.0.2.1, remote: 192.0.2.2, macaddress: %s}" % MAC,
                           "vrfs:", "  ta8: {table: 8}")},
    "bridges, bonds, VLANs, tunnels and VRFs of NetworkManager": {
        "etc/tc.yaml": net("renderer: NetworkManager", "ethernets:", "  tc9: {}", "bridges:",
                           "  tc0: {interfaces: [tc9]}", "  tc1: {macaddress: %s}" % MAC, "bonds:", "  tc2: {}",
                           "  tc3: {macaddress: %s}" % MAC, "vlans:", "  tc4: {id: 4, link: tc9}",
                           "  tc5: {id: 5, link: tc9, macaddress: %s}" % MAC,
                           "tunnels:", "  tc6: {mode: gre, local: 192.0.2.1, remote: 192.0.2.2}",
                           "  tc7: {mode: gre, local: 192.0.2.3, remote: 192.0.2.4, macaddress: %s}" % MAC,
                           "vrfs:", "  tc8: {table: 8}")},
    "a VRF's macaddress": {"etc/tb.yaml": net("vrfs:", "  tb8: {table: 9, macaddress: %s}" % MAC)},
    "tunnels of every mode": {
        "etc/tu.yaml": net("tunnels:", *["  tu%d: {mode: %s, local: %s, remote: %s}" % (i, m, l, r) for i, (m, l, r) in
                                         enumerate((("ipip", "192.0.2.1", "192.0.2.2"), ("sit", "192.0.2.1", "192.0.2.2"),
                                                    ("vti", "192.0.2.1", "192.0.2.2"),
                                                    ("ip6gre", "2001:db8::1", "2001:db8::2"),
                                                    ("ip6ip6", "2001:db8::1", "2001:db8::2"),
                                                    ("vti6", "2001:db8::1", "2001:db8::2"),
                                                    ("ip6gretap", "2001:db8::1", "2001:db8::2"),
                                                    ("ipip6", "2001:db8::1", "2001:db8::2")))])},
    "an ISATAP tunnel, which networkd cannot make": {
        "etc/tt.yaml": net("tunnels:", "  tt0: {mode: isatap, local: 192.0.2.1, remote: 192.0.2.2}")},
    "an ISATAP tunnel of NetworkManager": {
        "etc/ts.yaml": net("tunnels:", "  ts0: {mode: isatap, local: 192.0.2.1, remote: 192.0.2.2, "
                           "renderer: NetworkManager}")},
    "a VXLAN": {"etc/tw0.yaml": net("tunnels:", "  tw1: {mode: vxlan, id: 7, remote: 192.0.2.2, local: 192.0.2.1}",
                                    "  tw2: {mode: vxlan, id: 8, macaddress: \"%s\"}" % MAC)},
    "a WireGuard tunnel": {
        "etc/tv.yaml": net("tunnels:",
                           "  tv1:", "    mode: wireguard", "    key: YSBmaXh0dXJlIGtleSBvZiB0aGlydHktdHdvIGJ5dGU=",
                           "    port: 51820", "    peers:",
                           "      - keys: {public: cGVlcidzIGtleSBmb3IgdGhlIGZpeHR1cmUsIDMyIGI=}",
                           "        allowed-ips: [192.0.2.0/24]")},
    "tunnels without Ethernet given a macaddress": {
        "etc/tm.yaml": net("tunnels:", "  tm0: {mode: gre, local: 192.0.2.1, remote: 192.0.2.2, macaddress: \"%s\"}" % MAC,
                           "  tm1: {mode: ip6ip6, local: 2001:db8::1, remote: 2001:db8::2, macaddress: \"%s\"}" % MAC,
                           "  tm2: {mode: ip6gretap, local: 2001:db8::3, remote: 2001:db8::4, macaddress: \"%s\"}"
                           % MAC, "  tm3: {mode: sit, local: 192.0.2.3, remote: 192.0.2.4, macaddress: \"%s\", "
                           "renderer: NetworkManager}" % MAC)},
    "tunnels' addresses of the wrong family, or none": {
        "etc/tn.yaml": net("tunnels:", "  tn5: {mode: ipip, local: 2001:db8::1, remote: 192.0.2.2}")},
    "a tunnel's remote missing": {"etc/to.yaml": net("tunnels:", "  to0: {mode: vti6, local: 2001:db8::1}")},
    "a tunnel's address with a prefix": {"etc/tp.yaml": net("tunnels:",
                                                            "  tp0: {mode: gre, local: 192.0.2.1/24, remote: 192.0.2.2}")},
    "a tunnel's mode in capitals": {"etc/tq.yaml": net("tunnels:", "  tq0: {mode: GRE, local: 192.0.2.1, "
                                                                   "remote: 192.0.2.2}")},
    "a VXLAN without id": {
        "etc/tr.yaml": net("tunnels:", "  tr0: {mode: vxlan}")},
    "a VXLAN's id 0": {"etc/tr1.yaml": net("tunnels:", "  tr1: {mode: vxlan, id: 0}")},
    "a VXLAN's id out of range": {"etc/tr2.yaml": net("tunnels:", "  tr2: {mode: vxlan, id: 16777216}")},
    "a VXLAN of mixed families": {"etc/tr3.yaml": net("tunnels:", "  tr3: {mode: vxlan, id: 3, local: 2001:db8::1, "
                                                                  "remote: 192.0.2.1}")},
    "a GRETAP tunnel of NetworkManager": {"etc/tr4.yaml": net("tunnels:", "  tr4: {mode: gretap, local: 192.0.2.1, "
                                                                         "remote: 192.0.2.2, renderer: NetworkManager}")},
    "a modem of networkd, which netplan writes up to": {
        "etc/10-tr5.yaml": net("bonds:", "  tr7: {}", "modems:", "  tr5: {apn: fixture}", "bridges:", "  tr6: {}"),
        "etc/20-tr5.yaml": net("bridges:", "  tr8: {}", "  tr7: {macaddress: \"%s\"}" % MAC)},
    "dummy devices, which netplan 0.106 does not know": {"etc/tw.yaml": net("dummy-devices:", "  tw0: {}")},
    "virtual ethernets, which netplan 0.106 does not know": {
        "etc/tx.yaml": net("virtual-ethernets:", "  tx0: {peer: tx1}", "  tx1: {peer: tx0}")},
    "ethernets and Wi-Fi are no device netplan makes": {
        "etc/ty.yaml": net("ethernets:", "  ty0: {macaddress: %s}" % MAC, "  ty1: {renderer: NetworkManager}",
                           "wifis:", "  ty2:", "    renderer: NetworkManager", "    access-points:",
                           "      \"fixture\": {password: \"a fixture secret\"}")},
    "a VLAN of a bridge": {"etc/tz.yaml": net("bridges:", "  tz0: {}", "vlans:", "  tz1: {id: 7, link: tz0}")},
    # set-name with match.
    "set-name by name and by address": {
        "etc/na.yaml": net("ethernets:", "  na0:", "    match: {name: na1}", "    set-name: na2", "  na3:",
                           "    match: {macaddress: \"02:00:00:00:00:0a\"}", "    set-name: na4",
                           "  na5:", "    match: {name: na6, macaddress: \"02:00:00:00:00:0b\"}",
                           "    set-name: na7")},
    "set-name by a name glob": {"etc/nb.yaml": net("ethernets:", "  nb0:", "    match: {name: \"nb1*\"}",
                                                   "    set-name: nb2")},
    "set-name of NetworkManager": {
        "etc/nc.yaml": net("renderer: NetworkManager", "ethernets:", "  nc0:", "    match: {name: nc1}",
                           "    set-name: nc2")},
    "set-name without match": {"etc/nd.yaml": net("ethernets:", "  nd0: {set-name: nd1}")},
    "a bridge over a renamed NIC": {
        "etc/ne.yaml": net("ethernets:", "  ne0:", "    match: {name: ne1}", "    set-name: ne2", "bridges:",
                           "  ne3: {interfaces: [ne0]}")},
    "set-name by driver": {"etc/nf.yaml": net("ethernets:", "  nf0:", "    match: {driver: e1000}",
                                              "    set-name: nf1")},
    "set-name to the name it matches": {"etc/ng.yaml": net("ethernets:", "  ng0:", "    match: {name: ng1}",
                                                          "    set-name: ng1")},
    "set-name in a later file, and a VLAN of the renamed NIC": {
        "etc/10-nh.yaml": net("ethernets:", "  nh0:", "    match: {name: nh1}"),
        "etc/20-nh.yaml": net("ethernets:", "  nh0: {set-name: nh2}", "vlans:", "  nh3: {id: 3, link: nh0}")},
    "set-name to a bridge's name": {"etc/ni.yaml": net("ethernets:", "  ni0:", "    match: {name: ni1}",
                                                       "    set-name: ni2", "bridges:", "  ni2: {}")},
    "two ethernets renamed to one name": {"etc/nj.yaml": net("ethernets:", "  nj0:", "    match: {name: nj1}",
                                                             "    set-name: nj3", "  nj2:", "    match: {name: nj4}",
                                                             "    set-name: nj3")},
    "an ethernet's ID named by a bridge, and renamed": {
        "etc/nk.yaml": net("ethernets:", "  nk0:", "    match: {name: nk0}", "    set-name: nk1", "bridges:",
                           "  nk2: {interfaces: [nk0], macaddress: \"%s\"}" % MAC)},
    "a dash in a name, and other bytes": {"etc/nl.yaml": net("bridges:", "  br-nl0: {}", "  nl_1: {}", "  nl.2: {}",
                                                             "  \"nl:3\": {}")},
    # macaddress: its spellings.
    "macaddress in each quoting": {
        "etc/aa.yaml": net("bridges:", "  aa0: {macaddress: 02:00:00:a1:b2:c3}",
                           "  aa1: {macaddress: \"02:00:00:a1:b2:c3\"}", "  aa2: {macaddress: '02:00:00:A1:B2:C3'}",
                           "  aa4:", "    macaddress:   \"02:00:00:a1:b2:c3\"   # a comment")},
    "macaddress as a block scalar": {"etc/an.yaml": net("bridges:", "  aa3:", "    macaddress: >-",
                                                        "      02:00:00:a1:b2:c3")},
    "macaddress that netplan refuses: dashes": {"etc/ab.yaml": net("bridges:", "  ab0: {macaddress: 02-00-00-a1-b2-c3}")},
    "macaddress that netplan refuses: five bytes": {"etc/ac.yaml": net("bridges:", "  ac0: {macaddress: \"02:00:00:a1:b2\"}")},
    "macaddress that netplan refuses: a word": {"etc/ad.yaml": net("bonds:", "  ad0: {macaddress: random}")},
    "macaddress that netplan refuses: one digit": {"etc/ae.yaml": net("bonds:", "  ae0: {macaddress: 2:0:0:a1:b2:c3}")},
    "macaddress: empty": {"etc/af.yaml": net("bridges:", "  af0: {macaddress: \"\"}")},
    "macaddress: a multicast one": {"etc/ag.yaml": net("bridges:", "  ag0: {macaddress: \"03:00:00:a1:b2:c3\"}")},
    "macaddress: null": {"etc/ah.yaml": net("bridges:", "  ah0: {macaddress: ~}")},
    "macaddress: twenty bytes": {"etc/ai.yaml": net("bonds:", "  ai0: {macaddress: \"%s\"}" % ":".join(["02"] + ["a1"] * 19))},
    "macaddress: twenty bytes, of NetworkManager": {"etc/ai1.yaml": net(
        "renderer: NetworkManager", "bridges:", "  ai1: {macaddress: \"%s\"}" % ":".join(["02"] + ["a1"] * 19))},
    "macaddress: permanent and random, which netplan 0.106 refuses": {"etc/aj.yaml": net("bridges:", "  aj0: {macaddress: permanent}"),
                                              "etc/ak.yaml": net("ethernets:", "  aj1: {macaddress: random}")},
    "macaddress of a NetworkManager VLAN, in a later file": {
        "etc/10-al.yaml": net("ethernets:", "  al9: {}", "vlans:", "  al0: {id: 2, link: al9, renderer: NetworkManager}"),
        "run/20-al.yaml": net("vlans:", "  al0: {macaddress: \"%s\"}" % MAC)},
    "macaddress as a number": {"etc/am.yaml": net("bridges:", "  am0: {macaddress: 12}")},
    # YAML's styles.
    "flow style throughout": {"etc/ya.yaml": "{network: {version: 2, bridges: {ya0: {}, ya1: {macaddress: \"%s\"}}, "
                                             "bonds: {ya2: {renderer: NetworkManager}}}}\n" % MAC},
    "a %YAML directive without a document start": {"etc/yba.yaml": "%YAML 1.1\n" + net("bridges:", "  yba0: {}")},
    "a %YAML directive of version 1.2": {"etc/ybb.yaml": "%YAML 1.2\n---\n" + net("bridges:", "  ybb0: {}")},
    "a %YAML directive of version 1.3": {"etc/ybc.yaml": "%YAML 1.3\n---\n" + net("bridges:", "  ybc0: {}")},
    "a %YAML directive twice": {"etc/ybd.yaml": "%YAML 1.1\n%YAML 1.1\n---\n" + net("bridges:", "  ybd0: {}")},
    "a document start and end, comments, blank lines": {
        "etc/yb.yaml": "%YAML 1.1\n---\n# comment\nnetwork:   # trailing\n\n  version: 2\n  bridges:\n"
                       "    # yb9: {}\n    yb0: {} # a bridge\n...\n"},
    "quoted keys": {"etc/yc.yaml": "\"network\":\n  'version': 2\n  \"bridges\":\n    'yc0': {}\n    \"yc1\": {}\n"},
    "tabs are no indentation": {"etc/yd.yaml": "network:\n\tbridges:\n\t\tyd0: {}\n"},
    "a YAML error": {"etc/ye.yaml": "network:\n  bridges:\n    ye0: {\n"},
    "a YAML error in one file refuses all": {
        "etc/10-yf.yaml": net("bridges:", "  yf0: {}"), "etc/20-yf.yaml": "network: bridges: yf1\n"},
    "two documents": {"etc/yg.yaml": net("bridges:", "  yg0: {}") + "---\n" + net("bridges:", "  yg1: {}")},
    "an anchor and an alias": {"etc/yh.yaml": net("bridges:", "  yh0: &common {macaddress: \"%s\"}" % MAC,
                                                  "  yh1: *common")},
    "a key given twice": {"etc/yi.yaml": net("bridges:", "  yi0: {}", "  yi0: {macaddress: \"%s\"}" % MAC)},
    "the byte order mark": {"etc/yj.yaml": "\ufeff" + net("bridges:", "  yj0: {}")},
    "CRLF lines": {"etc/yk.yaml": net("bridges:", "  yk0: {}").replace("\n", "\r\n")},
    "booleans in each spelling": {
        "etc/yl.yaml": net("bridges:", *["  yl%d: {dhcp4: %s, parameters: {stp: %s}}" % (i, b, b) for i, b in
                                         enumerate(("true", "false", "yes", "no", "on", "off", "y", "n", "True",
                                                    "\"true\"", "'no'"))])},
    "a boolean that netplan refuses": {"etc/ym.yaml": net("bridges:", "  ym0: {dhcp4: maybe}")},
    "a boolean of 1": {"etc/ym1.yaml": net("bonds:", "  ym1: {critical: 1}")},
    "a boolean of capitals": {"etc/ym2.yaml": net("bonds:", "  ym2: {optional: YES, accept-ra: N}")},
    "a bridge parameter's boolean that netplan refuses": {"etc/ym3.yaml": net("bridges:",
                                                                              "  ym3: {parameters: {stp: maybe}}")},
    "a boolean given a list": {"etc/ym4.yaml": net("bridges:", "  ym4: {dhcp6: [yes]}")},
    "addresses of each family, and with a label": {"etc/ym5.yaml": net(
        "bridges:", "  ym5: {addresses: [10.0.0.1/24, \"2001:db8::1/64\"]}", "  ym6:", "    addresses:",
        "      - 10.0.0.2/8:", "          label: ym6a")},
    "an address with a prefix too long": {"etc/ym7.yaml": net("bridges:", "  ym7: {addresses: [10.0.0.1/33]}")},
    "an address that is no address": {"etc/ym8.yaml": net("bridges:", "  ym8: {addresses: [banana/24]}")},
    "addresses that are no list": {"etc/ym9.yaml": net("bridges:", "  ym9: {addresses: 10.0.0.1/24}")},
    "the version other than 2": {"etc/yn.yaml": "network:\n  version: 1\n  bridges:\n    yn0: {}\n"},
    "no network key": {"etc/yo.yaml": "bridges:\n  yo0: {}\n"},
    "a list where a mapping goes": {"etc/yp.yaml": "network:\n  bridges:\n    - yp0\n"},
    "network: null, and a file of another": {"etc/10-yq.yaml": "network:\n", "etc/20-yq.yaml": net("bridges:", "  yq0: {}")},
    # What netplan refuses: sections, keys, values, references.
    "an unknown top-level key": {"etc/va.yaml": net("bridges:", "  va0: {}", "whatever: 1")},
    "an unknown key of a device": {"etc/vb.yaml": net("bridges:", "  vb0: {colour: blue}")},
    "an unknown key in a later file refuses all": {
        "etc/10-vc.yaml": net("bridges:", "  vc0: {}"), "lib/20-vc.yaml": net("bonds:", "  vc1: {speed: 3}")},
    "a VLAN without id": {"etc/vd.yaml": net("ethernets:", "  vd9: {}", "vlans:", "  vd0: {link: vd9}")},
    "a VLAN without link": {"etc/ve.yaml": net("vlans:", "  ve0: {id: 5}")},
    "a VLAN of an undefined link": {"etc/vf.yaml": net("vlans:", "  vf0: {id: 5, link: vf9}")},
    "a VLAN id out of range": {"etc/vg.yaml": net("ethernets:", "  vg9: {}", "vlans:", "  vg0: {id: 4095, link: vg9}")},
    "a bridge member that is undefined": {"etc/vh.yaml": net("bridges:", "  vh0: {interfaces: [vh9]}")},
    "a bond member defined in a later file": {
        "etc/10-vi.yaml": net("bonds:", "  vi0: {interfaces: [vi9]}"), "etc/20-vi.yaml": net("ethernets:", "  vi9: {}")},
    "a device ID's type changed in a later file": {
        "etc/10-vj.yaml": net("bridges:", "  vj0: {}"), "etc/20-vj.yaml": net("bonds:", "  vj0: {}")},
    "a device ID of two types in one file": {"etc/vk.yaml": net("bridges:", "  vk0: {}", "bonds:", "  vk0: {}")},
    "a tunnel without mode": {"etc/vl.yaml": net("tunnels:", "  vl0: {local: 192.0.2.1, remote: 192.0.2.2}")},
    "a tunnel of an unknown mode": {"etc/vm.yaml": net("tunnels:", "  vm0: {mode: pigeon, remote: 192.0.2.2}")},
    "a VRF without table": {"etc/vn.yaml": net("vrfs:", "  vn0: {}")},
    "an interface name of fifteen characters": {"etc/vo.yaml": net("bridges:", "  vo0123456789abc: {}")},
    "a member of two bridges": {"etc/vp.yaml": net("ethernets:", "  vp9: {}", "bridges:", "  vp0: {interfaces: [vp9]}",
                                                   "  vp1: {interfaces: [vp9]}")},
    "a wifi without access points": {"etc/vq.yaml": net("wifis:", "  vq0: {}", "bridges:", "  vq1: {}")},
    "an address that netplan refuses": {"etc/vr.yaml": net("bridges:", "  vr0: {addresses: [10.0.0.1]}")},
    "a modem beside a bridge": {"etc/vs.yaml": net("modems:", "  vs0: {apn: fixture, renderer: NetworkManager}", "bridges:", "  vs1: {}")},
    "nm-devices beside a bridge": {"etc/vt.yaml": net("nm-devices:", "  vt0:", "    renderer: NetworkManager",
                                                      "    networkmanager:", "      name: vt0", "      passthrough:",
                                                      "        connection.type: ethernet",
                                                      "        connection.interface-name: vt2",
                                                      "bridges:", "  vt1: {}")},
}


# The random layouts: files in the three folders from a few names, each
# with devices of every type from a few IDs, so that files shadow and
# update one another.
FILE_NAMES = ("10-a.yaml", "20-b.yaml", "30-c.yaml")
TYPES = ("ethernets", "bridges", "bonds", "vlans", "tunnels", "vrfs")
IDS = {"ethernets": ("en0", "en1"), "bridges": ("br0", "br1"), "bonds": ("bo0",), "vlans": ("vl0", "vl1"),
       "tunnels": ("tn0",), "vrfs": ("vr0",)}
RENDERERS = ("networkd", "NetworkManager", "\"NetworkManager\"", "'networkd'")
MACS = ("02:00:00:a1:b2:c3", "\"02:00:00:A1:B2:C4\"", "'02:00:00:a1:b2:c5'", "02:00:00:a1:b2:c3   # its own",
        "\"%s\"" % ":".join(["02"] + ["a1"] * 19))
TUNNEL_MODES = ("gre", "ipip", "sit", "vti", "gretap", "isatap", "ip6gre", "ip6gretap", "ip6ip6", "vti6", "vxlan")
V6_MODES = ("ip6gre", "ip6gretap", "ip6ip6", "vti6")


def random_device(rnd, kind, name, ethernets):
    """A device's keys; now and then one that netplan refuses."""
    keys = {}
    if rnd.random() < 0.3:
        keys["renderer"] = rnd.choice(RENDERERS)
    # A VRF has no macaddress, nor dhcp4, for netplan.
    if rnd.random() < (0.02 if kind == "vrfs" else 0.4):
        keys["macaddress"] = rnd.choice(MACS)
    if kind == "ethernets" and rnd.random() < 0.4:
        keys["match"] = rnd.choice(("{name: %s}" % rnd.choice(("en5", "en6", "\"en*\"")),
                                    "{macaddress: \"02:00:00:00:00:01\"}"))
        keys["set-name"] = rnd.choice(("lan0", "lan1"))
    if kind in ("bridges", "bonds") and rnd.random() < 0.25:
        keys["interfaces"] = "[%s]" % rnd.choice(ethernets)
    if kind == "vlans":
        if rnd.random() < 0.95:
            keys["id"] = str(rnd.randrange(1, 10))
        if rnd.random() < 0.95:
            keys["link"] = rnd.choice(ethernets) if rnd.random() < 0.85 else rnd.choice(IDS["bridges"])
    if kind == "tunnels" and rnd.random() < 0.95:
        mode = rnd.choice(TUNNEL_MODES)
        keys["mode"] = mode
        if mode == "vxlan":
            keys["id"] = rnd.choice(("5", "5", "0"))
        # Now and then the other family's, which netplan refuses.
        six = (mode in V6_MODES) != (rnd.random() < 0.05)
        if rnd.random() < 0.97 and mode != "vxlan":
            keys["local"] = "\"2001:db8::1\"" if six else "192.0.2.1"
        if rnd.random() < 0.97:
            keys["remote"] = "\"2001:db8::2\"" if six else "192.0.2.2"
    if kind == "vrfs" and rnd.random() < 0.95:
        keys["table"] = str(rnd.randrange(1, 100))
    if rnd.random() < (0.01 if kind == "vrfs" else 0.1):
        keys["dhcp4"] = rnd.choice(("true", "no", "on", "\"yes\""))
    return keys


def random_file(rnd, ethernets):
    """A file: (global renderer, {type: (type's renderer, {id: keys})})."""
    types = {}
    for kind in rnd.sample(TYPES, rnd.randrange(1, 4)):
        devices = {name: random_device(rnd, kind, name, ethernets) for name in rnd.sample(IDS[kind], rnd.randrange(1, len(IDS[kind]) + 1))}
        types[kind] = (rnd.choice(RENDERERS) if rnd.random() < 0.2 else None, devices)
    # The members and links mostly defined, in the same file.
    if rnd.random() < 0.8:
        types.setdefault("ethernets", (None, {}))
        for name in ethernets:
            types["ethernets"][1].setdefault(name, {})
    return {"renderer": rnd.choice(RENDERERS) if rnd.random() < 0.3 else None,
            "flow": rnd.random() < 0.3, "start": rnd.random() < 0.2, "types": types}


def render(spec):
    """A file's YAML text, in block or flow style."""
    if spec["flow"]:
        parts = ["version: 2"] + (["renderer: %s" % spec["renderer"]] if spec["renderer"] else [])
        for kind, (renderer, devices) in spec["types"].items():
            inner = (["renderer: %s" % renderer] if renderer else []) + [
                "%s: {%s}" % (name, ", ".join("%s: %s" % kv for kv in keys.items())) for name, keys in devices.items()]
            parts.append("%s: {%s}" % (kind, ", ".join(inner)))
        return "network: {%s}\n" % ", ".join(parts)
    lines = (["---"] if spec.get("start") else []) + ["network:", "  version: 2"] + (
        ["  renderer: %s" % spec["renderer"]] if spec["renderer"] else [])
    for kind, (renderer, devices) in spec["types"].items():
        lines.append("  %s:" % kind)
        if renderer:
            lines.append("    renderer: %s" % renderer)
        for name, keys in devices.items():
            lines.append("    %s:%s" % (name, "" if keys else " {}"))
            lines += ["      %s: %s" % kv for kv in keys.items()]
    if spec.get("start"):
        lines.insert(3, "  # a comment at its own indentation")
    return yaml(*lines)


def random_layout(rnd):
    layout = {}
    for _ in range(rnd.randrange(1, 5)):
        path = "%s/%s" % (rnd.choice(FOLDERS), rnd.choice(FILE_NAMES))
        layout[path] = random_file(rnd, rnd.sample(IDS["ethernets"], 2))
    return layout


def rendered(layout):
    return {path: render(spec) for path, spec in layout.items()}


LAYOUT_NAMES = sorted({n for ids in IDS.values() for n in ids} | {"en5", "en6", "lan0", "lan1"})


def smaller_layouts(layout):
    """Each layout with one part fewer: a file, a type, a device, a key, a
    renderer, or flow style."""
    for path in sorted(layout):
        yield {p: s for p, s in layout.items() if p != path}
        spec = layout[path]
        if spec["renderer"]:
            yield dict(layout, **{path: dict(spec, renderer=None)})
        if spec["flow"]:
            yield dict(layout, **{path: dict(spec, flow=False)})
        for kind, (renderer, devices) in spec["types"].items():
            types = {k: v for k, v in spec["types"].items() if k != kind}
            yield dict(layout, **{path: dict(spec, types=types)})
            if renderer:
                yield dict(layout, **{path: dict(spec, types=dict(spec["types"], **{kind: (None, devices)}))})
            for name, keys in devices.items():
                fewer = {n: k for n, k in devices.items() if n != name}
                yield dict(layout, **{path: dict(spec, types=dict(spec["types"], **{kind: (renderer, fewer)}))})
                for key in keys:
                    less = dict(devices, **{name: {k: v for k, v in keys.items() if k != key}})
                    yield dict(layout, **{path: dict(spec, types=dict(spec["types"], **{kind: (renderer, less)}))})


def shrink(generator, layout):
    changed = True
    while changed:
        changed = False
        for smaller in smaller_layouts(layout):
            if compare(generator, rendered(smaller), LAYOUT_NAMES, False):
                layout, changed = smaller, True
                break
    return layout


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--program", required=True, help="nodemark-generator, as built")
    parser.add_argument("--seed", default="1", help="the random layouts' seed, or 'clock' for one from the clock")
    parser.add_argument("--layouts", type=int, default=400, help="how many random layouts")
    parser.add_argument("--seconds", type=float, default=60, help="the random layouts' bound in time")
    parser.add_argument("--case", help="the hand-written layouts whose names hold this, alone")
    add_emulator_argument(parser)
    args = parser.parse_args()
    require_emulator(args)
    results = Results()
    if not os.access(owners.netplan_generate(), os.X_OK):
        results.skip("netplan against the generator", "no %s: %s" % (owners.netplan_generate(), owners.SETUP))
        results.finish()
    namespaces.enter(mounts=("/etc", "/run"))
    generator = Program(args.program, args.emulator, libc_version=args.libc_version)
    namespaces.prepare()
    os.chdir("/")
    # /usr/lib through an overlay of tmpfs, so that /usr/lib/netplan (and
    # /lib/netplan through /lib's link) may be made here alone.
    namespaces.overlay_writable("/usr/lib", prefix="netplan-lib-")
    for folder in GENERATOR_READS:
        if not os.path.isdir(folder) and folder.startswith("/usr/lib/"):
            os.makedirs(folder)
        if os.path.isdir(folder):
            namespaces.mount_tmpfs(folder)
    with tempfile.TemporaryDirectory() as work:
        namespaces.bind_kernel_files(work)
        start = time.monotonic()
        for name, layout in CORPUS.items():
            if args.case is None or args.case in name:
                results.run("layout: " + name, compare, generator, layout)
        print("# %d hand-written layouts in %.1f s" % (len(CORPUS), time.monotonic() - start))
        if args.case is None:
            seed = int(time.time()) if args.seed == "clock" else int(args.seed)
            rnd = random.Random(seed)
            count, disagreements, start = 0, [], time.monotonic()
            while count < args.layouts and time.monotonic() - start < args.seconds:
                layout = random_layout(rnd)
                count += 1
                if compare(generator, rendered(layout), LAYOUT_NAMES, False):
                    small = rendered(shrink(generator, layout))
                    disagreements += ["layout %d, shrunk:" % count] + compare(generator, small, LAYOUT_NAMES)
                    if len(disagreements) > 300:
                        break
            print("# %d random layouts in %.1f s, seed %d" % (count, time.monotonic() - start, seed))
            results.check("random layouts (--seed %d)" % seed, disagreements)
    results.finish()


if __name__ == "__main__":
    main()
