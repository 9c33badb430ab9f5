// MD5 and MD4 of equal-length messages side by side, one per 32-bit
// vector lane.
#include "delta/digest_many.h"

#include <cstring>
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "delta/md5_rounds.h"

// The one-message code, for processors without the vector forms and for
// a last message that would have the vector to itself.
static void
md5_one(const uint8_t *msg, size_t len, const uint8_t *suffix, size_t slen,
    uint8_t digest[MD5_DIGEST_LEN])
{
	struct md_context md;
	md5_begin(&md);
	md5_update(&md, msg, len);
	if (slen)
		md5_update(&md, suffix, slen);
	md5_result(&md, digest);
}

// Units after the message's whole ones: its last 0..63 bytes, the suffix,
// the 0x80 and the 8-byte bit count; a legacy MD4 message of whole units
// ends without the padding.
constexpr int TAIL_UNITS_MAX = (63 + DIGEST_MANY_MAX_SUFFIX + 9 + 63) / 64;

static bool
unpadded(size_t len, size_t slen, int legacy)
{
	return legacy && (len + slen) % 64 == 0;
}

static int
tail_units(size_t len, size_t slen, int legacy)
{
	size_t r = len % 64 + slen;
	return int(unpadded(len, slen, legacy) ? r / 64 : (r + 9 + 63) / 64);
}

// Writes the end of one message: its last r bytes and the suffix, then
// (unless legacy rules leave it out) 0x80, zeros and the bit count of the
// whole, filling exactly tail_units units.  legacy also writes only the
// count's low 32 bits.
static void
build_tail(uint8_t *tail, const uint8_t *rest, size_t len,
    const uint8_t *suffix, size_t slen, int legacy)
{
	int nunits = tail_units(len, slen, legacy);
	size_t r = len % 64;
	memset(tail, 0, size_t(nunits) * 64);
	memcpy(tail, rest, r);
	if (slen)
		memcpy(tail + r, suffix, slen);
	if (unpadded(len, slen, legacy))
		return;
	tail[r + slen] = 0x80;
	uint64_t bits = uint64_t(len + slen) << 3;
	for (int i = 0; i < (legacy ? 4 : 8); i++)
		tail[nunits * 64 - 8 + i] = uint8_t(bits >> (8 * i));
}

// MD4 of one message, over the same padded units as the vector form.
static void
mdfour_one(const uint8_t *msg, size_t len, const uint8_t *suffix,
    size_t slen, int legacy, uint8_t digest[MD4_DIGEST_LEN])
{
	uint8_t tail[TAIL_UNITS_MAX * 64];
	int nt = tail_units(len, slen, legacy);
	size_t whole = len / 64;
	struct md_context md;
	mdfour_begin(&md, legacy);
	build_tail(tail, msg + 64 * whole, len, suffix, slen, legacy);
	for (size_t u = 0; u < whole; u++)
		mdfour_unit(&md, msg + 64 * u);
	for (int u = 0; u < nt; u++)
		mdfour_unit(&md, tail + 64 * u);
	mdfour_result(&md, digest);
}

#if defined(__x86_64__) && defined(__GNUC__)
constexpr int LANES = 8;

#define AVX2 __attribute__((target("avx2"))) static inline
AVX2 __m256i
v_f(__m256i x, __m256i y, __m256i z)
{
	return _mm256_xor_si256(z, _mm256_and_si256(x, _mm256_xor_si256(y, z)));
}

AVX2 __m256i
v_g(__m256i x, __m256i y, __m256i z)
{
	return _mm256_or_si256(_mm256_and_si256(x, z),
	    _mm256_andnot_si256(z, y));
}

AVX2 __m256i
v_h(__m256i x, __m256i y, __m256i z)
{
	return _mm256_xor_si256(_mm256_xor_si256(x, y), z);
}

AVX2 __m256i
v_i(__m256i x, __m256i y, __m256i z)
{
	return _mm256_xor_si256(y, _mm256_or_si256(x,
	    _mm256_xor_si256(z, _mm256_set1_epi32(-1))));
}

// Word k of eight 64-byte units goes to lane l of w[k]: two 8x8
// transposes of 32-bit words.
AVX2 void
v_load(const uint8_t *const unit[LANES], __m256i w[16])
{
	for (int half = 0; half < 2; half++) {
		__m256i r[8], t[8], u[8];
		for (int l = 0; l < 8; l++)
			r[l] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(
			    unit[l] + 32 * half));
		for (int l = 0; l < 8; l += 2) {
			t[l] = _mm256_unpacklo_epi32(r[l], r[l + 1]);
			t[l + 1] = _mm256_unpackhi_epi32(r[l], r[l + 1]);
		}
		for (int l = 0; l < 8; l += 4) {
			u[l] = _mm256_unpacklo_epi64(t[l], t[l + 2]);
			u[l + 1] = _mm256_unpackhi_epi64(t[l], t[l + 2]);
			u[l + 2] = _mm256_unpacklo_epi64(t[l + 1], t[l + 3]);
			u[l + 3] = _mm256_unpackhi_epi64(t[l + 1], t[l + 3]);
		}
		for (int k = 0; k < 4; k++) {
			w[8 * half + k] = _mm256_permute2x128_si256(u[k],
			    u[k + 4], 0x20);
			w[8 * half + k + 4] = _mm256_permute2x128_si256(u[k],
			    u[k + 4], 0x31);
		}
	}
}

#define MD5_F v_f
#define MD5_G v_g
#define MD5_H v_h
#define MD5_I v_i
#define V_STEP(f, a, b, c, d, k, t, s) \
	do { \
		a = _mm256_add_epi32(a, _mm256_add_epi32(f(b, c, d), \
		    _mm256_add_epi32(w[k], _mm256_set1_epi32(int(t))))); \
		a = _mm256_add_epi32(_mm256_or_si256(_mm256_slli_epi32(a, s), \
		    _mm256_srli_epi32(a, 32 - (s))), b); \
	} while (0)

// Digests one unit of each of eight messages.
AVX2 void
v_md5_unit(__m256i st[4], const uint8_t *const unit[LANES])
{
	__m256i w[16];
	v_load(unit, w);
	__m256i A = st[0], B = st[1], C = st[2], D = st[3];
	MD5_ROUNDS(V_STEP);
	st[0] = _mm256_add_epi32(st[0], A);
	st[1] = _mm256_add_epi32(st[1], B);
	st[2] = _mm256_add_epi32(st[2], C);
	st[3] = _mm256_add_epi32(st[3], D);
}

AVX2 __m256i
v_rotl(__m256i a, int s)
{
	return _mm256_or_si256(_mm256_slli_epi32(a, s),
	    _mm256_srli_epi32(a, 32 - s));
}

// MD4's round functions; its first is MD5's.
AVX2 __m256i
v_maj(__m256i x, __m256i y, __m256i z)
{
	return _mm256_or_si256(_mm256_and_si256(x, y),
	    _mm256_and_si256(z, _mm256_or_si256(x, y)));
}

// MD4's three rounds of sixteen steps: the word order and shifts of each.
static constexpr uint8_t MD4_WORD[3][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15},
    {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15},
};
static constexpr uint8_t MD4_SHIFT[3][4] = {
    {3, 7, 11, 19}, {3, 5, 9, 13}, {3, 9, 11, 15}};

AVX2 void
v_md4_unit(__m256i st[4], const uint8_t *const unit[LANES])
{
	__m256i w[16];
	v_load(unit, w);
	__m256i v[4] = {st[0], st[1], st[2], st[3]};
	const __m256i add[3] = {_mm256_setzero_si256(),
	    _mm256_set1_epi32(0x5A827999), _mm256_set1_epi32(0x6ED9EBA1)};
#pragma GCC unroll 3
	for (int r = 0; r < 3; r++) {
#pragma GCC unroll 16
		for (int i = 0; i < 16; i++) {
			// Step i updates A, D, C, B in turn.
			__m256i &a = v[(4 - i % 4) % 4];
			__m256i b = v[(5 - i % 4) % 4], c = v[(6 - i % 4) % 4],
			    d = v[(7 - i % 4) % 4];
			__m256i f = r == 0 ? v_f(b, c, d) : r == 1
			    ? v_maj(b, c, d) : v_h(b, c, d);
			a = v_rotl(_mm256_add_epi32(_mm256_add_epi32(a, f),
			    _mm256_add_epi32(w[MD4_WORD[r][i]], add[r])),
			    MD4_SHIFT[r][i % 4]);
		}
	}
	for (int j = 0; j < 4; j++)
		st[j] = _mm256_add_epi32(st[j], v[j]);
}

typedef void v_unit_fn(__m256i st[4], const uint8_t *const unit[LANES]);

// Eight messages through unit (lanes past n repeat the first and are not
// stored), nt padded units after the whole ones.
__attribute__((target("avx2"))) static void
digest_eight(v_unit_fn *unit_fn, const uint8_t *const msg[], int n,
    size_t len, const uint8_t *suffix, size_t slen, int legacy,
    uint8_t (*digest)[16])
{
	int nt = tail_units(len, slen, legacy);
	alignas(32) uint8_t tails[LANES][TAIL_UNITS_MAX * 64];
	size_t whole = len / 64;
	const uint8_t *m[LANES];
	for (int l = 0; l < LANES; l++) {
		m[l] = msg[l < n ? l : 0];
		build_tail(tails[l], m[l] + 64 * whole, len, suffix, slen,
		    legacy);
	}
	// MD4 and MD5 start alike.
	__m256i st[4] = {_mm256_set1_epi32(0x67452301),
	    _mm256_set1_epi32(int(0xefcdab89)),
	    _mm256_set1_epi32(int(0x98badcfe)),
	    _mm256_set1_epi32(0x10325476)};
	const uint8_t *unit[LANES];
	for (size_t u = 0; u < whole; u++) {
		for (int l = 0; l < LANES; l++)
			unit[l] = m[l] + 64 * u;
		unit_fn(st, unit);
	}
	for (int u = 0; u < nt; u++) {
		for (int l = 0; l < LANES; l++)
			unit[l] = tails[l] + 64 * u;
		unit_fn(st, unit);
	}
	alignas(32) uint32_t words[4][LANES];
	for (int j = 0; j < 4; j++)
		_mm256_store_si256(reinterpret_cast<__m256i *>(words[j]), st[j]);
	for (int l = 0; l < n; l++) {
		for (int j = 0; j < 4; j++) {
			for (int b = 0; b < 4; b++)
				digest[l][4 * j + b] = uint8_t(words[j][l] >>
				    (8 * b));
		}
	}
}

static bool
have_avx2(void)
{
	static const bool yes = __builtin_cpu_supports("avx2");
	return yes;
}

// Groups of up to eight messages of msg[0..count) for the vector form;
// returns how many it has digested (the rest go one at a time).
static int
digest_groups(bool md5, const uint8_t *const msg[], int count, size_t len,
    const uint8_t *suffix, size_t slen, int legacy, uint8_t (*digest)[16])
{
	int i = 0;
	// A last message alone is cheaper one at a time.
	for (; count - i >= 2; i += LANES) {
		int n = count - i < LANES ? count - i : LANES;
		digest_eight(md5 ? v_md5_unit : v_md4_unit, msg + i, n, len,
		    suffix, slen, legacy, digest + i);
	}
	return i < count ? i : count;
}
#else
constexpr int LANES = 1;

static bool
have_avx2(void)
{
	return false;
}

static int
digest_groups(bool, const uint8_t *const[], int, size_t, const uint8_t *,
    size_t, int, uint8_t (*)[16])
{
	return 0;
}
#endif

int
digest_many_lanes(int vector_level)
{
	return vector_level >= 1 && have_avx2() ? LANES : 1;
}

void
md5_many(const uint8_t *const msg[], int count, size_t len,
    const uint8_t *suffix, size_t slen, uint8_t (*digest)[MD5_DIGEST_LEN],
    int vector_level)
{
	int i = 0;
	if (digest_many_lanes(vector_level) > 1
	    && slen <= DIGEST_MANY_MAX_SUFFIX) {
		i = digest_groups(true, msg, count, len, suffix, slen, 0,
		    digest);
	}
	for (; i < count; i++)
		md5_one(msg[i], len, suffix, slen, digest[i]);
}

void
mdfour_many(const uint8_t *const msg[], int count, size_t len,
    const uint8_t *suffix, size_t slen, uint8_t (*digest)[MD4_DIGEST_LEN],
    int legacy, int vector_level)
{
	int i = 0;
	if (digest_many_lanes(vector_level) > 1) {
		i = digest_groups(false, msg, count, len, suffix, slen,
		    legacy, digest);
	}
	for (; i < count; i++)
		mdfour_one(msg[i], len, suffix, slen, legacy, digest[i]);
}
