// Fuzzy basis scoring.
#include "lib/fuzzy.h"

#include <cstdlib>
#include <cstring>

#include "lib/base.h"
#include "lib/chars.h"

// Backup and version suffixes say nothing about a file's kind, and a purely
// numeric one (a log rotation count) says less than one further left.
const char *
find_filename_suffix(const char *fn, int fn_len, int *len_ptr)
{
	while (fn_len > 0 && *fn == '.') {
		fn++;
		fn_len--;
	}
	bool had_tilde = false;
	if (fn_len > 1 && fn[fn_len - 1] == '~') {
		fn_len--;
		had_tilde = true;
	}

	const char *suf = "";
	*len_ptr = 0;
	while (fn_len > 1) {
		const char *s = fn + fn_len;
		while (--s != fn && *s != '.') {
		}
		if (s == fn)
			break;
		int s_len = fn_len - static_cast<int>(s - fn);
		fn_len = static_cast<int>(s - fn);
		// Each test reads to the real end of the name, so ".bak"
		// matches only as the very last suffix.
		if (s_len == 4 &&
		    (strcmp(s + 1, "bak") == 0 || strcmp(s + 1, "old") == 0))
			continue;
		if (s_len == 5 && strcmp(s + 1, "orig") == 0)
			continue;
		if (s_len > 2 && had_tilde && s[1] == '~' && is_digit(s + 2))
			continue;
		suf = s;
		*len_ptr = s_len;
		if (s_len == 1)
			break;
		bool all_digits = true;
		for (int i = 1; i < s_len; i++) {
			if (!is_digit(s + i)) {
				all_digits = false;
				break;
			}
		}
		if (!all_digits)
			break;
	}
	return suf;
}

uint32_t
fuzzy_distance(const char *s1, unsigned len1, const char *s2, unsigned len2)
{
	constexpr int32_t UNIT = static_cast<int32_t>(FUZZY_UNIT);
	if (!len1 || !len2) {
		if (!len1) {
			s1 = s2;
			len1 = len2;
		}
		int32_t cost = 0;
		for (unsigned i = 0; i < len1; i++)
			cost += static_cast<signed char>(s1[i]);
		return static_cast<uint32_t>(static_cast<int32_t>(len1) * UNIT +
		    cost);
	}
	if (len2 > MAXPATHLEN)
		len2 = MAXPATHLEN;
	if (len1 > MAXPATHLEN)
		len1 = MAXPATHLEN;

	int32_t row[MAXPATHLEN];
	for (unsigned j = 0; j < len2; j++)
		row[j] = static_cast<int32_t>(j + 1) * UNIT;
	for (unsigned i = 0; i < len1; i++) {
		int32_t diag = static_cast<int32_t>(i) * UNIT;
		int32_t above = static_cast<int32_t>(i + 1) * UNIT;
		int32_t c1 = static_cast<signed char>(s1[i]);
		for (unsigned j = 0; j < len2; j++) {
			int32_t c2 = static_cast<signed char>(s2[j]);
			int32_t cost = c1 == c2 ? 0 : UNIT + abs(c1 - c2);
			int32_t diag_inc = diag + cost;
			int32_t left = row[j];
			int32_t left_inc = left + UNIT + c1;
			int32_t above_inc = above + UNIT + c2;
			int32_t v = left < above
			    ? (left_inc < diag_inc ? left_inc : diag_inc)
			    : (above_inc < diag_inc ? above_inc : diag_inc);
			row[j] = above = v;
			diag = left;
		}
	}
	return static_cast<uint32_t>(row[len2 - 1]);
}
