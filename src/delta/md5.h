// MD5 (RFC 1321) over the shared digest context of delta/mdfour.h: a
// plain streaming digest, plus an update that feeds the same bytes to two
// messages at once (the sender digests each matched block both as a block
// sum and as part of the whole-file digest; interleaving the two
// computations lets the processor overlap their dependency chains).
#pragma once

#include <cstddef>
#include <cstdint>

#include "delta/mdfour.h"

constexpr int MD5_DIGEST_LEN = 16;

void md5_begin(struct md_context *ctx);
void md5_update(struct md_context *ctx, const uint8_t *in, size_t n);
// Finishes the message (the context is spent afterwards).
void md5_result(struct md_context *ctx, uint8_t digest[MD5_DIGEST_LEN]);
// md5_update(a, in, n) and md5_update(b, in, n) in one pass; a and b are
// distinct and may be at any position in their messages.
void md5_update_pair(struct md_context *a, struct md_context *b,
    const uint8_t *in, size_t n);
