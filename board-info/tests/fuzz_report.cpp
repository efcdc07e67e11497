/*
 * Fuzzes qlark-info's three outputs over every value of the board's fields.
 *
 * The input is the 34 bytes that the program reads from the EEPROM: MAC (6),
 * UUID (16), protocol version (2, little-endian), hardware revision (2,
 * little-endian) and tested-on time (8, little-endian, signed seconds); a
 * shorter input is padded with zero bytes.  The program's own routines write
 * into a memory stream, under the sanitizers.  The model test compares whole
 * outputs for thousands of boards; this checks what must hold for every
 * board: no NUL byte, the number of lines, and that the numbers and bytes
 * read back from the text are the ones that went in.
 */
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "../board_report.h"

static constexpr size_t field_set_size = 34;

extern "C" int
LLVMFuzzerInitialize(int *, char ***)
{
	/* ctime() must not depend on the machine's zone. */
	setenv("TZ", "UTC", 1);
	tzset();
	return 0;
}

[[noreturn]] static void
fail(const char *what, const char *output)
{
	fprintf(stderr, "%s in:\n%s\n", what, output);
	abort();
}

static uint64_t
little_endian(const uint8_t *bytes, size_t count)
{
	uint64_t value = 0;

	for (size_t i = count; i > 0; i--)
		value = value << 8 | bytes[i - 1];
	return value;
}

static board_fields
fields_from(const uint8_t *bytes)
{
	board_fields board;

	memcpy(board.mac, bytes, 6);
	memcpy(board.uuid, bytes + 6, 16);
	board.protocol = static_cast<uint16_t>(little_endian(bytes + 22, 2));
	board.revision = static_cast<uint16_t>(little_endian(bytes + 24, 2));
	board.tested_on = static_cast<int64_t>(little_endian(bytes + 26, 8));
	return board;
}

/* Closes the stream; the text must hold no NUL byte and end in a newline. */
static char *
finish(FILE *stream, char *&text, size_t &size, size_t lines)
{
	if (fclose(stream) != 0)
		abort();
	if (strlen(text) != size)
		fail("a NUL byte", text);
	size_t newlines = 0;
	for (const char *p = text; *p != '\0'; p++)
		newlines += *p == '\n';
	if (newlines != lines || size == 0 || text[size - 1] != '\n')
		fail(lines == 1 ? "not one line" : "not ten lines", text);
	return text;
}

template <typename Print>
static char *
captured(size_t lines, Print print)
{
	char *text = nullptr;
	size_t size = 0;
	FILE *stream = open_memstream(&text, &size);

	if (stream == nullptr)
		abort();
	print(stream);
	return finish(stream, text, size, lines);
}

/* The line that begins with label, read back as count colon-separated bytes. */
static void
expect_bytes(const char *report, const char *label, const uint8_t *bytes, size_t count)
{
	const char *p = strstr(report, label);

	if (p == nullptr)
		fail(label, report);
	p += strlen(label);
	for (size_t i = 0; i < count; i++, p += 3) {
		unsigned value;
		if (sscanf(p, "%2X", &value) != 1 || value != bytes[i] || p[2] != (i + 1 < count ? ':' : '\n'))
			fail("bytes that do not read back", report);
	}
}

/* The serial is the MAC's last three bytes, without colons. */
static void
expect_serial(const char *report, const uint8_t *mac)
{
	const char *p = strstr(report, "   Serial: ");
	unsigned serial[3];

	if (p == nullptr || sscanf(p, "   Serial: %2X%2X%2X", &serial[0], &serial[1], &serial[2]) != 3 ||
	    serial[0] != mac[3] || serial[1] != mac[4] || serial[2] != mac[5])
		fail("a serial that is not the MAC's last three bytes", report);
}

static void
expect_number(const char *text, const char *format, unsigned expected)
{
	unsigned value;

	if (sscanf(text, format, &value) != 1 || value != expected)
		fail("a number that does not read back", text);
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	uint8_t bytes[field_set_size] = {};

	memcpy(bytes, data, size < sizeof(bytes) ? size : sizeof(bytes));
	board_fields board = fields_from(bytes);

	char *report = captured(10, [&](FILE *out) { print_report(out, board); });
	expect_number(strstr(report, " Revision: "), " Revision: %u", board.revision);
	expect_number(strstr(report, " Protocol: "), " Protocol: %u", board.protocol);
	expect_bytes(report, "      MAC: ", board.mac, sizeof(board.mac));
	expect_bytes(report, "     UUID: ", board.uuid, sizeof(board.uuid));
	expect_serial(report, board.mac);
	if (strstr(report, "\n\n      MAC: ") == nullptr)
		fail("no empty line before the MAC", report);
	free(report);

	char *revision = captured(1, [&](FILE *out) { print_revision(out, board.revision); });
	expect_number(revision, "r%u\n", board.revision);
	free(revision);

	char *summary = captured(1, [&](FILE *out) { print_model_summary(out, board.revision); });
	expect_number(summary, "Model: r%u, ", board.revision);
	if ((find_board_model(board.revision) == nullptr) != (strstr(summary, "RAM unknown") != nullptr))
		fail("a summary that disagrees with the model table", summary);
	free(summary);
	return 0;
}
