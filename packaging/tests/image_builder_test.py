#!/usr/bin/env python3
"""Builds the kit as image builders do, with their toolchain file, their
sysroot and their directories, installs it with DESTDIR, and judges the
installed tree: the packages' files in the directories that were asked for,
ARM hard-float binaries, no path of the build machine's folders anywhere,
and a module that the board's Python 2.7 imports.

The C library that the programs link against is the cross compiler's own
here, since a builder's toolchain file has none of the kit's tricks to put
the sysroot's first; that is expected and not judged.
"""

import argparse
import gzip
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

from kit import elf
from kit.results import Results, compare

# The builds' flags, as the builders' own configurations would give them
# for an ARMv7-A hard-float board.  Yocto's security_flags.inc puts its
# hardening into the compiler's flags (HOST_CC_ARCH) and the linker's; this
# builder has chosen fortification level 3, which the kit's presets do not
# use, so that a definition of the kit's own would show as a redefinition.
BUILDROOT_CFLAGS = "-D_LARGEFILE_SOURCE -D_LARGEFILE64_SOURCE -D_FILE_OFFSET_BITS=64 -O2 -g0"
YOCTO_TUNE = ("-march=armv7-a -mfpu=vfpv3-d16 -mfloat-abi=hard -mthumb"
              " -fstack-protector-strong -O2 -D_FORTIFY_SOURCE=3 -Wformat -Wformat-security -Werror=format-security")
YOCTO_CFLAGS = "-O2 -pipe -g -feliminate-unused-debug-types"
YOCTO_LDFLAGS = "-Wl,-O1 -Wl,--hash-style=gnu -Wl,--as-needed -fstack-protector-strong -Wl,-z,relro,-z,now"

BUILDROOT_TOOLCHAIN = """\
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_FLAGS "{cflags} ${{CMAKE_C_FLAGS}}" CACHE STRING "Buildroot CFLAGS")
set(CMAKE_CXX_FLAGS "{cflags} ${{CMAKE_CXX_FLAGS}}" CACHE STRING "Buildroot CXXFLAGS")
set(CMAKE_EXE_LINKER_FLAGS "${{CMAKE_EXE_LINKER_FLAGS}}" CACHE STRING "Buildroot LDFLAGS for executables")
set(CMAKE_INSTALL_SO_NO_EXE 0)
set(CMAKE_SYSROOT [==[{sysroot}]==])
set(CMAKE_FIND_ROOT_PATH [==[{sysroot}]==])
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_C_COMPILER [==[{cc}]==])
set(CMAKE_CXX_COMPILER [==[{cxx}]==])
"""

YOCTO_TOOLCHAIN = """\
set( CMAKE_SYSTEM_NAME Linux )
set( CMAKE_SYSTEM_PROCESSOR arm )
set( CMAKE_C_COMPILER {cc} )
set( CMAKE_CXX_COMPILER {cxx} )
set( CMAKE_ASM_COMPILER {cc} )
set( CMAKE_C_FLAGS "{tune} --sysroot={sysroot} {cflags}" CACHE STRING "CFLAGS" )
set( CMAKE_CXX_FLAGS "{tune} --sysroot={sysroot} {cflags} -fvisibility-inlines-hidden" CACHE STRING "CXXFLAGS" )
set( CMAKE_C_FLAGS_RELEASE "-DNDEBUG" CACHE STRING "Additional CFLAGS for release" )
set( CMAKE_CXX_FLAGS_RELEASE "-DNDEBUG" CACHE STRING "Additional CXXFLAGS for release" )
set( CMAKE_C_LINK_FLAGS "{tune} --sysroot={sysroot} {ldflags}" CACHE STRING "LDFLAGS" )
set( CMAKE_CXX_LINK_FLAGS "{tune} --sysroot={sysroot} {ldflags}" CACHE STRING "LDFLAGS" )
set( CMAKE_FIND_ROOT_PATH {sysroot} )
set( CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY )
set( CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER )
set( CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY )
set( CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY )
set( CMAKE_PROGRAM_PATH "/" )
set( CMAKE_BUILD_RPATH_USE_ORIGIN ON )
set( CMAKE_LIBRARY_PATH /usr/lib /lib )
list(APPEND CMAKE_C_IMPLICIT_INCLUDE_DIRECTORIES /usr/include)
list(APPEND CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES /usr/include)
"""

# What cmake.bbclass passes besides the toolchain file, for OE's default
# directories with prefix /usr.
YOCTO_ARGS = [
    "-DCMAKE_INSTALL_PREFIX:PATH=/usr",
    "-DCMAKE_INSTALL_BINDIR:PATH=bin",
    "-DCMAKE_INSTALL_SBINDIR:PATH=sbin",
    "-DCMAKE_INSTALL_LIBEXECDIR:PATH=libexec",
    "-DCMAKE_INSTALL_SYSCONFDIR:PATH=/etc",
    "-DCMAKE_INSTALL_SHAREDSTATEDIR:PATH=../com",
    "-DCMAKE_INSTALL_LOCALSTATEDIR:PATH=/var",
    "-DCMAKE_INSTALL_LIBDIR:PATH=lib",
    "-DCMAKE_INSTALL_INCLUDEDIR:PATH=include",
    "-DCMAKE_INSTALL_DATAROOTDIR:PATH=share",
    "-DPython3_EXECUTABLE:PATH=" + sys.executable,
    "-DLIB_SUFFIX=",
    "-DCMAKE_INSTALL_SO_NO_EXE=0",
    "-DCMAKE_NO_SYSTEM_FROM_IMPORTED=1",
    "-DCMAKE_EXPORT_NO_PACKAGE_REGISTRY=ON",
    "-DFETCHCONTENT_FULLY_DISCONNECTED=ON",
]
BUILDROOT_ARGS = ["-DCMAKE_INSTALL_PREFIX=/usr", "-DCMAKE_BUILD_TYPE=Release", "-DBUILD_TESTING=OFF",
                  "-DBUILD_SHARED_LIBS=ON"]
# What a Buildroot package of the kit adds for BusyBox's rcS: the init
# script under its S?? name, and the interface that it names the board
# after, configured by the build but installed by the package's own
# INSTALL_INIT_SYSV step, which Buildroot runs only for BusyBox init and
# SysV init (docs/packaging.md, "What a recipe states itself").
RCS_NAME = "S39nodemark"
BUILDROOT_INIT_ARGS = ["-DKIT_INIT_SCRIPT=OFF", "-DKIT_INIT_SCRIPT_NAME=" + RCS_NAME, "-DKIT_INIT_INTERFACES=eth0"]
# The recipe's INSTALL_INIT_SYSV: (file in the build folder, installed
# path, mode).
BUILDROOT_INIT_SYSV = [("provisioning/init.d/" + RCS_NAME, "etc/init.d/" + RCS_NAME, 0o755),
                       ("provisioning/default/nodemark", "etc/default/nodemark", 0o644)]

# systemd.pc of a Yocto image without usrmerge, where units live in /lib.
YOCTO_SYSTEMD_PC = """\
prefix=/usr
root_prefix=
rootprefix=${root_prefix}
systemdsystemunitdir=${rootprefix}/lib/systemd/system
systemdsystemgeneratordir=${rootprefix}/lib/systemd/system-generators
systemduserunitdir=${prefix}/lib/systemd/user

Name: systemd
Description: systemd System and Service Manager
Version: 250
"""


def buildroot_pkg_config(sysroot):
    dirs = [sysroot + "/usr/lib/pkgconfig", sysroot + "/usr/share/pkgconfig",
            sysroot + "/usr/lib/arm-linux-gnueabihf/pkgconfig"]
    return {"PKG_CONFIG_SYSROOT_DIR": sysroot, "PKG_CONFIG_LIBDIR": ":".join(dirs)}


def yocto_pkg_config(sysroot):
    return {"PKG_CONFIG_SYSROOT_DIR": sysroot, "PKG_CONFIG_LIBDIR": sysroot + "/usr/lib/pkgconfig",
            "PKG_CONFIG_PATH": sysroot + "/usr/lib/pkgconfig:" + sysroot + "/usr/share/pkgconfig"}


# The kit's own toolchain file, with the sysroot given on the command line.
KIT_ARGS = ["-DKIT_TARGET_SYSROOT={sysroot}", "-DCMAKE_INSTALL_PREFIX=/usr", "-DBUILD_TESTING=OFF"]

# (name, toolchain file (None: the kit's own), arguments, pkg-config
#  environment or None, own copy of the sysroot with systemd.pc (as Yocto
#  makes one for each recipe) or not, systemd's unit and generator
#  directories that the install must use: without systemd.pc, the
#  generator goes where systemd looks whether /usr is merged or not)
SHAPES = [
    ("buildroot", BUILDROOT_TOOLCHAIN, BUILDROOT_ARGS + BUILDROOT_INIT_ARGS, buildroot_pkg_config, False,
     ("/usr/lib/systemd/system", "/lib/systemd/system-generators")),
    ("buildroot-no-pkg-config", BUILDROOT_TOOLCHAIN, BUILDROOT_ARGS, None, False,
     ("/usr/lib/systemd/system", "/lib/systemd/system-generators")),
    ("yocto", YOCTO_TOOLCHAIN, YOCTO_ARGS, yocto_pkg_config, True,
     ("/lib/systemd/system", "/lib/systemd/system-generators")),
    # Every check of the compiler's headers would see the default sysroot
    # of the kit's toolchain file, were the one given lost on the way.
    ("kit-toolchain-file", None, KIT_ARGS, None, True,
     ("/lib/systemd/system", "/lib/systemd/system-generators")),
]

# Python 2 code, run by the board's interpreter under the emulator.
PROBE = "import os, _dummy; print(os.path.realpath(_dummy.__file__))"

EM_ARM = 40
EF_ARM_EABI_VER5 = 0x05000000
EF_ARM_ABI_FLOAT_HARD = 0x400


def run(command, env=None, cwd=None, log=None):
    """Problems of a command that failed; log, a list, gets its output."""
    p = subprocess.run(command, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=600)
    if log is not None:
        log.append(p.stdout.decode(errors="replace"))
    if p.returncode != 0:
        tail = p.stdout.decode(errors="replace").rstrip().split("\n")[-40:]
        return ["%s exited with %d:" % (" ".join(command[:3]), p.returncode)] + tail
    return []


def warnings(log):
    """The compiler's and linker's warnings in a build's output, such as a
    macro that the kit defined over the builder's."""
    return [line for text in log for line in text.split("\n") if "warning:" in line or "Warning:" in line]


def builder_hardening(cxx, path):
    """What the Yocto shape's own flags give a program: BIND_NOW, the stack
    protector and fortified calls, so that they came through."""
    tool = cxx[:-len("g++")] + "readelf"
    imported = elf.imports(tool, path)
    problems = []
    if not elf.dynamic_flags(tool, path) & {"BIND_NOW", "NOW"}:
        problems.append("%s: not linked with -z now" % path)
    if "__stack_chk_fail" not in imported:
        problems.append("%s: no stack protector (no __stack_chk_fail among %s)" % (path, sorted(imported)))
    if not any(name.endswith("_chk") and name != "__stack_chk_fail" for name in imported):
        problems.append("%s: no fortified function among %s" % (path, sorted(imported)))
    return problems


def tree(root):
    """Every file and symbolic link below root, as its path on the board."""
    found = set()
    for folder, _, files in os.walk(root):
        for name in files:
            found.add("/" + os.path.relpath(os.path.join(folder, name), root))
    return found


def elf_files(root, files):
    elf = []
    for name in sorted(files):
        if not os.path.islink(root + name):
            with open(root + name, "rb") as f:
                if f.read(4) == b"\x7fELF":
                    elf.append(name)
    return elf


def elf_problems(path):
    with open(path, "rb") as f:
        header = f.read(52)
    if header[:4] != b"\x7fELF":
        return ["%s: not an ELF file" % path]
    problems = []
    if header[4] != 1 or header[5] != 1:
        problems.append("%s: not ELF32 little-endian (class %d, data %d)" % (path, header[4], header[5]))
        return problems
    machine, = struct.unpack_from("<H", header, 18)
    flags, = struct.unpack_from("<I", header, 36)
    if machine != EM_ARM:
        problems.append("%s: machine %d, not ARM" % (path, machine))
    if flags & 0xFF000000 != EF_ARM_EABI_VER5 or not flags & EF_ARM_ABI_FLOAT_HARD:
        problems.append("%s: flags 0x%08x, not EABI 5 hard-float" % (path, flags))
    return problems


def leaked_paths(root, files, needles):
    problems = []
    for name in sorted(files):
        path = root + name
        if os.path.islink(path):
            contents = [("", os.readlink(path).encode())]
        else:
            with open(path, "rb") as f:
                data = f.read()
            contents = [("", data)]
            if name.endswith(".gz"):
                contents.append((" (uncompressed)", gzip.decompress(data)))
        for what, data in contents:
            for needle in needles:
                if needle.encode() in data:
                    problems.append("%s%s holds %s" % (name, what, needle))
    return problems


def compiler_include_dirs(cxx, sysroot):
    """The compiler's own header folders and the sysroot's, as it searches them."""
    p = subprocess.run([cxx, "--sysroot=" + sysroot, "-E", "-v", "-x", "c++", "/dev/null"],
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, check=True)
    lines = p.stderr.decode().split("\n")
    start = lines.index("#include <...> search starts here:")
    return [line.strip() for line in lines[start + 1:lines.index("End of search list.")]]


def foreign_headers(ninja, build, allowed):
    """Headers that the build read from anywhere but the allowed folders, as
    the compiler's dependency lists name them: the build machine's own
    headers would be among them."""
    allowed = [os.path.realpath(a) + "/" for a in allowed]
    p = subprocess.run([ninja, "-C", build, "-t", "deps"], stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True)
    problems = []
    target = None
    for line in p.stdout.decode().split("\n"):
        if line and not line.startswith(" "):
            target = line.split(":")[0]
        elif line.strip():
            header = os.path.realpath(os.path.join(build, line.strip()))
            if not any(header.startswith(a) for a in allowed):
                problems.append("%s read %s" % (target, line.strip()))
    if not p.stdout.strip():
        problems.append("ninja recorded no dependencies in %s" % build)
    return problems[:10] + (["... %d more" % (len(problems) - 10)] if len(problems) > 10 else [])


def install_init_sysv(build, destdir):
    """What the Buildroot recipe's INSTALL_INIT_SYSV step installs."""
    for built, installed, mode in BUILDROOT_INIT_SYSV:
        path = os.path.join(destdir, installed)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        shutil.copyfile(os.path.join(build, built), path)
        os.chmod(path, mode)


def init_script_as_named(destdir):
    """The script and its defaults as the Buildroot package asked for
    them, with the defaults' path that the script reads."""
    with open(os.path.join(destdir, "etc/default/nodemark")) as f:
        interfaces = [line for line in f if line.startswith("NODEMARK_INTERFACES=")]
    with open(os.path.join(destdir, "etc/init.d", RCS_NAME)) as f:
        script = f.read()
    problems = compare("NODEMARK_INTERFACES", interfaces, ['NODEMARK_INTERFACES="eth0"\n'])
    problems += compare("executable", os.access(os.path.join(destdir, "etc/init.d", RCS_NAME), os.X_OK), True)
    if "\nDEFAULTS=/etc/default/nodemark\n" not in script:
        problems.append("%s does not read /etc/default/nodemark" % RCS_NAME)
    return problems


def expected_tree(reference, own_dirs, dirs):
    """The reference install's files, with systemd's directories moved."""
    moved = []
    for name in reference:
        for own, wanted in zip(own_dirs, dirs):
            if name.startswith(own + "/"):
                name = wanted + name[len(own):]
                break
        moved.append(name)
    return sorted(moved)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--source", required=True)
    parser.add_argument("--cmake", required=True)
    parser.add_argument("--ninja", required=True)
    parser.add_argument("--cxx", required=True, help="the cross C++ compiler")
    parser.add_argument("--sysroot", required=True, help="the board's sysroot (Debian 11)")
    parser.add_argument("--reference-build", required=True,
                        help="a build of the kit's own preset, whose install is what the packages hold")
    parser.add_argument("--unit-dir", required=True, help="the reference build's unit directory")
    parser.add_argument("--generator-dir", required=True, help="the reference build's generator directory")
    parser.add_argument("--module-dir", required=True, help="the module's directory on the board")
    parser.add_argument("--python", action="append", default=[],
                        help="one word of the command that runs the board's Python 2.7")
    parser.add_argument("--program", action="append", default=[],
                        help="a program's path in a build tree, such as board-info/qlark-info")
    parser.add_argument("--keep", action="store_true", help="keep the builds")
    args = parser.parse_args()

    results = Results()
    cxx = shutil.which(args.cxx)
    sysroot = args.sysroot
    if not cxx:
        results.skip("every shape", "no cross compiler %s" % args.cxx)
        results.finish()
    cc = cxx[:-len("g++")] + "gcc" if cxx.endswith("g++") else None
    if not cc or not os.access(cc, os.X_OK):
        results.skip("every shape", "no C cross compiler beside %s" % cxx)
        results.finish()
    if not os.path.isfile(os.path.join(sysroot, "usr/include/stdio.h")):
        results.skip("every shape", "no sysroot with a C library at %s: run tools/setup.sh" % sysroot)
        results.finish()

    # Builders keep no variable of the kit's, nor flags of the caller's.
    base_env = {k: v for k, v in os.environ.items()
                if not k.startswith(("PKG_CONFIG_", "KIT_")) and k not in ("CFLAGS", "CXXFLAGS", "LDFLAGS", "CPPFLAGS")}
    nice = ["nice"] if shutil.which("nice") else []

    work = tempfile.mkdtemp(prefix="kit-image-builders-")
    try:
        reference_root = os.path.join(work, "reference")
        problems = run([args.cmake, "--install", args.reference_build],
                       env=dict(base_env, DESTDIR=reference_root))
        if problems:
            results.check("install of the reference build", problems)
            results.finish()
        reference = tree(reference_root)
        needles = {os.path.realpath(args.source), args.source, sysroot, os.path.realpath(sysroot), work,
                   os.path.realpath(work)}

        for name, toolchain, cmake_args, pkg_config, own_sysroot, dirs in SHAPES:
            shape = os.path.join(work, name)
            os.makedirs(shape)
            root = sysroot
            if own_sysroot:
                # Hard links where this user may make them: it is never written.
                root = os.path.join(shape, "recipe-sysroot")
                if subprocess.run(["cp", "-al", sysroot, root], stderr=subprocess.DEVNULL).returncode != 0:
                    shutil.rmtree(root, ignore_errors=True)
                    shutil.copytree(sysroot, root, symlinks=True)
                os.makedirs(os.path.join(root, "usr/share/pkgconfig"), exist_ok=True)
                with open(os.path.join(root, "usr/share/pkgconfig/systemd.pc"), "w") as f:
                    f.write(YOCTO_SYSTEMD_PC)
            if toolchain:
                toolchain_file = os.path.join(shape, "toolchain.cmake")
                with open(toolchain_file, "w") as f:
                    f.write(toolchain.format(sysroot=root, cc=cc, cxx=cxx, cflags=BUILDROOT_CFLAGS
                                             if toolchain is BUILDROOT_TOOLCHAIN else YOCTO_CFLAGS, tune=YOCTO_TUNE,
                                             ldflags=YOCTO_LDFLAGS))
            else:
                toolchain_file = os.path.join(args.source, "cmake/toolchains/arm-linux-gnueabihf.cmake")
            cmake_args = [a.replace("{sysroot}", root) for a in cmake_args]
            env = dict(base_env)
            if pkg_config:
                env.update(pkg_config(root))
            build = os.path.join(shape, "build")
            destdir = os.path.join(shape, "image")

            started = time.monotonic()
            problems = run(nice + [args.cmake, "-G", "Ninja", "-DCMAKE_MAKE_PROGRAM=" + args.ninja,
                                   "-DCMAKE_TOOLCHAIN_FILE=" + toolchain_file] + cmake_args +
                           ["-S", args.source, "-B", build], env=env)
            log = []
            problems = problems or run(nice + [args.cmake, "--build", build, "-j", "2"], env=env, log=log)
            problems = problems or run([args.cmake, "--install", build], env=dict(env, DESTDIR=destdir))
            if not problems and BUILDROOT_INIT_ARGS[0] in cmake_args:
                install_init_sysv(build, destdir)
            results.check("%s: configure, build and install (%.0f s)" % (name, time.monotonic() - started),
                          problems)
            if problems:
                continue

            results.check("%s: the build gives no warning" % name, warnings(log))
            if toolchain is YOCTO_TOOLCHAIN:
                results.check("%s: the builder's hardening flags came through" % name,
                              [p for program in args.program
                               for p in builder_hardening(cxx, os.path.join(build, program))])

            results.check("%s: every header from the sysroot, the compiler or the kit" % name,
                          foreign_headers(args.ninja, build,
                                          compiler_include_dirs(cxx, root) + [root, args.source, build]))

            installed = tree(destdir)
            expected = expected_tree(reference, (args.unit_dir, args.generator_dir), dirs)
            if BUILDROOT_INIT_ARGS[0] in cmake_args:
                # The script takes the rcS name, and no mask comes with it:
                # an image whose init is BusyBox's or SysV's has no systemd.
                expected = sorted(n.replace("/etc/init.d/nodemark", "/etc/init.d/" + RCS_NAME) for n in expected
                                  if not n.endswith("/nodemark.service"))
                results.check("%s: the init script as %s, its defaults naming eth0" % (name, RCS_NAME),
                              init_script_as_named(destdir))
            results.check("%s: the packages' files, in the directories asked for" % name,
                          compare("installed files", sorted(installed), sorted(expected)))

            elf = elf_files(destdir, installed)
            problems = compare("ELF files", elf, expected_tree(elf_files(reference_root, reference),
                                                               (args.unit_dir, args.generator_dir), dirs))
            for n in elf:
                problems += elf_problems(destdir + n)
            results.check("%s: ELF32 ARM EABI5 hard-float binaries" % name, problems)

            results.check("%s: no build, source or sysroot path in any installed file" % name,
                          leaked_paths(destdir, installed, sorted(needles | {root, os.path.realpath(root)})))

            module = os.path.join(destdir + args.module_dir, "_dummy.so")
            if not args.python:
                results.skip("%s: the board's Python 2.7 imports _dummy" % name,
                             "no emulator to run the board's interpreter (qemu-user)")
                continue
            p = subprocess.run(args.python + ["-S", "-B", "-c", PROBE],
                               env={"PATH": "/usr/bin:/bin", "LC_ALL": "C",
                                    "PYTHONPATH": os.path.dirname(module)},
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               timeout=300)
            problems = compare("interpreter's status", p.returncode, 0)
            if p.returncode == 0:
                problems += compare("module loaded", p.stdout.decode().strip(), os.path.realpath(module))
            else:
                problems.append(p.stderr.decode(errors="replace").strip())
            results.check("%s: the board's Python 2.7 imports _dummy" % name, problems)
    finally:
        if args.keep:
            print("builds kept in %s" % work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    results.finish()


if __name__ == "__main__":
    main()
