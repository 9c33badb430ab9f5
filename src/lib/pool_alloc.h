// A pool hands out many small blocks from large extents, with no header per
// block, and releases them only in bulk: everything (pool_destroy) or every
// extent filled before a marker (pool_free_old).  It holds the file entries.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t POOL_ZERO = 0x1;      // extents are zero-filled
constexpr uint32_t POOL_UNALIGNED = 0x2; // sizes are not rounded up
constexpr uint32_t POOL_INTERN = 0x4;    // put extent headers in the extent
constexpr uint32_t POOL_HDR_INSIDE = 0x8;        // set by the pool
constexpr uint32_t POOL_POW2_QUANTUM = 0x10000;  // set by the pool

constexpr size_t POOL_DEF_EXTENT = 0x8000; // extent size when 0 is asked
constexpr size_t POOL_DEF_QUANTUM = 8;

struct pool_extent {
	struct pool_extent *next; // older extent
	char *start;              // first usable byte
	size_t free;              // bytes still free, taken from the top
	size_t bound;             // bytes given up at the end
};

struct alloc_pool {
	size_t size;    // usable bytes per extent
	size_t quantum; // allocation granularity
	struct pool_extent *extents; // newest first
	void (*bomb)(const char *);
	uint32_t flags;
	uint64_t e_created, e_freed;
	uint64_t n_allocated, n_freed;
	uint64_t b_allocated, b_freed;
};
typedef struct alloc_pool *alloc_pool_t;

// nullptr when the pool record itself cannot be allocated.
alloc_pool_t pool_create(size_t size, size_t quantum,
    void (*bomb)(const char *), uint32_t flags);
void pool_destroy(alloc_pool_t pool);
// A block of at least len bytes (len 0: one quantum), or nullptr after
// calling bomb(name) (when set) if len exceeds the extent size or memory
// runs out.
void *pool_alloc(alloc_pool_t pool, size_t len, const char *name);
// A marker for everything allocated so far (nullptr for an extent-less
// pool).  When the newest extent has fewer than len bytes free it is closed,
// so the next allocation opens a new one.
void *pool_boundary(alloc_pool_t pool, size_t len);
// Releases every extent filled before addr was returned by pool_boundary.
void pool_free_old(alloc_pool_t pool, void *addr);
