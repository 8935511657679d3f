// Shared by the fuzz targets: exact-size copies of the input, so that AddressSanitizer catches
// any read past the terminator or write past the caller's storage, and a check that aborts
// with a message.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

// A NUL-terminated heap copy of the input up to its first NUL, with nothing after the
// terminator: a read past it is a read past the allocation.
struct fuzz_text {
	char *text;
	size_t length;

	fuzz_text(const unsigned char *data, size_t size)
	    : text(nullptr), length(strnlen(reinterpret_cast<const char *>(data), size))
	{
		text = static_cast<char *>(malloc(length + 1));
		memcpy(text, data, length);
		text[length] = '\0';
	}
	~fuzz_text() { free(text); }
	fuzz_text(const fuzz_text &) = delete;
	fuzz_text &operator=(const fuzz_text &) = delete;
};

#define FUZZ_CHECK(condition)                                                                                          \
	do {                                                                                                           \
		if (!(condition)) {                                                                                    \
			fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #condition);               \
			abort();                                                                                       \
		}                                                                                                      \
	} while (0)
