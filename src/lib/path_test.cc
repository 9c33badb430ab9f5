/*
 * Checks the path helpers against tables of exact results and runs the cleaner and the jail over
 * random names as well. For those names the expected outcome is worked out from the input by a
 * separate, simpler routine, so the two implementations must agree. The generators have constant
 * seeds, which makes a failing name reproducible. Tests that depend on the global relative_paths
 * set it to 0 and restore it at the end.
 */
#include "lib/path.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "lib/base.h"
#include "opts/options.h"

// Gives the in-place functions a writable copy. Taking the array by reference keeps sizeof at
// MAXPATHLEN, so a longer string is cut and still terminated.
static void
copy_in(char (&buf)[MAXPATHLEN], const char *s)
{
	snprintf(buf, sizeof buf, "%s", s);
}

// ---- clean_fname ----------------------------------------------------------

TEST(clean_fname, table)
{
	constexpr int K = CFN_KEEP_DOT_DIRS, T = CFN_KEEP_TRAILING_SLASH;
	constexpr int D = CFN_DROP_TRAILING_DOT_DIR;
	constexpr int C = CFN_COLLAPSE_DOT_DOT_DIRS;
	constexpr int R = CFN_REFUSE_DOT_DOT_DIRS;
	// With C, "a/b/../../.." pops b, then a, and keeps the third ".." because nothing is left to
	// pop. After a leading slash that surplus is dropped instead, so "/a/../../.." becomes "/". R
	// wins over C: "a/.." is refused although it could be collapsed.
	struct {
		const char *in;
		int flags;
		const char *want; // nullptr: refused (-1)
	} cases[] = {
	    {"//a/./b/", 0, "/a/b"},
	    {"./", 0, "."},
	    {"", 0, "."},
	    {"/", 0, "/"},
	    {"///", 0, "/"},
	    {"a//b///", T, "a/b/"},
	    {"a//b///", 0, "a/b"},
	    {"a/.", 0, "a/."},
	    {"a/.", D, "a"},
	    {".", D, "."},
	    {"./a/./b", K, "./a/./b"},
	    {"./a/./b", 0, "a/b"},
	    {"a/../b", C, "b"},
	    {"a/b/..", 0, "a/b/.."},
	    {"a/b/../../..", C, ".."},
	    {"../../a/..", C, "../.."},
	    {"../a/../..", C, "../.."},
	    {"a/../../b", C, "../b"},
	    {"/../a", C, "/a"},
	    {"/..", C, "/"},
	    {"/a/../../..", C, "/"},
	    {".../..", C, "."},
	    {"a/..b/c", C, "a/..b/c"},
	    {"...", C | R, "..."},
	    {"../x", R, nullptr},
	    {"a/b/../c", R, nullptr},
	    {"a/..", R | C, nullptr},
	    {"..", R, nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.in) + " flags " +
		    std::to_string(c.flags));
		char buf[MAXPATHLEN];
		copy_in(buf, c.in);
		int len = clean_fname(buf, c.flags);
		// A refused name has no defined text, so only the return value is compared.
		if (!c.want) {
			EXPECT_EQ(len, -1);
			continue;
		}
		EXPECT_STREQ(buf, c.want);
		EXPECT_EQ(len, static_cast<int>(strlen(c.want)));
	}
	EXPECT_EQ(clean_fname(nullptr, 0), 0);
}

// Random names built from the tokens a peer can play with.
static std::string
hostile_name(std::mt19937 &rng, size_t max_parts)
{
	// Tokens are joined without separators, so neighbours can merge: ".." then "." gives the
	// ordinary name "...", and "a" then ".." gives "a..".
	static const char *tokens[] = {"..", ".", "/", "//", "a", "b", "...",
	    "..a", "a..", " ", "\xff"};
	std::string s;
	// Yields 0 to max_parts - 1 tokens, so the empty name occurs too; max_parts must not be 0.
	size_t parts = rng() % max_parts;
	for (size_t i = 0; i < parts; i++)
		s += tokens[rng() % (sizeof tokens / sizeof tokens[0])];
	return s;
}

// Splits at slashes and drops empty pieces, so "//a/./" gives "a" and ".". Dot components are kept
// for the caller to interpret.
static std::vector<std::string>
components(const std::string &s)
{
	std::vector<std::string> out;
	size_t pos = 0;
	// After the last piece pos is size + 1, which ends the loop. A trailing slash leaves pos equal
	// to size, and that extra turn adds nothing.
	while (pos <= s.size()) {
		size_t slash = s.find('/', pos);
		if (slash == std::string::npos)
			slash = s.size();
		if (slash > pos)
			out.push_back(s.substr(pos, slash - pos));
		pos = slash + 1;
	}
	return out;
}

TEST(clean_fname, refusing_leaves_no_dot_dot)
{
	std::mt19937 rng(1);
	for (int i = 0; i < 20000; i++) {
		std::string in = hostile_name(rng, 12);
		char buf[MAXPATHLEN];
		copy_in(buf, in.c_str());
		bool has_dd = false;
		// The expectation comes from the untouched input, since the cleaner rewrites buf.
		for (const auto &c : components(in))
			has_dd |= c == "..";
		int len = clean_fname(buf, CFN_REFUSE_DOT_DOT_DIRS);
		// Tests both directions: a ".." component must be refused, and a name such as "..a" must
		// not be.
		ASSERT_EQ(len == -1, has_dd) << in;
		if (len >= 0) {
			ASSERT_EQ(static_cast<size_t>(len), strlen(buf));
			ASSERT_EQ(strstr(buf, "//"), nullptr) << in;
		}
	}
}

// ---- sanitize_path --------------------------------------------------------

TEST(sanitize_path, table)
{
	int saved_rel = relative_paths;
	relative_paths = 0;
	// With depth 1, "a/../../x" uses its first ".." to cancel a and keeps the second as the one
	// permitted climb, giving "../x". At depth 0 the second is dropped and "x" remains.
	struct {
		const char *in;
		const char *root;
		int depth;
		const char *want;
	} cases[] = {
	    {"/etc/passwd", "/mod", 0, "/mod/etc/passwd"},
	    {"a/../../b", nullptr, 0, "b"},
	    {"../../etc", nullptr, 0, "etc"},
	    {"../../etc", nullptr, 1, "../etc"},
	    {"../../../etc", nullptr, 2, "../../etc"},
	    {"a/../../x", nullptr, 1, "../x"},
	    {"a/../../x", nullptr, 0, "x"},
	    {"x/../..", nullptr, 3, ".."},
	    {"/../../etc", "/mod", 5, "/mod/etc"}, // absolute: depth is 0
	    {"/", "/mod", 0, "/mod/"},
	    {"/x", "/", 0, "/x"},
	    {"//x//y", "/m", 0, "/m/x/y"},
	    {"./a/./b/", nullptr, 0, "a/b/"},
	    {"a//b", nullptr, 0, "a/b"},
	    {"..", nullptr, 0, "."},
	    {"", nullptr, 0, "."},
	    {".", nullptr, 0, "."},
	    {"a/..b/...", nullptr, 0, "a/..b/..."},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.in);
		char buf[MAXPATHLEN];
		EXPECT_STREQ(sanitize_path(buf, c.in, c.root, c.depth, 0),
		    c.want);
		// A null dest must give the same text in a new allocation, which the caller frees.
		char *fresh = sanitize_path(nullptr, c.in, c.root, c.depth, 0);
		EXPECT_STREQ(fresh, c.want);
		free(fresh);
	}
	relative_paths = saved_rel;
}

// Without a root the leading slashes are dropped, not replaced, so "/" has nothing left and
// becomes ".".
TEST(sanitize_path, in_place_never_absolute)
{
	struct {
		const char *in, *want;
	} cases[] = {
	    {"/etc/passwd", "etc/passwd"},
	    {"//../a", "a"},
	    {"/", "."},
	    {"a/../../../b/", "b/"},
	};
	for (const auto &c : cases) {
		char buf[MAXPATHLEN];
		copy_in(buf, c.in);
		EXPECT_STREQ(sanitize_path(buf, buf, nullptr, 0, 0), c.want)
		    << c.in;
	}
}

TEST(sanitize_path, path_buffer_limit)
{
	char buf[MAXPATHLEN];
	// "/mod" "/" name NUL: exactly the buffer, then one byte over.
	std::string fits = "/" + std::string(MAXPATHLEN - 6, 'n');
	std::string over = "/" + std::string(MAXPATHLEN - 5, 'n');
	const char *r = sanitize_path(buf, fits.c_str(), "/mod", 0, 0);
	ASSERT_NE(r, nullptr);
	EXPECT_EQ(strlen(r), static_cast<size_t>(MAXPATHLEN - 1));
	EXPECT_EQ(sanitize_path(buf, over.c_str(), "/mod", 0, 0), nullptr);
	// With no prefix to add, MAXPATHLEN - 1 characters and the NUL fill the buffer exactly; one
	// more character must be refused.
	std::string rel(MAXPATHLEN - 1, 'r');
	EXPECT_NE(sanitize_path(buf, rel.c_str(), nullptr, 0, 0), nullptr);
	rel += 'r';
	EXPECT_EQ(sanitize_path(buf, rel.c_str(), nullptr, 0, 0), nullptr);
	// A long name still fits a fresh allocation.
	char *big = sanitize_path(nullptr, rel.c_str(), nullptr, 0, 0);
	EXPECT_EQ(strlen(big), rel.size());
	free(big);
}

// Against a model: "." and empty components vanish, ".." pops the last
// real component, and only depth leading ".." survive; nothing may climb
// above the root.
TEST(sanitize_path, hostile_names_stay_below_the_root)
{
	int saved_rel = relative_paths;
	relative_paths = 0;
	std::mt19937 rng(2);
	for (int i = 0; i < 30000; i++) {
		std::string in = hostile_name(rng, 14);
		int depth = static_cast<int>(rng() % 3);
		std::vector<std::string> stack;
		// Never goes down, because a kept ".." is never popped. For "../a/../.." at depth 1, the
		// first is kept, the second pops a, and the third finds the allowance spent and is
		// dropped.
		int kept_dd = 0;
		bool abs = !in.empty() && in[0] == '/';
		int d = abs ? 0 : depth;
		for (const auto &c : components(in)) {
			if (c == ".")
				continue;
			if (c == "..") {
				if (!stack.empty() && stack.back() != "..")
					stack.pop_back();
				else if (kept_dd < d)
					stack.push_back(".."), kept_dd++;
				continue;
			}
			stack.push_back(c);
		}
		char buf[MAXPATHLEN];
		const char *r = sanitize_path(buf, in.c_str(), "/mod", depth,
		    0);
		ASSERT_NE(r, nullptr);
		std::string out = r;
		if (abs) {
			ASSERT_EQ(out.compare(0, 5, "/mod/"), 0) << in;
			// Removes the root so that the rest can be compared with the model, which knows
			// nothing of it.
			out = out.substr(5);
		} else {
			ASSERT_NE(out[0], '/') << in;
		}
		std::vector<std::string> got = components(out);
		// An empty result is spelled ".", while the model then has an empty stack. The stack test
		// keeps a stray "." beside real components a failure.
		if (got.size() == 1 && got[0] == "." && stack.empty())
			got.clear();
		ASSERT_EQ(got, stack)
		    << in << " depth " << depth << " -> " << r;

		// In place as the daemon does it: relative, same components.
		copy_in(buf, in.c_str());
		// Depth is 0 here whatever the first call used, so no ".." at all may survive.
		std::string inplace = sanitize_path(buf, buf, nullptr, 0, 0);
		ASSERT_NE(inplace[0], '/') << in;
		for (const auto &c : components(inplace))
			ASSERT_NE(c, "..") << in;
	}
	relative_paths = saved_rel;
}

TEST(count_dir_elements, table)
{
	// A lone "." counts as one, but after a slash it counts as nothing, so "a/." is 1 while "a/.b"
	// is 2. Doubled and trailing slashes add no component.
	struct {
		const char *in;
		int want;
	} cases[] = {
	    {"a/b/c", 3}, {"a/./b", 2}, {"/a/b", 2}, {".", 1}, {"a/", 1},
	    {"", 0}, {"a//b", 2}, {"a/.", 1}, {"a/.b", 2},
	};
	for (const auto &c : cases)
		EXPECT_EQ(count_dir_elements(c.in), c.want) << c.in;
}

// ---- joins ----------------------------------------------------------------

TEST(pathjoin, joins_truncates_and_reports_full_length)
{
	// The reported length ignores the buffer size: "abc" and "def" need 7 whether the buffer holds
	// 4, 5 or 8 bytes. Only the text is cut, and one byte is kept for the NUL.
	struct {
		size_t size;
		const char *p1, *p2, *want;
		size_t len;
	} cases[] = {
	    {64, "a", "b", "a/b", 3},
	    {64, "a/", "b", "a/b", 3},
	    {64, "/", "b", "/b", 2},
	    {64, "", "b", "/b", 2},
	    {4, "abc", "def", "abc", 7},  // the slash no longer fits
	    {3, "abc", "d", "ab", 5},     // p1 alone fills it: slash counted
	    {5, "abc", "def", "abc/", 7},
	    {8, "abc", "def", "abc/def", 7},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.p1) + "+" + c.p2 + " in " +
		    std::to_string(c.size));
		char buf[72];
		// The filler exposes a write beyond the stated size. The array is larger than the largest
		// size in the table, so the byte at c.size exists.
		memset(buf, 'X', sizeof buf);
		EXPECT_EQ(pathjoin(buf, c.size, c.p1, c.p2), c.len);
		EXPECT_STREQ(buf, c.want);
		EXPECT_EQ(buf[c.size], 'X'); // nothing past the given size
	}
	char buf[8];
	// Eight characters leave no room for the NUL, so the result equals the buffer size, which
	// signals truncation.
	EXPECT_EQ(stringjoin(buf, sizeof buf, "ab", "cd", "efgh", nullptr), 8u);
	EXPECT_STREQ(buf, "abcdefg");
	EXPECT_EQ(stringjoin(buf, sizeof buf, nullptr), 0u);
	EXPECT_STREQ(buf, "");
}

// ---- symbolic links -------------------------------------------------------

TEST(unsafe_symlink, table)
{
	// The link's directories set how far the target may climb. From "d/l", "a/b/../../../c" goes 1
	// up to 3 and back to 0, which is still inside the tree; one more ".." makes it unsafe.
	// Absolute and empty targets are unsafe from anywhere.
	struct {
		const char *target, *link;
		bool unsafe;
	} cases[] = {
	    {"../x", "dir/link", false},
	    {"../../x", "dir/link", true},
	    {"/etc/passwd", "link", true},
	    {"", "link", true},
	    {"x", "link", false},
	    {"a/../../x", "d/l", false},
	    {"../x", "l", true},
	    {"x/..", "l", false},
	    {"..", "d/l", false},
	    {"../..", "d/l", true},
	    {"./../x", "l", true},
	    {"a//../..", "l", true},
	    {"../x", "a/../l", true},   // ".." in the link's path resets
	    {"../x", "a/./b/l", false},
	    {"a/b/../../../c", "d/l", false},
	    {"a/b/../../../../c", "d/l", true},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(unsafe_symlink(c.target, c.link), c.unsafe)
		    << c.target << " from " << c.link;
	}
	EXPECT_TRUE(unsafe_symlink(nullptr, "l"));
}
