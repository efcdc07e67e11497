#include "print_hex_bytes.h"

#include <cstdio>

void
print_hex_bytes(const uint8_t *bytes, uint32_t count)
{
	if (count == 0)
		return;
	printf("%02X", bytes[0]);
	for (uint32_t i = 1; i < count; i++)
		printf(":%02X", bytes[i]);
}
