// The growable byte buffer.
#include "wire/xbuf.h"

#include <cstdlib>

#include "lib/util.h"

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
