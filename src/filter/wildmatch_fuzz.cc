// Fuzz target for the pattern matcher: the input is a pattern, a NUL and a
// text.  Besides crashes it checks what must hold for any input: cutting the
// text into pieces changes no answer, an unanchored match includes the
// whole-text one, and a literal comparison is byte equality.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "filter/wildmatch.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 4096)
		return 0;
	std::string in(reinterpret_cast<const char *>(data), size);
	size_t cut = in.find('\0');
	std::string pattern = in.substr(0, cut);
	std::string text = cut == std::string::npos ? "" : in.substr(cut + 1);
	for (char &c : text) {
		if (c == '\0')
			c = '/';
	}
	const char *p = pattern.c_str(), *t = text.c_str();

	bool whole = wildmatch(p, t);
	(void)iwildmatch(p, t);

	// Two cut points taken from the input itself.
	size_t n = text.size();
	uint8_t seed = pattern.empty() ? 0 : static_cast<uint8_t>(pattern[0]);
	size_t i = seed % (n + 1);
	size_t j = i + (n - i ? size % (n - i + 1) : 0);
	std::string p0 = text.substr(0, i), p1 = text.substr(i, j - i);
	std::string p2 = text.substr(j);
	const char *pieces[] = {p0.c_str(), p1.c_str(), p2.c_str(), nullptr};
	const char *one[] = {t, nullptr};

	if (wildmatch_array(p, pieces, 0) != whole)
		abort();
	if (whole && !wildmatch_array(p, one, -1))
		abort();
	if (wildmatch_array(p, pieces, -1) != wildmatch_array(p, one, -1))
		abort();
	for (int where = 1; where <= 3; where++) {
		if (wildmatch_array(p, pieces, where) !=
		    wildmatch_array(p, one, where))
			abort();
		if (litmatch_array(p, pieces, where) !=
		    litmatch_array(p, one, where))
			abort();
	}
	if (litmatch_array(p, pieces, 0) != (pattern == text))
		abort();
	const char *const *ap = pieces;
	const char *start = trailing_N_elements(&ap, 2);
	if (start != nullptr) {
		std::string tail = start;
		for (; *ap != nullptr; ap++)
			tail += *ap;
		if (text.size() < tail.size() ||
		    text.compare(text.size() - tail.size(), tail.size(), tail))
			abort();
	}
	return 0;
}
