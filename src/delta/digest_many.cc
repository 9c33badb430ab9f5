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
constexpr int LANES_MAX = 16;
// A digest's state for up to LANES_MAX messages: word j of lane l.
typedef uint32_t lane_state[4][LANES_MAX];
// Digests one 64-byte unit of each lane's message.
typedef void unit_fn(lane_state st, const uint8_t *const unit[]);

// ---- eight lanes, AVX2 ---------------------------------------------------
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

// MD4's second round function (its first is MD5's).
AVX2 __m256i
v_maj(__m256i x, __m256i y, __m256i z)
{
	return _mm256_or_si256(_mm256_and_si256(x, y),
	    _mm256_and_si256(z, _mm256_or_si256(x, y)));
}

AVX2 __m256i
v_rotl(__m256i a, int s)
{
	return _mm256_or_si256(_mm256_slli_epi32(a, s),
	    _mm256_srli_epi32(a, 32 - s));
}

// Word k of eight 64-byte units goes to lane l of w[k]: two 8x8
// transposes of 32-bit words.
AVX2 void
v_load(const uint8_t *const unit[], __m256i w[16])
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

AVX2 void
v_state_get(lane_state st, __m256i v[4])
{
	for (int j = 0; j < 4; j++)
		v[j] = _mm256_load_si256(reinterpret_cast<const __m256i *>(
		    st[j]));
}

AVX2 void
v_state_add(lane_state st, const __m256i v[4])
{
	for (int j = 0; j < 4; j++) {
		__m256i *p = reinterpret_cast<__m256i *>(st[j]);
		_mm256_store_si256(p, _mm256_add_epi32(_mm256_load_si256(p),
		    v[j]));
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
		a = _mm256_add_epi32(v_rotl(a, s), b); \
	} while (0)

__attribute__((target("avx2"))) static void
v_md5_unit(lane_state st, const uint8_t *const unit[])
{
	__m256i w[16], v[4];
	v_load(unit, w);
	v_state_get(st, v);
	__m256i A = v[0], B = v[1], C = v[2], D = v[3];
	MD5_ROUNDS(V_STEP);
	v[0] = A, v[1] = B, v[2] = C, v[3] = D;
	v_state_add(st, v);
}

// MD4's three rounds of sixteen steps: the word order and shifts of each.
static constexpr uint8_t MD4_WORD[3][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15},
    {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15},
};
static constexpr uint8_t MD4_SHIFT[3][4] = {
    {3, 7, 11, 19}, {3, 5, 9, 13}, {3, 9, 11, 15}};
static constexpr int32_t MD4_ADD[3] = {0, 0x5A827999, 0x6ED9EBA1};

__attribute__((target("avx2"))) static void
v_md4_unit(lane_state st, const uint8_t *const unit[])
{
	__m256i w[16], v[4];
	v_load(unit, w);
	v_state_get(st, v);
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
			    _mm256_add_epi32(w[MD4_WORD[r][i]],
			    _mm256_set1_epi32(MD4_ADD[r]))), MD4_SHIFT[r][i % 4]);
		}
	}
	v_state_add(st, v);
}

// ---- sixteen lanes, AVX-512 ----------------------------------------------
// GCC 12 warns about its own AVX-512 intrinsics (their undefined
// pass-through operands), wrongly; nothing here reads such a value.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#define AVX512 __attribute__((target("avx512f"))) static inline
// The round functions as three-input truth tables.
AVX512 __m512i
z_f(__m512i x, __m512i y, __m512i z)
{
	return _mm512_ternarylogic_epi32(x, y, z, 0xca); // x ? y : z
}

AVX512 __m512i
z_g(__m512i x, __m512i y, __m512i z)
{
	return _mm512_ternarylogic_epi32(z, x, y, 0xca); // z ? x : y
}

AVX512 __m512i
z_h(__m512i x, __m512i y, __m512i z)
{
	return _mm512_ternarylogic_epi32(x, y, z, 0x96);
}

AVX512 __m512i
z_i(__m512i x, __m512i y, __m512i z)
{
	return _mm512_ternarylogic_epi32(x, y, z, 0x39); // y ^ (x | ~z)
}

AVX512 __m512i
z_maj(__m512i x, __m512i y, __m512i z)
{
	return _mm512_ternarylogic_epi32(x, y, z, 0xe8);
}

// Word k of sixteen 64-byte units goes to lane l of w[k]: a 16x16
// transpose of 32-bit words.
AVX512 void
z_load(const uint8_t *const unit[], __m512i w[16])
{
	__m512i r[16], t[16], u[16];
	for (int l = 0; l < 16; l++)
		r[l] = _mm512_loadu_si512(unit[l]);
	for (int l = 0; l < 16; l += 2) {
		t[l] = _mm512_unpacklo_epi32(r[l], r[l + 1]);
		t[l + 1] = _mm512_unpackhi_epi32(r[l], r[l + 1]);
	}
	// In each 128-bit part p of u[4i + k]: word 4p + k of rows 4i..4i+3.
	for (int l = 0; l < 16; l += 4) {
		u[l] = _mm512_unpacklo_epi64(t[l], t[l + 2]);
		u[l + 1] = _mm512_unpackhi_epi64(t[l], t[l + 2]);
		u[l + 2] = _mm512_unpacklo_epi64(t[l + 1], t[l + 3]);
		u[l + 3] = _mm512_unpackhi_epi64(t[l + 1], t[l + 3]);
	}
	for (int k = 0; k < 4; k++) {
		__m512i x0 = _mm512_shuffle_i32x4(u[k], u[4 + k], 0x44);
		__m512i x1 = _mm512_shuffle_i32x4(u[k], u[4 + k], 0xee);
		__m512i y0 = _mm512_shuffle_i32x4(u[8 + k], u[12 + k], 0x44);
		__m512i y1 = _mm512_shuffle_i32x4(u[8 + k], u[12 + k], 0xee);
		w[k] = _mm512_shuffle_i32x4(x0, y0, 0x88);
		w[4 + k] = _mm512_shuffle_i32x4(x0, y0, 0xdd);
		w[8 + k] = _mm512_shuffle_i32x4(x1, y1, 0x88);
		w[12 + k] = _mm512_shuffle_i32x4(x1, y1, 0xdd);
	}
}

#undef MD5_F
#undef MD5_G
#undef MD5_H
#undef MD5_I
#define MD5_F z_f
#define MD5_G z_g
#define MD5_H z_h
#define MD5_I z_i
#define Z_STEP(f, a, b, c, d, k, t, s) \
	do { \
		a = _mm512_add_epi32(a, _mm512_add_epi32(f(b, c, d), \
		    _mm512_add_epi32(w[k], _mm512_set1_epi32(int(t))))); \
		a = _mm512_add_epi32(_mm512_rol_epi32(a, s), b); \
	} while (0)

__attribute__((target("avx512f"))) static void
z_md5_unit(lane_state st, const uint8_t *const unit[])
{
	__m512i w[16];
	z_load(unit, w);
	__m512i A = _mm512_load_si512(st[0]), B = _mm512_load_si512(st[1]);
	__m512i C = _mm512_load_si512(st[2]), D = _mm512_load_si512(st[3]);
	MD5_ROUNDS(Z_STEP);
	_mm512_store_si512(st[0], _mm512_add_epi32(A, _mm512_load_si512(st[0])));
	_mm512_store_si512(st[1], _mm512_add_epi32(B, _mm512_load_si512(st[1])));
	_mm512_store_si512(st[2], _mm512_add_epi32(C, _mm512_load_si512(st[2])));
	_mm512_store_si512(st[3], _mm512_add_epi32(D, _mm512_load_si512(st[3])));
}

__attribute__((target("avx512f"))) static void
z_md4_unit(lane_state st, const uint8_t *const unit[])
{
	__m512i w[16], v[4];
	z_load(unit, w);
	for (int j = 0; j < 4; j++)
		v[j] = _mm512_load_si512(st[j]);
#pragma GCC unroll 3
	for (int r = 0; r < 3; r++) {
#pragma GCC unroll 16
		for (int i = 0; i < 16; i++) {
			__m512i &a = v[(4 - i % 4) % 4];
			__m512i b = v[(5 - i % 4) % 4], c = v[(6 - i % 4) % 4],
			    d = v[(7 - i % 4) % 4];
			__m512i f = r == 0 ? z_f(b, c, d) : r == 1
			    ? z_maj(b, c, d) : z_h(b, c, d);
			a = _mm512_add_epi32(_mm512_add_epi32(a, f),
			    _mm512_add_epi32(w[MD4_WORD[r][i]],
			    _mm512_set1_epi32(MD4_ADD[r])));
			a = _mm512_rolv_epi32(a, _mm512_set1_epi32(
			    MD4_SHIFT[r][i % 4]));
		}
	}
	for (int j = 0; j < 4; j++)
		_mm512_store_si512(st[j], _mm512_add_epi32(v[j],
		    _mm512_load_si512(st[j])));
}
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// ---- the lanes' driver ---------------------------------------------------
// lanes messages through fn (lanes past n repeat the first and are not
// stored): each message's whole units in place, then its padded tail.
static void
digest_lanes(unit_fn *fn, int lanes, const uint8_t *const msg[], int n,
    size_t len, const uint8_t *suffix, size_t slen, int legacy,
    uint8_t (*digest)[16])
{
	int nt = tail_units(len, slen, legacy);
	alignas(64) uint8_t tails[LANES_MAX][TAIL_UNITS_MAX * 64];
	size_t whole = len / 64;
	const uint8_t *m[LANES_MAX];
	for (int l = 0; l < lanes; l++) {
		m[l] = msg[l < n ? l : 0];
		build_tail(tails[l], m[l] + 64 * whole, len, suffix, slen,
		    legacy);
	}
	// MD4 and MD5 start alike.
	static constexpr uint32_t INIT[4] = {0x67452301, 0xefcdab89,
	    0x98badcfe, 0x10325476};
	alignas(64) lane_state st;
	for (int j = 0; j < 4; j++) {
		for (int l = 0; l < LANES_MAX; l++)
			st[j][l] = INIT[j];
	}
	const uint8_t *unit[LANES_MAX];
	for (size_t u = 0; u < whole; u++) {
		for (int l = 0; l < lanes; l++)
			unit[l] = m[l] + 64 * u;
		fn(st, unit);
	}
	for (int u = 0; u < nt; u++) {
		for (int l = 0; l < lanes; l++)
			unit[l] = tails[l] + 64 * u;
		fn(st, unit);
	}
	for (int l = 0; l < n; l++) {
		for (int j = 0; j < 4; j++) {
			for (int b = 0; b < 4; b++)
				digest[l][4 * j + b] = uint8_t(st[j][l] >>
				    (8 * b));
		}
	}
}

// Lanes of the widest form that vector_level allows on this processor.
static int
lanes_at(int vector_level)
{
	static const bool avx512 = __builtin_cpu_supports("avx512f");
	static const bool avx2 = __builtin_cpu_supports("avx2");
	if (vector_level >= 2 && avx512)
		return 16;
	return vector_level >= 1 && avx2 ? 8 : 1;
}

// Groups of msg[0..count) for the vector form; returns how many it has
// digested (the rest go one at a time).
static int
digest_groups(bool md5, const uint8_t *const msg[], int count, size_t len,
    const uint8_t *suffix, size_t slen, int legacy, uint8_t (*digest)[16],
    int vector_level)
{
	int lanes = lanes_at(vector_level);
	unit_fn *fn = lanes == 16 ? (md5 ? z_md5_unit : z_md4_unit)
	    : (md5 ? v_md5_unit : v_md4_unit);
	int i = 0;
	// A last message alone is cheaper one at a time; a group of a few
	// takes the narrower form.
	while (count - i >= 2) {
		int n = count - i < lanes ? count - i : lanes;
		if (lanes == 16 && n <= 8)
			digest_lanes(md5 ? v_md5_unit : v_md4_unit, 8, msg + i,
			    n, len, suffix, slen, legacy, digest + i);
		else
			digest_lanes(fn, lanes, msg + i, n, len, suffix, slen,
			    legacy, digest + i);
		i += n;
	}
	return i;
}
#else
static int
lanes_at(int)
{
	return 1;
}

static int
digest_groups(bool, const uint8_t *const[], int, size_t, const uint8_t *,
    size_t, int, uint8_t (*)[16], int)
{
	return 0;
}
#endif

int
digest_many_lanes(int vector_level)
{
	return lanes_at(vector_level);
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
		    digest, vector_level);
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
		    legacy, digest, vector_level);
	}
	for (; i < count; i++)
		mdfour_one(msg[i], len, suffix, slen, legacy, digest[i]);
}
