"""Builds every card of the virtual board that is missing, side by side,
each build keeping one core busy with qemu-arm.  tools/setup.sh runs it,
so that a machine's cards are built while nothing else runs rather than
beside the tests; the first-boot test builds any that is still missing
through at_hand().

    python3 -m kit.virtual_board.make_cards [--cache DIR] [--from CARDS]
"""

import argparse
import concurrent.futures
import os
import subprocess
import sys
import time

from kit.virtual_board import board as vb
from kit.virtual_board import cards


def at_hand(chosen, parts):
    """({card name: cached image}, {card name: why it is not at hand}),
    building the cards that are missing, side by side."""
    def build(card):
        # A cached card is only marked as used.
        cached = os.path.exists(cards.image_path(card, parts))
        start = time.monotonic()
        try:
            path = cards.build(card, parts, log=lambda m: print("card: " + m, flush=True))
        except vb.Unavailable as e:
            return None, "its card could not be built: %s" % e
        if not cached:
            print("%s: card built in %.0f s" % (card.name, time.monotonic() - start), flush=True)
        return path, None

    images, missing = {}, {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(chosen)) as pool:
        for card, (path, why) in zip(chosen, pool.map(build, chosen)):
            if path:
                images[card.name] = path
            else:
                missing[card.name] = why
    return images, missing


def copy_cards(chosen, parts, source):
    """Copies each card, with its list of packages, that the folder source
    holds and the cache lacks: a copy takes seconds, a build minutes."""
    for card in chosen:
        path = cards.image_path(card, parts)
        there = os.path.join(source, os.path.basename(path))
        if os.path.exists(path) or not os.path.exists(there):
            continue
        os.makedirs(os.path.dirname(path), exist_ok=True)
        listed = there[:-len(".ext4")] + ".packages"
        if os.path.exists(listed):
            subprocess.run(["cp", listed, path[:-len(".ext4")] + ".packages"], check=True)
        subprocess.run(["cp", "--sparse=always", there, path + ".part"], check=True)
        os.rename(path + ".part", path)
        print("card: %s copied from %s" % (card.name, there), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cache", help="the setup's cache folder (default: the clone's .cache)")
    parser.add_argument("--from", dest="source", help="a folder of cards to copy those that are missing from")
    args = parser.parse_args()
    parts = vb.Parts(args.cache)
    if args.source:
        copy_cards(cards.CARDS, parts, args.source)
    images, missing = at_hand(cards.CARDS, parts)
    for name, path in sorted(images.items()):
        print("card: ready: " + path, flush=True)
    for name, why in sorted(missing.items()):
        print("card: %s: %s" % (name, why), file=sys.stderr)
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
