#!/usr/bin/env bash
# The kit's armhf packages on the virtual board: Debian's armhf kernel under
# QEMU, with the board's EEPROMs served by the kernel's at24 driver.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

commands=(
	"uname -srm"
	"ls -l /sys/bus/i2c/devices/0-0050/eeprom /sys/bus/i2c/devices/0-0058/eeprom"
	"qlark-info"
	"qlark-info --formatted"
	"qlark-info --revision"
	"su -s /bin/sh nobody -c qlark-info"
	"ip link show eth0"
	"uname -n"
	"nodemark"
	"uname -n"
	"cat /etc/hostname"
	"cat /etc/avahi/services/qlark-discover.service"
	"python2.7 -c 'import _dummy; print _dummy, _dummy.__doc__, dir(_dummy)'"
)
shown=()
for c in "${commands[@]}"; do
	shown+=("echo '--- board# $(printf '%s' "$c" | sed "s/'/'\\\\''/g")'; { $c; } 2>&1; echo \"    (exit status \$?)\"")
done
exec "$here/virtual_board.py" --mac 02:00:00:a1:b2:c3 "${shown[@]}"
