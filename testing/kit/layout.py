"""The board EEPROM's layout, as common/board_eeprom_layout.h declares it."""

import collections

from kit.sources import header_constants

Field = collections.namedtuple("Field", "device offset length")

(_PATH_FORMAT, PROGRAMMED_DEVICE, IDENTITY_DEVICE, _protocol, _revision, _tested_on, _uuid, _mac) = \
    header_constants("common/board_eeprom_layout.h", "device_path_format", "programmed_area", "identity_area",
                     "protocol_field", "revision_field", "tested_on_field", "uuid_field", "mac_field")

PROTOCOL = Field(*_protocol)
REVISION = Field(*_revision)
TESTED_ON = Field(*_tested_on)
UUID = Field(*_uuid)
MAC = Field(*_mac)
# In the order that qlark-info reads them.
READ_ORDER = (MAC, UUID, PROTOCOL, REVISION, TESTED_ON)


def device_path(device):
    return _PATH_FORMAT % device


PROGRAMMED_AREA = device_path(PROGRAMMED_DEVICE)
IDENTITY_AREA = device_path(IDENTITY_DEVICE)


def field_slice(field):
    return slice(field.offset, field.offset + field.length)


def field_bytes(image, field):
    return image[field_slice(field)]


def field_value(image, field, signed=False):
    """A little-endian integer field of a device image."""
    return int.from_bytes(field_bytes(image, field), "little", signed=signed)


def put_field(image, field, value, signed=False):
    """Stores an integer, or bytes as they are, into a bytearray image."""
    if isinstance(value, int):
        value = value.to_bytes(field.length, "little", signed=signed)
    image[field_slice(field)] = value


def device_end(device):
    """How many bytes of the device the programs read: its last field's end."""
    return max(f.offset + f.length for f in READ_ORDER if f.device == device)
