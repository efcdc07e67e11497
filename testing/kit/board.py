"""Lays out a simulated board: the EEPROM sysfs files and a network interface."""

from kit.layout import (IDENTITY_AREA, IDENTITY_DEVICE, MAC, PROGRAMMED_AREA, PROGRAMMED_DEVICE, PROTOCOL,
                        REVISION, TESTED_ON, UUID, device_end, put_field)
from kit.namespaces import write_file
from kit.nodemark import address_path

EXAMPLE_MAC = bytes.fromhex("020000123456")
EXAMPLE_UUID = bytes.fromhex("4A7C1E90D23B48F19E056DC821B7E35A")


def programmed_area(revision=4, protocol=1, tested_on=1551794832, size=None):
    """The fields little-endian; size cuts the image or pads it with 0xFF."""
    image = bytearray(b"\xff" * max(size or 0, device_end(PROGRAMMED_DEVICE)))
    put_field(image, PROTOCOL, protocol)
    put_field(image, REVISION, revision)
    put_field(image, TESTED_ON, tested_on, signed=True)
    return bytes(image[:size])


def identity_area(mac=EXAMPLE_MAC, uuid=EXAMPLE_UUID, size=256):
    image = bytearray(b"\xff" * max(size, device_end(IDENTITY_DEVICE)))
    put_field(image, UUID, uuid)
    put_field(image, MAC, mac)
    return bytes(image[:size])


def lay_out(programmed=None, identity=None, root=""):
    """Writes the two device files; None leaves a device absent."""
    if programmed is not None:
        write_file(root + PROGRAMMED_AREA, programmed, 0o444)
    if identity is not None:
        write_file(root + IDENTITY_AREA, identity, 0o444)


def add_interface(name, address_line, root=""):
    write_file(root + address_path(name), address_line, 0o444)
