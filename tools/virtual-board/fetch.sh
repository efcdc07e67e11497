#!/usr/bin/env bash
# Fetches what the virtual board boots: Debian's armhf kernel with its device
# trees, busybox and the C library, through a private armhf apt configuration
# (its own lists and cache, so the host's package state is never touched).
#   fetch.sh CACHE_DIR DEBIAN_URI
# Quick when everything is present.
set -euo pipefail

cache=$1
uri=$2
dir=$cache/virtual-board
stamp=$dir/.complete
[ -f "$stamp" ] && exit 0

suite=bookworm
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
apt=$cache/apt-armhf-$suite
rm -rf "$dir" "$apt"
mkdir -p "$apt"/{lists/partial,archives/partial,etc/preferences.d,etc/sources.list.d} "$dir"/{debs,kernel}
printf 'deb [arch=armhf signed-by=%s] %s %s main\n' "$keyring" "$uri" "$suite" >"$apt/etc/sources.list"
opts=(
	-o APT::Architecture=armhf -o APT::Architectures=armhf
	-o Dir::State="$apt" -o Dir::State::Lists="$apt/lists"
	-o Dir::State::status=/dev/null
	-o Dir::Cache="$apt" -o Dir::Cache::archives="$apt/archives"
	-o Dir::Etc::SourceList="$apt/etc/sources.list"
	-o Dir::Etc::SourceParts="$apt/etc/sources.list.d"
	-o Dir::Etc::Preferences="$apt/etc/preferences"
	-o Dir::Etc::PreferencesParts="$apt/etc/preferences.d"
	-o Debug::NoLocking=1
)
echo "setup: fetching the virtual board's armhf kernel, busybox and C library from $suite"
apt-get "${opts[@]}" update -qq
# linux-image-armmp only depends on the versioned kernel package.
kernel=$(apt-cache "${opts[@]}" depends linux-image-armmp | awk '$1 == "Depends:" && $2 ~ /^linux-image-.*-armmp$/ { print $2; exit }')
[ -n "$kernel" ] || { echo "setup: no armmp kernel found in $suite" >&2; exit 1; }
(cd "$dir/debs" && apt-get "${opts[@]}" download "$kernel" busybox-static libc6 libgcc-s1)
dpkg-deb -x "$dir"/debs/linux-image-*.deb "$dir/kernel"
mv "$dir"/debs/linux-image-*.deb "$dir/"
rm -rf "$apt"
touch "$stamp"
