#!/usr/bin/env python3
"""Measures qlark-info, nodemark and nodemark-generator beside an empty program built the same way.

For every program and mode it reports the system calls of one run by name and
count, and for a native build also the instructions of one run (callgrind) and
the peak resident memory (/usr/bin/time); for every build the stripped size.
The floor is bench-floor, an empty main() with the programs' flags and C
library, built in the same build directory.

The programs run on a fixture board inside kit.namespaces'
private namespaces, never against the machine's /etc, /sys or host name.

Exit status: 0 when every target is met, 1 when one is missed, 77 when none
is missed but a build directory could not be measured (a sanitized build,
and one by another compiler than g++, are skipped).
"""

import argparse
import collections
import json
import os
import re
import statistics
import shutil
import subprocess
import sys
import tempfile

from kit import board
from kit import elf
from kit import namespaces
from kit.nodemark import HOSTNAME, SERVICE, address_path
from kit.results import Results


# The same environment for the floor and the programs, so that the loader and
# the C library do the same start-up work for both.
RUN_ENV = {"TZ": "UTC", "LC_ALL": "C"}

ADDRESS_LINE = b"02:00:00:a1:b2:c3\n"
ADDRESS_FILE = address_path("eth0")
HOSTNAME_FILE = HOSTNAME
SERVICE_FILE = SERVICE
ZONEINFO = "/usr/share/zoneinfo/"

# Each run's own instructions, beyond the floor's, may be at most these.
# The floor is almost all the dynamic loader's work and moves with every C
# library update, so a ratio to it would fail on an update and pass a
# regression that an update hides.  The program's own share is what its code
# decides.  Each budget was about half as much again as the run measured
# before the hardening (docs/performance.md gives the figures): room for C
# library and time-zone data updates, while a per-byte printf loop, a
# second pass over the EEPROM or the C++ run-time library (which multiplies
# the loader's work) goes far past it.  The presets' -z now has since made
# the loader bind every import at start.
OWN_INSTRUCTION_LIMITS = {
    "qlark-info (report)": 46000,
    "qlark-info -f": 22000,
    "qlark-info -r": 22000,
    "nodemark": 45000,
}

ARMHF_SIZE_LIMIT = 16 * 1024

# Some system calls have another name on a 32-bit target or under qemu.
KINDS = {"_llseek": "lseek", "llseek": "lseek",
         "newfstatat": "fstat", "fstat64": "fstat", "fstatat64": "fstat", "statx": "fstat",
         "open": "openat", "fcntl64": "fcntl"}


class Call:
    def __init__(self, name, args):
        self.name = name
        self.args = args

    @property
    def key(self):
        """The call's kind and, for an open, its path: what the table counts."""
        kind = KINDS.get(self.name, self.name)
        if kind != "openat":
            return kind, None
        m = re.search(r'"((?:[^"\\]|\\.)*)"', self.args)
        path = m.group(1) if m else None
        if path is not None and path.startswith(ZONEINFO):
            path = ZONEINFO
        return kind, path


STRACE_LINE = re.compile(r"^\d+\s+(\w+)\((.*)\)(?:\s*=\s*(.*))?$")
QEMU_UNKNOWN = re.compile(r"^\d+\s+Unknown syscall (\d+)$")
# Calls that qemu-arm 7.2 logs by number only.
ARM_SYSCALL_NAMES = {"398": "rseq"}


def parse_trace(text):
    """Lines of strace -f or qemu-arm -strace; anything else is kept as a call
    that nothing expects, so that it cannot slip through unseen."""
    calls = []
    for line in text.splitlines():
        m = STRACE_LINE.match(line)
        if m:
            calls.append(Call(m.group(1), m.group(2)))
            continue
        m = QEMU_UNKNOWN.match(line)
        if m:
            calls.append(Call(ARM_SYSCALL_NAMES.get(m.group(1), "syscall_" + m.group(1)), ""))
        elif line.strip():
            calls.append(Call("unparsed: " + line.strip(), ""))
    return calls


# The calls that a run may make beyond the floor's, as (kind, path of an
# open): (fewest, most) times.  A part of a run is one table; a run's
# allowance is the sum of its parts'.
EEPROM_FIELDS = {  # five fields, each open, lseek, read, close
    ("openat", board.IDENTITY_AREA): (2, 2), ("openat", board.PROGRAMMED_AREA): (3, 3),
    ("lseek", None): (5, 5), ("read", None): (5, 5), ("close", None): (5, 5)}
# stdout leaves in one write.
OUTPUT = {("write", None): (1, 1)}
# glibc's malloc draws a tcache key from getrandom at first use, asks brk for
# the break and extends it once; that is all a few small allocations take.
HEAP = {("getrandom", None): (0, 1), ("brk", None): (1, 2)}
# ctime() loads the time zone: the C library opens the zoneinfo file
# through stdio, so it may stat, read and seek it.
TIME_ZONE = {("openat", ZONEINFO): (1, 1), ("fstat", None): (0, 2), ("read", None): (0, 2),
             ("lseek", None): (0, 1), ("close", None): (1, 1)}
# stdio allocates each stream's buffer after an fstat of the descriptor;
# the output files are opened with their mode and given to stdio, whose
# fdopen asks the descriptor's flags.
NODEMARK = {
    ("openat", ADDRESS_FILE): (1, 1), ("openat", board.PROGRAMMED_AREA): (1, 1),
    ("openat", HOSTNAME_FILE): (1, 1), ("openat", SERVICE_FILE): (1, 1), ("fcntl", None): (2, 2),
    ("fstat", None): (0, 3), ("read", None): (3, 3), ("write", None): (2, 2), ("close", None): (4, 4),
    ("sethostname", None): (1, 1)}


def allowance(*parts):
    total = collections.defaultdict(lambda: (0, 0))
    for part in parts:
        for key, (least, most) in part.items():
            total[key] = (total[key][0] + least, total[key][1] + most)
    return dict(total)


RUNS = [
    # (program, arguments, title, calls beyond the floor's)
    ("qlark-info", [], "qlark-info (report)", allowance(EEPROM_FIELDS, OUTPUT, TIME_ZONE, HEAP)),
    ("qlark-info", ["-f"], "qlark-info -f", allowance(EEPROM_FIELDS, OUTPUT)),
    ("qlark-info", ["-r"], "qlark-info -r", allowance(EEPROM_FIELDS, OUTPUT)),
    ("nodemark", [], "nodemark", allowance(NODEMARK, HEAP)),
]


def beyond_floor(run, floor):
    """(calls the run makes beyond the floor's, floor calls it lacks), by key."""
    run_keys = collections.Counter(c.key for c in run)
    floor_keys = collections.Counter(c.key for c in floor)
    return run_keys - floor_keys, floor_keys - run_keys


def account(run, floor, allowed):
    extra, missing = beyond_floor(run, floor)
    problems = ["the floor's %s%s is missing %d time(s)" % (kind, " of " + path if path else "", n)
                for (kind, path), n in sorted(missing.items(), key=str)]
    for key in sorted(set(extra) | set(allowed), key=str):
        least, most = allowed.get(key, (0, 0))
        if not least <= extra[key] <= most:
            kind, path = key
            problems.append("%s%s: %d time(s) beyond the floor, expected %s" % (
                kind, " of " + path if path else "", extra[key],
                least if least == most else "%d to %d" % (least, most)))
    return problems


class Build:
    def __init__(self, kind, directory):
        self.kind = kind
        self.directory = os.path.abspath(directory)
        manifest = os.path.join(self.directory, "bench", "bench.json")
        try:
            with open(manifest) as f:
                self.info = json.load(f)
        except OSError as e:
            sys.exit("run.py: %s: %s; configure the build directory first" % (manifest, e.strerror))
        self.native = not self.info["crosscompiling"]
        if self.native != (kind == "host"):
            sys.exit("run.py: %s is %s build, passed as --%s-build"
                     % (self.directory, "a native" if self.native else "a cross", kind))
        if self.skipped_because():
            return
        if not self.native and not self.info["emulator"]:
            sys.exit("run.py: %s was configured without qemu-arm; install qemu-user and configure again"
                     % self.directory)
        for name in ("floor", "qlark-info", "nodemark", "generator"):
            if not os.access(self.info[name], os.X_OK):
                sys.exit("run.py: %s is missing; build the directory first" % self.info[name])

    def skipped_because(self):
        """Why the build is not measured, or None."""
        if self.info["sanitized"]:
            return "built with the sanitizers, whose run-time changes every figure"
        # The limits are set for g++'s code, and valgrind 3.19 cannot read the
        # DWARF 5 debugging information that Clang 14 writes.
        if self.info["compiler"] != "GNU":
            return "built by %s; the limits are set for g++'s code" % self.info["compiler"]
        return None

    def binary(self, name):
        return self.info[name]


def lay_out_board(build):
    namespaces.reset()
    board.lay_out(board.programmed_area(), board.identity_area())
    board.add_interface("eth0", ADDRESS_LINE)
    os.makedirs(os.path.dirname(SERVICE_FILE))
    # The loader's cache lets native start-up find the C library as it does
    # on a real system; the target's loader must not read the host's cache.
    if build.native and LOADER_CACHE is not None:
        namespaces.write_file("/etc/ld.so.cache", LOADER_CACHE)


def run(build, argv, what):
    """Runs argv on a fresh fixture board; a failed run ends the benchmark."""
    lay_out_board(build)
    tool = shutil.which(argv[0])
    if tool is None:
        sys.exit("run.py: %s is not installed; tools/setup.sh installs it" % argv[0])
    # The same folder for every run: where run.py is started from moves a
    # run's instruction count by a few tens.
    p = subprocess.run([tool] + argv[1:], env=RUN_ENV, stdin=subprocess.DEVNULL, cwd="/",
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if p.returncode != 0:
        sys.exit("run.py: %s failed with status %d:\n%s" % (what, p.returncode, p.stderr.decode(errors="replace")))
    return p


def trace(build, program, args, scratch):
    log = os.path.join(scratch, "trace")
    if build.native:
        argv = ["strace", "-f", "-qq", "-s", "256", "-o", log, "--", program] + args
    else:
        argv = build.info["emulator"] + ["-strace", "-D", log, program] + args
    run(build, argv, "%s %s" % (program, " ".join(args)))
    with open(log) as f:
        return parse_trace(f.read())


def instructions(build, program, args, scratch):
    out = os.path.join(scratch, "callgrind.out")
    run(build, ["valgrind", "-q", "--tool=callgrind", "--callgrind-out-file=" + out, program] + args,
        "callgrind of %s" % program)
    with open(out) as f:
        for line in f:
            if line.startswith("summary:"):
                return int(line.split()[1])
    sys.exit("run.py: no summary in %s" % out)


def peak_memory(build, program, args, scratch):
    """Maximum resident set in KiB; the median of five runs, since it moves
    by a few pages from run to run."""
    out = os.path.join(scratch, "time.out")
    figures = []
    for _ in range(5):
        run(build, ["/usr/bin/time", "-f", "%M", "-o", out, program] + args, "time of %s" % program)
        with open(out) as f:
            figures.append(int(f.read().split()[-1]))
    return int(statistics.median(figures))


def stripped_size(build, program, scratch):
    """(bytes of the stripped file, text + data + bss)."""
    stripped = os.path.join(scratch, "stripped")
    subprocess.run([build.info["strip"], "-o", stripped, program], check=True)
    out = subprocess.run([build.info["size"], stripped], check=True, stdout=subprocess.PIPE).stdout.decode()
    text, data, bss = (int(x) for x in out.splitlines()[1].split()[:3])
    return os.path.getsize(stripped), text + data + bss


def linked_as(build, program):
    """What the link decided, as the loader sees it: the ELF type, the
    dynamic flags (BIND_NOW, PIE) and whether there is a GNU_RELRO segment.
    The floor must be linked as the programs are, or the loader's work that
    it stands for is not theirs: BIND_NOW alone makes a run bind every
    imported function at start."""
    tool = build.info["readelf"]
    return (elf.elf_type(tool, program), " ".join(sorted(elf.dynamic_flags(tool, program))),
            "GNU_RELRO" in elf.segments(tool, program))


# nodemark-generator on a board with the NIC's instance and a bridge's
# enabled, the bridge being ifupdown's: what a boot runs before any unit.
GENERATOR_LAYOUT = {
    "/etc/network/interfaces": b"source /etc/network/interfaces.d/*\n\nauto lo\niface lo inet loopback\n\n"
                               b"allow-hotplug eth0\niface eth0 inet manual\n\nauto br0\niface br0 inet dhcp\n"
                               b"\tbridge_ports eth0\n\thwaddress 02:00:00:a1:b2:c3\n",
}
GENERATOR_WANTS = "/etc/systemd/system/multi-user.target.wants/nodemark@%s.service"
GENERATOR_TITLE = "nodemark-generator (one bridge)"
# Measured with Debian 12's glibc: about 200,000 of its own, of which the
# loader's binding of its 60-odd imports under -z now is some 55,000 and the
# scan of the build machine's unit folders (every .wants folder of
# /usr/lib/systemd/system) most of the rest; half as much again.
OWN_INSTRUCTION_LIMITS[GENERATOR_TITLE] = 300000


def generator_instructions(build, scratch):
    """The generator's instructions on the one-bridge layout, its notes
    kept out of the kernel's log; None for a cross build, which callgrind
    cannot run."""
    if not build.native:
        return None
    lay_out_board(build)
    for path, data in GENERATOR_LAYOUT.items():
        namespaces.write_file(path, data)
    for instance in ("eth0", "br0"):
        os.makedirs(os.path.dirname(GENERATOR_WANTS % instance), exist_ok=True)
        os.symlink("/usr/lib/systemd/system/nodemark@.service", GENERATOR_WANTS % instance)
    out, log = os.path.join(scratch, "generated"), os.path.join(scratch, "kmsg")
    os.makedirs(out, exist_ok=True)
    open(log, "w").close()
    subprocess.run(["mount", "--bind", log, "/dev/kmsg"], check=True)
    try:
        callgrind = os.path.join(scratch, "callgrind.generator")
        subprocess.run(["valgrind", "-q", "--tool=callgrind", "--callgrind-out-file=" + callgrind,
                        build.binary("generator"), out, out, out], env=RUN_ENV, check=True)
    finally:
        namespaces.umount("/dev/kmsg")
    with open(callgrind) as f:
        return next(int(line.split()[1]) for line in f if line.startswith("summary:"))


def generator_row(m, results, kind):
    """The generator's line beside the programs', and its limit."""
    if m.get("generator") is None:
        return
    own = m["generator"] - m["floor_instructions"]
    limit = OWN_INSTRUCTION_LIMITS[GENERATOR_TITLE]
    print(f"\n{GENERATOR_TITLE}: {m['generator']:,} instructions ({m['floor_instructions']:,} the floor's), "
          f"{own:,} of its own, limit {limit:,}")
    results.check(f"{kind}: {GENERATOR_TITLE}: at most {limit:,} instructions of its own",
                  [] if own <= limit else [f"{own:,} instructions of its own"])


def measure(build, scratch):
    m = {"runs": {}, "sizes": {}, "linked": {}}
    floor = build.binary("floor")
    m["floor_trace"] = trace(build, floor, [], scratch)
    if build.native:
        m["floor_instructions"] = instructions(build, floor, [], scratch)
        m["floor_memory"] = peak_memory(build, floor, [], scratch)
    for program, args, title, allowed in RUNS:
        r = {"trace": trace(build, build.binary(program), args, scratch), "allowed": allowed}
        if build.native:
            r["instructions"] = instructions(build, build.binary(program), args, scratch)
            r["memory"] = peak_memory(build, build.binary(program), args, scratch)
        m["runs"][title] = r
    m["generator"] = generator_instructions(build, scratch)
    for name in ("floor", "qlark-info", "nodemark"):
        m["sizes"][name] = stripped_size(build, build.binary(name), scratch)
        m["linked"][name] = linked_as(build, build.binary(name))
    return m


def table(rows, header):
    """A table in Markdown, as docs/performance.md holds it: the first
    column names the row, the others are figures, right-aligned."""
    line = lambda r: "| " + " | ".join(str(c) for c in r) + " |"
    print(line(header))
    print("|" + "|".join(["---"] + ["---:"] * (len(header) - 1)) + "|")
    for r in rows:
        print(line(r))


def figure(n):
    return "{:,}".format(n)


# The columns of a build's table of runs: (header, the floor's cell, a
# run's cell), each cell a function of the measurements and, for a run,
# its own; a native build has them all, a cross build those that qemu-arm
# allows.  The floor is a row of its own, so that each figure is printed
# once.  A run added to RUNS is a row of its own.
def own_instructions(m, r):
    return r["instructions"] - m["floor_instructions"]


CALL_COLUMNS = [
    ("system calls", lambda m: len(m["floor_trace"]), lambda m, r: len(r["trace"])),
    ("beyond the floor", None, lambda m, r: len(r["trace"]) - len(m["floor_trace"])),
]
NATIVE_COLUMNS = [
    ("instructions", lambda m: figure(m["floor_instructions"]), lambda m, r: figure(r["instructions"])),
    ("own", None, lambda m, r: figure(own_instructions(m, r))),
    ("own limit", None, lambda m, r: figure(r["own_limit"])),
    ("ratio to the floor", None, lambda m, r: "%.3f" % (r["instructions"] / m["floor_instructions"])),
    ("max RSS KiB", lambda m: figure(m["floor_memory"]), lambda m, r: figure(r["memory"])),
]
FLOOR_ROW = "bench-floor (the floor)"


def report(build, m, results):
    print("\n== %s build %s (%s)" % (build.kind, build.directory, build.info["build_type"]))
    floor_trace = m["floor_trace"]
    checks = []
    for title, r in m["runs"].items():
        problems = account(r["trace"], floor_trace, r["allowed"])
        checks.append(("%s: %s: system calls are the floor's and the expected ones" % (build.kind, title), problems))
        if build.native:
            r["own_limit"] = OWN_INSTRUCTION_LIMITS[title]
            own = own_instructions(m, r)
            problems = []
            if own > r["own_limit"]:
                problems.append("{:,} instructions beyond the floor's {:,}, more than {:,}".format(
                    own, m["floor_instructions"], r["own_limit"]))
            checks.append(("%s: %s: at most %s instructions of its own" % (build.kind, title, figure(r["own_limit"])),
                           problems))
    columns = CALL_COLUMNS + (NATIVE_COLUMNS if build.native else [])
    rows = [[FLOOR_ROW] + [floor(m) if floor else "" for _, floor, _ in columns]]
    rows += [[title] + [cell(m, r) for _, _, cell in columns] for title, r in m["runs"].items()]
    print()
    table(rows, ["run"] + [header for header, _, _ in columns])

    print()
    size_rows = []
    for name in ("floor", "qlark-info", "nodemark"):
        stripped, loaded = m["sizes"][name]
        size_rows.append([FLOOR_ROW if name == "floor" else name, figure(stripped), figure(loaded)])
        if not build.native and name != "floor":
            problems = []
            if stripped > ARMHF_SIZE_LIMIT:
                problems.append("stripped %s is %d bytes, more than %d" % (name, stripped, ARMHF_SIZE_LIMIT))
            checks.append(("%s: %s: stripped size at most %d bytes" % (build.kind, name, ARMHF_SIZE_LIMIT), problems))
    table(size_rows, ["stripped binary", "file bytes", "text+data+bss"])

    for title, r in m["runs"].items():
        print("\nsystem calls beyond the floor's: %s" % title)
        extra, missing = beyond_floor(r["trace"], floor_trace)
        rows = [[kind, path or "", n, "%d to %d" % r["allowed"].get((kind, path), (0, 0))]
                for (kind, path), n in sorted(extra.items(), key=str)]
        rows += [[kind, path or "", -n, "0"] for (kind, path), n in sorted(missing.items(), key=str)]
        rows.append(["total", "", len(r["trace"]) - len(floor_trace), ""])
        table(rows, ["call", "path", "count", "allowed"])

    print()
    table([[name, kind, flags or "-", "yes" if relro else "no"] for name, (kind, flags, relro) in m["linked"].items()],
          ["linked", "ELF type", "dynamic flags", "GNU_RELRO"])
    for name in ("qlark-info", "nodemark"):
        problems = []
        if m["linked"][name] != m["linked"]["floor"]:
            problems.append("%s is linked as %r, the floor as %r" % (name, m["linked"][name], m["linked"]["floor"]))
        checks.append(("%s: %s: linked as the floor is (ELF type, dynamic flags, RELRO)" % (build.kind, name),
                       problems))

    print()
    for name, problems in checks:
        results.check(name, problems)
    generator_row(m, results, build.kind)


LOADER_CACHE = None


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--host-build", metavar="DIR", help="a native build directory, such as build/host")
    parser.add_argument("--armhf-build", metavar="DIR", help="an arm-linux-gnueabihf build directory, such as build/armhf")
    options = parser.parse_args()
    builds = [Build(kind, d) for kind, d in (("host", options.host_build), ("armhf", options.armhf_build)) if d]
    if not builds:
        parser.error("give --host-build, --armhf-build or both")

    namespaces.enter()
    global LOADER_CACHE
    try:
        with open("/etc/ld.so.cache", "rb") as f:
            LOADER_CACHE = f.read()
    except OSError:
        pass
    namespaces.prepare()

    results = Results()
    for build in builds:
        why = build.skipped_because()
        if why:
            results.skip("%s build %s" % (build.kind, build.directory), why)
            continue
        with tempfile.TemporaryDirectory(prefix="bench-") as scratch:
            report(build, measure(build, scratch), results)
    results.finish()


if __name__ == "__main__":
    main()
