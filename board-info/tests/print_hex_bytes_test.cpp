/*
 * Captures what print_hex_bytes() writes to standard output and compares it with literal text, for
 * prefixes of one sample array and for a one-byte heap block.
 */
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "print_hex_bytes.h"

static std::string
printed(const uint8_t *bytes, uint32_t count)
{
	testing::internal::CaptureStdout();
	print_hex_bytes(bytes, count);
	fflush(stdout);
	return testing::internal::GetCapturedStdout();
}

struct hex_case {
	const char *name;
	// Bytes taken from the start of sample, so at most 16.
	uint32_t count;
	const char *expected;
};

// 0x05 needs its leading zero, and the final 0x00 must be printed like other bytes.
static constexpr uint8_t sample[16] = {
	0x4A, 0x7C, 0x1E, 0x90, 0xD2, 0x3B, 0x48, 0xF1,
	0x9E, 0x05, 0x6D, 0xC8, 0x21, 0xB7, 0xE3, 0x00,
};

static constexpr hex_case hex_cases[] = {
	{"nothing for no bytes", 0, ""},
	{"one byte without a colon", 1, "4A"},
	{"a MAC address", 6, "4A:7C:1E:90:D2:3B"},
	{"a UUID, with leading zeros", 16, "4A:7C:1E:90:D2:3B:48:F1:9E:05:6D:C8:21:B7:E3:00"},
};

TEST(print_hex_bytes, formats_each_count)
{
	for (const hex_case &c : hex_cases)
		EXPECT_EQ(printed(sample, c.count), c.expected) << c.name;
}

TEST(print_hex_bytes, reads_no_byte_past_the_count)
{
	/* A block of exactly one byte, so that AddressSanitizer reports any
	 * read past the count. */
	uint8_t *one = new uint8_t[1]{0xFF};
	// Both halves of 0xFF select the last digit, F.
	EXPECT_EQ(printed(one, 1), "FF");
	delete[] one;
}
