#!/usr/bin/env bash
# The virtual board: the kit's armhf packages on a real ARM kernel under QEMU.
# See README.md beside this file; --help lists the options.
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
PYTHONPATH=$top/testing exec python3 -m kit.virtual_board "$@"
