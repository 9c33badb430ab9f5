// The growable byte buffer shared by the I/O engine (whose input, output
// and message buffers are rings over one) and the character-set
// conversion.
//
// Valid bytes start at pos and run for len bytes; in a ring they wrap from
// the end of the storage to its start.  A buffer that only describes
// existing input for a conversion has size XBUF_SIZE_UNKNOWN.
#pragma once

#include <cstddef>

struct xbuf {
	char *buf;   // the storage
	size_t pos;  // offset of the first valid byte
	size_t len;  // number of valid bytes
	size_t size; // allocated bytes
};

constexpr size_t XBUF_SIZE_UNKNOWN = static_cast<size_t>(-1);

// Allocates sz bytes with pos and len 0.  Running out of memory ends the
// program ("alloc_xbuf", code 22).
void alloc_xbuf(struct xbuf *xb, size_t sz);
// Changes the allocated size to sz, keeping the contents.  Running out of
// memory ends the program ("realloc_xbuf", code 22).
void realloc_xbuf(struct xbuf *xb, size_t sz);
// Frees the storage and clears all four fields.
void free_xbuf(struct xbuf *xb);
