"""What nodemark reads and writes, byte for byte, shared by its tests."""

import os
import re
import subprocess

from kit.sources import header_constants

ADDRESS_FORMAT, HOSTNAME, SERVICE, PUBLIC_MODE = header_constants(
    "provisioning/nodemark_files.h", "address_path_format", "hostname_path", "service_path", "public_file_mode")
SERVICES = os.path.dirname(SERVICE)

USAGE = (b"Usage: nodemark [opts]\n\nOptions:\n"
         b"   -i, --iface IFACE       interface to read MAC address from (default: \"eth0\")\n"
         b"   -p, --prefix PREFIX     prefix to use in hostname (default: \"Quenlark\")\n")


def install_component(cmake, build_dir, root):
    """Installs the build's nodemark component below root, as DESTDIR does;
    returns what went wrong, or None."""
    p = subprocess.run([cmake, "--install", build_dir, "--component", "nodemark"], env=dict(os.environ, DESTDIR=root),
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return None if p.returncode == 0 else "cmake --install failed:\n" + p.stdout


def configured(path, name):
    """The value that a shell script of the kit, as the build configured
    it, gives the variable name."""
    with open(path) as f:
        return re.search(r"^%s=(.*)$" % re.escape(name), f.read(), re.M).group(1)


def cache_value(build_dir, name):
    """A variable of a build's CMake cache, as configured."""
    with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
        return re.search(r"^%s:[A-Z]+=(.*)$" % re.escape(name), f.read(), re.M).group(1)


def generator_bound(build_dir):
    """The seconds that nodemark-generator, as the build configured it,
    gives an enabled instance to wait for its interface."""
    return int(cache_value(build_dir, "KIT_NODEMARK_DEVICE_TIMEOUT"))


def installed_path(build_dir, folder_variable, name):
    """Where the build installs the file name, relative to the root: the
    folder that the cache variable gives is absolute or below the prefix."""
    folder = cache_value(build_dir, folder_variable)
    if not folder.startswith("/"):
        folder = os.path.join(cache_value(build_dir, "CMAKE_INSTALL_PREFIX"), folder)
    return os.path.join(os.path.normpath(folder), name).lstrip("/")


def generator_path(build_dir):
    """Where the build installs nodemark-generator, relative to the root."""
    return installed_path(build_dir, "KIT_SYSTEMD_GENERATOR_DIR", "nodemark-generator")


def unit_path(build_dir):
    """Where the build installs nodemark@.service, relative to the root."""
    return installed_path(build_dir, "KIT_SYSTEMD_UNIT_DIR", "nodemark@.service")


def address_path(iface):
    return ADDRESS_FORMAT % iface


def service_record(serial, revision_text):
    """The nine lines of the Avahi service file for a serial and revision text."""
    return (b"<service-group>\n"
            b"\t<name replace-wildcards=\"yes\">%h</name>\n"
            b"\t<service>\n"
            b"\t\t<type>_qlark-discover._tcp</type>\n"
            b"\t\t<port>22</port>\n"
            b"\t\t<txt-record>serial=" + serial + b"</txt-record>\n"
            b"\t\t<txt-record>hwrev=" + revision_text + b"</txt-record>\n"
            b"\t</service>\n"
            b"</service-group>\n")


SERVICE_TYPE = "_qlark-discover._tcp.local."


def dns_sd_queries(serial, revision_text, prefix="Quenlark"):
    """What Avahi answers for the record of a board named prefix-serial:
    (what is checked, queried name, type, the (owner, data) records of that
    type, as dig prints them)."""
    hostname = "%s-%s" % (prefix, serial)
    instance = "%s.%s" % (hostname, SERVICE_TYPE)
    return [
        ("PTR names the instance after the host", SERVICE_TYPE, "PTR", [(SERVICE_TYPE, instance)]),
        ("SRV gives port 22 on the host", instance, "SRV", [(instance, "0 0 22 %s.local." % hostname)]),
        ("TXT holds serial and revision, in order", instance, "TXT",
         [(instance, '"serial=%s" "hwrev=%s"' % (serial, revision_text))]),
    ]
