#!/usr/bin/env python3
"""NetworkManager itself against nodemark-generator's reading of its
keyfiles.  For each layout of keyfiles, the real daemon (Debian's
network-manager, unpacked into the cache by tools/setup.sh and never
installed) runs as root of a private user namespace, with its own network,
mount and PID namespaces and its own D-Bus system bus, over the same tmpfs
folders that the generator reads.  For every interface that the layout
names, the generator's decision (whether NetworkManager makes it at start,
from which file, whether it fixes its address) must be what the daemon did:
the profiles that it loaded (nmcli), the devices that it made or tried to
make (ip link, and its log where this kernel lacks the device's type), and
their addresses."""

import argparse
import json
import os
import re
import shutil
import subprocess
import tempfile

from kit import namespaces, owners
from kit.results import Results
from kit.runner import Program, add_emulator_argument, require_emulator

# Where tools/setup.sh unpacks the package and the libraries that it needs.
OWNER = owners.root("network-manager")

ETC = "/etc/NetworkManager/system-connections/"
RUN = "/run/NetworkManager/system-connections/"
LIB = "/usr/lib/NetworkManager/system-connections/"
MAC = "02:00:00:a1:b2:c3"
MADE = re.compile(r"^nodemark-generator: (\S+) is made by the network configuration \((.*?)\), so", re.M)
NOT_AT_BOOT = re.compile(r"^nodemark-generator: (\S+) is not brought up at boot", re.M)
NO_ADDRESS = re.compile(r"^nodemark-generator: (\S+) has no (?:\S+ in |fixed address at start)", re.M)


def profile(iface, kind, *lines, uuid=None, name_key=True):
    text = "[connection]\nid=%s\n" % iface + ("uuid=%s\n" % uuid if uuid else "") + "type=%s\n" % kind
    text += "interface-name=%s\n" % iface if name_key else ""
    return text + "".join(line + "\n" for line in lines)


def private(text, mode=0o600, owner=0):
    return ("file", text, mode, owner)


def uuid(n):
    return "%08d-0000-4000-8000-000000000000" % n


# Each layout: the files (path: private(...), ("link", target) or plain text
# of mode 0644), and the interfaces whose instances are enabled.
LAYOUTS = [
    ("file names and endings in each folder", {
        ETC + "na0": private(profile("na0", "bridge")),
        ETC + "na1.nmconnection~": private(profile("na1", "bridge")),
        ETC + ".na2.nmconnection": private(profile("na2", "bridge")),
        ETC + "na3.nmconnection.swp": private(profile("na3", "bridge")),
        ETC + "na4.pem": private(profile("na4", "bridge")),
        ETC + "na5.bak": private(profile("na5", "bridge")),
        ETC + "na6.nmconnection.A1b2C3": private(profile("na6", "bridge")),
        ETC + "na7.der": private(profile("na7", "bridge")),
        ETC + "na8.key": private(profile("na8", "bridge")),
        RUN + "na9": private(profile("na9", "bridge")),
        RUN + "nb0.nmconnection": private(profile("nb0", "bridge")),
        LIB + "nb1.conf": private(profile("nb1", "bridge")),
        LIB + "nb2.nmconnection": private(profile("nb2", "bridge")),
        LIB + ".nmconnection": private(profile("nb3", "bridge")),
        ETC + ".nmconnection": private(profile("nb4", "bridge")),
    }),
    ("owners and modes", {
        ETC + "nc0.nmconnection": private(profile("nc0", "bridge"), 0o600),
        ETC + "nc1.nmconnection": private(profile("nc1", "bridge"), 0o640),
        ETC + "nc2.nmconnection": private(profile("nc2", "bridge"), 0o604),
        ETC + "nc3.nmconnection": private(profile("nc3", "bridge"), 0o620),
        ETC + "nc4.nmconnection": private(profile("nc4", "bridge"), 0o700),
        ETC + "nc5.nmconnection": private(profile("nc5", "bridge"), 0o400),
        ETC + "nc6.nmconnection": private(profile("nc6", "bridge"), 0o600, namespaces.OTHER_USER),
        ETC + "nc7.nmconnection": ("link", "/run/elsewhere/nc7"),
        "/run/elsewhere/nc7": private(profile("nc7", "bridge")),
        ETC + "nc8.nmconnection": ("link", "/run/elsewhere/nc8"),
        "/run/elsewhere/nc8": private(profile("nc8", "bridge"), 0o644),
        RUN + "nc9.nmconnection": private(profile("nc9", "bridge"), 0o644),
        LIB + "nd0.nmconnection": private(profile("nd0", "bridge"), 0o644),
    }),
    ("shadowing, by uuid, and profiles deleted", {
        RUN + "a.nmconnection": private(profile("ne0", "bridge", uuid=uuid(1))),
        ETC + "b.nmconnection": private(profile("ne1", "bridge", uuid=uuid(1))),
        ETC + "c.nmconnection": private(profile("ne2", "bridge", uuid=uuid(2))),
        LIB + "d.nmconnection": private(profile("ne3", "bridge", uuid=uuid(2))),
        ETC + "e.nmconnection": private(profile("ne4", "bridge", uuid=uuid(3))),
        LIB + "e.nmconnection": private(profile("ne5", "bridge", uuid=uuid(4))),
        LIB + "f.nmconnection": private(profile("ne6", "bridge", uuid=uuid(5))),
        ETC + uuid(5) + ".nmmeta": ("link", "/dev/null"),
        ETC + "g.nmconnection": private(profile("ne7", "bridge", uuid=uuid(6))),
        RUN + uuid(6) + ".nmmeta": ("link", "/dev/null"),
        LIB + "h.nmconnection": private(profile("ne8", "bridge", uuid=uuid(7))),
        RUN + uuid(7) + ".nmmeta": ("link", "/dev/null"),
        ETC + "i.nmconnection": private(profile("ne9", "bridge", uuid=uuid(8))),
        ETC + uuid(8) + ".nmmeta": ("link", "/dev/null"),
        RUN + "l.nmconnection": private(profile("nf2", "bridge", uuid=uuid(10))),
        ETC + uuid(10) + ".nmmeta": ("link", "/dev/null"),
        RUN + "j.nmconnection": private(profile("nf0", "bridge", uuid=uuid(9))),
        ETC + "k.nmconnection": private(profile("nf1", "bridge", uuid=uuid(9)), 0o644),
    }),
    ("started at boot or not", {
        ETC + "ng0.nmconnection": private(profile("ng0", "bridge")),
        ETC + "ng1.nmconnection": private(profile("ng1", "bridge", "autoconnect=true")),
        ETC + "ng2.nmconnection": private(profile("ng2", "bridge", "autoconnect=false")),
        ETC + "ng3.nmconnection": private(profile("ng3", "bridge", "autoconnect=no")),
        ETC + "ng4.nmconnection": private(profile("ng4", "bridge", "autoconnect=0")),
        ETC + "ng5.nmconnection": private(profile("ng5", "bridge", "autoconnect=False")),
        ETC + "ng6.nmconnection": private(profile("ng6", "bridge", "autoconnect-priority=-999")),
        ETC + "ng7.nmconnection": private(profile("ng7", "bridge", "autoconnect=false", "[connection]",
                                                  "autoconnect=true")),
        ETC + "ng8.nmconnection": private(profile("ng8", "bridge", "[bridge]", "autoconnect=false")),
    }),
    ("the key file's syntax", {
        ETC + "nh0.nmconnection": private(profile("nh0", "bridge", "garbage line")),
        ETC + "nh1.nmconnection": private("id=nh1\n" + profile("nh1", "bridge")),
        ETC + "nh2.nmconnection": private(profile("nh2", "bridge", "[bridge] # comment")),
        ETC + "nh3.nmconnection": private(profile("nh3", "bridge", "  # indented comment", "")),
        ETC + "nl5.nmconnection": private(profile("nl5", "bridge", "\t[ipv4]")),
        ETC + "nl6.nmconnection": private(profile("nl6", "bridge", "[ipv4] \t ")),
        ETC + "nl0.nmconnection": private(profile("nl0", "bridge", "; semicolon")),
        ETC + "nl1.nmconnection": private("[connection]\nid=nl1\ntype = bridge\ninterface-name=nl1\n"),
        ETC + "nl2.nmconnection": private("[connection]\nid=nl2\ntype=bridge  \ninterface-name=nl2\n"),
        ETC + "nl3.nmconnection": private("[connection]\nid=nl3\ntype=bridge\n\tinterface-name\t=\tnl3\n"),
        ETC + "nl4.nmconnection": private(profile("nl4", "bridge", "[]")),
        ETC + "nh4.nmconnection": private(profile("nh4", "bridge", "[bridge]", "interface-name=nh4", name_key=False)),
        ETC + "nh5.nmconnection": private(profile("nh5", "bridge", "=value")),
        ETC + "nh6.nmconnection": private("[connection]\nid = nh6\n  type = bridge  \n\tinterface-name\t=\tnh6\n"),
        ETC + "nh7.nmconnection": private("[connection]\ntype=bridge\n[ipv4]\nmethod=auto\n[connection]\n"
                                          "interface-name=nh7\n"),
        ETC + "nh8.nmconnection": private(profile("nh8", "bridge", "[bridge ]", "stp=false")),
        ETC + "nh9.nmconnection": private(profile("nh9", "bridge", "[bridge]x", "stp=false")),
        ETC + "ni0.nmconnection": private(profile("ni0", "bridge", "[bond]", "interface-name=ni9", name_key=False)),
    }),
    ("types, and the keys of their addresses", {
        ETC + "nj0.nmconnection": private(profile("nj0", "bridge", "[bridge]", "mac-address=" + MAC)),
        ETC + "nj1.nmconnection": private(profile("nj1", "bridge", "[ethernet]", "cloned-mac-address=" + MAC)),
        ETC + "nj2.nmconnection": private(profile("nj2", "bridge", "[802-3-ethernet]", "cloned-mac-address=" + MAC)),
        ETC + "nj3.nmconnection": private(profile("nj3", "bond", "[ethernet]", "cloned-mac-address=" + MAC)),
        ETC + "nj4.nmconnection": private(profile("nj4", "vlan", "[vlan]", "id=7", "parent=eth0")),
        ETC + "nj5.nmconnection": private(profile("nj5", "dummy", "[ethernet]", "cloned-mac-address=" + MAC)),
        ETC + "nj6.nmconnection": private(profile("nj6", "veth", "[veth]", "peer=nj6p", "[ethernet]",
                                                  "cloned-mac-address=" + MAC)),
        ETC + "nk7.nmconnection": private(profile("nk7", "veth", "[veth]", "peer=nk7p")),
        ETC + "nj7.nmconnection": private(profile("nj7", "macvlan", "[macvlan]", "parent=eth0", "mode=2")),
        ETC + "nj8.nmconnection": private(profile("nj8", "macvlan", "[macvlan]", "parent=eth0", "mode=2",
                                                  "[ethernet]", "cloned-mac-address=" + MAC)),
        ETC + "nj9.nmconnection": private(profile("nj9", "vxlan", "[vxlan]", "id=5", "remote=192.0.2.1")),
        ETC + "nk0.nmconnection": private(profile("nk0", "vxlan", "[vxlan]", "id=6", "remote=192.0.2.1",
                                                  "[ethernet]", "cloned-mac-address=" + MAC)),
        ETC + "nk1.nmconnection": private(profile("nk1", "tun", "[tun]", "mode=2", "[ethernet]",
                                                  "cloned-mac-address=" + MAC)),
        ETC + "nk2.nmconnection": private(profile("nk2", "tun", "[tun]", "mode=2")),
        ETC + "nk3.nmconnection": private(profile("nk3", "ethernet")),
        ETC + "nk4.nmconnection": private(profile("nk4", "bond")),
        ETC + "nk5.nmconnection": private(profile("nk5", "bridge", "[ethernet]", "cloned-mac-address=random")),
        ETC + "nk6.nmconnection": private(profile("nk6", "vrf", "[vrf]", "table=10")),
        ETC + "nl7.nmconnection": private(profile("nl7", "bond", "[ethernet]", "cloned-mac-address=" + ":".join(
            ["02"] + ["a1"] * 19))),
        ETC + "nl8.nmconnection": private(profile("nl8", "bridge", "[ethernet]", "cloned-mac-address=" + ":".join(
            ["02"] + ["a1"] * 19))),
        ETC + "nk8.nmconnection": private(profile("nk8", "ip-tunnel", "[ip-tunnel]", "mode=2", "local=192.0.2.1",
                                                  "remote=192.0.2.2")),
        ETC + "nk9.nmconnection": private(profile("nk9", "ip-tunnel", "[ip-tunnel]", "mode=1", "local=192.0.2.3",
                                                  "remote=192.0.2.4", "[ethernet]", "cloned-mac-address=" + MAC)),
    }),
]

BUS_CONFIG = """<busconfig><type>system</type><listen>unix:path=/run/dbus/system_bus_socket</listen>
<auth>EXTERNAL</auth><policy context="default"><allow user="*"/><allow own="*"/><allow send_destination="*"/>
<allow receive_sender="*"/></policy></busconfig>
"""
NM_CONFIG = "[main]\nplugins=keyfile\nauth-polkit=false\n"


def interfaces_of(files):
    names = set()
    for text in files.values():
        if text[0] == "file":
            names.update(re.findall(r"^\s*interface-name\s*=\s*(\S+)", text[1], re.M))
    return sorted(names)


def write_layout(files):
    for path, spec in files.items():
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if spec[0] == "link":
            os.symlink(spec[1], path)
            continue
        _, text, mode, owner = spec
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)
        if owner:
            os.chown(path, owner, owner)


def reset_folders():
    for folder in ("/etc", "/run", "/usr/lib/NetworkManager", "/var/lib"):
        namespaces.empty(folder)


def run_generator(generator, interfaces, work):
    """The generator's decision for each interface: (file, at boot, address
    fixed), or None for a NIC's."""
    wants = "/etc/systemd/system/multi-user.target.wants/"
    os.makedirs(wants, exist_ok=True)
    for i in interfaces:
        os.symlink("/usr/lib/systemd/system/nodemark@.service", wants + "nodemark@%s.service" % i)
    out = os.path.join(work, "out")
    os.mkdir(out)
    kmsg, cmdline = os.path.join(work, "kmsg"), os.path.join(work, "cmdline")
    for path in (kmsg, cmdline):
        open(path, "w").close()
    subprocess.run(["mount", "--bind", cmdline, "/proc/cmdline"], check=True)
    subprocess.run(["mount", "--bind", kmsg, "/dev/kmsg"], check=True)
    try:
        status, stdout, stderr = generator.run([out, out, out], env={"PATH": "/nonexistent"})
    finally:
        namespaces.umount("/dev/kmsg")
        namespaces.umount("/proc/cmdline")
    shutil.rmtree(wants)
    log = open(kmsg).read().replace("<5>", "")
    made = {m.group(1): m.group(2) for m in MADE.finditer(log)}
    late = set(NOT_AT_BOOT.findall(log))
    loose = set(NO_ADDRESS.findall(log))
    decisions = {i: (made[i], i not in late, i not in loose) if i in made else None for i in interfaces}
    return status, (stdout + stderr).decode(errors="replace"), decisions, log


# Runs in the daemon's namespaces: its bus, a NIC for its VLANs, the
# daemon, and once it answers and its log has fallen quiet (its profiles
# loaded, its devices made or tried), what it loaded and made.
INNER = r"""
set -e
work=$1 daemon=$2 nmcli=$3
mount -t sysfs sysfs /sys
dbus-daemon --config-file="$work/bus.conf" --nofork --nopidfile 2>/dev/null &
for i in $(seq 500); do [ -S /run/dbus/system_bus_socket ] && break; sleep 0.01; done
ip link set lo up
ip link add eth0 type veth peer name eth0p
ip link set eth0p up
ip link set eth0 up
"$daemon" --debug >"$work/nm.log" 2>&1 &
for i in $(seq 400); do
	[ "$("$nmcli" -t -f RUNNING general 2>/dev/null)" = running ] && break
	sleep 0.05
done
size=-1
for i in $(seq 100); do
	[ "$(stat -c %s "$work/nm.log")" = "$size" ] && break
	size=$(stat -c %s "$work/nm.log")
	sleep 0.6
done
"$nmcli" -t -f UUID,TYPE,AUTOCONNECT,FILENAME connection show >"$work/profiles"
uuids=$(cut -d: -f1 "$work/profiles")
[ -z "$uuids" ] || "$nmcli" -t -f connection.uuid,connection.interface-name connection show $uuids >"$work/names"
ip -j link >"$work/links"
"""


def run_owner(work):
    """What NetworkManager did: its profiles (uuid, type, autoconnect, file,
    interface), the links that it made with their addresses, and its log."""
    with open(os.path.join(work, "bus.conf"), "w") as f:
        f.write(BUS_CONFIG)
    os.makedirs("/etc/NetworkManager", exist_ok=True)
    with open("/etc/NetworkManager/NetworkManager.conf", "w") as f:
        f.write(NM_CONFIG)
    with open("/etc/machine-id", "w") as f:
        f.write("0123456789abcdef0123456789abcdef\n")
    # dbus-daemon asks the user database who its callers are.
    with open("/etc/passwd", "w") as f:
        f.write("root:x:0:0:root:/root:/bin/sh\n")
    with open("/etc/group", "w") as f:
        f.write("root:x:0:\n")
    os.makedirs("/run/dbus", exist_ok=True)
    env = dict(os.environ, LD_LIBRARY_PATH=owners.library_path("network-manager"))
    p = subprocess.run(["unshare", "--user", "--map-root-user", "--net", "--mount", "--pid", "--fork", "--kill-child",
                        "--mount-proc", "sh", "-c", INNER, "sh", work, os.path.join(OWNER, "usr/sbin/NetworkManager"),
                        os.path.join(OWNER, "usr/bin/nmcli")],
                       env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=60)
    log = namespaces.read_file(os.path.join(work, "nm.log")).decode(errors="replace")
    if p.returncode != 0:
        raise RuntimeError("NetworkManager's run failed (%d): %s\n%s" % (p.returncode, p.stdout, log))
    profiles = []
    for line in open(os.path.join(work, "profiles")).read().splitlines():
        fields = [f.replace("\0", ":") for f in line.replace("\\:", "\0").split(":")]
        profiles.append(fields)
    names, current = {}, None
    if os.path.exists(os.path.join(work, "names")):
        for line in open(os.path.join(work, "names")).read().splitlines():
            key, _, value = line.partition(":")
            if key == "connection.uuid":
                current = value
            elif key == "connection.interface-name":
                names[current] = value
    links = json.loads(open(os.path.join(work, "links")).read())
    return ([(u, t, a == "yes", f, names.get(u, "")) for u, t, a, f in profiles],
            {l["ifname"]: l.get("address") for l in links}, log)


def owner_decisions(interfaces, profiles, links, log):
    """For each interface, what NetworkManager did, as the generator tells
    it: (file, made at start, address fixed), or None."""
    decisions, notes = {}, []
    for i in interfaces:
        own = [p for p in profiles if p[4] == i]
        attempted = i in links or re.search(r"\(%s\) couldn't create the device" % re.escape(i), log) is not None
        if attempted:
            started = [p for p in own if p[2]] or own
            fixed = links.get(i) == MAC if i in links else None
            if i not in links:
                notes.append("%s: this kernel cannot make its type, so its address is not checked" % i)
            decisions[i] = (started[0][3], True, fixed)
        elif any(not p[2] for p in own):
            decisions[i] = ([p for p in own if not p[2]][0][3], False, None)
        else:
            decisions[i] = None
    return decisions, notes


def compare_layout(generator, files):
    if any(spec[0] == "file" and spec[3] != 0 for spec in files.values()) and not namespaces.is_real_root():
        files = {p: s for p, s in files.items() if s[0] != "file" or s[3] == 0}
    interfaces = interfaces_of(files)
    reset_folders()
    problems = []
    with tempfile.TemporaryDirectory() as work:
        write_layout(files)
        status, output, generated, generator_log = run_generator(generator, interfaces, work)
        profiles, links, log = run_owner(work)
    owned, notes = owner_decisions(interfaces, profiles, links, log)
    for note in notes:
        print("#   " + note)
    if status != 0 or output:
        problems.append("the generator: status %d, output %r" % (status, output))
    for i in interfaces:
        got, expected = generated[i], owned[i]
        if expected is not None and got is not None and expected[2] is None:
            got = got[:2] + (None,)
        if got != expected:
            problems.append("%s: NetworkManager: %s; the generator: %s" % (i, describe(expected), describe(got)))
    if problems:
        problems.append("the layout:")
        for path, spec in sorted(files.items()):
            problems.append("  %s: %s" % (path, "-> " + spec[1] if spec[0] == "link" else
                                          "mode %o, owner %d: %r" % (spec[2], spec[3], spec[1])))
        problems.append("NetworkManager's profiles (uuid, type, autoconnect, file, interface): %r" % profiles)
        problems.append("its links: %r" % links)
        problems += ["its log: " + line for line in log.splitlines() if "keyfile" in line or "create" in line]
        problems += ["the generator's notes: " + line for line in generator_log.splitlines()]
    return problems


def describe(decision):
    if decision is None:
        return "does not make it"
    file, at_start, fixed = decision
    return "%s, from %s%s" % ("makes it at start" if at_start else "makes it only when asked (not at start)", file,
                              "" if fixed is None else ", its address fixed" if fixed else ", its address not fixed")


def main():
    namespaces.enter(mounts=("/etc", "/run", "/var/lib"))
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--program", required=True)
    add_emulator_argument(parser)
    args = parser.parse_args()
    require_emulator(args)
    results = Results()
    daemon = os.path.join(OWNER, "usr/sbin/NetworkManager")
    missing = [tool for tool in ("dbus-daemon", "ip", "unshare") if shutil.which(tool) is None]
    if not os.access(daemon, os.X_OK) or missing:
        results.skip("NetworkManager against the generator",
                     "no %s: tools/setup.sh unpacks it" % daemon if not missing else "no %s here" % ", ".join(missing))
        results.finish()
    namespaces.prepare()
    # NetworkManager's own folder below /usr/lib, writable here alone.
    namespaces.overlay_writable("/usr", prefix="nm-usr-")
    os.makedirs("/usr/lib/NetworkManager", exist_ok=True)
    generator = Program(args.program, args.emulator, libc_version=args.libc_version)
    for name, files in LAYOUTS:
        results.run(name, compare_layout, generator, files)
    results.finish()


if __name__ == "__main__":
    main()
