// Counts the heap allocations of code linked with the allocation wrappers (--wrap=malloc and
// its kin): the library's calls to malloc, calloc, realloc and strdup pass through here.
#pragma once

#include <cstddef>

#include <gtest/gtest.h>

void start_counting_allocations();
size_t stop_counting_allocations();

// Runs body and returns the number of allocations it made.
template <typename Body>
size_t allocations_during(Body body)
{
	start_counting_allocations();
	body();
	return stop_counting_allocations();
}

// The result of call, which must make no allocation on the way.
template <typename Call>
auto without_allocation(Call call)
{
	decltype(call()) result{};
	EXPECT_EQ(allocations_during([&] { result = call(); }), 0U) << "allocated";
	return result;
}
