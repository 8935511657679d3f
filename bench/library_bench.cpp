// The library's readers and formatter against the bare libc conversions on the same texts.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <benchmark/benchmark.h>

#include "list_parse.h"
#include "size_string.h"

namespace {

// The eight texts take different paths: plain decimal, hexadecimal, a lone letter, "iB" and "B".
// 18446744073709551615 is the largest value that 64 bits hold.
constexpr const char *size_texts[] = {"4096", "0x1000", "1K", "16MiB", "2GB", "18446744073709551615", "750k", "3T"};

void size_string_decode_texts(benchmark::State &state)
{
	for (auto _ : state) {
		for (const char *text : size_texts) {
			uint64_t value;
			benchmark::DoNotOptimize(size_string_decode(text, &value, nullptr));
			benchmark::DoNotOptimize(value);
		}
	}
	// Eight texts are read per iteration, so the reported rate is per text.
	state.SetItemsProcessed(state.iterations() * std::ssize(size_texts));
}
BENCHMARK(size_string_decode_texts);

void bare_strtoumax_texts(benchmark::State &state)
{
	for (auto _ : state) {
		for (const char *text : size_texts) {
			char *end;
			// Base 0 accepts the same 0x and leading-0 prefixes as the library's reader. The
			// conversion stops at the unit: "16MiB" gives 16 with end at "MiB", so this baseline
			// pays for no scaling.
			benchmark::DoNotOptimize(strtoumax(text, &end, 0));
			benchmark::DoNotOptimize(end);
		}
	}
	state.SetItemsProcessed(state.iterations() * std::ssize(size_texts));
}
BENCHMARK(bare_strtoumax_texts);

constexpr uint64_t counts[] = {0, 1023, 1536, 1048575, 123456789, 1000000000000, UINT64_MAX, 5497558138880};

void bytes_to_size_string_counts(benchmark::State &state)
{
	for (auto _ : state) {
		for (uint64_t count : counts) {
			// Each result is a new allocation that must be freed here, so the measured time
			// includes malloc and free; the snprintf baseline writes to one fixed buffer instead.
			char *text = bytes_to_size_string(size_flag_binary_suffix, count);
			benchmark::DoNotOptimize(text);
			free(text);
		}
	}
	state.SetItemsProcessed(state.iterations() * std::ssize(counts));
}
BENCHMARK(bytes_to_size_string_counts);

void bare_snprintf_counts(benchmark::State &state)
{
	// Enough for the 20 digits of UINT64_MAX and the terminator.
	char text[32];
	for (auto _ : state) {
		for (uint64_t count : counts) {
			benchmark::DoNotOptimize(snprintf(text, sizeof text, "%" PRIu64, count));
			benchmark::ClobberMemory();
		}
	}
	state.SetItemsProcessed(state.iterations() * std::ssize(counts));
}
BENCHMARK(bare_snprintf_counts);

int colour(const char *item, size_t length)
{
	static constexpr const char *names[] = {"red", "green", "blue", "cyan"};
	for (int id = 0; id < 4; id++) {
		// The item is not NUL-terminated, so the lengths are compared first and memcmp then stays
		// within both texts.
		if (strlen(names[id]) == length && memcmp(names[id], item, length) == 0)
			return id;
	}
	return -1;
}

// Per item: the list holds 64 items.
void parse_list_to_ids_per_item(benchmark::State &state)
{
	// An exact fit: "green" takes 5 characters, each of the 63 ",green" takes 6, which makes 383,
	// and the terminator fills byte 384. A longer word or more items need a larger array.
	static char list[64 * 6];
	// The array is static and the benchmark library may call this function more than once; without
	// the reset strcat would append to the previous list and run past the end.
	list[0] = '\0';
	for (int i = 0; i < 64; i++)
		strcat(list, i ? ",green" : "green");
	int ids[64];
	for (auto _ : state)
		benchmark::DoNotOptimize(parse_list_to_ids(list, ids, 64, colour));
	state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(parse_list_to_ids_per_item);

constexpr const char *range_texts[] = {"5:9", "100-200", "-3:-1", "0:65535"};

void parse_int_range_texts(benchmark::State &state)
{
	for (auto _ : state) {
		for (const char *text : range_texts) {
			int lower, upper;
			benchmark::DoNotOptimize(parse_int_range(text, &lower, &upper, 0));
			benchmark::DoNotOptimize(lower + upper);
		}
	}
	state.SetItemsProcessed(state.iterations() * std::ssize(range_texts));
}
BENCHMARK(parse_int_range_texts);

void bare_two_strtol_texts(benchmark::State &state)
{
	for (auto _ : state) {
		for (const char *text : range_texts) {
			char *end;
			const long lower = strtol(text, &end, 10);
			// Skips the one separator, whatever it is. In "100-200" the first strtol stops at '-',
			// so the second reads 200 and not -200.
			const long upper = strtol(end + 1, &end, 10);
			benchmark::DoNotOptimize(lower + upper);
		}
	}
	state.SetItemsProcessed(state.iterations() * std::ssize(range_texts));
}
BENCHMARK(bare_two_strtol_texts);

} // namespace
