#!/usr/bin/env bash
# Sets the machine up, then builds every preset and runs every test.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"

if [ "$(id -u)" = 0 ]; then
	tools/setup.sh
else
	echo "test-all: not root, so the setup step is skipped; run tools/setup.sh as root once" >&2
fi

presets=(${KIT_PRESETS:-host armhf asan fuzz})
for preset in "${presets[@]}"; do
	echo "=== $preset"
	cmake --preset "$preset"
	cmake --build --preset "$preset"
	# Tests share no state, so they run side by side on every core.
	ctest --preset "$preset" --parallel "$(nproc)"
done
