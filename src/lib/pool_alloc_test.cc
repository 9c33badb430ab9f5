#include "lib/pool_alloc.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

static std::vector<std::string> bombs;

static void
record_bomb(const char *name)
{
	bombs.push_back(name);
}

TEST(pool, create_rounds_sizes_and_sets_flags)
{
	struct {
		size_t size, quantum;
		uint32_t flags;
		size_t want_size, want_quantum;
		uint32_t want_flags;
	} cases[] = {
	    {0, 0, 0, 0x8000, 8, POOL_POW2_QUANTUM},
	    {0x40000, 0, POOL_INTERN, 0x40000 - 32, 8,
		POOL_INTERN | POOL_HDR_INSIDE | POOL_POW2_QUANTUM},
	    {16, 8, POOL_INTERN, 8, 8,
		POOL_INTERN | POOL_HDR_INSIDE | POOL_POW2_QUANTUM},
	    {1000, 24, 0, 1008, 24, 0},
	    {1001, 1, 0, 1001, 1, POOL_UNALIGNED},
	    {1001, 8, POOL_UNALIGNED, 1001, 8, POOL_UNALIGNED},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.size);
		alloc_pool_t p = pool_create(c.size, c.quantum, nullptr,
		    c.flags);
		ASSERT_NE(p, nullptr);
		EXPECT_EQ(p->size, c.want_size);
		EXPECT_EQ(p->quantum, c.want_quantum);
		EXPECT_EQ(p->flags, c.want_flags);
		pool_destroy(p);
	}
	pool_destroy(nullptr);
}

TEST(pool, alloc_rounds_and_fails_through_the_callback)
{
	bombs.clear();
	alloc_pool_t p = pool_create(4096, 24, record_bomb, 0);
	char *a = static_cast<char *>(pool_alloc(p, 25, "a"));
	char *b = static_cast<char *>(pool_alloc(p, 0, "b"));
	ASSERT_NE(a, nullptr);
	ASSERT_NE(b, nullptr);
	EXPECT_EQ(a - b, 24);    // b took one quantum below a
	EXPECT_EQ(p->b_allocated, 48u + 24u);
	EXPECT_EQ(p->n_allocated, 2u);
	memset(a, 1, 48);         // the whole rounded block is ours
	// Larger than an extent: refused even with room in a new one.
	EXPECT_EQ(p->size, 4104u); // 4096 rounded up to the quantum
	EXPECT_NE(pool_alloc(p, 4104, "fits"), nullptr);
	EXPECT_EQ(pool_alloc(p, 4105, "too_big"), nullptr);
	EXPECT_EQ(pool_alloc(p, SIZE_MAX - 3, "wraps"), nullptr);
	EXPECT_EQ(bombs, (std::vector<std::string>{"too_big", "wraps"}));
	pool_destroy(p);

	// On an empty pool, and without a callback.
	p = pool_create(4096, 8, nullptr, POOL_INTERN);
	EXPECT_EQ(pool_alloc(p, 4096, "x"), nullptr);
	EXPECT_EQ(p->e_created, 0u);
	EXPECT_NE(pool_alloc(p, 4096 - 32, "x"), nullptr);
	pool_destroy(p);
	EXPECT_EQ(pool_alloc(nullptr, 8, "x"), nullptr);
}

TEST(pool, blocks_are_aligned_and_extents_chain)
{
	alloc_pool_t p = pool_create(1024, 8, nullptr, POOL_INTERN | POOL_ZERO);
	std::vector<char *> blocks;
	for (int i = 0; i < 200; i++) {
		char *q = static_cast<char *>(pool_alloc(p, 1 + i % 40, "t"));
		ASSERT_NE(q, nullptr);
		EXPECT_EQ(reinterpret_cast<uintptr_t>(q) % 8, 0u);
		for (int k = 0; k < 1 + i % 40; k++)
			ASSERT_EQ(q[k], 0); // POOL_ZERO
		memset(q, 0xAB, static_cast<size_t>(1 + i % 40));
		blocks.push_back(q);
	}
	EXPECT_GT(p->e_created, 1u);
	// Blocks never overlap.
	for (size_t i = 1; i < blocks.size(); i++)
		EXPECT_NE(blocks[i], blocks[i - 1]);
	pool_destroy(p);
}

// The three outcomes of releasing by marker.
TEST(pool, free_old_by_marker)
{
	alloc_pool_t p = pool_create(1024, 8, nullptr, POOL_INTERN);
	EXPECT_EQ(pool_boundary(p, 0), nullptr); // no extent yet
	pool_free_old(p, nullptr);

	// 1. Allocated after the marker in its extent: it stays, older go.
	for (int i = 0; i < 300; i++)
		pool_alloc(p, 8, "t"); // 2400 bytes: three extents
	ASSERT_EQ(p->e_created, 3u);
	void *m = pool_boundary(p, 0);
	char *young = static_cast<char *>(pool_alloc(p, 8, "t"));
	pool_free_old(p, m);
	EXPECT_EQ(p->e_freed, 2u);
	memset(young, 1, 8); // still ours (ASan would object otherwise)

	// 2. Nothing allocated since, newest extent: reset, not released.
	m = pool_boundary(p, 0);
	pool_free_old(p, m);
	EXPECT_EQ(p->e_freed, 2u);
	ASSERT_NE(p->extents, nullptr);
	EXPECT_EQ(p->extents->free, p->size);
	EXPECT_EQ(p->extents->next, nullptr);
	char *again = static_cast<char *>(pool_alloc(p, 8, "t"));
	EXPECT_EQ(again, p->extents->start + p->size - 8);

	// 3. A marker closing its extent (less than len free): the next
	// allocation opens a new extent, and releasing by that marker
	// frees the closed extent whole.
	m = pool_boundary(p, 8192);
	EXPECT_EQ(p->extents->free, 0u);
	char *next = static_cast<char *>(pool_alloc(p, 8, "t"));
	EXPECT_EQ(p->e_created, 4u);
	pool_free_old(p, m);
	EXPECT_EQ(p->e_freed, 3u);
	memset(next, 2, 8);

	// A marker outside every extent changes nothing.
	int outside;
	pool_free_old(p, &outside);
	EXPECT_EQ(p->e_freed, 3u);
	pool_destroy(p);
}

TEST(pool, separate_headers_and_zeroing_on_reset)
{
	alloc_pool_t p = pool_create(256, 8, nullptr, POOL_ZERO);
	EXPECT_FALSE(p->flags & POOL_HDR_INSIDE);
	char *a = static_cast<char *>(pool_alloc(p, 64, "t"));
	memset(a, 0x55, 64);
	void *m = pool_boundary(p, 0);
	pool_free_old(p, m); // newest, nothing since: reset and zeroed
	char *b = static_cast<char *>(pool_alloc(p, 64, "t"));
	EXPECT_EQ(a, b);
	for (int i = 0; i < 64; i++)
		ASSERT_EQ(b[i], 0);
	pool_destroy(p);
}
