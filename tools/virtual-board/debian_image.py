"""The virtual board's SD card: a Debian 12 armhf root with systemd and Avahi.

The host cannot run armhf code, so the image is made in two halves:
debootstrap's first stage unpacks the packages on the host, and the second
stage runs inside the virtual board itself, booted from the initramfs with
the card attached.  That takes about half an hour of emulation, so the image
is kept outside the clone and every checkout and CI run on the machine
reuses it; boots never write to it (QEMU's snapshot mode).
"""

import os
import shutil
import subprocess
import tempfile
import time

import virtual_board as vb

SUITE = "bookworm"
OLDER_SUITE = "bullseye"
# Bumped whenever what goes into the image changes.
RECIPE = "1"
IMAGE_SIZE = "2G"
DEVICE = "/dev/mmcblk3"
# What the kit's packages and the older suite's Python 2.7 need from the
# board's own suite, beside systemd and Avahi.
INCLUDE = ("systemd,systemd-sysv,avahi-daemon,dbus,iproute2,udev,kmod,"
           "mime-support,libbz2-1.0,libdb5.3,libexpat1,libncursesw6,libnsl2,libreadline8,"
           "libsqlite3-0,libtirpc3,zlib1g,libcrypt1")
PYTHON27 = ["python2.7", "python2.7-minimal", "libpython2.7", "libpython2.7-minimal", "libpython2.7-stdlib",
            "libffi7", "libssl1.1"]
KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"


def image_cache():
    """Outside any clone: the machine's cache for root, the user's otherwise."""
    if os.environ.get("KIT_IMAGE_CACHE"):
        return os.environ["KIT_IMAGE_CACHE"]
    if os.geteuid() == 0:
        return "/var/cache/qlark-kit"
    return os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "qlark-kit")


def image_path(parts):
    return os.path.join(image_cache(), "debian-%s-armhf-%s-r%s.ext4" % (SUITE, parts.version, RECIPE))


def debian_uri():
    """The machine's own Debian mirror, so that no registry is named here."""
    d = "/etc/apt/sources.list.d"
    for name in sorted(os.listdir(d)) if os.path.isdir(d) else []:
        if name.endswith(".sources"):
            for line in open(os.path.join(d, name)):
                if line.startswith("URIs:"):
                    for uri in line.split()[1:]:
                        if uri.rstrip("/").endswith("/debian"):
                            return uri.rstrip("/")
    if os.path.exists("/etc/apt/sources.list"):
        for line in open("/etc/apt/sources.list"):
            words = line.split()
            if len(words) > 2 and words[0] == "deb" and words[1].rstrip("/").endswith("/debian"):
                return words[1].rstrip("/")
    raise vb.Unavailable("no Debian source found in /etc/apt")


def download(suite, packages, dest, work):
    """apt-get download for armhf from one suite, with apt state of its own."""
    apt = os.path.join(work, "apt-" + suite)
    for d in ("lists/partial", "archives/partial", "etc/preferences.d", "etc/sources.list.d"):
        os.makedirs(os.path.join(apt, d))
    with open(os.path.join(apt, "etc/sources.list"), "w") as f:
        f.write("deb [arch=armhf signed-by=%s] %s %s main\n" % (KEYRING, debian_uri(), suite))
    opts = ["-o", "APT::Architecture=armhf", "-o", "APT::Architectures=armhf",
            "-o", "Dir::State=" + apt, "-o", "Dir::State::Lists=" + apt + "/lists",
            "-o", "Dir::State::status=/dev/null", "-o", "Dir::Cache=" + apt,
            "-o", "Dir::Cache::archives=" + apt + "/archives",
            "-o", "Dir::Etc::SourceList=" + apt + "/etc/sources.list",
            "-o", "Dir::Etc::SourceParts=" + apt + "/etc/sources.list.d",
            "-o", "Dir::Etc::Preferences=" + apt + "/etc/preferences",
            "-o", "Dir::Etc::PreferencesParts=" + apt + "/etc/preferences.d", "-o", "Debug::NoLocking=1"]
    subprocess.run(["apt-get"] + opts + ["update", "-qq"], check=True)
    subprocess.run(["apt-get"] + opts + ["download"] + packages, check=True, cwd=dest)


# Runs on the board, from the initramfs, with the card at /mnt.
SECOND_STAGE = r"""
set -x
mount -t ext4 {device} /mnt || exit 1
chroot /mnt /debootstrap/debootstrap --second-stage || {{ tail -50 /mnt/debootstrap/debootstrap.log; exit 1; }}
chroot /mnt depmod -a {version}
chroot /mnt sh -c 'dpkg -i /var/cache/kit-python27/*.deb' || exit 1
rm -rf /mnt/var/cache/kit-python27
chroot /mnt passwd -d root
chroot /mnt systemctl enable systemd-networkd
chroot /mnt apt-get clean
echo "@@kit-image-complete"
sync
umount /mnt
"""


def build(parts, log=print, timeout=3600):
    """Makes the image unless it exists; returns its path."""
    path = image_path(parts)
    if os.path.exists(path):
        return path
    if os.geteuid() != 0:
        raise vb.Unavailable("the Debian image %s is not built, and building it needs root "
                             "(run tools/virtual-board.sh --debian as root once)" % path)
    for tool in ("debootstrap", "mke2fs"):
        if not shutil.which(tool):
            raise vb.Unavailable("%s is not installed (run tools/setup.sh as root)" % tool)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    start = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="kit-image-", dir=os.path.dirname(path)) as work:
        root = os.path.join(work, "root")
        log("debootstrap, first stage (host)")
        subprocess.run(["debootstrap", "--foreign", "--arch=armhf", "--variant=minbase",
                        "--include=" + INCLUDE, SUITE, root, debian_uri()], check=True,
                       stdout=subprocess.DEVNULL)
        extra = os.path.join(root, "var/cache/kit-python27")
        os.makedirs(extra)
        download(OLDER_SUITE, PYTHON27, extra, work)
        # The kernel package's modules, for udev and the board's own modprobe.
        modules = os.path.join(root, "usr/lib/modules")
        os.makedirs(modules, exist_ok=True)
        shutil.copytree(parts.modules, os.path.join(modules, parts.version), symlinks=True)
        configure(root)
        image = os.path.join(work, "image.ext4")
        subprocess.run(["mke2fs", "-q", "-t", "ext4", "-L", "board-root", "-d", root, image, IMAGE_SIZE],
                       check=True)
        shutil.rmtree(root)
        log("debootstrap, second stage (on the virtual board, about half an hour)")
        result = vb.boot(job=SECOND_STAGE.format(device=DEVICE, version=parts.version), sd=image,
                         timeout=timeout, nic="none", log_path=os.path.join(work, "second-stage.log"),
                         parts=parts)
        if "@@kit-image-complete" not in result.log:
            kept = os.path.join(image_cache(), "second-stage-failed.log")
            shutil.copy(os.path.join(work, "second-stage.log"), kept)
            raise RuntimeError("the second stage failed; console log in %s" % kept)
        os.rename(image, path)
    log("image ready in %.0f s: %s" % (time.monotonic() - start, path))
    return path


def write(root, name, text, mode=0o644):
    path = os.path.join(root, name.lstrip("/"))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def configure(root):
    write(root, "/etc/fstab", "%s / ext4 defaults 0 1\n" % DEVICE)
    write(root, "/etc/hostname", "debian-board\n")
    # Both names the NIC can have, so that the board is reachable on the
    # private tap either way; nothing routes beyond it.
    write(root, "/etc/systemd/network/20-board.network",
          "[Match]\nName=end0 eth0\n\n[Network]\nAddress=10.0.2.15/24\nLinkLocalAddressing=no\n"
          "IPv6AcceptRA=no\n")


PROBE_READY = "@@kit-probe-ready"
# What the probe service runs on the booted system; with a hold port it
# waits there, up to the hold time, for the host to finish its own look at
# the running board.
PROBE = r"""#!/bin/sh
i=0
until journalctl -b -u avahi-daemon -o cat | grep -q 'successfully established'; do
	i=$((i + 1))
	[ $i -gt {settle} ] && break
	sleep 1
done
{run}
# The port is open before the host hears that the board is ready.
if [ -n "{hold}" ]; then
	python2.7 -c 'import socket, sys; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("", {hold})); s.settimeout(180); print "{ready}"; sys.stdout.flush(); s.recvfrom(16)' || true
else
	echo "{ready}"
fi
echo "@@kit-done"
systemctl reboot
"""

PROBE_UNIT = """[Unit]
Description=Report to the virtual board's host
# Without default dependencies the target does not order itself after this
# unit, so it can wait for the target.
DefaultDependencies=no
After=multi-user.target avahi-daemon.service

[Service]
Type=oneshot
ExecStart=/usr/local/sbin/kit-probe
StandardOutput=tty
StandardError=tty
TTYPath=/dev/ttymxc0

[Install]
WantedBy=multi-user.target
"""

# Runs in the initramfs: installs what this boot brings onto the card, then
# hands over to the card's systemd.
BOOT_JOB = r"""
mount -t ext4 {device} /mnt || {{ echo "kit: cannot mount {device}"; return 1; }}
# dpkg and systemctl in the card's root want its /proc, /sys and /dev.
mount -t proc proc /mnt/proc
mount -t sysfs sysfs /mnt/sys
mount -o bind /dev /mnt/dev
if ls /kit/*.deb >/dev/null 2>&1; then
	mkdir -p /mnt/var/cache/kit
	cp /kit/*.deb /mnt/var/cache/kit/
	chroot /mnt sh -c 'dpkg -i /var/cache/kit/*.deb' || echo "kit: dpkg failed"
	rm -rf /mnt/var/cache/kit
fi
# systemd arms the watchdog for a reboot with a ten-minute timeout, and then
# the board hangs instead of ending QEMU; without it, the watchdog driver's
# restart does.
mkdir -p /mnt/etc/systemd/system.conf.d
printf '[Manager]\nRebootWatchdogSec=off\n' >/mnt/etc/systemd/system.conf.d/kit-virtual-board.conf
for unit in {enable}; do
	chroot /mnt systemctl enable "$unit"
done
if [ -f /kit/probe ]; then
	mkdir -p /mnt/usr/local/sbin
	cp /kit/probe /mnt/usr/local/sbin/kit-probe
	chmod 755 /mnt/usr/local/sbin/kit-probe
	cp /kit/probe.service /mnt/etc/systemd/system/kit-probe.service
	chroot /mnt systemctl enable kit-probe.service
	# The console carries the probe's results alone.
	chroot /mnt systemctl mask serial-getty@ttymxc0.service
else
	rm -f /mnt/etc/systemd/system/kit-probe.service /mnt/usr/local/sbin/kit-probe
	chroot /mnt systemctl unmask serial-getty@ttymxc0.service
	rm -f /mnt/etc/systemd/system/multi-user.target.wants/kit-probe.service
fi
umount /mnt/dev /mnt/sys /mnt/proc
sync
umount /tmp /run /sys /proc
mount --move /dev /mnt/dev
exec switch_root /mnt /sbin/init
"""


def boot_debian(image, commands=(), enable=(), install=None, shell=False, hold=None, settle=150, **kwargs):
    """Boots the card image's Debian and runs the commands once Avahi is up.

    install: the kit's .deb files to install with dpkg before the boot;
    enable: units to enable; hold: a UDP port on which the board waits, once
    its results are out, for the host to say it is done.
    """
    files = [(os.path.basename(d), open(d, "rb").read()) for d in (install or [])]
    if not shell:
        run = vb.job_script(commands).decode()
        files.append(("probe", PROBE.format(settle=settle, run=run, ready=PROBE_READY,
                                            hold=hold or "").encode()))
        files.append(("probe.service", PROBE_UNIT.encode()))
    # The card's network is systemd-networkd's, whatever the image recorded.
    job = BOOT_JOB.format(device=DEVICE, enable=" ".join(["systemd-networkd.service"] + list(enable)))
    # systemd's progress on the console would break up the probe's report;
    # KIT_VIRTUAL_BOARD_VERBOSE=1 shows it, and the kernel's, for debugging.
    verbose = os.environ.get("KIT_VIRTUAL_BOARD_VERBOSE") == "1"
    if verbose:
        job = job.replace("umount /tmp /run /sys /proc", "echo 7 >/proc/sys/kernel/printk\numount /tmp /run /sys /proc")
    return vb.boot(commands, job=job, sd=image, shell=shell, files=files,
                   append="systemd.show_status=%d" % (verbose or shell), **kwargs)
