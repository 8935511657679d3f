// Number, size, list and string helpers of the shared library.
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <err.h>

#include "strict_number.h"

void exit_bad_number(const char *text, const char *message)
{
	const char *shown = text ? text : "(null)";

	if (errno != 0)
		err(EXIT_FAILURE, "%s: '%s'", message, shown);
	errx(EXIT_FAILURE, "%s: '%s'", message, shown);
}

// The whole-text check shared by the members that call a libc conversion themselves.
// An empty text is refused before errno is cleared, so the report carries what the caller
// left in errno.
template <typename Number, typename Convert>
static Number convert_whole_text(const char *text, const char *message, Convert convert)
{
	char *end = nullptr;

	if (!text || *text == '\0')
		exit_bad_number(text, message);
	errno = 0;
	const Number value = convert(text, &end);
	if (errno != 0 || end == text || (end && *end != '\0'))
		exit_bad_number(text, message);
	return value;
}

unsigned long text_to_ulong_or_exit(const char *text, const char *message)
{
	return convert_whole_text<unsigned long>(
		text, message, [](const char *t, char **end) { return strtoul(t, end, 10); });
}

long text_to_long_or_exit(const char *text, const char *message)
{
	return convert_whole_text<long>(
		text, message, [](const char *t, char **end) { return strtol(t, end, 10); });
}

intmax_t text_to_int64_or_exit(const char *text, const char *message)
{
	return convert_whole_text<intmax_t>(
		text, message, [](const char *t, char **end) { return strtoimax(t, end, 10); });
}

uintmax_t text_to_uint64_or_exit(const char *text, const char *message)
{
	return convert_whole_text<uintmax_t>(
		text, message, [](const char *t, char **end) { return strtoumax(t, end, 10); });
}

double text_to_double_or_exit(const char *text, const char *message)
{
	return convert_whole_text<double>(
		text, message, [](const char *t, char **end) { return strtod(t, end); });
}

// The range tests run after a successful wider conversion, which left errno 0, so a value
// out of range is reported without system text.
int32_t text_to_int32_or_exit(const char *text, const char *message)
{
	const intmax_t value = text_to_int64_or_exit(text, message);

	if (value < INT32_MIN || value > INT32_MAX)
		exit_bad_number(text, message);
	return static_cast<int32_t>(value);
}

int16_t text_to_int16_or_exit(const char *text, const char *message)
{
	const int32_t value = text_to_int32_or_exit(text, message);

	if (value < INT16_MIN || value > INT16_MAX)
		exit_bad_number(text, message);
	return static_cast<int16_t>(value);
}

uint32_t text_to_uint32_or_exit(const char *text, const char *message)
{
	const uintmax_t value = text_to_uint64_or_exit(text, message);

	if (value > UINT32_MAX)
		exit_bad_number(text, message);
	return static_cast<uint32_t>(value);
}

uint16_t text_to_uint16_or_exit(const char *text, const char *message)
{
	const uint32_t value = text_to_uint32_or_exit(text, message);

	if (value > UINT16_MAX)
		exit_bad_number(text, message);
	return static_cast<uint16_t>(value);
}

void text_to_timeval_or_exit(const char *text, struct timeval *result, const char *message)
{
	// 2^63 as a double: the first value whose whole part no longer fits int64_t.
	constexpr double int64_limit = 9223372036854775808.0;
	const double value = text_to_double_or_exit(text, message);

	if (value != value) {
		result->tv_sec = 0;
		result->tv_usec = 0;
	} else if (value >= int64_limit || value < -int64_limit) {
		result->tv_sec = value > 0 ? INT64_MAX : INT64_MIN;
		result->tv_usec = 0;
	} else {
		const int64_t seconds = static_cast<int64_t>(value);
		result->tv_sec = seconds;
		result->tv_usec = static_cast<suseconds_t>((value - static_cast<double>(seconds)) * 1000000.0);
	}
}
