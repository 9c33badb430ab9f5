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

// ---- rings -----------------------------------------------------------------
// The I/O engine's rings: valid bytes start at pos and wrap at size.  A
// 4-byte header that does not fit before the physical end goes to
// position 0 and cuts the logical size short by 1 to 3 bytes until the
// valid bytes wrap or the ring empties.  Ring sizes are multiples of 256,
// so rounding up restores the cut.

// The size the ring was allocated with.
size_t ring_full_size(const struct xbuf *x);
// Undoes a cut; returns the bytes regained (0 when there was none).
size_t ring_restore_size(struct xbuf *x);
// Appends len bytes behind the valid ones, wrapping at the logical size.
// The caller has made room.
void ring_append(struct xbuf *x, const char *buf, size_t len);
// Copies the first n valid bytes (n <= len) into dst and drops them.  An
// emptied ring starts again at position 0.
void ring_take(struct xbuf *x, char *dst, size_t n);
// Drops the first n valid bytes (n <= len), as after writing them out;
// passing the logical end undoes a cut.  Returns the bytes regained.
size_t ring_advance(struct xbuf *x, size_t n);
// The position of a 4-byte header behind the valid bytes (len is not
// changed).  With fewer than 4 bytes before the physical end it is 0 and
// the size is cut to the current end; *cut gets the bytes cut, 0 when
// none.  The caller keeps at least 7 bytes free, so the header fits.
size_t ring_header_pos(struct xbuf *x, size_t *cut);
