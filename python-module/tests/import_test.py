#!/usr/bin/env python3
"""Imports _dummy into a real Python 2.7 interpreter and inspects the module.

Usage: import_test.py --module PATH -- INTERPRETER-COMMAND...
"""

import argparse
import ast
import os
import subprocess

from kit.results import Results, compare

# Runs inside the interpreter under test, so it stays Python 2 code.  The
# interpreter runs with -S, so no site-packages or .pth hook takes part, and
# start-up under the emulator is quicker; the module's folder comes first on
# its path through PYTHONPATH.
PROBE = r"""
import os, sys
import _dummy
print(repr({
    "version": tuple(sys.version_info[:2]),
    "__name__": _dummy.__name__,
    "__doc__": _dummy.__doc__,
    "__package__": _dummy.__package__,
    "dir": dir(_dummy),
    "file": os.path.realpath(_dummy.__file__),
}))
"""

BUILT_MODULE = object()

# (case, fact, expected value)
CASES = [
    ("interpreter is Python 2.7", "version", (2, 7)),
    ("module name", "__name__", "_dummy"),
    ("no doc string", "__doc__", None),
    ("no package", "__package__", None),
    # What Py_InitModule4 and the loader give an empty module, and nothing else.
    ("no functions or other attributes", "dir", ["__doc__", "__file__", "__name__", "__package__"]),
    ("loaded from the built file", "file", BUILT_MODULE),
]


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--module", required=True)
    parser.add_argument("interpreter", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    interpreter = args.interpreter[1:] if args.interpreter[:1] == ["--"] else args.interpreter
    module = os.path.realpath(args.module)

    results = Results()
    p = subprocess.run(interpreter + ["-S", "-B", "-c", PROBE],
                       env={"PATH": "/usr/bin:/bin", "LC_ALL": "C", "PYTHONPATH": os.path.dirname(module)},
                       stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
    if p.returncode != 0:
        results.check("import _dummy", ["interpreter exited with %d" % p.returncode,
                                        p.stderr.decode(errors="replace")])
        results.finish()
    facts = ast.literal_eval(p.stdout.decode())
    for case, fact, expected in CASES:
        if expected is BUILT_MODULE:
            expected = module
        results.check(case, compare(fact, facts[fact], expected))
    results.finish()


if __name__ == "__main__":
    main()
