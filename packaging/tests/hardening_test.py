#!/usr/bin/env python3
"""Installs the build with --strip, as the packages hold it, and reads from
each shipped binary's ELF the hardening that the presets build with: full
RELRO (GNU_RELRO, and BIND_NOW so that the loader resolves every symbol
before the table is made read-only), PIE for the programs, the stack
protector's and the fortified functions of the C library among the imports,
and no .comment or .note section, as dh_strip leaves a binary."""

import argparse
import os
import re
import subprocess
import tempfile

from kit.elf import dynamic_flags, elf_type, imports, sections, segments
from kit.results import Results, compare

# Sections that dh_strip removes: the compiler's identification, which the C
# library's start files bring too, and the old notes section (the build ID
# and ABI tag notes have names of their own and stay).
UNNEEDED_SECTIONS = {".comment", ".note"}


def common_checks(tool, path):
    """(name, problems) that hold for every shipped binary."""
    flags = dynamic_flags(tool, path)
    return [
        ("BIND_NOW (DT_FLAGS BIND_NOW or DT_FLAGS_1 NOW)",
         [] if flags & {"BIND_NOW", "NOW"} else ["dynamic flags %s" % sorted(flags)]),
        ("RELRO (a GNU_RELRO segment)",
         [] if "GNU_RELRO" in segments(tool, path) else ["segments %s" % sorted(segments(tool, path))]),
        ("no .comment or .note section",
         compare("unneeded sections", sorted(sections(tool, path) & UNNEEDED_SECTIONS), [])),
    ]


def program_checks(tool, path):
    found = imports(tool, path)
    fortified = sorted(name for name in found if name.endswith("_chk") and name != "__stack_chk_fail")
    return common_checks(tool, path) + [
        ("PIE (ELF type DYN, DT_FLAGS_1 PIE)",
         compare("type and PIE flag", (elf_type(tool, path), "PIE" in dynamic_flags(tool, path)), ("DYN", True))),
        ("stack protector (imports __stack_chk_fail)",
         [] if "__stack_chk_fail" in found else ["imports: %s" % " ".join(sorted(found))]),
        ("fortified functions (imports %s)" % (" ".join(fortified) or "no __*_chk function"),
         [] if fortified else ["imports: %s" % " ".join(sorted(found))]),
    ]


def module_checks(tool, path):
    # A module is a shared object, never an executable: glibc's dlopen
    # refuses a PIE.  Its one function has no buffer, so neither the stack
    # protector nor fortification has anything to guard there; elf_test.py
    # holds its imports exactly.
    return common_checks(tool, path) + [
        ("a shared object, not PIE",
         compare("type and PIE flag", (elf_type(tool, path), "PIE" in dynamic_flags(tool, path)), ("DYN", False))),
    ]


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--cmake", required=True)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--readelf", required=True, help="readelf for the target")
    parser.add_argument("--program", action="append", default=[], help="a program's installed path")
    parser.add_argument("--module", action="append", default=[], help="an extension module's installed path")
    parser.add_argument("--sanitized", action="store_true")
    args = parser.parse_args()

    results = Results()
    if args.sanitized:
        results.skip("hardening", "a sanitized build is not for boards, and its preset leaves out "
                     "_FORTIFY_SOURCE, which needs optimisation and would bypass the sanitizers' interceptors")
        results.finish()

    # The hardening is the build's own flags, cached when the build folder
    # was first configured: a folder configured before the presets had them
    # keeps its old flags until it is configured again with --fresh.
    with open(os.path.join(args.build_dir, "CMakeCache.txt")) as f:
        for line in f:
            if re.match(r"CMAKE_(CXX_FLAGS|EXE_LINKER_FLAGS|MODULE_LINKER_FLAGS):", line):
                print("built with " + line.strip())

    with tempfile.TemporaryDirectory(prefix="kit-hardening-") as stage:
        p = subprocess.run([args.cmake, "--install", args.build_dir, "--strip"], env=dict(os.environ, DESTDIR=stage),
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if p.returncode != 0:
            results.check("cmake --install --strip", ["exited with %d:\n%s" % (p.returncode, p.stdout)])
            results.finish()
        for paths, checks in ((args.program, program_checks), (args.module, module_checks)):
            for path in paths:
                installed = stage + path
                if not os.path.isfile(installed):
                    results.check(path, ["not installed"])
                    continue
                try:
                    cases = checks(args.readelf, installed)
                except (OSError, subprocess.CalledProcessError) as e:
                    results.check("%s: readelf" % path, [str(e)])
                    continue
                for name, problems in cases:
                    results.check("%s: %s" % (path, name), problems)
    results.finish()


if __name__ == "__main__":
    main()
