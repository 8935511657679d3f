// Reading and formatting sizes.
#include <cerrno>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "allocation_count.h"
#include "locale_fixture.h"
#include "size_string.h"
#include "spawn.h"
#include "test_support.h"

namespace {

constexpr int32_t untouched = -99; // what the caller put in the power location

// One text and what decoding it must leave behind. Code 0 is success, -1 refuses the text and sets
// the result to 0, and -2 means the size does not fit 64 bits.
struct decode_case {
	const char *text; // nullptr: absent
	int code;
	uint64_t result;
	// Stays untouched unless a suffix was accepted; K counts as 1 and Y as 8.
	int32_t power;
	int error = 0; // errno afterwards
};

// The number follows C's base prefixes, so "010K" is 8 * 1024 = 8192. A bare letter or one with
// "iB" scales by 1024, one with "B" by 1000. On -2 the result holds the product before the
// multiplication that would overflow: "16E" stops after five of its six steps, at 16 * 1024^5 =
// 18014398509481984.
const decode_case decode_cases[] = {
	{nullptr, -1, 0, untouched},
	{"", -1, 0, untouched},
	{"0", 0, 0, untouched},
	{"1K", 0, 1024, 1},
	{"1k", 0, 1024, 1},
	{"1KiB", 0, 1024, 1},
	{"1kiB", 0, 1024, 1},
	{"1KB", 0, 1000, 1},
	{"1kB", 0, 1000, 1},
	{"1MB", 0, 1000000, 2},
	{"2G", 0, 2147483648, 3},
	{"3t", 0, 3298534883328, 4},
	{"1PB", 0, 1000000000000000, 5},
	{"15E", 0, 17293822569102704640u, 6},
	{"16EB", 0, 16000000000000000000u, 6},
	{"16E", -2, 18014398509481984, 6},
	{"16384P", -2, 18014398509481984, 5},
	{"18014398509481983K", 0, 18446744073709550592u, 1}, // the limit itself is still multiplied
	{"18014398509481984K", -2, 18014398509481984, 1},
	{"18446744073709551KB", 0, 18446744073709551000u, 1},
	{"1Z", -2, 1152921504606846976, 7},
	{"1ZB", -2, 1000000000000000000, 7},
	{"0Y", 0, 0, 8},
	{"0yiB", 0, 0, 8},
	{"0x10K", 0, 16384, 1},
	{"0X10", 0, 16, untouched},
	{"010K", 0, 8192, 1},
	{"0x1B", 0, 27, untouched},
	{"+5K", 0, 5120, 1},
	{" \t5K", 0, 5120, 1},
	{"-5K", -1, 0, untouched},
	{"  -5K", -1, 0, untouched},
	{"-0", -1, 0, untouched},
	{"1B", -1, 0, untouched},
	{"5 K", -1, 0, untouched},
	{"5K ", -1, 0, untouched},
	{"5Kb", -1, 0, untouched},
	{"1KIB", -1, 0, untouched},
	{"5KiBx", -1, 0, untouched},
	{"3Ki", -1, 0, untouched},
	{"5KK", -1, 0, untouched},
	{"1.5K", -1, 0, untouched},
	{"08", -1, 0, untouched},
	{"K", -1, 0, untouched},
	{"+", -1, 0, untouched},
	{"x", -1, 0, untouched},
	{"18446744073709551615", 0, UINT64_MAX, untouched},
	{"18446744073709551616", -1, 0, untouched, ERANGE},
	{"18446744073709551616K", -1, 0, untouched, ERANGE},
};

TEST(SizeString, Decode)
{
	for (const decode_case &c : decode_cases) {
		SCOPED_TRACE(c.text ? c.text : "(absent)");
		// No row expects 12345, so a decoder that leaves the result alone on a refusal is caught.
		uint64_t result = 12345;
		int32_t power = untouched;
		errno = 0;
		EXPECT_EQ(without_allocation([&] { return size_string_decode(c.text, &result, &power); }), c.code);
		EXPECT_EQ(errno, c.error);
		EXPECT_EQ(result, c.result);
		EXPECT_EQ(power, c.power);

		// The variant without a power must agree with the first on code and result, partial
		// products included.
		uint64_t value = 12345;
		EXPECT_EQ(without_allocation([&] { return size_string_value(c.text, &value); }), c.code);
		EXPECT_EQ(value, c.result);
	}
}

// As a process: the value, or the report and status 1, with errno's text only where the
// digits overflowed.
TEST(SizeString, ToU64OrExit)
{
	struct exit_case {
		const char *text;
		std::string out;
		std::string err;
	};
	const exit_case cases[] = {
		{"4KiB", "4096", ""},
		{"16E", "", "lib: bad size: '16E'\n"},
		{"5Kb", "", "lib: bad size: '5Kb'\n"},
		{"99999999999999999999", "",
		 std::string("lib: bad size: '99999999999999999999': ") + strerror(ERANGE) + "\n"},
		{nullptr, "", "lib: bad size: '(null)'\n"},
	};
	for (const exit_case &c : cases) {
		SCOPED_TRACE(c.text ? c.text : "(absent)");
		// A bad size ends the process, so each case needs a child of its own. The exit comes while
		// printf's argument is still being evaluated, which is why standard output stays empty
		// then.
		const spawn_result r = run_in_child([&] {
			errno = 0;
			printf("%ju", static_cast<uintmax_t>(size_string_to_u64_or_exit(c.text, "bad size")));
		});
		EXPECT_EQ(r.out, c.out);
		EXPECT_EQ(r.err, c.err);
		EXPECT_EQ(describe_status(r.status), c.err.empty() ? "exit 0" : "exit 1");
	}
}

struct format_case {
	uint64_t bytes;
	const char *plain;
	const char *binary;
	const char *spaced;
	const char *both;
};

// The fraction is the remainder in 1024ths of the unit, rounded to the nearest hundred, with each
// hundred shown as one tenth. 1073 leaves 49, giving (49 + 50) / 100 = 0 and "1K"; 1074 leaves 50
// and gives "1.1K". Ten tenths carry into the whole number but not into the next unit, so 1048575
// is "1024K".
const format_case format_cases[] = {
	{0, "0B", "0B", "0 B", "0 B"},
	{1023, "1023B", "1023B", "1023 B", "1023 B"},
	{1024, "1K", "1KiB", "1 K", "1 KiB"},
	{1536, "1.5K", "1.5KiB", "1.5 K", "1.5 KiB"},
	{1048576, "1M", "1MiB", "1 M", "1 MiB"},
	{1152921504606846976u, "1E", "1EiB", "1 E", "1 EiB"},
	{UINT64_MAX, "16E", "16EiB", "16 E", "16 EiB"},
	{1025, "1K", "1KiB", "1 K", "1 KiB"},
	{1073, "1K", "1KiB", "1 K", "1 KiB"},
	{1074, "1.1K", "1.1KiB", "1.1 K", "1.1 KiB"},
	{1973, "1.9K", "1.9KiB", "1.9 K", "1.9 KiB"},
	{1974, "2K", "2KiB", "2 K", "2 KiB"},
	{1048575, "1024K", "1024KiB", "1024 K", "1024 KiB"},
	{123456789, "117.8M", "117.8MiB", "117.8 M", "117.8 MiB"},
	{999999, "976.6K", "976.6KiB", "976.6 K", "976.6 KiB"},
	{1000000000000, "931.3G", "931.3GiB", "931.3 G", "931.3 GiB"},
	{5497558138880, "5T", "5TiB", "5 T", "5 TiB"},
	{1688849860263936, "1.5P", "1.5PiB", "1.5 P", "1.5 PiB"},
};

// The formatted text; the formatter allocates exactly once, for the text it returns.
std::string formatted(int flags, uint64_t bytes)
{
	char *text = nullptr;
	EXPECT_EQ(allocations_during([&] { text = bytes_to_size_string(flags, bytes); }), 1U);
	// The text is the caller's to free, so it is copied first. A null return becomes "(null)" and
	// fails the comparison instead of crashing.
	std::string copy = text ? text : "(null)";
	free(text);
	return copy;
}

TEST(SizeString, Format)
{
	for (const format_case &c : format_cases) {
		SCOPED_TRACE(c.bytes);
		EXPECT_EQ(formatted(0, c.bytes), c.plain);
		EXPECT_EQ(formatted(size_flag_binary_suffix, c.bytes), c.binary);
		EXPECT_EQ(formatted(size_flag_space, c.bytes), c.spaced);
		EXPECT_EQ(formatted(size_flag_binary_suffix | size_flag_space, c.bytes), c.both);
		EXPECT_EQ(formatted(size_flag_binary_suffix | size_flag_space | 0x40, c.bytes), c.both)
			<< "other bits ignored";
	}
}

TEST(SizeString, FormatUsesTheLocaleDecimalPoint)
{
	REQUIRE_GERMAN_LOCALE(dir);
	// The locale is changed only in the child, so other tests keep theirs. 1536 shows the comma,
	// while 2048 has no fraction and so no separator.
	const spawn_result r = run_in_child([&] {
		enter_german_locale(dir);
		fputs(formatted(0, 1536).c_str(), stdout);
		fputs(" ", stdout);
		fputs(formatted(0, 2048).c_str(), stdout);
	});
	EXPECT_EQ(r.out, "1,5K 2K");
}

} // namespace
