// parse_int_range against a separate reading of the forms N, N:M, :M, N: and N-M.
#include <cctype>
#include <cerrno>
#include <climits>

#include "fuzz_support.h"
#include "list_parse.h"

namespace {

struct bound {
	bool read = false; // digits were read
	bool fits = true;  // within int
	int value = 0;     // saturated
	const char *end;
};

// Reads white space, one sign and digits by hand. Without digits, end goes back to text, so
// skipped blanks and a sign do not count as read, and value is 0 with fits true.
bound read_bound(const char *text)
{
	bound b;
	const char *p = text;
	while (isspace(static_cast<unsigned char>(*p)))
		p++;
	bool negative = false;
	if (*p == '+' || *p == '-')
		negative = *p++ == '-';
	__int128 value = 0;
	const char *digits = p;
	for (; *p >= '0' && *p <= '9'; p++) {
		// Past 2^80 the value stops growing, so it cannot overflow 128 bits and stays far outside
		// int; the loop still consumes the remaining digits, so end is right.
		if (value < (__int128{1} << 80))
			value = value * 10 + (*p - '0');
	}
	if (negative)
		value = -value;
	b.read = p != digits;
	b.end = b.read ? p : text;
	b.fits = value >= INT_MIN && value <= INT_MAX;
	b.value = value > INT_MAX ? INT_MAX : value < INT_MIN ? INT_MIN : static_cast<int>(value);
	return b;
}

struct range {
	int result, lower, upper, error;
};

range expected_range(const char *text)
{
	range r{0, 42, 42, 0};
	// Stores the saturated bound even when the result is -1, because the parser must leave what it
	// read so far.
	const auto second = [&](const char *from, int &target) {
		const bound b = read_bound(from);
		target = b.value;
		r.error = b.fits ? 0 : ERANGE;
		r.result = b.read && b.fits && *b.end == '\0' ? 0 : -1;
	};
	if (*text == ':') {
		second(text + 1, r.upper);
		return r;
	}
	const bound first = read_bound(text);
	r.lower = r.upper = first.value;
	if (!first.read || !first.fits) {
		r.error = first.fits ? 0 : ERANGE;
		r.result = -1;
	} else if (first.end[0] == ':' && first.end[1] == '\0') {
		r.upper = 0;
	} else if (first.end[0] == ':' || first.end[0] == '-') {
		// Steps over the separator, so "5-9" gives 5 and 9, while "5--9" gives 5 and -9.
		second(first.end + 1, r.upper);
	}
	return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size)
{
	const fuzz_text input(data, size);
	// Differs from the default 42, so a bound that the parser fails to write shows up.
	int lower = -7, upper = -7;
	// The expected errno is 0 or ERANGE, so a parser that leaves the old value in place fails the
	// check.
	errno = EINVAL;
	const int result = parse_int_range(input.text, &lower, &upper, 42);
	const int error = errno;
	const range expected = expected_range(input.text);
	FUZZ_CHECK(result == 0 || result == -1);
	FUZZ_CHECK(result == expected.result);
	FUZZ_CHECK(lower == expected.lower);
	FUZZ_CHECK(upper == expected.upper);
	FUZZ_CHECK(error == expected.error);
	return 0;
}
