// The sparse bit set.
#include "lib/bitbag.h"

#include <cstdlib>

#include "lib/alloc.h"
#include "lib/base.h"

struct bitbag *
bitbag_create(int max_ndx)
{
	struct bitbag *bb = new_array0(struct bitbag, 1);
	if (!bb)
		out_of_memory("bitbag_create");
	if (max_ndx < 0)
		max_ndx = 0;
	// Rounds up in 64 bits, because a max_ndx near INT_MAX plus 131071 would overflow an int. For
	// example, 300000 gives 3 slots and 131072 exactly 1.
	bb->slot_cnt = static_cast<int>(
	    (static_cast<int64_t>(max_ndx) + BB_PER_SLOT_BITS - 1) /
	    BB_PER_SLOT_BITS);
	bb->bits = new_array0(uint32_t *, static_cast<size_t>(bb->slot_cnt));
	if (!bb->bits)
		out_of_memory("bitbag_create");
	return bb;
}

void
bitbag_destroy(struct bitbag *bb)
{
	if (!bb)
		return;
	for (int i = 0; i < bb->slot_cnt; i++)
		free(bb->bits[i]);
	free(bb->bits);
	free(bb);
}

void
bitbag_set_bit(struct bitbag *bb, int ndx)
{
	// An index beyond the size the bag was made for is a caller's bug,
	// never a reason to write past the slot array.
	if (ndx < 0 || ndx / BB_PER_SLOT_BITS >= bb->slot_cnt)
		overflow_exit("bitbag_set_bit");
	int slot = ndx / BB_PER_SLOT_BITS;
	ndx %= BB_PER_SLOT_BITS;
	// A slot is allocated when its first bit is set, and zeroed so that its other bits read as
	// clear.
	if (!bb->bits[slot]) {
		bb->bits[slot] = new_array0(uint32_t, BB_PER_SLOT_INTS);
		if (!bb->bits[slot])
			out_of_memory("bitbag_set_bit");
	}
	bb->bits[slot][ndx / 32] |= 1u << (ndx % 32);
}

void
bitbag_clear_bit(struct bitbag *bb, int ndx)
{
	if (ndx < 0 || ndx / BB_PER_SLOT_BITS >= bb->slot_cnt)
		return;
	// A null slot has no bits set, so clearing in it does nothing and allocates nothing.
	uint32_t *bits = bb->bits[ndx / BB_PER_SLOT_BITS];
	ndx %= BB_PER_SLOT_BITS;
	if (bits)
		bits[ndx / 32] &= ~(1u << (ndx % 32));
}

int
bitbag_check_bit(struct bitbag *bb, int ndx)
{
	if (ndx < 0 || ndx / BB_PER_SLOT_BITS >= bb->slot_cnt)
		return 0;
	uint32_t *bits = bb->bits[ndx / BB_PER_SLOT_BITS];
	ndx %= BB_PER_SLOT_BITS;
	return bits && (bits[ndx / 32] & (1u << (ndx % 32))) != 0;
}

int
bitbag_next_bit(struct bitbag *bb, int after)
{
	if (after < -1)
		after = -1;
	// Held in 64 bits so that after == INT_MAX does not overflow on the increment.
	int64_t ndx = static_cast<int64_t>(after) + 1;
	for (int slot = static_cast<int>(ndx / BB_PER_SLOT_BITS);
	    slot < bb->slot_cnt; slot++, ndx = static_cast<int64_t>(slot) *
	    BB_PER_SLOT_BITS) {
		uint32_t *bits = bb->bits[slot];
		if (!bits)
			continue;
		int i = static_cast<int>(ndx % BB_PER_SLOT_BITS);
		for (int w = i / 32; w < BB_PER_SLOT_INTS; w++) {
			uint32_t word = bits[w];
			// Drops the bits below the starting index. After 32 the scan starts at 33, so word 1
			// is masked with ~0u << 1. In later slots i is 0 and the mask keeps everything.
			if (w == i / 32)
				word &= ~0u << (i % 32);
			// __builtin_ctz is undefined for 0, so an empty word must be skipped.
			if (word) {
				return slot * BB_PER_SLOT_BITS + w * 32 +
				    __builtin_ctz(word);
			}
		}
	}
	return -1;
}
