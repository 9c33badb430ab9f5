/*
 * Checks that an item list grows by the expected steps while handing out zeroed slots and keeping
 * earlier items, and that the index queue returns its entries in the order pushed, with pushes and
 * pops interleaved.
 */
#include "lib/item_list.h"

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
		struct item_list lp = {};
		std::vector<size_t> seen;
		// With incr 10 the capacity reaches 40 at the 21st item, so 40 rounds suffice; the bound
		// ends the loop if growth stalls.
		for (int i = 0; i < 40 && seen.size() < c.sizes.size(); i++) {
			size_t before = lp.malloced;
			int *slot = EXPAND_ITEM_LIST(&lp, int, c.incr);
			EXPECT_EQ(*slot, 0);
			*slot = i;
			if (lp.malloced != before)
				seen.push_back(lp.malloced);
		}
		EXPECT_EQ(seen, c.sizes) << "incr " << c.incr;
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
	for (int i : {5, -2, 7})
		flist_ndx_push(&q, i);
	EXPECT_EQ(flist_ndx_pop(&q), 5);
	flist_ndx_push(&q, 9);
	EXPECT_EQ(flist_ndx_pop(&q), -2);
	EXPECT_EQ(flist_ndx_pop(&q), 7);
	EXPECT_EQ(flist_ndx_pop(&q), 9);
	EXPECT_EQ(flist_ndx_pop(&q), -1);
	// Popping the last item must clear tail as well as head.
	EXPECT_EQ(q.tail, nullptr);
}
