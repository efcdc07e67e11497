"""What readelf shows of a binary: the loader's view that the ELF tests and
the benchmark judge.  tool is the build's readelf, the target's for a
cross build."""

import re
import subprocess


def readelf(tool, option, path):
    return subprocess.run([tool, "-W", option, path], check=True, stdout=subprocess.PIPE, text=True).stdout


def header(tool, path):
    """The ELF header's fields, by name, as readelf writes them."""
    fields = {}
    for line in readelf(tool, "--file-header", path).splitlines():
        key, sep, value = line.partition(":")
        if sep:
            fields[key.strip()] = value.strip()
    return fields


def elf_type(tool, path):
    """EXEC, DYN or REL."""
    return header(tool, path).get("Type", "").split(" ")[0] or None


def dynamic(tool, path):
    """The (tag, value) pairs of the dynamic section, in order."""
    entries = []
    for line in readelf(tool, "--dynamic", path).splitlines():
        m = re.match(r"\s*0x[0-9a-f]+\s+\((\w+)\)\s+(.*)", line)
        if m:
            entries.append((m.group(1), m.group(2)))
    return entries


def dynamic_flags(tool, path):
    """The words of DT_FLAGS and DT_FLAGS_1, such as BIND_NOW, NOW and PIE."""
    words = set()
    for tag, value in dynamic(tool, path):
        if tag in ("FLAGS", "FLAGS_1"):
            words |= set(value.replace("Flags:", "").split())
    return words


def segments(tool, path):
    return set(re.findall(r"^\s+([A-Z_]+)\s+0x", readelf(tool, "--program-headers", path), re.M))


def sections(tool, path):
    return set(re.findall(r"^\s+\[\s*\d+\]\s+(\S+)", readelf(tool, "--section-headers", path), re.M))


def dynamic_symbols(tool, path):
    """(name, type, binding, visibility, defined) for each .dynsym entry,
    the name without its version."""
    symbols = []
    for line in readelf(tool, "--dyn-syms", path).splitlines():
        fields = line.split()
        if len(fields) < 8 or not fields[0].rstrip(":").isdigit():
            continue
        _, _, _, kind, bind, vis, ndx, name = fields[:8]
        symbols.append((name.split("@")[0], kind, bind, vis, ndx != "UND"))
    return symbols


def imports(tool, path):
    """Names of the undefined dynamic symbols."""
    return {name for name, _, _, _, defined in dynamic_symbols(tool, path) if not defined}
