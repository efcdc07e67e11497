"""The owners' programs that tools/setup.sh unpacks into the cache, each
below owners/NAME there and never installed, for the generator's
differential tests."""

import glob
import os

from kit.virtual_board.board import cache_dir

# What setup.sh prints when it is done, and what a test that misses an
# owner tells its reader to run.
SETUP = "tools/setup.sh unpacks it, as root"


def root(name):
    """The folder that the owner's packages are unpacked into."""
    return os.path.join(cache_dir(), "owners", name)


def library_path(name):
    """LD_LIBRARY_PATH for the owner's programs: its multiarch folders."""
    return ":".join(sorted(glob.glob(os.path.join(root(name), "usr/lib/*-linux-gnu"))))


def netplan_generate():
    """netplan's generator, which writes the renderers' files for a root
    of its own (--root-dir)."""
    return os.path.join(root("netplan"), "usr/libexec/netplan/generate")
