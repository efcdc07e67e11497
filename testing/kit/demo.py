"""Runs the target build of the kit on a simulated board, under qemu-arm.

The board is simulated inside private namespaces: its EEPROM and network
interface are fixture files, and the host name it gets is private, so the
machine running the demo is left as it was.
"""

import argparse
import json
import os
import socket
import subprocess
import sys

from kit import namespaces
from kit.runner import Program
from kit.nodemark import HOSTNAME, SERVICE, SERVICES
from kit.board import add_interface, identity_area, lay_out, programmed_area


def show(title, text):
    print("--- %s" % title)
    sys.stdout.write(text.decode(errors="replace") if isinstance(text, bytes) else text)
    sys.stdout.flush()


def run(program, args):
    status, out, err = program.run(args)
    show("%s %s   (exit status %d)" % (program.name, " ".join(args), status), out + err)


def main():
    namespaces.enter()
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--root", required=True, help="the kit installed with DESTDIR")
    parser.add_argument("--commands", required=True, help="the build's kit-commands.json")
    args = parser.parse_args()
    with open(args.commands) as f:
        commands = json.load(f)
    namespaces.prepare()
    namespaces.reset()

    lay_out(programmed_area(revision=4, protocol=1, tested_on=1551794832), identity_area())
    add_interface("eth0", b"02:00:00:12:34:56\n")
    os.makedirs(SERVICES)

    qlark_info = Program(os.path.join(args.root, "usr/bin/qlark-info"), commands["emulator"])
    nodemark = Program(os.path.join(args.root, "usr/sbin/nodemark"), commands["emulator"])
    for options in ([], ["--formatted"], ["--revision"]):
        run(qlark_info, options)

    run(nodemark, [])
    show("host name", socket.gethostname() + "\n")
    for path in (HOSTNAME, SERVICE):
        with open(path) as f:
            show(path, f.read())

    module_dir = os.path.join(args.root, "usr/lib/python2.7/lib-dynload")
    if os.path.exists(os.path.join(module_dir, "_dummy.so")) and commands["python27"]:
        script = "import _dummy; print _dummy, _dummy.__doc__, dir(_dummy)"
        p = subprocess.run(commands["python27"] + ["-c", script], env=dict(os.environ, PYTHONPATH=module_dir),
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        show("python2.7 -c '%s'   (exit status %d)" % (script, p.returncode), p.stdout)


if __name__ == "__main__":
    main()
