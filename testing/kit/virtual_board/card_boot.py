"""Boots a Debian card on the virtual board, with the kit installed or not.

The initramfs mounts the card, installs what this boot brings (the kit's
packages, units to enable, a probe that reports on the console) and hands
over to the card's systemd.
"""

import os
import re
import shlex
import subprocess
import tempfile

from kit.sources import TOP
from kit.virtual_board import board as vb
from kit.virtual_board.cards import DEVICE

PROBE_READY = "@@kit-probe-ready"
# What the probe service runs on the booted system: the commands, once Avahi
# has announced the kit's service.
# systemd 257 resets the terminal when it opens the console for the unit,
# with escape sequences that end no line: the report begins on a line of
# its own, where the host reads it.
FRESH_LINE = "echo\n"
PROBE = r"""#!/bin/sh
""" + FRESH_LINE + r"""start=$(date +%s)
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
""" + FRESH_LINE + r"""/var/lib/kit-test/first-boot-checks /var/lib/kit-test/phase.conf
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

# The boot job, run by the initramfs: it installs what this boot brings onto
# the card, from the settings beside it.  The initramfs's own first process
# hands over to the card's systemd only once the job has succeeded.
BOOT_JOB = os.path.join(TOP, "virtual-board/card-boot-job")
JOB = """if sh /kit/card-boot-job /kit/card-boot-job.conf; then
	exec switch_root /mnt /sbin/init
fi
echo "kit: the boot job failed; the card's system is not started"
"""
JOB_FAILED = re.compile(r"^@@kit-boot-job-failed (.*?)\n(.*?)^@@kit-boot-job-end$", re.M | re.S)
START = re.compile(r"^@@kit-start (.*)$", re.M)


# What avahi-daemon logs once it announces a service.
SERVICE_ANNOUNCED = "successfully established"


# The name of the drop-ins of a boot's own, which the next boot removes.
FIXTURE_DROPIN = "60-kit-fixture.conf"


def boot_debian(image, commands=(), enable=(), install=None, units=None, dropins=None, shell=False, settle=150,
                checks=None, image_enable=(), place=None, packages=None, append="", **kwargs):
    """Boots the card image's Debian and runs the commands once Avahi is up.

    install: the kit's .deb files to install with the card's dpkg before
    the boot; units: {name: text} of units of this boot alone, named
    kit-fixture-*; dropins: {unit: text} of drop-ins of this boot alone, one
    per unit; enable: units to enable; image_enable: nodemark instances to
    enable in /usr/lib, as an image does; place: {path: bytes, or (bytes,
    mode)} of files of this boot alone on the card (mode 0644 unless given);
    checks: {name: bytes} put in /var/lib/kit-test, with the
    first-boot-checks script and its phase.conf, which then run instead of
    the commands, reporting on the console themselves; append: words for
    the kernel's command line.

    The result has job_failure, the boot job's failed step and its output
    (None when the job succeeded), and start, what the job found on the
    card before it changed anything, one line each.
    """
    files = [(os.path.basename(d), open(d, "rb").read()) for d in (install or [])]
    files += [(name, text.encode()) for name, text in (units or {}).items()]
    files += [(unit + "." + FIXTURE_DROPIN, text.encode()) for unit, text in (dropins or {}).items()]
    for i, (path, data) in enumerate((place or {}).items()):
        data, mode = data if isinstance(data, tuple) else (data, 0o644)
        files += [("%d.place" % i, path.encode()), ("%d.data" % i, data), ("%d.mode" % i, b"%o" % mode)]
    if checks:
        files += [("test." + name, data) for name, data in checks.items()]
        files.append(("probe", CHECKS_PROBE.encode()))
        files.append(("probe.service", PROBE_UNIT.encode()))
    elif not shell:
        run = vb.job_script(commands).decode()
        files.append(("probe", PROBE.format(settle=settle, announced=SERVICE_ANNOUNCED, run=run,
                                            ready=PROBE_READY).encode()))
        files.append(("probe.service", PROBE_UNIT.encode()))
    kit = sorted(os.path.basename(d).split("_")[0] for d in vb.kit_packages(packages or vb.DEFAULT_PACKAGES))
    # systemd's progress on the console would break up the probe's report;
    # KIT_VIRTUAL_BOARD_VERBOSE=1 shows it, and the kernel's, for debugging.
    verbose = os.environ.get("KIT_VIRTUAL_BOARD_VERBOSE") == "1"
    settings = {"device": DEVICE, "dropin": FIXTURE_DROPIN, "kit_packages": " ".join(kit),
                # An escaped instance name keeps its backslash.
                "enable": " ".join(enable), "image_enable": " ".join(image_enable),
                "verbose": "1" if verbose else "", "shell": "1" if shell else ""}
    files.append(("card-boot-job", open(BOOT_JOB, "rb").read()))
    files.append(("card-boot-job.conf", "".join("%s=%s\n" % (k, shlex.quote(v))
                                                  for k, v in settings.items()).encode()))
    result = vb.boot(commands, job=JOB, sd=image, shell=shell, files=files, packages=packages,
                     append=("systemd.show_status=%d %s" % (verbose or shell, append)).strip(), **kwargs)
    log = result.log.replace("\r", "")
    failed = JOB_FAILED.search(log)
    result.job_failure = "%s:\n%s" % failed.groups() if failed else None
    result.start = START.findall(log)
    return result


def last_journal(image, lines=60):
    """The end of the card's journal of its last boot, as far as the card
    holds it: what shows why a board that went silent never reported."""
    return journal(image, "-n", str(lines))


def journal(image, *options):
    """journalctl's output, with these options, on the card's journal of its
    last boot."""
    with tempfile.TemporaryDirectory(prefix="kit-journal-") as out:
        p = subprocess.run(["debugfs", "-R", "rdump /var/log/journal " + out, image],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        journal_dir = os.path.join(out, "journal")
        if p.returncode != 0 or not os.path.isdir(journal_dir) or not os.listdir(journal_dir):
            return "no journal on the card: " + p.stderr.decode(errors="replace").strip()
        p = subprocess.run(["journalctl", "--directory", journal_dir, "-b", "-o", "short-monotonic",
                            "--no-pager"] + list(options), stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        return p.stdout.decode(errors="replace")
