/*
 * Checks path cleaning and joining, symlink safety, fuzzy scoring, time comparison, the
 * containers, the fatal exits and mode strings, mostly through tables of inputs and expected
 * results. The two path cleaners also face thousands of random names, built by one helper and
 * split into components by another, so that results are compared by component and not by spelling.
 * Tests that change a global option save it first and put it back at the end. Code that ends the
 * process is run in death tests, which check the exit code and the message.
 */
#include "lib/util.h"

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

#include "lib/permstring.h"
#include "opts/options.h"

// The path functions can edit their buffer in place, so literals must be copied first. Taking the
// array by reference lets sizeof give the full size, and snprintf cuts and terminates a longer
// string.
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
	// The pairs worth comparing differ only in flags: "a/." keeps its dot unless the drop flag is
	// given. With collapsing, "../a/../.." becomes "../..", since the first later ".." cancels "a"
	// while the last has only a leading ".." before it, which can't be cancelled. "..." is an
	// ordinary name even when ".." is refused.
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
		// A refused name is judged by the return value alone; what is left in the buffer is not
		// checked.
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
	// Tokens are joined with no separator, so neighbours fuse into new cases: two "." make a "..",
	// and ".." before "a" makes a plain name. The "\xff" token brings in a byte that is negative
	// where char is signed.
	static const char *tokens[] = {"..", ".", "/", "//", "a", "b", "...",
	    "..a", "a..", " ", "\xff"};
	std::string s;
	// May be zero, so the empty name is tried too. With tokens of at most three bytes and the
	// limits used below, a name stays under 40 bytes and copy_in never cuts it.
	size_t parts = rng() % max_parts;
	for (size_t i = 0; i < parts; i++)
		s += tokens[rng() % (sizeof tokens / sizeof tokens[0])];
	return s;
}

// Splits at slashes and drops empty parts, but keeps "." and "..". So "/a//b/" gives "a" and "b",
// and both "" and "/" give nothing.
static std::vector<std::string>
components(const std::string &s)
{
	std::vector<std::string> out;
	size_t pos = 0;
	// The last part ends at the string's size, which moves pos one past it and ends the loop.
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
	// A fixed seed repeats the same names on each run, so a failure can be reproduced.
	std::mt19937 rng(1);
	for (int i = 0; i < 20000; i++) {
		std::string in = hostile_name(rng, 12);
		char buf[MAXPATHLEN];
		copy_in(buf, in.c_str());
		bool has_dd = false;
		for (const auto &c : components(in))
			has_dd |= c == "..";
		int len = clean_fname(buf, CFN_REFUSE_DOT_DOT_DIRS);
		// Checks both directions: a name with a ".." component must be refused, and one without,
		// such as "..a", must not be.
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
	// Depth is how many leading ".." may survive: "../../../etc" at depth 2 keeps two and loses
	// the third. A ".." that cancels a real component uses none of it, so "x/../.." at depth 3
	// ends as a single "..".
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
		// With no destination the result is a fresh allocation that the caller must free. Both
		// forms must give the same text.
		char *fresh = sanitize_path(nullptr, c.in, c.root, c.depth, 0);
		EXPECT_STREQ(fresh, c.want);
		free(fresh);
	}
	relative_paths = saved_rel;
}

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
		// Source and destination are the same buffer, so the output must not overtake the unread
		// input. With no root to put in front, the leading slash has to go, and a name with
		// nothing left becomes ".".
		EXPECT_STREQ(sanitize_path(buf, buf, nullptr, 0, 0), c.want)
		    << c.in;
	}
}

TEST(sanitize_path, path_buffer_limit)
{
	char buf[MAXPATHLEN];
	// "/mod" "/" name NUL: exactly the buffer, then one byte over.
	std::string fits = "/" + std::string(MAXPATHLEN - 6, 'n');
	// The shorter name is MAXPATHLEN - 5 bytes with its slash; "/mod" makes that MAXPATHLEN - 1,
	// leaving room for the NUL. This one is a byte longer, so the NUL no longer fits and the call
	// must return null.
	std::string over = "/" + std::string(MAXPATHLEN - 5, 'n');
	const char *r = sanitize_path(buf, fits.c_str(), "/mod", 0, 0);
	ASSERT_NE(r, nullptr);
	EXPECT_EQ(strlen(r), static_cast<size_t>(MAXPATHLEN - 1));
	EXPECT_EQ(sanitize_path(buf, over.c_str(), "/mod", 0, 0), nullptr);
	// Without a root the name alone decides: MAXPATHLEN - 1 bytes still fit with their NUL, and
	// the byte added below must make the call fail.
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
		// Counts the ".." entries on the model's stack. It never goes down, because the pop below
		// refuses to remove a "..".
		int kept_dd = 0;
		bool abs = !in.empty() && in[0] == '/';
		int d = abs ? 0 : depth;
		for (const auto &c : components(in)) {
			if (c == ".")
				continue;
			if (c == "..") {
				// A ".." removes a real name if there is one. Otherwise it is kept while the depth
				// allows and is silently dropped after that: "a/../../x" gives "x" at depth 0 and
				// "../x" at depth 1.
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
			// An absolute name must come out under the root, even "/" itself, which gives "/mod/".
			// The five bytes of the prefix are cut so that the rest can be compared with the
			// model.
			ASSERT_EQ(out.compare(0, 5, "/mod/"), 0) << in;
			out = out.substr(5);
		} else {
			ASSERT_NE(out[0], '/') << in;
		}
		std::vector<std::string> got = components(out);
		// A relative name with nothing left is written as ".", while the model's stack is simply
		// empty, so the two are made equal before comparing.
		if (got.size() == 1 && got[0] == "." && stack.empty())
			got.clear();
		ASSERT_EQ(got, stack)
		    << in << " depth " << depth << " -> " << r;

		// In place as the daemon does it: relative, same components.
		copy_in(buf, in.c_str());
		std::string inplace = sanitize_path(buf, buf, nullptr, 0, 0);
		ASSERT_NE(inplace[0], '/') << in;
		// Depth is 0 on this call, so no ".." may be left at all, whatever depth the first call
		// used.
		for (const auto &c : components(inplace))
			ASSERT_NE(c, "..") << in;
	}
	relative_paths = saved_rel;
}

TEST(count_dir_elements, table)
{
	// A "." between or after names is not counted, but a lone "." counts as one element and the
	// empty string as none.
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
	struct {
		size_t size;
		const char *p1, *p2, *want;
		// The length the whole join would have had, even when it was cut. A result of at least
		// size therefore means truncation: "abc" and "def" need 7 bytes, so a size of 4 returns 7.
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
		// The buffer is larger than the biggest size in the table, so the byte just past the given
		// size can be inspected; it must still hold the fill character.
		memset(buf, 'X', sizeof buf);
		EXPECT_EQ(pathjoin(buf, c.size, c.p1, c.p2), c.len);
		EXPECT_STREQ(buf, c.want);
		EXPECT_EQ(buf[c.size], 'X'); // nothing past the given size
	}
	char buf[8];
	// The null pointer ends the argument list. Eight characters leave no room for the NUL in eight
	// bytes, so the last one is lost while the full length is still returned.
	EXPECT_EQ(stringjoin(buf, sizeof buf, "ab", "cd", "efgh", nullptr), 8u);
	EXPECT_STREQ(buf, "abcdefg");
	EXPECT_EQ(stringjoin(buf, sizeof buf, nullptr), 0u);
	EXPECT_STREQ(buf, "");
}

// ---- symbolic links -------------------------------------------------------

TEST(unsafe_symlink, table)
{
	// The target is followed from the link's own directory and must not climb above the top at any
	// point. From "d/l" the depth starts at 1: "a/b/../../../c" goes up to 3 and back to 0, which
	// is allowed, while one more ".." would reach -1.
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
	// A missing target counts as unsafe, just like the empty one in the table.
	EXPECT_TRUE(unsafe_symlink(nullptr, "l"));
}

// ---- fuzzy scoring --------------------------------------------------------

TEST(find_filename_suffix, table)
{
	struct {
		const char *name, *want;
	} cases[] = {
	    {"foo.tar.gz", ".gz"}, {"foo.c.orig", ".c"}, {"foo.1", ".1"},
	    {"foo.tar.1", ".tar"}, {"foo.txt~", ".txt"}, {"foo.c.~1~", ".c"},
	    {".bashrc", ""}, {"foo.bak", ""}, {"foo.old.c", ".c"},
	    {"foo", ""}, {"foo.", "."},
	    // Each backup test reads to the end of the name: only the last
	    // suffix can be skipped as a backup one.
	    {"a.b.bak.old", ".bak"},
	};
	for (const auto &c : cases) {
		int len;
		const char *s = find_filename_suffix(c.name,
		    static_cast<int>(strlen(c.name)), &len);
		// The returned pointer is not cut at the suffix's end, so the string must be built with
		// the length; comparing it as a C string would fail for "foo.c.orig".
		EXPECT_EQ(std::string(s, static_cast<size_t>(len)), c.want)
		    << c.name;
	}
}

TEST(fuzzy_distance, table)
{
	// Against an empty string each character costs one unit plus its code: "ab" gives 131072 + 97
	// + 98 = 131267, whichever side is empty.
	struct {
		const char *a, *b;
		uint32_t want;
	} cases[] = {
	    {"abc", "abc", 0},
	    {"a", "b", 65537},
	    {"", "ab", 2 * 65536 + 'a' + 'b'},
	    {"ab", "", 2 * 65536 + 'a' + 'b'},
	    {"", "", 0},
	};
	for (const auto &c : cases) {
		unsigned la = static_cast<unsigned>(strlen(c.a));
		unsigned lb = static_cast<unsigned>(strlen(c.b));
		EXPECT_EQ(fuzzy_distance(c.a, la, c.b, lb), c.want)
		    << c.a << " / " << c.b;
	}
	// One edit costs less than two; the score is symmetric in length.
	uint32_t one = fuzzy_distance("report.txt", 10, "report.tx", 9);
	// Dropping one "t" costs 65536 + 116 = 65652. The second name lacks two of them and must score
	// higher.
	uint32_t two = fuzzy_distance("report.txt", 10, "repor.tx", 8);
	EXPECT_LT(one, two);
	EXPECT_GE(one, FUZZY_UNIT);
}

// ---- time -----------------------------------------------------------------

TEST(cmp_time, window_and_extremes)
{
	int saved = modify_window;
	// Times no further apart than the window compare equal: with a window of 2, 1 and 3 match but
	// 1 and 4 do not. The INT64 rows would overflow a plain subtraction, and their sign must still
	// be right.
	struct {
		int window;
		time_t a, b;
		int want;
	} cases[] = {
	    {0, 1, 2, -1}, {0, 2, 1, 1}, {0, 5, 5, 0},
	    {2, 1, 3, 0}, {2, 3, 1, 0}, {2, 1, 4, -1}, {2, 4, 1, 1},
	    {1, INT64_MIN, INT64_MAX, -1}, {1, INT64_MAX, INT64_MIN, 1},
	    {INT_MAX, INT64_MIN, INT64_MAX, -1},
	    {INT_MAX, INT64_MAX - 5, INT64_MAX, 0},
	};
	for (const auto &c : cases) {
		modify_window = c.window;
		EXPECT_EQ(cmp_time(c.a, c.b), c.want)
		    << c.a << " " << c.b << " w " << c.window;
	}
	modify_window = saved;
}

// ---- containers -----------------------------------------------------------

TEST(expand_item_list, growth_and_slots)
{
	struct {
		int incr;
		std::vector<size_t> sizes; // capacity after each growth
	} cases[] = {
	    {10, {10, 20, 40}},
	    {-5, {5, 10, 15}},
	    {0, {1, 2, 4}},
	};
	for (const auto &c : cases) {
		// A zeroed struct is a valid empty list; the first request finds no capacity and
		// allocates.
		struct item_list lp = {};
		std::vector<size_t> seen;
		// The loop ends once the expected number of growths has been seen. The slowest case needs
		// 21 appends, so the limit of 40 is reached only if growth goes wrong, and then the sizes
		// differ.
		for (int i = 0; i < 40 && seen.size() < c.sizes.size(); i++) {
			size_t before = lp.malloced;
			int *slot = EXPAND_ITEM_LIST(&lp, int, c.incr);
			EXPECT_EQ(*slot, 0);
			*slot = i;
			if (lp.malloced != before)
				seen.push_back(lp.malloced);
		}
		EXPECT_EQ(seen, c.sizes) << "incr " << c.incr;
		// Earlier values must have survived each reallocation.
		for (size_t i = 0; i < lp.count; i++)
			EXPECT_EQ(static_cast<int *>(lp.items)[i],
			    static_cast<int>(i));
		free(lp.items);
	}
}

TEST(flist_ndx_queue, fifo)
{
	struct flist_ndx_list q = {};
	EXPECT_EQ(flist_ndx_pop(&q), -1);
	// Negative values other than -1 can be queued and must come back unchanged.
	for (int i : {5, -2, 7})
		flist_ndx_push(&q, i);
	EXPECT_EQ(flist_ndx_pop(&q), 5);
	// Pushing onto a queue that has already been popped from shows that the new item links behind
	// the old tail.
	flist_ndx_push(&q, 9);
	EXPECT_EQ(flist_ndx_pop(&q), -2);
	EXPECT_EQ(flist_ndx_pop(&q), 7);
	EXPECT_EQ(flist_ndx_pop(&q), 9);
	EXPECT_EQ(flist_ndx_pop(&q), -1);
	// A stale tail would still be non-null here and would break the next push.
	EXPECT_EQ(q.tail, nullptr);
}

TEST(bitbag, sparse_set_and_scan)
{
	struct bitbag *bb = bitbag_create(300000);
	EXPECT_EQ(bb->slot_cnt, 3);
	// The values sit on both sides of a word edge (31, 32) and of a slot edge (131071, 131072),
	// with the highest index below the requested size at the end.
	std::vector<int> set = {0, 31, 32, 131071, 131072, 299999};
	for (int i : set)
		bitbag_set_bit(bb, i);
	std::vector<int> got;
	int i = -1;
	while ((i = bitbag_next_bit(bb, i)) >= 0)
		got.push_back(i);
	EXPECT_EQ(got, set);
	bitbag_clear_bit(bb, 131071);
	// With 131071 cleared, the search from 32 has to run through the rest of slot 0 and into slot
	// 1.
	EXPECT_EQ(bitbag_next_bit(bb, 32), 131072);
	EXPECT_FALSE(bitbag_check_bit(bb, 131071));
	EXPECT_TRUE(bitbag_check_bit(bb, 299999));
	EXPECT_FALSE(bitbag_check_bit(bb, 5000000));
	EXPECT_EQ(bitbag_next_bit(bb, 299999), -1);
	// 393216 is 3 * 131072, the first index past the rounded-up size; 300000 to 393215 would be
	// accepted. The call dies in a child process, so the bag here stays usable.
	EXPECT_EXIT(bitbag_set_bit(bb, 393216), ::testing::ExitedWithCode(22),
	    "ERROR: buffer overflow in bitbag_set_bit");
	bitbag_destroy(bb);

	// Only touched slots take memory, and a scan crosses empty ones.
	bb = bitbag_create(3 * 131072);
	bitbag_set_bit(bb, 2 * 131072 + 7);
	EXPECT_EQ(bb->bits[0], nullptr);
	EXPECT_EQ(bb->bits[1], nullptr);
	EXPECT_EQ(bitbag_next_bit(bb, -1), 2 * 131072 + 7);
	// Anything below -1 is treated as -1, so the scan starts at bit 0.
	EXPECT_EQ(bitbag_next_bit(bb, -5), 2 * 131072 + 7);
	bitbag_destroy(bb);
}

// ---- fatal helpers --------------------------------------------------------

TEST(fatal_exits, messages_and_code)
{
	// The pattern is a regular expression matched against the child's error output, so the literal
	// "[" needs escaping. What follows it depends on the process role and is left open.
	EXPECT_EXIT(out_of_memory("some_caller"), ::testing::ExitedWithCode(22),
	    "ERROR: out of memory in some_caller \\[");
	EXPECT_EXIT(overflow_exit("other"), ::testing::ExitedWithCode(22),
	    "ERROR: buffer overflow in other \\[");
	// (ASan fails huge news itself, so the handler is called directly.)
	EXPECT_EXIT(
	    {
		    install_new_handler();
		    std::get_new_handler()();
	    },
	    ::testing::ExitedWithCode(22), "ERROR: out of memory in new \\[");
	// Cleared first, so that the ENOMEM seen below must come from the refused request.
	errno = 0;
	EXPECT_EQ(_new_array(0x40000000 / 8, 8, 0), nullptr);
	EXPECT_EQ(errno, ENOMEM);
	// The byte count would wrap round in size_t here and in the next call, so the refusal has to
	// come before the multiplication. In the next call, size is the second argument and count the
	// third.
	EXPECT_EQ(_new_array(SIZE_MAX / 2, 4, 1), nullptr);
	EXPECT_EQ(_realloc_array(nullptr, 16, SIZE_MAX / 8), nullptr);
	// The count is one lower and the items are one byte each, so this request is well inside the
	// limit and must succeed.
	void *p = _new_array(0x40000000 / 8 - 1, 1, 0);
	EXPECT_NE(p, nullptr);
	free(p);
}

TEST(permstring, table)
{
	// A special bit takes the place of the execute letter: lower case if execute is set too, upper
	// case if not. So 04755 shows "rws" and 04644 "rwS", and the sticky bit gives "t" or "T" in
	// the last place. The digits above those pick the file type letter.
	struct {
		mode_t mode;
		const char *want;
	} cases[] = {
	    {0100755, "-rwxr-xr-x"}, {041777, "drwxrwxrwt"},
	    {0104644, "-rwSr--r--"}, {0104755, "-rwsr-xr-x"},
	    {042755, "drwxr-sr-x"}, {042745, "drwxr-Sr-x"},
	    {0120777, "lrwxrwxrwx"}, {010644, "prw-r--r--"},
	    {0140755, "srwxr-xr-x"}, {020600, "crw-------"},
	    {060660, "brw-rw----"}, {0101644, "-rw-r--r-T"},
	};
	for (const auto &c : cases) {
		char buf[PERMSTRING_SIZE];
		permstring(buf, c.mode);
		EXPECT_STREQ(buf, c.want) << std::oct << c.mode;
	}
}
