// Digit test, bounded search, permission text and path comparison.
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "allocation_count.h"
#include "string_helpers.h"

namespace {

TEST(StringHelpers, IsAllDigits)
{
	// The last text exceeds the signed 64-bit maximum: it is judged by its characters, not by its
	// value.
	for (const char *yes : {"0", "007", "12345678901234567890"})
		EXPECT_EQ(without_allocation([&] { return is_all_digits(yes); }), 1) << yes;
	for (const char *no : {"", "+1", "-1", "1 ", " 1", "1.0", "0x10", "١"})
		EXPECT_EQ(without_allocation([&] { return is_all_digits(no); }), 0) << no;
	EXPECT_EQ(is_all_digits(nullptr), 0);
}

struct find_case {
	int character;
	size_t limit;
	long offset; // -1: not found
};

TEST(StringHelpers, FindCharWithin)
{
	const char *text = "abc";
	// The limit counts the bytes that may be looked at, so 'c' at offset 2 needs a limit of 3. The
	// terminator is no match, not even with limit 4, which covers it. Only the low byte of the
	// character counts: 'a' + 256 is found as 'a'.
	const find_case cases[] = {
		{'b', 3, 1},   {'b', 1, -1},   {'c', 10, 2},  {'c', 3, 2},  {'c', 2, -1},
		{'d', 10, -1}, {'\0', 10, -1}, {'\0', 4, -1}, {'a', 0, -1}, {'a' + 256, 3, 0},
	};
	for (const find_case &c : cases) {
		SCOPED_TRACE(std::to_string(c.character) + " limit " + std::to_string(c.limit));
		const char *found = without_allocation([&] { return find_char_within(text, c.limit, c.character); });
		EXPECT_EQ(found ? found - text : -1, c.offset);
	}
	EXPECT_EQ(find_char_within(nullptr, 0, 'a'), nullptr);
}

// The search never reads past the terminator: the text ends right before an unmapped page.
TEST(StringHelpers, FindCharWithinStopsAtTheTerminator)
{
	const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
	char *pages = static_cast<char *>(
		mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
	ASSERT_NE(pages, MAP_FAILED);
	ASSERT_EQ(mprotect(pages + page, page, PROT_NONE), 0);
	// With 4096-byte pages the four bytes sit at 4092 to 4095, the terminator last; a read one
	// byte further hits the protected page and faults.
	char *text = pages + page - 4;
	memcpy(text, "abc", 4);
	EXPECT_EQ(find_char_within(text, 1000, 'd'), nullptr);
	EXPECT_EQ(find_char_within(text, 1000, 'c'), text + 2);
	munmap(pages, 2 * page);
}

struct mode_case {
	mode_t mode;
	const char *text;
};

TEST(StringHelpers, ModeToPermString)
{
	// The modes are octal: in 0104755, 0100000 is the file type, 04000 set-user-ID and 0755 the
	// permissions. A special bit takes the place of the x, in lower case when execute is set as
	// well and in upper case when it isn't, as in "-rwSr-Sr--".
	const mode_case cases[] = {
		{040755, "drwxr-xr-x"},
		{0100644, "-rw-r--r--"},
		{0120777, "lrwxrwxrwx"},
		{0104755, "-rwsr-xr-x"},
		{0102755, "-rwxr-sr-x"},
		{0106644, "-rwSr-Sr--"},
		{041777, "drwxrwxrwt"},
		{041776, "drwxrwxrwT"},
		{020620, "crw--w----"},
		{060660, "brw-rw----"},
		{0140755, "srwxr-xr-x"},
		{010644, "prw-r--r--"},
		{0100000, "----------"},
		{0107777, "-rwsrwsrwt"},
		{0107000, "---S--S--T"},
		// A type none of the seven kinds is: '?' rather than whatever the buffer held.
		{0170755, "?rwxr-xr-x"},
		{0755, "?rwxr-xr-x"},
	};
	for (const mode_case &c : cases) {
		SCOPED_TRACE(c.text);
		// Eleven bytes are due, ten characters and the terminator; the twelfth is a guard that
		// must keep its '#'.
		char buffer[12];
		memset(buffer, '#', sizeof buffer);
		EXPECT_EQ(allocations_during([&] { mode_to_perm_string(c.mode, buffer); }), 0U);
		EXPECT_EQ(std::string(buffer, 11), std::string(c.text, 11));
		EXPECT_EQ(buffer[11], '#') << "wrote past the eleven bytes";
	}
}

struct paths_case {
	const char *a;
	const char *b;
	int equal;
};

TEST(StringHelpers, PathsEqualIgnoringTrailingSlash)
{
	// At most one trailing slash is ignored on each side, so "/usr//" reduces to "/usr/" and
	// differs from "/usr". Paths are compared as text, and null equals null but not the empty
	// text.
	const paths_case cases[] = {
		{"/usr", "/usr/", 1},  {"/usr/", "/usr/", 1}, {"/usr//", "/usr", 0}, {"/usr//", "/usr/", 0},
		{"", "/", 1},          {"/", "/", 1},         {"//", "/", 0},        {"abc", "abd", 0},
		{"/usr", "/usr/.", 0}, {"/usr", "/USR", 0},   {"a//b", "a/b", 0},    {nullptr, "", 0},
		{nullptr, nullptr, 1}, {"", "", 1},
	};
	for (const paths_case &c : cases) {
		SCOPED_TRACE(std::string(c.a ? c.a : "(null)") + " ~ " + (c.b ? c.b : "(null)"));
		EXPECT_EQ(without_allocation([&] { return paths_equal_ignoring_trailing_slash(c.a, c.b); }), c.equal);
		EXPECT_EQ(paths_equal_ignoring_trailing_slash(c.b, c.a), c.equal) << "in the other order";
	}
}

} // namespace
