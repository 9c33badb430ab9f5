// The growable byte buffer.
#include "wire/xbuf.h"

#include <cstdlib>
#include <cstring>

#include "lib/alloc.h"
#include "lib/base.h"


// Allocates plain byte buffers and runs them as rings, where pos marks the oldest byte and len
// counts those held. ring_header_pos may shorten size to keep a header in one piece, and
// ring_advance restores it once reading wraps. Callers must ensure there is room.
void
alloc_xbuf(struct xbuf *xb, size_t sz)
{
	xb->buf = new_array(char, sz);
	if (!xb->buf)
		out_of_memory("alloc_xbuf");
	xb->size = sz;
	xb->len = xb->pos = 0;
}

void
realloc_xbuf(struct xbuf *xb, size_t sz)
{
	char *bf = realloc_array(xb->buf, char, sz);
	if (!bf)
		out_of_memory("realloc_xbuf");
	xb->buf = bf;
	xb->size = sz;
}

void
free_xbuf(struct xbuf *xb)
{
	free(xb->buf);
	*xb = {};
}

// ---- rings -----------------------------------------------------------------

constexpr size_t RING_HEADER_LEN = 4;

size_t
ring_full_size(const struct xbuf *x)
{
	// Recovers the uncut size only if that was a multiple of 256: 1021 gives 1024.
	return (x->size + 255) & ~size_t(255);
}

size_t
ring_restore_size(struct xbuf *x)
{
	size_t full = ring_full_size(x);
	size_t regained = full - x->size;
	x->size = full;
	return regained;
}

void
ring_append(struct xbuf *x, const char *buf, size_t len)
{
	size_t pos = x->pos + x->len;
	if (pos >= x->size)
		pos -= x->size;
	else if (len > x->size - pos) {
		// With size 256, write position 250 and len 10, 6 bytes go here and 4 at the start.
		size_t first = x->size - pos;
		memcpy(x->buf + pos, buf, first);
		buf += first;
		len -= first;
		x->len += first;
		pos = 0;
	}
	memcpy(x->buf + pos, buf, len);
	x->len += len;
}

void
ring_take(struct xbuf *x, char *dst, size_t n)
{
	size_t first = n < x->size - x->pos ? n : x->size - x->pos;
	memcpy(dst, x->buf + x->pos, first);
	if (n > first)
		memcpy(dst + first, x->buf, n - first);
	x->pos += n;
	if (x->pos >= x->size)
		x->pos -= x->size;
	x->len -= n;
	if (x->len == 0)
		x->pos = 0;
}

size_t
ring_advance(struct xbuf *x, size_t n)
{
	x->pos += n;
	x->len -= n;
	if (x->pos < x->size)
		return 0;
	x->pos -= x->size;
	return ring_restore_size(x);
}

size_t
ring_header_pos(struct xbuf *x, size_t *cut)
{
	size_t end = x->pos + x->len;
	*cut = 0;
	if (end >= x->size)
		return end - x->size;
	if (x->size - end >= RING_HEADER_LEN)
		return end;
	*cut = x->size - end;
	// Ending the ring here makes reads wrap past the 1 to 3 bytes too few for a header.
	x->size = end;
	return 0;
}
