/*
 * What qlark-info prints about a board: the fields it reads, the revision
 * table, and the three outputs.  The program and its fuzz target share these.
 */
#ifndef BOARD_REPORT_H
#define BOARD_REPORT_H

#include <cstdint>
#include <cstdio>

#include "board_eeprom_layout.h"

struct board_model {
	uint16_t revision;
	uint16_t ram_mib;
	uint16_t flash_mib;
};

struct board_fields {
	uint8_t mac[board_eeprom::mac_length];
	uint8_t uuid[board_eeprom::uuid_length];
	uint16_t protocol;
	uint16_t revision;
	int64_t tested_on;
};

/* A programmed area that was never tested holds one of two revisions. */
bool is_untested(uint16_t revision);

/* The revision's row of the model table, or nullptr. */
const board_model *find_board_model(uint16_t revision);

/* "r4" and a newline. */
void print_revision(FILE *out, uint16_t revision);

/* The one-line model summary. */
void print_model_summary(FILE *out, uint16_t revision);

/* The full report: nine labelled lines and one empty line. */
void print_report(FILE *out, const board_fields &board);

#endif
