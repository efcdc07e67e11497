#!/usr/bin/env bash
# Installs everything that the builds, the tests and the demo need on a
# Debian 12 machine, and prepares the armhf Python 2.7 sysroot.  Safe to run
# again: when everything is present it only checks and returns.
#   setup.sh          everything
#   setup.sh --demo   what tools/demo.sh uses alone: the armhf build, its
#                     packages, qemu-user and the virtual board's kernel,
#                     without the cards that the first-boot test boots
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cache=${KIT_CACHE_DIR:-$top/.cache}
sysroot=$cache/sysroot-armhf

# What the demo uses: the armhf build and its packages, qemu-user for the
# simulated board, qemu-system-arm for the virtual one.
demo_packages=(
	cmake ninja-build g++ pkg-config
	g++-arm-linux-gnueabihf binutils-arm-linux-gnueabihf qemu-user-static
	python3 iproute2 util-linux dpkg-dev qemu-system-arm
)
# And what the tests use besides.
packages=(
	"${demo_packages[@]}" googletest libgtest-dev qemu-user
	strace file
	avahi-daemon bind9-dnsutils avahi-utils libnss-mdns
	mandoc lintian fakeroot systemd
	valgrind clang libclang-rt-14-dev time
	debootstrap e2fsprogs dnsmasq-base
	faketime diffoscope-minimal locales
	busybox insserv shellcheck
)
# Python 2.7 for the host comes from the older suite, see add_older_suite.
py27_host=(python2.7 libpython2.7-dev)
# The board's oldest userland, unpacked into a private sysroot: the C library
# and kernel headers that the armhf build compiles and links against, so that
# its binaries start on that C library and every newer one, and the armhf
# interpreter and headers that the module builds against.
sysroot_packages=(libc6 libc6-dev linux-libc-dev libcrypt1 libcrypt-dev libgcc-s1
	python2.7 python2.7-minimal libpython2.7 libpython2.7-minimal
	libpython2.7-stdlib libpython2.7-dev libexpat1 zlib1g libffi7)

older_suite=bullseye
# NetworkManager, which the generator's differential test runs as its own
# daemon in private namespaces: unpacked into the cache with the libraries
# that the machine lacks, never installed (it would take over the machine's
# network).
owner_packages=(network-manager libnm0 libndp0 libteamdctl0 libmm-glib0 libbluetooth3 libnewt0.52)
# netplan's generator, which its differential test runs on a root of its
# own (generate --root-dir): Debian 12's, with its YAML library, unpacked
# the same way, never installed (it would write the machine's /run).
netplan_packages=(netplan.io/bookworm libnetplan0/bookworm libyaml-0-2)
# The libraries whose package dpkg-shlibdeps must find for the armhf packages.
shlibs_packages=(libc6 libpython2.7)
# The C libraries that the armhf tests run the binaries on.
mapfile -t libc_suites < <(awk '!/^#/ && NF { print $2 }' "$top/cmake/target-c-libraries.txt")

log() { printf 'setup: %s\n' "$*"; }

armhf_apt=$top/tools/armhf-apt

missing_packages() {
	local p
	for p in "$@"; do
		dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null |
			grep -q '^install ok installed$' || printf '%s\n' "$p"
	done
}

keyring=/usr/share/keyrings/debian-archive-keyring.gpg

apt_updated=0
apt_update() {
	[ "$apt_updated" = 1 ] && return
	apt-get update -qq
	apt_updated=1
}

# The avahi-daemon package starts the daemon on install; it must never run on
# the machine's real network, so start-up is denied for the install.  The
# denial is ours to remove on every way out, an interrupt or a failed install
# included, or the machine would start no service on install ever after.
policy=/usr/sbin/policy-rc.d
own_policy=0
remove_policy() {
	if [ "$own_policy" = 1 ]; then
		rm -f "$policy"
		own_policy=0
	fi
}
trap remove_policy EXIT
trap 'remove_policy; trap - INT; kill -INT $$' INT
trap 'remove_policy; trap - TERM; kill -TERM $$' TERM

install_packages() {
	if [ ! -e "$policy" ]; then
		own_policy=1
		printf '#!/bin/sh\nexit 101\n' >"$policy"
		chmod 755 "$policy"
	fi
	local status=0
	DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$@" || status=$?
	remove_policy
	return "$status"
}

# Installs those of the packages that are missing.
install_missing() {
	local need
	need=$(missing_packages "$@" | tr '\n' ' ')
	[ -n "$need" ] || return 0
	apt_update
	log "installing: $need"
	# shellcheck disable=SC2086
	install_packages $need
}

# The older suite is pinned so low that it only supplies packages that the
# current suite lacks, and only when asked for by name.
add_older_suite() {
	local src=/etc/apt/sources.list.d/kit-$older_suite.sources
	local pin=/etc/apt/preferences.d/kit-$older_suite
	if [ ! -f "$src" ]; then
		cat >"$src" <<-SRC
		Types: deb
		URIs: $("$armhf_apt" uri)
		Suites: $older_suite
		Components: main
		Signed-By: $keyring
		SRC
		apt_updated=0
	fi
	if [ ! -f "$pin" ]; then
		cat >"$pin" <<-PIN
		Package: *
		Pin: release n=$older_suite
		Pin-Priority: 1
		PIN
	fi
}

# The sysroot from the older suite.  The stamp holds its recipe, so a sysroot
# made from another one is made again.
prepare_sysroot() {
	local stamp=$sysroot/.complete
	local recipe="${sysroot_packages[*]}; package trees: ${shlibs_packages[*]}"
	[ "$(cat "$stamp" 2>/dev/null)" = "$recipe" ] && return
	local apt=$cache/apt-armhf
	rm -rf "$sysroot" "$apt"
	mkdir -p "$apt/debs" "$sysroot"
	log "fetching the armhf C library and Python 2.7 from $older_suite"
	"$armhf_apt" "$apt" "$older_suite" apt-get update -qq
	(cd "$apt/debs" && "$armhf_apt" "$apt" "$older_suite" apt-get download "${sysroot_packages[@]}")
	local deb pkg
	for deb in "$apt"/debs/*.deb; do
		dpkg-deb -x "$deb" "$sysroot"
	done
	# dpkg-shlibdeps learns a library's package from a build tree of that
	# package: its files and its control files.
	mkdir -p "$sysroot/.debian"
	for pkg in "${shlibs_packages[@]}"; do
		dpkg-deb -R "$apt/debs/${pkg}_"*.deb "$sysroot/.debian/$pkg"
	done
	printf '%s\n' "$recipe" >"$stamp"
}

# The reproducibility test builds in a second locale, one that sorts unlike
# C (C.UTF-8 sorts as C does); a fresh Debian 12 has no other.  It is
# generated the Debian way, through /etc/locale.gen, so that locale-gen
# keeps it when the locales package is upgraded.
second_locale=en_US.UTF-8
prepare_locale() {
	locale -a 2>/dev/null | grep -qx 'en_US.utf8' && return
	log "generating the locale $second_locale"
	if grep -q "^# *$second_locale UTF-8\$" /etc/locale.gen; then
		sed -i "s/^# *$second_locale UTF-8\$/$second_locale UTF-8/" /etc/locale.gen
	elif ! grep -q "^$second_locale UTF-8\$" /etc/locale.gen; then
		printf '%s UTF-8\n' "$second_locale" >>/etc/locale.gen
	fi
	locale-gen >/dev/null
}

# Each C library the tests run on, alone in a root of its own for qemu-arm -L.
prepare_libc_roots() {
	local suite root apt
	for suite in "${libc_suites[@]}"; do
		root=$cache/libc-$suite
		[ -f "$root/.complete" ] && continue
		apt=$cache/apt-libc-$suite
		rm -rf "$root" "$apt"
		mkdir -p "$apt/debs" "$root"
		log "fetching the armhf C library of $suite"
		"$armhf_apt" "$apt" "$suite" apt-get update -qq
		(cd "$apt/debs" && "$armhf_apt" "$apt" "$suite" apt-get download libc6)
		dpkg-deb -x "$apt"/debs/libc6_*.deb "$root"
		# With a merged /usr the loader lies below usr/lib alone, but the
		# binaries name it as /lib/ld-linux-armhf.so.3.
		[ -e "$root/lib" ] || ln -s usr/lib "$root/lib"
		rm -rf "$apt"
		touch "$root/.complete"
	done
}

# ifupdown's own ifquery, which the generator's differential test takes as
# the reading of interfaces files: Debian 12's package unpacked into the
# cache, never installed, since an installed ifupdown would take over the
# machine's network configuration.
prepare_ifupdown() {
	local root=$cache/ifupdown apt=$cache/apt-ifupdown
	[ -f "$root/.complete" ] && return
	rm -rf "$root" "$apt"
	mkdir -p "$apt" "$root"
	log "fetching Debian 12's ifupdown, to unpack"
	apt_update
	(cd "$apt" && apt-get download -qq -o APT::Sandbox::User="$(id -un)" ifupdown/bookworm)
	dpkg-deb -x "$apt"/ifupdown_*.deb "$root"
	rm -rf "$apt"
	touch "$root/.complete"
}

# The owners of configuration files that the generator reads, each below
# $cache/owners/NAME, downloaded by the machine's own apt into a folder of
# the cache and unpacked there.  The stamp holds the recipe.
prepare_owner() {
	local name=$1
	shift
	local root=$cache/owners/$name debs=$cache/owners/debs-$name
	local recipe="$*"
	[ "$(cat "$root/.complete" 2>/dev/null)" = "$recipe" ] && return
	rm -rf "$root" "$debs"
	mkdir -p "$root" "$debs"
	log "fetching $name, to unpack and never install"
	apt_update
	(cd "$debs" && apt-get -q -o APT::Sandbox::User=root download "$@" >/dev/null)
	local deb
	for deb in "$debs"/*.deb; do
		dpkg-deb -x "$deb" "$root"
	done
	rm -rf "$debs"
	printf '%s\n' "$recipe" >"$root/.complete"
}

prepare_owners() {
	prepare_owner network-manager "${owner_packages[@]}"
	prepare_owner netplan "${netplan_packages[@]}"
}

# The virtual board's cards, built once for each recipe and kept outside
# the clone; the first-boot test builds any that is missing, but only root
# can.  Run through sudo, the setup gives the user who ran it the cards in
# that user's own cache, where their tests look: copies of root's where
# root has them, else built there.
make_cards() {
	local user=${SUDO_USER:-root} home dir=${KIT_IMAGE_CACHE:-} theirs='' from=()
	if [ "$user" != root ] && [ -z "$dir" ]; then
		from=(--from "$(card_cache)")
		home=$(getent passwd "$user" | cut -d: -f6)
		dir=$(card_cache runuser -u "$user" -- env HOME="$home")
		runuser -u "$user" -- mkdir -p "$dir"
		theirs=$dir
	fi
	KIT_IMAGE_CACHE=$dir PYTHONPATH="$top/testing" python3 -m kit.virtual_board.make_cards --cache "$cache" \
		"${from[@]}" ||
		log "not every card of the virtual board could be built; the first-boot test says why"
	[ -z "$theirs" ] || chown -R "$user:" "$theirs"
}

# The folder of the cards of whoever the command before it runs as.
card_cache() {
	"$@" env PYTHONPATH="$top/testing" python3 -c 'from kit.virtual_board import cards; print(cards.image_cache())'
}

main() {
	[ "$(id -u)" = 0 ] || { echo "setup: run as root to install packages" >&2; exit 1; }
	local demo=0
	case ${1-} in
	--demo) demo=1 ;;
	'') ;;
	*) echo "usage: setup.sh [--demo]" >&2; exit 2 ;;
	esac
	if [ "$demo" = 1 ]; then
		install_missing "${demo_packages[@]}"
		prepare_sysroot
		"$top/virtual-board/fetch.sh" "$cache"
		log "ready for the demo"
		return
	fi
	install_missing "${packages[@]}"
	if [ -n "$(missing_packages "${py27_host[@]}")" ]; then
		add_older_suite
		install_missing "${py27_host[@]}"
	fi
	prepare_locale
	prepare_sysroot
	prepare_libc_roots
	prepare_ifupdown
	prepare_owners
	"$top/virtual-board/fetch.sh" "$cache"
	make_cards
	log "ready"
}

main "$@"
