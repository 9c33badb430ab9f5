// MD4 message digest.
#include "delta/mdfour.h"

#include <bit>
#include <cstring>

#include "lib/le32.h"

// Each bit of x selects the bit of y (set) or z (clear); MD4_G below takes the majority of the
// three bits.
#define MD4_F(x, y, z) (((x) & (y)) | (~(x) & (z)))
#define MD4_G(x, y, z) (((x) & (y)) | ((x) & (z)) | ((y) & (z)))
#define MD4_H(x, y, z) ((x) ^ (y) ^ (z))
// Reads X from the enclosing function and changes only a, so calls must run in the listed order:
// each step uses the word just written as its b.
#define ROUND1(a, b, c, d, k, s) \
	a = std::rotl(a + MD4_F(b, c, d) + X[k], s)
#define ROUND2(a, b, c, d, k, s) \
	a = std::rotl(a + MD4_G(b, c, d) + X[k] + 0x5A827999u, s)
#define ROUND3(a, b, c, d, k, s) \
	a = std::rotl(a + MD4_H(b, c, d) + X[k] + 0x6ED9EBA1u, s)

// Leaves the length count alone; callers add the bytes through mdfour_count.
void
mdfour_unit(struct md_context *md, const uint8_t *unit)
{
	uint32_t X[16];
	for (int j = 0; j < 16; j++)
		X[j] = get_le32(unit + 4 * j);

	uint32_t A = md->A, B = md->B, C = md->C, D = md->D;

	ROUND1(A, B, C, D, 0, 3);  ROUND1(D, A, B, C, 1, 7);
	ROUND1(C, D, A, B, 2, 11); ROUND1(B, C, D, A, 3, 19);
	ROUND1(A, B, C, D, 4, 3);  ROUND1(D, A, B, C, 5, 7);
	ROUND1(C, D, A, B, 6, 11); ROUND1(B, C, D, A, 7, 19);
	ROUND1(A, B, C, D, 8, 3);  ROUND1(D, A, B, C, 9, 7);
	ROUND1(C, D, A, B, 10, 11); ROUND1(B, C, D, A, 11, 19);
	ROUND1(A, B, C, D, 12, 3); ROUND1(D, A, B, C, 13, 7);
	ROUND1(C, D, A, B, 14, 11); ROUND1(B, C, D, A, 15, 19);

	ROUND2(A, B, C, D, 0, 3);  ROUND2(D, A, B, C, 4, 5);
	ROUND2(C, D, A, B, 8, 9);  ROUND2(B, C, D, A, 12, 13);
	ROUND2(A, B, C, D, 1, 3);  ROUND2(D, A, B, C, 5, 5);
	ROUND2(C, D, A, B, 9, 9);  ROUND2(B, C, D, A, 13, 13);
	ROUND2(A, B, C, D, 2, 3);  ROUND2(D, A, B, C, 6, 5);
	ROUND2(C, D, A, B, 10, 9); ROUND2(B, C, D, A, 14, 13);
	ROUND2(A, B, C, D, 3, 3);  ROUND2(D, A, B, C, 7, 5);
	ROUND2(C, D, A, B, 11, 9); ROUND2(B, C, D, A, 15, 13);

	ROUND3(A, B, C, D, 0, 3);  ROUND3(D, A, B, C, 8, 9);
	ROUND3(C, D, A, B, 4, 11); ROUND3(B, C, D, A, 12, 15);
	ROUND3(A, B, C, D, 2, 3);  ROUND3(D, A, B, C, 10, 9);
	ROUND3(C, D, A, B, 6, 11); ROUND3(B, C, D, A, 14, 15);
	ROUND3(A, B, C, D, 1, 3);  ROUND3(D, A, B, C, 9, 9);
	ROUND3(C, D, A, B, 5, 11); ROUND3(B, C, D, A, 13, 15);
	ROUND3(A, B, C, D, 3, 3);  ROUND3(D, A, B, C, 11, 9);
	ROUND3(C, D, A, B, 7, 11); ROUND3(B, C, D, A, 15, 15);

	// The words from before the unit are added back in, chaining this unit to the earlier ones.
	md->A += A;
	md->B += B;
	md->C += C;
	md->D += D;
}

void
mdfour_begin(struct md_context *md, int len32)
{
	md->A = 0x67452301;
	md->B = 0xefcdab89;
	md->C = 0x98badcfe;
	md->D = 0x10325476;
	md->totalN = 0;
	md->totalN2 = 0;
	md->len32 = len32 != 0;
}

// Adds n bytes to the bit count (64 bits over two words).
static void
mdfour_count(struct md_context *md, size_t n)
{
	// totalN holds bits here but bytes in md5.cc, so a context must stay with one digest.
	uint64_t bits = uint64_t(n) << 3;
	uint32_t lo = md->totalN + uint32_t(bits);
	// A wrapped sum is smaller than the old low word: 0xfffffe00 plus 512 bits gives 0 and carries
	// 1.
	md->totalN2 += uint32_t(bits >> 32) + (lo < md->totalN);
	md->totalN = lo;
}

// Pads the final 0..63 bytes and digests the last one or two units.
static void
mdfour_tail(struct md_context *md, const uint8_t *in, size_t n)
{
	uint8_t buf[2 * CSUM_CHUNK];

	mdfour_count(md, n);
	memset(buf, 0, sizeof buf);
	// With n zero, in may be null, which memcpy does not allow.
	if (n)
		memcpy(buf, in, n);
	buf[n] = 0x80;
	// The 0x80 byte and 8 length bytes must fit: 55 + 1 + 8 = 64, while 56 bytes need a second
	// unit.
	size_t units = n <= 55 ? 1 : 2;
	uint8_t *len = buf + units * CSUM_CHUNK - 8;
	put_le32(len, md->totalN);
	// With len32 set, the upper length word stays zero from the memset.
	if (!md->len32)
		put_le32(len + 4, md->totalN2);
	mdfour_unit(md, buf);
	if (units == 2)
		mdfour_unit(md, buf + CSUM_CHUNK);
}

// Nothing is buffered: a call whose n is zero or not a multiple of 64 pads and ends the message. A
// message of 128 bytes therefore needs a further call with n = 0, and one of 130 digests two
// units, then a 2-byte tail.
void
mdfour_update(struct md_context *md, const uint8_t *in, size_t n)
{
	size_t whole = n - n % CSUM_CHUNK;
	for (size_t off = 0; off < whole; off += CSUM_CHUNK)
		mdfour_unit(md, in + off);
	// Must precede the tail, which writes the total length into the padding.
	mdfour_count(md, whole);
	if (n == whole && n != 0)
		return;
	mdfour_tail(md, in + whole, n - whole);
}

// Only writes out the state, so the ending update must come first.
void
mdfour_result(const struct md_context *md, uint8_t digest[MD4_DIGEST_LEN])
{
	put_le32(digest, md->A);
	put_le32(digest + 4, md->B);
	put_le32(digest + 8, md->C);
	put_le32(digest + 12, md->D);
}
