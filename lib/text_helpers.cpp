// The string and number helpers of the shared library, one part for each header, in the
// order strict_number.h, size_string.h, list_parse.h, string_helpers.h.
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <sys/stat.h>

#include "list_parse.h"
#include "size_string.h"
#include "strict_number.h"
#include "string_helpers.h"
#include "translate.h"

// strict_number.h: whole-text conversions that end the process on bad input.

void exit_bad_number(const char *text, const char *message)
{
	const char *shown = text ? text : "(null)";

	// The system's text is looked up in the caller's locale.
	prepare_messages();
	if (errno != 0)
		err(EXIT_FAILURE, "%s: '%s'", message, shown);
	errx(EXIT_FAILURE, "%s: '%s'", message, shown);
}

// Converts the whole text, leaving errno as the conversion left it; false on any fault. An
// empty text is refused before errno is cleared, so a report carries what the caller left.
template <typename Number, typename Convert>
static bool read_whole_text(const char *text, Number &value, Convert convert)
{
	char *end = nullptr;

	if (!text || *text == '\0')
		return false;
	errno = 0;
	value = convert(text, &end);
	return errno == 0 && end != text && (!end || *end == '\0');
}

// Whether text, after white space, starts with a minus sign, which the unsigned libc
// conversions would read as a negation in their own width.
static bool has_minus_sign(const char *text)
{
	while (isspace(static_cast<unsigned char>(*text)))
		text++;
	return *text == '-';
}

// The whole-text check shared by the members that call a libc conversion themselves.
template <typename Number, typename Convert>
static Number convert_whole_text(const char *text, const char *message, Convert convert)
{
	Number value{};

	if (!read_whole_text(text, value, convert))
		exit_bad_number(text, message);
	return value;
}

unsigned long text_to_ulong_or_exit(const char *text, const char *message)
{
	return convert_whole_text<unsigned long>(text, message,
						 [](const char *t, char **end) { return strtoul(t, end, 10); });
}

long text_to_long_or_exit(const char *text, const char *message)
{
	return convert_whole_text<long>(text, message, [](const char *t, char **end) { return strtol(t, end, 10); });
}

intmax_t text_to_int64_or_exit(const char *text, const char *message)
{
	return convert_whole_text<intmax_t>(text, message,
					    [](const char *t, char **end) { return strtoimax(t, end, 10); });
}

uintmax_t text_to_uint64_or_exit(const char *text, const char *message)
{
	return convert_whole_text<uintmax_t>(text, message,
					     [](const char *t, char **end) { return strtoumax(t, end, 10); });
}

double text_to_double_or_exit(const char *text, const char *message)
{
	return convert_whole_text<double>(text, message, [](const char *t, char **end) { return strtod(t, end); });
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

uint32_t text_to_id_or_exit(const char *text, const char *msgid)
{
	uintmax_t value = 0;

	errno = 0;
	if (!text || has_minus_sign(text) ||
	    !read_whole_text(text, value, [](const char *t, char **end) { return strtoumax(t, end, 10); }) ||
	    value > UINT32_MAX)
		exit_bad_number(text, _(msgid));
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

// size_string.h: sizes such as "4KiB" read, byte counts formatted.

// The power that a unit letter stands for, or 0 for no unit letter.
static int32_t unit_power(char letter)
{
	switch (letter) {
	case 'K':
	case 'k':
		return 1;
	case 'M':
	case 'm':
		return 2;
	case 'G':
	case 'g':
		return 3;
	case 'T':
	case 't':
		return 4;
	case 'P':
	case 'p':
		return 5;
	case 'E':
	case 'e':
		return 6;
	case 'Z':
	case 'z':
		return 7;
	case 'Y':
	case 'y':
		return 8;
	default:
		return 0;
	}
}

// Reads a text that starts with a digit from 1 to 9, the usual case, as strtoumax would, but
// without its generality. False, with nothing read, for any other text and on overflow:
// strtoumax then reads it and reports what it finds.
static bool read_decimal_digits(const char *text, uint64_t *number, char **end)
{
	uint64_t value = 0;
	const char *at = text;

	if (*at < '1' || *at > '9')
		return false;
	for (; *at >= '0' && *at <= '9'; at++) {
		if (__builtin_mul_overflow(value, 10, &value) ||
		    __builtin_add_overflow(value, static_cast<uint64_t>(*at - '0'), &value))
			return false;
	}
	*number = value;
	*end = const_cast<char *>(at);
	return true;
}

int size_string_decode(const char *text, uint64_t *result, int32_t *power)
{
	*result = 0;
	if (!text || *text == '\0')
		return -1;
	// A leading digit, the usual case, needs no look for a sign.
	if (static_cast<unsigned char>(*text - '0') > 9 && has_minus_sign(text))
		return -1;

	char *end = nullptr;
	uint64_t number;
	errno = 0;
	if (!read_decimal_digits(text, &number, &end))
		number = strtoumax(text, &end, 0);
	if (end == text || ((number == 0 || number == UINT64_MAX) && errno != 0))
		return -1;
	if (*end == '\0') {
		*result = number;
		return 0;
	}

	const int32_t unit = unit_power(*end);
	const char *suffix = end + 1;
	const bool binary = suffix[0] == '\0' || (suffix[0] == 'i' && suffix[1] == 'B' && suffix[2] == '\0');
	const bool decimal = suffix[0] == 'B' && suffix[1] == '\0';
	if (unit == 0 || !(binary || decimal))
		return -1;

	const uint64_t base = binary ? 1024 : 1000;
	const uint64_t limit = binary ? UINT64_MAX / 1024 : UINT64_MAX / 1000;
	int code = 0;
	for (int32_t step = 0; step < unit; step++) {
		if (number > limit) {
			code = -2;
			break;
		}
		number *= base;
	}
	if (power)
		*power = unit;
	*result = number;
	return code;
}

int size_string_value(const char *text, uint64_t *result)
{
	return size_string_decode(text, result, nullptr);
}

uint64_t size_string_to_u64_or_exit(const char *text, const char *message)
{
	uint64_t value;

	if (size_string_decode(text, &value, nullptr) != 0)
		exit_bad_number(text, message);
	return value;
}

static const char *locale_decimal_point()
{
	const char *point = localeconv()->decimal_point;
	return point && *point ? point : ".";
}

char *bytes_to_size_string(int flags, uint64_t bytes)
{
	char unit[5]; // space, letter, "iB", NUL
	size_t length = 0;
	int shift = 0;
	char text[32];

	if (flags & size_flag_space)
		unit[length++] = ' ';
	while (shift < 60 && bytes >> shift >= 1024)
		shift += 10;
	unit[length++] = "BKMGTPE"[shift / 10];
	if (shift != 0 && (flags & size_flag_binary_suffix)) {
		unit[length++] = 'i';
		unit[length++] = 'B';
	}
	unit[length] = '\0';

	// At most 16 after the carry, so the integer part always fits an int.
	int integer = static_cast<int>(bytes >> shift);
	const uint64_t remainder = shift ? bytes & ((uint64_t{1} << shift) - 1) : 0;
	// The top ten bits of the remainder, read as thousandths and rounded to a tenth.
	const int digit = remainder ? static_cast<int>(((remainder >> (shift - 10)) + 50) / 100) : 0;

	if (digit == 10)
		integer++;
	if (digit == 0 || digit == 10)
		snprintf(text, sizeof text, "%d%s", integer, unit);
	else
		snprintf(text, sizeof text, "%d%s%jd%s", integer, locale_decimal_point(), static_cast<intmax_t>(digit),
			 unit);
	return strdup(text);
}

// list_parse.h: comma-separated lists into ids, bits or a mask; ranges.

// Calls visit(item, length, last) for each item of a non-empty list, in order. Returns 0
// after the last item, -1 at an empty item, or the first non-zero result of visit.
template <typename Visit>
static int walk_items(const char *list, Visit visit)
{
	const char *item = list;

	for (const char *at = list;; at++) {
		const bool last = *at == '\0';
		// A comma that ends the list belongs to the last item.
		if (!last && !(*at == ',' && at[1] != '\0'))
			continue;
		const size_t length = static_cast<size_t>(at - item);
		if (length == 0)
			return -1;
		if (const int result = visit(item, length, last))
			return result;
		if (last)
			return 0;
		item = at + 1;
	}
}

int parse_list_to_ids(const char *list, int *ids, size_t capacity, item_lookup lookup)
{
	size_t stored = 0;

	if (!list || *list == '\0' || !lookup || !ids || capacity == 0)
		return -1;
	const int result = walk_items(list, [&](const char *item, size_t length, bool last) {
		const int id = lookup(item, length);
		if (id == -1)
			return -1;
		ids[stored++] = id;
		// Another item follows, and there is no room for it.
		return !last && stored == capacity ? -2 : 0;
	});
	return result != 0 ? result : static_cast<int>(stored);
}

int parse_list_to_counted_ids(const char *list, int *ids, size_t capacity, int *count, item_lookup lookup)
{
	int result;

	if (!list || *list == '\0' || !count || *count < 0 || static_cast<size_t>(*count) > capacity)
		return -1;
	if (*list == '+') {
		const size_t used = static_cast<size_t>(*count);
		result = parse_list_to_ids(list + 1, ids ? ids + used : nullptr, capacity - used, lookup);
	} else {
		*count = 0;
		result = parse_list_to_ids(list, ids, capacity, lookup);
	}
	if (result > 0)
		*count += result;
	return result;
}

int parse_list_to_bits(const char *list, unsigned char *bits, item_lookup lookup)
{
	if (!list || !bits || !lookup)
		return -EINVAL;
	if (*list == '\0')
		return 0;
	return walk_items(list, [&](const char *item, size_t length, bool) {
		const int number = lookup(item, length);
		if (number < 0)
			return number;
		bits[number >> 3] = static_cast<unsigned char>(bits[number >> 3] | 1U << (number & 7));
		return 0;
	});
}

int parse_list_to_mask(const char *list, uint64_t *mask, mask_item_lookup lookup)
{
	if (!list || !mask || !lookup)
		return -EINVAL;
	if (*list == '\0')
		return 0;
	return walk_items(list, [&](const char *item, size_t length, bool) {
		const int64_t value = lookup(item, length);
		if (value < 0)
			return value >= INT_MIN ? static_cast<int>(value) : -1;
		*mask |= static_cast<uint64_t>(value);
		return 0;
	});
}

// Reads one bound as strtol does, saturated to int. True when digits were read and the value
// fits an int; *end is where reading stopped.
static bool read_bound(const char *text, char **end, int *bound)
{
	errno = 0;
	long value = strtol(text, end, 10);
	if (value > INT_MAX || value < INT_MIN) {
		value = value > 0 ? INT_MAX : INT_MIN;
		errno = ERANGE;
	}
	*bound = static_cast<int>(value);
	return errno == 0 && *end != text;
}

int parse_int_range(const char *text, int *lower, int *upper, int default_value)
{
	char *end;

	if (!text)
		return 0;
	*lower = default_value;
	*upper = default_value;
	errno = 0;
	if (*text == ':')
		return read_bound(text + 1, &end, upper) && *end == '\0' ? 0 : -1;

	const bool first_read = read_bound(text, &end, lower);
	*upper = *lower;
	if (!first_read)
		return -1;
	if (*end == ':' && end[1] == '\0') {
		*upper = 0;
		return 0;
	}
	if (*end == ':' || *end == '-')
		return read_bound(end + 1, &end, upper) && *end == '\0' ? 0 : -1;
	return 0;
}

// string_helpers.h: small string helpers and the file-mode string.

int is_all_digits(const char *text)
{
	if (!text || *text == '\0')
		return 0;
	for (; *text; text++) {
		if (!isdigit(static_cast<unsigned char>(*text)))
			return 0;
	}
	return 1;
}

const char *find_char_within(const char *text, size_t limit, int character)
{
	for (size_t i = 0; i < limit && text[i] != '\0'; i++) {
		if (text[i] == static_cast<char>(character))
			return text + i;
	}
	return nullptr;
}

static char file_type_letter(mode_t mode)
{
	switch (mode & S_IFMT) {
	case S_IFDIR:
		return 'd';
	case S_IFLNK:
		return 'l';
	case S_IFCHR:
		return 'c';
	case S_IFBLK:
		return 'b';
	case S_IFSOCK:
		return 's';
	case S_IFIFO:
		return 'p';
	case S_IFREG:
		return '-';
	default:
		return '?';
	}
}

// The execute position of one class: x or -, or the special bit's letter, lower case when the
// execute bit is also set.
static char execute_letter(mode_t mode, mode_t execute_bit, mode_t special_bit, char special)
{
	if (mode & special_bit)
		return (mode & execute_bit) ? special : static_cast<char>(toupper(special));
	return (mode & execute_bit) ? 'x' : '-';
}

void mode_to_perm_string(mode_t mode, char *buffer)
{
	buffer[0] = file_type_letter(mode);
	buffer[1] = mode & S_IRUSR ? 'r' : '-';
	buffer[2] = mode & S_IWUSR ? 'w' : '-';
	buffer[3] = execute_letter(mode, S_IXUSR, S_ISUID, 's');
	buffer[4] = mode & S_IRGRP ? 'r' : '-';
	buffer[5] = mode & S_IWGRP ? 'w' : '-';
	buffer[6] = execute_letter(mode, S_IXGRP, S_ISGID, 's');
	buffer[7] = mode & S_IROTH ? 'r' : '-';
	buffer[8] = mode & S_IWOTH ? 'w' : '-';
	buffer[9] = execute_letter(mode, S_IXOTH, S_ISVTX, 't');
	buffer[10] = '\0';
}

// The length of path without one trailing '/'.
static size_t length_without_trailing_slash(const char *path)
{
	const size_t length = strlen(path);
	return length > 0 && path[length - 1] == '/' ? length - 1 : length;
}

int paths_equal_ignoring_trailing_slash(const char *a, const char *b)
{
	if (!a || !b)
		return !a && !b;
	if (strcmp(a, b) == 0)
		return 1;
	const size_t length = length_without_trailing_slash(a);
	return length == length_without_trailing_slash(b) && strncmp(a, b, length) == 0;
}
