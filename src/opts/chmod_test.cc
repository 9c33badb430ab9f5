/*
 * Runs rule texts through parse_chmod and tweak_mode and compares the results with expected modes.
 * The first test compiles each text into a fresh list; the others check that a failed parse leaves
 * an existing list alone and that later texts are appended behind earlier ones. Clauses without a
 * who letter depend on the global orig_umask, so the table of modes runs under a known umask held
 * by a guard object. The tests own their lists and release them with free_chmod_mode.
 */
#include "opts/chmod.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace {

// Sets orig_umask for one test and restores it.
struct umask_as {
	mode_t saved;
	explicit umask_as(mode_t m) : saved(orig_umask) { orig_umask = m; }
	// Also runs when an ASSERT leaves the test early, so a failure does not change the umask that
	// later tests see.
	~umask_as() { orig_umask = saved; }
};

} // namespace

TEST(chmod, applies_clauses_by_file_type)
{
	// With 022, "+w" sets 0222 & ~022 = 0200, while "+r" still sets the full 0444.
	umask_as um(022);
	struct {
		const char *rules;
		mode_t in;
		mode_t want;
	} cases[] = {
	    {"Dg+s,ug+w,Fo-w,+X", S_IFDIR | 0755, S_IFDIR | 02775},
	    {"Dg+s,ug+w,Fo-w,+X", S_IFREG | 0644, S_IFREG | 0664},
	    {"Dg+s,ug+w,Fo-w,+X", S_IFREG | 0755, S_IFREG | 0775},
	    {"u=rw", S_IFREG | 04755, S_IFREG | 04655},
	    {"u=rws", S_IFREG | 04755, S_IFREG | 04655},
	    {"u=rws", S_IFREG | 0755, S_IFREG | 04655},
	    {"u=t", S_IFREG | 04755, S_IFREG | 01055},
	    {"+r", S_IFREG | 0, S_IFREG | 0444},
	    {"+w", S_IFREG | 0, S_IFREG | 0200},
	    {"a+w", S_IFREG | 0, S_IFREG | 0222}, // a who letter: no umask
	    {"=r", S_IFREG | 06777, S_IFREG | 06444},
	    {"go-rwx", S_IFREG | 0777, S_IFREG | 0700},
	    {"+s", S_IFREG | 0, S_IFREG | 04000},
	    {"g+s", S_IFDIR | 0755, S_IFDIR | 02755},
	    {"ug-s", S_IFREG | 06755, S_IFREG | 0755},
	    {"o+t", S_IFDIR | 0777, S_IFDIR | 01777},
	    {"644", S_IFDIR | 0755, S_IFDIR | 0644},
	    {"644", S_IFREG | 04711, S_IFREG | 0644},
	    {"D755,F644", S_IFDIR | 0700, S_IFDIR | 0755},
	    {"D755,F644", S_IFLNK | 0777, S_IFLNK | 0644},
	    {"7777", S_IFREG | 0, S_IFREG | 07777},
	    {"a+X", S_IFREG | 0600, S_IFREG | 0600},
	    {"a+X", S_IFREG | 0610, S_IFREG | 0711},
	    {"a+X", S_IFDIR | 0600, S_IFDIR | 0711},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.rules);
		SCOPED_TRACE(c.in);
		struct chmod_mode *list = nullptr;
		ASSERT_NE(parse_chmod(c.rules, &list), nullptr);
		EXPECT_EQ(tweak_mode(c.in, list), c.want);
		free_chmod_mode(list);
	}
}

TEST(chmod, syntax_errors_add_nothing)
{
	const char *bad[] = {
	    "", "u+r,", ",u+r", "DF+x", "FD+x", "u", "ug", "D", "u+q",
	    "10000", "u644", "64a", "+r,,+w", "u+r x", "8",
	};
	// Starting from a list of one clause shows that a failure neither clears it nor links in
	// clauses read before the error, such as the "u+r" of "u+r,".
	struct chmod_mode *list = nullptr;
	ASSERT_NE(parse_chmod("u+w", &list), nullptr);
	struct chmod_mode *first = list;
	for (const char *b : bad) {
		SCOPED_TRACE(b);
		EXPECT_EQ(parse_chmod(b, &list), nullptr);
		EXPECT_EQ(list, first);
		EXPECT_EQ(list->next, nullptr);
	}
	free_chmod_mode(list);
}

TEST(chmod, later_texts_append_in_order)
{
	struct chmod_mode *list = nullptr;
	struct chmod_mode *a = parse_chmod("u=r", &list);
	struct chmod_mode *b = parse_chmod("u+w,u+x", &list);
	ASSERT_NE(a, nullptr);
	ASSERT_NE(b, nullptr);
	EXPECT_EQ(list, a);
	EXPECT_EQ(a->next, b);
	ASSERT_NE(b->next, nullptr);
	EXPECT_EQ(b->next->next, nullptr);
	EXPECT_EQ(tweak_mode(S_IFREG | 0, list), mode_t(S_IFREG | 0700));
	// Order matters: the "=" after the "+" wins.
	struct chmod_mode *other = nullptr;
	ASSERT_NE(parse_chmod("u+x,u=r", &other), nullptr);
	EXPECT_EQ(tweak_mode(S_IFREG | 0, other), mode_t(S_IFREG | 0400));
	free_chmod_mode(list);
	free_chmod_mode(other);
}
