// Comma-separated lists turned into ids, bits or a mask through the caller's lookup, and
// integer ranges.
//
// Items are separated by commas, with nothing trimmed and no quoting. A comma that is the last
// character of the list belongs to the last item ("red,blue," asks for "red" and "blue,");
// an empty item (a leading comma, two commas together) is an error before any lookup. Items
// are handed to the lookup in place, not NUL-terminated, with their length. Each reader makes
// one pass, allocates nothing, prints nothing, and stops at the first failure, leaving what it
// stored before.
#pragma once

#include <cstddef>
#include <cstdint>

// Returns the item's id, bit number or mask bits; negative values are errors as each
// operation says.
using item_lookup = int (*)(const char *item, size_t length);
using mask_item_lookup = int64_t (*)(const char *item, size_t length);

// Stores one id per item in ids[0..capacity). The lookup's -1 means unknown; any other value
// is an id. Returns the number stored (at least 1); -1 for a null or empty list, a null lookup
// or array, capacity 0, an empty item or an unknown one; -2 when more items follow once the
// array is full (the item that does not fit is never looked up).
int parse_list_to_ids(const char *list, int *ids, size_t capacity, item_lookup lookup);

// As parse_list_to_ids with *count entries of ids already in use (0 to capacity). A list
// starting with '+' appends after them; any other list replaces them (*count becomes 0 first).
// Returns the number added, which is added to *count, or -1 or -2; -1 also for a null count or
// one out of range (then nothing changes). A failed append leaves *count as it was.
int parse_list_to_counted_ids(const char *list, int *ids, size_t capacity, int *count, item_lookup lookup);

// Sets bit (n & 7) of bits[n >> 3] for each item's number n; never clears. bits must hold
// (largest number the lookup returns) / 8 + 1 bytes. An empty list sets nothing and returns 0.
// Returns 0; -EINVAL for a null list, array or lookup; -1 for an empty item; the lookup's own
// negative result as it stands.
int parse_list_to_bits(const char *list, unsigned char *bits, item_lookup lookup);

// ORs each item's lookup value into *mask, which is not cleared first. Returns 0; -EINVAL for
// a null list, mask or lookup; -1 for an empty item; a negative lookup value that fits an int
// as it stands, and -1 for one below INT_MIN (it must never read as success).
int parse_list_to_mask(const char *list, uint64_t *mask, mask_item_lookup lookup);

// Reads "N", "N:M", ":M", "N:" or "N-M" (base-10 integers as strtol reads them) into *lower
// and *upper, which start as default_value. "N" gives N and N, ":M" default and M, "N:" N and
// 0; text after a lone N is ignored. Returns 0, or -1 when a number is missing, text follows
// the second number (or the number of ":M"), or a number lies outside the range of int; the
// bounds then hold what was read so far, an out-of-range number saturated at INT_MIN or
// INT_MAX. errno is 0 afterwards, or ERANGE after an out-of-range number. A null text returns
// 0 and changes nothing.
int parse_int_range(const char *text, int *lower, int *upper, int default_value);
