/*
 * qlark-info: report the board's identity as stored in its EEPROM.
 */
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <getopt.h>

#include "board_eeprom.h"
#include "board_eeprom_layout.h"
#include "print_hex_bytes.h"

struct board_model {
	uint16_t revision;
	uint16_t ram_mib;
	uint16_t flash_mib;
};

/* Indexed by hardware revision. */
static constexpr board_model board_models[] = {
	{0, 512, 512},
	{1, 512, 512},
	{2, 128, 128},
	{3, 128, 128},
	{4, 256, 512},
};

/* A programmed area that was never tested holds one of these. */
static constexpr uint16_t untested_revisions[] = {0x0302, 0xFFFF};

struct board_fields {
	uint8_t mac[board_eeprom::mac_length];
	uint8_t uuid[board_eeprom::uuid_length];
	uint16_t protocol;
	uint16_t revision;
	int64_t tested_on;
};

static constexpr char usage_text[] =
	"Usage: qlark_info [opts]\n"
	"\n"
	"Options:\n"
	"   -r, --revision          print revision only (eg. 'r4')\n"
	"   -f, --formatted         pretty-print the board model";

static constexpr option long_options[] = {
	{"revision", no_argument, nullptr, 'r'},
	{"formatted", no_argument, nullptr, 'f'},
	{"help", no_argument, nullptr, 'h'},
	{nullptr, 0, nullptr, 0},
};

static int
read_board_fields(board_fields *board)
{
	if (board_eeprom_read_mac(board->mac) != 0 ||
	    board_eeprom_read_uuid(board->uuid) != 0 ||
	    board_eeprom_read_protocol(&board->protocol) != 0 ||
	    board_eeprom_read_revision(&board->revision) != 0 ||
	    board_eeprom_read_tested_on(&board->tested_on) != 0)
		return 1;
	return 0;
}

static bool
is_untested(uint16_t revision)
{
	for (uint16_t r : untested_revisions)
		if (revision == r)
			return true;
	return false;
}

static const board_model *
find_board_model(uint16_t revision)
{
	if (revision >= sizeof(board_models) / sizeof(board_models[0]))
		return nullptr;
	return &board_models[revision];
}

static void
print_model_summary(uint16_t revision, const board_model *model)
{
	if (model == nullptr)
		printf("Model: r%hu, RAM unknown, Flash unknown\n", revision);
	else
		printf("Model: r%hu, RAM %huMiB, Flash %huMiB\n", revision,
		    model->ram_mib, model->flash_mib);
}

/* ctime's text ends in a newline, and so must its stand-in. */
static const char *
tested_on_text(int64_t tested_on, char *stand_in, size_t size)
{
	time_t t = static_cast<time_t>(tested_on);
	const char *text = nullptr;

	if (static_cast<int64_t>(t) == tested_on)
		text = ctime(&t);
	if (text == nullptr) {
		snprintf(stand_in, size, "%" PRId64 "\n", tested_on);
		text = stand_in;
	}
	return text;
}

static void
print_report(const board_fields &board, const board_model *model)
{
	char stand_in[24];
	const char *tested_on = tested_on_text(board.tested_on, stand_in, sizeof(stand_in));

	if (model == nullptr)
		printf("    Model: unknown"
		       "\n Revision: %hu"
		       "\n      RAM: unknown"
		       "\n    Flash: unknown"
		       "\n Protocol: %hu"
		       "\nTested on: %s", board.revision, board.protocol, tested_on);
	else
		printf("    Model: QLK%huR%huF-R%hu"
		       "\n Revision: %hu"
		       "\n      RAM: %huMiB"
		       "\n    Flash: %huMiB"
		       "\n Protocol: %hu"
		       "\nTested on: %s", model->ram_mib, model->flash_mib, board.revision,
		    board.revision, model->ram_mib, model->flash_mib, board.protocol, tested_on);
	printf("\n      MAC: ");
	print_hex_bytes(board.mac, sizeof(board.mac));
	printf("\n     UUID: ");
	print_hex_bytes(board.uuid, sizeof(board.uuid));
	printf("\n   Serial: %02X%02X%02X", board.mac[3], board.mac[4], board.mac[5]);
	putchar('\n');
}

int
main(int argc, char *argv[])
{
	/* Static so that the buffer outlives main() for the flush at exit; the
	 * report then leaves in one write and stdio allocates nothing. */
	static char stdout_buffer[BUFSIZ];
	board_fields board = {};
	bool revision_only = false;
	bool formatted = false;
	int ch;

	setvbuf(stdout, stdout_buffer, _IOFBF, sizeof(stdout_buffer));
	while ((ch = getopt_long(argc, argv, "rfh", long_options, nullptr)) != -1) {
		switch (ch) {
		case 'r':
			revision_only = true;
			break;
		case 'f':
			formatted = true;
			break;
		default:
			puts(usage_text);
			return 1;
		}
	}

	if (read_board_fields(&board) != 0)
		return 1;
	if (is_untested(board.revision)) {
		fputs("Not tested. Unknown revision.\n", stderr);
		return 1;
	}

	if (revision_only)
		printf("r%hu\n", board.revision);
	else if (formatted)
		print_model_summary(board.revision, find_board_model(board.revision));
	else
		print_report(board, find_board_model(board.revision));
	return 0;
}
