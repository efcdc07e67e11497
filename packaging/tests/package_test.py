#!/usr/bin/env python3
"""Makes the Debian packages with cpack and checks them as a board would get
them: their control fields and files, lintian's verdict, and then the
programs and the module run from the unpacked packages on a fixture board."""

import argparse
import io
import os
import re
import shlex
import shutil
import socket
import subprocess
import tarfile
import tempfile

from kit import namespaces
from kit.results import Results, compare
from kit.runner import Program, add_emulator_argument, require_emulator
from kit.nodemark import HOSTNAME, SERVICE, generator_path
from kit.qlark_info import MODES, expected
from kit.board import add_interface, identity_area, lay_out, programmed_area

UNIT = "usr/lib/systemd/system/nodemark@.service"
INIT_SCRIPT = "etc/init.d/nodemark"
INIT_DEFAULTS = "etc/default/nodemark"

# Package name -> files besides the documentation, as Debian lays them out;
# nodemark's generator too, where the build puts it (systemd's folder).
PACKAGES = {
    "qlark-info": ["usr/bin/qlark-info", "usr/share/man/man1/qlark-info.1.gz"],
    "nodemark": ["usr/sbin/nodemark", "usr/share/man/man8/nodemark.8.gz", UNIT, INIT_SCRIPT, INIT_DEFAULTS],
}
# The binaries whose libraries Depends must name.
ELF_FOLDERS = ("usr/bin/", "usr/sbin/", "lib/systemd/system-generators/", "usr/lib/systemd/system-generators/")
# Package name -> symbolic links: the mask that keeps systemd's
# sysv-generator from making a unit of the init script.
LINKS = {"nodemark": {"usr/lib/systemd/system/nodemark.service": "/dev/null"}}
# Package name -> its conffiles: what it ships in /etc.
CONFFILES = {"nodemark": ["/" + INIT_DEFAULTS, "/" + INIT_SCRIPT]}
# Only nodemark brings a unit, and so maintainer scripts.
CONTROL_MEMBERS = {"nodemark": ["conffiles", "control", "md5sums", "postinst", "postrm", "preinst", "prerm"]}

# What a purge finds in /etc (path: a link's target, or a file's bytes) and
# what it leaves: the enablements of every instance and the record go, the
# system's host name and other units' links stay.
ETC_BEFORE_PURGE = {
    "etc/systemd/system/multi-user.target.wants/nodemark@end0.service": ("link", "/" + UNIT),
    "etc/systemd/system/multi-user.target.wants/nodemark@br\\x2dlan.service": ("link", "/" + UNIT),
    "etc/systemd/system/network-pre.target.requires/nodemark@eth1.service": ("link", "/" + UNIT),
    "etc/systemd/system/multi-user.target.upholds/nodemark@usb0.service": ("link", "/" + UNIT),
    "etc/systemd/system/multi-user.target.wants/avahi-daemon.service":
        ("link", "/usr/lib/systemd/system/avahi-daemon.service"),
    HOSTNAME.lstrip("/"): ("file", b"Quenlark-A1B2C3\n"),
    SERVICE.lstrip("/"): ("file", b"<service-group/>\n"),
}
ETC_AFTER_PURGE = {path: what for path, what in ETC_BEFORE_PURGE.items()
                   if "nodemark@" not in path and path != SERVICE.lstrip("/")}
PYTHON_PACKAGE = "python-dummy"

# Shared libraries whose package the Depends field must name.
LIBRARY_PACKAGES = {"libc.so.6": "libc6", "libpython2.7.so.1.0": "libpython2.7"}

# readelf's machine name -> Debian architecture; ARM also needs the float ABI.
MACHINES = {"Advanced Micro Devices X86-64": "amd64", "AArch64": "arm64", "Intel 80386": "i386"}

# An interface whose instance name systemd escapes (systemd-escape br-lan):
# the program must get the name itself.
UNIT_IFACE = "br-lan"
UNIT_INSTANCE = "br\\x2dlan"

GOOD_ADDRESS = b"02:00:00:a1:b2:c3\n"


def output(cmd, **kwargs):
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE, text=True, **kwargs).stdout


def build_packages(cpack, build_dir, out_dir):
    """Runs cpack; returns {package name: .deb path} or a problem text."""
    p = subprocess.run([cpack, "-G", "DEB", "-B", out_dir, "--config",
                        os.path.join(build_dir, "CPackConfig.cmake")],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if p.returncode != 0:
        return "cpack failed:\n" + p.stdout
    debs = {}
    for name in os.listdir(out_dir):
        if name.endswith(".deb"):
            path = os.path.join(out_dir, name)
            debs[output(["dpkg-deb", "--field", path, "Package"]).strip()] = path
    return debs


def elf_architecture(path):
    header = output(["readelf", "--file-header", "--wide", path])
    machine = re.search(r"Machine:\s+(.*)", header)[1].strip()
    if machine == "ARM":
        return "armhf" if "hard-float ABI" in header else "armel"
    return MACHINES.get(machine, "unknown machine " + machine)


def needed_libraries(path):
    dynamic = output(["readelf", "--dynamic", "--wide", path])
    return re.findall(r"\(NEEDED\)\s+Shared library: \[(.*?)\]", dynamic)


def newest_glibc_version(path):
    versions = output(["readelf", "--version-info", "--wide", path])
    found = set(re.findall(r"Name: GLIBC_([0-9.]+)", versions))
    return max(found, key=lambda v: [int(n) for n in v.split(".")], default=None)


def version_at_least(version, minimum):
    return subprocess.run(["dpkg", "--compare-versions", version, "ge", minimum]).returncode == 0


def depends(deb):
    """Depends as {package: version constraint or ""}."""
    field = output(["dpkg-deb", "--field", deb, "Depends"]).strip()
    result = {}
    for item in filter(None, (s.strip() for s in field.split(","))):
        m = re.match(r"([^\s(]+)\s*(?:\((.*)\))?", item)
        result[m[1]] = (m[2] or "").strip()
    return result


def check_dependencies(deb, root, elf_files):
    problems = []
    declared = depends(deb)
    for path in elf_files:
        for library in needed_libraries(root + path):
            package = LIBRARY_PACKAGES.get(library)
            if package is None:
                continue
            if package not in declared:
                problems.append("%s needs %s, but Depends has no %s" % (path, library, package))
                continue
            if package != "libc6":
                continue
            newest = newest_glibc_version(root + path)
            constraint = declared[package]
            m = re.fullmatch(r">=\s*(\S+)", constraint)
            if newest and not (m and version_at_least(m[1], newest)):
                problems.append("%s uses GLIBC_%s, but Depends has libc6 %r" % (path, newest, constraint))
    return problems


def check_package(name, deb, files, architecture, root):
    """Fields, file list and control members of one package."""
    problems = compare("Architecture", output(["dpkg-deb", "--field", deb, "Architecture"]).strip(),
                       architecture)
    listing = output(["dpkg-deb", "--contents", deb])
    packaged = sorted(line.split()[-1][2:] for line in listing.splitlines() if line.startswith("-"))
    expected = sorted(files + ["usr/share/doc/%s/copyright" % name, "usr/share/doc/%s/changelog.Debian.gz" % name])
    problems += compare("files", packaged, expected)
    links = dict(line.split()[-3:][::2] for line in listing.splitlines() if line.startswith("l"))
    problems += compare("symbolic links", {path[2:]: target for path, target in links.items()}, LINKS.get(name, {}))
    with tarfile.open(fileobj=io.BytesIO(subprocess.run(["dpkg-deb", "--ctrl-tarfile", deb], check=True,
                                                        stdout=subprocess.PIPE).stdout)) as control:
        members = sorted(os.path.basename(m.name) for m in control.getmembers() if m.isfile())
        conffiles = next((control.extractfile(m).read().decode().split() for m in control.getmembers()
                          if os.path.basename(m.name) == "conffiles"), [])
    problems += compare("conffiles", sorted(conffiles), CONFFILES.get(name, []))
    problems += compare("control members", members, CONTROL_MEMBERS.get(name, ["control", "md5sums"]))
    elf_files = ["/" + f for f in packaged if f.startswith(ELF_FOLDERS) or f.endswith(".so")]
    return problems + check_dependencies(deb, root, elf_files)


def etc_tree(root):
    tree = {}
    for directory, _, files in os.walk(os.path.join(root, "etc")):
        for f in files:
            path = os.path.join(directory, f)
            tree[os.path.relpath(path, root)] = (("link", os.readlink(path)) if os.path.islink(path)
                                                 else ("file", open(path, "rb").read()))
    return tree


def purge(deb, work, busy=False):
    """nodemark's postrm purge, on a root of its own through DPKG_ROOT, the
    way dpkg --root runs it: no systemd is reached from there.  busy: the
    folder that the purge empties is a mount point, which rmdir cannot
    remove; the purge must still succeed, and say that it left the folder."""
    root = os.path.join(work, "purge-root" + ("-busy" if busy else ""))
    emptied = os.path.join(root, "etc/systemd/system/network-pre.target.requires")
    if busy:
        os.makedirs(emptied)
        namespaces.mount_tmpfs(emptied)
    try:
        for path, (kind, what) in ETC_BEFORE_PURGE.items():
            os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
            if kind == "link":
                os.symlink(what, os.path.join(root, path))
            else:
                with open(os.path.join(root, path), "wb") as f:
                    f.write(what)
        scripts = os.path.join(work, "nodemark-control")
        if not os.path.exists(scripts):
            subprocess.run(["dpkg-deb", "--control", deb, scripts], check=True)
        p = subprocess.run(["sh", os.path.join(scripts, "postrm"), "purge"], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT,
                           env=dict(os.environ, DPKG_ROOT=root, DPKG_MAINTSCRIPT_PACKAGE="nodemark"))
        after = etc_tree(root)
        left = os.path.exists(emptied)
    finally:
        if busy:
            namespaces.umount(emptied)
    if not busy:
        return (compare("status and output", (p.returncode, p.stdout), (0, b""))
                + compare("/etc after the purge", after, ETC_AFTER_PURGE)
                + compare("emptied directory left", left, False))
    problems = compare("status", p.returncode, 0) + compare("/etc after the purge", after, ETC_AFTER_PURGE)
    problems += compare("the mount point left", left, True)
    if b"left %s in place" % emptied.encode() not in p.stdout:
        problems.append("the output does not name the folder left in place: %r" % p.stdout)
    return problems


def init_script_life(deb, root):
    """What dpkg runs on a board, in a fixture /etc with no systemd in
    sight (tmpfs over /run): postinst registers the init script with
    update-rc.d and starts nothing; a removal leaves the script, a
    conffile, not executable, and a reinstall makes it executable again;
    then dpkg's purge takes the conffiles and postrm the links, so that no
    file of nodemark's is left in /etc."""
    if shutil.which("update-rc.d") is None:
        return None
    namespaces.reset()
    scripts = os.path.join(root, "..", "nodemark-life")
    subprocess.run(["dpkg-deb", "--control", deb, scripts], check=True)
    for path, mode in ((INIT_SCRIPT, 0o755), (INIT_DEFAULTS, 0o644)):
        with open(os.path.join(root, path), "rb") as f:
            namespaces.write_file("/" + path, f.read(), mode)
    namespaces.mount_tmpfs("/run")
    try:
        installed = subprocess.run(["sh", os.path.join(scripts, "postinst"), "configure"], stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT)
        links = {path: target for path, (kind, target) in etc_tree("/").items() if kind == "link"}
        problems = compare("postinst: status and output", (installed.returncode, installed.stdout), (0, b""))
        problems += compare("postinst: links", links, {"etc/rcS.d/S01nodemark": "../init.d/nodemark"})
        problems += compare("postinst: host name (nothing started)", socket.gethostname(),
                            namespaces.SANDBOX_HOSTNAME)
        for script, args, executable in (("postrm", ["remove"], False), ("preinst", ["install", "1.0.0-1"], True)):
            p = subprocess.run(["sh", os.path.join(scripts, script)] + args, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT)
            problems += compare("%s %s: status, output, script executable" % (script, args[0]),
                                (p.returncode, p.stdout, os.access("/" + INIT_SCRIPT, os.X_OK)),
                                (0, b"", executable))
        for conffile in CONFFILES["nodemark"]:
            os.unlink(conffile)
        purged = subprocess.run(["sh", os.path.join(scripts, "postrm"), "purge"], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT)
    finally:
        namespaces.umount("/run")
    problems += compare("postrm purge: status and output", (purged.returncode, purged.stdout), (0, b""))
    left = [path for path in etc_tree("/") if "nodemark" in os.path.basename(path)]
    return problems + compare("nodemark's files in /etc after the purge", left, [])


# Tags that no package may get at any level, informational and pedantic
# ones included: the hardening that the presets build with, and the sections
# that a stripped install removes as dh_strip does.
REFUSED_TAGS = re.compile(r"^[A-Z]: [^:\s]+: (hardening-\S+|binary-has-unneeded-section)\b")


def lintian(debs):
    if shutil.which("lintian") is None:
        return None
    p = subprocess.run(["lintian", "--display-info", "--pedantic", "--fail-on", "error"] + sorted(debs),
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    problems = [line for line in p.stdout.splitlines() if line.startswith("E:") or REFUSED_TAGS.match(line)]
    if p.returncode != 0 and not problems:
        problems.append("lintian exited with status %d:\n%s" % (p.returncode, p.stdout))
    return problems


def import_module(root, args):
    module_dir = root + args.python_module_dir
    p = subprocess.run(args.python + ["-S", "-c", "import _dummy; print(_dummy.__file__)"],
                       env=dict(os.environ, PYTHONPATH=module_dir),
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    return (compare("status", p.returncode, 0) + compare("stderr", p.stderr, "")
            + compare("module loaded from", p.stdout.strip(), module_dir + "/_dummy.so"))


# (arguments, stdout) for qlark-info on the example board.
EXAMPLE_BOARD = (programmed_area(), identity_area())
QLARK_INFO_CASES = [(mode, expected(*EXAMPLE_BOARD, mode)[1]) for mode in MODES]


def run_qlark_info(root, emulator, args, stdout):
    namespaces.reset()
    lay_out(*EXAMPLE_BOARD)
    got = Program(root + "/usr/bin/qlark-info", emulator).run(args)
    return compare("result", got, (0, stdout, b""))


def unit_command(root):
    """The unit's ExecStart for the UNIT_IFACE instance, with the program below root."""
    with open(os.path.join(root, UNIT)) as f:
        line = next(l for l in f if l.startswith("ExecStart="))
    # systemd splits the line into words first and then fills in specifiers.
    words = [w.replace("%I", UNIT_IFACE).replace("%i", UNIT_INSTANCE)
             for w in shlex.split(line[len("ExecStart="):])]
    return root + words[0], words[1:]


def run_unit_command(root, emulator):
    namespaces.reset()
    lay_out(programmed_area(revision=4))
    add_interface(UNIT_IFACE, GOOD_ADDRESS)
    os.makedirs(os.path.dirname(SERVICE))
    path, args = unit_command(root)
    if not os.path.exists(path):
        return ["ExecStart names %s, which the package does not hold" % path[len(root):]]
    got = Program(path, emulator, "nodemark").run(args)
    files = namespaces.snapshot("/etc")
    problems = compare("result", got, (0, b"", b""))
    problems += compare("host name", socket.gethostname(), "Quenlark-A1B2C3")
    problems += compare(HOSTNAME, files.get(HOSTNAME), b"Quenlark-A1B2C3\n")
    record = files.get(SERVICE) or b""
    for txt in (b"serial=A1B2C3", b"hwrev=04"):
        if b"<txt-record>" + txt + b"</txt-record>" not in record:
            problems.append("service record lacks %s: %r" % (txt.decode(), record))
    return problems


def main():
    namespaces.enter()
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--cpack", default="cpack")
    parser.add_argument("--prefix", required=True)
    add_emulator_argument(parser)
    parser.add_argument("--python", action="append", default=[], metavar="WORD",
                        help="one word of the command that runs the target's python2.7")
    parser.add_argument("--python-module-dir")
    parser.add_argument("--sanitized", action="store_true")
    args = parser.parse_args()
    require_emulator(args)
    results = Results()

    missing = [tool for tool in (args.cpack, "dpkg-deb", "readelf") if shutil.which(tool) is None]
    why = None
    if missing:
        why = "missing " + ", ".join(missing)
    elif args.prefix != "/usr":
        why = "packages follow Debian's layout only with CMAKE_INSTALL_PREFIX=/usr, not %s" % args.prefix
    elif args.sanitized:
        why = "a sanitized build is not for boards, and its stripped binaries defeat the leak suppressions"
    if why:
        results.skip("Debian packages", why)
        results.finish()

    expected = dict(PACKAGES, nodemark=PACKAGES["nodemark"] + [generator_path(args.build_dir)])
    if args.python_module_dir:
        expected[PYTHON_PACKAGE] = [args.python_module_dir.lstrip("/") + "/_dummy.so"]

    with tempfile.TemporaryDirectory(prefix="kit-packages-") as work:
        debs = build_packages(args.cpack, args.build_dir, os.path.join(work, "out"))
        if isinstance(debs, str):
            results.check("cpack", [debs])
            results.finish()
        results.check("one package per deliverable", compare("packages", sorted(debs), sorted(expected)))

        root = os.path.join(work, "root")
        for deb in debs.values():
            subprocess.run(["dpkg-deb", "-x", deb, root], check=True)
        architecture = elf_architecture(os.path.join(root, "usr/bin/qlark-info"))
        for name in sorted(set(debs) & set(expected)):
            results.check("%s: fields, files, dependencies" % name,
                          check_package(name, debs[name], expected[name], architecture, root))

        results.check("nodemark's purge removes every enablement and the record, and keeps the host name",
                      purge(debs["nodemark"], work))
        results.check("nodemark's purge succeeds where a folder it empties cannot be removed (a mount point)",
                      purge(debs["nodemark"], work, busy=True))

        errors = lintian(debs.values())
        if errors is None:
            results.skip("lintian", "lintian is not installed")
        else:
            results.check("lintian --display-info --pedantic finds no error, no hardening-* and no "
                          "binary-has-unneeded-section tag", errors)

        if PYTHON_PACKAGE in debs:
            results.check("import _dummy from the unpacked package", import_module(root, args))

        namespaces.prepare()
        life = init_script_life(debs["nodemark"], root)
        if life is None:
            results.skip("nodemark's init script in dpkg's life", "update-rc.d is not installed")
        else:
            results.check("nodemark's init script: postinst registers it and starts nothing, a removal makes it "
                          "not executable and a reinstall executable, the purge takes it",
                          life)
        for case_args, stdout in QLARK_INFO_CASES:
            results.check("packaged qlark-info %s" % (" ".join(case_args) or "(report)"),
                          run_qlark_info(root, args.emulator, case_args, stdout))
        results.check("packaged unit's ExecStart provisions %s" % UNIT_IFACE, run_unit_command(root, args.emulator))
    results.finish()


if __name__ == "__main__":
    main()
