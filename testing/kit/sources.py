"""Constants read from the headers that the programs are built with.

Only the forms that those headers use are understood: a string, an integer,
or a brace list of integers and earlier names, each declared constexpr at
the start of a line.  A header that has none of the asked-for names is an
error, not an empty answer.
"""

import os
import re

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

_DECLARATION = re.compile(r"^constexpr\s+(?:const\s+)?[\w:]+\s+(\w+)(?:\[\])?\s*=\s*(.+?);", re.M)


def _value(text, known):
    text = text.strip()
    if text.startswith('"'):
        return text[1:-1].encode().decode("unicode_escape")
    if text.startswith("{"):
        return tuple(_value(part, known) for part in text[1:-1].split(","))
    if text in known:
        return known[text]
    if re.fullmatch(r"0[0-7]+", text):
        return int(text, 8)
    return int(text, 0)


def read_header(relative_path):
    """{name: value} of the header's constexpr declarations."""
    with open(os.path.join(TOP, relative_path)) as f:
        text = f.read()
    constants = {}
    for name, value in _DECLARATION.findall(text):
        try:
            constants[name] = _value(value, constants)
        except ValueError:
            pass
    return constants


def header_constants(relative_path, *names):
    constants = read_header(relative_path)
    missing = [n for n in names if n not in constants]
    if missing:
        raise LookupError("%s declares no %s" % (relative_path, ", ".join(missing)))
    return [constants[n] for n in names]
