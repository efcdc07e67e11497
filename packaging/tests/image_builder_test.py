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
import glob
import gzip
import hashlib
import os
import shlex
import shutil
import struct
import subprocess
import sys
import tempfile
import time

from kit import builders, elf
from kit.results import Results, compare

# The builds' flags, as the builders' own configurations would give them
# for an ARMv7-A hard-float board.  Yocto's security_flags.inc puts its
# hardening into the compiler's flags (HOST_CC_ARCH) and the linker's; this
# builder has chosen fortification level 3, which the kit's presets do not
# use, so that a definition of the kit's own would show as a redefinition.
BUILDROOT_CFLAGS = "-D_LARGEFILE_SOURCE -D_LARGEFILE64_SOURCE -D_FILE_OFFSET_BITS=64 -O2 -g0 -D_FORTIFY_SOURCE=1"
YOCTO_TUNE = ("-march=armv7-a -mfpu=vfpv3-d16 -mfloat-abi=hard -mthumb"
              " -fstack-protector-strong -O2 -D_FORTIFY_SOURCE=3 -Wformat -Wformat-security -Werror=format-security")
YOCTO_CFLAGS = "-O2 -pipe -g -feliminate-unused-debug-types"
YOCTO_LDFLAGS = "-Wl,-O1 -Wl,--hash-style=gnu -Wl,--as-needed -fstack-protector-strong -Wl,-z,relro,-z,now"

BUILDROOT_TOOLCHAIN = """\
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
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

# cmake.bbclass's toolchain file: programs are found only below the roots,
# which are the recipe's sysroot, its native sysroot (pkg-config, with
# inherit pkgconfig, and the cross tools) and the host tools that BitBake
# lets a recipe use (gzip among them).
YOCTO_TOOLCHAIN = """\
set( CMAKE_CROSSCOMPILING TRUE )
set( CMAKE_SYSTEM_NAME Linux )
set( CMAKE_SYSTEM_PROCESSOR arm )
set( CMAKE_C_COMPILER {cc} )
set( CMAKE_CXX_COMPILER {cxx} )
set( CMAKE_ASM_COMPILER {cc} )
find_program( CMAKE_AR {triplet}-ar DOC "Archiver" REQUIRED )
set( CMAKE_C_FLAGS "{tune} --sysroot={sysroot} {cflags}" CACHE STRING "CFLAGS" )
set( CMAKE_CXX_FLAGS "{tune} --sysroot={sysroot} {cflags} -fvisibility-inlines-hidden" CACHE STRING "CXXFLAGS" )
set( CMAKE_C_FLAGS_RELEASE "-DNDEBUG" CACHE STRING "Additional CFLAGS for release" )
set( CMAKE_CXX_FLAGS_RELEASE "-DNDEBUG" CACHE STRING "Additional CXXFLAGS for release" )
set( CMAKE_C_LINK_FLAGS "{tune} --sysroot={sysroot} {ldflags}" CACHE STRING "LDFLAGS" )
set( CMAKE_CXX_LINK_FLAGS "{tune} --sysroot={sysroot} {ldflags}" CACHE STRING "LDFLAGS" )
set( CMAKE_FIND_ROOT_PATH {sysroot} {native} {hosttools} )
set( CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY )
set( CMAKE_FIND_ROOT_PATH_MODE_PROGRAM ONLY )
set( CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY )
set( CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY )
set( CMAKE_PROGRAM_PATH "/" )
set( CMAKE_SYSROOT "{sysroot}" )
set( CMAKE_BUILD_RPATH_USE_ORIGIN ON )
set( CMAKE_LIBRARY_PATH /usr/lib /lib )
list(APPEND CMAKE_C_IMPLICIT_INCLUDE_DIRECTORIES /usr/include)
list(APPEND CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES /usr/include)
"""
# The host tools that the kit's build runs, as BitBake's HOSTTOOLS gives them.
YOCTO_HOSTTOOLS = ["gzip", "sh", "cp", "mkdir", "rm", "install"]

# pkg-cmake.mk's configure step, in the package's own copy of the sources,
# with the make backend; the package's CONF_OPTS follow.
BUILDROOT_CONFIGURE = ("rm -f CMakeCache.txt && {cmake} {source} -G\"Unix Makefiles\" -DCMAKE_MAKE_PROGRAM=make"
                       " -DCMAKE_TOOLCHAIN_FILE={toolchain} -DCMAKE_INSTALL_PREFIX=\"/usr\""
                       " -DCMAKE_INSTALL_RUNSTATEDIR=\"/run\" -DCMAKE_COLOR_MAKEFILE=OFF -DBUILD_DOC=OFF"
                       " -DBUILD_DOCS=OFF -DBUILD_EXAMPLE=OFF -DBUILD_EXAMPLES=OFF -DBUILD_TEST=OFF"
                       " -DBUILD_TESTS=OFF -DBUILD_TESTING=OFF -DBUILD_SHARED_LIBS=ON -DCMAKE_BUILD_TYPE=Release"
                       " {conf_opts}")
# Buildroot's rsync of a local package leaves these out, as the package's
# exclusions and RSYNC_VCS_EXCLUSIONS say.
BUILDROOT_RSYNC_LEFT_OUT = {".git", "build", ".cache"}
# BusyBox's rcS runs /etc/init.d/S??* in the order of their names: the
# script must come before Buildroot's S40network.
RCS_NAME = "S39nodemark"

# The build machine's own toolchain-file shape: a generic out-of-tree
# build with Buildroot's toolchain file and no pkg-config environment, so
# that the build machine's own systemd.pc must not answer.
BUILDROOT_ARGS = ["-DCMAKE_INSTALL_PREFIX=/usr", "-DCMAKE_BUILD_TYPE=Release", "-DBUILD_TESTING=OFF",
                  "-DBUILD_SHARED_LIBS=ON"]

def systemd_pc(rootprefix, version):
    """systemd.pc as systemd installs it: units and generators below
    rootprefix."""
    return ("prefix=/usr\nrootprefix=%s\nsystemdsystemunitdir=${rootprefix}/lib/systemd/system\n"
            "systemdsystemgeneratordir=${rootprefix}/lib/systemd/system-generators\n"
            "systemduserunitdir=${prefix}/lib/systemd/user\n\n"
            "Name: systemd\nDescription: systemd System and Service Manager\nVersion: %d\n" % (rootprefix, version))


# A system with a merged /usr, as Buildroot's and Yocto's systemd images
# are, and one without, where units live in /lib.
MERGED_SYSTEMD_PC = systemd_pc("/usr", 256)
UNMERGED_SYSTEMD_PC = systemd_pc("", 250)


def buildroot_pkg_config(sysroot):
    dirs = [sysroot + "/usr/lib/pkgconfig", sysroot + "/usr/share/pkgconfig",
            sysroot + "/usr/lib/arm-linux-gnueabihf/pkgconfig"]
    return {"PKG_CONFIG_SYSROOT_DIR": sysroot, "PKG_CONFIG_LIBDIR": ":".join(dirs)}


def yocto_pkg_config(sysroot):
    return {"PKG_CONFIG_SYSROOT_DIR": sysroot, "PKG_CONFIG_LIBDIR": sysroot + "/usr/lib/pkgconfig",
            "PKG_CONFIG_PATH": sysroot + "/usr/lib/pkgconfig:" + sysroot + "/usr/share/pkgconfig"}


# The kit's own toolchain file, with the sysroot given on the command line.
KIT_ARGS = ["-DKIT_TARGET_SYSROOT={sysroot}", "-DCMAKE_INSTALL_PREFIX=/usr", "-DBUILD_TESTING=OFF"]

# The shipped recipes' settings that the test builds: the Buildroot
# package's .config (BusyBox init with the kernel's name, systemd with its
# predictable name and a bridge) and Yocto's DISTRO_FEATURES.
BUILDROOT_CONFIGS = {
    "buildroot-busybox": {"BR2_INIT_BUSYBOX": "y", "BR2_PACKAGE_QLARK_KIT_INTERFACES": '"eth0"'},
    "buildroot-systemd": {"BR2_INIT_SYSTEMD": "y", "BR2_PACKAGE_QLARK_KIT_INTERFACES": '"end0 br-lan"'},
}
YOCTO_DISTROS = {
    "yocto-systemd": "systemd usrmerge pni-names",
    "yocto-sysvinit": "sysvinit",
}
BUILDROOT_PACKAGE = "image-builders/buildroot"
YOCTO_RECIPE = "image-builders/meta-qlark/recipes-bsp/qlark-kit/qlark-kit_1.0.0.bb"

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


def init_script_problems(destdir, name, interfaces):
    """The init script as the recipe asked for it: executable, reading
    /etc/default/nodemark, which names the recipe's interfaces."""
    script = os.path.join(destdir, "etc/init.d", name)
    try:
        with open(os.path.join(destdir, "etc/default/nodemark")) as f:
            named = [line for line in f if line.startswith("NODEMARK_INTERFACES=")]
        with open(script) as f:
            text = f.read()
    except OSError as e:
        return ["%s: %s" % (e.filename, e.strerror)]
    problems = compare("NODEMARK_INTERFACES", named, ['NODEMARK_INTERFACES="%s"\n' % interfaces])
    problems += compare("%s executable" % name, os.access(script, os.X_OK), True)
    if "\nDEFAULTS=/etc/default/nodemark\n" not in text:
        problems.append("%s does not read /etc/default/nodemark" % name)
    return problems


def expected_tree(reference, ref_dirs, module_dir, dirs, module=True, init="nodemark", extra=()):
    """The reference install's files as another build should install them:
    systemd's folders moved to dirs, or no unit, generator or mask where
    dirs is None; no module unless module; the init script under the name
    init, or none; and extra files of the recipe's own."""
    unit_dir, generator_dir = ref_dirs
    mask = unit_dir + "/nodemark.service"
    out = set(extra)
    for name in reference:
        if not module and (name.startswith(module_dir + "/") or "/doc/python-dummy/" in name):
            continue
        if name in ("/etc/init.d/nodemark", "/etc/default/nodemark", mask) and init is None:
            continue
        if name == mask and dirs is None:
            continue
        if name == "/etc/init.d/nodemark":
            name = "/etc/init.d/" + init
        elif name == mask:
            name = unit_dir + "/" + init + ".service"
        for own, wanted in zip(ref_dirs, dirs or (None, None)):
            if name.startswith(own + "/"):
                name = wanted and wanted + name[len(own):]
                break
        if name:
            out.add(name)
    return sorted(out)


def sysroot_copy(sysroot, root, systemd_pc):
    """A sysroot of the shape's own, with the given systemd.pc or none.
    Hard links where this user may make them: it is never written."""
    if subprocess.run(["cp", "-al", sysroot, root], stderr=subprocess.DEVNULL).returncode != 0:
        shutil.rmtree(root, ignore_errors=True)
        shutil.copytree(sysroot, root, symlinks=True)
    if systemd_pc:
        os.makedirs(os.path.join(root, "usr/share/pkgconfig"), exist_ok=True)
        with open(os.path.join(root, "usr/share/pkgconfig/systemd.pc"), "w") as f:
            f.write(systemd_pc)
    return root


def copy_sources(source, dest):
    """The sources as Buildroot's rsync of a local package copies them;
    the digest of every file copied."""
    def ignore(folder, names):
        return [n for n in names if os.path.samefile(folder, source) and n in BUILDROOT_RSYNC_LEFT_OUT]
    shutil.copytree(source, dest, symlinks=True, ignore=ignore, dirs_exist_ok=True)
    names = {rel for rel in digests(source, None, left_out=BUILDROOT_RSYNC_LEFT_OUT)}
    return digests(dest, names)


def digests(root, names, left_out=()):
    """{path below root: digest} of its files, or of those named."""
    found = {}
    for folder, subfolders, files in os.walk(root):
        if folder == root:
            subfolders[:] = [n for n in subfolders if n not in left_out]
        for n in files:
            path = os.path.join(folder, n)
            rel = os.path.relpath(path, root)
            if names is not None and rel not in names:
                continue
            if os.path.islink(path):
                found[rel] = "-> " + os.readlink(path)
            else:
                with open(path, "rb") as f:
                    found[rel] = hashlib.sha256(f.read()).hexdigest()
    return found


def changed_sources(copy, before):
    """Source files that a build in their folder changed or removed."""
    after = digests(copy, before)
    return ["%s %s by the build" % (rel, "removed" if rel not in after else "changed")
            for rel in sorted(before) if after.get(rel) != before[rel]]


def enablement_problems(root, how, instances):
    """systemctl --root, as the builder runs it on the image, enables each
    instance: a link in multi-user.target.wants to the installed template."""
    systemctl = shutil.which("systemctl")
    if not systemctl:
        return None
    p = subprocess.run([systemctl, "--root=" + root] + how, stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
    problems = [] if p.returncode == 0 else ["systemctl %s: %s" % (" ".join(how), p.stdout.decode().strip())]
    wants = os.path.join(root, "etc/systemd/system/multi-user.target.wants")
    found = sorted(n for n in os.listdir(wants) if n.startswith("nodemark")) if os.path.isdir(wants) else []
    return problems + compare("enabled instances", found, sorted(instances))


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
    parser.add_argument("--only", action="append", default=[], help="build only this shape")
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
    triplet = os.path.basename(cxx)[:-len("-g++")]

    # Builders keep no variable of the kit's, nor flags of the caller's.
    base_env = {k: v for k, v in os.environ.items()
                if not k.startswith(("PKG_CONFIG_", "KIT_")) and k not in ("CFLAGS", "CXXFLAGS", "LDFLAGS", "CPPFLAGS")}
    nice = ["nice"] if shutil.which("nice") else []
    ref_dirs = (args.unit_dir, args.generator_dir)

    work = tempfile.mkdtemp(prefix="kit-image-builders-")
    try:
        reference_root = os.path.join(work, "reference")
        problems = run([args.cmake, "--install", args.reference_build],
                       env=dict(base_env, DESTDIR=reference_root))
        if problems:
            results.check("install of the reference build", problems)
            results.finish()
        reference = tree(reference_root)
        elf_names = {os.path.basename(n) for n in elf_files(reference_root, reference)}
        needles = {os.path.realpath(args.source), args.source, sysroot, os.path.realpath(sysroot), work,
                   os.path.realpath(work)}

        def wanted(name):
            return not args.only or name in args.only

        def judge(name, destdir, expected, log, root, build=None, module=False):
            """What every shape's install is judged by."""
            installed = tree(destdir)
            results.check("%s: the build gives no warning" % name, warnings(log))
            results.check("%s: the files asked for, in the directories asked for" % name,
                          compare("installed files", sorted(installed), expected))
            elf = elf_files(destdir, installed)
            problems = compare("ELF files", elf, [n for n in expected if not n.startswith("/etc/") and
                                                  os.path.basename(n) in elf_names])
            for n in elf:
                problems += elf_problems(destdir + n)
            results.check("%s: ELF32 ARM EABI5 hard-float binaries" % name, problems)
            results.check("%s: no build, source or sysroot path in any installed file" % name,
                          leaked_paths(destdir, installed, sorted(needles | {root, os.path.realpath(root)})))
            if build:
                results.check("%s: every header from the sysroot, the compiler or the kit" % name,
                              foreign_headers(args.ninja, build,
                                              compiler_include_dirs(cxx, root) + [root, args.source, build]))
            if module:
                import_check(name, destdir)

        def import_check(name, destdir):
            module = os.path.join(destdir + args.module_dir, "_dummy.so")
            if not args.python:
                results.skip("%s: the board's Python 2.7 imports _dummy" % name,
                             "no emulator to run the board's interpreter (qemu-user)")
                return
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

        # Generic toolchain files, out of the source tree, with Ninja: the
        # kit's own given the sysroot on the command line (every check of
        # the compiler's headers would see its default sysroot, were the one
        # given lost on the way), and Buildroot's with no pkg-config
        # environment, where the build machine's own systemd.pc must not
        # answer.
        for name, toolchain, cmake_args, systemd_pc, dirs in [
                ("kit-toolchain-file", None, KIT_ARGS, UNMERGED_SYSTEMD_PC,
                 ("/lib/systemd/system", "/lib/systemd/system-generators")),
                ("buildroot-toolchain-file", BUILDROOT_TOOLCHAIN, BUILDROOT_ARGS, None,
                 ("/usr/lib/systemd/system", "/lib/systemd/system-generators"))]:
            if not wanted(name):
                continue
            shape = os.path.join(work, name)
            os.makedirs(shape)
            root = sysroot_copy(sysroot, os.path.join(shape, "sysroot"), systemd_pc) if systemd_pc else sysroot
            if toolchain:
                toolchain_file = os.path.join(shape, "toolchain.cmake")
                with open(toolchain_file, "w") as f:
                    f.write(toolchain.format(sysroot=root, cc=cc, cxx=cxx, cflags=BUILDROOT_CFLAGS))
            else:
                toolchain_file = os.path.join(args.source, "cmake/toolchains/arm-linux-gnueabihf.cmake")
            build = os.path.join(shape, "build")
            destdir = os.path.join(shape, "image")
            started = time.monotonic()
            log = []
            problems = run(nice + [args.cmake, "-G", "Ninja", "-DCMAKE_MAKE_PROGRAM=" + args.ninja,
                                   "-DCMAKE_TOOLCHAIN_FILE=" + toolchain_file] +
                           [a.replace("{sysroot}", root) for a in cmake_args] +
                           ["-S", args.source, "-B", build], env=base_env)
            problems = problems or run(nice + [args.cmake, "--build", build, "-j", "2"], env=base_env, log=log)
            problems = problems or run([args.cmake, "--install", build], env=dict(base_env, DESTDIR=destdir))
            results.check("%s: configure, build and install (%.0f s)" % (name, time.monotonic() - started),
                          problems)
            if not problems:
                judge(name, destdir, expected_tree(reference, ref_dirs, args.module_dir, dirs), log, root,
                      build=build, module=True)

        # The shipped Buildroot package, its steps run as pkg-cmake.mk and
        # pkg-generic.mk run them: in the package's own copy of the sources,
        # twice for BusyBox init (as make <pkg>-reconfigure does after a
        # change), once for systemd.
        # make reads no path with a blank in it, as Buildroot takes none:
        # the tree is reached through a link in the test's own folder.
        external = os.path.join(work, "br2-external")
        os.symlink(os.path.join(args.source, BUILDROOT_PACKAGE), external)
        for name, config in BUILDROOT_CONFIGS.items():
            if not wanted(name):
                continue
            shape = os.path.join(work, name)
            os.makedirs(shape)
            systemd = config.get("BR2_INIT_SYSTEMD") == "y"
            interfaces = config["BR2_PACKAGE_QLARK_KIT_INTERFACES"].strip('"')
            root = sysroot_copy(sysroot, os.path.join(shape, "staging"), MERGED_SYSTEMD_PC if systemd else None)
            toolchain_file = os.path.join(shape, "toolchainfile.cmake")
            with open(toolchain_file, "w") as f:
                f.write(BUILDROOT_TOOLCHAIN.format(sysroot=root, cc=cc, cxx=cxx, cflags=BUILDROOT_CFLAGS))
            try:
                conf_opts, dependencies = builders.buildroot_conf_opts(external, config, shape)
            except RuntimeError as e:
                results.check("%s: the package read by make" % name, [str(e)])
                continue
            results.check("%s: depends on systemd exactly when the image has it" % name,
                          compare("dependencies", "systemd" in dependencies, systemd))
            copy = os.path.join(shape, "qlark-kit-1.0.0")
            env = dict(base_env, **buildroot_pkg_config(root))
            started = time.monotonic()
            problems = []
            log = []
            changed = []
            for turn in range(1 if systemd else 2):
                before = copy_sources(args.source, copy)
                target = os.path.join(shape, "target%d" % turn)
                problems = problems or run(["sh", "-c", BUILDROOT_CONFIGURE.format(
                    cmake=shlex.quote(args.cmake), source=shlex.quote(copy),
                    toolchain=shlex.quote(toolchain_file), conf_opts=conf_opts)], env=env, cwd=copy)
                problems = problems or run(nice + [args.cmake, "--build", copy, "-j2"], env=env,
                                           log=log if turn == 0 else None)
                problems = problems or run([args.cmake, "--install", copy], env=dict(env, DESTDIR=target))
                problems = problems or builders.buildroot_install_init(external, config, copy, target, shape)
                changed += changed_sources(copy, before)
            results.check("%s: configure, build and install %s in the sources (%.0f s)" %
                          (name, "once" if systemd else "twice", time.monotonic() - started), problems)
            if problems:
                continue
            results.check("%s: no source file changed" % name, changed)
            if systemd:
                expected = expected_tree(reference, ref_dirs, args.module_dir,
                                         ("/usr/lib/systemd/system", "/usr/lib/systemd/system-generators"),
                                         module=False, init=None,
                                         extra={"/usr/lib/systemd/system-preset/50-qlark-kit.preset"})
            else:
                expected = expected_tree(reference, ref_dirs, args.module_dir, None, module=False, init=None,
                                         extra={"/etc/init.d/" + RCS_NAME, "/etc/default/nodemark"})
                results.check("%s: the init script as %s, its defaults naming %s" % (name, RCS_NAME, interfaces),
                              init_script_problems(target, RCS_NAME, interfaces))
            judge(name, target, expected, log, root)
            if systemd:
                instances = [escape_instance(i) for i in interfaces.split()]
                problems = enablement_problems(target, ["preset-all"], instances)
                if problems is None:
                    results.skip("%s: preset-all enables an instance for each interface" % name, "no systemctl")
                else:
                    results.check("%s: preset-all enables an instance for each interface" % name, problems)

        # The shipped Yocto recipe, read as BitBake reads it, configured as
        # cmake.bbclass configures it, and its install split into packages
        # as package.bbclass splits it.
        for name, features in YOCTO_DISTROS.items():
            if not wanted(name):
                continue
            shape = os.path.join(work, name)
            os.makedirs(shape)
            try:
                recipe = builders.Recipe(os.path.join(args.source, YOCTO_RECIPE),
                                         {"DISTRO_FEATURES": features, "PYTHON": sys.executable})
            except (ValueError, SyntaxError, NameError) as e:
                results.check("%s: the recipe read" % name, [str(e)])
                continue
            results.check("%s: LIC_FILES_CHKSUM" % name, builders.lic_files_chksum_problems(recipe, args.source))
            systemd = "systemd" in features.split()
            sysvinit = "sysvinit" in features.split()
            depends = recipe.getVar("DEPENDS").split()
            results.check("%s: depends on systemd exactly when the image has it" % name,
                          compare("systemd in DEPENDS", "systemd" in depends, systemd))
            root = sysroot_copy(sysroot, os.path.join(shape, "recipe-sysroot"),
                                MERGED_SYSTEMD_PC if "systemd" in depends else None)
            native = os.path.join(shape, "recipe-sysroot-native")
            os.makedirs(native + "/usr/bin")
            tools = [t for t in glob.glob("/usr/bin/%s-*" % triplet)]
            if "pkgconfig" in recipe.inherits and shutil.which("pkg-config"):
                tools.append(shutil.which("pkg-config"))
            for tool in tools:
                os.symlink(tool, os.path.join(native, "usr/bin", os.path.basename(tool)))
            hosttools = os.path.join(shape, "hosttools")
            os.makedirs(hosttools)
            for tool in YOCTO_HOSTTOOLS:
                if shutil.which(tool):
                    os.symlink(shutil.which(tool), os.path.join(hosttools, tool))
            workdir = shape
            with open(os.path.join(workdir, "toolchain.cmake"), "w") as f:
                f.write(YOCTO_TOOLCHAIN.format(sysroot=root, native=native, hosttools=hosttools, cc=cc, cxx=cxx,
                                               triplet=triplet, cflags=YOCTO_CFLAGS, tune=YOCTO_TUNE,
                                               ldflags=YOCTO_LDFLAGS))
            build = os.path.join(workdir, "build")
            destdir = os.path.join(workdir, "image")
            os.makedirs(build)
            env = dict(base_env, PATH=hosttools + ":" + native + "/usr/bin:" + base_env.get("PATH", ""))
            if "pkgconfig" in recipe.inherits:
                env.update(yocto_pkg_config(root))
            started = time.monotonic()
            log = []
            problems = run(["sh", "-c", builders.yocto_configure_command(recipe, args.source, workdir)],
                           env=env, cwd=build)
            problems = problems or run(nice + [args.cmake, "--build", build, "-j", "2"], env=env, log=log)
            problems = problems or run([args.cmake, "--build", build, "--target", "install"],
                                       env=dict(env, DESTDIR=destdir))
            results.check("%s: configure, build and install (%.0f s)" % (name, time.monotonic() - started),
                          problems)
            if problems:
                continue
            results.check("%s: the builder's hardening flags came through" % name,
                          [p for program in args.program
                           for p in builder_hardening(cxx, os.path.join(build, program))])
            unit_dir = recipe.getVar("systemd_system_unitdir")
            generator_dir = recipe.getVar("systemd_unitdir") + "/system-generators"
            init = recipe.getVar("INITSCRIPT_NAME") if sysvinit else None
            expected = expected_tree(reference, ref_dirs, args.module_dir,
                                     (unit_dir, generator_dir) if systemd else None, module=False, init=init)
            judge(name, destdir, expected, log, root, build=build)
            installed = tree(destdir)
            owner, unshipped = builders.package_split(recipe, destdir, installed)
            results.check("%s: every installed file in a package (installed-vs-shipped)" % name,
                          ["installed but not shipped in any package: %s" % n for n in unshipped])
            pn = recipe.getVar("PN")
            results.check("%s: the manual pages in %s-doc, every other file in %s" % (name, pn, pn),
                          ["%s in %s" % (n, p) for n, p in sorted(owner.items())
                           if p != (pn + "-doc" if n.startswith(recipe.getVar("datadir") + "/") else pn)])
            if sysvinit:
                results.check("%s: the init script %s, its defaults naming %s" %
                              (name, init, recipe.getVar("NODEMARK_INTERFACES")),
                              init_script_problems(destdir, init, recipe.getVar("NODEMARK_INTERFACES")))
            if systemd:
                services = (recipe.getVar("SYSTEMD_SERVICE:" + pn) or "").split()
                problems = builders.systemd_service_problems(recipe, destdir)
                problems += compare("SYSTEMD_SERVICE", services,
                                    [escape_instance(i) for i in recipe.getVar("NODEMARK_INTERFACES").split()])
                results.check("%s: SYSTEMD_SERVICE names each interface's instance, and its template is there" %
                              name, problems)
                problems = enablement_problems(destdir, ["enable"] + services, services)
                if problems is None:
                    results.skip("%s: systemctl enables the instances" % name, "no systemctl")
                else:
                    results.check("%s: systemctl enables the instances" % name, problems)
    finally:
        if args.keep:
            print("builds kept in %s" % work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    results.finish()


def escape_instance(interface):
    """The instance for an interface, as systemd-escape names it."""
    p = subprocess.run(["systemd-escape", "--template=nodemark@.service", interface], stdout=subprocess.PIPE,
                       stdin=subprocess.DEVNULL, check=True)
    return p.stdout.decode().strip()


if __name__ == "__main__":
    main()
