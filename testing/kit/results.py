"""Case outcomes for the kit's test scripts, and the closing line ctest shows.

A script's status tells ctest what happened: 1 when a case failed, 77 (the
tests' SKIP_RETURN_CODE) when a case could not run here and none failed, or
when no case ran at all, and 0 only when every case ran and passed.  A case
that raises is that case's failure, and the rest of the table still runs.
"""

import sys
import traceback

SKIPPED = 77


class Results:
    def __init__(self):
        self.passed = 0
        self.failed = 0
        self.skipped = 0

    def check(self, name, problems):
        if problems:
            self.failed += 1
            print("FAIL %s" % name)
            for p in problems:
                print("    " + p)
        else:
            self.passed += 1
            print("ok   %s" % name)
        sys.stdout.flush()

    def run(self, name, check, *args):
        """Runs check(*args), which returns a list of problems."""
        try:
            problems = check(*args)
        except Exception:
            problems = ["the harness raised:"] + traceback.format_exc().rstrip().split("\n")
        self.check(name, problems)

    def skip(self, name, why):
        self.skipped += 1
        print("skip %s: %s" % (name, why))
        sys.stdout.flush()

    def finish(self):
        if not (self.passed or self.failed or self.skipped):
            self.skip("every case", "none of this script's cases ran here")
        print("%d passed, %d failed, %d skipped" % (self.passed, self.failed, self.skipped))
        if self.failed:
            sys.exit(1)
        sys.exit(SKIPPED if self.skipped else 0)


def compare(what, got, expected):
    if got == expected:
        return []
    return ["%s: expected %r, got %r" % (what, expected, got)]
