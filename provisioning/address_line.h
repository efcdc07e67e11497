/*
 * The first line of an interface's address file, which gives the board its
 * serial.  nodemark and its fuzz target share this code.
 */
#ifndef ADDRESS_LINE_H
#define ADDRESS_LINE_H

#include <cstddef>
#include <cstdio>

/* Buffers, counted with the terminating NUL. */
constexpr size_t address_line_size = 64;
constexpr size_t serial_size = 8;

enum class address_line_status {
	unreadable, /* no first line: end of file or a read error (errno) */
	malformed,  /* a line, but not the kernel's form of six octets */
	ok,
};

/* Reads the first line of f; only the kernel's form is accepted. */
address_line_status read_address_line(FILE *f, char (&line)[address_line_size]);

/* The last three octets of an accepted line, as six upper-case digits. */
void format_serial(const char (&line)[address_line_size], char (&serial)[serial_size]);

#endif
