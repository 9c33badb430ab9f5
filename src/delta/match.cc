// Block matching on the sender.
#include "delta/match.h"

#include <cstdlib>
#include <cstring>

#include "delta/checksum.h"
#include "delta/fileio.h"
#include "delta/sums.h"
#include "delta/token.h"
#include "opts/log.h"
#include "opts/options.h"
#include "startup/cleanup.h"

constinit int updating_basis_file = 0;
constinit int32_t total_hash_hits = 0, total_false_alarms = 0;
constinit int32_t total_matches = 0;
constinit int64_t total_data_transfer = 0;

// The hash table, kept between files.
static constinit int32_t *hash_table = nullptr;
static constinit uint32_t tablesize = 0, table_alloc = 0;
static constinit uint64_t table_mod = 0; // for s mod tablesize

// A bit per hashed weak sum: a clear bit proves that no block has this
// sum, so the rolling search can skip the chain without touching it
// (except in place, where walks also prune).  Only speed depends on it;
// every choice and counter stays the same.
static constinit uint64_t *sum_filter = nullptr;
static constinit size_t filter_words = 0, filter_alloc = 0;
static constinit int filter_shift = 0;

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
	return uint32_t((static_cast<unsigned __int128>(low) * tablesize) >> 64);
}

static inline bool
filter_hit(uint32_t s)
{
	uint32_t bit = (s * 0x9e3779b1u) >> filter_shift;
	return sum_filter[bit >> 6] >> (bit & 63) & 1;
}

static void
build_filter(const struct sum_head *s)
{
	int bits = 16;
	while (bits < 26 && (int64_t(1) << bits) < int64_t(s->count) * 128)
		bits++;
	filter_words = (size_t(1) << bits) / 64;
	filter_shift = 32 - bits;
	if (filter_words > filter_alloc) {
		free(sum_filter);
		sum_filter = static_cast<uint64_t *>(
		    malloc(filter_words * sizeof *sum_filter));
		if (!sum_filter)
			delta_out_of_memory("build_hash_table");
		filter_alloc = filter_words;
	}
	memset(sum_filter, 0, filter_words * sizeof *sum_filter);
	for (int32_t i = 0; i < s->count; i++) {
		uint32_t bit = (s->blocks[i].sum1 * 0x9e3779b1u) >> filter_shift;
		sum_filter[bit >> 6] |= uint64_t(1) << (bit & 63);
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
			delta_out_of_memory("build_hash_table");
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
		rprintf(LOG_INFO, "match at %s last_match=%s j=%d len=%ld n=%ld\n",
		    big_num(offset), big_num(last_match), i, long(blen), long(n));
	}
	send_token_to(tw, i, buf, last_match, n, blen);
	data_transfer += n;
	if (i >= 0)
		stats.matched_data += blen;
	digest_to(buf, offset + blen);
	last_match = offset + blen;
	// XXX: the progress display (show_progress) goes here once the
	// progress module is merged.
}

// The rolling search's state.
struct search {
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

// Rolls over every offset from st->offset on whose weak sum no block
// has, stopping at the first that needs a look (a possible match, the
// early flush of literal data, the end of what is mapped).  Counts the
// non-empty buckets passed as hash hits, as the full walk would.
static void
fast_scan(struct search *st)
{
	int64_t lo = last_match < st->offset ? last_match : st->offset;
	int64_t want = st->len - lo;
	int64_t room = st->buf->win_default - 1024;
	if (want > room)
		want = room;
	int64_t stop = lo + want - st->k;
	if (stop > st->end)
		stop = st->end;
	int64_t flush_at = last_match + st->s->blength + CHUNK_SIZE;
	if (flush_at < st->end - CHUNK_SIZE && flush_at < stop)
		stop = flush_at;
	if (st->offset >= stop || DEBUG_GTE(DELTASUM, 4))
		return;

	const int8_t *w = reinterpret_cast<const int8_t *>(
	    map_ptr(st->buf, lo, int32_t(want)));
	uint32_t s1 = st->s1, s2 = st->s2, k = uint32_t(st->k);
	// In place, every walk also prunes, and pruning can empty a bucket,
	// which later visits would not count: so every non-empty bucket
	// gets its walk.
	const bool walk_all = updating_basis_file;
	int32_t hits = 0;
	int64_t o = st->offset;
	for (; o < stop; o++) {
		uint32_t sum = (s1 & 0xffff) | (s2 << 16);
		bool nonempty = hash_table[bucket_of(sum)] >= 0;
		if (filter_hit(sum) || (walk_all && nonempty))
			break;
		hits += nonempty;
		uint32_t xo = uint32_t(int32_t(w[o - lo]));
		uint32_t xi = uint32_t(int32_t(w[o - lo + k]));
		s1 += xi - xo;
		s2 += s1 - k * xo;
	}
	hash_hits += hits;
	st->offset = o;
	st->s1 = s1;
	st->s2 = s2;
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
		get_checksum2(ap, l, asum2);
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
// the previous match when it holds the same data.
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
	if (sum != wb->sum1 ||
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
			rprintf(LOG_INFO, "potential match at %s i=%ld sum=%08x\n",
			    big_num(at), long(i), sum);
		}
		if (!have_sum2) {
			// The digest takes these bytes in the same pass;
			// a false alarm rolls it back.
			digest_to(st->buf, at);
			saved = digest;
			file_sum_update_and_block(&digest, checksum_seed,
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
		rprintf(LOG_INFO, "offset=%s sum=%04x%04x\n", big_num(st->offset),
		    st->s2 & 0xffff, st->s1 & 0xffff);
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
hash_search(struct token_writer *tw, struct sum_head *s, struct map_view *buf,
    int64_t len)
{
	struct search st = {};
	st.tw = tw;
	st.s = s;
	st.buf = buf;
	st.len = len;
	st.end = len + 1 - s->blocks[s->count - 1].len;
	st.k = len < s->blength ? int32_t(len) : s->blength;

	if (DEBUG_GTE(DELTASUM, 2)) {
		rprintf(LOG_INFO, "hash search b=%ld len=%s\n", long(s->blength),
		    big_num(len));
	}
	search_sum(&st);
	if (DEBUG_GTE(DELTASUM, 3)) {
		rprintf(LOG_INFO, "sum=%.8x k=%ld\n",
		    (st.s1 & 0xffff) | (st.s2 << 16), long(st.k));
		rprintf(LOG_INFO, "hash search s->blength=%ld len=%s count=%s\n",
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
match_sums_to(struct token_writer *tw, struct sum_head *s,
    struct map_view *buf, int64_t len)
{
	int32_t count = s->count;

	last_match = data_transfer = 0;
	false_alarms = hash_hits = matches = 0;
	file_sum_init(&digest, protocol_version, checksum_seed);
	digest_pos = 0;

	if (append_mode > 0) {
		// What the receiver has, but never more than this file holds
		// (it may have shrunk): the digest then simply fails.
		int64_t have = s->flength < len ? s->flength : len;
		if (have < 0)
			have = 0;
		if (append_mode == 2)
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
		hash_search(tw, s, buf, len);
		if (DEBUG_GTE(DELTASUM, 2))
			rprintf(LOG_INFO, "done hash search\n");
	} else {
		for (int64_t j = last_match + CHUNK_SIZE; j < len;
		    j += CHUNK_SIZE)
			matched(tw, s, buf, j, -2);
		matched(tw, s, buf, len, -1);
	}

	if (file_sum_end(&digest, sender_file_sum) != checksum_len)
		delta_overflow_exit("checksum_len");
	if (buf && buf->status) {
		// The receiver must not accept data we failed to read.
		bool all_zero = true;
		for (int i = 0; i < checksum_len; i++)
			all_zero &= sender_file_sum[i] == 0;
		memset(sender_file_sum, 0, size_t(checksum_len));
		if (all_zero)
			sender_file_sum[checksum_len - 1]++;
	}

	if (DEBUG_GTE(DELTASUM, 2))
		rprintf(LOG_INFO, "sending file_sum\n");
	sink_write(&tw->out, sender_file_sum, size_t(checksum_len));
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
