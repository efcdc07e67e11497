#!/usr/bin/env bash
# The virtual board: the kit's armhf packages on a real ARM kernel under QEMU.
# See "Virtual board" in README.md; --help lists the options.
exec python3 "$(dirname "${BASH_SOURCE[0]}")/virtual-board/virtual_board.py" "$@"
