// MD4 (RFC 1320) with the finalisation rules that peers below protocol 27
// depend on, and the digest context record that MD4 and MD5 share.
//
// The MD4 update is not a general streaming call: it digests every whole
// 64-byte unit of its input and, when bytes remain or the input is empty,
// pads and finishes the message on the remainder.  Callers therefore feed
// whole units and end with one update of the 0..63 remaining bytes; a caller
// that leaves out that last update for an exact multiple of 64 gets the
// unpadded chaining state, which is what protocols below 27 send.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int MD4_DIGEST_LEN = 16;
constexpr int CSUM_CHUNK = 64; // digest unit

// One record for both engines.  MD4 counts the message length in bits,
// MD5 in bytes; totalN is the low word, totalN2 the high one.
struct md_context {
	uint32_t A, B, C, D;
	uint32_t totalN, totalN2;
	uint8_t buffer[CSUM_CHUNK];
	uint8_t len32; // MD4: pad with a 32-bit bit count (below protocol 27)
};

// Starts an MD4 message.  len32 1 writes only the low 32 bits of the bit
// count into the padding, as peers below protocol 27 do.
void mdfour_begin(struct md_context *md, int len32);
// Digests the whole 64-byte units of in; pads and finishes on the rest
// when n is not a multiple of 64 or is 0 (see above).
void mdfour_update(struct md_context *md, const uint8_t *in, size_t n);
// Copies the chaining words out, little-endian.
void mdfour_result(const struct md_context *md, uint8_t digest[MD4_DIGEST_LEN]);
// Digests exactly one 64-byte unit without touching the length.
void mdfour_unit(struct md_context *md, const uint8_t *unit);
