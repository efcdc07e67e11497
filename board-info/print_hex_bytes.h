#ifndef PRINT_HEX_BYTES_H
#define PRINT_HEX_BYTES_H

#include <cstdint>
#include <cstdio>

/* Writes the bytes to standard output as "AB:CD:EF", with no newline. */
void print_hex_bytes(const uint8_t *bytes, uint32_t count);

/* The same, to any stream. */
void write_hex_bytes(FILE *out, const uint8_t *bytes, uint32_t count);

#endif
