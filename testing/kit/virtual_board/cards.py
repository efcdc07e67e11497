"""The virtual board's SD cards: Debian armhf roots with systemd and Avahi.

Each card is built on this machine: debootstrap's first stage unpacks the
packages, and its second stage runs in a chroot whose armhf programs run
under qemu-arm through a binfmt_misc entry private to the build
(foreign_root), so the machine itself never learns to run armhf code.
A card is cached outside the clone under a name that is a hash of what
makes it: the recipe's own files, the card's suite and package lists, and
the kernel whose modules go in.  A changed recipe gets a new card, an
unchanged one is reused by every checkout and CI run on the machine, and
boots never write to it (QEMU's snapshot mode, or a copy).
"""

import collections
import hashlib
import os
import re
import shutil
import subprocess
import tempfile
import time

from kit.sources import TOP
from kit.virtual_board import board as vb
from kit.virtual_board import foreign_root

ARMHF_APT = os.path.join(TOP, "tools/armhf-apt")

IMAGE_SIZE = "2G"
DEVICE = "/dev/mmcblk3"
RECIPES = os.path.join(TOP, "virtual-board/cards")

# A card's recipe, virtual-board/cards/<name>.conf.  include: debootstrap's
# packages, comma-separated; merged-usr: "yes" (/bin, /sbin and /lib links
# into /usr, as Debian 12 and later require) or "no" (apart, as boards
# upgraded from older releases and Yocto images without usrmerge have);
# nic: the name that the card's systemd gives the board's Ethernet, as seen
# by booting it (or, on a card whose netplan renames it, the name that
# netplan's set-name gives it); network: what configures it, by DHCP either
# way (netplan: netplan's YAML, rendered by systemd-networkd); extra:
# (suite, packages) fetched from another suite and installed with dpkg after
# the second stage; extra-renamed: old=new pairs, dependencies of the extra
# packages that the card's own suite fulfils under a new name.
Card = collections.namedtuple("Card", "name release suite include merged_usr extra renamed nic network recipe")
NETWORKS = ("networkd", "ifupdown", "networkmanager", "netplan")


def read_recipe(path):
    """key = value lines; a line that starts with white space goes on the
    value before it."""
    fields = {}
    key = None
    with open(path) as f:
        for line in f:
            if not line.strip() or line.startswith("#"):
                continue
            if line[0] in " \t" and key:
                fields[key] += " " + line.strip()
                continue
            key, _, value = line.partition("=")
            key = key.strip()
            fields[key] = value.strip()
    extra = None
    if "extra" in fields:
        extra = (fields["extra-suite"], tuple(fields["extra"].split()))
    renamed = tuple(tuple(pair.split("=")) for pair in fields.get("extra-renamed", "").split())
    name = os.path.basename(path)[:-len(".conf")]
    if fields.get("network") not in NETWORKS:
        raise ValueError("%s: network must be one of %s" % (path, ", ".join(NETWORKS)))
    if fields.get("merged-usr") not in ("yes", "no"):
        raise ValueError("%s: merged-usr must be yes or no" % path)
    if any(len(pair) != 2 for pair in renamed):
        raise ValueError("%s: extra-renamed takes old=new pairs" % path)
    return Card(name, fields["release"], fields["suite"], ",".join(fields["include"].split()),
                fields["merged-usr"] == "yes", extra, renamed, fields["nic"], fields["network"], path)


CARDS = [read_recipe(os.path.join(RECIPES, f)) for f in sorted(os.listdir(RECIPES)) if f.endswith(".conf")]
# The code whose text decides what a card holds, beside its recipe.
RECIPE_FILES = [os.path.abspath(__file__), os.path.abspath(foreign_root.__file__)]


def card(name):
    for c in CARDS:
        if c.name == name:
            return c
    raise ValueError("no card %r (known: %s)" % (name, ", ".join(c.name for c in CARDS)))


def image_cache():
    """Outside any clone: the machine's cache for root, the user's otherwise."""
    if os.environ.get("KIT_IMAGE_CACHE"):
        return os.environ["KIT_IMAGE_CACHE"]
    if os.geteuid() == 0:
        return "/var/cache/qlark-kit"
    return os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "qlark-kit")


def file_digest(path, h):
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)


def recipe_key(c, parts):
    """A hash of everything the card is made from."""
    h = hashlib.sha256()
    for path in RECIPE_FILES + [c.recipe]:
        h.update(os.path.basename(path).encode() + b"\0")
        file_digest(path, h)
    # Not the recipe's path: every checkout on the machine shares the cards.
    h.update(repr(tuple(c._replace(recipe=None))).encode())
    h.update(parts.version.encode() + b"\0")
    file_digest(parts.kernel_deb, h)
    return h.hexdigest()[:16]


def image_path(c, parts):
    return os.path.join(image_cache(), "%s-armhf-%s.ext4" % (c.name, recipe_key(c, parts)))


def debian_uri():
    """The machine's own Debian mirror, so that no registry is named here."""
    p = subprocess.run([ARMHF_APT, "uri"], stdout=subprocess.PIPE, text=True)
    if p.returncode != 0:
        raise vb.Unavailable("no Debian source found in /etc/apt")
    return p.stdout.strip()


def download(suite, packages, dest, work):
    """apt-get download for armhf from one suite, with apt state of its own."""
    apt = os.path.join(work, "apt-" + suite)
    subprocess.run([ARMHF_APT, apt, suite, "apt-get", "update", "-qq"], check=True)
    subprocess.run([ARMHF_APT, apt, suite, "apt-get", "download", "-q"] + list(packages), check=True, cwd=dest)


def rename_dependencies(deb, renamed, work):
    """Makes the package again with its dependencies on each old name
    moved to the new one, versions kept, so that the card's dpkg finds them
    fulfilled and its status stays consistent."""
    unpacked = os.path.join(work, "repack")
    shutil.rmtree(unpacked, ignore_errors=True)
    subprocess.run(["dpkg-deb", "-R", deb, unpacked], check=True)
    control = os.path.join(unpacked, "DEBIAN/control")
    text = open(control).read()
    changed = text
    for old, new in renamed:
        changed = re.sub(r"(?m)(^(?:Pre-)?Depends:.*?(?:[:,|]\s*))%s(?=[\s,(|]|$)" % re.escape(old),
                         lambda m: m.group(1) + new, changed)
    if changed != text:
        with open(control, "w") as f:
            f.write(changed)
        subprocess.run(["dpkg-deb", "--root-owner-group", "-b", unpacked, deb], check=True,
                       stdout=subprocess.DEVNULL)
    shutil.rmtree(unpacked)


# dpkg's fsyncs protect a root that is thrown away if the build fails
# anyway; without them the second stage is faster.
UNSAFE_IO = "/etc/dpkg/dpkg.cfg.d/kit-card-build"
# Runs in the card's root after the second stage, under the same emulation.
FINISH = r"""
set -ex
depmod -a {version}
if ls /var/cache/kit-extra/*.deb >/dev/null 2>&1; then
	dpkg -i /var/cache/kit-extra/*.deb
fi
rm -rf /var/cache/kit-extra
passwd -d root
{enable_network}
apt-get clean
rm -f {unsafe_io}
"""


def build(c, parts, log=print):
    """Makes the card unless it is cached; returns its path."""
    path = image_path(c, parts)
    if os.path.exists(path):
        # Its time says when it was last used, for forget_older.
        try:
            os.utime(path)
        except OSError:
            pass
        return path
    if os.geteuid() != 0:
        raise vb.Unavailable("the %s card %s is not built, and building it needs root (run "
                             "virtual-board/virtual-board.sh --debian --card %s as root once)"
                             % (c.release, path, c.name))
    for tool in ("debootstrap", "mke2fs"):
        if not shutil.which(tool):
            raise vb.Unavailable("%s is not installed (run tools/setup.sh as root)" % tool)
    try:
        foreign_root.check()
    except foreign_root.Unavailable as e:
        raise vb.Unavailable(str(e))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    start = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="kit-card-", dir=os.path.dirname(path)) as work:
        root = os.path.join(work, "root")
        log("%s: debootstrap's first stage" % c.name)
        subprocess.run(["debootstrap", "--foreign", "--arch=armhf", "--variant=minbase",
                        "--merged-usr" if c.merged_usr else "--no-merged-usr", "--include=" + c.include, c.suite, root, debian_uri()], check=True,
                       stdout=subprocess.DEVNULL)
        first = time.monotonic()
        extra = os.path.join(root, "var/cache/kit-extra")
        os.makedirs(extra)
        if c.extra:
            download(c.extra[0], c.extra[1], extra, work)
            for deb in os.listdir(extra):
                rename_dependencies(os.path.join(extra, deb), c.renamed, work)
        # The kernel package's modules, for udev and the board's own modprobe:
        # in /lib, which is /usr/lib's link on a merged /usr.
        modules = os.path.join(root, "lib/modules")
        os.makedirs(modules, exist_ok=True)
        shutil.copytree(parts.modules, os.path.join(modules, parts.version), symlinks=True)
        configure(root, c)
        write(root, UNSAFE_IO, "force-unsafe-io\n")
        log("%s: debootstrap's second stage, in a chroot under qemu-arm" % c.name)
        console = os.path.join(work, "second-stage.log")
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": "/root", "LANG": "C.UTF-8",
               "DEBIAN_FRONTEND": "noninteractive",
               # debootstrap's mknod check cannot pass in a user namespace,
               # which is what a container tells it to skip.
               "container": "lxc"}
        with open(console, "w") as out:
            status = foreign_root.run(root, ["/debootstrap/debootstrap", "--second-stage"], env, out)
            if status == 0:
                status = foreign_root.run(root, ["/bin/sh", "-c", FINISH.format(
                    version=parts.version, unsafe_io=UNSAFE_IO, enable_network=ENABLE_NETWORK[c.network])], env, out)
        if status != 0:
            kept = os.path.join(image_cache(), "%s-build-failed.log" % c.name)
            with open(kept, "w") as f:
                f.write(open(console).read())
                debootstrap_log = os.path.join(root, "debootstrap/debootstrap.log")
                if os.path.exists(debootstrap_log):
                    f.write("\n--- debootstrap.log\n" + open(debootstrap_log).read()[-20000:])
            raise RuntimeError("building the %s card failed (status %d); log in %s" % (c.name, status, kept))
        second = time.monotonic()
        manifest = packages_of(root)
        image = os.path.join(work, "image.ext4")
        subprocess.run(["mke2fs", "-q", "-t", "ext4", "-L", "board-root", "-d", root, image, IMAGE_SIZE],
                       check=True)
        with open(path[:-len(".ext4")] + ".packages", "w") as f:
            f.write(manifest)
        os.rename(image, path)
    forget_older(c, path)
    log("%s: card ready in %.0f s (first stage %.0f s, second stage %.0f s): %s"
        % (c.name, time.monotonic() - start, first - start, second - first, path))
    return path


def packages_of(root):
    """Package and version of everything installed, for whoever wonders what a card holds."""
    lines, name = [], None
    for line in open(os.path.join(root, "var/lib/dpkg/status")):
        if line.startswith("Package: "):
            name = line.split()[1]
        elif line.startswith("Version: ") and name:
            lines.append("%s %s" % (name, line.split()[1]))
    return "\n".join(sorted(lines)) + "\n"


# Clones on one machine may hold different recipes; each keeps its card
# for as long as it is in use.
UNUSED = 24 * 3600


def forget_older(c, kept):
    """Cards of this name from other recipes, unused for a day."""
    pattern = re.compile(r"^%s-armhf-[0-9a-f]{16}\.ext4$" % re.escape(c.name))
    folder = os.path.dirname(kept)
    for name in os.listdir(folder):
        path = os.path.join(folder, name)
        if pattern.match(name) and path != kept and time.time() - os.stat(path).st_mtime > UNUSED:
            for old in (path, path[:-len(".ext4")] + ".packages"):
                try:
                    os.unlink(old)
                except OSError:
                    pass


def write(root, name, text, mode=0o644):
    path = os.path.join(root, name.lstrip("/"))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


# ifupdown's networking.service and NetworkManager.service are enabled by
# their packages; netplan's renderer here is systemd-networkd, enabled as on
# Ubuntu Server.
ENABLE_NETWORK = {"networkd": "systemctl enable systemd-networkd", "ifupdown": ":", "networkmanager": ":",
                  "netplan": "systemctl enable systemd-networkd"}
# The image's own host name, which a board has until it is named.
IMAGE_HOSTNAME = "debian-board"
# The driver of the board's NIC (QEMU's imx.enet on sabrelite), which
# netplan's match finds it by whatever its address: the first-boot test
# gives the NIC another address in some boots.
NIC_DRIVER = "fec"
# netplan's file for the NIC, as Ubuntu Server's and Armbian's images ship
# one: the NIC matched by its driver and renamed with set-name, by DHCP,
# IPv4 only.  netplan warns of a file that others may read.
NETPLAN_FILE = "/etc/netplan/50-board.yaml"
NETPLAN_NIC = """network:
  version: 2
  renderer: networkd
  ethernets:
    board-nic:
      match:
        driver: {driver}
      set-name: {nic}
      dhcp4: true
      dhcp6: false
      accept-ra: false
      link-local: []
"""


def configure(root, c):
    write(root, "/etc/fstab", "%s / ext4 defaults 0 1\n" % DEVICE)
    write(root, "/etc/hostname", IMAGE_HOSTNAME + "\n")
    # The board's NIC by DHCP, as most boards ship: from the virtual board's
    # private tap, or QEMU's user network.  IPv4 only where the card's own
    # files say so, so that the board has one address to be known by.
    # NetworkManager needs no file: as on Raspberry Pi OS, it makes a
    # default connection for a NIC that no profile names, by DHCP.
    if c.network == "networkd":
        write(root, "/etc/systemd/network/20-board.network",
              "[Match]\nName=%s\n\n[Network]\nDHCP=ipv4\nLinkLocalAddressing=no\nIPv6AcceptRA=no\n" % c.nic)
    elif c.network == "netplan":
        write(root, NETPLAN_FILE, NETPLAN_NIC.format(driver=NIC_DRIVER, nic=c.nic), mode=0o600)
    elif c.network == "ifupdown":
        write(root, "/etc/network/interfaces",
              "source /etc/network/interfaces.d/*\n\nauto lo\niface lo inet loopback\n\n"
              "allow-hotplug {0}\niface {0} inet dhcp\n".format(c.nic))
