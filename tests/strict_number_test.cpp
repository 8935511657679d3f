// The strict conversions: values, both report forms and the range edges, each case in a
// child process so that a report and its exit status are seen exactly as a caller sees them.
#include <cerrno>
#include <cinttypes>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "locale_fixture.h"
#include "spawn.h"
#include "strict_number.h"
#include "test_support.h"

namespace {

constexpr const char *msg = "bad value";

// Converts text with the named member and prints the result on standard output.
void convert_and_print(const std::string &member, const char *text)
{
	// The conversion is printf's argument: a refused text exits inside it, before printf can write
	// anything.
	if (member == "ulong")
		printf("%lu", text_to_ulong_or_exit(text, msg));
	else if (member == "long")
		printf("%ld", text_to_long_or_exit(text, msg));
	else if (member == "int64")
		printf("%jd", text_to_int64_or_exit(text, msg));
	else if (member == "int32")
		printf("%" PRId32, text_to_int32_or_exit(text, msg));
	else if (member == "int16")
		printf("%" PRId16, text_to_int16_or_exit(text, msg));
	else if (member == "uint64")
		printf("%ju", text_to_uint64_or_exit(text, msg));
	else if (member == "uint32")
		printf("%" PRIu32, text_to_uint32_or_exit(text, msg));
	else if (member == "uint16")
		printf("%" PRIu16, text_to_uint16_or_exit(text, msg));
	else if (member == "double")
		printf("%.17g", text_to_double_or_exit(text, msg));
	else if (member == "timeval") {
		// This one fills a struct, so seconds and microseconds are printed separately, each with
		// its own sign.
		timeval tv{};
		text_to_timeval_or_exit(text, &tv, msg);
		printf("%jd %jd", static_cast<intmax_t>(tv.tv_sec), static_cast<intmax_t>(tv.tv_usec));
	} else
		abort();
}

// Three kinds of row: a value means success; a null value with a report means exactly that report;
// both null means a report that ends in the system's text for errno.
struct conversion_case {
	const char *member;
	const char *text;   // nullptr: absent
	const char *value;  // expected standard output; nullptr when the text is refused
	const char *report; // expected standard error after "lib: "
	// errno as the conversion finds it, set in the child just before the call.
	int entry_errno = 0;
};

// Copied at once, since a later strerror call may overwrite the text it returned earlier.
const std::string range_error = strerror(ERANGE);
const std::string no_entry = strerror(ENOENT);

// Range failures come in two forms. 2147483648 fits the 64-bit parse and fails int32's own limits,
// so no system text follows; 9223372036854775808 overflows the parse itself and brings ERANGE's
// text. "-1" wraps for ulong to 18446744073709551615, while uint32 and uint16 refuse it. A timeval
// drops what is below a microsecond: 1.001 - 1 is slightly less than 0.001 in a double, hence 999
// and not 1000. 1e30 is clamped to the largest second count, and nan becomes 0.
const conversion_case cases[] = {
	{"ulong", "42", "42", nullptr},
	{"ulong", "  +42", "42", nullptr},
	{"ulong", "42 ", nullptr, "bad value: '42 '\n"},
	{"ulong", "12abc", nullptr, "bad value: '12abc'\n"},
	{"ulong", "abc", nullptr, "bad value: 'abc'\n"},
	{"ulong", "   ", nullptr, "bad value: '   '\n"},
	{"ulong", "0x10", nullptr, "bad value: '0x10'\n"},
	{"ulong", "", nullptr, "bad value: ''\n"},
	{"ulong", nullptr, nullptr, "bad value: '(null)'\n"},
	{"ulong", "", nullptr, nullptr, ENOENT}, // report checked below: stale errno shows
	{"ulong", "18446744073709551615", "18446744073709551615", nullptr},
	{"ulong", "-1", "18446744073709551615", nullptr},
	{"ulong", "18446744073709551616", nullptr, nullptr},
	{"long", "-9223372036854775808", "-9223372036854775808", nullptr},
	{"long", "9223372036854775808", nullptr, nullptr},
	{"int64", "9223372036854775807", "9223372036854775807", nullptr},
	{"int64", "-9223372036854775809", nullptr, nullptr},
	{"uint64", "18446744073709551615", "18446744073709551615", nullptr},
	{"uint64", "18446744073709551616", nullptr, nullptr},
	{"int32", "-2147483648", "-2147483648", nullptr},
	{"int32", "2147483647", "2147483647", nullptr},
	{"int32", "2147483648", nullptr, "bad value: '2147483648'\n"},
	{"int32", "9223372036854775808", nullptr, nullptr},
	{"int16", "-32768", "-32768", nullptr},
	{"int16", "32767", "32767", nullptr},
	{"int16", "32768", nullptr, "bad value: '32768'\n"},
	{"int16", "-32769", nullptr, "bad value: '-32769'\n"},
	{"uint32", "4294967295", "4294967295", nullptr},
	{"uint32", "4294967296", nullptr, "bad value: '4294967296'\n"},
	{"uint32", "-1", nullptr, "bad value: '-1'\n"},
	{"uint16", "65535", "65535", nullptr},
	{"uint16", "65536", nullptr, "bad value: '65536'\n"},
	{"uint16", "-1", nullptr, "bad value: '-1'\n"},
	{"double", "2.5", "2.5", nullptr},
	{"double", "0x1p4", "16", nullptr},
	{"double", "1e999", nullptr, nullptr},
	{"double", "1.5x", nullptr, "bad value: '1.5x'\n"},
	{"timeval", "2.5", "2 500000", nullptr},
	{"timeval", "-1.5", "-1 -500000", nullptr},
	{"timeval", "-0.25", "0 -250000", nullptr},
	{"timeval", "1.001", "1 999", nullptr},
	{"timeval", "1.000001", "1 0", nullptr},
	{"timeval", "0.000001", "0 1", nullptr},
	{"timeval", "1e30", "9223372036854775807 0", nullptr},
	{"timeval", "nan", "0 0", nullptr},
	{"timeval", "x", nullptr, "bad value: 'x'\n"},
};

// Reports that the case table leaves as nullptr carry the system's text for errno.
std::string expected_report(const conversion_case &c)
{
	// A report written in the table lacks only the program name in front.
	if (c.report)
		return std::string("lib: ") + c.report;
	const std::string shown = c.text ? c.text : "(null)";
	// Any nonzero entry_errno selects ENOENT's text, which fits the one row that sets it; another
	// errno value in the table would need its own text here.
	const std::string reason = c.entry_errno ? no_entry : range_error;
	return "lib: bad value: '" + shown + "': " + reason + "\n";
}

TEST(StrictNumber, ConvertsOrReportsExactly)
{
	for (const conversion_case &c : cases) {
		SCOPED_TRACE(std::string(c.member) + " '" + (c.text ? c.text : "(null)") + "'");
		// Each conversion gets a fresh process, because a refused text ends the process it runs
		// in.
		const spawn_result r = run_in_child([&] {
			errno = c.entry_errno;
			convert_and_print(c.member, c.text);
		});
		if (c.value) {
			EXPECT_EQ(r.out, c.value);
			EXPECT_EQ(r.err, "");
			EXPECT_EQ(describe_status(r.status), "exit 0");
		} else {
			EXPECT_EQ(r.out, "");
			EXPECT_EQ(r.err, expected_report(c));
			EXPECT_EQ(describe_status(r.status), "exit 1");
		}
	}
}

// The report's exit runs the caller's exit hooks (the command's stream check relies on it).
TEST(StrictNumber, ReportRunsExitHooks)
{
	const spawn_result r = run_in_child([] {
		// Registered in the child only, so the hook cannot fire in the test program itself. Its
		// captured output shows that the report ends in exit, which runs hooks and then flushes
		// standard output; _exit would do neither.
		atexit([] { fputs("hook ran\n", stdout); });
		text_to_int32_or_exit("x", msg);
	});
	EXPECT_EQ(r.out, "hook ran\n");
	EXPECT_EQ(describe_status(r.status), "exit 1");
}

} // namespace

namespace {

TEST(StrictNumber, DoubleReadsTheLocaleDecimalSeparator)
{
	REQUIRE_GERMAN_LOCALE(dir);
	// Each call enters the locale in a new child, so the test program's own locale stays as it
	// was.
	const auto in_german = [&](const char *text) {
		return run_in_child([&] {
			enter_german_locale(dir);
			timeval tv{};
			text_to_timeval_or_exit(text, &tv, msg);
			printf("%jd %jd", static_cast<intmax_t>(tv.tv_sec), static_cast<intmax_t>(tv.tv_usec));
		});
	};
	const spawn_result comma = in_german("2,5");
	EXPECT_EQ(comma.out, "2 500000");
	// With the comma as separator, parsing stops at the point after "2", and the leftover ".5"
	// makes the text refused.
	const spawn_result point = in_german("2.5");
	EXPECT_EQ(point.err, "lib: bad value: '2.5'\n");
	EXPECT_EQ(describe_status(point.status), "exit 1");
}

} // namespace
