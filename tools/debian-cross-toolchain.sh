#!/bin/sh
# Makes, from Debian's armhf cross compiler (gcc-arm-linux-gnueabihf and
# g++-arm-linux-gnueabihf), a toolchain folder that Buildroot takes as a
# custom external toolchain (BR2_TOOLCHAIN_EXTERNAL_PATH=<folder>).
#
# Debian's cross compiler is built with --with-sysroot=/ and finds the C
# library in its tool folder /usr/arm-linux-gnueabihf, ahead of any
# --sysroot, and the build machine's /usr/include besides.  Buildroot
# refuses such a compiler, and learns the sysroot from where libc.a is.
# The folder made here has:
#   bin/arm-linux-gnueabihf-*         gcc, g++ and cpp: Debian's, with the
#                                     driver moved (GCC_EXEC_PREFIX) to
#                                     lib/gcc-cross here, so that its tool
#                                     folder is arm-linux-gnueabihf/ here,
#                                     and --sysroot the folder's sysroot;
#                                     the binutils: links to Debian's
#   lib/gcc-cross/<triplet>/<ver>/    links to Debian's cc1, libgcc, ...
#   arm-linux-gnueabihf/bin           links to as and ld
#   arm-linux-gnueabihf/include/c++   link to Debian's C++ headers
#   arm-linux-gnueabihf/sysroot       a copy of the cross C library, kernel
#                                     headers and runtime libraries, laid
#                                     out as a sysroot (lib/, usr/include)
# Usage: debian-cross-toolchain.sh <folder>    (about 30 MB)
set -eu
TRIPLET=arm-linux-gnueabihf
CROSS=/usr/$TRIPLET
GCC_VER=$($TRIPLET-gcc -dumpversion)
GCC_LIBDIR=/usr/lib/gcc-cross/$TRIPLET/$GCC_VER
[ $# -eq 1 ] || { echo "usage: $0 <folder>" >&2; exit 2; }
[ ! -e "$1" ] || { echo "$1 exists" >&2; exit 1; }
mkdir -p "$1"
TC=$(cd "$1" && pwd)

mkdir -p "$TC/bin" "$TC/lib/gcc-cross/$TRIPLET/$GCC_VER" \
	"$TC/$TRIPLET/include" "$TC/$TRIPLET/sysroot/usr"
SYSROOT=$TC/$TRIPLET/sysroot
for f in "$GCC_LIBDIR"/*; do
	case $(readlink "$f") in
	# libstdc++.so and the like: the sysroot's copy of the runtime library
	../../../../$TRIPLET/lib/*)
		t=$(readlink "$f")
		ln -s "../../../../$TRIPLET/sysroot/lib/${t##*/}" \
			"$TC/lib/gcc-cross/$TRIPLET/$GCC_VER/${f##*/}" ;;
	*)	ln -s "$f" "$TC/lib/gcc-cross/$TRIPLET/$GCC_VER/" ;;
	esac
done
ln -s "$CROSS/bin" "$TC/$TRIPLET/bin"
ln -s "$CROSS/include/c++" "$TC/$TRIPLET/include/c++"

cp -a "$CROSS/lib" "$SYSROOT/lib"
cp -a "$CROSS/include" "$SYSROOT/usr/include"
rm -r "$SYSROOT/usr/include/c++"
# The linker script names the libraries by their path on the build
# machine; in a sysroot, ld reads absolute paths below the sysroot.
sed -i "s:$CROSS/lib/:/lib/:g" "$SYSROOT/lib/libc.so"

for tool in gcc g++ cpp; do
	cat >"$TC/bin/$TRIPLET-$tool" <<WRAP
#!/bin/sh
# Debian's $TRIPLET-$tool-$GCC_VER, relocated to this folder (see
# debian-cross-toolchain.sh); a later --sysroot wins over this one.
TC=\$(dirname "\$(dirname "\$(readlink -f "\$0")")")
export GCC_EXEC_PREFIX="\$TC/lib/gcc-cross/"
if [ "\$*" = -v ]; then
	# The configured sysroot is not the one this compiler uses.
	/usr/bin/$TRIPLET-$tool-$GCC_VER -v 2>&1 |
		sed "s:--with-sysroot=/ :--with-sysroot=\$TC/$TRIPLET/sysroot :" >&2
	exit 0
fi
exec /usr/bin/$TRIPLET-$tool-$GCC_VER --sysroot="\$TC/$TRIPLET/sysroot" "\$@"
WRAP
	chmod 755 "$TC/bin/$TRIPLET-$tool"
done
ln -s $TRIPLET-g++ "$TC/bin/$TRIPLET-c++"
for tool in addr2line ar as c++filt elfedit gprof ld ld.bfd ld.gold nm \
	objcopy objdump ranlib readelf size strings strip; do
	ln -s "/usr/bin/$TRIPLET-$tool" "$TC/bin/$TRIPLET-$tool"
done
