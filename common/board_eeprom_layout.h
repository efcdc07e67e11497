/*
 * Layout of the board identity EEPROM, shared by every tool that reads it.
 * The board exposes two I2C devices on bus 0 through sysfs; every integer of
 * more than one byte is stored little-endian.
 */
#ifndef BOARD_EEPROM_LAYOUT_H
#define BOARD_EEPROM_LAYOUT_H

#include <cstddef>
#include <sys/types.h>

namespace board_eeprom {

/* Filled with the seven-bit device address. */
constexpr const char device_path_format[] = "/sys/bus/i2c/devices/0-%04x/eeprom";

/* Protocol version, hardware revision and tested-on time. */
constexpr int programmed_area = 0x50;
/* Factory-programmed extended memory of an AT24MAC402: UUID and EUI-48. */
constexpr int identity_area = 0x58;

/* The programmed area's path, for readers that do not format it. */
constexpr const char programmed_area_path[] = "/sys/bus/i2c/devices/0-0050/eeprom";

struct field {
	int device;
	off_t offset;
	ssize_t length;
};

constexpr field protocol_field = {programmed_area, 0, 2};
constexpr field revision_field = {programmed_area, 2, 2};
constexpr field tested_on_field = {programmed_area, 4, 8};
constexpr field uuid_field = {identity_area, 128, 16};
constexpr field mac_field = {identity_area, 154, 6};

constexpr std::size_t uuid_length = 16;
constexpr std::size_t mac_length = 6;

static_assert(protocol_field.offset + protocol_field.length == revision_field.offset,
	      "the programmed area is read in sequence from its start");
static_assert(uuid_field.length == uuid_length && mac_field.length == mac_length);

} // namespace board_eeprom

#endif
