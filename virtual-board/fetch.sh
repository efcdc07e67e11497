#!/usr/bin/env bash
# Fetches what the virtual board boots: Debian 12's armhf kernel with its device
# trees and its static busybox, through a private armhf apt configuration
# (its own lists and cache, so the host's package state is never touched).
#   fetch.sh CACHE_DIR
# Quick when everything is present.
set -euo pipefail

cache=$1
dir=$cache/virtual-board
stamp=$dir/.complete
[ -f "$stamp" ] && exit 0

suite=bookworm
apt=$cache/apt-armhf-$suite
armhf_apt=$(cd "$(dirname "${BASH_SOURCE[0]}")/../tools" && pwd)/armhf-apt
rm -rf "$dir" "$apt"
mkdir -p "$dir"/{debs,kernel}
echo "setup: fetching the virtual board's armhf kernel, busybox and C library from $suite"
"$armhf_apt" "$apt" "$suite" apt-get update -qq
# linux-image-armmp only depends on the versioned kernel package.
kernel=$("$armhf_apt" "$apt" "$suite" apt-cache depends linux-image-armmp | awk '$1 == "Depends:" && $2 ~ /^linux-image-.*-armmp$/ { print $2; exit }')
[ -n "$kernel" ] || { echo "setup: no armmp kernel found in $suite" >&2; exit 1; }
(cd "$dir/debs" && "$armhf_apt" "$apt" "$suite" apt-get download "$kernel" busybox-static)
dpkg-deb -x "$dir"/debs/linux-image-*.deb "$dir/kernel"
mv "$dir"/debs/linux-image-*.deb "$dir/"
rm -rf "$apt"
touch "$stamp"
