// MD5 message digest.
#include "delta/md5.h"

#include <bit>
#include <cstring>

#include "delta/md5_rounds.h"
#include "lib/le32.h"

// The round functions in the forms with the fewest operations after x,
// the word computed last: each step waits for it.  G's two terms have no
// bit in common, so they may be added, and the term without x is then
// summed with the rest before x is ready.
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD5_G(x, y, z) (((x) & (z)) + ((y) & ~(z)))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))

#define MD5_STEP(f, a, b, c, d, x, t, s) \
	do { \
		a += f(b, c, d) + (x) + (t); \
		a = std::rotl(a, s) + b; \
	} while (0)

#define MD5_ONE(f, a, b, c, d, k, t, s) MD5_STEP(f, a, b, c, d, X[k], t, s)
#define MD5_TWO(f, a, b, c, d, k, t, s) \
	do { \
		MD5_STEP(f, a, b, c, d, get_le32(ua + 4 * (k)), t, s); \
		MD5_STEP(f, a##2, b##2, c##2, d##2, get_le32(ub + 4 * (k)), t, \
		    s); \
	} while (0)

// Digests nunits consecutive 64-byte units.
static void
md5_units(struct md_context *ctx, const uint8_t *in, size_t nunits)
{
	uint32_t A = ctx->A, B = ctx->B, C = ctx->C, D = ctx->D;

	for (; nunits; nunits--, in += CSUM_CHUNK) {
		uint32_t X[16];
		for (int j = 0; j < 16; j++)
			X[j] = get_le32(in + 4 * j);
		uint32_t a0 = A, b0 = B, c0 = C, d0 = D;
		MD5_ROUNDS(MD5_ONE);
		A += a0;
		B += b0;
		C += c0;
		D += d0;
	}
	ctx->A = A;
	ctx->B = B;
	ctx->C = C;
	ctx->D = D;
}

// One unit for each of two messages, interleaved step by step.
static void
md5_unit_pair(struct md_context *ca, const uint8_t *ua, struct md_context *cb,
    const uint8_t *ub)
{
	uint32_t A = ca->A, B = ca->B, C = ca->C, D = ca->D;
	uint32_t A2 = cb->A, B2 = cb->B, C2 = cb->C, D2 = cb->D;
	MD5_ROUNDS(MD5_TWO);
	ca->A += A;
	ca->B += B;
	ca->C += C;
	ca->D += D;
	cb->A += A2;
	cb->B += B2;
	cb->C += C2;
	cb->D += D2;
}

void
md5_begin(struct md_context *ctx)
{
	ctx->A = 0x67452301;
	ctx->B = 0xefcdab89;
	ctx->C = 0x98badcfe;
	ctx->D = 0x10325476;
	ctx->totalN = 0;
	ctx->totalN2 = 0;
	ctx->len32 = 0;
}

// Adds n bytes to the byte count (64 bits over two words).
static void
md5_count(struct md_context *ctx, size_t n)
{
	uint64_t total = (uint64_t(ctx->totalN2) << 32 | ctx->totalN) + n;
	ctx->totalN = uint32_t(total);
	ctx->totalN2 = uint32_t(total >> 32);
}

void
md5_update(struct md_context *ctx, const uint8_t *in, size_t n)
{
	size_t held = ctx->totalN % CSUM_CHUNK;

	md5_count(ctx, n);
	if (held) {
		size_t take = CSUM_CHUNK - held;
		if (n < take) {
			memcpy(ctx->buffer + held, in, n);
			return;
		}
		memcpy(ctx->buffer + held, in, take);
		md5_units(ctx, ctx->buffer, 1);
		in += take;
		n -= take;
	}
	md5_units(ctx, in, n / CSUM_CHUNK);
	in += n - n % CSUM_CHUNK;
	if (n % CSUM_CHUNK)
		memcpy(ctx->buffer, in, n % CSUM_CHUNK);
}

void
md5_result(struct md_context *ctx, uint8_t digest[MD5_DIGEST_LEN])
{
	uint8_t pad[2 * CSUM_CHUNK] = {0x80};
	uint64_t bits = (uint64_t(ctx->totalN2) << 32 | ctx->totalN) << 3;
	size_t held = ctx->totalN % CSUM_CHUNK;
	size_t padlen = (held < 56 ? 56 : 120) - held;
	uint8_t len[8];

	put_le32(len, uint32_t(bits));
	put_le32(len + 4, uint32_t(bits >> 32));
	md5_update(ctx, pad, padlen);
	md5_update(ctx, len, 8);
	put_le32(digest, ctx->A);
	put_le32(digest + 4, ctx->B);
	put_le32(digest + 8, ctx->C);
	put_le32(digest + 12, ctx->D);
}

// One message's cursor through the shared input of md5_update_pair.
struct pair_cursor {
	struct md_context *ctx;
	size_t held; // bytes waiting in ctx->buffer
	size_t pos;  // input bytes consumed
};

// Returns the next whole unit of this message (its buffer or a place in
// in), or nullptr once the rest has been stored in its buffer.
static const uint8_t *
pair_next(struct pair_cursor *pc, const uint8_t *in, size_t n)
{
	size_t left = n - pc->pos;

	if (pc->held) {
		size_t take = CSUM_CHUNK - pc->held;
		if (left < take) {
			memcpy(pc->ctx->buffer + pc->held, in + pc->pos, left);
			pc->held += left;
			pc->pos = n;
			return nullptr;
		}
		memcpy(pc->ctx->buffer + pc->held, in + pc->pos, take);
		pc->pos += take;
		pc->held = 0;
		return pc->ctx->buffer;
	}
	if (left >= CSUM_CHUNK) {
		pc->pos += CSUM_CHUNK;
		return in + pc->pos - CSUM_CHUNK;
	}
	if (left)
		memcpy(pc->ctx->buffer, in + pc->pos, left);
	pc->held = left;
	pc->pos = n;
	return nullptr;
}

void
md5_update_pair(struct md_context *a, struct md_context *b, const uint8_t *in,
    size_t n)
{
	struct pair_cursor pa = {a, a->totalN % CSUM_CHUNK, 0};
	struct pair_cursor pb = {b, b->totalN % CSUM_CHUNK, 0};
	const uint8_t *ua = pair_next(&pa, in, n);
	const uint8_t *ub = pair_next(&pb, in, n);

	while (ua && ub) {
		md5_unit_pair(a, ua, b, ub);
		ua = pair_next(&pa, in, n);
		ub = pair_next(&pb, in, n);
	}
	for (; ua; ua = pair_next(&pa, in, n))
		md5_units(a, ua, 1);
	for (; ub; ub = pair_next(&pb, in, n))
		md5_units(b, ub, 1);
	md5_count(a, n);
	md5_count(b, n);
}
