// Open-addressing hash table with linear probing.  The hard-link code
// keeps device and inode tables in it.
#include "lib/hashtable.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "lib/alloc.h"
#include "lib/base.h"

constexpr int HASH_MIN_SIZE = 16;

struct hashtable *
hashtable_create(int size, int key64)
{
	if (size < HASH_MIN_SIZE)
		size = HASH_MIN_SIZE;
	int req = size;
	// A request beyond the largest int power of two cannot be met.
	if (size > (1 << 30))
		out_of_memory("hashtable_create");
	// Adding the lowest set bit carries upward until a single bit is left: 20 becomes 24, then 32.
	// The cap above keeps the result within 1 << 30, and the probe mask in hashtable_find relies
	// on a power of two.
	while (size & (size - 1))
		size += size & -size;

	struct hashtable *tbl = new_array0(struct hashtable, 1);
	if (!tbl)
		out_of_memory("hashtable_create");
	tbl->node_size = 16;
	// Lookups take key 0 as an empty node, so the array has to start out zeroed.
	tbl->nodes = new_array_sized(static_cast<size_t>(size), tbl->node_size, 1);
	if (!tbl->nodes)
		out_of_memory("hashtable_create");
	tbl->size = size;
	tbl->entries = 0;
	tbl->key64 = key64 ? 1 : 0;

	if (DEBUG_GTE(HASH, 1)) {
		char buf[32];
		if (req != size)
			snprintf(buf, sizeof buf, "req: %d, ", req);
		else
			buf[0] = '\0';
		rprintf(LOG_INFO,
		    "[%s] created hashtable %lx (%ssize: %d, keys: %d-bit)\n",
		    who_am_i(), static_cast<unsigned long>(
		    reinterpret_cast<uintptr_t>(tbl)), buf, tbl->size,
		    key64 ? 64 : 32);
	}
	return tbl;
}

void
hashtable_destroy(struct hashtable *tbl)
{
	if (!tbl)
		return;
	if (DEBUG_GTE(HASH, 1)) {
		rprintf(LOG_INFO,
		    "[%s] destroyed hashtable %lx (size: %d, keys: %d-bit)\n",
		    who_am_i(), static_cast<unsigned long>(
		    reinterpret_cast<uintptr_t>(tbl)), tbl->size,
		    tbl->key64 ? 64 : 32);
	}
	// The node array and the header are released; whatever the data pointers refer to is left
	// untouched.
	free(tbl->nodes);
	free(tbl);
}

// One-at-a-time over the key's bytes, least significant first.
uint32_t
hashtable_hash32(uint32_t key)
{
	uint32_t h = 0;
	for (int i = 0; i < 4; i++) {
		h += (key >> (8 * i)) & 0xFF;
		h += h << 10;
		h ^= h >> 6;
	}
	h += h << 3;
	h ^= h >> 11;
	h += h << 15;
	return h;
}

static inline uint32_t
rot(uint32_t v, int k)
{
	return (v << k) | (v >> (32 - k));
}

// The final mix of the lookup3 hash over the two halves of the key.
uint32_t
hashtable_hash64(int64_t key)
{
	uint64_t u = static_cast<uint64_t>(key);
	uint32_t a = static_cast<uint32_t>(u) + 0xDEADBF0Fu;
	uint32_t b = static_cast<uint32_t>(u >> 32) + 0xDEADBF0Fu;
	uint32_t c = 0xDEADBF0Fu;
	c ^= b; c -= rot(b, 14);
	a ^= c; a -= rot(c, 11);
	b ^= a; b -= rot(a, 25);
	c ^= b; c -= rot(b, 16);
	a ^= c; a -= rot(c, 4);
	b ^= a; b -= rot(a, 14);
	c ^= b; c -= rot(b, 24);
	return c;
}

// Doubles the table and inserts every old key again, last index first.
static void
hashtable_grow(struct hashtable *tbl)
{
	void *old_nodes = tbl->nodes;
	int old_size = tbl->size;
	if (old_size > (1 << 29))
		out_of_memory("hashtable_node");
	tbl->nodes = new_array_sized(static_cast<size_t>(old_size) * 2,
	    tbl->node_size, 1);
	if (!tbl->nodes)
		out_of_memory("hashtable_node");
	tbl->size = old_size * 2;
	// The count restarts at zero because each re-insertion below raises it again.
	tbl->entries = 0;
	if (DEBUG_GTE(HASH, 1)) {
		rprintf(LOG_INFO,
		    "[%s] growing hashtable %lx (size: %d, keys: %d-bit)\n",
		    who_am_i(), static_cast<unsigned long>(
		    reinterpret_cast<uintptr_t>(tbl)), tbl->size,
		    tbl->key64 ? 64 : 32);
	}
	// Keys may land elsewhere, since the wider mask takes in one more hash bit. Going through
	// hashtable_find does not grow the table again: 13 keys out of 16 nodes stay well under the 24
	// that 32 nodes allow.
	for (int i = old_size; i-- > 0;) {
		if (tbl->key64) {
			struct ht_int64_node *n =
			    static_cast<struct ht_int64_node *>(old_nodes) + i;
			if (!n->key)
				continue;
			void *m = hashtable_find(tbl, n->key, 1);
			static_cast<struct ht_int64_node *>(m)->data = n->data;
		} else {
			struct ht_int32_node *n =
			    static_cast<struct ht_int32_node *>(old_nodes) + i;
			if (!n->key)
				continue;
			void *m = hashtable_find(tbl, n->key, 1);
			static_cast<struct ht_int32_node *>(m)->data = n->data;
		}
	}
	free(old_nodes);
}

void *
hashtable_find(struct hashtable *tbl, int64_t key, int allocate)
{
	// 0 marks an empty node, so a key of 0 could not be told from a free place.
	if (tbl->key64 ? key == 0 : static_cast<uint32_t>(key) == 0) {
		fatal(RERR_MESSAGEIO, "Internal hashtable error: illegal key "
		    "supplied!\n");
	}
	// The count is tested before the search and before a new key is added, so 32 nodes (limit 24)
	// still accept a 25th key and double at the next allocating call. The nodes left empty are
	// what ends the probe loops below for an absent key.
	if (allocate && tbl->entries > tbl->size * 3 / 4)
		hashtable_grow(tbl);

	uint32_t mask = static_cast<uint32_t>(tbl->size) - 1;
	if (tbl->key64) {
		struct ht_int64_node *nodes =
		    static_cast<struct ht_int64_node *>(tbl->nodes);
		uint32_t i = hashtable_hash64(key) & mask;
		for (;; i = (i + 1) & mask) {
			struct ht_int64_node *n = nodes + i;
			if (n->key == key)
				return n;
			// Single nodes are not removed here, so the first empty one on the probe path proves
			// the key absent and is also the place for a new one. Its data stays null for the
			// caller to set.
			if (!n->key) {
				if (!allocate)
					return nullptr;
				n->key = key;
				tbl->entries++;
				return n;
			}
		}
	}
	// The upper half is dropped, so -1 and 0xFFFFFFFF name the same node.
	uint32_t key32 = static_cast<uint32_t>(key);
	struct ht_int32_node *nodes = static_cast<struct ht_int32_node *>(
	    tbl->nodes);
	uint32_t i = hashtable_hash32(key32) & mask;
	for (;; i = (i + 1) & mask) {
		struct ht_int32_node *n = nodes + i;
		if (n->key == key32)
			return n;
		if (!n->key) {
			if (!allocate)
				return nullptr;
			n->key = key32;
			tbl->entries++;
			return n;
		}
	}
}
