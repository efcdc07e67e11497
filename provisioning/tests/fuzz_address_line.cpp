/*
 * Fuzzes nodemark's check of the first line of an interface's address file.
 *
 * The input is the whole file.  It goes through the program's own
 * read_address_line() and format_serial(), and the verdict is compared with
 * a check written here from the kernel's form alone.
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../address_line.h"

/* The kernel's form: six two-digit octets joined by colons. */
static constexpr size_t address_length = 17;
static constexpr size_t line_size = address_line_size;

static bool
is_hex_digit(uint8_t c)
{
	return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

/*
 * The line is what fgets() hands over: at most line_size - 1 bytes, up to
 * and including the first newline.  It is accepted when it is exactly six
 * pairs of hex digits joined by colons, with or without that newline.
 */
static bool
reference_accepts(const uint8_t *data, size_t size)
{
	size_t length = 0;

	while (length < size && length < line_size - 1) {
		if (data[length++] == '\n')
			break;
	}
	if (length == address_length + 1 && data[address_length] == '\n')
		length = address_length;
	if (length != address_length)
		return false;
	for (size_t octet = 0; octet < 6; octet++) {
		const uint8_t *p = data + octet * 3;
		if (!is_hex_digit(p[0]) || !is_hex_digit(p[1]))
			return false;
		if (octet < 5 && p[2] != ':')
			return false;
	}
	return true;
}

static char
upper_hex(uint8_t c)
{
	return c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c);
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	char line[line_size];
	bool accepted = false;

	/* fmemopen() refuses an empty buffer; an empty file reads as end of file. */
	if (size > 0) {
		FILE *f = fmemopen(const_cast<uint8_t *>(data), size, "rb");
		if (f == nullptr)
			abort();
		accepted = read_address_line(f, line) == address_line_status::ok;
		fclose(f);
	}
	if (accepted != reference_accepts(data, size)) {
		fprintf(stderr, "nodemark %s a line that the reference %s\n",
		    accepted ? "accepts" : "refuses", accepted ? "refuses" : "accepts");
		abort();
	}
	if (!accepted)
		return 0;

	char serial[serial_size];
	memset(serial, '#', sizeof(serial));
	format_serial(line, serial);
	static constexpr size_t serial_positions[] = {9, 10, 12, 13, 15, 16};
	for (size_t i = 0; i < 6; i++) {
		char c = serial[i];
		if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) ||
		    c != upper_hex(data[serial_positions[i]])) {
			fprintf(stderr, "serial \"%.8s\" is not the address's last three octets\n", serial);
			abort();
		}
	}
	if (serial[6] != '\0') {
		fputs("the serial is longer than six digits\n", stderr);
		abort();
	}
	return 0;
}
