/*
 * Builds file lists by hand and checks how they are ordered, cleaned, searched, chained, grown and
 * printed. The fixture fixes the global options and the slot layout before a test allocates
 * entries, because the slot accessors find their data through those globals. Its add() turns a
 * path into an entry, and most tests then run flist_sort_and_clean() and read the result back
 * through names() or a lookup. Lists made with FLIST_TEMP are freed by the test that made them,
 * while TearDown() drains the chain that starts at first_flist.
 */
#include "filelist/flist.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/base.h"
#include "opts/options.h"

// Options and slot layout of a receiving side (depth in slot 1, owner and
// group after it) at protocol 31, restored after each test.
class flist_fixture : public ::testing::Test {
protected:
	void
	SetUp() override
	{
		saved_proto = protocol_version;
		saved_sender = am_sender;
		saved_inc = inc_recurse;
		saved_prune = prune_empty_dirs;
		saved_qsort = use_qsort;
		protocol_version = 31;
		am_sender = 0;
		inc_recurse = 0;
		prune_empty_dirs = 0;
		// The slot count and indexes must be set before the first entry is allocated and stay put
		// while entries live. An entry's slots lie in front of it, so a later change would make
		// F_OWNER() or F_GROUP() read another slot.
		file_extra_cnt = 3;
		uid_ndx = 2;
		gid_ndx = 3;
		flist = flist_new(0, "test");
		flist->sorted_items = flist->items;
	}

	void
	TearDown() override
	{
		// flist_free() moves first_flist to the next list, so the loop ends when the chain is
		// empty, even if a test added lists or freed its own.
		while (first_flist)
			flist_free(first_flist);
		protocol_version = saved_proto;
		am_sender = saved_sender;
		inc_recurse = saved_inc;
		prune_empty_dirs = saved_prune;
		use_qsort = saved_qsort;
		prune_dir_is_excluded = nullptr;
		file_extra_cnt = uid_ndx = gid_ndx = 0;
	}

	// One shared dirname string per directory, as the scanner and the
	// list receiver keep them; shared false gives each entry its own
	// copy, which takes the comparison's other path.
	const char *
	dir_string(const std::string &dir, bool shared)
	{
		// An unshared copy is not entered in the map, so a later shared request cannot pick it up
		// by accident and defeat the pointer-equality case.
		if (shared) {
			auto it = dirs.find(dir);
			if (it != dirs.end())
				return it->second;
		}
		// A deque does not move its elements when it grows at the end, so earlier c_str() pointers
		// stay valid. In a vector, short strings held inside the string object would move and
		// leave entries with dangling dirnames.
		const char *s = dir_store.emplace_back(dir).c_str();
		if (shared)
			dirs[dir] = s;
		return s;
	}

	// Appends an entry for path; a trailing "/" makes it a directory.
	struct file_entry *
	add(struct file_list *fl, std::string path, bool shared = true)
	{
		unsigned mode = S_IFREG | 0644;
		if (path.size() > 1 && path.back() == '/') {
			path.pop_back();
			mode = S_IFDIR | 0755;
		} else if (path == ".") {
			mode = S_IFDIR | 0755;
		}
		// Splits at the last slash: "a/b/c" gives dirname "a/b" and basename "c". A path without a
		// slash keeps the dirname that the allocation left.
		size_t slash = path.rfind('/');
		std::string base = slash == std::string::npos
		    ? path : path.substr(slash + 1);
		// The flags argument is 0, so no slots are reserved for a high length word, nanoseconds or
		// hard links. Tests may later set only flags on such an entry that need no slot of their
		// own.
		struct file_entry *f = file_entry_alloc(fl,
		    file_opt_extra_cnt(mode, 0), base.size() + 1, "test");
		if (slash != std::string::npos)
			f->dirname = dir_string(path.substr(0, slash), shared);
		memcpy(f->basename, base.c_str(), base.size() + 1);
		f->mode = static_cast<uint16_t>(mode);
		// Depth is the number of slashes plus one, so "a" is 1 and "a/b/c" is 3, while "." is the
		// root at 0. The trailing slash of a directory is gone by now and does not count.
		F_DEPTH(f) = path == "." ? 0
		    : static_cast<int32_t>(std::count(path.begin(), path.end(),
		    '/') + 1);
		// Room must be made before the store, since a new list starts with a capacity of 0.
		flist_expand(fl, 1);
		fl->items[fl->used++] = f;
		return f;
	}

	struct file_entry *
	add(std::string path, bool shared = true)
	{
		return add(flist, std::move(path), shared);
	}

	// The active entries of sorted_items low..high as names, directories
	// with a trailing "/".
	std::vector<std::string>
	names(struct file_list *fl)
	{
		std::vector<std::string> out;
		// Both ends are inclusive. An empty list has low 0 and high -1, so the loop does not run.
		for (int i = fl->low; i <= fl->high; i++) {
			struct file_entry *f = fl->sorted_items[i];
			char *n = f_name(f, nullptr);
			if (!n)
				continue;
			// "." is a directory too but is written without a slash, which keeps the output in the
			// notation that add() takes.
			bool slash = S_ISDIR(f->mode) &&
			    strcmp(f->basename, ".") != 0;
			out.push_back(std::string(n) + (slash ? "/" : ""));
		}
		return out;
	}

	std::vector<std::string>
	names()
	{
		return names(flist);
	}

	struct file_list *flist = nullptr;
	std::map<std::string, const char *> dirs;
	std::deque<std::string> dir_store; // stable storage for dirnames
	int saved_proto, saved_sender, saved_inc, saved_prune, saved_qsort;
};

using strings = std::vector<std::string>;

// In the protocol 28 case the joined names are "a", "a.b", "a/x" and "b". The prefix "a" comes
// first, then '.' (0x2E) sorts before '/' (0x2F), which puts a.b between the directory and its own
// content. At 31 the file a.b comes ahead of the whole tree instead.
TEST_F(flist_fixture, sort_order_differs_from_string_order)
{
	struct {
		int protocol;
		strings in, want;
	} cases[] = {
	    // Directories sort as if named with a trailing "/", files
	    // before subdirectories, "." first.
	    {31, {"b", "a/x", "a/", "."}, {".", "b", "a/", "a/x"}},
	    // '.' < '/' in bytes, but a.b is a file and a a directory.
	    {31, {"a/b", "a.b", "a/"}, {"a.b", "a/", "a/b"}},
	    // A file and a directory of the same prefix.
	    // and of directories: "foo-1/" < "foo/" as '-' < '/'.
	    {31, {"foo/", "foo.txt", "foo/bar", "foo-1/", "foo-1/x"},
		{"foo.txt", "foo-1/", "foo-1/x", "foo/", "foo/bar"}},
	    // Nested: a directory's whole tree follows it directly.
	    {31, {"a/b/", "a/b/c", "a/", "a/z", "a/b/c.d", "a/b.c/"},
		{"a/", "a/z", "a/b.c/", "a/b/", "a/b/c", "a/b/c.d"}},
	    // High bytes compare unsigned.
	    {31, {"\xe9t\xe9", "zz"}, {"zz", "\xe9t\xe9"}},
	    // Before 29 the joined names in plain byte order.
	    {28, {"b", "a/x", "a/", "a.b"}, {"a/", "a.b", "a/x", "b"}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.in[0] + " proto " + std::to_string(c.protocol));
		protocol_version = c.protocol;
		// Each pass builds a new list, because sorting rearranges the entries and cleaning may
		// clear some of them.
		for (bool shared : {true, false}) {
			struct file_list *fl = flist_new(FLIST_TEMP, "test");
			fl->sorted_items = fl->items;
			for (const auto &n : c.in)
				add(fl, n, shared);
			flist_sort_and_clean(fl, 0);
			EXPECT_EQ(names(fl), c.want) << "shared " << shared;
			flist_free(fl);
		}
	}
}

// The order must be a strict weak order and agree whether or not two
// entries share their dirname string, or the peers' indexes diverge.
TEST_F(flist_fixture, order_is_consistent_across_dirname_sharing)
{
	// The standard fixes the output of mt19937 for a given seed, and the values are reduced with %
	// instead of a distribution, so a failure repeats with the same paths on any platform.
	std::mt19937 rng(7);
	// '-' (0x2D) and '.' (0x2E) sort just below '/' (0x2F), and "ab" extends "a" with a byte above
	// it. Together they exercise the places where a directory's implied slash decides the order.
	const char *parts[] = {"a", "b", "a.b", "a-b", "ab", ".x"};
	strings paths;
	for (int i = 0; i < 300; i++) {
		std::string p;
		int depth = 1 + static_cast<int>(rng() % 3);
		for (int d = 0; d < depth; d++)
			p += std::string(d ? "/" : "") + parts[rng() % 6];
		if (rng() % 2)
			p += "/";
		paths.push_back(p);
	}
	std::vector<struct file_entry *> shared, unshared;
	for (const auto &p : paths) {
		// The three vectors stay parallel: index i is the same path in paths, shared and unshared.
		shared.push_back(add(p, true));
		unshared.push_back(add(p, false));
	}
	// The random parts cannot produce ".", which has an ordering rule of its own.
	shared.push_back(add(".", true));
	unshared.push_back(add(".", false));
	paths.push_back(".");
	for (int proto : {28, 31}) {
		protocol_version = proto;
		for (size_t i = 0; i < paths.size(); i++) {
			for (size_t j = 0; j < paths.size(); j++) {
				SCOPED_TRACE(paths[i] + " vs " + paths[j] +
				    " proto " + std::to_string(proto));
				int a = f_name_cmp(shared[i], shared[j]);
				int b = f_name_cmp(unshared[i], unshared[j]);
				int r = f_name_cmp(shared[j], shared[i]);
				// Only the signs are compared, since the size of a nonzero result carries no
				// meaning. Two matching tests, below zero and equal to zero, pin down the sign.
				ASSERT_EQ(a < 0, b < 0);
				ASSERT_EQ(a == 0, b == 0);
				// Swapping the arguments must flip the sign. For i == j both calls give the same
				// value, so this also forces an entry to compare equal to itself.
				ASSERT_EQ(a < 0, r > 0);
				int pa = f_name_has_prefix(shared[i], shared[j]);
				int pb = f_name_has_prefix(unshared[i],
				    unshared[j]);
				ASSERT_EQ(pa, pb);
			}
		}
	}
}

TEST_F(flist_fixture, merge_sort_and_qsort_agree)
{
	std::mt19937 rng(3);
	for (int i = 0; i < 2000; i++) {
		std::string p = "d" + std::to_string(rng() % 40) + "/f" +
		    std::to_string(rng() % 500);
		add(p + (rng() % 5 == 0 ? "/" : ""));
	}
	// Copies the pointers and not the entries, so both sorts start from the same input order and
	// work on the same entries.
	std::vector<struct file_entry *> copy(flist->items,
	    flist->items + flist->used);
	fsort(flist->items, static_cast<size_t>(flist->used));
	use_qsort = 1;
	fsort(copy.data(), copy.size());
	for (int i = 1; i < flist->used; i++) {
		ASSERT_LE(f_name_cmp(flist->items[i - 1], flist->items[i]), 0);
		// Compares names and not pointers: random paths can repeat, and qsort may leave entries of
		// equal name in a different order than the merge sort does.
		ASSERT_EQ(f_name_cmp(flist->items[i], copy[i]), 0);
	}
}

TEST_F(flist_fixture, cleared_entries_sort_first_and_have_no_name)
{
	struct file_entry *a = add("a");
	struct file_entry *b = add("b");
	clear_file(b);
	EXPECT_EQ(f_name(b, nullptr), nullptr);
	EXPECT_EQ(f_name(nullptr, nullptr), nullptr);
	// A cleared entry has no name to compare, so it needs a fixed place in the order. It sorts
	// below any named one and equals a null entry.
	EXPECT_LT(f_name_cmp(b, a), 0);
	EXPECT_GT(f_name_cmp(a, b), 0);
	EXPECT_EQ(f_name_cmp(b, nullptr), 0);
	// The depth set by add() survives clearing, and clear_file() leaves 1 in size_low, where an
	// entry fresh from add() has 0.
	EXPECT_EQ(F_DEPTH(b), 1);
	EXPECT_EQ(b->size_low, 1u);
}

TEST_F(flist_fixture, receiver_drops_duplicates_keeping_directories)
{
	add("x");
	struct file_entry *file_foo = add("foo");
	struct file_entry *dir_foo = add("foo/");
	add("foo/a");
	struct file_entry *d1 = add("d/");
	struct file_entry *d2 = add("d/");
	add("x"); // exact duplicate of a file: the first one stays
	// The flags are set before sorting because merging the two directories reads them. Expecting
	// d1 to survive relies on equal names keeping the order in which they were added.
	d1->flags = FLAG_IMPLIED_DIR;
	d2->flags = FLAG_TOP_DIR | FLAG_CONTENT_DIR;

	flist_sort_and_clean(flist, 0);
	EXPECT_EQ(names(), (strings{"x", "d/", "foo/", "foo/a"}));
	EXPECT_EQ(f_name(file_foo, nullptr), nullptr); // the file is cleared
	EXPECT_NE(f_name(dir_foo, nullptr), nullptr);
	// The first directory survives with the second's root flags; it
	// lost FLAG_IMPLIED_DIR since the second was named outright.
	EXPECT_NE(f_name(d1, nullptr), nullptr);
	EXPECT_EQ(f_name(d2, nullptr), nullptr);
	EXPECT_EQ(d1->flags, FLAG_TOP_DIR | FLAG_CONTENT_DIR);
}

TEST_F(flist_fixture, sender_marks_duplicate_directories_and_clears_none)
{
	am_sender = 1;
	inc_recurse = 1;
	// The sender layout has depth in slot 1 and source_dir in slot 2. An index of 0 means that the
	// slot is absent, so owner and group have none. The fixture's own list is still empty, so no
	// entry exists under the old layout.
	file_extra_cnt = 2; // source_dir
	uid_ndx = gid_ndx = 0;
	struct file_list *fl = flist_new(FLIST_TEMP, "test");
	fl->sorted_items = fl->items;
	struct file_entry *d1 = add(fl, "d/");
	struct file_entry *d2 = add(fl, "d/");
	add(fl, "e");
	flist_sort_and_clean(fl, 0);
	int n1 = 0, n2 = 0;
	for (int i = 0; i < fl->used; i++) {
		// Both entries must still be in the sorted array. The sender marks the second one instead
		// of clearing it, whereas the receiver clears it.
		n1 += fl->sorted_items[i] == d1;
		n2 += fl->sorted_items[i] == d2;
	}
	ASSERT_EQ(n1 + n2, 2);
	EXPECT_NE(f_name(d1, nullptr), nullptr);
	EXPECT_NE(f_name(d2, nullptr), nullptr);
	EXPECT_EQ(d1->flags & FLAG_DUPLICATE, 0);
	EXPECT_EQ(d2->flags & FLAG_DUPLICATE, FLAG_DUPLICATE);
	flist_free(fl);

	// Without incremental recursion the sender does not clean at all.
	inc_recurse = 0;
	fl = flist_new(FLIST_TEMP, "test");
	fl->sorted_items = fl->items;
	d1 = add(fl, "d/");
	d2 = add(fl, "d/");
	flist_sort_and_clean(fl, 0);
	// The bounds span both entries, 0 to used - 1, and neither carries the duplicate mark.
	EXPECT_EQ(fl->low, 0);
	EXPECT_EQ(fl->high, 1);
	EXPECT_EQ((d1->flags | d2->flags) & FLAG_DUPLICATE, 0);
	flist_free(fl);
}

TEST_F(flist_fixture, protocol_28_keeps_file_and_directory_of_one_name)
{
	protocol_version = 28;
	add("foo");
	add("foo/");
	flist_sort_and_clean(flist, 0);
	// They compare equal before 29: one of them is a duplicate.
	EXPECT_EQ(names().size(), 1u);
}

TEST_F(flist_fixture, find_by_name_and_dirness)
{
	strings paths = {"a", "b/", "b/c", "b/d/", "b/d/e", "c.txt", "z/"};
	for (const auto &p : paths)
		add(p);
	flist_sort_and_clean(flist, 0);

	// The probes live in a list of their own, so looking them up does not change the list being
	// searched.
	struct file_list *probe = flist_new(FLIST_TEMP, "test");
	struct {
		const char *path;
		int found;        // expect flist_find to find it
		int found_either; // expect the dirness-blind lookup to find it
	} cases[] = {
	    {"a", 1, 1}, {"b/", 1, 1}, {"b/d/e", 1, 1}, {"z/", 1, 1},
	    {"a/", 0, 1},  // a is a file
	    {"b", 0, 1},   // b is a directory
	    {"c.txt/", 0, 1},
	    {"b/e", 0, 0}, {"0", 0, 0}, {"zz", 0, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.path);
		// An unshared dirname gives the probe a different pointer from the listed entry, so a
		// match has to come from the text. For "a/" the exact lookup fails because the list holds
		// a file, and the dirness-blind one finds that file.
		struct file_entry *f = add(probe, c.path, false);
		uint16_t mode = f->mode;
		int ndx = flist_find(flist, f);
		EXPECT_EQ(ndx >= 0, c.found != 0);
		if (ndx >= 0) {
			EXPECT_EQ(f_name_cmp(flist->sorted_items[ndx], f), 0);
		}
		int ndx2 = flist_find_ignore_dirness(flist, f);
		EXPECT_EQ(ndx2 >= 0, c.found_either != 0);
		if (ndx2 >= 0) {
			EXPECT_STREQ(f_name(flist->sorted_items[ndx2], nullptr),
			    f_name(f, nullptr));
		}
		EXPECT_EQ(f->mode, mode); // restored
	}
	flist_free(probe);
}

// Lookups must step over any pattern of cleared entries, and the skip
// distances they store must not send later lookups astray.
TEST_F(flist_fixture, find_skips_cleared_entries)
{
	constexpr int n = 200;
	std::vector<struct file_entry *> all;
	for (int i = 0; i < n; i++) {
		char buf[16];
		// Zero padding makes byte order equal numeric order, so entry i stays at sorted index i.
		// Without it "f10" would sort before "f2" and the expected indexes would be wrong.
		snprintf(buf, sizeof buf, "f%03d", i);
		all.push_back(add(buf));
	}
	flist_sort_and_clean(flist, 0);
	std::mt19937 rng(11);
	std::vector<bool> alive(n, true);
	struct file_list *probe = flist_new(FLIST_TEMP, "test");
	std::vector<struct file_entry *> probes;
	// The probe names are taken before any clearing, since f_name() returns null for a cleared
	// entry.
	for (int i = 0; i < n; i++)
		probes.push_back(add(probe, f_name(all[i], nullptr), false));

	for (int round = 0; round < 6; round++) {
		// Clear a growing share, in runs, keeping both ends.
		for (int i = 1; i < n - 1; i++) {
			// A dead entry starts no run, but a run begun at a live one may pass over entries
			// cleared in earlier rounds. The bound k < n - 1 clips a run so that the last entry
			// survives.
			if (alive[i] && rng() % 3 == 0) {
				int run = 1 + static_cast<int>(rng() % 8);
				for (int k = i; k < i + run && k < n - 1; k++) {
					clear_file(all[k]);
					alive[k] = false;
				}
			}
		}
		// The second pass searches with the skip distances the first one stored, so a wrong
		// distance shows up even if the lookup that wrote it gave the right answer.
		for (int pass = 0; pass < 2; pass++) {
			for (int i = 0; i < n; i++) {
				int ndx = flist_find(flist, probes[i]);
				// Clearing leaves the array slots where they are, so a live entry keeps index i
				// for the whole test.
				ASSERT_EQ(ndx, alive[i] ? i : -1)
				    << "round " << round << " entry " << i;
			}
		}
	}
	flist_free(probe);
}

TEST_F(flist_fixture, strip_root_and_empty_list)
{
	struct file_list *fl = flist_new(FLIST_TEMP, "test");
	flist_sort_and_clean(fl, 1);
	// These bounds make a loop from low to high run zero times.
	EXPECT_EQ(fl->low, 0);
	EXPECT_EQ(fl->high, -1);
	flist_free(fl);

	// More than one leading slash goes: the dirname "//etc" becomes "etc". "/x" is left with no
	// directory at all, so it counts as a top-level file and sorts ahead of the etc tree.
	add("//etc/passwd");
	add("/x");
	flist_sort_and_clean(flist, 1);
	EXPECT_EQ(names(), (strings{"x", "etc/passwd"}));
}

TEST_F(flist_fixture, prune_empty_dirs_keeps_only_chains_with_content)
{
	prune_empty_dirs = 1;
	strings in = {".", "a/", "a/b/", "a/b/c/", "a/e/", "a/e/f", "g/",
	    "g/h/", "k/", "k/x/", "k/x/y/", "k/z/", "q/"};
	for (const auto &p : in)
		add(p);
	// The callback receives the full path of a directory. It protects k/x itself and through it
	// the parent k, but not the child k/x/y, which is still pruned as empty.
	prune_dir_is_excluded = [](const char *fname) {
		return strcmp(fname, "k/x") == 0;
	};
	flist_sort_and_clean(flist, 0);
	// a/b and its child never get content; g and g/h neither; k/x is
	// excluded by a rule (its contents are not sent), so it and k stay.
	EXPECT_EQ(names(), (strings{".", "a/", "a/e/", "a/e/f", "k/", "k/x/"}));
	for (int i = flist->low; i <= flist->high; i++) {
		struct file_entry *f = flist->sorted_items[i];
		if (f_name(f, nullptr)) {
			EXPECT_GE(F_DEPTH(f), 0); // real depths are back
		}
	}
}

TEST_F(flist_fixture, chain_indexes_and_lookup_by_index)
{
	flist_free(flist); // the chain starts afresh, with its own numbering
	flist = nullptr;
	// Must be set before the first flist_new(), which takes its starting index from it: the chain
	// begins at 1 here, but at 0 without incremental recursion, as the output_flist test shows.
	inc_recurse = 1;
	struct file_list *l1 = flist_new(0, "test");
	for (int i = 0; i < 3; i++)
		add(l1, "a" + std::to_string(i));
	struct file_list *l2 = flist_new(0, "test");
	for (int i = 0; i < 2; i++)
		add(l2, "b" + std::to_string(i));
	struct file_list *l3 = flist_new(0, "test");
	add(l3, "c");
	// Each list leaves one index unused before the next: 1 + 3 entries + 1 = 5, then 5 + 2 + 1 =
	// 8.
	EXPECT_EQ(l1->ndx_start, 1);
	EXPECT_EQ(l2->ndx_start, 5);
	EXPECT_EQ(l3->ndx_start, 8);
	EXPECT_EQ(l3->list_num, 3);
	EXPECT_EQ(flist_cnt, 3);
	// The prev link of the first list points at the last, so the tail is reached without walking
	// the chain.
	EXPECT_EQ(first_flist->prev, l3);

	// The index just below ndx_start belongs to the list it precedes, so 0, 4 and 7 map to l1, l2
	// and l3. The valid range is therefore 0 to 8, and 9 and -1 fall outside it.
	struct {
		int ndx;
		struct file_list *want;
	} cases[] = {
	    {0, l1}, {1, l1}, {3, l1}, {4, l2}, {6, l2}, {7, l3}, {8, l3},
	    {9, nullptr}, {-1, nullptr}, {1000, nullptr},
	};
	// Starting from each list in turn makes the search go both forwards and backwards along the
	// chain.
	for (struct file_list *start : {l1, l2, l3}) {
		cur_flist = start;
		for (const auto &c : cases)
			EXPECT_EQ(flist_for_ndx(c.ndx, nullptr), c.want)
			    << c.ndx;
	}
	// A null name asks for a null result, while a given name makes a bad index end the process
	// with code 2. The exit happens in a child process, so the test itself goes on.
	EXPECT_EXIT(flist_for_ndx(9, "test_who"), ::testing::ExitedWithCode(2),
	    "File-list index 9 not in 0 - 8 \\(test_who\\)");

	// Freeing oldest first keeps the chain and cur_flist consistent.
	cur_flist = l1;
	// Set by hand to 3 + 2 + 1 entries, since add() does not count them. Freeing l1 must take off
	// its 3.
	file_total = 6;
	flist_free(l1);
	EXPECT_EQ(first_flist, l2);
	EXPECT_EQ(cur_flist, l2);
	EXPECT_EQ(l2->prev, l3);
	EXPECT_EQ(file_total, 3);
	EXPECT_EQ(flist_cnt, 2);
	EXPECT_EQ(f_name(l2->items[0], nullptr), std::string("b0"));
	flist_free(l2);
	flist_free(l3);
	EXPECT_EQ(first_flist, nullptr);
	EXPECT_EQ(cur_flist, nullptr);
	EXPECT_EQ(flist_cnt, 0);
}

// Entries of freed lists go with whole extents; the live list's entries
// stay readable (ASan reports a use after free otherwise).
TEST_F(flist_fixture, freeing_old_lists_releases_their_extents_only)
{
	// The pool is read again after its first list is freed. That works because l2 shares it and
	// keeps it alive.
	alloc_pool_t pool = flist->pool;
	for (int i = 0; i < 20000; i++)
		add("old/f" + std::to_string(i));
	// Closes the old list's allocations before the new one begins, so that freeing can tell the
	// two apart.
	flist_done_allocating(flist);
	struct file_list *l2 = flist_new(0, "test");
	std::vector<struct file_entry *> young;
	for (int i = 0; i < 100; i++)
		young.push_back(add(l2, "new/g" + std::to_string(i)));
	flist_done_allocating(l2);
	uint64_t before = pool->e_freed;
	flist_free(flist);
	// The fixture pointer would otherwise still name the freed list.
	flist = l2;
	EXPECT_GT(pool->e_freed, before);
	for (int i = 0; i < 100; i++) {
		EXPECT_EQ(std::string(f_name(young[i], nullptr)),
		    "new/g" + std::to_string(i));
	}
}

TEST_F(flist_fixture, expand_growth_rule)
{
	struct file_list *fl = flist_new(FLIST_TEMP, "test");
	short saved = debug_levels[DEBUG_FLIST];
	debug_levels[DEBUG_FLIST] = 1;
	EXPECT_EQ(fl->capacity, 0);
	::testing::internal::CaptureStdout();
	flist_expand(fl, 1);
	// The first allocation is silent; only growing an existing array prints a line.
	EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
	EXPECT_EQ(fl->capacity, 32768);
	flist_expand(fl, 32768); // fits already
	EXPECT_EQ(fl->capacity, 32768);
	fl->used = 32768;
	::testing::internal::CaptureStdout();
	flist_expand(fl, 1);
	std::string out = ::testing::internal::GetCapturedStdout();
	debug_levels[DEBUG_FLIST] = saved;
	// 65,536 pointers of 8 bytes each make 524,288 bytes.
	EXPECT_NE(out.find("] expand file_list pointer array to 524,288 bytes, "
	    "did"), std::string::npos) << out;
	EXPECT_EQ(fl->capacity, 65536);
	fl->used = 65536;
	flist_expand(fl, 200000);
	// Doubling gives 131,072 but 265,536 slots are needed, so the capacity becomes exactly used
	// plus the request.
	EXPECT_EQ(fl->capacity, 65536 + 200000); // doubling was not enough
	// No entries were ever stored, so used must go back to 0 before the list is freed.
	fl->used = 0;
	flist_free(fl);
}

TEST_F(flist_fixture, slots_and_lengths)
{
	struct {
		int64_t len;
		bool big;
	} cases[] = {
	    {0, false}, {0xFFFFFFFFLL, false}, {0x100000000LL, true},
	    {0x123456789ALL, true},
	};
	// 0xFFFFFFFF is the largest length that fits size_low alone. 0x100000000 splits into high 1
	// and low 0, which shows whether the high word is really read.
	for (const auto &c : cases) {
		int flags = c.big ? FLAG_LENGTH64 : 0;
		struct file_entry *f = file_entry_alloc(flist,
		    file_opt_extra_cnt(S_IFREG, flags), 2, "test");
		f->flags = static_cast<uint16_t>(flags);
		f->mode = S_IFREG;
		f->size_low = static_cast<uint32_t>(c.len);
		if (c.big)
			F_SIZE_HIGH(f) = static_cast<uint32_t>(c.len >> 32);
		F_OWNER(f) = 1000;
		F_GROUP(f) = 100;
		F_DEPTH(f) = 1;
		EXPECT_EQ(F_LENGTH(f), c.len);
		EXPECT_EQ(F_OWNER(f), 1000u);
		EXPECT_EQ(F_GROUP(f), 100u);
		// Slots are 4 bytes each and lie in front of the entry, so an odd number of them needs
		// padding to keep the entry itself on an 8-byte boundary.
		EXPECT_EQ(reinterpret_cast<uintptr_t>(f) % 8, 0u);
	}

	// Every optional item of a hard-linked device on the receiving side
	// under incremental recursion lands in its own slot.
	inc_recurse = 1;
	preserve_devices = 1;
	int flags = FLAG_LENGTH64 | FLAG_MOD_NSEC | FLAG_HLINKED;
	int opt = file_opt_extra_cnt(S_IFCHR, flags);
	// Two slots for the high length word and nanoseconds, two for the hard-link group and previous
	// member, and two for the device numbers.
	EXPECT_EQ(opt, 2 + 2 + 2);
	struct file_entry *f = file_entry_alloc(nullptr, opt, 2, "test");
	f->mode = S_IFCHR;
	f->flags = static_cast<uint16_t>(flags);
	std::vector<void *> addrs = {&F_DEPTH(f), &F_OWNER(f), &F_GROUP(f),
	    &F_SIZE_HIGH(f), &F_MTIME_NSEC(f), &F_HLINK_GNUM(f),
	    &F_HLINK_PREV(f), &F_RDEV_MINOR(f), &F_RDEV_MAJOR(f)};
	std::sort(addrs.begin(), addrs.end());
	// After sorting, two items that share a slot would be neighbours with the same address.
	EXPECT_EQ(std::adjacent_find(addrs.begin(), addrs.end()), addrs.end());
	// The lowest slot must lie inside the block: 3 fixed and 6 optional slots plus one of padding
	// allow at most 40 bytes before the entry.
	EXPECT_GE(static_cast<char *>(addrs.front()),
	    reinterpret_cast<char *>(f) - 4 * (file_extra_cnt + opt + 1));
	F_RDEV_MAJOR(f) = 8;
	F_RDEV_MINOR(f) = 1;
	F_HLINK_PREV(f) = -1;
	EXPECT_EQ(F_RDEV_MAJOR(f), 8u);
	unmake_file(f); // ASan checks the block start
	inc_recurse = 0;
	preserve_devices = 0;
}

TEST_F(flist_fixture, f_name_truncates_and_rotates)
{
	std::string dir(1000, 'd'), base(100, 'b');
	// The full path is 1000 + 1 + 100 = 1101 bytes, and the result must stop at MAXPATHLEN - 1 to
	// leave room for the NUL.
	struct file_entry *f = add(dir + "/" + base);
	char *n = f_name(f, nullptr);
	EXPECT_EQ(strlen(n), static_cast<size_t>(MAXPATHLEN - 1));
	EXPECT_EQ(std::string(n), (dir + "/" + base).substr(0, MAXPATHLEN - 1));
	struct file_entry *g = add("x/y");
	char *bufs[5];
	// Five results in a row must be distinct buffers, so that a caller can use several names in
	// one message.
	for (auto &b : bufs)
		b = f_name(g, nullptr);
	for (int i = 0; i < 5; i++) {
		for (int j = i + 1; j < 5; j++)
			EXPECT_NE(bufs[i], bufs[j]);
	}
}

// Being below needs a slash right after the prefix, so "ab" is not below "a/", and a directory is
// not below itself.
TEST_F(flist_fixture, has_prefix_means_below)
{
	struct {
		const char *a, *b;
		bool want;
	} cases[] = {
	    {"a/x", "a/", true}, {"a/b/c", "a/", true}, {"a/b/c", "a/b/", true},
	    {"a/", "a/", false}, {"ab", "a/", false}, {"a.b/x", "a/", false},
	    {"a/", "a/x", false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.a) + " " + c.b);
		struct file_entry *a = add(c.a, false), *b = add(c.b, false);
		EXPECT_EQ(f_name_has_prefix(a, b) != 0, c.want);
	}
}

TEST(flist_slots, assignment_order)
{
	// This test runs without the fixture, so it saves and restores the options itself.
	int saved[] = {am_sender, preserve_uid, preserve_gid, preserve_acls,
	    need_unsorted_flist, inc_recurse};
	struct {
		int sender, uid, gid, acls, unsorted, inc;
		// Expected slot numbers, where 0 means no slot. Depth takes slot 1 and the sender's
		// source_dir slot 2, and the others follow in the order uid, gid, ACLs, unsorted index.
		// The fifth case has no uid, so gid moves up to 2, ACLs to 3 and the unsorted index to 4.
		int cnt, uid_at, gid_at, acls_at, unsort_at;
	} cases[] = {
	    {0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0},
	    {1, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0},
	    {0, 1, 1, 0, 0, 0, 3, 2, 3, 0, 0},
	    {1, 1, 1, 1, 0, 0, 4, 3, 4, 0, 0}, // no ACL slot on the sender
	    {0, 0, 1, 1, 1, 0, 4, 0, 2, 3, 4},
	    {1, 0, 0, 0, 1, 0, 2, 0, 0, 0, 0}, // sender needs it only with inc
	    {1, 1, 0, 0, 1, 1, 4, 3, 0, 0, 4},
	};
	for (const auto &c : cases) {
		am_sender = c.sender;
		preserve_uid = c.uid;
		preserve_gid = c.gid;
		preserve_acls = c.acls;
		need_unsorted_flist = c.unsorted;
		inc_recurse = c.inc;
		flist_set_slots();
		EXPECT_EQ(file_extra_cnt, c.cnt);
		EXPECT_EQ(uid_ndx, c.uid_at);
		EXPECT_EQ(gid_ndx, c.gid_at);
		EXPECT_EQ(acls_ndx, c.acls_at);
		EXPECT_EQ(unsort_ndx, c.unsort_at);
	}
	am_sender = saved[0];
	preserve_uid = saved[1];
	preserve_gid = saved[2];
	preserve_acls = saved[3];
	need_unsorted_flist = saved[4];
	inc_recurse = saved[5];
	file_extra_cnt = uid_ndx = gid_ndx = acls_ndx = unsort_ndx = 0;
}

TEST_F(flist_fixture, output_flist_lines)
{
	struct file_entry *d = add("top/sub/");
	struct file_entry *f = add("top/f");
	F_OWNER(f) = 7;
	F_GROUP(f) = 9;
	f->flags = FLAG_SKIP_GROUP;
	f->size_low = 1234567;
	F_GROUP(d) = 5;
	struct file_entry *gone = add("x");
	clear_file(gone);
	short saved = debug_levels[DEBUG_FLIST];
	int saved_root = am_root;
	debug_levels[DEBUG_FLIST] = 3;
	am_root = 1;
	::testing::internal::CaptureStdout();
	// The list was never sorted, so high is still -1. The three lines show that printing walks the
	// used entries and not the low to high range.
	output_flist(flist);
	std::string out = ::testing::internal::GetCapturedStdout();
	debug_levels[DEBUG_FLIST] = saved;
	am_root = saved_root;
	EXPECT_NE(out.find("] flist start=0, used=3, low=0, high=-1\n"),
	    std::string::npos) << out;
	EXPECT_NE(out.find("] i=0 2 top/sub/ mode=040755 len=0 uid=0 gid=5 "
	    "flags=0\n"), std::string::npos) << out;
	// FLAG_SKIP_GROUP shows up twice, as the parentheses around the group and as 400 in the flags.
	EXPECT_NE(out.find("] i=1 2 top/f mode=0100644 len=1,234,567 uid=7 "
	    "gid=(9) flags=400\n"), std::string::npos) << out;
	// A cleared entry prints an empty name, hence the two spaces, and its len of 1 is the value
	// clear_file() left in size_low.
	EXPECT_NE(out.find("] i=2 1  mode=00 len=1 uid=0 gid=0 flags=0\n"),
	    std::string::npos) << out;
}
