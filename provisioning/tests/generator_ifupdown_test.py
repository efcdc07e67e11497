#!/usr/bin/env python3
"""nodemark-generator's reading of ifupdown's files, against ifupdown's own.

Each layout of /etc/network is written on tmpfs in private user, mount,
UTS and network namespaces; Debian 12's ifupdown, unpacked into the kit's
cache by tools/setup.sh and never installed, says what it reads there:

- `ifquery --list --allow=auto`: what networking.service brings up (ifup -a);
- `ifquery --list --allow=hotplug`: what udev's helper hands to ifup@.service
  when the kernel reports the device, and `ifup --no-act --allow=hotplug P`
  what ifup@P.service then brings up with P;
- `ifquery IFACE`: the stanza's options, a template's included, which tell
  whether ifupdown makes IFACE (a bridge, a bond, a VLAN) and whether it gives
  it a fixed address (a random hwaddress changes from one query to the next);
  `ifup --no-act IFACE` shows a VLAN that ifupdown makes from a dotted name.

The generator runs on the same files, with an instance enabled for every
interface named there, and its drop-ins and notes must say the same: made
or not, after which unit, brought up at boot or with what, and whether a
bridge or bond lacks its address.  The hand-written layouts cover every rule
by which ifupdown picks its files and every top-level keyword; the random
ones are a fixed number from a seed that the output shows, within a time
bound (--seed repeats a run; --seed=clock draws a new one), and each
disagreement is shown shrunk to a minimal layout.  The build's own runs keep
one seed, so that they judge the same layouts every time."""

import argparse
import os
import random
import re
import subprocess
import sys
import tempfile
import time

from kit import namespaces
from kit.results import SKIPPED, Results
from kit.runner import Program, add_emulator_argument, require_emulator

NETWORK = "/etc/network"
INTERFACES = NETWORK + "/interfaces"
WANTS = "/etc/systemd/system/multi-user.target.wants/"
TEMPLATE = "/usr/lib/systemd/system/nodemark@.service"
STATE = "/run/network"
# What the generator reads besides /etc, emptied for the whole run.
# /root: root's home, which the layouts' ~ names, is a plain user's test's
# own only below a tmpfs.
GENERATOR_READS = ("/run", "/usr/lib/systemd/system", "/usr/lib/systemd/network", "/usr/lib/NetworkManager", "/root")
# The generator and ifupdown run as systemd runs them: from /, with a bare
# environment.
ENV = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C"}

NETWORKING = "networking.service"
MAKING = {"bridge_ports": "bridge", "bridge-ports": "bridge", "bond-slaves": "bond", "bond_slaves": "bond",
          "bond-mode": "bond", "bond_mode": "bond", "vlan-raw-device": "vlan", "vlan_raw_device": "vlan"}
# What a device gets made by first, when a stanza names several: the hook
# scripts of bridge-utils, ifenslave and vlan run in the order of their names.
PRECEDENCE = ("bridge", "bond", "vlan")


def systemd_escape(name):
    """An instance name for an interface, as systemd-escape makes it."""
    out = ""
    for i, c in enumerate(name):
        if c == "/":
            out += "-"
        elif c.isascii() and (c.isalnum() or c in ":_" or (c == "." and i > 0)):
            out += c
        else:
            out += "".join("\\x%02x" % b for b in c.encode())
    return out


def systemd_unescape(instance):
    """%I of an instance: what systemd-escape --unescape gives."""
    out = re.sub(r"\\x([0-9a-fA-F]{2})", lambda m: chr(int(m.group(1), 16)), instance.replace("-", "/"))
    return out


class Owner:
    """Debian's ifupdown, run from the folder that it was unpacked into."""

    def __init__(self, root):
        self.ifquery = os.path.join(root, "sbin/ifquery")
        self.ifup = os.path.join(root, "sbin/ifup")

    def run(self, program, *args):
        p = subprocess.run([program, "-i", INTERFACES, "--state-dir", STATE, "--no-mappings"] + list(args),
                           env=ENV, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True, errors="replace")
        return p.returncode, p.stdout, p.stderr

    def listed(self, allow):
        return self.run(self.ifquery, "--list", "--allow=" + allow)[1].split()

    def options(self, name):
        """The stanza's options, or None where ifupdown knows no stanza."""
        status, out, _ = self.run(self.ifquery, name)
        if status != 0:
            return None
        options, key = {}, None
        for line in out.splitlines():
            # An option given twice shows its further values on lines of their own.
            if ": " in line:
                key, _, line = line.partition(": ")
            options.setdefault(key, []).append(line)
        return options

    def brought_up(self, *args):
        """The interfaces that ifup --no-act would configure."""
        out = self.run(self.ifup, "--no-act", "--verbose", *args)[2]
        return re.findall(r"^ifup: configuring interface (\S+)=", out, re.M), out


def truth(owner, names):
    """What ifupdown does with each interface: (made, unit, with, address
    missing) -- made: what it makes or None; unit: what brings it up at boot
    (None: nothing); with: the interface that it comes up with."""
    # networking.service runs ifup -a: the auto class, and the device
    # below each interface of a dotted name that it brings up.
    auto, hotplug = set(owner.brought_up("-a")[0]), owner.listed("hotplug")
    facts = {}
    for name in names:
        options = owner.options(name)
        kind = None
        if options is not None:
            kinds = {MAKING[k] for k in options if k in MAKING}
            if "." in name and "vlan" not in kinds:
                _, out = owner.brought_up("--force", name)
                if re.search(r"\bname %s type vlan\b" % re.escape(name), out):
                    kinds.add("vlan")
            kind = next((k for k in PRECEDENCE if k in kinds), None)
        fixed = options is not None and ("bridge_hw" in options or "bridge-hw" in options)
        # Two values make no address: ifupdown hands both to ip link.
        if options is not None and len(options.get("hwaddress", ())) == 1 and options["hwaddress"] != ["random"]:
            fixed = fixed or options["hwaddress"] == (owner.options(name) or {}).get("hwaddress")
        facts[name] = [kind, fixed, options is not None]
    result = {}
    for name in names:
        kind, fixed, _ = facts[name]
        unit, with_ = None, None
        if name in auto:
            unit = NETWORKING
        elif name in hotplug:
            for parent in hotplug:
                if parent == name:
                    continue
                # udev reports a NIC, or a device that networking.service made.
                appears = parent in auto or (facts.get(parent) or [None])[0] is None
                if appears and name in owner.brought_up("--allow=hotplug", parent)[0]:
                    unit, with_ = "ifup@%s.service" % systemd_escape(parent), parent
                    break
        result[name] = (kind, unit if kind else None, with_ if kind else None,
                        kind in ("bridge", "bond") and not fixed)
    return result


NOTE = re.compile(r"^nodemark-generator: (\S+) (is made by|is not brought up at boot|is not brought up by "
                  r"networking\.service: it is brought up with (\S+) by|has no hwaddress in)", re.M)


def generated(generator, instances, work):
    """The generator's decisions for each instance: (made, unit, with,
    address missing), from its drop-ins and notes, and anything amiss."""
    out = os.path.join(work, "out")
    os.mkdir(out)
    for instance in instances:
        os.symlink(TEMPLATE, WANTS + "nodemark@%s.service" % instance)
    with open("/dev/kmsg", "w"):
        pass
    status, stdout, stderr = generator.run([out, out, out], env=ENV)
    notes = namespaces.read_file("/dev/kmsg").decode(errors="replace").replace("<5>", "")
    problems = [] if (status, stdout, stderr) == (0, b"", b"") else [
        "the generator: status %d, %r %r" % (status, stdout, stderr)]
    by_interface = {}
    for m in NOTE.finditer(notes):
        by_interface.setdefault(m.group(1), []).append((m.group(2), m.group(3)))
    decisions = {}
    for instance in instances:
        text = namespaces.read_file(os.path.join(out, "nodemark@%s.service.d/50-nodemark.conf" % instance))
        if text is None:
            problems.append("no drop-in for nodemark@%s.service" % instance)
            continue
        after = re.search(rb"^\[Unit\]\nAfter=(\S+)\n", text, re.M)
        said = dict(by_interface.get(systemd_unescape(instance), []))
        made = "made" if "is made by" in said else None
        if bool(after) != bool(made):
            problems.append("nodemark@%s.service: drop-in %r, notes %r" % (instance, text, said))
        unit = after.group(1).decode() if after else None
        with_ = None
        if "is not brought up at boot" in said:
            unit = None
        for key, value in said.items():
            if key.startswith("is not brought up by"):
                with_ = value
        decisions[instance] = (made, unit, with_, "has no hwaddress in" in said)
    return decisions, problems, notes


def layout_text(layout):
    return "".join("==> %s <==\n%s" % (path, "".join(chunks)) for path, chunks in sorted(layout.items()))


def write_layout(layout):
    namespaces.reset(("/etc",))
    os.makedirs(WANTS)
    os.makedirs(NETWORK, exist_ok=True)
    for path, chunks in layout.items():
        full = path if path.startswith("/") else os.path.join(NETWORK, path)
        if chunks is None:
            os.makedirs(full, exist_ok=True)
        else:
            namespaces.write_file(full, "".join(chunks).encode())


NAME = re.compile(r"[A-Za-z][A-Za-z0-9_.:+-]*")
# Words that name no interface in these layouts.
KEYWORDS = {"iface", "auto", "mapping", "source", "source-directory", "rename", "no-auto-down", "no-scripts",
            "inherits", "inet", "inet6", "ipx", "can", "manual", "dhcp", "static", "auto", "dynamic", "map",
            "script", "mtu", "address", "hwaddress", "random", "ether", "none"} | set(MAKING)
# ifquery cannot show a rename, which needs the device: its new names are
# left out of the comparison, and the generator's table has a row of them.
RENAMED = re.compile(r"^rename\b.*", re.M)


def names_in(layout):
    """Every word of the layout that could name an interface, and the
    instances that name them: each escaped, and a dash left raw."""
    words = set()
    for chunks in layout.values():
        for word in re.split(r"[\s=\\]+", "".join(chunks or ())):
            if (NAME.fullmatch(word) and len(word) < 16 and word != "lo" and word not in KEYWORDS
                    and not word.startswith(("allow-", "bridge", "bond"))):
                words.add(word)
    for chunks in layout.values():
        for line in RENAMED.findall("".join(chunks or ())):
            words -= set(re.findall(r"=(\S+)", line))
    instances = {systemd_escape(w) for w in words}
    instances |= {w for w in words if "-" in w}
    return sorted(words), sorted(instances)


def compare(owner, generator, layout):
    """The disagreements over one layout, each a line."""
    write_layout(layout)
    names, instances = names_in(layout)
    facts = truth(owner, sorted(set(names) | {systemd_unescape(i) for i in instances}))
    with tempfile.TemporaryDirectory() as work:
        decisions, problems, notes = generated(generator, instances, work)
    for instance in instances:
        if instance not in decisions:
            continue
        kind, unit, with_, missing = facts[systemd_unescape(instance)]
        expected = ("made" if kind else None, (unit or NETWORKING) if kind else None, with_, missing)
        if not kind:
            expected = (None, None, None, False)
        elif unit is None:
            # Nothing brings it up: the generator says so, and waits for networking.service.
            expected = ("made", None, None, missing)
        if decisions[instance] != expected:
            problems.append("nodemark@%s.service: ifupdown %s (made, unit, with, no address); the generator %s"
                            % (instance, expected, decisions[instance]))
    return problems


def shrink(owner, generator, layout):
    """A smaller layout that still disagrees: chunks and files dropped one
    at a time while the disagreement stays."""
    changed = True
    while changed:
        changed = False
        for path in sorted(layout):
            if path != "interfaces":
                smaller = {p: c for p, c in layout.items() if p != path}
                if compare(owner, generator, smaller):
                    layout, changed = smaller, True
                    break
            chunks = layout[path] or []
            for i in range(len(chunks)):
                smaller = dict(layout, **{path: chunks[:i] + chunks[i + 1:]})
                if compare(owner, generator, smaller):
                    layout, changed = smaller, True
                    break
            if changed:
                break
    return layout


def lines(text):
    """A file's chunks: each line, or each stanza's line, alone."""
    return [l + "\n" for l in text.split("\n")[:-1]] if text.endswith("\n") else [text]


MAC = "02:00:00:a1:b2:c3"


def layout(files=None, **more):
    """Files below /etc/network by name (interfaces, interfaces.d/x, ...) or
    absolute, in files or as keywords; None makes an empty folder."""
    return {path: None if text is None else lines(text) for path, text in dict(files or {}, **more).items()}


CORPUS = {
    # The VLAN of a hotplugged NIC comes up with it, in ifup@eth0.service.
    "VLANs in the class of their raw device": layout(
        interfaces="allow-hotplug eth0 eth0.1 eth0.1.5\niface eth0 inet manual\niface eth0.1 inet dhcp\n"
                   "iface eth0.1.5 inet dhcp\niface eth0.2 inet dhcp\n"
                   "allow-hotplug eth1.3\nauto eth1\niface eth1 inet manual\niface eth1.3 inet manual\n"
                   "allow-hotplug vlan20 eth2 eth2:1\niface vlan20 inet manual\n\tvlan-raw-device eth2\n"
                   "iface eth2 inet manual\niface eth2:1 inet manual\n"),
    "a VLAN of a bridge that networking.service makes, in the bridge's hotplug class": layout(
        interfaces="auto br0\nallow-hotplug br0 br0.4 br1 br1.5\niface br0 inet manual\n\tbridge_ports eth0\n"
                   "\thwaddress %s\niface br0.4 inet dhcp\niface br1 inet manual\n\tbridge-ports eth1\n"
                   "\tbridge_hw eth1\niface br1.5 inet dhcp\n" % MAC),
    "allow- classes, auto and allow-auto": layout(
        interfaces="auto br0\nallow-auto br1\nallow-hotplug br2\nallow-ovs br3\n"
                   + "".join("iface br%d inet dhcp\n\tbridge_ports eth0\n\thwaddress %s\n" % (i, MAC) for i in range(5))),
    "templates, one and two levels, and their VLAN options": layout(
        interfaces="iface t-br inet manual\n\tbridge_ports eth0\niface t-hw inet manual inherits t-br\n"
                   "\thwaddress %s\niface t-vlan inet manual\n\tvlan-raw-device eth0\n"
                   "iface t-rnd inet manual\n\tbond-slaves eth1\n\thwaddress random\n"
                   "auto br0 br1 vlan7 bond0\niface br0 inet dhcp inherits t-br\n"
                   "iface br1 inet dhcp inherits t-hw\niface vlan7 inet dhcp inherits t-vlan\n"
                   "iface bond0 inet dhcp inherits t-rnd\n" % MAC),
    "a template defined twice: the first counts": layout(
        interfaces="iface tpl inet manual\n\tmtu 1500\niface tpl inet manual\n\tbridge_ports eth0\n"
                   "auto br0\niface br0 inet dhcp inherits tpl\n"),
    "kinds together: a bridge first, then a bond, then a VLAN": layout(
        interfaces="auto a0 a1 a2 a3.7\niface a0 inet manual\n\tvlan-raw-device eth0\n\tbond-slaves eth1\n"
                   "iface a1 inet manual\n\tvlan_raw_device eth0\n\tbridge_ports eth1\n"
                   "iface a2 inet manual\n\tbond_mode 1\n\tbridge-ports eth1\n\thwaddress random\n"
                   "iface a3.7 inet manual\n\tbond-slaves eth2\n"),
    "hwaddress: random, a MAC, ether and a MAC, bridge_hw": layout(
        interfaces="auto b0 b1 b2 b3 b4\n" + "".join(
            "iface b%d inet manual\n\tbridge_ports eth0\n%s" % (i, line) for i, line in enumerate((
                "\thwaddress random\n", "\thwaddress %s\n" % MAC, "\thwaddress ether %s\n" % MAC,
                "\tbridge_hw eth0\n", "\tbridge-hw eth0\n")))),
    "comments, continued lines, blanks": layout(
        interfaces="# auto br9\n  # iface br9 inet dhcp \\\nauto br0 \\\n  br1\n\n\t\n"
                   "iface br0 inet dhcp\n\tbridge_ports \\\neth0\n#\tbridge_ports eth0\n"
                   "iface br1 inet dhcp\n\tmtu 1500\n# bridge_ports eth0\n\thwaddress \\\n%s\n"
                   "auto br2 \\\n# br3\niface br2 inet manual\n  bridge_ports eth0\n" % MAC),
    # A line that ends a stanza leaves the options after it outside any: an
    # included file ends there, the first file refuses all.
    "every top-level keyword ends a stanza": layout({
        "interfaces": "auto x0 x1 x2 x3 x4 x5 x6 x7\nsource-directory kw\n",
        **{"kw/x%d" % i: "iface x%d inet manual\n%s\n\tbridge_ports eth0\n" % (i, kw) for i, kw in enumerate((
            "mapping eth9\n\tmap foo", "no-auto-down x9", "no-scripts x9", "allow-hotplug eth9", "auto eth9",
            "rename eth8=eth9", "source nothing-here", "allow-ovs eth9"))}}),
    "mapping takes script and map lines alone": layout(
        interfaces="mapping eth*\n\tscript /bin/false\n\tmap a b\nauto br0\niface br0 inet manual\n"
                   "\tbridge_ports eth0\n"),
    "lines that ifupdown refuses in an included file": layout({
        "interfaces": "source-directory r\nauto br0 br1 br2 br3 br4 br5 br6\n",
        "r/a": "iface br0 inet manual\n\tbridge_ports eth0\n\tmtu\niface br1 inet manual\n\tbridge_ports eth0\n",
        "r/b": "iface br2 inet manual\n\tbridge_ports eth0\niface br3 inet\niface br4 inet manual\n\tbridge_ports eth0\n",
        "r/c": "iface br5 inet manual inherits none\n\tbridge_ports eth0\niface br6 inet manual\n\tbridge_ports eth0\n",
        "r/d": "iface br6 ipv9 manual\n\tbridge_ports eth0\n"}),
    "iface lines: families, methods, templates": layout(
        interfaces="iface t inet dhcp\n\tbridge_ports eth0\niface t6 inet6 auto\n\tbond-slaves eth1\n"
                   "auto a b c d e f\niface a inherits t\niface b inet inherits t\niface c inet6 manual inherits t6\n"
                   "iface d inet manual inherits t extra\niface e can static\n\tbridge_ports eth0\n"
                   "iface f ipx dynamic\n\tvlan-raw-device eth0\n"),
    "source: globs, relative paths, folders, missing files": layout({
        "interfaces": "source interfaces.d/*.cfg\nsource /etc/network/abs/one\nsource sub/?\n"
                      "source missing/*\nsource none-such\nsource-directory frag\nsource-directory ~/nothing\n",
        "interfaces.d/a.cfg": "auto br0\niface br0 inet dhcp\n\tbridge_ports eth0\n",
        "interfaces.d/b.conf": "auto br9\niface br9 inet dhcp\n\tbridge_ports eth0\n",
        "abs/one": "auto br1\niface br1 inet dhcp\n\tbridge_ports eth0\nsource ../network/sub/x\n",
        "sub/x": "auto bond0\niface bond0 inet manual\n\tbond-slaves eth0\n",
        "sub/xy": "auto bond9\niface bond9 inet manual\n\tbond-slaves eth0\n",
        "frag/ok_1-A": "auto br2\niface br2 inet manual\n\tbridge_ports eth1\n",
        "frag/no.dot": "auto br8\niface br8 inet manual\n\tbridge_ports eth1\n",
        "frag/tilde~": "auto br7\niface br7 inet manual\n\tbridge_ports eth1\n",
        "frag/sub": None}),
    "source: ~ and a home of its own": layout({
        "interfaces": "source ~/net\nsource-directory ~/d\n",
        "/root/net": "auto br0\niface br0 inet dhcp\n\tbridge_ports eth0\n",
        "/root/d/x": "auto br1\niface br1 inet dhcp\n\tbridge_ports eth0\n"}),
    "source-directory with a glob, folders read in order": layout({
        "interfaces": "source-directory interfaces.?\nsource-directory /etc/network/none\n",
        "interfaces.d/a": "iface br0 inet manual\n\tbridge_ports eth0\n",
        "interfaces.d/b": "auto br0\n"}),
    "an include does not continue the stanza": layout(
        interfaces="iface br0 inet manual\nsource inc\nauto br0 br1\n",
        inc="\tbridge_ports eth0\nauto br1\niface br1 inet manual\n\tbridge_ports eth1\n"),
    "a stanza ends at its file's end": layout(
        interfaces="source-directory d\niface br0 inet manual\nsource-directory e\n",
        **{"d/a": "iface br1 inet manual\n", "d/b": "auto br1\n", "e/a": "\tbridge_ports eth1\n"}),
    "rename and no-auto-down": layout(
        interfaces="rename eth0=lan0\nauto lan0\niface lan0 inet dhcp\nno-auto-down lan0\nno-scripts lan0\n"),
    "dotted names": layout(
        interfaces="auto eth0.10 eth0.x e.1 eth0.10.2\niface eth0.10 inet manual\niface eth0.x inet manual\n"
                   "iface e.1 inet6 auto\niface eth0.10.2 inet static\n\taddress 10.0.0.1/24\n"),
    "a dash in an instance's name is a slash": layout(
        interfaces="auto br-lan\niface br-lan inet dhcp\n\tbridge_ports eth0\n"),
    "several stanzas of one interface": layout(
        interfaces="auto br0\niface br0 inet dhcp\niface br0 inet6 auto\n\tbridge_ports eth0\n"
                   "iface br0 inet static\n\taddress 10.0.0.1/24\n\thwaddress %s\n" % MAC),
    "options' names are ifupdown's, not others'": layout(
        interfaces="auto a b c\niface a inet manual\n\tbridge-ports-x eth0\niface b inet manual\n\tBRIDGE_PORTS eth0\n"
                   "iface c inet manual\n\tup ip link add c type bridge\n"),
    "a file that ifupdown refuses brings nothing up": layout(
        interfaces="  mtu 1500\nauto br0\niface br0 inet manual\n\tbridge_ports eth0\n"),
}


# The random layouts: lines from these, over a few names.
NICS = ("eth0", "eth1")
MADE = ("br0", "br1", "bond0", "eth0.1", "eth1.2", "vlan5", "br-x", "eth0.1.3")
TEMPLATES = ("tpl0", "tpl1")


def random_stanza(rnd, defined):
    name = rnd.choice(NICS + MADE + TEMPLATES)
    # No static stanza: one without its address is one that ifup fails to
    # bring up, whatever it makes, and a VLAN's raw device fails its VLANs.
    head = "iface %s %s" % (name, rnd.choice(("inet manual", "inet dhcp", "inet6 auto")))
    if defined and rnd.random() < 0.3:
        head += " inherits %s" % rnd.choice(sorted(defined))
    text = head + "\n"
    for _ in range(rnd.randrange(4)):
        option = rnd.choice(("bridge_ports eth0", "bridge-ports eth1", "bond-slaves eth1", "bond_mode 1",
                             "vlan-raw-device eth0", "hwaddress random", "hwaddress " + MAC, "bridge_hw eth0",
                             "mtu 1500", "address 10.0.0.1/24"))
        text += rnd.choice(("\t", "  ", "")) + option + "\n"
        if rnd.random() < 0.1:
            text += "# " + option + "\n"
    if rnd.random() < 0.1:
        at = text.index(" ", 6)
        text = text[:at] + " \\\n" + text[at:]
    # A template comes only from an iface of the same family, before.
    if head.split()[2] == "inet":
        defined.add(name)
    return text


def random_line(rnd):
    names = " ".join(rnd.sample(NICS + MADE, rnd.randrange(1, 4)))
    # A mapping of a name lists it in every class, stanza or none, as its
    # script may give it one: the generator runs no script, and the
    # mappings here name no interface.
    return rnd.choice(("auto %s", "allow-auto %s", "allow-hotplug %s", "allow-hotplug %s", "allow-ovs %s",
                       "no-auto-down %s", "no-scripts %s", "mapping wl*\n\tmap %s", "# auto %s")) % names + "\n"


def random_layout(rnd):
    files = {"interfaces": []}
    fragments = ["interfaces.d/" + n for n in rnd.sample(("a", "b", "c.cfg", "d_1", "e~"), rnd.randrange(3))]
    for f in fragments:
        files[f] = []
    defined = set()
    order = sorted(files, key=lambda f: (f != "interfaces", f))
    for path in order:
        for _ in range(rnd.randrange(1, 6)):
            if rnd.random() < 0.5:
                files[path].append(random_stanza(rnd, defined))
            else:
                files[path].append(random_line(rnd))
    if fragments:
        files["interfaces"].insert(rnd.randrange(len(files["interfaces"]) + 1), rnd.choice(
            ("source interfaces.d/*\n", "source-directory interfaces.d\n", "source /etc/network/interfaces.d/*\n",
             "source-directory /etc/network/interfaces.?\n")))
    return files


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--program", required=True, help="nodemark-generator, as built")
    parser.add_argument("--ifupdown", required=True, help="the folder that ifupdown's package was unpacked into")
    parser.add_argument("--seed", default="1", help="the random layouts' seed, or 'clock' for one from the clock")
    parser.add_argument("--layouts", type=int, default=400, help="how many random layouts")
    parser.add_argument("--seconds", type=float, default=60, help="the random layouts' bound in time")
    add_emulator_argument(parser)
    args = parser.parse_args()
    require_emulator(args)
    owner = Owner(os.path.abspath(args.ifupdown))
    generator = Program(args.program, args.emulator, libc_version=args.libc_version)
    if not os.access(owner.ifquery, os.X_OK):
        print("skip: no ifquery in %s (tools/setup.sh unpacks Debian's ifupdown there)" % args.ifupdown)
        sys.exit(SKIPPED)
    namespaces.enter(extra_namespaces=["--net"], mounts=("/etc",))
    namespaces.prepare()
    os.chdir("/")
    for mount_point in GENERATOR_READS:
        if os.path.isdir(mount_point):
            namespaces.mount_tmpfs(mount_point)
    os.makedirs(STATE)
    with tempfile.TemporaryDirectory() as work:
        namespaces.bind_kernel_files(work)
        results = Results()
        for name, files in CORPUS.items():
            results.run("layout: " + name, compare, owner, generator, files)
        seed = int(time.time()) if args.seed == "clock" else int(args.seed)
        rnd = random.Random(seed)
        count, disagreements, start = 0, [], time.monotonic()
        while count < args.layouts and time.monotonic() - start < args.seconds:
            files = random_layout(rnd)
            count += 1
            if compare(owner, generator, files):
                small = shrink(owner, generator, files)
                disagreements += ["layout %d, shrunk:" % count] + layout_text(small).splitlines() + [
                    "  " + p for p in compare(owner, generator, small)]
                if len(disagreements) > 200:
                    break
        print("# %d random layouts in %.0f s, seed %d" % (count, time.monotonic() - start, seed))
        results.check("random layouts (--seed %d)" % seed, disagreements)
    results.finish()


if __name__ == "__main__":
    main()
