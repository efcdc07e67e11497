#include "print_hex_bytes.h"

/* A printf per byte would cost more than the rest of the report together.
 * The programs are single-threaded, so a stream needs no lock per character. */
static void
put_hex_byte(FILE *out, uint8_t byte)
{
	static constexpr char digits[] = "0123456789ABCDEF";

	putc_unlocked(digits[byte >> 4], out);
	putc_unlocked(digits[byte & 0x0F], out);
}

void
write_hex_bytes(FILE *out, const uint8_t *bytes, uint32_t count)
{
	if (count == 0)
		return;
	put_hex_byte(out, bytes[0]);
	for (uint32_t i = 1; i < count; i++) {
		putc_unlocked(':', out);
		put_hex_byte(out, bytes[i]);
	}
}

void
print_hex_bytes(const uint8_t *bytes, uint32_t count)
{
	write_hex_bytes(stdout, bytes, count);
}
