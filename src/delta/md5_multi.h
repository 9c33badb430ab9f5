// MD5 of several independent messages at once: a signature's blocks, or
// the blocks a sender confirms one after another.  Each message is len
// bytes of its own followed by the same few suffix bytes (the checksum
// seed), so all of them pad to the same number of 64-byte units and the
// units can be digested side by side, one message per vector lane.
// Results are byte for byte those of md5_begin / md5_update / md5_result
// over each message; only the speed depends on the processor.
#pragma once

#include <cstddef>
#include <cstdint>

#include "delta/md5.h"

constexpr int MD5_MULTI_MAX_SUFFIX = 64; // suffix bytes md5_many accepts

// Stores in digest[i] the MD5 of the len bytes at msg[i] followed by the
// slen (at most MD5_MULTI_MAX_SUFFIX) bytes at suffix, for i below count.
// vector_level is the widest form allowed (2 AVX-512, 1 AVX2, 0 none, as
// delta_vector_level); the processor may lower it.
void md5_many(const uint8_t *const msg[], int count, size_t len,
    const uint8_t *suffix, size_t slen, uint8_t (*digest)[MD5_DIGEST_LEN],
    int vector_level);
// Returns the number of messages md5_many digests side by side at
// vector_level on this processor; 1 means one at a time.
int md5_many_lanes(int vector_level);
