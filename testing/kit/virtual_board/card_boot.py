"""Boots a Debian card on the virtual board, with the kit installed or not.

The initramfs mounts the card, installs what this boot brings (the kit's
packages, units to enable, a probe that reports on the console) and hands
over to the card's systemd.
"""

import os
import shlex
import subprocess
import tempfile

from kit.virtual_board import board as vb
from kit.virtual_board.cards import DEVICE

PROBE_READY = "@@kit-probe-ready"
# What the probe service runs on the booted system: the commands, once Avahi
# has announced the kit's service.
PROBE = r"""#!/bin/sh
start=$(date +%s)
until journalctl -b -u avahi-daemon -o cat | grep -q '{announced}'; do
	if [ $(($(date +%s) - start)) -ge {settle} ]; then
		echo "kit: avahi-daemon did not say '{announced}' within {settle} s; the commands run all the same" >&2
		break
	fi
	sleep 0.5
done
{run}
echo "{ready}"
echo "@@kit-done"
# Nothing on the card needs an orderly stop: what the next boot reads was
# written early in this one, and a forced reboot still syncs and unmounts.
systemctl reboot --force
"""

# The first-boot test's probe: its checks report on the console themselves.
CHECKS_PROBE = r"""#!/bin/sh
/var/lib/kit-test/first-boot-checks /var/lib/kit-test/phase.conf
echo "@@kit-done"
systemctl reboot --force
"""

PROBE_UNIT = """[Unit]
Description=Report to the virtual board's host
# Once Avahi runs, not once the boot is done: the report needs nothing
# that comes later, and udev's work on the other devices goes on for a
# while.  Without default dependencies the target does not wait for it.
DefaultDependencies=no
After=avahi-daemon.service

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
# The packages to install; those among the checks' files (test.*) are
# the checks' own, for the running board.
for f in /kit/*.deb; do
	case ${{f##*/}} in test.* | '*.deb') continue ;; esac
	mkdir -p /mnt/var/cache/kit
	cp "$f" /mnt/var/cache/kit/
done
if [ -d /mnt/var/cache/kit ]; then
	chroot /mnt sh -c 'dpkg -i /var/cache/kit/*.deb' || echo "kit: dpkg failed"
	rm -rf /mnt/var/cache/kit
fi
# Units of this boot's own: the ones of earlier boots go.
for f in /mnt/etc/systemd/system/kit-fixture-*.service; do
	[ -f "$f" ] || continue
	chroot /mnt systemctl disable "${{f##*/}}"
	rm -f "$f"
done
for f in /kit/kit-fixture-*.service; do
	[ -f "$f" ] || continue
	cp "$f" /mnt/etc/systemd/system/
	chroot /mnt systemctl enable "${{f##*/}}"
done
rm -f /mnt/etc/systemd/system/*.d/{dropin}
rmdir /mnt/etc/systemd/system/*.d 2>/dev/null
for f in /kit/*.{dropin}; do
	[ -f "$f" ] || continue
	unit=${{f##*/}}
	mkdir -p "/mnt/etc/systemd/system/${{unit%.{dropin}}}.d"
	cp "$f" "/mnt/etc/systemd/system/${{unit%.{dropin}}}.d/{dropin}"
done
# systemd arms the watchdog for a reboot with a ten-minute timeout, and then
# the board hangs instead of ending QEMU; without it, the watchdog driver's
# restart does.
mkdir -p /mnt/etc/systemd/system.conf.d
printf '[Manager]\nRebootWatchdogSec=off\n' >/mnt/etc/systemd/system.conf.d/kit-virtual-board.conf
# Each boot enables the instances it names, and no other: in /etc, and in
# /usr/lib as an image ships its enablements.
rm -f /mnt/etc/systemd/system/*.wants/nodemark@*.service /mnt/usr/lib/systemd/system/*.wants/nodemark@*.service
for unit in {enable}; do
	chroot /mnt systemctl enable "$unit"
done
for unit in {image_enable}; do
	mkdir -p /mnt/usr/lib/systemd/system/multi-user.target.wants
	ln -s ../nodemark@.service "/mnt/usr/lib/systemd/system/multi-user.target.wants/$unit"
done
# Files of this boot alone (a .netdev, the checks and what they expect):
# the ones of earlier boots go.
if [ -f /mnt/var/lib/kit-placed ]; then
	while read -r path; do rm -f "/mnt$path"; done </mnt/var/lib/kit-placed
	rm -f /mnt/var/lib/kit-placed
fi
for f in /kit/*.place; do
	[ -f "$f" ] || continue
	path=$(cat "$f")
	mkdir -p "/mnt${{path%/*}}"
	cp "${{f%.place}}.data" "/mnt$path"
	echo "$path" >>/mnt/var/lib/kit-placed
done
rm -rf /mnt/var/lib/kit-test
if ls /kit/test.* >/dev/null 2>&1; then
	mkdir -p /mnt/var/lib/kit-test
	for f in /kit/test.*; do
		cp "$f" "/mnt/var/lib/kit-test/${{f##*/test.}}"
	done
	chmod 755 /mnt/var/lib/kit-test/first-boot-checks
fi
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
[ -n "$shell" ] && echo "The virtual board: Debian from its SD card; log in as root, no password; 'poweroff' ends it."
exec switch_root /mnt /sbin/init
"""


# What avahi-daemon logs once it announces a service.
SERVICE_ANNOUNCED = "successfully established"


# The name of the drop-ins of a boot's own, which the next boot removes.
FIXTURE_DROPIN = "60-kit-fixture.conf"


def boot_debian(image, commands=(), enable=(), install=None, units=None, dropins=None, shell=False, settle=150,
                checks=None, image_enable=(), place=None, **kwargs):
    """Boots the card image's Debian and runs the commands once Avahi is up.

    install: the kit's .deb files to install with dpkg before the boot;
    units: {name: text} of units of this boot alone, named kit-fixture-*;
    dropins: {unit: text} of drop-ins of this boot alone, one per unit;
    enable: units to enable; image_enable: nodemark instances to enable in
    /usr/lib, as an image does; place: {path: bytes} of files of this boot alone on the card;
    checks: {name: bytes} put in /var/lib/kit-test, with the
    first-boot-checks script and its phase.conf, which then run instead of
    the commands, reporting on the console themselves.
    """
    files = [(os.path.basename(d), open(d, "rb").read()) for d in (install or [])]
    files += [(name, text.encode()) for name, text in (units or {}).items()]
    files += [(unit + "." + FIXTURE_DROPIN, text.encode()) for unit, text in (dropins or {}).items()]
    for i, (path, data) in enumerate((place or {}).items()):
        files += [("%d.place" % i, path.encode()), ("%d.data" % i, data)]
    if checks:
        files += [("test." + name, data) for name, data in checks.items()]
        files.append(("probe", CHECKS_PROBE.encode()))
        files.append(("probe.service", PROBE_UNIT.encode()))
    elif not shell:
        run = vb.job_script(commands).decode()
        files.append(("probe", PROBE.format(settle=settle, announced=SERVICE_ANNOUNCED, run=run,
                                            ready=PROBE_READY).encode()))
        files.append(("probe.service", PROBE_UNIT.encode()))
    # An escaped instance name keeps its backslash.
    job = BOOT_JOB.format(device=DEVICE, dropin=FIXTURE_DROPIN, enable=" ".join(shlex.quote(u) for u in enable),
                          image_enable=" ".join(shlex.quote(u) for u in image_enable))
    # systemd's progress on the console would break up the probe's report;
    # KIT_VIRTUAL_BOARD_VERBOSE=1 shows it, and the kernel's, for debugging.
    verbose = os.environ.get("KIT_VIRTUAL_BOARD_VERBOSE") == "1"
    if verbose:
        job = job.replace("umount /tmp /run /sys /proc", "echo 7 >/proc/sys/kernel/printk\numount /tmp /run /sys /proc")
    return vb.boot(commands, job=job, sd=image, shell=shell, files=files,
                   append="systemd.show_status=%d" % (verbose or shell), **kwargs)


def last_journal(image, lines=60):
    """The end of the card's journal of its last boot, as far as the card
    holds it: what shows why a board that went silent never reported."""
    with tempfile.TemporaryDirectory(prefix="kit-journal-") as out:
        p = subprocess.run(["debugfs", "-R", "rdump /var/log/journal " + out, image],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        journal = os.path.join(out, "journal")
        if p.returncode != 0 or not os.path.isdir(journal) or not os.listdir(journal):
            return "no journal on the card: " + p.stderr.decode(errors="replace").strip()
        p = subprocess.run(["journalctl", "--directory", journal, "-b", "-o",
                            "short-monotonic", "--no-pager", "-n", str(lines)],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        return p.stdout.decode(errors="replace")
