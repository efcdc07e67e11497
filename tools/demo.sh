#!/usr/bin/env bash
# Sets the machine up, cross-builds the kit for the board, installs it into a
# staging root as an image builder would, and runs it from there on a
# simulated board under qemu-arm; then boots its packages on the virtual board.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"

if [ "$(id -u)" = 0 ]; then
	tools/setup.sh --demo
fi
cmake --preset armhf >/dev/null
cmake --build --preset armhf

root=$top/build/armhf/demo-root
rm -rf "$root"
DESTDIR=$root cmake --install build/armhf --strip >/dev/null
echo "--- installed layout (DESTDIR=$root)"
(cd "$root" && find . -type f -printf '%m %10s %p\n' | sort -k3)
PYTHONPATH=$top/testing python3 -m kit.demo --root "$root" --commands build/armhf/kit-commands.json

echo "=== the packages on the virtual board: a real ARM kernel under QEMU"
cpack --preset armhf >/dev/null
PYTHONPATH=$top/testing exec python3 -m kit.virtual_board.demo
