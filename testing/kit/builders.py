"""The image builders' side of the kit's recipes, as far as a machine
without Buildroot or BitBake can run it: the shipped Buildroot package read
by GNU make as Buildroot's package infrastructure reads it, and the shipped
Yocto recipe read by a small BitBake datastore (assignments, overrides,
flags, inline Python and the recipe's own functions) over the defaults of
OpenEmbedded's bitbake.conf and cmake.bbclass."""

import fnmatch
import hashlib
import os
import re
import shlex
import subprocess

# ---------------------------------------------------------------- Buildroot

# What Buildroot defines before it reads a package's .mk, for the steps
# that the test takes: the configure options, and the init-system install
# steps that package/pkg-generic.mk runs after <PKG>_INSTALL_TARGET_CMDS,
# each only for the init that the configuration chose, in the package's
# build folder ($(@D)).
_BUILDROOT_STUB = """\
qstrip = $(strip $(subst ",,$(1)))
INSTALL := install
cmake-package :=
include $(BR2_EXTERNAL_QLARK_KIT_PATH)/external.mk

.PHONY: conf-opts dependencies
conf-opts:
\t@printf '%s\\n' '$(subst ','\\'',$(QLARK_KIT_CONF_OPTS))'
dependencies:
\t@printf '%s\\n' '$(QLARK_KIT_DEPENDENCIES)'
$(BUILD_DIR)/.stamp_target_installed:
\t$(if $(BR2_INIT_SYSTEMD),$(QLARK_KIT_INSTALL_INIT_SYSTEMD))
\t$(if $(BR2_INIT_SYSV)$(BR2_INIT_BUSYBOX),$(QLARK_KIT_INSTALL_INIT_SYSV))
"""


def _buildroot_make(external, config, build_dir, target_dir, goal, work):
    stub = os.path.join(work, "buildroot-stub.mk")
    with open(stub, "w") as f:
        f.write(_BUILDROOT_STUB)
    assignments = ["BR2_EXTERNAL_QLARK_KIT_PATH=" + external, "BUILD_DIR=" + build_dir,
                   "TARGET_DIR=" + target_dir]
    assignments += ["%s=%s" % item for item in sorted(config.items())]
    return subprocess.run(["make", "--no-print-directory", "-s", "-f", stub] + assignments + [goal],
                          cwd=work, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=120)


def buildroot_conf_opts(external, config, work):
    """The package's <PKG>_CONF_OPTS and <PKG>_DEPENDENCIES for a .config's
    settings (config: {"BR2_INIT_BUSYBOX": "y", ...}), as shell words."""
    out = {}
    for goal in ("conf-opts", "dependencies"):
        p = _buildroot_make(external, config, "/nonexistent", "/nonexistent", goal, work)
        if p.returncode != 0:
            raise RuntimeError("make %s: %s" % (goal, p.stdout.decode(errors="replace")))
        out[goal] = p.stdout.decode().strip()
    return out["conf-opts"], out["dependencies"].split()


def buildroot_install_init(external, config, build_dir, target_dir, work):
    """Runs the package's init-system install steps; their problems."""
    stamp = os.path.join(build_dir, ".stamp_target_installed")
    p = _buildroot_make(external, config, build_dir, target_dir, stamp, work)
    if p.returncode != 0:
        return ["the install steps of the init system failed:", p.stdout.decode(errors="replace")]
    return []


# ---------------------------------------------------------------- BitBake

# meta/conf/bitbake.conf's directories and packages, and what
# cmake.bbclass adds, as far as the recipe reaches them.
_OE_DEFAULTS = [
    ("base_prefix", ""), ("prefix", "/usr"), ("exec_prefix", "${prefix}"),
    ("root_prefix", "${@bb.utils.contains('DISTRO_FEATURES', 'usrmerge', '${exec_prefix}', '${base_prefix}', d)}"),
    ("baselib", "lib"),
    ("base_bindir", "${root_prefix}/bin"), ("base_sbindir", "${root_prefix}/sbin"),
    ("base_libdir", "${root_prefix}/${baselib}"), ("nonarch_base_libdir", "${root_prefix}/lib"),
    ("sysconfdir", "${base_prefix}/etc"), ("sharedstatedir", "${base_prefix}/com"),
    ("localstatedir", "${base_prefix}/var"), ("datadir", "${prefix}/share"), ("infodir", "${datadir}/info"),
    ("mandir", "${datadir}/man"), ("docdir", "${datadir}/doc"),
    ("systemd_unitdir", "${nonarch_base_libdir}/systemd"),
    ("systemd_system_unitdir", "${nonarch_base_libdir}/systemd/system"),
    ("nonarch_libdir", "${exec_prefix}/lib"), ("systemd_user_unitdir", "${nonarch_libdir}/systemd/user"),
    ("bindir", "${exec_prefix}/bin"), ("sbindir", "${exec_prefix}/sbin"), ("libdir", "${exec_prefix}/${baselib}"),
    ("libexecdir", "${exec_prefix}/libexec"), ("includedir", "${exec_prefix}/include"),
    ("SOLIBS", ".so.*"), ("SOLIBSDEV", ".so"), ("BPN", "${PN}"),
    ("PACKAGES", "${PN}-src ${PN}-dbg ${PN}-staticdev ${PN}-dev ${PN}-doc ${PN}-locale ${PACKAGE_BEFORE_PN} ${PN}"),
    ("PACKAGE_BEFORE_PN", ""),
    ("FILES:${PN}", "${bindir}/* ${sbindir}/* ${libexecdir}/* ${libdir}/lib*${SOLIBS} "
                    "${sysconfdir} ${sharedstatedir} ${localstatedir} ${base_bindir}/* ${base_sbindir}/* "
                    "${base_libdir}/*${SOLIBS} ${base_prefix}/lib/udev ${prefix}/lib/udev "
                    "${base_libdir}/udev ${libdir}/udev ${datadir}/${BPN} ${libdir}/${BPN}/* "
                    "${datadir}/pixmaps ${datadir}/applications ${datadir}/idl ${datadir}/omf "
                    "${datadir}/sounds ${libdir}/bonobo/servers"),
    ("FILES:${PN}-doc", "${docdir} ${mandir} ${infodir} ${datadir}/gtk-doc ${datadir}/gnome/help"),
    ("FILES_SOLIBSDEV", "${base_libdir}/lib*${SOLIBSDEV} ${libdir}/lib*${SOLIBSDEV}"),
    ("FILES:${PN}-dev", "${includedir} ${FILES_SOLIBSDEV} ${libdir}/*.la ${libdir}/*.o ${libdir}/pkgconfig "
                        "${datadir}/pkgconfig ${datadir}/aclocal ${base_libdir}/*.o ${libdir}/${BPN}/*.la "
                        "${base_libdir}/*.la ${libdir}/cmake ${datadir}/cmake"),
    ("FILES:${PN}-staticdev", "${libdir}/*.a ${base_libdir}/*.a ${libdir}/${BPN}/*.a"),
    ("FILES:${PN}-dbg", "/usr/lib/debug /usr/lib/debug-static /usr/src/debug"),
    ("FILES:${PN}-src", ""), ("FILES:${PN}-locale", "${datadir}/locale"),
    # cmake.bbclass
    ("OECMAKE_ARGS", "-DCMAKE_INSTALL_PREFIX:PATH=${prefix} "
                     "-DCMAKE_INSTALL_BINDIR:PATH=${@os.path.relpath(d.getVar('bindir'), d.getVar('prefix') + '/')} "
                     "-DCMAKE_INSTALL_SBINDIR:PATH=${@os.path.relpath(d.getVar('sbindir'), d.getVar('prefix') + '/')} "
                     "-DCMAKE_INSTALL_LIBEXECDIR:PATH=${@os.path.relpath(d.getVar('libexecdir'), d.getVar('prefix') + '/')} "
                     "-DCMAKE_INSTALL_SYSCONFDIR:PATH=${sysconfdir} "
                     "-DCMAKE_INSTALL_SHAREDSTATEDIR:PATH=${@os.path.relpath(d.getVar('sharedstatedir'), d.getVar('prefix') + '/')} "
                     "-DCMAKE_INSTALL_LOCALSTATEDIR:PATH=${localstatedir} "
                     "-DCMAKE_INSTALL_LIBDIR:PATH=${@os.path.relpath(d.getVar('libdir'), d.getVar('prefix') + '/')} "
                     "-DCMAKE_INSTALL_INCLUDEDIR:PATH=${@os.path.relpath(d.getVar('includedir'), d.getVar('prefix') + '/')} "
                     "-DCMAKE_INSTALL_DATAROOTDIR:PATH=${@os.path.relpath(d.getVar('datadir'), d.getVar('prefix') + '/')} "
                     "-DPYTHON_EXECUTABLE:PATH=${PYTHON} -DPython_EXECUTABLE:PATH=${PYTHON} "
                     "-DPython3_EXECUTABLE:PATH=${PYTHON} "
                     "-DLIB_SUFFIX=${@d.getVar('baselib').replace('lib', '')} -DCMAKE_INSTALL_SO_NO_EXE=0 "
                     "-DCMAKE_TOOLCHAIN_FILE:FILEPATH=${WORKDIR}/toolchain.cmake "
                     "-DCMAKE_NO_SYSTEM_FROM_IMPORTED=1 -DCMAKE_EXPORT_NO_PACKAGE_REGISTRY=ON "
                     "-DFETCHCONTENT_FULLY_DISCONNECTED=ON -DCMAKE_EXPORT_COMPILE_COMMANDS:BOOL=ON"),
    ("OECMAKE_GENERATOR_ARGS", "-G 'Ninja' -DCMAKE_MAKE_PROGRAM=ninja"),
    ("OECMAKE_SOURCEPATH", "${S}"),
    ("EXTRA_OECMAKE:append", " ${PACKAGECONFIG_CONFARGS}"),
]

_VAR = re.compile(r"\$\{[a-zA-Z0-9\-_+./~:]+?\}")
_PYTHON = re.compile(r"\$\{@(?:\{.*?\}|.)+?\}")
_ASSIGN = re.compile(r"^(?P<name>[A-Za-z0-9_${}\-.:+/~]+?)(?:\[(?P<flag>[A-Za-z0-9_\-]+)\])?\s*"
                     r"(?P<op>\?\?=|\?=|\+=|=\+|\.=|=\.|=)\s*\"(?P<value>.*)\"\s*$")


class _Utils:
    @staticmethod
    def contains(variable, checkvalues, truevalue, falsevalue, d):
        have = set((d.getVar(variable) or "").split())
        return truevalue if set(checkvalues.split()) <= have else falsevalue

    @staticmethod
    def filter(variable, checkvalues, d):
        have = set((d.getVar(variable) or "").split())
        return " ".join(sorted(set(checkvalues.split()) & have))


class _Bb:
    utils = _Utils


class Recipe:
    """A recipe's datastore: recipe = Recipe(path, {"DISTRO_FEATURES": ...})."""

    def __init__(self, path, settings):
        self.vars = {}
        self.flags = {}
        self.weak = {}
        self.inherits = []
        name = os.path.basename(path)[:-len(".bb")]
        pn, _, pv = name.partition("_")
        self.namespace = {"bb": _Bb, "d": self, "os": os}
        for key, value in [("PN", pn), ("PV", pv), ("THISDIR", os.path.dirname(os.path.abspath(path))),
                           ("FILE", os.path.abspath(path))] + _OE_DEFAULTS + sorted(settings.items()):
            self._assign(key, None, "=", value)
        self._parse(path)
        for key, value in self.weak.items():
            self.vars.setdefault(key, value)
        self._packageconfig()

    def _name(self, raw):
        return self.expand(raw) if "${" in raw else raw

    def _assign(self, raw, flag, op, value):
        name = self._name(raw)
        if name.endswith(":append"):
            name, op = name[:-len(":append")], ":append"
        if flag:
            self.flags.setdefault(name, {})[flag] = value
        elif op == "=":
            self.vars[name] = value
        elif op == "?=":
            self.vars.setdefault(name, value)
        elif op == "??=":
            self.weak[name] = value
        elif op in ("+=", "=+"):
            old = self.vars.get(name, "")
            self.vars[name] = (old + " " + value if op == "+=" else value + " " + old).strip(" ")
        elif op in (".=", "=."):
            old = self.vars.get(name, "")
            self.vars[name] = old + value if op == ".=" else value + old
        elif op == ":append":
            self.flags.setdefault(name, {}).setdefault("_append", []).append(value)

    def _parse(self, path):
        with open(path) as f:
            lines = f.read().split("\n")
        i = 0
        while i < len(lines):
            line = lines[i]
            i += 1
            if line.startswith("def "):
                body = [line]
                while i < len(lines) and (lines[i].startswith((" ", "\t")) or not lines[i].strip()):
                    body.append(lines[i])
                    i += 1
                exec("\n".join(body), self.namespace)
                continue
            while line.endswith("\\") and i < len(lines):
                line = line[:-1] + lines[i]
                i += 1
            stripped = line.strip()
            if not stripped or stripped.startswith("#"):
                continue
            if stripped.startswith("inherit "):
                self.inherits += stripped.split()[1:]
                continue
            m = _ASSIGN.match(stripped)
            if not m:
                raise ValueError("%s: a line that this reader does not know: %s" % (path, stripped))
            self._assign(m["name"], m["flag"], m["op"], m["value"])

    def _packageconfig(self):
        wanted = (self.getVar("PACKAGECONFIG") or "").split()
        conf, depends = [], []
        for flag, value in sorted(self.flags.get("PACKAGECONFIG", {}).items()):
            items = value.split(",")
            if flag in wanted:
                conf.append(items[0])
                if len(items) > 2:
                    depends += items[2].split()
            elif len(items) > 1 and items[1]:
                conf.append(items[1])
        self.vars["PACKAGECONFIG_CONFARGS"] = " ".join(c for c in conf if c)
        self.vars["DEPENDS"] = (self.vars.get("DEPENDS", "") + " " + " ".join(depends)).strip()

    def expand(self, s):
        while True:
            new = _VAR.sub(lambda m: self._lookup(m.group(0)), s)
            new = _PYTHON.sub(lambda m: str(eval(m.group(0)[3:-1], self.namespace)), new)
            if new == s:
                return s
            s = new

    def _lookup(self, ref):
        value = self.getVar(ref[2:-1], expand=False)
        return ref if value is None else value

    def getVar(self, name, expand=True):
        value = self.vars.get(name)
        appends = self.flags.get(name, {}).get("_append", [])
        if value is None and not appends:
            return None
        value = (value or "") + "".join(appends)
        return self.expand(value) if expand else value

    def getVarFlag(self, name, flag):
        return self.flags.get(name, {}).get(flag)


def lic_files_chksum_problems(recipe, source):
    """Each file of LIC_FILES_CHKSUM against its md5, as do_populate_lic
    checks them."""
    problems = []
    for entry in (recipe.getVar("LIC_FILES_CHKSUM") or "").split():
        url, _, params = entry.partition(";")
        path = url[len("file://"):]
        fields = dict(p.split("=", 1) for p in params.split(";") if "=" in p)
        try:
            with open(os.path.join(source, path), "rb") as f:
                got = hashlib.md5(f.read()).hexdigest()
        except OSError as e:
            problems.append("LIC_FILES_CHKSUM: %s: %s" % (path, e.strerror))
            continue
        if got != fields.get("md5"):
            problems.append("LIC_FILES_CHKSUM: %s has md5 %s, the recipe says %s" % (path, got, fields.get("md5")))
    return problems


def yocto_configure_command(recipe, source, workdir):
    """cmake_do_configure's command line, for a shell."""
    recipe.vars["S"] = source
    recipe.vars["WORKDIR"] = workdir
    return "cmake %s %s %s %s -Wno-dev" % (recipe.getVar("OECMAKE_GENERATOR_ARGS"),
                                             shlex.quote(recipe.getVar("OECMAKE_SOURCEPATH")),
                                             recipe.getVar("OECMAKE_ARGS"), recipe.getVar("EXTRA_OECMAKE") or "")


def package_split(recipe, destdir, files):
    """populate_packages' split: each installed file (a path on the board)
    goes to the first package of PACKAGES whose FILES matches it, a folder
    taking everything below it.  Returns ({file: package}, unshipped)."""
    owner = {}
    for package in recipe.getVar("PACKAGES").split():
        for pattern in (recipe.getVar("FILES:" + package) or "").split():
            for name in files:
                if name in owner:
                    continue
                if fnmatch.fnmatchcase(name, pattern) or name.startswith(pattern.rstrip("/") + "/"):
                    owner[name] = package
    return owner, sorted(set(files) - set(owner))


def systemd_service_problems(recipe, destdir):
    """systemd.bbclass's check of SYSTEMD_SERVICE: each unit, or the
    template of an instance, is installed in the system unit folders, or
    the recipe fails to package (bb.fatal)."""
    problems = []
    searchpaths = [os.path.join(recipe.getVar("sysconfdir"), "systemd", "system"),
                   recipe.getVar("systemd_system_unitdir")]
    pn = recipe.getVar("PN")
    for package in (recipe.getVar("SYSTEMD_PACKAGES") or pn).split():
        for service in (recipe.getVar("SYSTEMD_SERVICE:" + package) or "").split():
            base = None
            if "@" in service:
                base = service[:service.find("@")] + "@" + service[service.rfind("."):]
            if not any(os.path.lexists(destdir + path + "/" + service) or
                       (base and os.path.exists(destdir + path + "/" + base)) for path in searchpaths):
                problems.append("Didn't find service unit '%s', specified in SYSTEMD_SERVICE:%s" % (service, package))
    return problems
