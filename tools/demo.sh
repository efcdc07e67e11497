#!/usr/bin/env bash
# Sets the machine up, cross-builds the kit for the board and runs it on a
# simulated board under qemu-arm.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"

if [ "$(id -u)" = 0 ]; then
	tools/setup.sh
fi
cmake --preset armhf >/dev/null
cmake --build --preset armhf
exec python3 tools/demo.py --build "$top/build/armhf"
