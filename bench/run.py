#!/usr/bin/env python3
"""Measures qlark-info, nodemark and nodemark-generator beside an empty program built the same way.

For every program and mode it reports the system calls of one run by name and
count, and for a native build also the instructions of one run (callgrind) and
the peak resident memory (/usr/bin/time); for every build the stripped size.
The floor is bench-floor, an empty main() with the programs' flags and C
library, built in the same build directory.  A native build's
nodemark-generator is also timed beside ifupdown's own ifquery on the same
large layouts of /etc/network: wall and CPU time, and peak memory.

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


# nodemark-generator beside ifupdown's own reader, ifquery --list
# --allow=auto (what networking.service brings up), on the same layouts of
# /etc/network: each fragment a bridge's stanza, and the generator with the
# last fragment's bridge enabled, so that both read every file.  Debian's
# default is one source line over the fragments; the other layout has as
# many source lines as fragments, each a different pattern that matches
# them all, at two sizes, for how each program grows.  ifquery takes
# minutes on 4,000 lines over 4,000 fragments (docs/performance.md gives
# the figures), so the bench's sizes keep it within seconds.
LAYOUT_FRAGMENTS = "/etc/network/interfaces.d"
IFUPDOWN_STATE = "/run/network"
LAYOUT_ENV = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C"}
LAYOUT_RUNS = 3
DEFAULT_FRAGMENTS = 1000
# The bench's sizes; --source-lines measures others.
SOURCE_LINE_SIZES = (250, 500)


def source_pattern(i):
    """The i-th spelling of LAYOUT_FRAGMENTS/*: each letter of the folder's
    path bracketed or not by a bit of i, so that every pattern differs and
    matches the same files."""
    letters, out = 0, []
    for c in LAYOUT_FRAGMENTS:
        if c.isalpha():
            out.append("[%s]" % c if i >> letters & 1 else c)
            letters += 1
        else:
            out.append(c)
    if i >> letters:
        raise ValueError("%d patterns are more than the folder's letters spell" % i)
    return "".join(out) + "/*"


def layouts():
    """(title, fragments, source lines), in the order the table shows them."""
    yield "Debian's default: 1 source line, %s fragments" % figure(DEFAULT_FRAGMENTS), DEFAULT_FRAGMENTS, 1
    for n in SOURCE_LINE_SIZES:
        yield "%s source lines of different patterns, %s fragments" % (figure(n), figure(n)), n, n


def bridge(i):
    return "br%d" % i


def write_interfaces_layout(fragments, lines):
    namespaces.reset()
    for i in range(fragments):
        namespaces.write_file("%s/%s" % (LAYOUT_FRAGMENTS, bridge(i)),
                              b"auto %s\niface %s inet manual\n\tbridge_ports none\n" % ((bridge(i).encode(),) * 2))
    namespaces.write_file("/etc/network/interfaces", "".join(
        "source %s\n" % source_pattern(i) for i in range(lines)).encode() + b"\nauto lo\niface lo inet loopback\n")
    os.makedirs(os.path.dirname(GENERATOR_WANTS % ""))
    os.symlink("/usr/lib/systemd/system/nodemark@.service", GENERATOR_WANTS % bridge(fragments - 1))



def timed(argv, scratch):
    """(wall seconds, CPU seconds, maximum RSS in KiB, standard output,
    standard error, status) of one run, from /usr/bin/time."""
    out = os.path.join(scratch, "time.out")
    p = subprocess.run(["/usr/bin/time", "-f", "%e %U %S %M", "-o", out] + argv, env=LAYOUT_ENV, cwd="/",
                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    with open(out) as f:
        wall, user, system, rss = f.read().split()[-4:]
    return float(wall), float(user) + float(system), int(rss), p.stdout, p.stderr, p.returncode


def layout_runs(argv, scratch, check):
    """The median wall and CPU time and maximum RSS of LAYOUT_RUNS runs, and
    what check finds wrong with the runs' output (stdout, stderr, status)."""
    runs = [timed(argv, scratch) for _ in range(LAYOUT_RUNS)]
    problems = sorted({p for r in runs for p in check(*r[3:])})
    medians = tuple(statistics.median(r[i] for r in runs) for i in range(3))
    return medians, problems


def generator_read(fragments, out):
    """What is wrong with the generator's run: it must write the enabled
    bridge's drop-in, after networking.service, naming its fragment."""
    def check(stdout, stderr, status):
        problems = [] if (stdout, stderr, status) == (b"", b"", 0) else [
            "status %d, %r %r" % (status, stdout[:200], stderr[:200])]
        text = namespaces.read_file(os.path.join(out, "nodemark@%s.service.d/50-nodemark.conf" % bridge(fragments - 1)))
        fragment = ("%s/%s" % (LAYOUT_FRAGMENTS, bridge(fragments - 1))).encode()
        if text is None or b"After=networking.service" not in text or fragment not in text:
            problems.append("the drop-in of nodemark@%s.service does not say that %s makes it: %r"
                            % (bridge(fragments - 1), fragment.decode(), text))
        return problems
    return check


def ifquery_read(fragments):
    """What is wrong with ifquery's run: it must list lo and every bridge."""
    expected = sorted(["lo"] + [bridge(i) for i in range(fragments)])
    def check(stdout, stderr, status):
        listed = sorted(stdout.decode(errors="replace").split())
        if status == 0 and listed == expected:
            return []
        return ["status %d, %d names listed, %d expected: %r" % (status, len(listed), len(expected), stderr[:200])]
    return check


def interfaces_layouts(build, scratch):
    """{layout: {program: ((wall, CPU, RSS), problems)}} and why ifquery's
    side was not measured, or None; None for a cross build, whose times
    and memory would be qemu-arm's."""
    if not build.native:
        return None
    ifquery = os.path.join(build.info["ifupdown"], "sbin/ifquery")
    skipped = None if build.info["ifupdown"] and os.access(ifquery, os.X_OK) else \
        "no ifquery in %r (tools/setup.sh unpacks Debian's ifupdown there)" % build.info["ifupdown"]
    out, log = os.path.join(scratch, "generated"), os.path.join(scratch, "kmsg")
    open(log, "w").close()
    namespaces.mount_tmpfs("/run")
    os.makedirs(IFUPDOWN_STATE)
    subprocess.run(["mount", "--bind", log, "/dev/kmsg"], check=True)
    measured = {}
    try:
        for title, fragments, lines in layouts():
            write_interfaces_layout(fragments, lines)
            shutil.rmtree(out, ignore_errors=True)
            os.makedirs(out)
            programs = measured[title] = {}
            programs["nodemark-generator"] = layout_runs([build.binary("generator"), out, out, out], scratch,
                                                         generator_read(fragments, out))
            if not skipped:
                programs["ifquery"] = layout_runs(
                    [ifquery, "-i", "/etc/network/interfaces", "--state-dir", IFUPDOWN_STATE, "--no-mappings",
                     "--list", "--allow=auto"], scratch, ifquery_read(fragments))
    finally:
        namespaces.umount("/dev/kmsg")
        namespaces.umount("/run")
    return measured, skipped


def layouts_report(m, results, kind):
    """The layouts' table, each program's growth from the smaller size of
    source lines to the larger, and the checks that each run read the
    whole layout."""
    if m.get("layouts") is None:
        return
    measured, skipped = m["layouts"]
    print("\nnodemark-generator and ifquery --list --allow=auto on the same layouts, median of %d runs:\n"
          % LAYOUT_RUNS)
    table([[title, program, "%.2f" % wall, "%.2f" % cpu, figure(rss)]
           for title, programs in measured.items() for program, ((wall, cpu, rss), _) in programs.items()],
          ["layout", "program", "wall s", "CPU s", "max RSS KiB"])
    small, large = (title for title, _, lines in layouts() if lines > 1)
    print()
    for program in measured[small]:
        (wall0, cpu0, rss0), _ = measured[small][program]
        (wall1, cpu1, rss1), _ = measured[large][program]
        ratio = lambda a, b: "%.1f" % (b / a) if a else "-"
        print("%s, %s to %s source lines: wall time x%s, CPU time x%s, max RSS x%s"
              % (program, figure(SOURCE_LINE_SIZES[0]), figure(SOURCE_LINE_SIZES[1]),
                 ratio(wall0, wall1), ratio(cpu0, cpu1), ratio(rss0, rss1)))
    print()
    for title, programs in measured.items():
        for program, (_, problems) in programs.items():
            results.check("%s: %s reads the whole layout: %s" % (kind, program, title), problems)
    if skipped:
        results.skip("%s: ifquery on the layouts" % kind, skipped)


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
    m["layouts"] = interfaces_layouts(build, scratch)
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
    layouts_report(m, results, build.kind)


LOADER_CACHE = None


def main():
    global SOURCE_LINE_SIZES
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--host-build", metavar="DIR", help="a native build directory, such as build/host")
    parser.add_argument("--armhf-build", metavar="DIR", help="an arm-linux-gnueabihf build directory, such as build/armhf")
    parser.add_argument("--source-lines", metavar="N,M", default=",".join(map(str, SOURCE_LINE_SIZES)),
                        help="the two sizes of the layout of as many source lines as fragments (default: %(default)s)")
    options = parser.parse_args()
    try:
        SOURCE_LINE_SIZES = tuple(int(n) for n in options.source_lines.split(","))
        if len(SOURCE_LINE_SIZES) != 2 or min(SOURCE_LINE_SIZES) < 1:
            raise ValueError
        source_pattern(max(SOURCE_LINE_SIZES) - 1)
    except ValueError:
        parser.error("--source-lines: two sizes, such as 1000,2000, of at most %d" % (1 << sum(map(str.isalpha, LAYOUT_FRAGMENTS))))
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
