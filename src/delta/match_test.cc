/*
 * Runs the matcher end to end in memory: a signature is made from a basis, read back, matched
 * against a new file, and the token stream is replayed by a small receiver that must reach the
 * same bytes and digest. run_delta drives these steps and leaves the results in a delta_run.
 * plain_search is a second, slower search whose tokens must equal the matcher's. The steps share
 * process globals (protocol, seed, updating_basis_file, running totals), so a test sets them
 * before run_delta and compares totals by difference.
 */
#include "delta/match.h"

#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

#include "delta/checksum.h"
#include "delta/fileio.h"
#include "delta/sums.h"
#include "delta/test_util.h"
#include "delta/token.h"
#include "lib/base.h"
#include "startup/cleanup.h"
#include "wire/io.h"

using bytes = std::vector<uint8_t>;

// What the minimal receiver below made of a token stream.
struct rebuilt {
	bytes data;
	std::vector<int32_t> refs;     // block references in order
	// Runs parallel to refs: ref_at[j] is the output offset at which block refs[j] was copied.
	std::vector<int64_t> ref_at;   // where each went in the new file
	std::string sent_digest, our_digest;
	// Empty when the stream decoded fully and was followed by exactly one digest.
	std::string error;             // "!" and a fault, or a short digest
};

// Rebuilds the new file from the basis and the stream as a receiver
// would, and digests what it wrote.
static rebuilt
rebuild(int compress, const bytes &stream, const struct sum_head *s,
    const bytes &basis)
{
	rebuilt r;
	struct token_reader tr = {};
	tr.in = buffer_source(stream);
	tr.compress = compress;
	struct file_sum fs;
	// Protocol and seed come from the globals, so they must still be those the stream was made
	// with or the digests cannot agree.
	file_sum_init(&fs, protocol_version, checksum_seed);
	for (;;) {
		int32_t t;
		const char *data;
		enum token_fault f = token_read(&tr, s->count, &t, &data);
		if (f) {
			r.error = mark('!', f);
			break;
		}
		if (t == 0)
			break;
		if (t > 0) {
			file_sum_update(&fs, data, t);
			r.data.insert(r.data.end(), data, data + t);
			continue;
		}
		// Block i travels as -(i + 1), so -1 is block 0 and -3 is block 2, which leaves 0 free to
		// end the stream.
		int32_t i = -(t + 1);
		int64_t off = int64_t(i) * s->blength;
		// Only the last block can be short: a 2000-byte basis in blocks of 700 has remainder 600,
		// so block 2 copies 600 bytes.
		int32_t len = i == s->count - 1 && s->remainder ? s->remainder
		    : s->blength;
		r.refs.push_back(i);
		// Taken before the insert, while the size is still the block's starting offset.
		r.ref_at.push_back(int64_t(r.data.size()));
		const char *p = chars(basis) + off;
		file_sum_update(&fs, p, len);
		r.data.insert(r.data.end(), p, p + len);
	}
	char sum[SUM_LENGTH], sent[SUM_LENGTH];
	file_sum_end(&fs, sum);
	r.our_digest = to_hex(sum, SUM_LENGTH);
	// The digest is read only after a clean end token; after a fault the source's position means
	// nothing.
	if (r.error.empty() && !source_read(&tr.in, sent, SUM_LENGTH))
		r.error = "no digest";
	else if (r.error.empty())
		r.sent_digest = to_hex(sent, SUM_LENGTH);
	if (r.error.empty() && tr.in.left)
		r.error = "trailing bytes";
	token_reader_free(&tr);
	return r;
}

// Owns s and frees it on destruction, so it is handed around by pointer; a copy would free the
// signature twice.
struct delta_run {
	bytes stream;
	struct sum_head *s = nullptr;
	rebuilt r;
	int64_t literal = 0, matched = 0;
	~delta_run() { free_sums(s); }
};

// Signature of basis, matching of newf against it, and the rebuild, all
// at the current protocol_version and checksum_seed.  mem_len below the
// new file's length makes its map read short (a read error).
static void
run_delta(delta_run *d, const bytes &basis, const bytes &newf, int compress,
    size_t mem_len = SIZE_MAX)
{
	struct sum_head sizes = {};
	sum_sizes_sqroot(&sizes, int64_t(basis.size()));
	bytes sig;
	struct byte_sink sink = buffer_sink(&sig);
	// An empty basis has no blocks to sum, so only a head made from a null sum_head is written.
	if (basis.empty()) {
		write_sum_head_to(&sink, &negotiated, nullptr);
	} else {
		struct map_view *bmap = map_buffer(
		    reinterpret_cast<const char *>(basis.data()),
		    int64_t(basis.size()), int64_t(basis.size()), MAX_MAP_SIZE,
		    sizes.blength);
		const struct sum_opts o = {.csum_len = csum_length};
		generate_sums_to(&sink, &negotiated, &o, &sizes, bmap, -1);
		unmap_file(bmap);
	}

	// The signature goes through its wire form, so the matcher works on what a sender would have
	// received, not on the generator's own structures.
	struct byte_source in = buffer_source(sig);
	enum sum_head_fault fault;
	const struct sum_opts o = {.csum_len = csum_length};
	d->s = receive_sums_from(&in, &negotiated, &o, &fault);
	// A failed assertion returns from this function only; the caller goes on with an empty stream
	// and result.
	ASSERT_EQ(fault, SUM_HEAD_OK);

	struct token_writer tw = {};
	tw.out = buffer_sink(&d->stream);
	tw.compress = compress;
	tw.level = -1;
	int64_t len = int64_t(newf.size());
	// The window holds at least three blocks, even when blocks are large against MAX_MAP_SIZE.
	int32_t window = std::max(3 * d->s->blength, MAX_MAP_SIZE);
	// The map claims len bytes but is backed by at most mem_len, which is how a short read is
	// staged. An empty file gets no map at all.
	struct map_view *map = len ? map_buffer(
	    reinterpret_cast<const char *>(newf.data()),
	    int64_t(std::min(mem_len, newf.size())), len, window,
	    d->s->blength) : nullptr;
	// stats accumulates over the whole process, so this run's share is the difference around the
	// call.
	int64_t lit0 = stats.literal_data, mat0 = stats.matched_data;
	match_sums_to(&tw, &negotiated, &NO_APPEND, d->s, map,
	    len);
	d->literal = stats.literal_data - lit0;
	d->matched = stats.matched_data - mat0;
	if (map)
		unmap_file(map);
	token_writer_free(&tw);
	d->r = rebuild(compress, d->stream, d->s, basis);
}

// The caller keeps from + n within v; nothing is clamped here.
static bytes
slice(const bytes &v, size_t from, size_t n)
{
	return bytes(v.begin() + long(from), v.begin() + long(from + n));
}

static bytes
join(std::initializer_list<bytes> parts)
{
	bytes out;
	for (const auto &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

// Random edits: insertions, deletions and a moved stretch.
static bytes
edit(std::mt19937 &rng, const bytes &basis, int edits)
{
	bytes v = basis;
	// Deletions can empty the file, and the modulo below would then divide by zero, so editing
	// stops there.
	for (int e = 0; e < edits && !v.empty(); e++) {
		size_t at = rng() % v.size();
		switch (rng() % 3) {
		case 0: {
			bytes ins = random_bytes(rng, 1 + rng() % 300);
			v.insert(v.begin() + long(at), ins.begin(), ins.end());
			break;
		}
		case 1:
			// Removes 1 to 2000 bytes, cut off at the end of the file.
			v.erase(v.begin() + long(at), v.begin() +
			    long(std::min(v.size(), at + 1 + rng() % 2000)));
			break;
		default: {
			size_t n = std::min(v.size() - at,
			    size_t(1 + rng() % 5000));
			bytes moved = slice(v, at, n);
			v.erase(v.begin() + long(at), v.begin() + long(at + n));
			// If the moved stretch was the whole file, nothing is left to pick a position in and
			// it goes back at 0.
			size_t to = v.empty() ? 0 : rng() % v.size();
			v.insert(v.begin() + long(to), moved.begin(),
			    moved.end());
			break;
		}
		}
	}
	return v;
}

TEST(match_sums, rebuilds_every_kind_of_file_at_every_protocol)
{
	std::mt19937 rng(21);
	bytes base = random_bytes(rng, 600000);
	bytes block = random_bytes(rng, 700);
	// Sixty copies of one 700-byte block, so with blocks of that length every block has the same
	// sums and they all share one chain.
	bytes repeated;
	for (int i = 0; i < 60; i++)
		repeated.insert(repeated.end(), block.begin(), block.end());
	bytes zeros(300000, 0);

	struct {
		const char *name;
		bytes basis, newf;
	} cases[] = {
	    {"identical", base, base},
	    {"edited", base, edit(rng, base, 12)},
	    {"heavily edited", base, edit(rng, base, 80)},
	    {"prefix removed", base, slice(base, 12345, 400000)},
	    {"shorter than a block", base, slice(base, 100, 300)},
	    {"one short block each", slice(base, 0, 300), slice(base, 0, 300)},
	    {"basis longer", base, slice(base, 0, 50000)},
	    {"new file empty", base, {}},
	    {"basis empty", {}, slice(base, 0, 100000)},
	    {"both empty", {}, {}},
	    {"identical blocks", repeated, join({repeated, repeated})},
	    {"zeros", zeros, join({zeros, slice(base, 0, 10), zeros})},
	    {"unrelated", slice(base, 0, 100000), random_bytes(rng, 150000)},
	};
	constexpr size_t ncases = sizeof cases / sizeof cases[0];
	const int protocols[] = {31, 29, 26};
	// The case changes fastest, then compression, then protocol: with 13 cases, run 13 is the
	// first case compressed at protocol 31 and run 26 the first case uncompressed at protocol 29.
	for (size_t run = 0; run < 3 * 2 * ncases; run++) {
		const auto &c = cases[run % ncases];
		int protocol = protocols[run / (2 * ncases)];
		int compress = run / ncases % 2 ? 2 : 0;
		SCOPED_TRACE(testing::Message() << c.name << " p" << protocol
		    << " z" << compress);
		// Protocol 29 runs with seed 0 and the other two with 777, so both unseeded and seeded
		// digests are covered.
		proto_guard g(protocol, protocol == 29 ? 0 : 777);
		delta_run d;
		run_delta(&d, c.basis, c.newf, compress);
		EXPECT_EQ(d.r.error, "");
		EXPECT_TRUE(d.r.data == c.newf) << d.r.data.size() << " vs "
		    << c.newf.size();
		EXPECT_EQ(d.r.sent_digest, d.r.our_digest);
		// Each byte of the new file is counted once, either as literal or as matched.
		EXPECT_EQ(d.literal + d.matched, int64_t(c.newf.size()));
	}
}

TEST(match_sums, literal_data_stays_near_the_edits)
{
	proto_guard g(31, 0);
	std::mt19937 rng(5);
	bytes base = random_bytes(rng, 1000000); // blength 1000
	struct {
		int edits;
		// An edit makes at most three seams (a move: where it was cut out and both ends where it
		// lands). The partial blocks on the two sides of a seam are each under 1000 bytes, so one
		// edit costs less than 6000 literal bytes.
		int64_t max_literal;
	} cases[] = {{0, 0}, {1, 6000}, {10, 60000}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.edits);
		bytes newf = edit(rng, base, c.edits);
		delta_run d;
		run_delta(&d, base, newf, 0);
		EXPECT_TRUE(d.r.data == newf);
		EXPECT_LE(d.literal, c.max_literal);
		EXPECT_GE(d.matched, int64_t(newf.size()) - c.max_literal);
	}
}

TEST(match_sums, identical_file_is_consecutive_references_only)
{
	proto_guard g(31, 0);
	std::mt19937 rng(3);
	bytes base = random_bytes(rng, 100000);
	for (int compress : {0, 2}) {
		delta_run d;
		run_delta(&d, base, base, compress);
		EXPECT_EQ(d.literal, 0);
		ASSERT_EQ(int32_t(d.r.refs.size()), d.s->count);
		for (int32_t i = 0; i < d.s->count; i++)
			EXPECT_EQ(d.r.refs[size_t(i)], i);
		if (compress) {
			// One relative run, the end and the digest.
			EXPECT_EQ(d.stream.size(), 3u + 1 + 16);
		}
	}
}

TEST(match_sums, one_byte_then_the_basis_exact_stream)
{
	proto_guard g(31, 0);
	std::mt19937 rng(17);
	bytes base = random_bytes(rng, 2000); // blocks of 700, 700, 600
	bytes newf = join({{0x5a}, base});
	delta_run d;
	run_delta(&d, base, newf, 0);
	bytes want;
	struct byte_sink sink = buffer_sink(&want);
	sink_int(&sink, 1);
	sink_byte(&sink, 0x5a);
	for (int32_t t : {-1, -2, -3, 0})
		sink_int(&sink, t);
	// The 16 bytes beyond the tokens are the whole-file digest, which is not compared here.
	ASSERT_EQ(d.stream.size(), want.size() + 16);
	EXPECT_TRUE(std::equal(want.begin(), want.end(), d.stream.begin()));
	// The literal byte shifts every block by one: 1, then 1 + 700, then 701 + 700.
	EXPECT_EQ(d.r.ref_at, (std::vector<int64_t>{1, 701, 1401}));
}

TEST(match_sums, prefers_the_block_after_the_previous_match)
{
	proto_guard g(31, 0);
	std::mt19937 rng(9);
	bytes x = random_bytes(rng, 700), y = random_bytes(rng, 700);
	// Blocks 0 and 2 hold x, 1 and 3 hold y; a chain lists the higher
	// index first, so without the preference block 2 would come first.
	bytes basis = join({x, y, x, y});
	delta_run d;
	run_delta(&d, basis, join({x, y, x, y, x}), 0);
	// Block 0 is preferred at the start, and each match then asks for the next index. After block
	// 3 the wanted index is 4, past the end, so the last x takes the head of its chain, block 2.
	EXPECT_EQ(d.r.refs, (std::vector<int32_t>{0, 1, 2, 3, 2}));

	// Zeros: every block alike; the references still count up.
	bytes zeros(70000, 0);
	delta_run z;
	run_delta(&z, zeros, zeros, 2);
	ASSERT_EQ(int32_t(z.r.refs.size()), z.s->count);
	for (size_t i = 0; i < z.r.refs.size(); i++)
		EXPECT_EQ(z.r.refs[i], int32_t(i));
}

TEST(match_sums, in_place_never_uses_a_block_already_overwritten)
{
	proto_guard g(31, 0);
	std::mt19937 rng(13);
	bytes base = random_bytes(rng, 200000);
	// Shifted forward, then a stretch from earlier in the file again.
	bytes newf = join({random_bytes(rng, 1500), slice(base, 0, 150000),
	    slice(base, 10000, 30000)});
	updating_basis_file = 1;
	delta_run d;
	run_delta(&d, base, newf, 2);
	updating_basis_file = 0;
	EXPECT_TRUE(d.r.data == newf);
	for (size_t j = 0; j < d.r.refs.size(); j++) {
		// The matcher leaves its flags in the signature's blocks, so they can still be examined
		// after the run.
		const struct sum_block &b = d.s->blocks[d.r.refs[j]];
		EXPECT_TRUE(b.offset >= d.r.ref_at[j] ||
		    (b.flags & SUMBLOCK_SAME_OFFSET)) << "ref " << j;
	}

	// Without in-place the moved-back stretch is matched as well.
	delta_run plain;
	run_delta(&plain, base, newf, 2);
	// The stretch from 10000 is written from offset 151500 on, behind which its blocks lie, so in
	// place it has to go as literal data.
	EXPECT_LT(plain.literal, d.literal);

	// Zeros found off their place are moved on to the block that lies
	// at its own offset, which the receiver then need not write.
	bytes zeros(20000, 0);
	updating_basis_file = 1;
	delta_run z;
	run_delta(&z, zeros, join({random_bytes(rng, 100), zeros}), 0);
	updating_basis_file = 0;
	// Without at least one reference the loop below would check nothing.
	ASSERT_FALSE(z.r.refs.empty());
	// With blocks of 700, zeros first appear at 100 and the match moves on to block 1 at 700; the
	// bytes skipped go out as literals.
	for (size_t j = 0; j < z.r.refs.size(); j++)
		EXPECT_EQ(z.s->blocks[z.r.refs[j]].offset, z.r.ref_at[j]);
}

TEST(match_sums, short_files_match_only_a_block_of_their_length)
{
	proto_guard g(31, 0);
	std::mt19937 rng(23);
	bytes base = random_bytes(rng, 300);
	delta_run same;
	run_delta(&same, base, base, 0); // one block of 300 bytes
	EXPECT_EQ(same.r.refs, std::vector<int32_t>{0});
	delta_run shorter;
	run_delta(&shorter, base, slice(base, 0, 299), 0);
	// The only block is 300 bytes long and the window 299, so the lengths differ and no reference
	// is possible.
	EXPECT_TRUE(shorter.r.refs.empty());
	EXPECT_EQ(shorter.literal, 299);
}

TEST(match_sums, read_error_spoils_the_digest)
{
	proto_guard g(31, 0);
	std::mt19937 rng(2);
	bytes base = random_bytes(rng, 50000);
	delta_run d;
	run_delta(&d, base, base, 0, 20000); // only 20000 bytes readable
	// The token stream stays well formed after a read error; only the digest tells the receiver
	// that the data is bad.
	EXPECT_EQ(d.r.error, "");
	EXPECT_EQ(d.r.sent_digest, std::string(32, '0'));
	EXPECT_NE(d.r.our_digest, d.r.sent_digest);
}

// The search as plainly stated, one offset at a time through map_ptr and
// without the matcher's shortcuts (filter, vector scan, shared digest
// pass).  Emits the same calls to the token writer.
struct plain_search {
	struct token_writer *tw;
	struct sum_head *s;
	struct map_view *buf;
	// last_match is the first byte not yet sent and offset the start of the current window; the
	// bytes between them are pending literals.
	int64_t len = 0, last_match = 0, offset = 0;
	// k is the window's length, the block length until the file's end shortens it. want_i is the
	// block that would continue the last match, and aligned_i the block whose basis offset is
	// aligned.
	int32_t k = 0, want_i = 0, aligned_i = 0;
	int64_t aligned = 0;
	// Only the low 16 bits of each half count, so wrapping in 32 bits does no harm.
	uint32_t s1 = 0, s2 = 0;
	// Strong sum of the data at offset; it has to follow when offset is moved.
	char sum2[SUM_LENGTH];
	int32_t hash_hits = 0, false_alarms = 0, matches = 0;
	std::vector<int32_t> table;

	uint32_t bucket(uint32_t x) const
	{
		// The smallest table adds the two halves of the sum, so 0x00020003 falls in bucket 5; a
		// larger one takes the remainder.
		return table.size() == 65536
		    ? ((x & 0xffff) + (x >> 16)) & 0xffff
		    : x % uint32_t(table.size());
	}
	bool same_sum2(const struct sum_block *b, const char *sum) const
	{
		// With s2length 0 nothing is compared and every block passes, leaving the weak sum and
		// length to decide.
		return memcmp(sum, b->sum2, size_t(s->s2length)) == 0;
	}
	void matched(int64_t at, int32_t i)
	{
		// A negative i refers to no block: the pending literals are sent and last_match stops at
		// at.
		int32_t n = int32_t(at - last_match);
		int32_t blen = i >= 0 ? s->blocks[i].len : 0;
		send_token_to(tw, i, buf, last_match, n, blen);
		last_match = at + blen;
	}
	void checksum_at(int64_t at)
	{
		uint32_t sum = get_checksum1(map_ptr(buf, at, k), k);
		s1 = sum & 0xffff;
		s2 = sum >> 16;
	}
	// In place: the block at its own offset, or a later run of zeros.
	void prefer_aligned(int32_t *j, uint32_t sum, int32_t l)
	{
		// Moves to the first block boundary at or after offset. From offset 100 with blocks of 700
		// that is 700, block 1. Offsets only grow, so this never has to go back.
		while (aligned < offset) {
			aligned += s->blength;
			aligned_i++;
		}
		// A zero weak sum only suggests zeros. The block ahead must also fit in the file, and its
		// data is checked below before the match moves.
		bool zeros = sum == 0 && l == s->blength && aligned + l <= len;
		if ((offset != aligned && !zeros) || aligned_i >= s->count)
			return;
		struct sum_block *ab = &s->blocks[aligned_i];
		// The chain found some other block, which the aligned one may replace only if both sums
		// and the length agree.
		if (*j != aligned_i) {
			if (sum != ab->sum1 || l != ab->len ||
			    !same_sum2(ab, sum2))
				return;
			*j = aligned_i;
		}
		// The window was compared at offset, not at aligned, so the data there needs both its sums
		// checked before skipping to it.
		if (offset != aligned) {
			const char *ap = map_ptr(buf, aligned, l);
			char a2[SUM_LENGTH];
			get_checksum2(ap, l, a2);
			if (get_checksum1(ap, l) != ab->sum1 ||
			    !same_sum2(ab, a2))
				return;
			// prefer_next compares sum2 next, so it must now describe the new offset.
			memcpy(sum2, a2, sizeof a2);
			offset = aligned;
		}
		// The flag keeps this block usable after offset has passed it, since the receiver leaves
		// its bytes as they are.
		ab->flags |= SUMBLOCK_SAME_OFFSET;
		// Makes the following prefer_next return this block unchanged.
		want_i = *j;
	}
	int32_t prefer_next(int32_t j, uint32_t sum) const
	{
		if (j == want_i || want_i >= s->count)
			return j;
		struct sum_block *w = &s->blocks[want_i];
		// In place, a block behind offset has been overwritten unless it was matched at its own
		// offset.
		bool usable = !updating_basis_file || w->offset >= offset ||
		    (w->flags & SUMBLOCK_SAME_OFFSET);
		// The length has to be compared as well: a longer block with equal sums would carry the
		// match past the end of the file.
		if (usable && sum == w->sum1 && w->len == s->blocks[j].len &&
		    same_sum2(w, sum2))
			return want_i;
		return j;
	}
	void walk(uint32_t sum)
	{
		uint32_t h = bucket(sum);
		bool have = false;
		int32_t prev = -1;
		int32_t i = table[h];
		if (i >= 0)
			hash_hits++;
		for (; i >= 0; i = s->blocks[i].chain_next) {
			struct sum_block *b = &s->blocks[i];
			// Offsets only grow, so a block left behind never becomes usable again and is unlinked
			// for good. prev stays on the last block kept, since the next unlink must patch that
			// one.
			if (updating_basis_file && b->offset < offset &&
			    !(b->flags & SUMBLOCK_SAME_OFFSET)) {
				int32_t *link = prev < 0 ? &table[h]
				    : &s->blocks[prev].chain_next;
				*link = b->chain_next;
				continue;
			}
			prev = i;
			int32_t l = int32_t(std::min<int64_t>(s->blength,
			    len - offset));
			if (sum != b->sum1 || l != b->len)
				continue;
			// The strong sum is computed at most once per offset, and only when a weak sum and
			// length agree.
			if (!have) {
				get_checksum2(map_ptr(buf, offset, l), l, sum2);
				have = true;
			}
			if (!same_sum2(b, sum2)) {
				false_alarms++;
				continue;
			}
			int32_t j = i;
			if (updating_basis_file)
				prefer_aligned(&j, sum, l);
			j = prefer_next(j, sum);
			want_i = j + 1;
			matched(offset, j);
			// Stops on the block's last byte because run then rolls one byte out and steps offset:
			// a 700-byte match at 0 sets 699, and the next lookup is at 700.
			offset += s->blocks[j].len - 1;
			k = int32_t(std::min<int64_t>(s->blength,
			    len - offset));
			checksum_at(offset);
			matches++;
			// Offset, window and sums have all moved, so the rest of this chain belongs to an old
			// position.
			return;
		}
	}
	// Needs at least one block and one byte of file.
	void run(int64_t file_len)
	{
		len = file_len;
		// The table exceeds 65536 entries from 52424 blocks on: 52424 / 8 * 10 + 11 is 65541.
		uint32_t size = uint32_t(s->count / 8) * 10 + 11;
		table.assign(std::max<uint32_t>(size, 65536), -1);
		for (int32_t i = 0; i < s->count; i++) {
			uint32_t t = bucket(s->blocks[i].sum1);
			// Each block is put at the head, so a chain lists higher indexes first.
			s->blocks[i].chain_next = table[t];
			table[t] = i;
		}
		int32_t bl = s->blength;
		// The last offset worth trying is where the final, possibly short, block still fits: 2000
		// bytes with a last block of 600 gives 1401, so 1400 is the last one tried.
		int64_t end = len + 1 - s->blocks[s->count - 1].len;
		k = int32_t(std::min<int64_t>(len, bl));
		checksum_at(0);
		// Looks once even when end is not positive, as for a file shorter than the last block.
		do {
			walk((s1 & 0xffff) | (s2 << 16));
			// Right after a match offset is one below last_match, and the difference of -1 is
			// taken as 0.
			int32_t backup = int32_t(std::max<int64_t>(0,
			    offset - last_match));
			int32_t more = offset + k < len;
			const int8_t *m = reinterpret_cast<const int8_t *>(
			    map_ptr(buf, offset - backup, k + more + backup)) +
			    backup;
			// Bytes count as signed. The leaving byte is in s1 once and in s2 k times, so it is
			// taken out with those weights.
			s1 -= uint32_t(int32_t(m[0]));
			s2 -= uint32_t(k) * uint32_t(int32_t(m[0]));
			if (more) {
				s1 += uint32_t(int32_t(m[k]));
				s2 += s1;
			} else {
				// No byte follows the window, so it shrinks from the front until the file ends.
				k--;
			}
			// Sends long literal runs early, holding back the last block length before offset. The
			// point of each flush shows in the stream, so it must be the matcher's own.
			if (backup >= bl + CHUNK_SIZE &&
			    end - offset > CHUNK_SIZE)
				matched(offset - bl, -2);
		} while (++offset < end);
		// Sends what is still pending and ends the stream.
		matched(len, -1);
	}
};

TEST(match_sums, agrees_with_the_plain_search_call_for_call)
{
	std::mt19937 rng(31);
	bytes base = random_bytes(rng, 700000);
	bytes zeros(200000, 0);
	bytes zbase = join({zeros, slice(base, 0, 100000), zeros});
	struct {
		const char *name;
		bytes basis, newf;
		int inplace;
	} cases[] = {
	    {"edited", base, edit(rng, base, 30), 0},
	    {"edited in place", base, edit(rng, base, 30), 1},
	    {"long literal runs", slice(base, 0, 300000),
		join({random_bytes(rng, 200000), slice(base, 0, 50000),
		    random_bytes(rng, 90000)}), 0},
	    {"zeros in place", zbase,
		join({random_bytes(rng, 333), zbase, zeros}), 1},
	    // Zeros found off their place whose block is the file's last.
	    {"zeros to the end in place", bytes(7000, 0),
		join({random_bytes(rng, 6000), bytes(1000, 0)}), 1},
	    {"weak-sum collisions", join({zeros, zeros}),
		join({zeros, random_bytes(rng, 1), zeros}), 0},
	};
	proto_guard g(31, 0);
	// Hash hits are only counted when they will be reported (debug
	// DELTASUM 1), which also takes the scan's exact path: run both.
	// Each form of the scan: scalar, AVX2, AVX-512 (where there), and
	// the exact one that hash hits are counted in when reported (debug
	// DELTASUM 1).
	constexpr size_t ncases = sizeof cases / sizeof cases[0];
	// All cases run in one form before the next form starts, 24 runs in all.
	for (size_t run = 0; run < 4 * ncases; run++) {
		const auto &c = cases[run % ncases];
		int form = int(run / ncases);
		int debug = form == 3;
		SCOPED_TRACE(testing::Message() << c.name << " form " << form);
		debug_levels[DEBUG_DELTASUM] = short(debug);
		delta_vector_level = debug ? 2 : form;
		delta_run d;
		int32_t h0 = total_hash_hits, f0 = total_false_alarms;
		int32_t m0 = total_matches;
		// Stays set until the plain search is done, since both searches read it.
		updating_basis_file = c.inplace;
		run_delta(&d, c.basis, c.newf, 0);
		EXPECT_TRUE(d.r.data == c.newf);

		// The same signature afresh for the plain search.
		struct sum_head sizes = {};
		// Matching unlinks blocks and sets flags in the signature, so the one run_delta used
		// cannot serve for a second search.
		sum_sizes_sqroot(&sizes, int64_t(c.basis.size()));
		bytes sig, stream;
		struct byte_sink sink = buffer_sink(&sig);
		struct map_view *bmap = map_buffer(
		    reinterpret_cast<const char *>(c.basis.data()),
		    int64_t(c.basis.size()), int64_t(c.basis.size()),
		    MAX_MAP_SIZE, sizes.blength);
		const struct sum_opts o = {.csum_len = csum_length};
		generate_sums_to(&sink, &negotiated, &o, &sizes, bmap, -1);
		unmap_file(bmap);
		struct byte_source in = buffer_source(sig);
		enum sum_head_fault fault;
		struct sum_head *s = receive_sums_from(&in, &P31, &FIRST_PASS, &fault);
		struct token_writer tw = {};
		tw.out = buffer_sink(&stream);
		struct map_view *map = map_buffer(
		    reinterpret_cast<const char *>(c.newf.data()),
		    int64_t(c.newf.size()), int64_t(c.newf.size()),
		    std::max(3 * s->blength, MAX_MAP_SIZE), s->blength);
		plain_search ps;
		ps.tw = &tw;
		ps.s = s;
		ps.buf = map;
		ps.run(int64_t(c.newf.size()));
		updating_basis_file = 0;
		unmap_file(map);
		free_sums(s);

		debug_levels[DEBUG_DELTASUM] = 0;
		delta_vector_level = 2;
		ASSERT_GE(d.stream.size(), 16u);
		// The plain search sends no digest, so the matcher's last 16 bytes are left out of the
		// comparison.
		EXPECT_TRUE(stream == slice(d.stream, 0, d.stream.size() - 16));
		if (debug) {
			EXPECT_EQ(total_hash_hits - h0, ps.hash_hits);
		}
		EXPECT_EQ(total_false_alarms - f0, ps.false_alarms);
		EXPECT_EQ(total_matches - m0, ps.matches);
	}
}

TEST(match_sums, a_preferred_block_of_another_length_is_not_taken)
{
	// A peer's signature with zero-length strong sums, where block 1
	// (full length) has the weak sum of the one-byte block 2.  After a
	// match of block 0, block 1 would be preferred for the last byte and
	// run the match 63 bytes past the end of the file.
	proto_guard g(31, 0);
	std::mt19937 rng(29);
	bytes newf = random_bytes(rng, 65);
	const char *p = reinterpret_cast<const char *>(newf.data());
	uint32_t tail = get_checksum1(p + 64, 1);
	bytes sig;
	struct byte_sink sink = buffer_sink(&sig);
	// The head gives 3 blocks of 64 bytes, strong sums of length 0 and a remainder of 1; three
	// weak sums follow.
	for (int32_t v : {3, 64, 0, 1})
		sink_int(&sink, v);
	for (uint32_t sum1 : {get_checksum1(p, 64), tail, tail})
		sink_int(&sink, int32_t(sum1));
	struct byte_source in = buffer_source(sig);
	enum sum_head_fault fault;
	struct sum_head *s = receive_sums_from(&in, &P31, &FIRST_PASS, &fault);
	ASSERT_EQ(fault, SUM_HEAD_OK);

	bytes stream;
	struct token_writer tw = {};
	tw.out = buffer_sink(&stream);
	struct map_view *map = map_buffer(p, 65, 65, MAX_MAP_SIZE, 64);
	match_sums_to(&tw, &negotiated, &NO_APPEND, s, map, 65);
	unmap_file(map);
	// Block 1 is zeros here, so a wrong reference to it would show in the rebuilt data as well as
	// in refs.
	bytes basis = join({slice(newf, 0, 64), bytes(64, 0),
	    slice(newf, 64, 1)});
	rebuilt r = rebuild(0, stream, s, basis);
	free_sums(s);
	EXPECT_EQ(r.error, "");
	// After block 0 the wanted block is 1, but its 64 bytes do not equal the single byte left, so
	// block 2 stands.
	EXPECT_EQ(r.refs, (std::vector<int32_t>{0, 2}));
	EXPECT_TRUE(r.data == newf);
}

TEST(match_sums, over_descriptors_the_same_stream)
{
	proto_guard g(31, 0);
	std::mt19937 rng(41);
	bytes base = random_bytes(rng, 300000);
	bytes newf = edit(rng, base, 5);
	for (int compress : {0, 2}) {
		SCOPED_TRACE(compress);
		delta_run d;
		run_delta(&d, base, newf, compress);

		int old = do_compression;
		do_compression = compress;
		compression_level = -1;
		temp_stream wire;
		struct map_view *map = map_buffer(
		    reinterpret_cast<const char *>(newf.data()),
		    int64_t(newf.size()), int64_t(newf.size()), MAX_MAP_SIZE,
		    d.s->blength);
		match_sums(wire.fd, d.s, map, int64_t(newf.size()));
		unmap_file(map);
		bytes got(size_t(wire.size()));
		// pread takes an explicit offset and leaves the descriptor's position alone; the rewind
		// below sets that for the receiver.
		ASSERT_EQ(pread(wire.fd, got.data(), got.size(), 0),
		    ssize_t(got.size()));
		EXPECT_TRUE(got == d.stream);

		// The receiver's side of the connection.
		wire.rewind();
		bytes got_data;
		const int32_t nblocks = d.s->count;
		const char *data;
		// A zero token ends the loop, and the digest is the next thing on the descriptor.
		for (int32_t t; (t = recv_token(wire.fd, &data, nblocks));) {
			if (t > 0) {
				got_data.insert(got_data.end(), data, data + t);
				continue;
			}
			int32_t i = -(t + 1);
			int64_t off = int64_t(i) * d.s->blength;
			int32_t len = i == nblocks - 1 && d.s->remainder
			    ? d.s->remainder : d.s->blength;
			got_data.insert(got_data.end(), base.begin() + off,
			    base.begin() + off + len);
		}
		char sum[SUM_LENGTH];
		read_buf(wire.fd, sum, SUM_LENGTH);
		EXPECT_EQ(to_hex(sum, SUM_LENGTH), d.r.sent_digest);
		EXPECT_TRUE(got_data == newf);
		do_compression = old;
	}

	// A reference past the signature's blocks ends the receiver.
	temp_stream bad;
	struct byte_sink sink = fd_sink(bad.fd);
	// Seven blocks have indexes 0 to 6, so -8, block 7, is the first reference out of range.
	sink_int(&sink, -(7 + 1));
	bad.rewind();
	// recv_token ends the process here, so it runs in the death test's child.
	EXPECT_EXIT({
		const char *data;
		recv_token(bad.fd, &data, 7);
	}, testing::ExitedWithCode(RERR_PROTOCOL), "invalid block index 7");
}
