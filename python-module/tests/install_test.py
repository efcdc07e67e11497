#!/usr/bin/env python3
"""Stages the python install component and checks what lands where."""

import argparse
import os
import subprocess
import tempfile

from kit import namespaces
from kit.results import Results, compare

PREFIX = "/usr"


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--cmake", required=True)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--module", required=True)
    parser.add_argument("--destination", required=True, help="the extension directory, as configured")
    args = parser.parse_args()

    results = Results()
    with tempfile.TemporaryDirectory() as stage:
        subprocess.run([args.cmake, "--install", args.build_dir, "--component", "python", "--prefix", PREFIX],
                       env=dict(os.environ, DESTDIR=stage), check=True, stdout=subprocess.DEVNULL)
        installed = namespaces.snapshot(stage)
        # The component may carry package documentation too, but one module.
        modules = sorted(os.path.relpath(path, stage) for path in installed
                         if os.path.basename(path) == "_dummy.so")
        expected = os.path.relpath(os.path.join(PREFIX, args.destination, "_dummy.so"), "/")
        results.check("one module, below DESTDIR and the prefix", compare("modules", modules, [expected]))
        with open(args.module, "rb") as f:
            built = f.read()
        # The build carries no RPATH, so there is nothing for install to rewrite.
        results.check("installed unchanged",
                      [] if installed.get(os.path.join(stage, expected)) == built else ["differs from " + args.module])
    results.finish()


if __name__ == "__main__":
    main()
