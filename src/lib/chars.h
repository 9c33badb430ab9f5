// Character-class tests on unsigned bytes (a signed char would index the
// C library's tables out of range).
#pragma once

#include <algorithm>
#include <string_view>

int is_digit(const char *ptr);
int is_print(const char *ptr);
int is_space(const char *ptr);
int is_lower(const char *ptr);
int is_upper(const char *ptr);
int to_lower(const char *ptr);
int to_upper(const char *ptr);

// The next word of *rest between bytes of seps, taken off the front of
// *rest; empty when only separators are left.
inline std::string_view
next_word(std::string_view *rest, std::string_view seps)
{
	size_t start = rest->find_first_not_of(seps);
	if (start == std::string_view::npos) {
		*rest = {};
		return {};
	}
	rest->remove_prefix(start);
	size_t end = std::min(rest->find_first_of(seps), rest->size());
	std::string_view word = rest->substr(0, end);
	rest->remove_prefix(end);
	return word;
}
