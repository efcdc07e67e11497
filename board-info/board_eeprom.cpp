/*
 * Opens the sysfs file of one I2C device for each field, seeks to the field's offset and copies
 * its bytes out. The typed readers go through read_field(), which takes device, offset and length
 * from the shared layout; the integer ones then convert from little-endian in place. No descriptor
 * or other state outlives a call, so fields can be read in any order.
 */
#include "board_eeprom.h"

#include <cstdio>
#include <endian.h>
#include <fcntl.h>
#include <unistd.h>

#include "board_eeprom_layout.h"
#include "error_report.h"

using namespace board_eeprom;

static_assert(protocol_field.length == sizeof(uint16_t));
static_assert(revision_field.length == sizeof(uint16_t));
static_assert(tested_on_field.length == sizeof(int64_t));

int
board_eeprom_read(int address, off_t offset, ssize_t length, void *destination)
{
	char path[256];
	int fd;
	ssize_t count;

	// Device 0x58 gives "/sys/bus/i2c/devices/0-0058/eeprom".
	snprintf(path, sizeof(path), device_path_format, static_cast<unsigned>(address));
	fd = open(path, O_RDONLY);
	if (fd < 0) {
		report_system_error("cannot open %s", path);
		return 1;
	}
	/* Each message is written before close() so errno still names the failed call. */
	if (lseek(fd, offset, SEEK_SET) < 0) {
		report_system_error("wrong offset specified");
		close(fd);
		return 1;
	}
	count = read(fd, destination, static_cast<size_t>(length));
	// A failed read (-1) lands here as well as a short one, which may already have changed part of
	// destination.
	if (count != length) {
		report_error("wrong number of bytes, expected %d, read %d\n",
		    static_cast<int>(length), static_cast<int>(count));
		close(fd);
		return 1;
	}
	close(fd);
	return 0;
}

static int
read_field(const field &f, void *destination)
{
	return board_eeprom_read(f.device, f.offset, f.length, destination);
}

int
board_eeprom_read_mac(uint8_t mac[6])
{
	return read_field(mac_field, mac);
}

int
board_eeprom_read_uuid(uint8_t uuid[16])
{
	return read_field(uuid_field, uuid);
}

int
board_eeprom_read_protocol(uint16_t *protocol)
{
	// Converted only after a full read: bytes 04 00 become 4 on either byte order.
	if (read_field(protocol_field, protocol) != 0)
		return 1;
	*protocol = le16toh(*protocol);
	return 0;
}

int
board_eeprom_read_revision(uint16_t *revision)
{
	if (read_field(revision_field, revision) != 0)
		return 1;
	*revision = le16toh(*revision);
	return 0;
}

int
board_eeprom_read_tested_on(int64_t *tested_on)
{
	if (read_field(tested_on_field, tested_on) != 0)
		return 1;
	*tested_on = static_cast<int64_t>(le64toh(static_cast<uint64_t>(*tested_on)));
	return 0;
}
