// Lists into ids, bits and masks, and integer ranges.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "allocation_count.h"
#include "list_parse.h"

namespace {

// Every item the lookups were asked for, as it was handed to them.
std::vector<std::string> asked;

// Records each item before judging it, so the tests can check the order, number and exact length
// of the items handed over. Only -1 means an unknown name to the id parser: "minus" gives -5,
// which is stored as an id.
int colour(const char *item, size_t length)
{
	asked.emplace_back(item, length);
	const std::string name(item, length);
	if (name == "red")
		return 0;
	if (name == "green")
		return 1;
	if (name == "blue")
		return 2;
	if (name == "cyan")
		return 9;
	if (name == "minus")
		return -5; // an id like any other
	return -1;
}

struct ids_case {
	const char *list;
	size_t capacity;
	int result;
	std::vector<int> ids; // the array afterwards; untouched entries hold 77
	std::vector<std::string> asked;
};

TEST(ListParse, ToIds)
{
	// A comma that ends the list is not a separator: "red," reaches the lookup whole, and "red,,"
	// asks for "red" and then ",". An empty item elsewhere is refused without a lookup. A full
	// array gives -2 before the next item is examined, so "red,," with capacity 1 gives -2, not
	// -1.
	const ids_case cases[] = {
		{"red", 4, 1, {0, 77, 77, 77}, {"red"}},
		{"blue,red,green", 4, 3, {2, 0, 1, 77}, {"blue", "red", "green"}},
		{"red,green,blue,cyan", 4, 4, {0, 1, 2, 9}, {"red", "green", "blue", "cyan"}},
		{"red,green,blue,cyan,red", 4, -2, {0, 1, 2, 9}, {"red", "green", "blue", "cyan"}},
		{"red,green,blue", 2, -2, {0, 1, 77, 77}, {"red", "green"}},
		{"red,green", 2, 2, {0, 1, 77, 77}, {"red", "green"}},
		{"red,,", 1, -2, {0, 77, 77, 77}, {"red"}},
		{"", 4, -1, {77, 77, 77, 77}, {}},
		{",red", 4, -1, {77, 77, 77, 77}, {}},
		{"red,,blue", 4, -1, {0, 77, 77, 77}, {"red"}},
		{"red,", 4, -1, {77, 77, 77, 77}, {"red,"}},
		{"red,blue,", 4, -1, {0, 77, 77, 77}, {"red", "blue,"}},
		{",", 4, -1, {77, 77, 77, 77}, {","}},
		{"red,,", 4, -1, {0, 77, 77, 77}, {"red", ","}},
		{"red ,blue", 4, -1, {77, 77, 77, 77}, {"red "}},
		{"red,pink", 4, -1, {0, 77, 77, 77}, {"red", "pink"}},
		{"minus,red", 4, 2, {-5, 0, 77, 77}, {"minus", "red"}},
		{"red", 0, -1, {77, 77, 77, 77}, {}},
	};
	for (const ids_case &c : cases) {
		SCOPED_TRACE(std::string("'") + c.list + "' capacity " + std::to_string(c.capacity));
		// Four entries whatever the capacity, so a write beyond a capacity of 2 would replace a
		// 77.
		std::vector<int> ids(4, 77);
		asked.clear();
		EXPECT_EQ(without_allocation([&] { return parse_list_to_ids(c.list, ids.data(), c.capacity, colour); }),
			  c.result);
		EXPECT_EQ(ids, c.ids);
		EXPECT_EQ(asked, c.asked);
	}
	int ids[4];
	EXPECT_EQ(parse_list_to_ids(nullptr, ids, 4, colour), -1);
	EXPECT_EQ(parse_list_to_ids("red", nullptr, 4, colour), -1);
	EXPECT_EQ(parse_list_to_ids("red", ids, 4, nullptr), -1);
}

struct counted_case {
	const char *list;
	int count_before;
	int result;
	int count_after;
	std::vector<int> ids; // starting from {0, 1, 77, 77}
};

TEST(ListParse, ToCountedIds)
{
	// A leading "+" appends after the current count; without it the count drops to 0 before the
	// items are parsed and stays 0 when "pink" fails. Appending moves the count only on success:
	// "+red,green,blue" at count 2 fills the last two entries, returns -2 and leaves the count at
	// 2. An empty list, or a count of 5 or -1, is refused with the count untouched.
	const counted_case cases[] = {
		{"+green", 1, 1, 2, {0, 1, 77, 77}},     {"+blue", 1, 1, 2, {0, 2, 77, 77}},
		{"green,blue", 2, 2, 2, {1, 2, 77, 77}}, {"+blue,cyan", 2, 2, 4, {0, 1, 2, 9}},
		{"+red", 4, -1, 4, {0, 1, 77, 77}},      {"+red,green,blue", 2, -2, 2, {0, 1, 0, 1}},
		{"pink", 3, -1, 0, {0, 1, 77, 77}},      {"+pink", 3, -1, 3, {0, 1, 77, 77}},
		{"red", 5, -1, 5, {0, 1, 77, 77}},       {"red", -1, -1, -1, {0, 1, 77, 77}},
		{"+", 1, -1, 1, {0, 1, 77, 77}},         {"", 1, -1, 1, {0, 1, 77, 77}},
	};
	for (const counted_case &c : cases) {
		SCOPED_TRACE(std::string("'") + c.list + "' count " + std::to_string(c.count_before));
		std::vector<int> ids = {0, 1, 77, 77};
		int count = c.count_before;
		EXPECT_EQ(without_allocation([&] {
				  return parse_list_to_counted_ids(c.list, ids.data(), ids.size(), &count, colour);
			  }),
			  c.result);
		EXPECT_EQ(count, c.count_after);
		EXPECT_EQ(ids, c.ids);
	}
	int count = 1;
	EXPECT_EQ(parse_list_to_counted_ids("red", nullptr, 4, nullptr, colour), -1);
	EXPECT_EQ(parse_list_to_counted_ids("+red", nullptr, 4, &count, colour), -1);
	EXPECT_EQ(count, 1);
	// Without "+" the count is reset before the null array is refused, so this call has to follow
	// the check for 1.
	EXPECT_EQ(parse_list_to_counted_ids("red", nullptr, 4, &count, colour), -1);
	EXPECT_EQ(count, 0);
}

// A zero length would give 0 and so set bit 0. "3,,4" expects -1 and 0x08, which shows that the
// parser refuses an empty item before asking.
int bit_number(const char *item, size_t length)
{
	int number = 0;
	for (size_t i = 0; i < length; i++) {
		if (item[i] < '0' || item[i] > '9')
			return -1;
		number = number * 10 + (item[i] - '0');
	}
	return number;
}

// A failure other than -1, to show that the parser returns the lookup's own negative value.
int always_minus_seven(const char *, size_t)
{
	return -7;
}

struct bits_case {
	const char *list;
	item_lookup lookup;
	int result;
	std::vector<unsigned char> bytes;
};

TEST(ListParse, ToBits)
{
	// Bit n lands in byte n / 8 at position n % 8, so 9 gives 0x02 in the second byte. Bits set
	// before a failing item stay: "2,3,x,5" leaves 0x04 | 0x08 = 0x0c.
	const bits_case cases[] = {
		{"", bit_number, 0, {0x00, 0x00, 0x00}},           {"0", bit_number, 0, {0x01, 0x00, 0x00}},
		{"1,3", bit_number, 0, {0x0a, 0x00, 0x00}},        {"0,7,8,15", bit_number, 0, {0x81, 0x81, 0x00}},
		{"9", bit_number, 0, {0x00, 0x02, 0x00}},          {"23,23", bit_number, 0, {0x00, 0x00, 0x80}},
		{"2,3,x,5", bit_number, -1, {0x0c, 0x00, 0x00}},   {"3,,4", bit_number, -1, {0x08, 0x00, 0x00}},
		{"3,", bit_number, -1, {0x00, 0x00, 0x00}},        {",3", bit_number, -1, {0x00, 0x00, 0x00}},
		{"1", always_minus_seven, -7, {0x00, 0x00, 0x00}},
	};
	for (const bits_case &c : cases) {
		SCOPED_TRACE(std::string("'") + c.list + "'");
		std::vector<unsigned char> bytes(3, 0);
		EXPECT_EQ(without_allocation([&] { return parse_list_to_bits(c.list, bytes.data(), c.lookup); }),
			  c.result);
		EXPECT_EQ(bytes, c.bytes);
	}
	unsigned char bytes[3] = {};
	EXPECT_EQ(parse_list_to_bits(nullptr, bytes, bit_number), -EINVAL);
	EXPECT_EQ(parse_list_to_bits("1", nullptr, bit_number), -EINVAL);
	EXPECT_EQ(parse_list_to_bits("1", bytes, nullptr), -EINVAL);
	EXPECT_EQ(bytes[0], 0);
}

int64_t mask_value(const char *item, size_t length)
{
	const std::string name(item, length);
	if (name == "a")
		return 0x1;
	if (name == "b")
		return 0x2;
	// Bit 32 would be lost if the value passed through a 32-bit int on its way to the mask.
	if (name == "c")
		return int64_t{1} << 32;
	if (name == "zero")
		return 0;
	if (name == "bad")
		return -3;
	if (name == "int-min")
		return INT_MIN;
	if (name == "huge-negative")
		return -(int64_t{1} << 40); // narrows to 0 as an int
	if (name == "odd-negative")
		return -(int64_t{1} << 40) + 5; // narrows to a positive int
	return -1;
}

struct mask_case {
	const char *list;
	int result;
	uint64_t mask; // starting from 0x10
};

TEST(ListParse, ToMask)
{
	// Values are ORed into the mask, so "b,a" turns 0x10 into 0x13. A negative value ends the list
	// but keeps the bits set so far.
	const mask_case cases[] = {
		{"", 0, 0x10},
		{"a,c", 0, 0x11 | uint64_t{1} << 32},
		{"b,a", 0, 0x13},
		{"zero", 0, 0x10},
		{"a,bad", -3, 0x11},
		{",a", -1, 0x10},
		{"a,unknown", -1, 0x11},
		{"int-min", INT_MIN, 0x10},
		// Negative values beyond an int stay failures.
		{"huge-negative", -1, 0x10},
		{"a,odd-negative", -1, 0x11},
	};
	for (const mask_case &c : cases) {
		SCOPED_TRACE(std::string("'") + c.list + "'");
		uint64_t mask = 0x10;
		EXPECT_EQ(without_allocation([&] { return parse_list_to_mask(c.list, &mask, mask_value); }), c.result);
		EXPECT_EQ(mask, c.mask);
	}
	uint64_t mask = 0x10;
	EXPECT_EQ(parse_list_to_mask(nullptr, &mask, mask_value), -EINVAL);
	EXPECT_EQ(parse_list_to_mask("a", nullptr, mask_value), -EINVAL);
	EXPECT_EQ(parse_list_to_mask("a", &mask, nullptr), -EINVAL);
	EXPECT_EQ(mask, 0x10u);
}

constexpr int unchanged = -12345;

struct range_case {
	const char *text;
	int result;
	int lower;
	int upper;
	int error = 0;
};

TEST(ListParse, IntRange)
{
	// A "-" where a number may start is its sign, and after a number it separates: "-3--1" runs
	// from -3 to -1. A missing lower bound takes the default 42. Text after a lone number is
	// ignored ("5x"), but after an upper bound it fails ("5:9x") with both bounds already written.
	// Bounds are not put in order, and a value beyond int is clamped to the nearer limit with
	// ERANGE.
	const range_case cases[] = {
		{nullptr, 0, unchanged, unchanged},
		{"5", 0, 5, 5},
		{"5:9", 0, 5, 9},
		{"5-9", 0, 5, 9},
		{"9:5", 0, 9, 5},
		{":9", 0, 42, 9},
		{"5:", 0, 5, 0},
		{"-3", 0, -3, -3},
		{"-3--1", 0, -3, -1},
		{"-3-1", 0, -3, 1},
		{"5--2", 0, 5, -2},
		{"5:-2", 0, 5, -2},
		{"5: 9", 0, 5, 9},
		{"+5:+9", 0, 5, 9},
		{"5x", 0, 5, 5},
		{"5 :9", 0, 5, 5},
		{"0x10", 0, 0, 0},
		{"012", 0, 12, 12},
		{"", -1, 0, 0},
		{"x", -1, 0, 0},
		{" :9", -1, 0, 0},
		{":", -1, 42, 0},
		{":9x", -1, 42, 9},
		{"5-", -1, 5, 0},
		{"5:x", -1, 5, 0},
		{"5:9x", -1, 5, 9},
		{"3:4:5", -1, 3, 4},
		{"2147483647:-2147483648", 0, INT_MAX, INT_MIN},
		{"99999999999999999999", -1, INT_MAX, INT_MAX, ERANGE},
		{"5:99999999999999999999", -1, 5, INT_MAX, ERANGE},
		// Beyond int but within long: refused, not wrapped round.
		{"4294967297", -1, INT_MAX, INT_MAX, ERANGE},
		{"1:-2147483649", -1, 1, INT_MIN, ERANGE},
		{":2147483648", -1, 42, INT_MAX, ERANGE},
	};
	for (const range_case &c : cases) {
		SCOPED_TRACE(c.text ? c.text : "(absent)");
		int lower = unchanged;
		int upper = unchanged;
		// Starting from a nonzero errno exposes a call that succeeds without clearing it.
		errno = c.text ? EINVAL : 0; // cleared by every call with a text
		EXPECT_EQ(without_allocation([&] { return parse_int_range(c.text, &lower, &upper, 42); }), c.result);
		EXPECT_EQ(lower, c.lower);
		EXPECT_EQ(upper, c.upper);
		EXPECT_EQ(errno, c.error);
	}
}

} // namespace
