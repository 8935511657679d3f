// The list targets' separate reading of a list: its items, the lookups' vocabulary, and a
// recorder that checks every item the parser hands to a lookup.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"

// The items of a non-empty list as a separate reading sees them: split on commas, except that
// a comma ending the list belongs to the last item.
inline std::vector<std::string> split_items(const std::string &list)
{
	const bool trailing_comma = list.size() > 0 && list.back() == ',';
	const std::string body = trailing_comma ? list.substr(0, list.size() - 1) : list;
	std::vector<std::string> items(1);
	for (char c : body) {
		if (c == ',')
			items.emplace_back();
		else
			items.back() += c;
	}
	if (trailing_comma)
		items.back() += ',';
	return items;
}

// The list lookups' vocabulary; every other item is unknown (-1).
struct vocabulary_word {
	const char *word;
	long long value;
};
constexpr vocabulary_word vocabulary[] = {
	{"red", 0},  {"green", 1},           {"blue", 2},        {"cyan", 9}, {",", 5}, {"big", 63},
	{"neg", -4}, {"huge", -(1LL << 40)}, {"c32", 1LL << 32},
};

inline long long look_up(const std::string &item)
{
	for (const vocabulary_word &entry : vocabulary) {
		if (item == entry.word)
			return entry.value;
	}
	return -1;
}

// Checks an item handed to a lookup: inside the list, not reaching past its end, never empty,
// and with no NUL inside. Records it.
struct item_recorder {
	const char *list = nullptr;
	size_t list_length = 0;
	std::vector<std::string> asked;

	std::string record(const char *item, size_t length)
	{
		FUZZ_CHECK(length > 0);
		FUZZ_CHECK(item >= list && item + length <= list + list_length);
		FUZZ_CHECK(memchr(item, '\0', length) == nullptr);
		asked.emplace_back(item, length);
		return asked.back();
	}
};
inline item_recorder recorder;
