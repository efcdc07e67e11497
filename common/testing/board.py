"""Lays out a simulated board: the EEPROM sysfs files and a network interface."""

import struct

from namespaces import write_file

PROGRAMMED_AREA = "/sys/bus/i2c/devices/0-0050/eeprom"
IDENTITY_AREA = "/sys/bus/i2c/devices/0-0058/eeprom"

EXAMPLE_MAC = bytes.fromhex("020000123456")
EXAMPLE_UUID = bytes.fromhex("4A7C1E90D23B48F19E056DC821B7E35A")


def programmed_area(revision=4, protocol=1, tested_on=1551794832, size=12):
    """Bytes 0 to 11 little-endian; size cuts the image or pads it with 0xFF."""
    image = struct.pack("<HHq", protocol, revision, tested_on)
    return (image + b"\xff" * max(0, size - len(image)))[:size]


def identity_area(mac=EXAMPLE_MAC, uuid=EXAMPLE_UUID, size=256):
    image = bytearray(b"\xff" * max(size, 160))
    image[128:144] = uuid
    image[154:160] = mac
    return bytes(image[:size])


def lay_out(programmed=None, identity=None, root=""):
    """Writes the two device files; None leaves a device absent."""
    if programmed is not None:
        write_file(root + PROGRAMMED_AREA, programmed, 0o444)
    if identity is not None:
        write_file(root + IDENTITY_AREA, identity, 0o444)


def add_interface(name, address_line, root=""):
    write_file("%s/sys/class/net/%s/address" % (root, name), address_line, 0o444)
