/*
 * Checks the hash table through its public calls: rounding and debug output at creation, the
 * moment of growth, agreement with a std::map under random lookups, the exits on illegal keys, and
 * the two hash functions. Each test that needs a table creates and destroys its own. The debug
 * level is shared with the rest of the program, so the test that raises it also puts it back.
 */
#include "lib/hashtable.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "opts/options.h"

TEST(hashtable, sizes_and_debug_lines)
{
	struct {
		int req;
		int key64;
		int size;
		const char *line; // tail of the debug line
	} cases[] = {
	    {20, 0, 32, "(req: 20, size: 32, keys: 32-bit)\n"},
	    {16, 0, 16, "(size: 16, keys: 32-bit)\n"},
	    {0, 1, 16, "(size: 16, keys: 64-bit)\n"},
	    {17, 1, 32, "(req: 17, size: 32, keys: 64-bit)\n"},
	    {1024, 0, 1024, "(size: 1024, keys: 32-bit)\n"},
	};
	// At level 1 creation and destruction print the lines compared below.
	short saved = debug_levels[DEBUG_HASH];
	debug_levels[DEBUG_HASH] = 1;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.req);
		::testing::internal::CaptureStdout();
		struct hashtable *t = hashtable_create(c.req, c.key64);
		std::string out = ::testing::internal::GetCapturedStdout();
		EXPECT_EQ(t->size, c.size);
		EXPECT_EQ(t->node_size, 16u);
		EXPECT_EQ(out.find("created hashtable "), out.find("] ") + 2);
		ASSERT_GE(out.size(), strlen(c.line));
		EXPECT_EQ(out.substr(out.size() - strlen(c.line)), c.line);
		::testing::internal::CaptureStdout();
		hashtable_destroy(t);
		out = ::testing::internal::GetCapturedStdout();
		EXPECT_NE(out.find("destroyed hashtable"), std::string::npos);
	}
	debug_levels[DEBUG_HASH] = saved;
}

// A 16-node table holds 12 keys without growing and doubles at the first
// allocating lookup made while it holds 13, even for a key it has.
TEST(hashtable, grows_past_three_quarters)
{
	struct hashtable *t = hashtable_create(16, 0);
	// Keys run from 1, so element 0 is unused; the addresses serve as markers that must survive
	// the move to the larger array.
	int data[14];
	for (int k = 1; k <= 13; k++) {
		auto *n = static_cast<struct ht_int32_node *>(
		    hashtable_find(t, k, 1));
		n->data = &data[k];
	}
	EXPECT_EQ(t->size, 16);
	EXPECT_EQ(t->entries, 13);
	EXPECT_NE(hashtable_find(t, 7, 0), nullptr); // lookups don't grow
	EXPECT_EQ(t->size, 16);
	auto *n = static_cast<struct ht_int32_node *>(hashtable_find(t, 7, 1));
	EXPECT_EQ(t->size, 32);
	EXPECT_EQ(t->entries, 13);
	EXPECT_EQ(n->data, &data[7]);
	for (int k = 1; k <= 13; k++) {
		n = static_cast<struct ht_int32_node *>(
		    hashtable_find(t, k, 0));
		ASSERT_NE(n, nullptr);
		EXPECT_EQ(n->data, &data[k]);
	}
	EXPECT_EQ(hashtable_find(t, 14, 0), nullptr);
	hashtable_destroy(t);
}

TEST(hashtable, matches_a_map_for_both_key_widths)
{
	for (int key64 : {0, 1}) {
		SCOPED_TRACE(key64);
		std::mt19937_64 rng(5);
		struct hashtable *t = hashtable_create(0, key64);
		std::map<int64_t, intptr_t> model;
		for (int i = 0; i < 50000; i++) {
			int64_t key = static_cast<int64_t>(rng() % 20000) + 1;
			// In the 64-bit round odd steps may set bits 40 to 42, so keys alike in their low 32
			// bits must stay apart.
			if (key64 && i % 2)
				key |= static_cast<int64_t>(rng() % 8) << 40;
			// Every third call only looks up, so absent keys are also tried without being added.
			bool alloc = i % 3 != 0;
			void *node = hashtable_find(t, key, alloc);
			auto it = model.find(key);
			if (!alloc && it == model.end()) {
				ASSERT_EQ(node, nullptr);
				continue;
			}
			ASSERT_NE(node, nullptr);
			void **data = key64
			    ? &static_cast<struct ht_int64_node *>(node)->data
			    : &static_cast<struct ht_int32_node *>(node)->data;
			if (it != model.end()) {
				ASSERT_EQ(reinterpret_cast<intptr_t>(*data),
				    it->second);
			} else {
				// A new node must come with null data; the value stored next is i + 1, which is
				// never 0 and so differs from that.
				ASSERT_EQ(*data, nullptr);
				*data = reinterpret_cast<void *>(
				    static_cast<intptr_t>(i + 1));
				model[key] = i + 1;
			}
		}
		EXPECT_EQ(t->entries, static_cast<int32_t>(model.size()));
		// The extra 1 is the key added after the growth test passed: 16 nodes may hold 13, not
		// just 12.
		EXPECT_LE(t->entries, t->size * 3 / 4 + 1);
		hashtable_destroy(t);
	}
}

TEST(hashtable, illegal_keys_end_the_program)
{
	struct hashtable *t32 = hashtable_create(16, 0);
	struct hashtable *t64 = hashtable_create(16, 1);
	// EXPECT_EXIT runs its statement in a child process, so both tables remain usable here
	// afterwards.
	EXPECT_EXIT(hashtable_find(t32, 0, 0), ::testing::ExitedWithCode(13),
	    "Internal hashtable error: illegal key supplied!");
	// Only the low 32 bits count in a 32-bit table.
	EXPECT_EXIT(hashtable_find(t32, INT64_C(0x100000000), 1),
	    ::testing::ExitedWithCode(13), "illegal key");
	EXPECT_EXIT(hashtable_find(t64, 0, 1), ::testing::ExitedWithCode(13),
	    "illegal key");
	EXPECT_NE(hashtable_find(t64, INT64_C(0x100000000), 1), nullptr);
	EXPECT_EQ(hashtable_find(t64, 1, 0), nullptr);
	hashtable_destroy(t32);
	hashtable_destroy(t64);
}

// The byte-wise definition of the one-at-a-time hash, independent of the
// shift-based one in the table.
static uint32_t
oaat_bytes(const uint8_t *p, size_t n)
{
	uint32_t h = 0;
	for (size_t i = 0; i < n; i++) {
		h += p[i];
		h += h << 10;
		h ^= h >> 6;
	}
	h += h << 3;
	h ^= h >> 11;
	h += h << 15;
	return h;
}

TEST(hashtable, hash_functions)
{
	for (uint32_t key : {1u, 0x12345678u, 0xFFFFFFFFu, 0x80000000u}) {
		// 0x12345678 becomes 78 56 34 12, the order in which hashtable_hash32 takes its bytes,
		// whatever the host's byte order.
		uint8_t le[4] = {static_cast<uint8_t>(key),
		    static_cast<uint8_t>(key >> 8),
		    static_cast<uint8_t>(key >> 16),
		    static_cast<uint8_t>(key >> 24)};
		EXPECT_EQ(hashtable_hash32(key), oaat_bytes(le, 4)) << key;
	}
	// Keys differing only in the high word must not collide wholesale
	// (device numbers differ there).
	std::map<uint32_t, int> seen;
	// The low ten bits would be the starting node in a 1024-node table. An even random spread of
	// 1000 keys reaches about 640 of them, so the bound of 500 leaves room.
	for (int64_t hi = 0; hi < 1000; hi++)
		seen[hashtable_hash64((hi << 32) | 1) & 1023]++;
	EXPECT_GT(seen.size(), 500u);
}
