/*
 * Checks the bit set by setting indexes, walking them with bitbag_next_bit and reading single bits
 * back. One bag covers boundaries and rejected indexes, a second one covers slots that were never
 * allocated.
 */
#include "lib/bitbag.h"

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

TEST(bitbag, sparse_set_and_scan)
{
	struct bitbag *bb = bitbag_create(300000);
	EXPECT_EQ(bb->slot_cnt, 3);
	// Neighbours on both sides of a word boundary (31, 32) and of a slot boundary (131071,
	// 131072).
	std::vector<int> set = {0, 31, 32, 131071, 131072, 299999};
	for (int i : set)
		bitbag_set_bit(bb, i);
	std::vector<int> got;
	int i = -1;
	while ((i = bitbag_next_bit(bb, i)) >= 0)
		got.push_back(i);
	EXPECT_EQ(got, set);
	bitbag_clear_bit(bb, 131071);
	EXPECT_EQ(bitbag_next_bit(bb, 32), 131072);
	EXPECT_FALSE(bitbag_check_bit(bb, 131071));
	EXPECT_TRUE(bitbag_check_bit(bb, 299999));
	EXPECT_FALSE(bitbag_check_bit(bb, 5000000));
	EXPECT_EQ(bitbag_next_bit(bb, 299999), -1);
	// 393216 is 3 * 131072, the first index past the last slot. Indexes from 300000 up to it are
	// still accepted, since the limit is whole slots.
	EXPECT_EXIT(bitbag_set_bit(bb, 393216), ::testing::ExitedWithCode(22),
	    "ERROR: buffer overflow in bitbag_set_bit");
	bitbag_destroy(bb);

	// Only touched slots take memory, and a scan crosses empty ones.
	bb = bitbag_create(3 * 131072);
	bitbag_set_bit(bb, 2 * 131072 + 7);
	EXPECT_EQ(bb->bits[0], nullptr);
	EXPECT_EQ(bb->bits[1], nullptr);
	EXPECT_EQ(bitbag_next_bit(bb, -1), 2 * 131072 + 7);
	EXPECT_EQ(bitbag_next_bit(bb, -5), 2 * 131072 + 7);
	bitbag_destroy(bb);
}
