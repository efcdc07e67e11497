#!/usr/bin/env python3
"""nodemark-generator against the real systemd-networkd: for a corpus of
.netdev layouts (shadowing, masking, drop-ins, [Match] sections, every link
kind that this kernel makes, every spelling of MACAddress=, files that
networkd refuses), the machine's own systemd-networkd runs in private user,
network, mount, PID and UTS namespaces, with tmpfs over its folders and
/run, and the links that it makes (name and address, from ip -d -j link)
are the truth.  The generator runs on the same files, each interface of the
corpus enabled, and must agree: an interface that it says networkd makes is
made, one that it takes for a NIC's is not, and one that it says has a
fixed address has the address of its MACAddress=.  An interface whose
[Match] section the generator leaves to networkd, with its note, may go
either way.

The cases share one run of networkd: each has its own file and interface
names, so that none sees another's."""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

from kit import namespaces
from kit.namespaces import SANDBOX_HOSTNAME
from kit.results import Results
from kit.runner import add_program_arguments, program_from, require_emulator

NETWORKD = "/lib/systemd/systemd-networkd"
# systemd-networkd's folders, as systemd.network(5) lists them.
ETC, RUN, LOCAL, VENDOR, LIB = ("/etc/systemd/network/", "/run/systemd/network/", "/usr/local/lib/systemd/network/",
                                "/usr/lib/systemd/network/", "/lib/systemd/network/")
TEMPLATE = "/usr/lib/systemd/system/nodemark@.service"
WANTS = "/etc/systemd/system/multi-user.target.wants/"
# What the fixture's kernel was booted with, for KernelCommandLine=.
CMDLINE = 'console=ttyS0 quiet lab.bridge=on lab.mode lab.name="two words"'
ADDRESS = "02:00:00:a1:b2:c3"
# networkd drops its privileges to this user: in a user namespace that maps
# only root, it is root.
PASSWD = "root:x:0:0:root:/root:/bin/sh\nsystemd-network:x:0:0::/:/usr/sbin/nologin\n"
GROUP = "root:x:0:\nsystemd-network:x:0:\n"
# Whence networkd makes the addresses that no MACAddress= gives.
MACHINE_ID = "0123456789abcdef0123456789abcdef\n"
# How long networkd is given: until its links have stood still this long,
# within the bound.
SETTLED, BOUND = 1.5, 60.0


def netdev(name, kind="bridge", *lines, address=None):
    text = "[NetDev]\nName=%s\nKind=%s\n" % (name, kind)
    if address is not None:
        text += "MACAddress=%s\n" % address
    return text + "".join(line + "\n" for line in lines)


def case(name, files, *interfaces):
    return (name, files, interfaces)


def arch():
    """This machine's architecture as systemd names it (uname's for the rest)."""
    machine = os.uname().machine
    return {"x86_64": "x86-64", "aarch64": "arm64", "i686": "x86", "armv7l": "arm"}.get(machine, machine)


# Kinds of link with the settings that each needs to be made on its own; the
# parent of the stacked ones is a bridge that a .network names.
KINDS = [
    ("bridge", ()), ("bond", ()), ("dummy", ()), ("ifb", ()), ("nlmon", ()), ("vcan", ()),
    ("vrf", ("[VRF]", "Table=42")), ("veth", ("[Peer]", "Name=%speer", "MACAddress=" + ADDRESS)),
    ("veth", ("[Peer]", "Name=%speer")), ("vxcan", ("[VXCAN]", "Peer=%speer")), ("tun", ()), ("tap", ()),
    ("wireguard", ("[WireGuard]", "PrivateKey=YSBmaXh0dXJlIGtleSBvZiB0aGlydHktdHdvIGJ5dGU=")),
    ("batadv", ()), ("netdevsim", ()), ("geneve", ("[GENEVE]", "Id=7", "Remote=192.0.2.1")),
    ("vxlan", ("[VXLAN]", "VNI=%d", "Independent=yes")),
    ("ipip", ("[Tunnel]", "Independent=yes", "Remote=192.0.2.1")),
    ("gre", ("[Tunnel]", "Independent=yes", "Remote=192.0.2.1")),
    ("gretap", ("[Tunnel]", "Independent=yes", "Remote=192.0.2.1")),
    ("sit", ("[Tunnel]", "Independent=yes", "Remote=192.0.2.1")),
    ("vti", ("[Tunnel]", "Independent=yes", "Remote=192.0.2.1")),
    ("ip6tnl", ("[Tunnel]", "Independent=yes", "Remote=2001:db8::1", "Mode=ip6ip6")),
    ("ip6gre", ("[Tunnel]", "Independent=yes", "Remote=2001:db8::1")),
    ("ip6gretap", ("[Tunnel]", "Independent=yes", "Remote=2001:db8::1")),
    ("vti6", ("[Tunnel]", "Independent=yes", "Remote=2001:db8::1")),
    ("erspan", ("[Tunnel]", "Independent=yes", "Remote=192.0.2.1", "ERSPANIndex=1")),
    ("xfrm", ("[Xfrm]", "InterfaceId=7", "Independent=yes")),
    ("bareudp", ("[BareUDP]", "DestinationPort=6635", "EtherType=ipv4")),
    ("vlan", ("[VLAN]", "Id=7")), ("macvlan", ("[MACVLAN]", "Mode=bridge")),
    ("macvtap", ("[MACVTAP]", "Mode=bridge")), ("ipvlan", ("[IPVLAN]", "Mode=L2")),
    ("ipvtap", ("[IPVTAP]", "Mode=L2")), ("macsec", ()),
]
STACKED = {"vlan", "macvlan", "macvtap", "ipvlan", "ipvtap", "macsec"}
STACK_KEY = {"vlan": "VLAN", "macvlan": "MACVLAN", "macvtap": "MACVTAP", "ipvlan": "IPVLAN", "ipvtap": "IPVTAP",
             "macsec": "MACsec"}


def stacked(name, kind, *lines, address=None):
    """A stacked link and the bridge that a .network stacks it on, each of
    its own: a link that fails fails its parent's other links."""
    return {ETC + "50-%s.netdev" % name: netdev(name, kind, *lines, address=address),
            ETC + "40-p%s.netdev" % name: netdev("p" + name),
            ETC + "40-p%s.network" % name: "[Match]\nName=p%s\n\n[Network]\n%s=%s\n" % (name, STACK_KEY[kind], name)}


KIND_CASE = "every kind, with MACAddress= and without"
# networkd makes these kinds through the tun device, which the user who runs
# the test must be able to open (a fresh Debian 12's udev makes it 0666).
TUN, TUN_KINDS = "/dev/net/tun", ("tun", "tap")


def kind_cases(left_out=()):
    """Each kind twice: with MACAddress= and without."""
    files, names = {}, []
    for number, (kind, lines) in enumerate(KINDS):
        for fixed in (True, False) if kind not in left_out else ():
            name = "k%d%s" % (number, "a" if fixed else "n")
            own = tuple(l.replace("%s", name).replace("%d", str(number * 2 + fixed + 1)) for l in lines)
            if kind in STACKED:
                files.update(stacked(name, kind, *own, address=ADDRESS if fixed else None))
            else:
                files[ETC + "50-%s.netdev" % name] = netdev(name, kind, *own, address=ADDRESS if fixed else None)
            names += [name] + [l[5:] for l in own if l.startswith(("Name=", "Peer="))]
    return [case(KIND_CASE, files, *names)]


# MACAddress= as it may be written.
SPELLINGS = ["02:00:00:a1:b2:c3", "02:00:00:A1:B2:C3", "02-00-00-a1-b2-c3", "0200.00a1.b2c3", "0200.00A1.B2C3",
             "2:0:0:a1:b2:c3", " 02:00:00:a1:b2:c3 ", "02:00:00:a1:b2", "02:00:00:a1:b2:c3:d4", "02:00:00:a1:b2:c3x",
             "02:00:00:a1:b2:zz", "03:00:00:a1:b2:c3", "00:00:00:00:00:00", "ff:ff:ff:ff:ff:ff", "none", "", "random",
             "020000a1b2c3", "02.00.00.a1.b2.c3", "02:00-00:a1:b2:c3", "02:00:00:a1:b2:c3 # comment"]


def spelling_cases():
    files, names = {}, []
    for number, spelling in enumerate(SPELLINGS):
        files[ETC + "50-m%db.netdev" % number] = netdev("m%db" % number, address=spelling)
        files.update(stacked("m%dm" % number, "macvlan", "[MACVLAN]", "Mode=bridge", address=spelling))
        names += ["m%db" % number, "m%dm" % number]
    return [case("MACAddress= in each spelling, of a bridge and a MACVLAN", files, *names)]


def uuid_form(digits):
    return "-".join((digits[:8], digits[8:12], digits[12:16], digits[16:20], digits[20:]))


def kernel_versions():
    """KernelVersion= expressions around this kernel's release, which
    networkd and the generator both read from uname."""
    release = os.uname().release
    major = release.split(".")[0]
    return [">=1", "<1", "=" + release, "!=" + release, "!" + release, release[:2] + "*", "nonsense*",
            ">1 <9999", ">= 1", "<9999 >= 1", "<=%s" % release, ">" + release, "<%s.0~rc1" % major,
            ">%s.0~rc1" % major, "'>=1' '<9999'", ">%d" % (int(major) + 1) if major.isdigit() else ">9999",
            "=" + release.upper(), ">=" + release.replace(".", "-", 1)]


HOST_CASE = "[Match] Host= by name, with every instance of a made interface"
LEFT_CASE = "[Match] keys that the generator leaves to networkd"

CASES = kind_cases() + spelling_cases() + [
    case("the same file name in each folder: the first folder's", {
        ETC + "10-sh1.netdev": netdev("sh1e", address=ADDRESS), RUN + "10-sh1.netdev": netdev("sh1r", address=ADDRESS),
        VENDOR + "10-sh1.netdev": netdev("sh1v", address=ADDRESS),
        RUN + "10-sh2.netdev": netdev("sh2r", address=ADDRESS), LOCAL + "10-sh2.netdev": netdev("sh2l", address=ADDRESS),
        LOCAL + "10-sh3.netdev": netdev("sh3l"), VENDOR + "10-sh3.netdev": netdev("sh3v", address=ADDRESS),
        VENDOR + "10-sh4.netdev": netdev("sh4v", address=ADDRESS)},
        "sh1e", "sh1r", "sh1v", "sh2r", "sh2l", "sh3l", "sh3v", "sh4v"),
    case("two files of one name: the first in the order of file names", {
        VENDOR + "10-dup.netdev": netdev("dup0"), ETC + "20-dup.netdev": netdev("dup0", address=ADDRESS),
        ETC + "10-dup1.netdev": netdev("dup1", address=ADDRESS), RUN + "05-dup1.netdev": netdev("dup1", "dummy")},
        "dup0", "dup1"),
    case("masked by a link to /dev/null, an empty file, a blank one", {
        VENDOR + "10-mk1.netdev": netdev("mk1", address=ADDRESS), ETC + "10-mk1.netdev": ("link", "/dev/null"),
        VENDOR + "10-mk2.netdev": netdev("mk2", address=ADDRESS), RUN + "10-mk2.netdev": "",
        VENDOR + "10-mk3.netdev": netdev("mk3", address=ADDRESS), ETC + "10-mk3.netdev": "\n",
        VENDOR + "10-mk4.netdev": netdev("mk4", address=ADDRESS), ETC + "10-mk4.netdev": "# nothing\n",
        ETC + "10-mk5.netdev": ("link", "/dev/zero")},
        "mk1", "mk2", "mk3", "mk4"),
    case("drop-ins: each folder's, the later file names overriding, masked, shadowed", {
        VENDOR + "10-di1.netdev": netdev("di1a"),
        VENDOR + "10-di1.netdev.d/10-name.conf": "[NetDev]\nName=di1b\n",
        RUN + "10-di1.netdev.d/20-name.conf": "[NetDev]\nName=di1c\nMACAddress=%s\n" % ADDRESS,
        VENDOR + "10-di1.netdev.d/30-x.conf": "[NetDev]\nName=di1d\n",
        ETC + "10-di1.netdev.d/30-x.conf": "[NetDev]\nMACAddress=none\n",
        ETC + "10-di2.netdev": netdev("di2a", address=ADDRESS),
        ETC + "10-di2.netdev.d/10.conf": "[NetDev]\nName=di2b\n",
        RUN + "10-di2.netdev.d/10.conf": "[NetDev]\nName=di2c\n",
        ETC + "10-di2.netdev.d/20.conf": ("link", "/dev/null"),
        VENDOR + "10-di2.netdev.d/20.conf": "[NetDev]\nName=di2d\n",
        ETC + "10-di3.netdev": netdev("di3a", address=ADDRESS),
        ETC + "10-di3.netdev.d/10.conf~": "[NetDev]\nName=di3b\n",
        ETC + "10-di3.netdev.d/.10.conf": "[NetDev]\nName=di3c\n",
        ETC + "10-di3.netdev.d/20.conf": "[NetDev]\nKind=nonsense\n",
        ETC + "10-di4.netdev": netdev("di4a"),
        ETC + "10-di4.netdev.d/10.conf": "[NetDev]\nMACAddress=%s\nKind=dummy\nKind=bridge\n" % ADDRESS,
        ETC + "10-di5.netdev": ("link", "/dev/null"), ETC + "10-di5.netdev.d/10.conf": netdev("di5a", address=ADDRESS),
        ETC + "di6.netdev.d/10.conf": netdev("di6a", address=ADDRESS)},
        "di1a", "di1b", "di1c", "di1d", "di2a", "di2b", "di2c", "di2d", "di3a", "di3b", "di3c", "di4a", "di5a", "di6a"),
    case("[Match] sections that the generator evaluates", {
        ETC + "10-ma5.netdev": "[Match]\nKernelCommandLine=lab.bridge=on\n\n" + netdev("ma5", address=ADDRESS),
        ETC + "10-ma6.netdev": "[Match]\nKernelCommandLine=lab.bridge\n\n" + netdev("ma6", address=ADDRESS),
        ETC + "10-ma7.netdev": "[Match]\nKernelCommandLine=lab.bridge=off\n\n" + netdev("ma7", address=ADDRESS),
        ETC + "10-ma8.netdev": "[Match]\nKernelCommandLine=lab.mode\n\n" + netdev("ma8", address=ADDRESS),
        ETC + "10-ma9.netdev": "[Match]\nKernelCommandLine=!quiet\n\n" + netdev("ma9", address=ADDRESS),
        ETC + "10-maa.netdev": "[Match]\nKernelCommandLine=lab\n\n" + netdev("maa", address=ADDRESS),
        ETC + "10-mba.netdev": "[Match]\nKernelCommandLine=lab.name=two words\n\n" + netdev("mba", address=ADDRESS),
        ETC + "10-mbb.netdev": "[Match]\nKernelCommandLine=lab.mode=\n\n" + netdev("mbb", address=ADDRESS),
        ETC + "10-mbc.netdev": "[Match]\nKernelCommandLine=lab.mode\nKernelCommandLine=nothere\n\n"
                               + netdev("mbc", address=ADDRESS),
        ETC + "10-mbd.netdev": "[Match]\nKernelCommandLine=|quiet\n\n" + netdev("mbd", address=ADDRESS),
        ETC + "10-mbe.netdev": "[Match]\nKernelCommandLine=nothere\nKernelCommandLine=\n\n" + netdev("mbe", address=ADDRESS),
        ETC + "10-mbf.netdev": "[Match]\nKernelCommandLine=quiet\nKernelVersion=<1\n\n" + netdev("mbf", address=ADDRESS),
        ETC + "10-mai.netdev": netdev("mai", address=ADDRESS) + "[Match]\nKernelCommandLine=nothere\n",
        ETC + "10-maj.netdev": "[Match]\n\n" + netdev("maj", address=ADDRESS),
        ETC + "10-mal.netdev": netdev("mal", address=ADDRESS),
        ETC + "10-mal.netdev.d/10.conf": "[Match]\nKernelCommandLine=nothere\n",
        ETC + "10-mao.netdev": "[Match]\nName=mao\n\n" + netdev("mao", address=ADDRESS),
        ETC + "10-mbg.netdev": "[Match]\nHost=%s\n\n" % MACHINE_ID.strip() + netdev("mbg", address=ADDRESS),
        ETC + "10-mbh.netdev": "[Match]\nHost=%s\n\n" % MACHINE_ID.strip().upper() + netdev("mbh", address=ADDRESS),
        ETC + "10-mbi.netdev": "[Match]\nHost=!%s\n\n" % MACHINE_ID.strip() + netdev("mbi", address=ADDRESS),
        ETC + "10-mbj.netdev": "[Match]\nHost=%s\n\n" % uuid_form(MACHINE_ID.strip()) + netdev("mbj", address=ADDRESS),
        ETC + "10-mbk.netdev": "[Match]\nHost=%s\n\n" % ("f" * 32) + netdev("mbk", address=ADDRESS),
        ETC + "10-mbl.netdev": "[Match]\nHost=elsewhere\nKernelCommandLine=nothere\n\n" + netdev("mbl", address=ADDRESS),
        ETC + "10-mhh.netdev": "[Match]\nHost=elsewhere\nHost=\n\n" + netdev("mhh", address=ADDRESS)},
        "ma5", "ma6", "ma7", "ma8", "ma9", "maa", "mba", "mbb", "mbc", "mbd", "mbe", "mbf", "mai", "maj", "mal", "mao",
        "mbg", "mbh", "mbi", "mbj", "mbk", "mbl", "mhh"),
    case("[Match] KernelVersion=, against this kernel's release", {
        ETC + "10-mkv%d.netdev" % n: "[Match]\nKernelVersion=%s\n\n" % expression + netdev("mkv%d" % n, address=ADDRESS)
        for n, expression in enumerate(kernel_versions())},
        *["mkv%d" % n for n in range(len(kernel_versions()))]),
    case("[Match] Architecture=, against this machine's", {
        ETC + "10-mab.netdev": "[Match]\nArchitecture=%s\n\n" % arch() + netdev("mab", address=ADDRESS),
        ETC + "10-mac.netdev": "[Match]\nArchitecture=!%s\n\n" % arch() + netdev("mac", address=ADDRESS),
        ETC + "10-mad.netdev": "[Match]\nArchitecture=s390\n\n" + netdev("mad", address=ADDRESS),
        ETC + "10-man.netdev": "[Match]\nArchitecture=nonsense\n\n" + netdev("man", address=ADDRESS),
        ETC + "10-mam.netdev": "[Match]\nArchitecture=!nonsense\n\n" + netdev("mam", address=ADDRESS),
        ETC + "10-mae.netdev": "[Match]\nArchitecture=native\n\n" + netdev("mae", address=ADDRESS)},
        "mab", "mac", "mad", "man", "mam", "mae"),
    case(HOST_CASE, {
        ETC + "10-ma1.netdev": "[Match]\nHost=%s\n\n" % SANDBOX_HOSTNAME + netdev("ma1", address=ADDRESS),
        ETC + "10-ma2.netdev": "[Match]\nHost=elsewhere\n\n" + netdev("ma2", address=ADDRESS),
        ETC + "10-ma3.netdev": "[Match]\nHost=%s*\n\n" % SANDBOX_HOSTNAME[:3] + netdev("ma3", address=ADDRESS),
        ETC + "10-ma4.netdev": "[Match]\nHost=!%s\n\n" % SANDBOX_HOSTNAME + netdev("ma4", address=ADDRESS),
        ETC + "10-mhe.netdev": "[Match]\nHost=elsewhere\nHost=%s\n\n" % SANDBOX_HOSTNAME + netdev("mhe", address=ADDRESS),
        ETC + "10-mhf.netdev": "[Match]\nHost=%s\nHost=elsewhere\n\n" % SANDBOX_HOSTNAME + netdev("mhf", address=ADDRESS),
        ETC + "10-mhg.netdev": "[Match]\nHost=|elsewhere\nHost=|%s\n\n" % SANDBOX_HOSTNAME + netdev("mhg", address=ADDRESS),
        ETC + "10-mhk.netdev": "[Match]\nHost=%s elsewhere\n\n" % SANDBOX_HOSTNAME + netdev("mhk", address=ADDRESS),
        ETC + "10-mhm.netdev": "[Match]\nHost= %s \n\n" % SANDBOX_HOSTNAME.upper() + netdev("mhm", address=ADDRESS),
        ETC + "10-mhn.netdev": "[Match]\nHost=%s\nKernelCommandLine=quiet\n\n" % SANDBOX_HOSTNAME
                               + netdev("mhn", address=ADDRESS)},
        "ma1", "ma2", "ma3", "ma4", "mhe", "mhf", "mhg", "mhk", "mhm", "mhn"),
    case(LEFT_CASE, {
        ETC + "10-mv1.netdev": "[Match]\nVirtualization=no\n\n" + netdev("mv1", address=ADDRESS),
        ETC + "10-mv2.netdev": "[Match]\nVirtualization=!no\nKernelCommandLine=quiet\n\n" + netdev("mv2", address=ADDRESS),
        ETC + "10-mv3.netdev": "[Match]\nCredential=lab\n\n" + netdev("mv3", address=ADDRESS),
        ETC + "10-mv4.netdev": "[Match]\nFirmware=uefi\n\n" + netdev("mv4", address=ADDRESS)},
        "mv1", "mv2", "mv3", "mv4"),
    case("what networkd refuses: Name= and Kind= missing, invalid or empty", {
        ETC + "10-rf1.netdev": "[NetDev]\nKind=bridge\nMACAddress=%s\n" % ADDRESS,
        ETC + "10-rf2.netdev": "[NetDev]\nName=rf2\nMACAddress=%s\n" % ADDRESS,
        ETC + "10-rf3.netdev": netdev("rf3", "nonsense", address=ADDRESS),
        ETC + "10-rf4.netdev": netdev("rf4", "Bridge", address=ADDRESS),
        ETC + "10-rf5.netdev": netdev("rf5", address=ADDRESS) + "Name=\n",
        ETC + "10-rf6.netdev": netdev("rf6", address=ADDRESS) + "Kind=\n",
        ETC + "10-rf7.netdev": netdev("rf7/x", address=ADDRESS),
        ETC + "10-rf8.netdev": netdev("rf8890123456789x", address=ADDRESS),
        ETC + "10-rf9.netdev": netdev("rf9 x", address=ADDRESS),
        ETC + "10-rfa.netdev": netdev("rfa", "vlan", address=ADDRESS),
        ETC + "10-rfb.netdev": netdev("rfb", "vrf", address=ADDRESS),
        ETC + "10-rfc.netdev": netdev("rfc", "bridge", "[Bridge]", "STP=maybe", address=ADDRESS),
        ETC + "10-rfd.netdev": netdev("rfd", "bridge", "Unknown=1", "[Nonsense]", "Name=rfdx", address=ADDRESS),
        ETC + "10-rfe.netdev": netdev("rfe", "vxlan", address=ADDRESS),
        ETC + "10-rff.netdev": netdev("rff889012345678", address=ADDRESS),
        ETC + "10-rfg.netdev": netdev("rfg:x", address=ADDRESS),
        ETC + "10-rfh.netdev": netdev(".", address=ADDRESS),
        ETC + "10-rfi.netdev": netdev("rfi", "veth", address=ADDRESS)},
        "rf1", "rf2", "rf3", "rf4", "rf5", "rf6", "rf7/x", "rf8890123456789x", "rfa", "rfb", "rfc", "rfd", "rfdx", "rfe",
        "rff889012345678", "rfg:x", "rfi", "rfipeer"),
    case("the file's syntax: sections, comments, continued lines, blanks, cases", {
        ETC + "10-sy1.netdev": "[NetDev\nName=sy1\nKind=bridge\nMACAddress=%s\n" % ADDRESS,
        ETC + "10-sy2.netdev": "[NetDev]\nName=sy2\nKind=bridge\n;MACAddress=%s\n#Name=sy2x\n" % ADDRESS,
        ETC + "10-sy3.netdev": "[NetDev]\nName=sy3\nKind=bri\\\ndge\nMACAddress=%s\n" % ADDRESS,
        ETC + "10-sy4.netdev": "[NetDev]\nName=sy4\nKind=bridge\nMACAddress=02:00:00:\\\na1:b2:c3\n",
        ETC + "10-sy5.netdev": "[NetDev]\nName=sy5x\\\n#comment\nKind=bridge\nMACAddress=%s\n" % ADDRESS,
        ETC + "10-sy6.netdev": "[NetDev]\nName=sy6\nKind=bridge\nDescription=a\\\nMACAddress=%s\n" % ADDRESS,
        ETC + "10-sy7.netdev": "[NetDev]\nName=sy7\nKind=bridge\nDescription=a\\\\\nMACAddress=%s\n" % ADDRESS,
        ETC + "10-sy8.netdev": "[NetDev]\nName=sy8\nKind=bridge\nDescription=a\\\n;MACAddress=none\nMACAddress=%s\n"
                               % ADDRESS,
        ETC + "10-sy9.netdev": "  [NetDev]  \n\tName = sy9 \n Kind\t=\tbridge\nMACAddress= %s \n" % ADDRESS,
        ETC + "10-sya.netdev": "[netdev]\nName=sya\nKind=bridge\n",
        ETC + "10-syb.netdev": "[NetDev]\nname=syb\nkind=bridge\n",
        ETC + "10-syc.netdev": "[NetDev]\r\nName=syc\r\nKind=bridge\r\nMACAddress=%s\r\n" % ADDRESS,
        ETC + "10-syd.netdev": "Name=syd\nKind=bridge\n[NetDev]\nMACAddress=%s\n" % ADDRESS,
        ETC + "10-sye.netdev": "[NetDev]\nName=sye\nKind=bridge\nMACAddress=%s\nthis line has no equals sign\n" % ADDRESS,
        ETC + "10-syf.netdev": "[NetDev]\nName=syf\nKind=bridge\n[NetDev] trailing\nMACAddress=%s\n" % ADDRESS,
        ETC + "10-syg.netdev": "[NetDev]\nName=syg\nKind=bridge\nMACAddress=%s\\" % ADDRESS,
        ETC + "10-syh.netdev": "[NetDev]\nName=syh\nKind=bridge\nMACAddress=%s\n\\\n" % ADDRESS,
        ETC + "10-syi.netdev": "[NetDev]\nName=\"syi\"\nKind=bridge\n",
        ETC + "10-syj.netdev": "\ufeff[NetDev]\nName=syj\nKind=bridge\nMACAddress=%s\n" % ADDRESS,
        ETC + "10-syk.netdev": "[NetDev]\nName=syk\nKind=bridge\nMACAddress=%s\n[ NetDev ]\nMACAddress=none\n" % ADDRESS,
        ETC + "10-syl.netdev": "[NetDev]\nName=syl\nKind=bridge\n  ;MACAddress=none\n  #x\nMACAddress=%s\n" % ADDRESS,
        ETC + "10-sym.netdev": "[NetDev]\nName=sym\nKind=bridge\nDescription=x" + "y" * (1 << 20) + "\n",
        ETC + "10-syn.netdev": "[NetDev]\nName=syn\nKind=bridge\nDescription=x\\\n" + ("y" * 4000 + "\\\n") * 300 + "\n",
        ETC + "10-syp.netdev": "[NetDev]\nName=syp\nKind=bridge\nMACAddress=%s\n;c\\\nMACAddress=none\n" % ADDRESS,
        ETC + "10-syq.netdev": "[NetDev]\nName=syq\nKind=bridge\n#c\\\nMACAddress=%s\n" % ADDRESS,
        ETC + "10-syr.netdev": "[NetDev]\nName=syr\nKind=bridge\nMACAddress=%s\nMACAddress=junk\n" % ADDRESS,
        ETC + "10-syo.netdev": "[NetDev]\nName=syo\nKind=bridge\nMACAddress=%s\x00\n" % ADDRESS},
        "sy1", "sy2", "sy3", "sy4", "sy5x", "sy6", "sy7", "sy8", "sy9", "sya", "syb", "syc", "syd", "sye", "syf", "syg",
        "syh", "syi", "\"syi\"", "syj", "syk", "syl", "sym", "syn", "syo", "syp", "syq", "syr"),
    case("file names: the suffix, hidden files, folders", {
        ETC + "10-fn1.netdev~": netdev("fn1", address=ADDRESS), ETC + ".10-fn2.netdev": netdev("fn2", address=ADDRESS),
        ETC + "10-fn3.NETDEV": netdev("fn3", address=ADDRESS), ETC + "10-fn4.netdev.conf": netdev("fn4", address=ADDRESS),
        ETC + "fn5/10-fn5.netdev": netdev("fn5", address=ADDRESS), ETC + ".netdev": netdev("fn6", address=ADDRESS),
        ETC + "10 fn7.netdev": netdev("fn7", address=ADDRESS), ETC + "10-fn8.netdev": ("link", "10-fn8.real"),
        ETC + "10-fn8.real": netdev("fn8", address=ADDRESS), ETC + "10-fn9.netdev": ("link", "/nonexistent"),
        ETC + "10-fna.netdev": ("folder",)},
        "fn1", "fn2", "fn3", "fn4", "fn5", "fn6", "fn7", "fn8"),
]


def instance_of(interface):
    """systemd-escape's instance of an interface name."""
    return "".join(c if c.isalnum() or c in "_.:" else "-" if c == "/" else "\\x%02x" % ord(c)
                   for c in interface)


def write_tree(files):
    for path, text in files.items():
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if isinstance(text, tuple) and text[0] == "link":
            os.symlink(text[1], path)
        elif isinstance(text, tuple):
            os.mkdir(path)
        else:
            with open(path, "wb") as f:
                f.write(text.encode())


def links():
    out = subprocess.run(["ip", "-d", "-j", "link"], stdout=subprocess.PIPE, check=True).stdout
    return {l["ifname"]: (l.get("linkinfo", {}).get("info_kind"), l.get("address")) for l in json.loads(out)}


def run_networkd(log_path):
    """Runs networkd until the links that it makes have stood still; the
    links, and what it logged."""
    # In these namespaces networkd takes itself for a container's and would
    # read PID 1's arguments: it is given the fixture's command line as
    # systemd's own tests give it.
    env = dict(os.environ, SYSTEMD_LOG_LEVEL="debug", SYSTEMD_LOG_TARGET="console", SYSTEMD_LOG_COLOR="0",
               SYSTEMD_PROC_CMDLINE=CMDLINE)
    # Its links are judged once it has said that it is ready, by then having
    # read every file and asked for the links that need no other, and they
    # have then stood still: a loaded machine may take seconds to get there.
    notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    notify_path = os.path.join(os.path.dirname(log_path), "notify")
    if os.path.lexists(notify_path):
        os.unlink(notify_path)
    notify.bind(notify_path)
    notify.settimeout(0.1)
    env["NOTIFY_SOCKET"] = notify_path
    with open(log_path, "wb") as log:
        p = subprocess.Popen([NETWORKD], stdin=subprocess.DEVNULL, stdout=log, stderr=log, env=env)
    start = time.monotonic()
    ready = False
    while not ready and time.monotonic() - start < BOUND and p.poll() is None:
        try:
            ready = b"READY=1" in notify.recv(4096).split(b"\n")
        except socket.timeout:
            pass
    notify.close()
    last_change = time.monotonic()
    seen = links()
    try:
        while ready and time.monotonic() - start < BOUND and p.poll() is None:
            time.sleep(0.1)
            now = links()
            if now != seen:
                seen, last_change = now, time.monotonic()
            elif time.monotonic() - last_change >= SETTLED:
                break
    finally:
        # Not ready within the bound counts as not running.
        running = ready and p.poll() is None
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(5)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
    with open(log_path, errors="replace") as f:
        return seen, running, f.read()


MADE = re.compile(r"^nodemark-generator: (.*?) is made by the network configuration \((.*?)\), so nodemark@.*$", re.M)
NOT_FIXED = re.compile(r"^nodemark-generator: (.*?) has no MACAddress= in .*$", re.M)
UNDECIDED = re.compile(r"^nodemark-generator: .*? makes (.*?) only where its \[Match\] section matches: .*$", re.M)


def run_generator(program, names, work):
    """The generator's decisions, with the instances of names enabled: the
    interfaces that it takes for networkd's, those of them without a fixed
    address, and those whose [Match] it leaves to networkd."""
    shutil.rmtree(WANTS, ignore_errors=True)
    write_tree({WANTS + "nodemark@%s.service" % instance_of(n): ("link", TEMPLATE) for n in names})
    out = tempfile.mkdtemp(dir=work)
    kmsg = os.path.join(out, "kmsg")
    open(kmsg, "w").close()
    subprocess.run(["mount", "--bind", kmsg, "/dev/kmsg"], check=True)
    try:
        status, stdout, stderr = program.run([out, out, out], env={"PATH": "/nonexistent"})
    finally:
        namespaces.umount("/dev/kmsg")
    logged = open(kmsg).read().replace("<5>", "")
    made = {m.group(1): m.group(2) for m in MADE.finditer(logged)}
    return (status, (stdout + stderr).decode(errors="replace"), made, set(NOT_FIXED.findall(logged)),
            set(UNDECIDED.findall(logged)), logged)


def show_layout(files):
    lines = []
    for path, text in sorted(files.items()):
        shown = text if isinstance(text, tuple) else (text if len(text) < 400 else text[:200] + "... (%d bytes)" % len(text))
        lines.append("    %s: %r" % (path, shown))
    return lines


def compare_case(files, interfaces, made_links, generator, left=()):
    """The generator must agree with networkd on every interface but those
    of left, which it must leave to networkd's [Match], with its note."""
    status, output, made, not_fixed, undecided, _ = generator
    problems = ["%s: the generator %s it to networkd's [Match]" % (n, "does not leave" if n in left else "leaves")
                for n in interfaces if (n in left) != (n in undecided)]
    for name in interfaces:
        link = made_links.get(name)
        truth = "not made" if link is None else "made, address %s" % ("fixed" if link[1] == ADDRESS else
                                                                      "not fixed (%s)" % link[1])
        if name not in made:
            said = "not made"
        else:
            said = "made by %s, address %s" % (made[name], "not fixed" if name in not_fixed else "fixed")
        agree = (link is None) == (name not in made) or name in left
        if link is not None and name in made:
            agree = agree and (link[1] == ADDRESS) == (name not in not_fixed)
        if not agree:
            problems.append("%s: networkd: %s; the generator: %s%s" % (name, truth, said,
                                                                      " (left to [Match])" if name in undecided else ""))
    return problems + (["the layout:"] + show_layout(files) if problems else [])


def main():
    import argparse
    parser = argparse.ArgumentParser(description=__doc__)
    add_program_arguments(parser)
    args = parser.parse_args()
    require_emulator(args)
    results = Results()
    if os.environ.get(namespaces.MARKER) != "1":
        why = None if os.access(NETWORKD, os.X_OK) else "no %s on this machine" % NETWORKD
        probe = subprocess.run(["unshare", "--user", "--map-root-user", "--net", "--mount", "--pid", "--fork", "true"],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if why is None and probe.returncode != 0:
            why = "no private user and network namespaces here: " + probe.stdout.strip()
        if why:
            results.skip("systemd-networkd's links", why)
            results.finish()
    namespaces.enter(["--net", "--pid", "--mount-proc"] + (["--user", "--map-root-user"] if os.geteuid() == 0 else []),
                     mounts=("/etc", "/run"))
    if not os.access(TUN, os.R_OK | os.W_OK):
        CASES[:] = kind_cases(left_out=TUN_KINDS) + [c for c in CASES if c[0] != KIND_CASE]
        results.skip("Kind=%s" % " and Kind=".join(TUN_KINDS), "%s cannot be opened by this user" % TUN)
    if args.emulator:
        # The generator under the emulator sees the emulated machine, networkd this one.
        CASES[:] = [c for c in CASES if "Architecture=" not in c[0]]
        results.skip("[Match] Architecture=", "the generator runs under an emulator, whose architecture is not "
                     "networkd's")
    try:
        namespaces.prepare()
        folders = []
        for folder in (ETC, LOCAL, VENDOR, LIB, "/usr/lib/systemd/system/"):
            if os.path.realpath(folder) not in folders:
                os.makedirs(folder, exist_ok=True)
                namespaces.mount_tmpfs(folder)
                folders.append(os.path.realpath(folder))
        # /sys of this network namespace, read-only: networkd then takes
        # its links as a container's, without udev.
        subprocess.run(["mount", "-t", "sysfs", "-o", "ro,nosuid,nodev,noexec", "sysfs", "/sys"], check=True)
        socket.sethostname(SANDBOX_HOSTNAME)
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    except (subprocess.CalledProcessError, OSError) as e:
        results.skip("systemd-networkd's links", "cannot make its namespaces here: %s" % e)
        results.finish()
    namespaces.write_file("/etc/passwd", PASSWD.encode())
    namespaces.write_file("/etc/group", GROUP.encode())
    namespaces.write_file("/etc/machine-id", MACHINE_ID.encode())
    everything, names = {}, []
    for name, files, interfaces in CASES:
        clash = set(files) & set(everything)
        assert not clash, "cases share files: %s" % clash
        everything.update(files)
        names += interfaces
    write_tree(everything)
    program = program_from(args, "nodemark-generator")
    with tempfile.TemporaryDirectory() as work:
        # What both read for KernelCommandLine=.
        namespaces.write_file(os.path.join(work, "cmdline"), (CMDLINE + "\n").encode())
        subprocess.run(["mount", "--bind", os.path.join(work, "cmdline"), "/proc/cmdline"], check=True)
        started = time.monotonic()
        made_links, running, log = run_networkd(os.path.join(work, "networkd.log"))
        print("# networkd ran %.1f s and made %d links" % (time.monotonic() - started, len(made_links) - 1))
        if not running:
            results.check("systemd-networkd runs", ["it ended, or did not say that it was ready, within %d s:" % BOUND] + log.splitlines()[-20:])
            results.finish()
        generator = run_generator(program, names, work)
        # Without an instance that runs before the network, the board keeps its name until networkd starts.
        host_names = next(c[2] for c in CASES if c[0] == HOST_CASE)
        host_generator = run_generator(program, host_names, work)
    status, output, *_ = generator
    results.check("the generator's status and output", [] if (status, output) == (0, "") and host_generator[:2] ==
                  (0, "") else ["status %d, output %r" % (status, output)])
    # With the instances of NICs enabled too, one may rename the board before networkd starts.
    left = set(next(c[2] for c in CASES if c[0] == LEFT_CASE)) | set(host_names)
    # Kinds that this kernel does not make are no disagreement.
    unsupported = set(re.findall(r"^(\S+): netdev could not be created: Operation not supported$", log, re.M))
    unsupported |= set(re.findall(r"^p(\S+): Could not create stacked netdev: .*Operation not supported$", log, re.M))
    for name, files, interfaces in CASES:
        skipped = [n for n in interfaces if n in unsupported]
        if skipped:
            kinds = sorted({re.search(r"^Kind=(.*)$", files[ETC + "50-%s.netdev" % n], re.M).group(1)
                            for n in skipped if ETC + "50-%s.netdev" % n in files})
            # Left out, not skipped: the rest of the case runs, and no kernel makes every kind.
            print("# %s: left out %s: this kernel does not make that kind (no module)" % (name, " ".join(kinds or skipped)))
        kept = [n for n in interfaces if n not in unsupported]
        results.check(name, compare_case(files, kept, made_links, generator, left & set(kept)))
        if name == HOST_CASE:
            results.check(name + " alone", compare_case(files, kept, made_links, host_generator))
    if os.environ.get("KIT_SHOW_NETWORKD_LOG"):
        sys.stdout.write(log)
    results.finish()


if __name__ == "__main__":
    main()
