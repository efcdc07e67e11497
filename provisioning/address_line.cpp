#include "address_line.h"

#include <cctype>
#include <cerrno>
#include <cstring>

/* The kernel writes a six-octet address as "xx:xx:xx:xx:xx:xx". */
static constexpr size_t address_length = 17;

/* Accepting only this form makes the serial always six hex digits. */
static bool
is_kernel_address(const char *line, size_t length)
{
	if (length == address_length + 1 && line[address_length] == '\n')
		length = address_length;
	if (length != address_length)
		return false;
	for (size_t i = 0; i < address_length; i++) {
		bool colon = i % 3 == 2;
		if (colon ? line[i] != ':' : !isxdigit(static_cast<unsigned char>(line[i])))
			return false;
	}
	return true;
}

/*
 * fgets() does not say how many bytes it stored, and a NUL byte in the file
 * would hide the rest of the line from strlen().  The buffer is filled with a
 * non-NUL byte first, so the last NUL is the one that fgets() wrote.
 */
static size_t
stored_length(const char *line, size_t size)
{
	size_t n = size - 1;

	while (n > 0 && line[n] != '\0')
		n--;
	return n;
}

address_line_status
read_address_line(FILE *f, char (&line)[address_line_size])
{
	memset(line, '#', sizeof(line));
	errno = 0;
	if (fgets(line, static_cast<int>(sizeof(line)), f) == nullptr)
		return address_line_status::unreadable;
	if (!is_kernel_address(line, stored_length(line, sizeof(line))))
		return address_line_status::malformed;
	return address_line_status::ok;
}

static int
upper(char c)
{
	return toupper(static_cast<unsigned char>(c));
}

void
format_serial(const char (&line)[address_line_size], char (&serial)[serial_size])
{
	snprintf(serial, sizeof(serial), "%c%c%c%c%c%c", upper(line[9]), upper(line[10]),
	    upper(line[12]), upper(line[13]), upper(line[15]), upper(line[16]));
}
