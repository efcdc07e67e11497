#!/usr/bin/env python3
"""First boot of a board, and the kit's life in dpkg, on each Debian card of
the virtual board.

This script prepares: it builds missing cards (which needs root and the
network), makes the kit's packages and those of the upgrade once, then runs
first_boot_card.py for each run of each card's phases, side by side, at
most AT_ONCE at a time, each in a network namespace of its own, from which
nothing can leave.  A boot keeps one core busy with the emulator, and the
runs share nothing.  It ends with their joint outcome.
"""

import argparse
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile

from kit.nodemark import generator_bound
from kit.results import Results
from kit.virtual_board import board as vb
from kit.virtual_board import cards as recipes
from kit.virtual_board import make_cards
from first_boot_card import CARD_RUNS

CARD_RUN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "first_boot_card.py")
UPGRADE_RELEASE = "2"
TOOLS = ("dig", "unshare", "ip", "dnsmasq")


def upgrade_packages(cpack, build_dir, out, kit):
    """The same build as packages of a higher Debian revision, made a day
    later: what an upgrade brings.  Returns what went wrong, or None."""
    def unit_time(debs):
        """The unit file's time in the package, which is what systemd compares."""
        return vb.package_member(debs, "nodemark", "/nodemark@.service")[1].mtime

    installed = unit_time(kit)
    p = subprocess.run([cpack, "-G", "DEB", "-B", out, "-D", "CPACK_DEBIAN_PACKAGE_RELEASE=" + UPGRADE_RELEASE,
                        "--config", os.path.join(build_dir, "CPackConfig.cmake")],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       env=dict(os.environ, SOURCE_DATE_EPOCH=str(installed + 86400)))
    if p.returncode != 0:
        return "cpack failed:\n" + p.stdout.decode(errors="replace")
    if unit_time(vb.kit_packages(out)) <= installed:
        return "the upgrade's unit file is no newer than the installed one: systemd would see no change"
    return None


CLOSING = re.compile(r"^(\d+) passed, (\d+) failed, (\d+) skipped$", re.M)


# Runs of boots at once: each keeps a core busy with the emulator, and
# more boards than cards on a loaded 2-core machine slow udev's coldplug
# past the test's bound on the NIC's wait.  The next run starts when one
# ends.
AT_ONCE = 3


def run_card(argv):
    """One run of first_boot_card.py: its status and output."""
    with tempfile.TemporaryFile() as out:
        status = subprocess.run(argv, stdout=out, stderr=subprocess.STDOUT).returncode
        out.seek(0)
        return status, out.read().decode(errors="replace")


def boot_side_by_side(results, args, images, kit, upgrade, bound):
    users = [] if os.geteuid() == 0 else ["--user", "--map-root-user"]
    runs = []
    for name, image in sorted(images.items()):
        # The phases given, or each of the card's runs.
        for run in [[a for phase in args.phase for a in ("--phase", phase)]] if args.phase else \
                [["--run", str(i)] for i in range(len(CARD_RUNS[name]))]:
            argv = ["unshare"] + users + ["--net", "--", sys.executable, CARD_RUN, "--card", name, "--image", image,
                                          "--kit", kit, "--upgrade", upgrade, "--bound", str(bound),
                                          "--packages", kit, "--timeout", str(args.timeout)] + run
            argv += ["--logs", args.logs] if args.logs else []
            argv += ["--cache", args.cache] if args.cache else []
            runs.append((name, argv))
    with concurrent.futures.ThreadPoolExecutor(max_workers=AT_ONCE) as pool:
        done = pool.map(run_card, [argv for _, argv in runs])
        for (name, _), (status, text) in zip(runs, done):
            closing = CLOSING.findall(text)
            sys.stdout.write(CLOSING.sub("", text).rstrip("\n") + "\n")
            if not closing:
                results.check("the run of " + name, ["it ended with status %d and no closing line" % status])
                continue
            passed, failed, skipped = map(int, closing[-1])
            results.passed += passed
            results.failed += failed
            results.skipped += skipped


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--cpack", default="cpack")
    parser.add_argument("--cache", help="the setup's cache folder (default: the clone's .cache)")
    parser.add_argument("--timeout", type=float, default=900, help="seconds for each boot")
    parser.add_argument("--card", action="append", help="boot only this card (default: every card)")
    parser.add_argument("--logs", help="keep each boot's console log in this folder")
    parser.add_argument("--phase", action="append",
                        help="boot only this phase, on a fresh copy of the card (default: every phase, in order)")
    args = parser.parse_args()
    results = Results()
    cards = [recipes.card(name) for name in args.card] if args.card else recipes.CARDS
    try:
        parts = vb.Parts(args.cache)
        for tool in TOOLS:
            if not shutil.which(tool) and not shutil.which(tool, path="/usr/sbin:/sbin"):
                raise vb.Unavailable("%s is not installed (run tools/setup.sh as root)" % tool)
        if not os.access("/dev/net/tun", os.R_OK | os.W_OK):
            raise vb.Unavailable("the board's private network needs /dev/net/tun, which only root may open here")
    except vb.Unavailable as e:
        results.skip("first boot", str(e))
        results.finish()
    images, missing = make_cards.at_hand(cards, parts)
    for name, why in sorted(missing.items()):
        results.skip(name, why)
    if not images:
        results.finish()
    with tempfile.TemporaryDirectory(prefix="kit-first-boot-") as work:
        kit, upgrade = os.path.join(work, "kit"), os.path.join(work, "upgrade")
        debs, problem = vb.make_packages(args.cpack, args.build_dir, kit)
        problem = problem or upgrade_packages(args.cpack, args.build_dir, upgrade, debs)
        if problem:
            results.check("cpack", [problem])
            results.finish()
        # The bound as this build configured the generator in the packages.
        bound = generator_bound(args.build_dir)
        boot_side_by_side(results, args, images, kit, upgrade, bound)
    results.finish()


if __name__ == "__main__":
    main()
