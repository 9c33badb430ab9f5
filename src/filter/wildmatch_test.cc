// Table tests of the pattern matcher, with the C library's fnmatch(3)
// (FNM_PATHNAME) as a second opinion where the two are meant to agree.
#include "filter/wildmatch.h"

#include <fnmatch.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// How fnmatch(pattern, text, FNM_PATHNAME) relates to our answer.
enum fn_rel : char {
	AGREE,  // same answer
	DIFFER, // the opposite answer, on purpose (see the group comments)
	OWN,    // platform-specific or undefined for fnmatch: not compared
};

// The same row feeds three tests: the direct call, the comparison with fnmatch and the cutting
// into pieces. A new row must therefore hold in all of them, and its last two columns have to be
// chosen together.
struct wm_case {
	const char *pattern;
	// A C string, so it ends at the first NUL and no row can test a zero byte inside a text. The
	// cutting test takes its length the same way, through std::string.
	const char *text;
	// The expected answer for the whole text. It is expected of wildmatch directly, and of
	// wildmatch_array with where 0 for every cut of the text.
	bool match;
	// DIFFER is itself checked, so it must not be used merely to silence a row: fnmatch has to
	// give the opposite of match. {"**", "foo"} is AGREE because no slash has to be crossed, while
	// {"**", "foo/bar"} is DIFFER because two single stars cannot cross one.
	fn_rel fn;
};

// clang-format off
constexpr wm_case wm_cases[] = {
	// Plain bytes.
	{"foo", "foo", true, AGREE},
	{"foo", "bar", false, AGREE},
	{"", "", true, AGREE},
	{"", "a", false, AGREE},
	{"a", "", false, AGREE},
	{"foo", "foo/", false, AGREE},
	{"foo/", "foo", false, AGREE},
	{"foo", "fo", false, AGREE},
	{"fo", "foo", false, AGREE},
	{"FOO", "foo", false, AGREE},
	{"\xe9", "\xe9", true, AGREE},
	{"*\xe9", "ab\xe9", true, AGREE},

	// "?" is one byte, never "/".
	{"???", "foo", true, AGREE},
	{"??", "foo", false, AGREE},
	{"?", "/", false, AGREE},
	{"a?b", "a/b", false, AGREE},
	{"a?b", "a.b", true, AGREE},
	{"?", "", false, AGREE},
	{"??", "a", false, AGREE},
	{"?", "\xe9", true, AGREE},
	{"?/", "a/", true, AGREE},

	// A single "*" stops at "/".
	{"*", "foo", true, AGREE},
	{"*", "", true, AGREE},
	{"*", "/", false, AGREE},
	{"*", "foo/bar", false, AGREE},
	{"*", "a/", false, AGREE},
	{"*.c", "foo.c", true, AGREE},
	{"*.c", "dir/foo.c", false, AGREE},
	{"*.c", ".c", true, AGREE},
	{"*.c", "foo.cc", false, AGREE},
	{"*.c", "foo.c/", false, AGREE},
	{"f*", "foo", true, AGREE},
	{"*o", "foo", true, AGREE},
	{"*o*", "foo", true, AGREE},
	{"*x*", "foo", false, AGREE},
	{"f*o", "fo", true, AGREE},
	{"f*o", "f/o", false, AGREE},
	{"*/", "foo/", true, AGREE},
	{"*/", "/", true, AGREE},
	{"*/*", "foo/bar", true, AGREE},
	{"*/*", "foo/bar/baz", false, AGREE},
	{"*/*", "/a", true, AGREE},
	{"*/*/", "a/b/", true, AGREE},
	{"*/*/*", "a/b/c", true, AGREE},
	{"*/*/*", "a/b", false, AGREE},
	{"*/*/*", "a/b/c/d", false, AGREE},
	{"*/*.c", "dir/foo.c", true, AGREE},
	{"*/*.c", "a/b/foo.c", false, AGREE},
	{"a*b*c", "abc", true, AGREE},
	{"a*b*c", "axxbxxc", true, AGREE},
	{"a*b*c", "axxbxx/c", false, AGREE},
	{"a*b*c", "acb", false, AGREE},
	{"*a", "aaaa", true, AGREE},
	{"*ab", "aaab", true, AGREE},
	{"a*", "a", true, AGREE},
	{"a*", "a/", false, AGREE},
	{"a*/", "a/", true, AGREE},
	{"a*/b", "ax/b", true, AGREE},
	{"a*/b", "a/x/b", false, AGREE},
	{"/*", "/foo", true, AGREE},
	{"/*", "/foo/bar", false, AGREE},
	{"/*", "foo", false, AGREE},
	{"*/foo", "/foo", true, AGREE},
	{"*a**", "b/a", false, AGREE},
	{"*.*", "a.b", true, AGREE},
	{"*.*", "ab", false, AGREE},
	{"*.*", ".", true, AGREE},
	{"*-*", "a-b", true, AGREE},
	{"-*", "-", true, AGREE},
	{"foo*bar", "foobar", true, AGREE},
	{"foo*bar", "foo/bar", false, AGREE},
	{"*.tar.gz", "x.tar.gz", true, AGREE},
	{"*.gz", "x.tar.gz", true, AGREE},
	{".*", ".hidden", true, AGREE},
	{".*", "visible", false, AGREE},
	{"*~", "foo~", true, AGREE},
	{"#*", "#foo", true, AGREE},
	{"_$*", "_$x", true, AGREE},
	{"*$", "foo$", true, AGREE},
	{",*", ",x", true, AGREE},
	{"cvslog.*", "cvslog.1", true, AGREE},
	{"a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaab", true, AGREE},
	{"a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaa", false, AGREE},
	{"*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b",
	    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
	    false, AGREE},
	{"*a*??????a?????????a???????????????",
	    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
	    true, AGREE},

	// "**" crosses "/"; fnmatch has no such thing and reads it as two
	// single stars, so every match that needs a crossed "/" differs.
	{"**", "", true, AGREE},
	{"**", "foo", true, AGREE},
	{"**", "foo/bar", true, DIFFER},
	{"**", "/", true, DIFFER},
	{"***", "a/b", true, DIFFER},
	{"**.c", "dir/foo.c", true, DIFFER},
	{"**.c", "foo.c", true, AGREE},
	{"**/foo", "a/b/foo", true, DIFFER},
	{"**/foo", "foo", false, AGREE},
	{"**/foo", "/foo", true, AGREE},
	{"a/**", "a/b/c", true, DIFFER},
	{"a/**", "a/", true, AGREE},
	{"a/**", "a", false, AGREE},
	{"a/**/b", "a/b", false, AGREE},
	{"a/**/b", "a/x/b", true, AGREE},
	{"a/**/b", "a/x/y/b", true, DIFFER},
	{"a**b", "a/x/b", true, DIFFER},
	{"a**b", "ab", true, AGREE},
	{"a**", "a/b/c", true, DIFFER},
	{"**a", "xyz/a", true, DIFFER},
	{"**z", "a/b", false, AGREE},
	{"dir/***", "dir/", true, AGREE},
	{"dir/***", "dir/a/b", true, DIFFER},
	{"dir/***", "dir", false, AGREE},
	{"**/*.c", "a/b/c.c", true, DIFFER},
	{"**/*.c", "c.c", false, AGREE},
	{"*/**", "a/b/c", true, DIFFER},
	{"*/**", "a", false, AGREE},
	{"*/a**", "b/a/c", true, DIFFER},
	{"**/b/**", "a/b/c", true, AGREE},
	{"**/b/**", "x/a/b/c", true, DIFFER},
	{"x**y**z", "x/a/y/b/z", true, DIFFER},
	{"x**y**z", "x/a/b/z", false, AGREE},
	{"foo**bar", "foo/bar", true, DIFFER},
	{"**/*a*b*g*n*t", "abcd/abcdefg/abcdefghijk/abcdefghijklmnop.txt",
	    true, DIFFER},
	{"**/*a*b*g*n*t", "abcd/abcdefg/abcdefghijk/abcdefghijklmnop.txtz",
	    false, AGREE},
	{"**a**a**a**a**a**a**a**a**a**a**a**b",
	    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
	    false, AGREE},

	// Classes.
	{"[abc]", "a", true, AGREE},
	{"[abc]", "d", false, AGREE},
	{"[abc]", "", false, AGREE},
	{"[abc]", "ab", false, AGREE},
	{"[a-c]", "b", true, AGREE},
	{"[a-c]", "a", true, AGREE},
	{"[a-c]", "c", true, AGREE},
	{"[a-c]", "d", false, AGREE},
	{"[a-c]", "-", false, AGREE},
	{"[c-a]", "b", false, OWN},
	{"[!a]", "b", true, AGREE},
	{"[!a]", "a", false, AGREE},
	{"[!a]", "/", false, AGREE},
	{"[^a]", "b", true, AGREE},
	{"[^a]", "a", false, AGREE},
	{"[/]", "/", false, AGREE},
	{"[a/]", "a", true, AGREE},
	{"*[/]*", "a/b", false, AGREE},
	{"[]a]", "]", true, AGREE},
	{"[]a]", "a", true, AGREE},
	{"[]a]", "b", false, AGREE},
	{"[]-]", "]", true, AGREE},
	{"[]-]", "-", true, AGREE},
	{"[]-]", "x", false, AGREE},
	{"[!]]", "]", false, AGREE},
	{"[!]]", "x", true, AGREE},
	{"[!]]", "/", false, AGREE},
	{"[]-a]", "^", true, AGREE},
	{"[a-]", "a", true, AGREE},
	{"[a-]", "-", true, AGREE},
	{"[a-]", "b", false, AGREE},
	{"[-a]", "-", true, AGREE},
	{"[-a]", "a", true, AGREE},
	{"[a-c-e]", "b", true, OWN},
	{"[a-c-e]", "-", true, OWN},
	{"[a-c-e]", "e", true, OWN},
	{"[a-c-e]", "d", false, OWN},
	{"[\\]]", "]", true, AGREE},
	{"[\\-]", "-", true, AGREE},
	{"[a\\-c]", "b", false, AGREE},
	{"[a\\-c]", "-", true, AGREE},
	{"[a-\\z]", "m", true, AGREE},
	{"[\\\\]", "\\", true, AGREE},
	{"[\\a]", "a", true, AGREE},
	{"[[]", "[", true, AGREE},
	{"[[a]", "a", true, AGREE},
	{"[a[]", "[", true, AGREE},
	{"x[a]y", "xay", true, AGREE},
	{"[ab][cd]", "ac", true, AGREE},
	{"[ab][cd]", "ca", false, AGREE},
	{"*[ab]", "xa", true, AGREE},
	{"*[ab]", "x/a", false, AGREE},
	{"[\xe0-\xef]", "\xe9", true, OWN},
	{"[a-z]", "\xe9", false, AGREE},
	// An unterminated class is malformed here; fnmatch takes the "["
	// literally.
	{"[abc", "a", false, AGREE},
	{"[abc", "[abc", false, DIFFER},
	{"[", "[", false, DIFFER},
	{"a[", "a[", false, DIFFER},
	{"[]", "[]", false, DIFFER},
	{"[!", "[!", false, DIFFER},
	{"*[", "x[", false, DIFFER},

	// Named classes.
	{"[[:alpha:]]", "a", true, AGREE},
	{"[[:alpha:]]", "Z", true, AGREE},
	{"[[:alpha:]]", "1", false, AGREE},
	{"[[:alpha:]]", "/", false, AGREE},
	{"[[:alpha:]]*", "abc/d", false, AGREE},
	{"[[:digit:]]", "5", true, AGREE},
	{"[[:digit:]]", "a", false, AGREE},
	{"[[:alnum:]]", "a", true, AGREE},
	{"[[:alnum:]]", "7", true, AGREE},
	{"[[:alnum:]]", "_", false, AGREE},
	{"[[:blank:]]", " ", true, AGREE},
	{"[[:blank:]]", "\t", true, AGREE},
	{"[[:blank:]]", "\n", false, AGREE},
	{"[[:space:]]", "\n", true, AGREE},
	{"[[:space:]]", "x", false, AGREE},
	{"[[:cntrl:]]", "\x01", true, AGREE},
	{"[[:cntrl:]]", "a", false, AGREE},
	{"[[:graph:]]", "!", true, AGREE},
	{"[[:graph:]]", " ", false, AGREE},
	{"[[:print:]]", " ", true, AGREE},
	{"[[:print:]]", "\x7f", false, AGREE},
	{"[[:punct:]]", "!", true, AGREE},
	{"[[:punct:]]", "a", false, AGREE},
	{"[[:lower:]]", "a", true, AGREE},
	{"[[:lower:]]", "A", false, AGREE},
	{"[[:upper:]]", "A", true, AGREE},
	{"[[:upper:]]", "a", false, AGREE},
	{"[[:xdigit:]]", "f", true, AGREE},
	{"[[:xdigit:]]", "F", true, AGREE},
	{"[[:xdigit:]]", "g", false, AGREE},
	{"[[:digit:][:upper:]]", "Q", true, AGREE},
	{"[[:digit:][:upper:]]", "5", true, AGREE},
	{"[[:digit:][:upper:]]", "q", false, AGREE},
	{"[![:digit:]]", "a", true, AGREE},
	{"[![:digit:]]", "5", false, AGREE},
	{"[x[:digit:]]", "x", true, AGREE},
	{"x[[:digit:]]*", "x5abc", true, AGREE},
	// After a named class a "-" is a plain member.
	{"[[:digit:]-z]", "-", true, OWN},
	{"[[:digit:]-z]", "z", true, OWN},
	{"[[:digit:]-z]", "y", false, OWN},
	// Unknown names and a class that never ends are malformed.
	{"[[:digi:]]", "5", false, OWN},
	{"[[:foo:]]", "f", false, OWN},
	{"[[:DIGIT:]]", "5", false, OWN},
	{"[[::]]", ":", false, OWN},
	{"[[:digit", "5", false, AGREE},
	{"[[:digit:]", "5", false, OWN},
	// "[:" with no ":]" before the next "]" is a "[" member.
	{"[[:a]", "a", true, OWN},
	{"[[:a]", ":", true, OWN},
	{"[[:a]", "[", true, OWN},
	{"[[:a]", "b", false, OWN},
	{"[[:]", ":", true, OWN},

	// Backslash escapes.
	{"a\\*b", "a*b", true, AGREE},
	{"a\\*b", "axb", false, AGREE},
	{"a\\*b", "a\\xb", false, AGREE},
	{"\\?", "?", true, AGREE},
	{"\\?", "a", false, AGREE},
	{"\\[a]", "[a]", true, AGREE},
	{"\\[a]", "a", false, AGREE},
	{"\\\\", "\\", true, AGREE},
	{"\\a", "a", true, AGREE},
	{"\\*", "*", true, AGREE},
	{"\\**", "*foo", true, AGREE},
	{"\\**", "foo", false, AGREE},
	{"*\\*", "foo*", true, AGREE},
	{"[\\*]", "*", true, AGREE},
	{"\\/", "/", true, AGREE},
	// A trailing backslash matches nothing here (undefined for fnmatch).
	{"a\\", "a", false, OWN},
	{"a\\", "a\\", false, OWN},

	// Leading and trailing slashes are ordinary bytes.
	{"/foo", "/foo", true, AGREE},
	{"/foo", "foo", false, AGREE},
	{"foo/", "foo/", true, AGREE},
	{"foo/*", "foo/", true, AGREE},
	{"foo/*", "foo/bar", true, AGREE},
	{"foo/*", "foo", false, AGREE},
	{"foo/*", "foo/bar/", false, AGREE},
	{"/", "/", true, AGREE},
	{"//", "/", false, AGREE},
	{"/*/", "/a/", true, AGREE},
	{"a/", "a", false, AGREE},
	{"/**", "/a/b", true, DIFFER},
	{"**/", "a/b/", true, DIFFER},
	{"**/", "a", false, AGREE},
};
// clang-format on

TEST(wildmatch, table)
{
	for (const auto &c : wm_cases) {
		// A failed comparison alone would print only two booleans and the expression, the same for
		// each row. The trace adds the pattern and the text that identify the row.
		SCOPED_TRACE(testing::Message()
		    << "pattern '" << c.pattern << "' text '" << c.text << "'");
		// EXPECT rather than ASSERT lets the loop go on, so one run lists every wrong row.
		EXPECT_EQ(wildmatch(c.pattern, c.text), c.match);
	}
	// A floor under the number of rows, so that a large part of the table cannot vanish while the
	// loops above and below still pass on what is left. The quotient is a size_t, hence the
	// unsigned 250u.
	EXPECT_GE(sizeof wm_cases / sizeof wm_cases[0], 250u);
}

// Checks the table rather than the matcher: wildmatch is not called here. A row whose expected
// answer was written wrongly is caught when the C library contradicts it.
TEST(wildmatch, fnmatch_second_opinion)
{
	for (const auto &c : wm_cases) {
		// These rows have no answer that can be relied on across C libraries, for example the
		// reversed range "[c-a]" or the unknown name "[[:foo:]]", so comparing them would make the
		// test depend on the platform.
		if (c.fn == OWN)
			continue;
		SCOPED_TRACE(testing::Message()
		    << "pattern '" << c.pattern << "' text '" << c.text << "'");
		// fnmatch returns 0 for a match and a nonzero value for both a mismatch and an error, so
		// an error counts as no match. FNM_PATHNAME keeps "*", "?" and classes from matching a
		// slash, without which many AGREE rows would fail.
		bool fn = fnmatch(c.pattern, c.text, FNM_PATHNAME) == 0;
		// For a DIFFER row the expectation is turned round. {"**", "foo/bar"} has match true, so
		// fnmatch must say no; {"[", "["} has match false, so fnmatch must say yes.
		EXPECT_EQ(fn, c.fn == AGREE ? c.match : !c.match);
	}
}

// Every way of cutting the text into two or three pieces (empty ones too)
// must give the whole-text answer.
TEST(wildmatch, pieces_match_as_if_joined)
{
	for (const auto &c : wm_cases) {
		std::string t = c.text;
		SCOPED_TRACE(testing::Message()
		    << "pattern '" << c.pattern << "' text '" << c.text << "'");
		// The bound is inclusive so that the first piece may hold the whole text and the other two
		// be empty. A text of n bytes gives (n + 1)(n + 2) / 2 cuts: 10 for "foo", and one for the
		// empty text, which becomes three empty pieces.
		for (size_t i = 0; i <= t.size(); i++) {
			// Starting at i, not i + 1, allows an empty middle piece. That makes the matcher step
			// over a piece with no bytes in the middle of a text, and it is also how a cut into
			// just two parts arises.
			for (size_t j = i; j <= t.size(); j++) {
				std::string p0 = t.substr(0, i);
				std::string p1 = t.substr(i, j - i);
				std::string p2 = t.substr(j);
				// The array only borrows the bytes of p0, p1 and p2, so these strings must stay
				// alive and unchanged until the call returns. The null pointer marks the end of
				// the pieces.
				const char *three[] = {p0.c_str(), p1.c_str(),
				    p2.c_str(), nullptr};
				// ASSERT leaves the test at the first wrong cut, since the same mistake would
				// usually show up again at many others. The message adds the cut to the row named
				// by the trace.
				ASSERT_EQ(wildmatch_array(c.pattern, three, 0),
				    c.match) << "cut at " << i << "," << j;
			}
		}
	}
}

// The rows come largely in pairs that differ in the case of the pattern or of the text. Pattern
// "ABC" fails even against "ABC", because the text is compared as "abc"; for the same reason
// "[[:upper:]]" rejects "Q" and "[[:lower:]]" accepts it. The "h?st" row shows that "?" still
// refuses a slash in this mode.
TEST(wildmatch, case_insensitive_lowers_only_the_text)
{
	struct {
		const char *pattern, *text;
		bool match;
	} cases[] = {
	    {"*.gz", "X.GZ", true},
	    {"*.GZ", "x.gz", false},
	    {"*.gz", "x.gz", true},
	    {"abc", "ABC", true},
	    {"ABC", "abc", false},
	    {"ABC", "ABC", false},
	    {"[a-z]", "Q", true},
	    {"[A-Z]", "Q", false},
	    {"[[:upper:]]", "Q", false},
	    {"[[:lower:]]", "Q", true},
	    {"*.example.com", "www.EXAMPLE.com", true},
	    {"h?st", "H/ST", false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message()
		    << "pattern '" << c.pattern << "' text '" << c.text << "'");
		// These rows go through the single-string entry point only; lowering combined with several
		// pieces is not exercised here.
		EXPECT_EQ(iwildmatch(c.pattern, c.text), c.match);
	}
	// The lowering ends with the call.
	EXPECT_FALSE(wildmatch("abc", "ABC"));
}

// Shared by the wildcard and the literal tests. In the literal test the pattern member holds a
// plain string, in which "*" stands for itself.
struct array_case {
	// Written without the terminating null pointer, which the test loops append. At least one
	// piece is needed, since the trace message prints pieces[0].
	std::vector<const char *> pieces;
	const char *pattern;
	// Positive values count elements from the end in both tests. Zero means the whole text in
	// both, but a negative value has two meanings: an unanchored match for wildmatch_array and
	// again the whole text for litmatch_array.
	int where;
	bool match;
};

TEST(wildmatch, array_where_modes)
{
	const array_case cases[] = {
	    {{"dir", "/", "file"}, "dir/file", 0, true},
	    {{"dir", "/", "file"}, "*/file", 0, true},
	    {{"dir", "/", "file"}, "d*r/f*e", 0, true},
	    {{"dir", "/", "file"}, "dirfile", 0, false},
	    {{"dir", "/", "file"}, "*", 0, false},
	    {{"dir", "/", "file"}, "**", 0, true},
	    {{"dir", "/", "file"}, "dir?file", 0, false},
	    {{"dir", "/", "file"}, "f*", 1, true},
	    {{"dir", "/", "file"}, "d*/f*", 2, true},
	    {{"dir", "/", "file"}, "d*/f*", 3, false},
	    {{"a/b/c"}, "b/c", -1, true},
	    {{"ab/c"}, "b/c", -1, false},
	    {{"a/b/c"}, "b/c", 2, true},
	    {{"a/b/c"}, "b/c", 0, false},
	    {{"a/b/c"}, "a/b/c", 3, true},
	    {{"a/b/c"}, "a/b/c", 4, false},
	    {{"a/b/c"}, "c", 1, true},
	    {{"a/b/c"}, "b", 1, false},
	    {{"a", "/b", "/c"}, "b/c", 2, true},
	    {{"a", "/", "b/c"}, "b/c", -1, true},
	    {{"x/a/b/c"}, "a/**", -1, true},
	    {{"x/a/b/c"}, "a/**", 0, false},
	    {{"/", "x/y"}, "**/y", 0, true},
	    {{"a/b/c"}, "*/c", -1, true},
	    {{"xa/b"}, "a/b", -1, false},
	    {{"a/xb/c"}, "b/c", -1, false},
	    {{"usr", "/", "lib/foo.so"}, "lib/*.so", -1, true},
	    // A malformed pattern gives up instead of trying later starts.
	    {{"a/b/c"}, "[[:foo:]]/c", -1, false},
	    {{"a/b/c"}, "b[/c", -1, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "pattern '" << c.pattern
		    << "' where " << c.where << " first piece '" << c.pieces[0]
		    << "'");
		// The rows are const, so the null pointer goes onto a copy. Without it the callee would
		// run past the end of the vector's storage in search of the last piece.
		std::vector<const char *> a = c.pieces;
		a.push_back(nullptr);
		EXPECT_EQ(wildmatch_array(c.pattern, a.data(), c.where),
		    c.match);
	}
}

// Besides the where modes, this checks that both sides must end together. The pieces "a" and "b"
// do not equal "a", although the string is used up at the end of the first piece, while "a"
// followed by two empty pieces does. "a*" equals only the text "a*" and not "ab".
TEST(litmatch, compares_bytes_across_pieces)
{
	const array_case cases[] = {
	    {{"dir", "/", "file"}, "dir/file", 0, true},
	    {{"dir", "/", "file"}, "dir/fil", 0, false},
	    {{"dir", "/", "file"}, "dir/files", 0, false},
	    {{"dir", "/", "file"}, "file", 1, true},
	    {{"dir", "/", "file"}, "/file", 1, false},
	    {{"dir", "/", "file"}, "dir/file", 2, true},
	    {{"dir", "/", "file"}, "dir/file", 3, false},
	    {{"a/b/c"}, "b/c", 2, true},
	    {{"a/b/c"}, "b/c", -1, false}, // no unanchored mode
	    {{"a/b/c"}, "a/b/c", -1, true},
	    {{"a", "", ""}, "a", 0, true},
	    {{"", "a"}, "a", 0, true},
	    {{"a", "b"}, "a", 0, false},
	    {{"a*"}, "a*", 0, true},
	    {{"ab"}, "a*", 0, false},
	    {{""}, "", 0, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "string '" << c.pattern
		    << "' where " << c.where << " first piece '" << c.pieces[0]
		    << "'");
		std::vector<const char *> a = c.pieces;
		a.push_back(nullptr);
		EXPECT_EQ(litmatch_array(c.pattern, a.data(), c.where),
		    c.match);
	}
}

// A slash separates elements even when one side is empty. So "/a" has two elements: count 2 gives
// "/a" and count 3 gives null. "x/" with count 1 gives an empty last element, which is a valid
// pointer to an empty string and must not be confused with the null result.
TEST(trailing_N_elements, start_and_remaining_pieces)
{
	struct {
		std::vector<const char *> pieces;
		int count;
		// Compared with the result and the remaining pieces joined again. For "p/q", "/r/", "s"
		// and count 3 the start is the "q" inside the first piece, the remaining pieces are "/r/"
		// and "s", and the joined text is "q/r/s".
		const char *tail; // the joined text from the start, or null
	} cases[] = {
	    {{"a/b"}, 2, "a/b"},
	    {{"a/b"}, 3, nullptr},
	    {{"a/b"}, 1, "b"},
	    {{"a/b/c"}, 2, "b/c"},
	    {{"a", "/", "b"}, 1, "b"},
	    {{"a", "/", "b"}, 2, "a/b"},
	    {{"a", "/", "b"}, 3, nullptr},
	    {{"x/"}, 1, ""},
	    {{"abc"}, 1, "abc"},
	    {{"/a"}, 1, "a"},
	    {{"/a"}, 2, "/a"},
	    {{"/a"}, 3, nullptr},
	    {{"p/q", "/r/", "s"}, 3, "q/r/s"},
	    {{"p/q", "/r/", "s"}, 2, "r/s"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "count " << c.count
		    << " first piece '" << c.pieces[0] << "'");
		std::vector<const char *> a = c.pieces;
		a.push_back(nullptr);
		// A separate cursor, because the call moves it. The vector itself stays put, so a.data()
		// still gives the old position for the check of the failing case.
		const char *const *ap = a.data();
		const char *start = trailing_N_elements(&ap, c.count);
		if (c.tail == nullptr) {
			EXPECT_EQ(start, nullptr);
			// A caller may go on using its pieces after a null result, so the cursor must not have
			// moved.
			EXPECT_EQ(ap, a.data());
			// There is no tail to join for this row, and building a std::string from the null
			// start would be undefined.
			continue;
		}
		// ASSERT, not EXPECT, because the next statement reads through the pointer.
		ASSERT_NE(start, nullptr);
		// Copies only up to the end of the piece that start lies in. The loop adds the later
		// pieces from the moved cursor; a cursor left on the current piece would repeat its bytes,
		// and one moved too far would lose some.
		std::string joined = start;
		for (; *ap != nullptr; ap++)
			joined += *ap;
		EXPECT_EQ(joined, c.tail);
	}
}

} // namespace

// Patterns of many stars make the matcher retry the same places over and
// over (tens of thousands of tries here); past a number of tries it
// remembers their results, which must not change an answer, whole or in
// pieces (which place the text elsewhere in memory).
TEST(wildmatch, many_stars_answer_as_few_do)
{
	// The finished pattern is four times "**?*?" and then "z". The text begins with a slash, which
	// "**" can take but "*" and "?" cannot, so the two kinds of star must be kept apart while
	// places are retried.
	std::string pattern, text = "/";
	for (int i = 0; i < 4; i++)
		pattern += "**?*?";
	// The last byte decides the match. The repeated part of the text holds no "z", so the matcher
	// can divide the text among the stars in a great many ways before it fails.
	pattern += "z";
	// These 400 bytes are ordinary text: a star or question mark is special only in the pattern.
	for (int i = 0; i < 200; i++)
		text += "*?";
	// Each tail completes the same long text. With "/" there is no "z" anywhere; with "/ab/z" the
	// byte before the "z" is a slash, which the last "?" refuses.
	struct {
		const char *tail;
		bool match;
	} cases[] = {
	    {"/", false},
	    {"/abz", true},   // "**" to the last "/", "?*?" "ab", then "z"
	    {"/ab/z", false}, // a single "*" cannot take the "/"
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.tail);
		std::string t = text + c.tail;
		EXPECT_EQ(wildmatch(pattern.c_str(), t.c_str()), c.match);
		// The first piece is the slash and three "*?" pairs, seven bytes, so the matcher has to
		// cross into the second piece early and do nearly all its retrying there.
		std::string p0 = t.substr(0, 7), p1 = t.substr(7);
		const char *two[] = {p0.c_str(), p1.c_str(), nullptr};
		EXPECT_EQ(wildmatch_array(pattern.c_str(), two, 0), c.match);
		// An unanchored match gives the same answers here. Starting after a later slash cannot
		// help the two failing tails, as their last bytes still do not fit the end of the pattern,
		// and the matching tail already matches from the start.
		EXPECT_EQ(wildmatch_array(pattern.c_str(), two, -1), c.match);
	}
}
