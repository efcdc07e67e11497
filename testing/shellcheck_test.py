#!/usr/bin/env python3
"""Runs shellcheck over the shell that the kit ships or boots, one case a
script: a script passes only when shellcheck finds nothing at all, in the
dialect of its own #! line or shellcheck directive.  Skips when shellcheck
is not installed."""

import argparse
import shutil
import subprocess

from kit.results import Results


def check(shellcheck, script):
    p = subprocess.run([shellcheck, "--format=gcc", "--", script], stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, text=True)
    if p.returncode == 0 and not p.stdout:
        return []
    return p.stdout.splitlines() or ["shellcheck exited with %d and said nothing" % p.returncode]


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--script", action="append", default=[], help="a script to check; given once for each")
    args = parser.parse_args()
    results = Results()
    shellcheck = shutil.which("shellcheck")
    if shellcheck is None:
        results.skip("shellcheck", "shellcheck is not installed (apt-get install shellcheck)")
        results.finish()
    if not args.script:
        results.check("the list of scripts", ["the build named no script to check"])
    for script in args.script:
        results.run(script, check, shellcheck, script)
    results.finish()


if __name__ == "__main__":
    main()
