/*
 * qlark-info: report the board's identity as stored in its EEPROM.
 */
#include <cstdint>
#include <cstdio>
#include <getopt.h>

#include "board_eeprom.h"
#include "board_report.h"
#include "error_report.h"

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

/* Output that did not reach its file is a failed run. */
static int
finish(int status)
{
	return flush_stdout() != 0 ? 1 : status;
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
			return finish(1);
		}
	}

	if (read_board_fields(&board) != 0)
		return 1;
	if (is_untested(board.revision)) {
		fputs("Not tested. Unknown revision.\n", stderr);
		return 1;
	}

	if (revision_only)
		print_revision(stdout, board.revision);
	else if (formatted)
		print_model_summary(stdout, board.revision);
	else
		print_report(stdout, board);
	return finish(0);
}
