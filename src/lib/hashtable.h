// An open-addressing hash table from non-zero 32-bit or 64-bit keys to one
// pointer each; linear probing, size a power of two, at most three quarters
// full.  A key of 0 (for 32-bit tables: low 32 bits 0) is illegal and ends
// the program with RERR_MESSAGEIO.
#pragma once

#include <cstdint>

struct ht_int32_node {
	void *data;
	uint32_t key;
};
struct ht_int64_node {
	void *data;
	int64_t key;
};
static_assert(sizeof(struct ht_int32_node) == 16);
static_assert(sizeof(struct ht_int64_node) == 16);

struct hashtable {
	void *nodes; // ht_int32_node or ht_int64_node array
	int32_t size;
	int32_t entries;
	uint32_t node_size;
	short key64;
};

// size is rounded up to a power of two of at least 16.  Never returns
// null (allocation failure exits).
struct hashtable *hashtable_create(int size, int key64);
void hashtable_destroy(struct hashtable *tbl);
// The node for key; when absent, nullptr, or with allocate a new node
// (data nullptr) holding it.  For a 32-bit table cast the result to
// ht_int32_node *, else to ht_int64_node *.  May grow the table (with
// allocate), which moves every node.
void *hashtable_find(struct hashtable *tbl, int64_t key, int allocate);

// The hash functions, exposed for tests.
uint32_t hashtable_hash32(uint32_t key);
uint32_t hashtable_hash64(int64_t key);
