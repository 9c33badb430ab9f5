// Hard-link chains of received lists: matching, the leader lookup across
// lists and the promotion of a new leader.
#include "filelist/hlink.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/stat.h>

#include "filelist/flist.h"
#include "lib/hashtable.h"
#include "opts/options.h"

namespace {

// A receiving side at protocol 31 (depth in slot 1 only).
class hlink_lists : public ::testing::Test {
protected:
	void SetUp() override
	{
		saved_inc = inc_recurse;
		saved_proto = protocol_version;
		saved_links = preserve_hard_links;
		protocol_version = 31;
		am_sender = 0;
		preserve_hard_links = 1;
		file_extra_cnt = 1;
		uid_ndx = gid_ndx = acls_ndx = unsort_ndx = 0;
	}
	void TearDown() override
	{
		while (first_flist)
			flist_free(first_flist);
		hlink_reset();
		inc_recurse = saved_inc;
		protocol_version = saved_proto;
		preserve_hard_links = saved_links;
		file_extra_cnt = 0;
	}
	void start(bool inc)
	{
		inc_recurse = inc;
		init_hard_links();
	}
	// A list of regular files named by names, members of the groups
	// gnums (-1: not linked), sorted as received.
	struct file_list *list(std::initializer_list<const char *> names,
	    std::initializer_list<int> gnums)
	{
		struct file_list *fl = flist_new(0, "test");
		auto g = gnums.begin();
		for (const char *n : names) {
			int flags = *g >= 0 ? FLAG_HLINKED : 0;
			struct file_entry *f = file_entry_alloc(fl,
			    file_opt_extra_cnt(S_IFREG | 0644, flags),
			    strlen(n) + 1, "test");
			f->mode = S_IFREG | 0644;
			f->flags = uint16_t(flags);
			memcpy(f->basename, n, strlen(n) + 1);
			F_DEPTH(f) = 1;
			if (flags)
				F_HLINK_GNUM(f) = *g;
			flist_expand(fl, 1);
			fl->items[fl->used++] = f;
			++g;
		}
		flist_make_sorted(fl);
		flist_sort_and_clean(fl, 0);
		return fl;
	}
	int saved_inc, saved_proto, saved_links;
};

TEST_F(hlink_lists, one_list_chains_last_back_to_first)
{
	start(false);
	struct file_list *fl = list({"a", "b", "c", "d", "e"},
	    {0, 0, -1, 0, 4});
	ASSERT_EQ(match_hard_links(fl), -1);
	struct file_entry **it = fl->items;
	EXPECT_EQ(it[0]->flags & (FLAG_HLINK_FIRST | FLAG_HLINK_LAST),
	    FLAG_HLINK_FIRST);
	EXPECT_EQ(F_HLINK_PREV(it[0]), -1);
	EXPECT_EQ(F_HLINK_PREV(it[1]), 0);
	EXPECT_EQ(F_HLINK_PREV(it[3]), 1);
	EXPECT_TRUE(it[3]->flags & FLAG_HLINK_LAST);
	// Alone in the transfer: an ordinary file, its slot still counted.
	EXPECT_EQ(it[4]->flags & (FLAG_HLINKED | FLAG_HLINK_DONE),
	    FLAG_HLINK_DONE);

	// The leader of d is b, then a once b is skipped; the last member
	// skipped promotes its predecessor.
	int ndx;
	struct file_list *found;
	const char *path;
	ASSERT_TRUE(check_prior(it[3], -1, &ndx, &found, &path));
	EXPECT_EQ(ndx, 1);
	EXPECT_EQ(path, nullptr);
	EXPECT_EQ(skip_hard_link(it[1], &found), -1); // not the last
	ASSERT_TRUE(check_prior(it[3], -1, &ndx, &found, &path));
	EXPECT_EQ(ndx, 0);
	EXPECT_EQ(F_HLINK_PREV(it[3]), 0); // the chain got shorter
	EXPECT_EQ(skip_hard_link(it[3], &found), 0);
	EXPECT_TRUE(it[0]->flags & FLAG_HLINK_LAST);
}

TEST_F(hlink_lists, groups_span_lists_until_their_leader_is_in_place)
{
	start(true);
	struct file_list *l1 = list({"a", "b"}, {1, -1});
	ASSERT_EQ(match_hard_links(l1), -1);
	EXPECT_TRUE(l1->items[0]->flags & FLAG_HLINK_FIRST);
	EXPECT_TRUE(l1->items[0]->flags & FLAG_HLINK_LAST);

	struct file_list *l2 = list({"c"}, {1});
	ASSERT_EQ(match_hard_links(l2), -1);
	struct file_entry *c = l2->items[0];
	EXPECT_FALSE(c->flags & FLAG_HLINK_FIRST);
	EXPECT_FALSE(l1->items[0]->flags & FLAG_HLINK_LAST);
	EXPECT_EQ(F_HLINK_PREV(c), l1->ndx_start);

	// The leader is in place: a later list links to its name.
	hlink_group_finished(l1->items[0], "a");
	struct file_list *l3 = list({"d"}, {1});
	ASSERT_EQ(match_hard_links(l3), -1);
	struct file_entry *d = l3->items[0];
	EXPECT_FALSE(d->flags & FLAG_HLINK_FIRST);
	int ndx;
	struct file_list *found;
	const char *path;
	ASSERT_TRUE(check_prior(d, 1, &ndx, &found, &path));
	EXPECT_STREQ(path, "a");

	// A group below the list that no earlier list announced.
	struct file_list *l4 = list({"e"}, {l3->ndx_start - 1});
	EXPECT_EQ(match_hard_links(l4), l3->ndx_start - 1);
}

TEST(hlink_pairs, group_numbers_follow_device_and_inode)
{
	hlink_reset();
	struct {
		int64_t dev, ino;
		int32_t want;
	} cases[] = {
	    {7, 100, 0}, {7, 101, 1}, {8, 100, 2}, {7, 100, 0},
	    {-1, -1, 3},              // keys that would be 0 are legal
	    {INT64_MAX, INT64_MAX, 4}, {-1, -1, 3},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.want);
		EXPECT_EQ(hlink_pair_gnum(c.dev, c.ino), c.want);
	}
	hlink_reset();
}

} // namespace
