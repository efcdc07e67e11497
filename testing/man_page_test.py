#!/usr/bin/env python3
"""Checks a program's mdoc man page: mandoc finds nothing to warn about, and
the page's option list (.It Fl entries) names the same options as the usage
text that the program prints for -h, plus -h and --help themselves."""

import argparse
import re
import subprocess

from kit.results import Results, compare
from kit.runner import add_program_arguments, program_from

# "   -i, --iface IFACE       interface to read ..."
USAGE_OPTION = re.compile(r"^\s+-(\w), --([\w-]+)(?: ([A-Z]+))?\s{2,}\S")


def lint(page):
    p = subprocess.run(["mandoc", "-T", "lint", "-W", "warning", page],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    problems = ["mandoc: " + line for line in p.stdout.splitlines()]
    if p.returncode != 0 and not problems:
        problems.append("mandoc exited with status %d" % p.returncode)
    return problems


def usage_options(text):
    """The (short, long, argument) triples that the usage text lists."""
    options = set()
    for line in text.splitlines():
        m = USAGE_OPTION.match(line)
        if m:
            options.add(("-" + m[1], "--" + m[2], m[3].lower() if m[3] else None))
    return options


def page_options(page):
    """The same triples from the page's ".It Fl x , Fl \\-long Ar arg" lines."""
    options = set()
    with open(page) as f:
        for line in f:
            words = line.split()
            if words[:2] != [".It", "Fl"]:
                continue
            flags, argument = [], None
            for macro, value in zip(words, words[1:]):
                if macro == "Fl":
                    flags.append("-" + value.replace("\\-", "-"))
                elif macro == "Ar":
                    argument = value.lower()
            shorts = [f for f in flags if not f.startswith("--")]
            longs = [f for f in flags if f.startswith("--")]
            options.add((shorts[0] if shorts else None, longs[0] if longs else None, argument))
    return options


def help_text(program, problems):
    """The usage text, which -h and --help must both print, with status 1."""
    outputs = {}
    for option in ("-h", "--help"):
        status, out, err = program.run([option])
        problems += compare("status of %s" % option, status, 1)
        problems += compare("stderr of %s" % option, err, b"")
        outputs[option] = out.decode()
    problems += compare("--help output", outputs["--help"], outputs["-h"])
    if not outputs["-h"].startswith("Usage:"):
        problems.append("-h printed no usage text: %r" % outputs["-h"])
    return outputs["-h"]


def options_agree(page, program):
    problems = []
    expected = usage_options(help_text(program, problems)) | {("-h", "--help", None)}
    listed = page_options(page)
    for option in sorted(expected - listed, key=str):
        problems.append("not in the page: %s" % (option,))
    for option in sorted(listed - expected, key=str):
        problems.append("not in the usage text: %s" % (option,))
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--page", required=True)
    add_program_arguments(parser)
    args = parser.parse_args()
    program = program_from(args, None)
    results = Results()
    results.check("mandoc -T lint -W warning", lint(args.page))
    results.check("option list agrees with the usage text", options_agree(args.page, program))
    results.finish()


if __name__ == "__main__":
    main()
