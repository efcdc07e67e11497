/*
 * Fuzzes qlark-info's three outputs over every value of the board's fields.
 *
 * The input is the 34 bytes that the program reads from the EEPROM: MAC (6),
 * UUID (16), protocol version (2, little-endian), hardware revision (2,
 * little-endian) and tested-on time (8, little-endian, signed seconds); a
 * shorter input is padded with zero bytes.  The program's own report and
 * model summary are written into a memory stream and checked for their shape.
 */
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <getopt.h>

/* The program's main() would clash with libFuzzer's. */
#define main qlark_info_main
#include "../qlark_info.cpp"
#undef main

static constexpr size_t field_set_size = 34;

static constexpr char digits[] = "0123456789ABCDEF";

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

/*
 * Runs print() with stdout bound to a memory stream; returns the text, which
 * the caller frees.  Everything the programs print goes through the global
 * stdout, so swapping it catches every byte.
 */
template <typename Print>
static char *
captured(Print print)
{
	char *text = nullptr;
	size_t size = 0;
	FILE *stream = open_memstream(&text, &size);
	FILE *saved = stdout;

	if (stream == nullptr)
		abort();
	stdout = stream;
	print();
	stdout = saved;
	if (fclose(stream) != 0)
		abort();
	if (strlen(text) != size)
		fail("a NUL byte", text);
	return text;
}

/* "AB:CD:EF" for the bytes, as the report writes them. */
static void
expect_hex_bytes(const char *text, const uint8_t *bytes, size_t count, const char *report)
{
	for (size_t i = 0; i < count; i++) {
		const char *p = text + 3 * i;
		if (p[0] != digits[bytes[i] >> 4] || p[1] != digits[bytes[i] & 0x0F] ||
		    p[2] != (i + 1 < count ? ':' : '\n'))
			fail("bytes printed wrongly", report);
	}
}

static bool
is_digits(const char *begin, const char *end)
{
	if (begin == end)
		return false;
	for (const char *p = begin; p < end; p++)
		if (*p < '0' || *p > '9')
			return false;
	return true;
}

/*
 * ctime()'s "Www Mmm dd hh:mm:ss yyyy" with a year of any length and sign, or
 * the count of seconds that stands in when the year does not fit.
 */
static bool
is_tested_on_text(const char *text, const char *end, int64_t tested_on)
{
	char seconds[24];
	size_t length = static_cast<size_t>(end - text);

	snprintf(seconds, sizeof(seconds), "%" PRId64, tested_on);
	if (length == strlen(seconds) && memcmp(text, seconds, length) == 0)
		return true;
	if (length < 21)
		return false;
	static constexpr char shape[] = "Aaa Aaa 00 00:00:00 ";
	for (size_t i = 0; i < sizeof(shape) - 1; i++) {
		char c = text[i];
		bool fits;
		switch (shape[i]) {
		case 'A':
			fits = c >= 'A' && c <= 'Z';
			break;
		case 'a':
			fits = c >= 'a' && c <= 'z';
			break;
		case '0':
			/* The day of the month is padded with a space. */
			fits = (c >= '0' && c <= '9') || (i == 8 && c == ' ');
			break;
		default:
			fits = c == shape[i];
		}
		if (!fits)
			return false;
	}
	const char *year = text + sizeof(shape) - 1;
	return is_digits(*year == '-' ? year + 1 : year, end);
}

/* Every line of the report begins with its label; the seventh is empty. */
static constexpr const char *labels[] = {
	"    Model: ", " Revision: ", "      RAM: ", "    Flash: ", " Protocol: ",
	"Tested on: ", "", "      MAC: ", "     UUID: ", "   Serial: ",
};
static constexpr size_t line_count = sizeof(labels) / sizeof(labels[0]);

/* What follows the label, up to the newline. */
struct line_text {
	const char *begin;
	const char *end;
};

static size_t
length(line_text text)
{
	return static_cast<size_t>(text.end - text.begin);
}

static bool
is_number(line_text text, unsigned number)
{
	char expected[8];

	snprintf(expected, sizeof(expected), "%u", number);
	return length(text) == strlen(expected) && memcmp(text.begin, expected, length(text)) == 0;
}

static void
check_report(const char *report, const board_fields &board)
{
	line_text lines[line_count];
	size_t count = 0;

	for (const char *p = report; *p != '\0'; p = strchr(p, '\n') + 1) {
		const char *end = strchr(p, '\n');
		if (end == nullptr)
			fail("an unterminated last line", report);
		if (count == line_count)
			fail("more than ten lines", report);
		if (end > p && end[-1] == ' ')
			fail("a line that ends in a space", report);
		size_t label_length = strlen(labels[count]);
		if (strncmp(p, labels[count], label_length) != 0)
			fail("a line without its label", report);
		lines[count++] = {p + label_length, end};
	}
	if (count != line_count)
		fail("fewer than ten lines", report);
	if (length(lines[6]) != 0)
		fail("a seventh line that is not empty", report);
	if (!is_number(lines[1], board.revision) || !is_number(lines[4], board.protocol))
		fail("a wrong revision or protocol version", report);
	if (!is_tested_on_text(lines[5].begin, lines[5].end, board.tested_on))
		fail("a wrong tested-on time", report);
	if (length(lines[7]) != 17)
		fail("a MAC that is not 17 characters", report);
	expect_hex_bytes(lines[7].begin, board.mac, sizeof(board.mac), report);
	if (length(lines[8]) != 47)
		fail("a UUID that is not 47 characters", report);
	expect_hex_bytes(lines[8].begin, board.uuid, sizeof(board.uuid), report);
	if (length(lines[9]) != 6)
		fail("a serial that is not 6 characters", report);
	for (size_t i = 0; i < 3; i++) {
		uint8_t byte = board.mac[3 + i];
		if (lines[9].begin[2 * i] != digits[byte >> 4] ||
		    lines[9].begin[2 * i + 1] != digits[byte & 0x0F])
			fail("a serial that is not the MAC's last three bytes", report);
	}
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	uint8_t bytes[field_set_size] = {};

	memcpy(bytes, data, size < sizeof(bytes) ? size : sizeof(bytes));
	board_fields board = fields_from(bytes);
	const board_model *model = find_board_model(board.revision);

	bool refused = board.revision == 0x0302 || board.revision == 0xFFFF;
	if (is_untested(board.revision) != refused) {
		fprintf(stderr, "revision %u: is_untested() disagrees\n", board.revision);
		abort();
	}
	if ((model != nullptr) != (board.revision <= 4)) {
		fprintf(stderr, "revision %u: model row found wrongly\n", board.revision);
		abort();
	}

	char *report = captured([&] { print_report(board, model); });
	check_report(report, board);
	free(report);

	/* main() prints the revision alone itself; this is the same format. */
	char expected[16];
	snprintf(expected, sizeof(expected), "r%u\n", board.revision);
	char *revision = captured([&] { printf("r%hu\n", board.revision); });
	if (strcmp(revision, expected) != 0)
		fail("a wrong revision output", revision);
	free(revision);

	char *summary = captured([&] { print_model_summary(board.revision, model); });
	snprintf(expected, sizeof(expected), "Model: r%u, ", board.revision);
	if (strncmp(summary, expected, strlen(expected)) != 0 || strchr(summary, '\n') == nullptr ||
	    strchr(summary, '\n')[1] != '\0' || strstr(summary, " \n") != nullptr)
		fail("a formatted output that is not one line", summary);
	free(summary);
	return 0;
}
