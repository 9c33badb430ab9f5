// The sparse bit set over file indexes, allocated a slot at a time.
#pragma once

#include <cstdint>

constexpr int BB_SLOT_SIZE = 16 * 1024;          // bytes of one slot
constexpr int BB_PER_SLOT_BITS = BB_SLOT_SIZE * 8; // 131072 indexes
constexpr int BB_PER_SLOT_INTS = BB_SLOT_SIZE / 4;

struct bitbag {
	uint32_t **bits;
	int slot_cnt;
};

struct bitbag *bitbag_create(int max_ndx);
void bitbag_destroy(struct bitbag *bb);
void bitbag_set_bit(struct bitbag *bb, int ndx);
void bitbag_clear_bit(struct bitbag *bb, int ndx);
int bitbag_check_bit(struct bitbag *bb, int ndx);
// Lowest set index greater than after (after -1: from 0), or -1.
int bitbag_next_bit(struct bitbag *bb, int after);
