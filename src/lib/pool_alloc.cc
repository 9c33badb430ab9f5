// The pool allocator.  Blocks are cut from the top of the newest extent
// downward; an extent that cannot hold the next block is abandoned with
// whatever it has left, since blocks are never returned one by one.
#include "lib/pool_alloc.h"

#include <cstdlib>
#include <cstring>

constexpr size_t EXTENT_HDR = sizeof(struct pool_extent);
static_assert(EXTENT_HDR == 32);

alloc_pool_t
pool_create(size_t size, size_t quantum, void (*bomb)(const char *),
    uint32_t flags)
{
	struct alloc_pool *pool =
	    static_cast<struct alloc_pool *>(calloc(1, sizeof *pool));
	if (!pool)
		return nullptr;
	if (!size)
		size = POOL_DEF_EXTENT;
	if (!quantum)
		quantum = POOL_DEF_QUANTUM;
	if (flags & POOL_INTERN) {
		if (size > EXTENT_HDR)
			size -= EXTENT_HDR;
		else
			size = quantum;
		flags |= POOL_HDR_INSIDE;
	}
	if (quantum == 1) {
		flags = (flags | POOL_UNALIGNED) & ~POOL_POW2_QUANTUM;
	} else if (!(flags & POOL_UNALIGNED)) {
		if (size % quantum)
			size += quantum - size % quantum;
		if ((quantum & (quantum - 1)) == 0)
			flags |= POOL_POW2_QUANTUM;
	}
	pool->size = size;
	pool->quantum = quantum;
	pool->bomb = bomb;
	pool->flags = flags;
	return pool;
}

static void
extent_release(struct alloc_pool *pool, struct pool_extent *ext)
{
	if (pool->flags & POOL_HDR_INSIDE) {
		free(ext);
	} else {
		free(ext->start);
		free(ext);
	}
	pool->e_freed++;
}

void
pool_destroy(alloc_pool_t pool)
{
	if (!pool)
		return;
	struct pool_extent *ext = pool->extents;
	while (ext) {
		struct pool_extent *next = ext->next;
		extent_release(pool, ext);
		ext = next;
	}
	free(pool);
}

static void *
pool_fail(alloc_pool_t pool, const char *name)
{
	if (pool->bomb)
		pool->bomb(name);
	return nullptr;
}

// A new newest extent; with the header inside, it sits in the first 32
// bytes of the block, so an extent costs one allocation.
static struct pool_extent *
extent_new(alloc_pool_t pool)
{
	bool inside = pool->flags & POOL_HDR_INSIDE;
	size_t alloc_size = pool->size + (inside ? EXTENT_HDR : 0);
	char *mem = static_cast<char *>((pool->flags & POOL_ZERO)
	    ? calloc(1, alloc_size) : malloc(alloc_size));
	if (!mem)
		return nullptr;
	struct pool_extent *ext;
	if (inside) {
		ext = reinterpret_cast<struct pool_extent *>(mem);
		ext->start = mem + EXTENT_HDR;
	} else {
		ext = static_cast<struct pool_extent *>(malloc(EXTENT_HDR));
		if (!ext) {
			free(mem);
			return nullptr;
		}
		ext->start = mem;
	}
	ext->free = pool->size;
	ext->bound = 0;
	ext->next = pool->extents;
	pool->extents = ext;
	pool->e_created++;
	return ext;
}

void *
pool_alloc(alloc_pool_t pool, size_t len, const char *name)
{
	if (!pool)
		return nullptr;
	if (!len)
		len = pool->quantum;
	else if (pool->flags & POOL_POW2_QUANTUM)
		len = (len + pool->quantum - 1) & ~(pool->quantum - 1);
	else if (!(pool->flags & POOL_UNALIGNED))
		len = (len + pool->quantum - 1) / pool->quantum * pool->quantum;
	// The rounding may wrap for a huge len; the size test catches both.
	if (len > pool->size || len == 0)
		return pool_fail(pool, name);

	struct pool_extent *ext = pool->extents;
	if (!ext || len > ext->free) {
		ext = extent_new(pool);
		if (!ext)
			return pool_fail(pool, name);
	}
	pool->n_allocated++;
	pool->b_allocated += len;
	ext->free -= len;
	return ext->start + ext->free;
}

void *
pool_boundary(alloc_pool_t pool, size_t len)
{
	if (!pool || !pool->extents)
		return nullptr;
	struct pool_extent *ext = pool->extents;
	if (ext->free < len) {
		ext->bound += ext->free;
		ext->free = 0;
	}
	return ext->start + ext->free;
}

// Whether addr lies in ext's usable bytes, its end included (a marker
// taken on an untouched extent points there).
static bool
extent_holds(const alloc_pool *pool, const struct pool_extent *ext,
    const char *addr)
{
	return addr >= ext->start && addr <= ext->start + pool->size;
}

void
pool_free_old(alloc_pool_t pool, void *addr)
{
	if (!pool || !addr)
		return;
	const char *mark = static_cast<const char *>(addr);
	struct pool_extent *prev = nullptr, *cur;
	for (cur = pool->extents; cur; prev = cur, cur = cur->next) {
		if (extent_holds(pool, cur, mark))
			break;
	}
	if (!cur)
		return;

	struct pool_extent *doomed;
	if (mark == cur->start + cur->free) {
		if (prev) {
			// Nothing newer was cut from it: it goes too.
			prev->next = nullptr;
			doomed = cur;
		} else {
			// The newest extent stays for the next list, empty.
			if (pool->flags & POOL_ZERO)
				memset(cur->start, 0, pool->size);
			pool->b_freed += pool->size - cur->free - cur->bound;
			cur->free = pool->size;
			cur->bound = 0;
			doomed = cur->next;
			cur->next = nullptr;
		}
	} else {
		doomed = cur->next;
		cur->next = nullptr;
	}
	while (doomed) {
		struct pool_extent *next = doomed->next;
		pool->b_freed += pool->size - doomed->free - doomed->bound;
		extent_release(pool, doomed);
		doomed = next;
	}
}
