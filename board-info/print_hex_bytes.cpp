#include "print_hex_bytes.h"

#include <cstdio>

/* A printf per byte would cost more than the rest of the report together.
 * The programs are single-threaded, so stdout needs no lock per character. */
static void
put_hex_byte(uint8_t byte)
{
	static constexpr char digits[] = "0123456789ABCDEF";

	putchar_unlocked(digits[byte >> 4]);
	putchar_unlocked(digits[byte & 0x0F]);
}

void
print_hex_bytes(const uint8_t *bytes, uint32_t count)
{
	if (count == 0)
		return;
	put_hex_byte(bytes[0]);
	for (uint32_t i = 1; i < count; i++) {
		putchar_unlocked(':');
		put_hex_byte(bytes[i]);
	}
}
