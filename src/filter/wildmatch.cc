// The shell-style pattern matcher.
//
// The text is walked in place as a list of pieces, so that a filter rule can
// be tried against "dir", "/", "name" without joining them.  Backtracking is
// cut short by two extra results: WM_GIVE_UP when the text ran out (no later
// start can do better) and WM_BACK_TO_DOUBLE_STAR when a single "*" would
// have to swallow a "/" (only an enclosing "**" may try further).
#include "filter/wildmatch.h"

#include <cctype>
#include <cstdint>
#include <cstring>

using uchar = unsigned char;

// Set only for the duration of iwildmatch.
static bool force_lower_case = false;

static inline uchar
text_byte(const uchar *text)
{
	uchar t = *text;
	if (force_lower_case && isupper(t))
		t = static_cast<uchar>(tolower(t));
	return t;
}

// Whether the byte t belongs to the named class s (len bytes, not
// terminated).  Returns -1 for a name that is not a class.
static int
named_class_has(const uchar *s, size_t len, uchar t)
{
	struct named_class {
		const char *name;
		int (*test)(int);
	};
	// The C library's classification in the current locale; "blank" is
	// space and tab only.
	static constexpr named_class classes[] = {
	    {"alnum", [](int c) { return isalnum(c); }},
	    {"alpha", [](int c) { return isalpha(c); }},
	    {"blank", [](int c) { return int(c == ' ' || c == '\t'); }},
	    {"cntrl", [](int c) { return iscntrl(c); }},
	    {"digit", [](int c) { return isdigit(c); }},
	    {"graph", [](int c) { return isgraph(c); }},
	    {"lower", [](int c) { return islower(c); }},
	    {"print", [](int c) { return isprint(c); }},
	    {"punct", [](int c) { return ispunct(c); }},
	    {"space", [](int c) { return isspace(c); }},
	    {"upper", [](int c) { return isupper(c); }},
	    {"xdigit", [](int c) { return isxdigit(c); }},
	};
	static_assert(sizeof classes / sizeof classes[0] == 12);
	for (const auto &c : classes) {
		if (strlen(c.name) == len && memcmp(c.name, s, len) == 0)
			return c.test(t) != 0;
	}
	return -1;
}

// Matches the class that starts after the "[" at *pp against t; leaves *pp
// on the closing "]".  Returns WM_MATCH, WM_NO_MATCH or WM_GIVE_UP (the
// class is malformed: unterminated or naming an unknown class).
static int
match_class(const uchar **pp, uchar t)
{
	const uchar *p = *pp + 1;
	bool negated = *p == '!' || *p == '^';
	if (negated)
		p++;
	bool matched = false;
	bool have_prev = false; // a member byte a "-" may start a range from
	uchar prev = 0;
	for (bool first = true; first || *p != ']'; first = false, p++) {
		uchar c = *p;
		if (c == '\0')
			return WM_GIVE_UP;
		if (c == '\\') {
			if ((c = *++p) == '\0')
				return WM_GIVE_UP;
			matched |= t == c;
			have_prev = true, prev = c;
			continue;
		}
		if (c == '-' && have_prev && p[1] != '\0' && p[1] != ']') {
			uchar hi = *++p;
			if (hi == '\\' && (hi = *++p) == '\0')
				return WM_GIVE_UP;
			matched |= t >= prev && t <= hi;
			have_prev = false;
			continue;
		}
		if (c == '[' && p[1] == ':') {
			const uchar *name = p + 2, *end = name;
			while (*end != '\0' && *end != ']')
				end++;
			if (*end == '\0')
				return WM_GIVE_UP;
			if (end - name >= 1 && end[-1] == ':') {
				int in = named_class_has(name,
				    static_cast<size_t>(end - name - 1), t);
				if (in < 0)
					return WM_GIVE_UP;
				matched |= in != 0;
				have_prev = false;
				p = end;
				continue;
			}
			// No ":]" before the next "]": a plain "[" member, and
			// the ":" is read as the next member.
		}
		matched |= t == c;
		have_prev = true, prev = c;
	}
	*pp = p;
	return matched != negated && t != '/' ? WM_MATCH : WM_NO_MATCH;
}

// Whether any of the rest of the text (the current piece from text on, and
// every later piece) holds a "/".
static bool
rest_has_slash(const uchar *text, const uchar *const *a)
{
	if (strchr(reinterpret_cast<const char *>(text), '/') != nullptr)
		return true;
	for (; *a != nullptr; a++) {
		if (strchr(reinterpret_cast<const char *>(*a), '/') != nullptr)
			return true;
	}
	return false;
}

static int dowild(const uchar *p, const uchar *text, const uchar *const *a);

// The results of the tries a star makes, remembered within one public call
// once it has made many: a result depends only on where the pattern and
// the text stand, and patterns with many stars (a peer's filter rules)
// would otherwise retry the same places an exponential number of times.
// A slot is lost to a later try that hashes to it, never wrong.
struct wild_memo_slot {
	const uchar *p, *text;
	const uchar *const *a;
	uint64_t call; // the public call that filled it; 0: empty
	int r;
};
static constexpr size_t WILD_MEMO_SLOTS = 1 << 16;
static constexpr unsigned WILD_MEMO_AFTER = 1024; // tries made without it
static struct wild_memo_slot wild_memo[WILD_MEMO_SLOTS];
static uint64_t wild_call = 0;
static unsigned wild_tries = 0;

// Starts a public call: the remembered results of earlier ones lapse.
static inline int
dowild_start(const uchar *p, const uchar *text, const uchar *const *a)
{
	wild_call++;
	wild_tries = 0;
	return dowild(p, text, a);
}

static int
dowild_try(const uchar *p, const uchar *text, const uchar *const *a)
{
	if (++wild_tries < WILD_MEMO_AFTER)
		return dowild(p, text, a);
	uint64_t h = (reinterpret_cast<uintptr_t>(p) * 0x9e3779b97f4a7c15u) ^
	    (reinterpret_cast<uintptr_t>(text) + reinterpret_cast<uintptr_t>(a));
	h *= 0xc2b2ae3d27d4eb4fu;
	struct wild_memo_slot *slot = &wild_memo[(h >> 40) % WILD_MEMO_SLOTS];
	if (slot->call == wild_call && slot->p == p && slot->text == text &&
	    slot->a == a)
		return slot->r;
	int r = dowild(p, text, a);
	*slot = {p, text, a, wild_call, r};
	return r;
}

static int
dowild(const uchar *p, const uchar *text, const uchar *const *a)
{
	for (; *p != '\0'; p++, text++) {
		while (*text == '\0') {
			if (*a == nullptr) {
				if (*p != '*')
					return WM_GIVE_UP;
				break;
			}
			text = *a++;
		}
		uchar t = text_byte(text);
		switch (*p) {
		case '\\':
			// A trailing backslash compares as the terminator
			// and so fails against any text byte.
			if (t != *++p)
				return WM_NO_MATCH;
			continue;
		case '?':
			if (t == '/')
				return WM_NO_MATCH;
			continue;
		case '[': {
			int r = match_class(&p, t);
			if (r != WM_MATCH)
				return r;
			continue;
		}
		case '*':
			break;
		default:
			if (t != *p)
				return WM_NO_MATCH;
			continue;
		}

		bool dstar = p[1] == '*';
		while (p[1] == '*')
			p++;
		p++;
		if (*p == '\0') {
			if (!dstar && rest_has_slash(text, a))
				return WM_NO_MATCH;
			return WM_MATCH;
		}
		// When the rest starts with a plain byte, a start where the
		// text differs is a sure WM_NO_MATCH: skip it without the call.
		uchar lit = *p;
		if (lit == '?' || lit == '[' || lit == '\\')
			lit = 0;
		for (;;) {
			if (*text == '\0') {
				if (*a == nullptr)
					return WM_GIVE_UP;
				text = *a++;
				continue;
			}
			if (lit && text_byte(text) != lit) {
				if (!dstar && *text == '/')
					return WM_BACK_TO_DOUBLE_STAR;
				text++;
				continue;
			}
			int r = dowild_try(p, text, a);
			if (r != WM_NO_MATCH) {
				if (!dstar || r != WM_BACK_TO_DOUBLE_STAR)
					return r;
			} else if (!dstar && *text == '/')
				return WM_BACK_TO_DOUBLE_STAR;
			text++;
		}
	}
	if (*text != '\0')
		return WM_NO_MATCH;
	for (; *a != nullptr; a++) {
		if (**a != '\0')
			return WM_NO_MATCH;
	}
	return WM_MATCH;
}

static inline const uchar *
u(const char *s)
{
	return reinterpret_cast<const uchar *>(s);
}

static inline const uchar *const *
u(const char *const *a)
{
	return reinterpret_cast<const uchar *const *>(a);
}

bool
wildmatch(const char *pattern, const char *text)
{
	static const uchar *const nomore[1] = {nullptr};
	return dowild_start(u(pattern), u(text), nomore) == WM_MATCH;
}

bool
iwildmatch(const char *pattern, const char *text)
{
	static const uchar *const nomore[1] = {nullptr};
	force_lower_case = true;
	int r = dowild_start(u(pattern), u(text), nomore);
	force_lower_case = false;
	return r == WM_MATCH;
}

const char *
trailing_N_elements(const char *const **a_ptr, int count)
{
	const char *const *first = *a_ptr;
	const char *const *a = first;
	if (*a == nullptr)
		return nullptr;
	while (*a != nullptr)
		a++;
	while (a != first) {
		const char *s = *--a;
		for (const char *p = s + strlen(s); p > s;) {
			if (*--p == '/' && --count == 0) {
				*a_ptr = a + 1;
				return p + 1;
			}
		}
	}
	if (count != 1)
		return nullptr;
	*a_ptr = first + 1;
	return *first;
}

// The text a where-mode selects: the first piece (and *a_ptr moved to the
// rest) for where < 1, the last `where` elements otherwise.
static const char *
start_text(const char *const **a_ptr, int where)
{
	if (where > 0)
		return trailing_N_elements(a_ptr, where);
	if (**a_ptr == nullptr)
		return nullptr;
	return *(*a_ptr)++;
}

bool
wildmatch_array(const char *pattern, const char *const *texts, int where)
{
	const char *const *a = texts;
	const char *text = start_text(&a, where);
	if (text == nullptr)
		return false;
	int r = dowild_start(u(pattern), u(text), u(a));
	if (r == WM_MATCH || r == WM_GIVE_UP || where >= 0)
		return r == WM_MATCH;
	// Unanchored: try again after each "/" of the text.
	for (;;) {
		if (*text == '\0') {
			if ((text = *a) == nullptr)
				return false;
			a++;
			continue;
		}
		if (*text++ != '/')
			continue;
		r = dowild_start(u(pattern), u(text), u(a));
		if (r == WM_MATCH || r == WM_GIVE_UP)
			return r == WM_MATCH;
	}
}

bool
litmatch_array(const char *string, const char *const *texts, int where)
{
	const char *const *a = texts;
	const char *text = start_text(&a, where < 1 ? 0 : where);
	if (text == nullptr)
		return false;
	for (const char *s = string; *s != '\0';) {
		if (*text == '\0') {
			if ((text = *a) == nullptr)
				return false;
			a++;
			continue;
		}
		if (*text++ != *s++)
			return false;
	}
	for (;;) {
		if (*text != '\0')
			return false;
		if ((text = *a) == nullptr)
			return true;
		a++;
	}
}
