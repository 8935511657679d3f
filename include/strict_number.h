// Strict conversions of a whole text to a number.
//
// Every member reads the whole text, in base 10, as one number of its type and returns it;
// on any fault it ends the process with status 1 after one line on standard error,
// "<program>: <message>: '<text>'", with ": <system error text>" appended when errno is
// non-zero at that moment (an out-of-range conversion sets ERANGE). Leading white space and
// one sign are accepted as libc reads them; anything after the number, trailing blanks
// included, is refused. The unsigned members read "-1" as their largest value, as libc does.
// An absent text is shown as (null). The message is printed as given: translating it is the
// caller's business. A narrower member reports what its wider member finds exactly as the
// wider member does, and its own range failure without system text.
#pragma once

#include <cstdint>
#include <sys/time.h>

unsigned long text_to_ulong_or_exit(const char *text, const char *message);
long text_to_long_or_exit(const char *text, const char *message);
intmax_t text_to_int64_or_exit(const char *text, const char *message);
int32_t text_to_int32_or_exit(const char *text, const char *message);
int16_t text_to_int16_or_exit(const char *text, const char *message);
uintmax_t text_to_uint64_or_exit(const char *text, const char *message);
uint32_t text_to_uint32_or_exit(const char *text, const char *message);
uint16_t text_to_uint16_or_exit(const char *text, const char *message);

// Reads a floating-point text with strtod (the locale's decimal separator, hexadecimal
// forms, infinity, not-a-number); ERANGE on overflow or underflow is a fault.
double text_to_double_or_exit(const char *text, const char *message);

// Reads seconds with a fraction into whole seconds and microseconds, both truncated toward
// zero and not normalised (-1.5 gives -1 and -500000). A value whose whole part lies beyond
// 64 bits saturates at the nearest limit with 0 microseconds; not-a-number gives 0 and 0.
void text_to_timeval_or_exit(const char *text, struct timeval *result, const char *message);

// Reads a process, user or group id: a whole decimal number from 0 to 4294967295, after
// optional white space and an optional "+", never with a "-" (libc would read "-1" as the
// largest value, and a wider number must not wrap round to another id). Sign and bounds are
// checked here, in one place. On a fault it ends the process with the common report of
// msgid, looked up in the message catalogue only then, so that a good id costs no
// catalogue: without system text for a sign, for a bad text and for a value beyond 32 bits,
// with it (ERANGE) for a value beyond the widest integer.
uint32_t text_to_id_or_exit(const char *text, const char *msgid);

// The common report: "<message>: '<text>'" through err when errno is non-zero, errx
// otherwise, status 1. For callers that add checks of their own to a conversion.
[[noreturn]] void exit_bad_number(const char *text, const char *message);
