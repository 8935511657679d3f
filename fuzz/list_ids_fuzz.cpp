// parse_list_to_ids and parse_list_to_counted_ids: the first byte sets the capacity (and, for
// counted ids, the second the count on entry); the rest is the list.
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "list_oracle.h"
#include "list_parse.h"

namespace {

int lookup_id(const char *item, size_t length)
{
	// The cast drops the high bits, so "c32" (2^32) and "huge" (-2^40) both become id 0. Only an
	// unknown item gives -1.
	return static_cast<int>(look_up(recorder.record(item, length)));
}

// What a call should leave behind: its return value, the array's full contents and the items
// looked up, in order.
struct ids_outcome {
	int result;
	std::vector<int> ids;
	std::vector<std::string> asked;
};

// The list operation as a separate reading gives it, storing into a copy of the array.
ids_outcome expected_ids(const std::string &list, std::vector<int> ids, size_t capacity)
{
	ids_outcome e{-1, {}, {}};
	if (list.empty() || capacity == 0) {
		e.ids = ids;
		return e;
	}
	const std::vector<std::string> items = split_items(list);
	size_t stored = 0;
	e.result = 0;
	for (size_t i = 0; i < items.size() && e.result == 0; i++) {
		// Fullness is tested before emptiness: with capacity 1, "red,,green" gives -2, not -1, and
		// only "red" is looked up.
		if (i > 0 && stored == capacity)
			e.result = -2;
		else if (items[i].empty())
			e.result = -1;
		else {
			e.asked.push_back(items[i]);
			const long long id = look_up(items[i]);
			// Only -1 is a failure here; "neg" is stored as the id -4.
			if (id == -1)
				e.result = -1;
			else
				ids[stored++] = static_cast<int>(id);
		}
	}
	// Still 0 means that no item failed, and the result becomes the number stored.
	if (e.result == 0)
		e.result = static_cast<int>(stored);
	e.ids = ids;
	return e;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size)
{
	if (size < 2)
		return 0;
	// 0 to 5, so the zero capacity and counts on entry above the capacity both occur.
	const size_t capacity = data[0] % 6;
	const int count_on_entry = static_cast<int>(data[1] % 9) - 1; // -1 to 7
	const fuzz_text input(data + 2, size - 2);
	const std::string list(input.text);
	// Exactly the capacity: a write past it is caught.
	int *ids = static_cast<int *>(malloc(capacity * sizeof(int) + 1));
	// No vocabulary word yields these values, so untouched slots can be told from stored ids.
	for (size_t i = 0; i < capacity; i++)
		ids[i] = 1000 + static_cast<int>(i);
	const std::vector<int> before(ids, ids + capacity);
	// The recorder is global and outlives one input, so its list of asked items has to start empty
	// each time.
	recorder = {input.text, input.length, {}};

	if (data[0] & 0x80) {
		int count = count_on_entry;
		const int result = parse_list_to_counted_ids(input.text, ids, capacity, &count, lookup_id);
		FUZZ_CHECK(result == -1 || result == -2 || result >= 1);
		if (list.empty() || count_on_entry < 0 || static_cast<size_t>(count_on_entry) > capacity) {
			FUZZ_CHECK(result == -1 && count == count_on_entry && recorder.asked.empty());
		} else {
			const bool append = list[0] == '+';
			// Appending leaves the first count_on_entry slots alone. With capacity 5, count 2 and
			// "+red,blue", ids 0 and 2 go to slots 2 and 3, the result is 2 and count becomes 4.
			const size_t used = append ? static_cast<size_t>(count_on_entry) : 0;
			const std::vector<int> tail(before.begin() + static_cast<long>(used), before.end());
			// "+" alone leaves an empty list, and a full array leaves capacity 0; both are
			// expected to give -1.
			const ids_outcome e = expected_ids(append ? list.substr(1) : list, tail, capacity - used);
			FUZZ_CHECK(result == e.result);
			FUZZ_CHECK(recorder.asked == e.asked);
			FUZZ_CHECK(std::vector<int>(ids + used, ids + capacity) == e.ids);
			FUZZ_CHECK(std::vector<int>(ids, ids + used) ==
				   std::vector<int>(before.begin(), before.begin() + static_cast<long>(used)));
			const int base = append ? count_on_entry : 0;
			// After a failure count is 0 for a replacing list, but keeps its entry value for an
			// append.
			FUZZ_CHECK(count == (result > 0 ? base + result : base));
		}
	} else {
		const int result = parse_list_to_ids(input.text, ids, capacity, lookup_id);
		const ids_outcome e = expected_ids(list, before, capacity);
		FUZZ_CHECK(result == -1 || result == -2 || result >= 1);
		FUZZ_CHECK(result == e.result);
		FUZZ_CHECK(recorder.asked == e.asked);
		FUZZ_CHECK(std::vector<int>(ids, ids + capacity) == e.ids);
	}
	free(ids);
	return 0;
}
