// Pieces of the kernel's text files (/proc entries), taken apart in place: each helper
// returns a view into the text and never reads past its end.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

// The first n characters of text, or all of it; string_view::substr could throw.
inline std::string_view head(std::string_view text, size_t n)
{
	return {text.data(), std::min(n, text.size())};
}

// text without its first n characters.
inline std::string_view tail(std::string_view text, size_t n)
{
	n = std::min(n, text.size());
	return {text.data() + n, text.size() - n};
}

// The piece of text up to the first separator (all of it when there is none), advancing
// text past the piece and its separator.
inline std::string_view next_piece(std::string_view &text, char separator)
{
	const size_t end = std::min(text.find(separator), text.size());
	const std::string_view piece = head(text, end);
	text.remove_prefix(std::min(end + 1, text.size()));
	return piece;
}

// The space-separated field that starts at text, advancing text past it.
inline std::string_view next_field(std::string_view &text)
{
	return next_piece(text, ' ');
}
