#!/usr/bin/env python3
"""Checks what the dynamic loader sees of _dummy.so, using readelf."""

import argparse
import os
import re

from kit import elf
from kit.results import Results, compare

# The interpreter finds the module by its file name; the libraries it needs
# come in link order, the C library last.
FILE_NAME = "_dummy.so"
NEEDED = ["libpython2.7.so.1.0", "libc.so.6"]
# A module is found on sys.path, never by soname, and must not carry the
# build machine's paths; text relocations would make it non-shareable.
FORBIDDEN_TAGS = {"SONAME", "RPATH", "RUNPATH", "TEXTREL"}
# Defined global symbols the loader may see: only the initialiser.  The
# version script keeps even crti.o's _init and _fini local; the loader finds
# them through DT_INIT and DT_FINI, not by name.
EXPORTS = {"init_dummy": "FUNC"}
# The weak references that crtbegin.o and crti.o put into every shared object;
# the C library resolves __cxa_finalize, the others stay null unless a
# profiler or libitm is loaded.
TOOLCHAIN_WEAK_IMPORTS = {"__cxa_finalize", "__gmon_start__",
                          "_ITM_registerTMCloneTable", "_ITM_deregisterTMCloneTable"}
# The fields of the ELF header that must match the interpreter's library.
ABI_FIELDS = ("Class", "Data", "OS/ABI", "Machine", "Flags")


def header(tool, path):
    """The fields of the ELF header that must match the interpreter's library."""
    return {key: value for key, value in elf.header(tool, path).items() if key in ABI_FIELDS}


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--readelf", required=True)
    parser.add_argument("--module", required=True)
    parser.add_argument("--libpython", required=True, help="the library the module was linked against")
    args = parser.parse_args()
    tool, module = args.readelf, args.module

    results = Results()
    results.check("file name", compare("name", os.path.basename(module), FILE_NAME))

    results.check("built for the interpreter's ABI",
                  compare("ELF header", header(tool, module), header(tool, os.path.realpath(args.libpython))))

    entries = elf.dynamic(tool, module)
    results.check("no soname, search path or text relocations",
                  compare("tags", sorted({tag for tag, _ in entries} & FORBIDDEN_TAGS), []))
    needed = [re.sub(r"^Shared library: \[(.*)\]$", r"\1", value) for tag, value in entries if tag == "NEEDED"]
    results.check("needed libraries", compare("NEEDED", needed, NEEDED))

    symbols = elf.dynamic_symbols(tool, module)
    exports = {name: kind for name, kind, bind, vis, defined in symbols
               if defined and bind in ("GLOBAL", "WEAK") and vis in ("DEFAULT", "PROTECTED")}
    results.check("exports only init_dummy", compare("exports", exports, EXPORTS))

    # Python 2.7 renames the function where size_t is wider than int, which
    # on Linux is every 64-bit ELF target.
    elf64 = header(tool, module)["Class"] == "ELF64"
    init_module = "Py_InitModule4_64" if elf64 else "Py_InitModule4"
    strong = sorted(name for name, _, bind, _, defined in symbols if not defined and bind == "GLOBAL")
    weak = sorted(name for name, _, bind, _, defined in symbols if not defined and bind == "WEAK")
    results.check("imports only %s" % init_module, compare("strong imports", strong, [init_module]))
    results.check("weak imports only from the toolchain",
                  compare("weak imports not from the toolchain",
                                  sorted(set(weak) - TOOLCHAIN_WEAK_IMPORTS), []))
    results.finish()


if __name__ == "__main__":
    main()
