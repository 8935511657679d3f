/*
 * Passes each wrapped allocation call on to the real function, adding it to a shared tally while a
 * start and stop pair is open.
 */
#include "allocation_count.h"

#include <cstdlib>

extern "C" {
void *__real_malloc(size_t size);
void *__real_calloc(size_t count, size_t size);
void *__real_realloc(void *pointer, size_t size);
char *__real_strdup(const char *text);
void *__wrap_malloc(size_t size);
void *__wrap_calloc(size_t count_of, size_t size);
void *__wrap_realloc(void *pointer, size_t size);
char *__wrap_strdup(const char *text);
}

namespace {
bool counting = false;
size_t counted = 0;

void count()
{
	if (counting)
		counted++;
}
} // namespace

extern "C" {
void *__wrap_malloc(size_t size)
{
	// Counted before the attempt, so a call that returns null counts too.
	count();
	return __real_malloc(size);
}

void *__wrap_calloc(size_t count_of, size_t size)
{
	count();
	return __real_calloc(count_of, size);
}

void *__wrap_realloc(void *pointer, size_t size)
{
	// One per call, even where the block is resized in place.
	count();
	return __real_realloc(pointer, size);
}

char *__wrap_strdup(const char *text)
{
	count();
	return __real_strdup(text);
}
}

void start_counting_allocations()
{
	// A second start discards the running count, so measurements cannot nest.
	counted = 0;
	counting = true;
}

size_t stop_counting_allocations()
{
	counting = false;
	return counted;
}
