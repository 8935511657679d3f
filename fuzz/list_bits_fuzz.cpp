// parse_list_to_bits and parse_list_to_mask (chosen by the first byte) against a separate
// reading of the list; the bit array is exactly as large as the vocabulary's numbers need.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "list_oracle.h"
#include "list_parse.h"

namespace {

constexpr size_t bit_bytes = 63 / 8 + 1; // the largest number the lookup returns is 63

int lookup_bit(const char *item, size_t length)
{
	const long long value = look_up(recorder.record(item, length));
	return value > INT_MAX ? -9 : static_cast<int>(value);
}

int64_t lookup_mask(const char *item, size_t length)
{
	return look_up(recorder.record(item, length));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size)
{
	if (size < 1)
		return 0;
	const bool bits_mode = data[0] & 1;
	const fuzz_text input(data + 1, size - 1);
	recorder = {input.text, input.length, {}};

	// The separate reading: each item in turn until the first failure.
	std::vector<unsigned char> expected_bits(bit_bytes, 0);
	uint64_t expected_mask = 0x10;
	int expected = 0;
	std::vector<std::string> expected_asked;
	if (input.length > 0) {
		for (const std::string &item : split_items(input.text)) {
			if (item.empty()) {
				expected = -1;
				break;
			}
			expected_asked.push_back(item);
			const long long value = look_up(item);
			if (bits_mode) {
				const int number = value > INT_MAX ? -9 : static_cast<int>(value);
				if (number < 0) {
					expected = number;
					break;
				}
				expected_bits[static_cast<size_t>(number) / 8] |=
					static_cast<unsigned char>(1u << (number % 8));
			} else {
				if (value < 0) {
					expected = value < INT_MIN ? -1 : static_cast<int>(value);
					break;
				}
				expected_mask |= static_cast<uint64_t>(value);
			}
		}
	}

	if (bits_mode) {
		unsigned char *bits = static_cast<unsigned char *>(calloc(bit_bytes, 1));
		const int result = parse_list_to_bits(input.text, bits, lookup_bit);
		FUZZ_CHECK(result == expected);
		FUZZ_CHECK(std::vector<unsigned char>(bits, bits + bit_bytes) == expected_bits);
		free(bits);
	} else {
		uint64_t mask = 0x10;
		const int result = parse_list_to_mask(input.text, &mask, lookup_mask);
		FUZZ_CHECK(result == expected);
		FUZZ_CHECK(result <= 0 && result != -EINVAL);
		FUZZ_CHECK(mask == expected_mask);
	}
	FUZZ_CHECK(recorder.asked == expected_asked);
	return 0;
}
