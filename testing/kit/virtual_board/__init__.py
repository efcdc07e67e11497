"""The virtual board: the kit's armhf packages on a real ARM kernel under
QEMU, from an initramfs (board) or from a Debian card (cards, card_boot),
whose root is built on this machine through a binfmt_misc of its own
(foreign_root).  virtual-board/ holds its command, init and tests."""
