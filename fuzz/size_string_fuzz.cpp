// size_string_decode against a separate reading of the same text, and bytes_to_size_string
// on the first eight bytes as a count.
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "fuzz_support.h"
#include "size_string.h"

namespace {

struct expected_size {
	int code = -1;
	uint64_t result = 0;
	int power = -99; // not written
};

int digit_value(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	// Larger than either base in use, so any other character, the terminator included, ends the
	// digit loop.
	return 99;
}

expected_size read_size(const char *text)
{
	expected_size e;
	const char *p = text;
	while (isspace(static_cast<unsigned char>(*p)))
		p++;
	if (*p == '+')
		p++;
	else if (*p == '-')
		return e;
	int base = 10;
	// The prefix counts only with a hexadecimal digit after it. "0x" alone is read as octal 0
	// followed by 'x', which is no unit, and is refused.
	if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && digit_value(p[2]) < 16) {
		base = 16;
		p += 2;
	} else if (p[0] == '0') {
		// The leading 0 is not skipped, so that "0" still has a digit.
		base = 8;
	}
	unsigned __int128 number = 0;
	const char *digits = p;
	for (; digit_value(*p) < base; p++) {
		number = number * static_cast<unsigned>(base) + static_cast<unsigned>(digit_value(*p));
		// Held at 2^64, the number cannot wrap in 128 bits however many digits follow, and each
		// further digit brings it back here.
		if (number > UINT64_MAX)
			number = static_cast<unsigned __int128>(UINT64_MAX) + 1; // stays beyond
	}
	if (p == digits || number > UINT64_MAX)
		return e;
	if (*p == '\0') {
		e.code = 0;
		e.result = static_cast<uint64_t>(number);
		return e;
	}
	const char *units = "KMGTPEZY";
	const char *unit = *p ? strchr(units, toupper(static_cast<unsigned char>(*p))) : nullptr;
	const char *rest = p + 1;
	if (!unit || !(*rest == '\0' || !strcmp(rest, "iB") || !strcmp(rest, "B")))
		return e;
	const unsigned base_of_unit = strcmp(rest, "B") == 0 ? 1000 : 1024;
	e.power = static_cast<int>(unit - units) + 1;
	e.code = 0;
	for (int step = 0; step < e.power; step++) {
		// The product is tested before it is stored, so an overflow keeps the last value that
		// fitted: "20E" gives -2 with 20 * 2^50.
		if (number * base_of_unit > UINT64_MAX) {
			e.code = -2;
			break;
		}
		number *= base_of_unit;
	}
	e.result = static_cast<uint64_t>(number);
	return e;
}

void check_format(const unsigned char *data, size_t size)
{
	// Eight bytes for the count and one for the flags.
	if (size < 9)
		return;
	uint64_t bytes;
	memcpy(&bytes, data, sizeof bytes);
	const int flags = data[8];
	char *text = bytes_to_size_string(flags, bytes);
	FUZZ_CHECK(text != nullptr);
	const size_t length = strlen(text);
	FUZZ_CHECK(length > 0 && length < 32);
	// Integer part: the count in its unit, or one more after the carry.
	char *end;
	const unsigned long integer = strtoul(text, &end, 10);
	int shift = 0;
	// Finds the largest unit not above the count, at most 2^60: 1536 gives shift 10. The limit
	// also keeps the shifted 1 within 64 bits.
	while (shift < 60 && bytes >= uint64_t{1} << (shift + 10))
		shift += 10;
	// Rounding to a tenth can carry into the integer: 2047 is 1.999K and may read "2K", although
	// 2047 >> 10 is 1.
	FUZZ_CHECK(integer == (bytes >> shift) || integer == (bytes >> shift) + 1);
	if (*end == '.') {
		// A zero tenth must be left out, so "1.0K" fails.
		FUZZ_CHECK(end[1] >= '1' && end[1] <= '9');
		end += 2;
	}
	if (flags & size_flag_space)
		FUZZ_CHECK(*end++ == ' ');
	FUZZ_CHECK(*end++ == "BKMGTPE"[shift / 10]);
	// Plain bytes take no "iB", even with the flag set.
	if (shift && (flags & size_flag_binary_suffix))
		FUZZ_CHECK(strcmp(end, "iB") == 0);
	else
		FUZZ_CHECK(*end == '\0');
	free(text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size)
{
	const fuzz_text input(data, size);
	// Non-zero, so that the 0 expected after a refused text must come from the decoder.
	uint64_t result = 12345;
	int32_t power = -99;
	const int code = size_string_decode(input.text, &result, &power);
	FUZZ_CHECK(code == 0 || code == -1 || code == -2);

	const expected_size expected = read_size(input.text);
	FUZZ_CHECK(code == expected.code);
	FUZZ_CHECK(result == (code == -1 ? 0 : expected.result));
	FUZZ_CHECK(power == (code == -1 ? -99 : expected.power));
	// Takes the raw input, not the text, as a count may contain zero bytes.
	check_format(data, size);
	return 0;
}
