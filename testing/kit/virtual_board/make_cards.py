"""Builds every card of the virtual board that is missing, side by side,
each build keeping one core busy with qemu-arm.  tools/setup.sh runs it,
so that a machine's cards are built while nothing else runs rather than
beside the tests; the first-boot test builds any that is still missing.

    python3 -m kit.virtual_board.make_cards [--cache DIR]
"""

import argparse
import concurrent.futures

from kit.virtual_board import board as vb
from kit.virtual_board import cards


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cache", help="the setup's cache folder (default: the clone's .cache)")
    args = parser.parse_args()
    parts = vb.Parts(args.cache)
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(cards.CARDS)) as pool:
        for path in pool.map(lambda c: cards.build(c, parts, log=lambda m: print("card: " + m, flush=True)),
                             cards.CARDS):
            print("card: ready: " + path, flush=True)


if __name__ == "__main__":
    main()
