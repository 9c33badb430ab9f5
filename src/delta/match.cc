// Block matching on the sender.
#include "delta/match.h"

#include <cstdlib>
#include <cstring>
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "delta/checksum.h"
#include "delta/fileio.h"
#include "delta/sums.h"
#include "delta/token.h"
#include "filelist/flist.h"
#include "lib/base.h"
#include "opts/log.h"
#include "opts/options.h"
#include "opts/progress.h"

constinit int updating_basis_file = 0;
constinit int32_t total_hash_hits = 0, total_false_alarms = 0;
constinit int32_t total_matches = 0;
constinit int64_t total_data_transfer = 0;

// The hash table, kept between files.
static constinit int32_t *hash_table = nullptr;
static constinit uint32_t tablesize = 0, table_alloc = 0;
static constinit uint64_t table_mod = 0; // for s mod tablesize

// A filter over the blocks' weak sums: a miss proves that no block has
// the sum, so the rolling search can skip the chain without touching it
// (except in place, where walks also prune).  Only speed depends on it:
// every choice stays the same, and so does every counter whenever it is
// reported (hash hits are only counted then).  It is a blocked Bloom
// filter: three bits per sum, all in one 32-bit word, some 128 bits per
// block, so a sum passes by chance about once in 3000 offsets and a
// probe is one load.
static constinit uint32_t *sum_filter = nullptr;
static constinit size_t filter_words = 0, filter_alloc = 0;
static constinit int filter_shift = 0; // 32 - log2(words)

// The file being described.
static constinit int64_t last_match = 0, data_transfer = 0;
static constinit int32_t hash_hits = 0, false_alarms = 0, matches = 0;
// Its whole-file digest, fed in file order up to digest_pos; it may run
// ahead of last_match over literal data and a block being confirmed.
static constinit struct file_sum digest = {};
static constinit int64_t digest_pos = 0;

static inline uint32_t
bucket_of(uint32_t s)
{
	if (tablesize == 65536)
		return ((s & 0xffff) + (s >> 16)) & 0xffff;
	// s mod tablesize without a division (exact for 32-bit operands).
	uint64_t low = table_mod * s;
	unsigned __int128 wide = low;
	return uint32_t((wide * tablesize) >> 64);
}

// One multiplicative hash: its top bits pick the word, its low fifteen
// bits three bits in it.
constexpr uint32_t FILTER_MUL = 0x9e3779b1u;

static inline uint32_t
filter_mask(uint32_t h)
{
	return 1u << (h & 31) | 1u << ((h >> 5) & 31) | 1u << ((h >> 10) & 31);
}

static inline bool
filter_hit(uint32_t s)
{
	uint32_t h = s * FILTER_MUL;
	uint32_t m = filter_mask(h);
	return (sum_filter[h >> filter_shift] & m) == m;
}

static void
build_filter(const struct sum_head *s)
{
	int bits = 11;
	while (bits < 20 && (int64_t(1) << bits) < int64_t(s->count) * 4)
		bits++;
	filter_words = size_t(1) << bits;
	filter_shift = 32 - bits;
	if (filter_words > filter_alloc) {
		free(sum_filter);
		sum_filter = static_cast<uint32_t *>(
		    malloc(filter_words * sizeof *sum_filter));
		if (!sum_filter)
			out_of_memory("build_hash_table");
		filter_alloc = filter_words;
	}
	memset(sum_filter, 0, filter_words * sizeof *sum_filter);
	for (int32_t i = 0; i < s->count; i++) {
		uint32_t h = s->blocks[i].sum1 * FILTER_MUL;
		sum_filter[h >> filter_shift] |= filter_mask(h);
	}
}

void
build_hash_table(struct sum_head *s)
{
	uint32_t size = uint32_t(s->count / 8) * 10 + 11;
	if (size < 65536)
		size = 65536;

	if (size > table_alloc || size < table_alloc - 16384) {
		free(hash_table);
		hash_table = static_cast<int32_t *>(
		    malloc(size_t(size) * sizeof *hash_table));
		if (!hash_table)
			out_of_memory("build_hash_table");
		table_alloc = size;
	}
	tablesize = size;
	table_mod = UINT64_MAX / size + 1;
	memset(hash_table, 0xff, size_t(size) * sizeof *hash_table);

	// Inserting at the head lists each chain from the highest index.
	for (int32_t i = 0; i < s->count; i++) {
		uint32_t t = bucket_of(s->blocks[i].sum1);
		s->blocks[i].chain_next = hash_table[t];
		hash_table[t] = i;
	}
	build_filter(s);
}

// Feeds the digest up to file offset end.
static void
digest_to(struct map_view *buf, int64_t end)
{
	while (digest_pos < end) {
		int32_t n1 = end - digest_pos < CHUNK_SIZE
		    ? int32_t(end - digest_pos) : CHUNK_SIZE;
		file_sum_update(&digest, map_ptr(buf, digest_pos, n1), n1);
		digest_pos += n1;
	}
}

// Sends the literal data from last_match to offset and then token i
// (a block, -1 for the end, -2 for none).
static void
matched(struct token_writer *tw, struct sum_head *s, struct map_view *buf,
    int64_t offset, int32_t i)
{
	int32_t n = int32_t(offset - last_match);
	int32_t blen = i >= 0 ? s->blocks[i].len : 0;

	if (DEBUG_GTE(DELTASUM, 2) && i >= 0) {
		rprintf(LOG_INFO,
		    "match at %s last_match=%s j=%d len=%ld n=%ld\n",
		    big_num(offset), big_num(last_match), i, long(blen),
		    long(n));
	}
	send_token_to(tw, i, buf, last_match, n, blen);
	data_transfer += n;
	if (i >= 0)
		stats.matched_data += blen;
	digest_to(buf, offset + blen);
	last_match = offset + blen;
	if (buf && INFO_GTE(PROGRESS, 1))
		show_progress(last_match, buf->file_size);
}

// The rolling search's state.
struct search {
	const struct proto *p;
	struct token_writer *tw;
	struct sum_head *s;
	struct map_view *buf;
	int64_t len, end;
	int64_t offset;
	uint32_t s1, s2;        // the two halves of the rolling sum
	int32_t k;              // window length
	int32_t want_i;         // the block after the previous match
	int32_t aligned_i;      // in place: the block at aligned_offset
	int64_t aligned_offset;
	char sum2[SUM_LENGTH];  // strong sum at offset
};

static void
search_sum(struct search *st)
{
	const char *map = map_ptr(st->buf, st->offset, st->k);
	uint32_t sum = get_checksum1(map, st->k);
	st->s1 = sum & 0xffff;
	st->s2 = sum >> 16;
}

// Rolls from offset o (not yet looked at) towards stop over the window
// bytes w (w[0] is file offset lo) and returns the first offset whose
// weak sum some block may have, or stop.  This form also counts the
// non-empty buckets passed as hash hits, and in place stops at each of
// them, since walks there also prune and pruning can empty a bucket:
// both keep the counters as the full walk makes them.
static int64_t
scan_exact(const int8_t *w, int64_t lo, int64_t o, int64_t stop, uint32_t k,
    uint32_t *ps1, uint32_t *ps2)
{
	const bool walk_all = updating_basis_file;
	uint32_t s1 = *ps1, s2 = *ps2;
	int32_t hits = 0;
	for (; o < stop; o++) {
		uint32_t sum = (s1 & 0xffff) | (s2 << 16);
		bool nonempty = hash_table[bucket_of(sum)] >= 0;
		if (filter_hit(sum) || (walk_all && nonempty))
			break;
		hits += nonempty;
		uint32_t xo = uint32_t(int32_t(w[o - lo]));
		s1 += uint32_t(int32_t(w[o - lo + k])) - xo;
		s2 += s1 - k * xo;
	}
	hash_hits += hits;
	*ps1 = s1;
	*ps2 = s2;
	return o;
}

// The same without the counting, which only a debug report reads.
static int64_t
scan_plain(const int8_t *w, int64_t lo, int64_t o, int64_t stop, uint32_t k,
    uint32_t *ps1, uint32_t *ps2)
{
	uint32_t s1 = *ps1, s2 = *ps2;
	for (; o < stop; o++) {
		if (filter_hit((s1 & 0xffff) | (s2 << 16)))
			break;
		uint32_t xo = uint32_t(int32_t(w[o - lo]));
		s1 += uint32_t(int32_t(w[o - lo + k])) - xo;
		s2 += s1 - k * xo;
	}
	*ps1 = s1;
	*ps2 = s2;
	return o;
}

#if defined(__x86_64__) && defined(__GNUC__)
// Inclusive prefix sums of sixteen 16-bit lanes.
__attribute__((target("avx2"))) static inline __m256i
prefix16(__m256i x)
{
	const __m256i word7 = _mm256_set1_epi16(0x0f0e);
	x = _mm256_add_epi16(x, _mm256_slli_si256(x, 2));
	x = _mm256_add_epi16(x, _mm256_slli_si256(x, 4));
	x = _mm256_add_epi16(x, _mm256_slli_si256(x, 8));
	__m256i t = _mm256_shuffle_epi8(x, word7);
	return _mm256_add_epi16(x, _mm256_permute2x128_si256(t, t, 0x08));
}

// Lane 15 of sixteen 16-bit lanes, in all of them.
__attribute__((target("avx2"))) static inline __m256i
last16(__m256i x)
{
	return _mm256_permute4x64_epi64(
	    _mm256_shuffle_epi8(x, _mm256_set1_epi16(0x0f0e)), 0xff);
}

// The filter probe of eight sums; returns a bit per lane that passed.
__attribute__((target("avx2"))) static inline unsigned
probe8(__m256i sum, __m128i shift)
{
	const __m256i one = _mm256_set1_epi32(1);
	const __m256i m31 = _mm256_set1_epi32(31);
	__m256i h = _mm256_mullo_epi32(sum, _mm256_set1_epi32(
	    int32_t(FILTER_MUL)));
	__m256i mask = _mm256_or_si256(_mm256_or_si256(
	    _mm256_sllv_epi32(one, _mm256_and_si256(h, m31)),
	    _mm256_sllv_epi32(one, _mm256_and_si256(
	    _mm256_srli_epi32(h, 5), m31))),
	    _mm256_sllv_epi32(one, _mm256_and_si256(
	    _mm256_srli_epi32(h, 10), m31)));
	__m256i word = _mm256_i32gather_epi32(
	    reinterpret_cast<const int *>(sum_filter),
	    _mm256_srl_epi32(h, shift), 4);
	return unsigned(_mm256_movemask_ps(_mm256_castsi256_ps(
	    _mm256_cmpeq_epi32(_mm256_and_si256(word, mask), mask))));
}

// scan_plain sixteen offsets a step.  Only the low 16 bits of each half
// of the rolling sum ever count, so the rolls run in 16-bit lanes.  With
// d = x_in - x_out and P its prefix sums, the sums at o + m + 1 are
// s1 + P[m] and s2 + Q[m], Q being the prefix sums of s1 + P - k * x_out:
// all but the two adds carried from step to step depend on the data
// alone.  The filter words of eight offsets come in one gather.
__attribute__((target("avx2"))) static int64_t
scan_avx2(const int8_t *w, int64_t lo, int64_t o, int64_t stop, uint32_t k,
    uint32_t *ps1, uint32_t *ps2)
{
	if (o >= stop || filter_hit((*ps1 & 0xffff) | (*ps2 << 16)))
		return o;

	const __m256i kv = _mm256_set1_epi16(int16_t(k));
	const __m128i shift = _mm_cvtsi32_si128(filter_shift);
	__m256i s1 = _mm256_set1_epi16(int16_t(*ps1));
	__m256i s2 = _mm256_set1_epi16(int16_t(*ps2));

	// Invariant: offset o has been looked at; s1, s2 hold its sums.
	while (o + 16 < stop) {
		const int8_t *p = w + (o - lo);
		__m256i xo = _mm256_cvtepi8_epi16(_mm_loadu_si128(
		    reinterpret_cast<const __m128i *>(p)));
		__m256i xi = _mm256_cvtepi8_epi16(_mm_loadu_si128(
		    reinterpret_cast<const __m128i *>(p + k)));
		__m256i pd = prefix16(_mm256_sub_epi16(xi, xo));
		__m256i q = prefix16(_mm256_add_epi16(s1, _mm256_sub_epi16(pd,
		    _mm256_mullo_epi16(xo, kv))));
		__m256i n1 = _mm256_add_epi16(s1, pd);
		__m256i n2 = _mm256_add_epi16(s2, q);
		// Sums as on the wire: s1 in the low half, s2 in the high.
		// Lanes of a: offsets 1-4 and 9-12; of b: 5-8 and 13-16.
		unsigned ha = probe8(_mm256_unpacklo_epi16(n1, n2), shift);
		unsigned hb = probe8(_mm256_unpackhi_epi16(n1, n2), shift);
		if (ha | hb) {
			unsigned hit = (ha & 0xf) | (hb & 0xf) << 4 |
			    (ha >> 4) << 8 | (hb >> 4) << 12;
			alignas(32) uint16_t v1[16], v2[16];
			_mm256_store_si256(reinterpret_cast<__m256i *>(v1), n1);
			_mm256_store_si256(reinterpret_cast<__m256i *>(v2), n2);
			int j = __builtin_ctz(hit);
			*ps1 = v1[j];
			*ps2 = v2[j];
			return o + j + 1;
		}
		s1 = _mm256_add_epi16(s1, last16(pd));
		s2 = _mm256_add_epi16(s2, last16(q));
		o += 16;
	}
	// The last few offsets, o already looked at.
	uint32_t a = uint16_t(_mm256_extract_epi16(s1, 0));
	uint32_t b = uint16_t(_mm256_extract_epi16(s2, 0));
	uint32_t xo = uint32_t(int32_t(w[o - lo]));
	a += uint32_t(int32_t(w[o - lo + k])) - xo;
	b += a - k * xo;
	*ps1 = a;
	*ps2 = b;
	return scan_plain(w, lo, o + 1, stop, k, ps1, ps2);
}

// GCC 12 warns about its own AVX-512 intrinsics (their undefined
// pass-through operands), wrongly; nothing here reads such a value.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// probe8 for sixteen sums.
__attribute__((target("avx2,avx512f"))) static inline unsigned
probe16(__m512i sum, __m128i shift)
{
	const __m512i one = _mm512_set1_epi32(1);
	const __m512i m31 = _mm512_set1_epi32(31);
	__m512i h = _mm512_mullo_epi32(sum, _mm512_set1_epi32(
	    int32_t(FILTER_MUL)));
	__m512i mask = _mm512_or_si512(_mm512_or_si512(
	    _mm512_sllv_epi32(one, _mm512_and_si512(h, m31)),
	    _mm512_sllv_epi32(one, _mm512_and_si512(
	    _mm512_srli_epi32(h, 5), m31))),
	    _mm512_sllv_epi32(one, _mm512_and_si512(
	    _mm512_srli_epi32(h, 10), m31)));
	__m512i word = _mm512_i32gather_epi32(_mm512_srl_epi32(h, shift),
	    sum_filter, 4);
	return _mm512_cmpeq_epi32_mask(_mm512_and_si512(word, mask), mask);
}

// scan_avx2 with one gather of sixteen filter words.
// (scan_plain sixteen offsets a step.)  Only the low 16 bits of each half
// of the rolling sum ever count, so the rolls run in 16-bit lanes.  With
// d = x_in - x_out and P its prefix sums, the sums at o + m + 1 are
// s1 + P[m] and s2 + Q[m], Q being the prefix sums of s1 + P - k * x_out:
// all but the two adds carried from step to step depend on the data
// alone.  The filter words of eight offsets come in one gather.
__attribute__((target("avx2,avx512f"))) static int64_t
scan_avx512(const int8_t *w, int64_t lo, int64_t o, int64_t stop, uint32_t k,
    uint32_t *ps1, uint32_t *ps2)
{
	if (o >= stop || filter_hit((*ps1 & 0xffff) | (*ps2 << 16)))
		return o;

	const __m256i kv = _mm256_set1_epi16(int16_t(k));
	const __m128i shift = _mm_cvtsi32_si128(filter_shift);
	__m256i s1 = _mm256_set1_epi16(int16_t(*ps1));
	__m256i s2 = _mm256_set1_epi16(int16_t(*ps2));

	// Invariant: offset o has been looked at; s1, s2 hold its sums.
	while (o + 16 < stop) {
		const int8_t *p = w + (o - lo);
		__m256i xo = _mm256_cvtepi8_epi16(_mm_loadu_si128(
		    reinterpret_cast<const __m128i *>(p)));
		__m256i xi = _mm256_cvtepi8_epi16(_mm_loadu_si128(
		    reinterpret_cast<const __m128i *>(p + k)));
		__m256i pd = prefix16(_mm256_sub_epi16(xi, xo));
		__m256i q = prefix16(_mm256_add_epi16(s1, _mm256_sub_epi16(pd,
		    _mm256_mullo_epi16(xo, kv))));
		__m256i n1 = _mm256_add_epi16(s1, pd);
		__m256i n2 = _mm256_add_epi16(s2, q);
		// Sums as on the wire: s1 in the low half, s2 in the high.
		// Lanes of a: offsets 1-4 and 9-12; of b: 5-8 and 13-16.
		__m256i a = _mm256_unpacklo_epi16(n1, n2);
		__m256i b = _mm256_unpackhi_epi16(n1, n2);
		unsigned hab = probe16(_mm512_inserti64x4(
		    _mm512_castsi256_si512(a), b, 1), shift);
		unsigned ha = hab & 0xff, hb = hab >> 8;
		if (ha | hb) {
			unsigned hit = (ha & 0xf) | (hb & 0xf) << 4 |
			    (ha >> 4) << 8 | (hb >> 4) << 12;
			alignas(32) uint16_t v1[16], v2[16];
			_mm256_store_si256(reinterpret_cast<__m256i *>(v1), n1);
			_mm256_store_si256(reinterpret_cast<__m256i *>(v2), n2);
			int j = __builtin_ctz(hit);
			*ps1 = v1[j];
			*ps2 = v2[j];
			return o + j + 1;
		}
		s1 = _mm256_add_epi16(s1, last16(pd));
		s2 = _mm256_add_epi16(s2, last16(q));
		o += 16;
	}
	// The last few offsets, o already looked at.
	uint32_t a = uint16_t(_mm256_extract_epi16(s1, 0));
	uint32_t b = uint16_t(_mm256_extract_epi16(s2, 0));
	uint32_t xo = uint32_t(int32_t(w[o - lo]));
	a += uint32_t(int32_t(w[o - lo + k])) - xo;
	b += a - k * xo;
	*ps1 = a;
	*ps2 = b;
	return scan_plain(w, lo, o + 1, stop, k, ps1, ps2);
}

#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

static bool
have_avx512(void)
{
	static const bool yes = __builtin_cpu_supports("avx512f");
	return yes;
}

static bool
have_avx2(void)
{
	static const bool yes = __builtin_cpu_supports("avx2");
	return yes;
}
#else
static bool
have_avx2(void)
{
	return false;
}

static bool
have_avx512(void)
{
	return false;
}

static int64_t
scan_avx512(const int8_t *w, int64_t lo, int64_t o, int64_t stop, uint32_t k,
    uint32_t *ps1, uint32_t *ps2)
{
	return scan_plain(w, lo, o, stop, k, ps1, ps2);
}

static int64_t
scan_avx2(const int8_t *w, int64_t lo, int64_t o, int64_t stop, uint32_t k,
    uint32_t *ps1, uint32_t *ps2)
{
	return scan_plain(w, lo, o, stop, k, ps1, ps2);
}
#endif

// Rolls over every offset from st->offset on whose weak sum no block
// has, stopping at the first that needs a look (a possible match, the
// early flush of literal data, the end of what is mapped).
static void
fast_scan(struct search *st)
{
	// The bytes from the first unsent one on, as far as the window
	// already holds them, or else as far as a fresh window will.
	struct map_view *map = st->buf;
	int64_t lo = last_match < st->offset ? last_match : st->offset;
	int64_t need = st->offset + st->k + 1;
	int64_t want;
	if (lo >= map->win_start && need <= map->win_start + map->win_len)
		want = map->win_start + map->win_len - lo;
	else
		want = map->win_default - 1024;
	if (want > st->len - lo)
		want = st->len - lo;
	int64_t stop = lo + want - st->k;
	if (stop > st->end)
		stop = st->end;
	int64_t flush_at = last_match + st->s->blength + CHUNK_SIZE;
	if (flush_at < st->end - CHUNK_SIZE && flush_at < stop)
		stop = flush_at;
	if (st->offset >= stop || DEBUG_GTE(DELTASUM, 4))
		return;

	const int8_t *w = reinterpret_cast<const int8_t *>(
	    map_ptr(map, lo, int32_t(want)));
	uint32_t k = uint32_t(st->k);
	if (updating_basis_file || DEBUG_GTE(DELTASUM, 1))
		st->offset = scan_exact(w, lo, st->offset, stop, k, &st->s1,
		    &st->s2);
	else if (delta_vector_level >= 2 && have_avx512())
		st->offset = scan_avx512(w, lo, st->offset, stop, k, &st->s1,
		    &st->s2);
	else if (delta_vector_level >= 1 && have_avx2())
		st->offset = scan_avx2(w, lo, st->offset, stop, k, &st->s1,
		    &st->s2);
	else
		st->offset = scan_plain(w, lo, st->offset, stop, k, &st->s1,
		    &st->s2);
}

// In place, a match of block *i is moved to the block at its own offset
// when that block holds the same data (a run of zeros may even be moved
// forward to it), which then becomes the preferred block.  May change *i
// and st->offset.
static void
prefer_aligned(struct search *st, int32_t *i, uint32_t sum, int32_t l)
{
	struct sum_head *s = st->s;
	while (st->aligned_offset < st->offset) {
		st->aligned_offset += s->blength;
		st->aligned_i++;
	}
	if (st->aligned_i >= s->count)
		return;
	if (st->offset != st->aligned_offset &&
	    !(sum == 0 && l == s->blength && st->aligned_offset + l <= st->len))
		return;

	struct sum_block *ab = &s->blocks[st->aligned_i];
	if (*i != st->aligned_i) {
		if (sum != ab->sum1 || l != ab->len ||
		    memcmp(st->sum2, ab->sum2, size_t(s->s2length)) != 0)
			return;
		*i = st->aligned_i;
	}
	if (st->offset != st->aligned_offset) {
		const char *ap = map_ptr(st->buf, st->aligned_offset, l);
		char asum2[SUM_LENGTH];
		if (get_checksum1(ap, l) != ab->sum1)
			return;
		block_checksum(st->p->protocol, st->p->checksum_seed, ap, l,
		    asum2);
		if (memcmp(asum2, ab->sum2, size_t(s->s2length)) != 0)
			return;
		// The strong sum now belongs to the new offset.
		memcpy(st->sum2, asum2, sizeof asum2);
		st->offset = st->aligned_offset;
	}
	ab->flags |= SUMBLOCK_SAME_OFFSET;
	st->want_i = *i;
}

// The block to reference for a confirmed match of block i: the one after
// the previous match when it holds the same data.  Its length must be
// the same too: sums that agree over different lengths can only be a
// collision (or a peer's zero-length strong sums), and taking a longer
// block would run the match past the end of the file.
static int32_t
prefer_next(struct search *st, int32_t i, uint32_t sum)
{
	struct sum_head *s = st->s;
	int32_t w = st->want_i;
	if (i == w || w >= s->count)
		return i;
	struct sum_block *wb = &s->blocks[w];
	if (updating_basis_file && wb->offset < st->offset &&
	    !(wb->flags & SUMBLOCK_SAME_OFFSET))
		return i;
	if (sum != wb->sum1 || wb->len != s->blocks[i].len ||
	    memcmp(st->sum2, wb->sum2, size_t(s->s2length)) != 0)
		return i;
	return w;
}

// Walks the chain of the current offset's bucket; on a confirmed match
// sends it and moves st->offset to the last byte of the matched block.
static void
walk_chain(struct search *st, uint32_t sum)
{
	struct sum_head *s = st->s;
	struct sum_block *blocks = s->blocks;
	uint32_t h = bucket_of(sum);
	int64_t at = st->offset;
	bool have_sum2 = false, speculating = false;
	struct file_sum saved;

	int32_t i = hash_table[h];
	if (i < 0)
		return;
	hash_hits++;
	if (!updating_basis_file && !filter_hit(sum))
		return;

	int32_t l = st->len - at < s->blength ? int32_t(st->len - at)
	    : s->blength;
	for (int32_t prev = -1; i >= 0;) {
		struct sum_block *b = &blocks[i];
		int32_t next = b->chain_next;
		if (updating_basis_file && b->offset < at &&
		    !(b->flags & SUMBLOCK_SAME_OFFSET)) {
			// Never usable again: later offsets are larger still.
			if (prev < 0)
				hash_table[h] = next;
			else
				blocks[prev].chain_next = next;
			i = next;
			continue;
		}
		prev = i;
		if (sum != b->sum1 || l != b->len) {
			i = next;
			continue;
		}
		if (DEBUG_GTE(DELTASUM, 3)) {
			rprintf(LOG_INFO,
			    "potential match at %s i=%ld sum=%08x\n",
			    big_num(at), long(i), sum);
		}
		if (!have_sum2) {
			// The digest takes these bytes in the same pass;
			// a false alarm rolls it back.
			digest_to(st->buf, at);
			saved = digest;
			file_sum_update_and_block(&digest, st->p->checksum_seed,
			    map_ptr(st->buf, at, l), l, st->sum2);
			digest_pos = at + l;
			have_sum2 = speculating = true;
		}
		if (memcmp(st->sum2, b->sum2, size_t(s->s2length)) != 0) {
			false_alarms++;
			i = next;
			continue;
		}

		int32_t j = i;
		if (updating_basis_file)
			prefer_aligned(st, &j, sum, l);
		j = prefer_next(st, j, sum);
		st->want_i = j + 1;
		if (st->offset != at || blocks[j].len != l) {
			digest = saved;
			digest_pos = at;
		}
		speculating = false;

		matched(st->tw, s, st->buf, st->offset, j);
		st->offset += blocks[j].len - 1;
		st->k = st->len - st->offset < s->blength
		    ? int32_t(st->len - st->offset) : s->blength;
		search_sum(st);
		matches++;
		break;
	}
	if (speculating) {
		digest = saved;
		digest_pos = at;
	}
}

// One offset the long way: the chain, then the roll by one byte and the
// early flush of literal data.
static void
slow_step(struct search *st)
{
	struct sum_head *s = st->s;
	uint32_t sum = (st->s1 & 0xffff) | (st->s2 << 16);

	if (DEBUG_GTE(DELTASUM, 4)) {
		rprintf(LOG_INFO, "offset=%s sum=%04x%04x\n",
		    big_num(st->offset), st->s2 & 0xffff, st->s1 & 0xffff);
	}
	walk_chain(st, sum);

	// Keeps the unsent literal bytes inside the map's window.
	int64_t backup64 = st->offset - last_match;
	int32_t backup = backup64 < 0 ? 0 : int32_t(backup64);
	int32_t more = st->offset + st->k < st->len;
	const int8_t *m = reinterpret_cast<const int8_t *>(map_ptr(st->buf,
	    st->offset - backup, st->k + more + backup)) + backup;
	uint32_t xo = uint32_t(int32_t(m[0]));
	st->s1 -= xo;
	st->s2 -= uint32_t(st->k) * xo;
	if (more) {
		st->s1 += uint32_t(int32_t(m[st->k]));
		st->s2 += st->s1;
	} else {
		st->k--;
	}

	if (backup >= s->blength + CHUNK_SIZE &&
	    st->end - st->offset > CHUNK_SIZE)
		matched(st->tw, s, st->buf, st->offset - s->blength, -2);
}

static void
hash_search(struct token_writer *tw, const struct proto *p,
    struct sum_head *s, struct map_view *buf, int64_t len)
{
	struct search st = {};
	st.p = p;
	st.tw = tw;
	st.s = s;
	st.buf = buf;
	st.len = len;
	st.end = len + 1 - s->blocks[s->count - 1].len;
	st.k = len < s->blength ? int32_t(len) : s->blength;

	if (DEBUG_GTE(DELTASUM, 2)) {
		rprintf(LOG_INFO, "hash search b=%ld len=%s\n",
		    long(s->blength), big_num(len));
	}
	search_sum(&st);
	if (DEBUG_GTE(DELTASUM, 3)) {
		rprintf(LOG_INFO, "sum=%.8x k=%ld\n",
		    (st.s1 & 0xffff) | (st.s2 << 16), long(st.k));
		rprintf(LOG_INFO,
		    "hash search s->blength=%ld len=%s count=%s\n",
		    long(s->blength), big_num(len), big_num(s->count));
	}

	// Offset 0 is always tried, even when the file is shorter than the
	// signature's last block (end <= 0).
	for (;;) {
		fast_scan(&st);
		if (st.offset >= st.end && st.offset != 0)
			break;
		slow_step(&st);
		if (++st.offset >= st.end)
			break;
	}

	matched(tw, s, buf, len, -1);
	map_ptr(buf, len - 1, 1);
}

void
match_sums_to(struct token_writer *tw, const struct proto *p,
    const struct match_opts *o, struct sum_head *s, struct map_view *buf,
    int64_t len)
{
	int32_t count = s->count;

	last_match = data_transfer = 0;
	false_alarms = hash_hits = matches = 0;
	file_sum_init(&digest, p->protocol, p->checksum_seed);
	digest_pos = 0;

	if (o->append > 0) {
		// What the receiver has, but never more than this file holds
		// (it may have shrunk): the digest then simply fails.
		int64_t have = s->flength < len ? s->flength : len;
		if (have < 0)
			have = 0;
		if (o->append == 2)
			digest_to(buf, have);
		else
			digest_pos = have;
		last_match = have;
		count = 0;
	}

	if (len > 0 && count > 0) {
		build_hash_table(s);
		if (DEBUG_GTE(DELTASUM, 2))
			rprintf(LOG_INFO, "built hash table\n");
		hash_search(tw, p, s, buf, len);
		if (DEBUG_GTE(DELTASUM, 2))
			rprintf(LOG_INFO, "done hash search\n");
	} else {
		for (int64_t j = last_match + CHUNK_SIZE; j < len;
		    j += CHUNK_SIZE)
			matched(tw, s, buf, j, -2);
		matched(tw, s, buf, len, -1);
	}

	// Below protocol 21 only the first two bytes of the digest are sent.
	if (file_sum_end(&digest, sender_file_sum) < p->checksum_len)
		overflow_exit("checksum_len");
	if (buf && buf->status) {
		// The receiver must not accept data we failed to read.
		bool all_zero = true;
		for (int i = 0; i < SUM_LENGTH; i++)
			all_zero &= sender_file_sum[i] == 0;
		memset(sender_file_sum, 0, SUM_LENGTH);
		if (all_zero)
			sender_file_sum[SUM_LENGTH - 1]++;
	}

	if (DEBUG_GTE(DELTASUM, 2))
		rprintf(LOG_INFO, "sending file_sum\n");
	sink_write(&tw->out, sender_file_sum, size_t(p->checksum_len));
	if (DEBUG_GTE(DELTASUM, 2)) {
		rprintf(LOG_INFO, "false_alarms=%d hash_hits=%d matches=%d\n",
		    false_alarms, hash_hits, matches);
	}
	total_hash_hits += hash_hits;
	total_false_alarms += false_alarms;
	total_matches += matches;
	total_data_transfer += data_transfer;
	stats.literal_data += data_transfer;
}

int64_t
match_scan(struct sum_head *s, struct map_view *buf, int64_t len)
{
	struct search st = {};
	st.s = s;
	st.buf = buf;
	st.len = len;
	st.end = len - s->blength; // full windows only: no shrinking tail
	st.k = s->blength;
	if (st.end <= 0)
		return 0;
	search_sum(&st);

	int64_t stops = 0;
	for (;;) {
		last_match = st.offset; // keeps the early flush out of the way
		fast_scan(&st);
		if (st.offset >= st.end)
			break;
		stops++;
		const int8_t *m = reinterpret_cast<const int8_t *>(
		    map_ptr(buf, st.offset, st.k + 1));
		uint32_t xo = uint32_t(int32_t(m[0]));
		st.s1 += uint32_t(int32_t(m[st.k])) - xo;
		st.s2 += st.s1 - uint32_t(st.k) * xo;
		st.offset++;
	}
	last_match = 0;
	return stops;
}

void
match_report(void)
{
	if (!DEBUG_GTE(DELTASUM, 1))
		return;
	rprintf(LOG_INFO,
	    "total: matches=%d  hash_hits=%d  false_alarms=%d data=%s\n",
	    total_matches, total_hash_hits, total_false_alarms,
	    big_num(total_data_transfer));
}
