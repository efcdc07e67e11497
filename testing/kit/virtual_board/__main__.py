"""The virtual board's command: virtual-board/virtual-board.sh runs it."""

import argparse
import sys

from kit.virtual_board import board as vb
from kit.virtual_board import card_boot, cards


def main():
    parser = argparse.ArgumentParser(prog="virtual-board.sh", description=vb.__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--shell", action="store_true", help="a shell on the board's console")
    parser.add_argument("--verbose", action="store_true",
                        help="with --shell, the whole console: the kernel's messages and the tool's markers")
    parser.add_argument("--debian", action="store_true",
                        help="boot Debian with systemd from an SD card (see --card), with the kit's packages "
                        "installed and nodemark enabled for the card's NIC; the card is built on first use, "
                        "as root (virtual-board/README.md tells how long it takes)")
    parser.add_argument("--card", default="debian-12", metavar="NAME",
                        help="the card that --debian boots: %s" % ", ".join(
                            "%s (NIC %s%s)" % (c.name, c.nic, ", the default" if c.name == "debian-12" else "")
                            for c in cards.CARDS))
    parser.add_argument("--eeprom50", metavar="FILE", help="image of the EEPROM at 0x50 (up to 4096 bytes)")
    parser.add_argument("--eeprom58", metavar="FILE", help="image of the EEPROM at 0x58 (up to 4096 bytes)")
    parser.add_argument("--mac", help="eth0's address (default: the one in the 0x58 image)")
    parser.add_argument("--packages", metavar="DIR", help="the kit's armhf .deb packages "
                        "(default: build/armhf/packages)")
    parser.add_argument("--timeout", type=float, default=120, help="seconds before the board is stopped")
    parser.add_argument("--log", metavar="FILE", help="keep the console log here")
    parser.add_argument("command", nargs="*", help="shell commands to run on the board, one boot for all")
    args = parser.parse_args()

    def read(path):
        if path is None:
            return None
        with open(path, "rb") as f:
            return f.read()

    try:
        if args.debian:
            card = cards.card(args.card)
            parts = vb.Parts()
            packages = vb.kit_packages(args.packages or vb.DEFAULT_PACKAGES)
            image = cards.build(card, parts, log=lambda m: print("virtual-board: " + m, file=sys.stderr))
            result = card_boot.boot_debian(
                image, args.command, enable=["nodemark@%s.service" % card.nic], install=packages,
                shell=args.shell, snapshot=True, eeprom50=read(args.eeprom50), eeprom58=read(args.eeprom58),
                mac=args.mac, packages=args.packages, timeout=max(args.timeout, 300), log_path=args.log,
                parts=parts, verbose=args.verbose)
        else:
            result = vb.boot(args.command, read(args.eeprom50), read(args.eeprom58), args.mac, args.packages,
                             args.timeout, args.shell, log_path=args.log, verbose=args.verbose)
    except (vb.Unavailable, ValueError) as e:
        print("virtual-board: %s" % e, file=sys.stderr)
        return 2
    if args.shell:
        print("\nvirtual-board: console log in %s" % result.log_path, file=sys.stderr)
        return result.status
    if getattr(result, "job_failure", None):
        print("virtual-board: the boot job failed: %s" % result.job_failure, file=sys.stderr)
        return 125
    for command, r in zip(args.command, result.results):
        if r is None:
            continue
        sys.stdout.buffer.write(r[1])
        sys.stderr.buffer.write(r[2])
    sys.stdout.flush()
    sys.stderr.flush()
    if result.timed_out:
        print("virtual-board: stopped after %g s; console log in %s" % (args.timeout, result.log_path),
              file=sys.stderr)
        return 124
    if result.log_path and not args.log:
        print("virtual-board: the board failed; console log in %s" % result.log_path, file=sys.stderr)
        return 125
    print("virtual-board: the initramfs was up %.1f s after power-on; %d command(s) ran, %.1f s in all"
          % (result.boot_seconds or 0, len(args.command), result.seconds), file=sys.stderr)
    # The last command's status is the run's, as with a shell script.
    statuses = [r[0] for r in result.results if r]
    return statuses[-1] if statuses else 0


if __name__ == "__main__":
    sys.exit(main())
