// Small helpers for texts, paths and file modes. None allocates or reports errors.
#pragma once

#include <cstddef>
#include <sys/types.h>

// 1 when text is one or more decimal digits (as isdigit says in the current locale) and
// nothing else; 0 otherwise, also for a null or empty text. The value is never converted.
int is_all_digits(const char *text);

// The first of at most limit bytes of text equal to (char)character, or null. The search ends
// at a NUL byte without matching it, so the terminator is never found; limit 0 reads nothing.
const char *find_char_within(const char *text, size_t limit, int character);

// Writes the ten-letter permission text of mode and a NUL into buffer[0..10], as directory
// listings show it ("drwxr-xr-x", set-id and sticky bits as s/S and t/T). A type that is none of
// directory, link, character or block device, socket, FIFO or regular file shows as '?'.
void mode_to_perm_string(mode_t mode, char *buffer);

// 1 when the paths are equal once one trailing '/' is dropped from each ("/usr" and "/usr/",
// "" and "/"), or both are null; 0 otherwise. Nothing else is normalised.
int paths_equal_ignoring_trailing_slash(const char *a, const char *b);
