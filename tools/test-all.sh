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

# armhf first: the first-boot test spends its time on emulated boards, and
# is the longest, so it starts as soon as the armhf build is there and runs
# beside the other builds and tests rather than after them.
presets=(${KIT_PRESETS:-armhf host asan fuzz})
first_boot_log=$(mktemp)
trap 'rm -f "$first_boot_log"' EXIT
first_boot=
for preset in "${presets[@]}"; do
	echo "=== build $preset"
	cmake --preset "$preset"
	cmake --build --preset "$preset"
	if [ "$preset" = armhf ]; then
		# Verbose: the boots' measurements are shown when they pass too, and
		# the other run of ctest in this build directory writes over the
		# test log.
		ctest --preset armhf -L first-boot --verbose >"$first_boot_log" 2>&1 &
		first_boot=$!
	fi
done

status=0
for preset in "${presets[@]}"; do
	echo "=== test $preset"
	# Tests share no state, so they run side by side on every core.
	ctest --preset "$preset" -LE first-boot --parallel "$(nproc)" || status=1
done
if [ -n "$first_boot" ]; then
	echo "=== test armhf, first boot (the other tests were done after $SECONDS s)"
	wait "$first_boot" || status=1
	cat "$first_boot_log"
fi
# The figure that virtual-board/README.md ("Measured") gives for the run.
echo "test-all: status $status after $SECONDS s, the setup, every build and every test"
exit "$status"
