// Sizes as people type and read them: a number with an optional unit letter.
//
// Unit letters K M G T P E Z Y (either case) stand for powers 1 to 8 of a base: 1024 when the
// letter stands alone or is followed by "iB", 1000 when followed by "B". Nothing else may
// follow the letter.
#pragma once

#include <cstdint>

// Formatter flags.
constexpr int size_flag_binary_suffix = 1; // "iB" after the unit letter ("1KiB")
constexpr int size_flag_space = 2;         // a space between number and unit ("1 K")

// Reads text (0x prefix hexadecimal, leading 0 octal, else decimal; leading white space and
// one '+' allowed, '-' refused) into *result, which gets 0 first whatever happens.
// Returns 0 on success; -1 when the text is no size (*result 0, *power untouched); -2 when
// the scaled value does not fit 64 bits (*result holds the number multiplied by the base as
// often as still fitted). *power, when power is given, gets the unit's power on 0 and -2
// (not written for a number without unit). Prints nothing; allocates nothing; changes
// errno only through the conversion (ERANGE for digits beyond 64 bits).
int size_string_decode(const char *text, uint64_t *result, int32_t *power);

// size_string_decode without the power.
int size_string_value(const char *text, uint64_t *result);

// Returns the size read from text, or ends the process with status 1 after
// "<message>: '<text>'" on standard error (with errno's text when errno is non-zero).
uint64_t size_string_to_u64_or_exit(const char *text, const char *message);

// Formats bytes with one binary unit letter (B K M G T P E) and at most one decimal digit,
// in thousandths of the unit rounded to the nearest tenth (1536 gives "1.5K"); the locale's
// decimal point. Returns a new text that the caller frees, or null when out of memory.
char *bytes_to_size_string(int flags, uint64_t bytes);
