#include "board_report.h"

#include <cinttypes>
#include <ctime>

#include "print_hex_bytes.h"

/* Indexed by hardware revision. */
static constexpr board_model board_models[] = {
	{0, 512, 512},
	{1, 512, 512},
	{2, 128, 128},
	{3, 128, 128},
	{4, 256, 512},
};

static constexpr uint16_t untested_revisions[] = {0x0302, 0xFFFF};

bool
is_untested(uint16_t revision)
{
	for (uint16_t r : untested_revisions)
		if (revision == r)
			return true;
	return false;
}

const board_model *
find_board_model(uint16_t revision)
{
	if (revision >= sizeof(board_models) / sizeof(board_models[0]))
		return nullptr;
	return &board_models[revision];
}

void
print_revision(FILE *out, uint16_t revision)
{
	fprintf(out, "r%hu\n", revision);
}

void
print_model_summary(FILE *out, uint16_t revision)
{
	const board_model *model = find_board_model(revision);

	if (model == nullptr)
		fprintf(out, "Model: r%hu, RAM unknown, Flash unknown\n", revision);
	else
		fprintf(out, "Model: r%hu, RAM %huMiB, Flash %huMiB\n", revision,
		    model->ram_mib, model->flash_mib);
}

/*
 * A 32-bit board's time_t is 32 bits wide unless the program was built
 * against C library 2.34 or newer.  The kit links against an older one, so
 * that it starts on every board; the 64-bit ctime that 2.34 brought is then
 * looked up weakly and without a version, which binds it where the running
 * C library has it and leaves the pointer null where it does not.
 */
#if defined(__GLIBC__) && defined(__TIMESIZE) && __TIMESIZE == 32 && !defined(__USE_TIME_BITS64)
#define KIT_LATE_CTIME64 1
extern "C" char *__ctime64(const int64_t *timer) __attribute__((weak));
#endif

static const char *
ctime_text(int64_t tested_on)
{
#ifdef KIT_LATE_CTIME64
	if (__ctime64 != nullptr)
		return __ctime64(&tested_on);
#endif
	time_t t = static_cast<time_t>(tested_on);

	if (static_cast<int64_t>(t) != tested_on)
		return nullptr;
	return ctime(&t);
}

/* ctime's text ends in a newline, and so must its stand-in. */
static const char *
tested_on_text(int64_t tested_on, char *stand_in, size_t size)
{
	const char *text = ctime_text(tested_on);

	if (text == nullptr) {
		snprintf(stand_in, size, "%" PRId64 "\n", tested_on);
		text = stand_in;
	}
	return text;
}

void
print_report(FILE *out, const board_fields &board)
{
	const board_model *model = find_board_model(board.revision);
	char stand_in[24];
	const char *tested_on = tested_on_text(board.tested_on, stand_in, sizeof(stand_in));

	if (model == nullptr)
		fprintf(out, "    Model: unknown"
		       "\n Revision: %hu"
		       "\n      RAM: unknown"
		       "\n    Flash: unknown"
		       "\n Protocol: %hu"
		       "\nTested on: %s", board.revision, board.protocol, tested_on);
	else
		fprintf(out, "    Model: QLK%huR%huF-R%hu"
		       "\n Revision: %hu"
		       "\n      RAM: %huMiB"
		       "\n    Flash: %huMiB"
		       "\n Protocol: %hu"
		       "\nTested on: %s", model->ram_mib, model->flash_mib, board.revision,
		    board.revision, model->ram_mib, model->flash_mib, board.protocol, tested_on);
	fputs("\n      MAC: ", out);
	write_hex_bytes(out, board.mac, sizeof(board.mac));
	fputs("\n     UUID: ", out);
	write_hex_bytes(out, board.uuid, sizeof(board.uuid));
	fprintf(out, "\n   Serial: %02X%02X%02X\n", board.mac[3], board.mac[4], board.mac[5]);
}
