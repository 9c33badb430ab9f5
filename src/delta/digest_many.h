// MD5 and MD4 of several independent messages at once: a signature's
// blocks, or blocks confirmed one after another.  Each message is len
// bytes of its own followed by the same few suffix bytes (the checksum
// seed), so all of them pad to the same number of 64-byte units and the
// units can be digested side by side, one message per vector lane.
// Results are byte for byte those of the one-message code (md5_begin /
// md5_update / md5_result; mdfour_begin / mdfour_update / mdfour_result
// as delta/mdfour.h describes); only the speed depends on the processor.
#pragma once

#include <cstddef>
#include <cstdint>

#include "delta/md5.h"
#include "delta/mdfour.h"

constexpr int DIGEST_MANY_MAX_SUFFIX = 64; // suffix bytes accepted

// Stores in digest[i] the MD5 of the len bytes at msg[i] followed by the
// slen (at most DIGEST_MANY_MAX_SUFFIX) bytes at suffix, for i below
// count.  vector_level is the widest form allowed (2 AVX-512, 1 AVX2,
// 0 none, as delta_vector_level); the processor may lower it.
void md5_many(const uint8_t *const msg[], int count, size_t len,
    const uint8_t *suffix, size_t slen, uint8_t (*digest)[MD5_DIGEST_LEN],
    int vector_level);
// The same with MD4 (slen at most DIGEST_MANY_MAX_SUFFIX).  legacy 1 finishes as below protocol 27: a message
// whose length is a multiple of 64 (the empty one too) gets no padding.
void mdfour_many(const uint8_t *const msg[], int count, size_t len,
    const uint8_t *suffix, size_t slen, uint8_t (*digest)[MD4_DIGEST_LEN],
    int legacy, int vector_level);
// Returns the number of messages md5_many and mdfour_many digest side by
// side at vector_level on this processor; 1 means one at a time.
int digest_many_lanes(int vector_level);
