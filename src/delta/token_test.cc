#include "delta/token.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <zlib.h>

#include "delta/fileio.h"
#include "delta/test_util.h"
#include "lib/base.h"
#include "startup/cleanup.h"

// One send_token call: literal bytes [off, off + n) of the data, then
// token t.
struct tok_call {
	int32_t t;
	int64_t off;
	int32_t n;
};

static std::vector<uint8_t>
encode(int compress, const std::vector<uint8_t> &data,
    const std::vector<tok_call> &calls, struct token_writer *reuse = nullptr)
{
	std::vector<uint8_t> out;
	struct token_writer fresh = {};
	struct token_writer *tw = reuse ? reuse : &fresh;
	tw->out = buffer_sink(&out);
	tw->compress = compress;
	tw->level = Z_DEFAULT_COMPRESSION;
	struct map_view *map = map_buffer(
	    reinterpret_cast<const char *>(data.data()), int64_t(data.size()),
	    int64_t(data.size()), MAX_MAP_SIZE, 0);
	for (const auto &c : calls)
		send_token_to(tw, c.t, map, c.off, c.n, 0);
	unmap_file(map);
	if (!reuse)
		token_writer_free(tw);
	return out;
}

// What a receiver should see: the literal bytes before each reference
// and the references ("#i"), files ended by "$".
static std::string
expected_view(const std::vector<uint8_t> &data,
    const std::vector<tok_call> &calls)
{
	std::string v;
	for (const auto &c : calls) {
		v.append(reinterpret_cast<const char *>(data.data()) + c.off,
		    size_t(c.n));
		if (c.t >= 0)
			v += mark('#', c.t);
		else if (c.t == -1)
			v += "$";
	}
	return v;
}

// Decodes nfiles files; returns the view, or the fault as "!<fault>".
static std::string
decode(int compress, const std::vector<uint8_t> &stream, int32_t nblocks,
    int nfiles = 1, size_t *left = nullptr)
{
	struct token_reader tr = {};
	tr.in = buffer_source(stream);
	tr.compress = compress;
	std::string v;
	for (int f = 0; f < nfiles;) {
		int32_t r;
		const char *data;
		enum token_fault fault = token_read(&tr, nblocks, &r, &data);
		if (fault) {
			v += mark('!', fault);
			break;
		}
		if (r > 0)
			v.append(data, size_t(r));
		else if (r < 0)
			v += mark('#', -(r + 1));
		else {
			v += "$";
			f++;
		}
	}
	if (left)
		*left = tr.in.left;
	token_reader_free(&tr);
	return v;
}

static std::vector<uint8_t>
text_bytes(size_t n)
{
	static const char words[] = "the quick brown fox jumps over the dog ";
	std::vector<uint8_t> v(n);
	for (size_t i = 0; i < n; i++)
		v[i] = uint8_t(words[(i * 7 + i / 13) % (sizeof words - 1)]);
	return v;
}

TEST(token_stream, simple_encoding_bytes)
{
	std::vector<uint8_t> data(70000, 'L');
	std::vector<uint8_t> s = encode(0, data, {{-1, 0, 70000}});
	// Records of 32768, 32768 and 4464 bytes, then the integer 0.
	ASSERT_EQ(s.size(), 3 * 4 + 70000u + 4);
	auto int_at = [&](size_t at) {
		return int32_t(s[at] | s[at + 1] << 8 | s[at + 2] << 16 |
		    uint32_t(s[at + 3]) << 24);
	};
	EXPECT_EQ(int_at(0), 32768);
	EXPECT_EQ(int_at(4 + 32768), 32768);
	EXPECT_EQ(int_at(8 + 65536), 4464);
	EXPECT_EQ(int_at(s.size() - 4), 0);

	// Block i travels as -(i + 1); literal-only calls add no token.
	s = encode(0, data, {{-2, 0, 1}, {3, 1, 0}, {0, 0, 0}, {-1, 0, 0}});
	std::vector<uint8_t> want = {1, 0, 0, 0, 'L', 0xfc, 0xff, 0xff, 0xff,
	    0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0};
	EXPECT_EQ(s, want);
}

TEST(token_stream, deflated_framing)
{
	std::vector<uint8_t> abc = {'a', 'b', 'c'};
	struct {
		std::vector<tok_call> calls;
		std::vector<uint8_t> want;
	} cases[] = {
	    // A relative run from 0 with 3 further blocks, then the end.
	    {{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {-1, 0, 0}},
		{0xC0, 0x03, 0x00, 0x00}},
	    // 100 is too far for a relative reference.
	    {{{100, 0, 0}, {-1, 0, 0}}, {0x20, 100, 0, 0, 0, 0x00}},
	    // A run of absolute blocks, then a relative one after it.
	    {{{100, 0, 0}, {101, 0, 0}, {105, 0, 0}, {-1, 0, 0}},
		{0x21, 100, 0, 0, 0, 1, 0, 0x84, 0x00}},
	    // Going back is never relative.
	    {{{5, 0, 0}, {2, 0, 0}, {-1, 0, 0}},
		{0x85, 0x20, 2, 0, 0, 0, 0x00}},
	    // The sync-flushed "abc" without its 00 00 FF FF, block 0, end.
	    {{{0, 0, 3}, {-1, 0, 0}},
		{0x40, 0x05, 0x4A, 0x4C, 0x4A, 0x06, 0x00, 0x80, 0x00}},
	    // An empty file is only the end marker.
	    {{{-1, 0, 0}}, {0x00}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(&c - cases);
		std::vector<uint8_t> s = encode(2, abc, c.calls);
		EXPECT_EQ(to_hex(s.data(), s.size()),
		    to_hex(c.want.data(), c.want.size()));
		EXPECT_EQ(decode(2, s, 1000), expected_view(abc, c.calls));
	}

	// A run longer than 65536 blocks is split: 0..65535, then 65536..70000
	// relative to the first run's end.
	std::vector<tok_call> calls;
	for (int32_t t = 0; t <= 70000; t++)
		calls.push_back({t, 0, 0});
	calls.push_back({-1, 0, 0});
	std::vector<uint8_t> s = encode(2, abc, calls);
	std::vector<uint8_t> want = {0xC0, 0xFF, 0xFF, 0xC1, 0x70, 0x11, 0x00};
	EXPECT_EQ(s, want);
	EXPECT_EQ(decode(2, s, 70001), expected_view(abc, calls));
}

TEST(token_stream, round_trips_plain_and_deflated)
{
	std::mt19937 rng(12);
	std::vector<uint8_t> data = text_bytes(400000);
	std::vector<uint8_t> noise = random_bytes(rng, 200000);
	data.insert(data.end(), noise.begin(), noise.end());
	data.resize(data.size() + 300000, 0); // inflates far past a buffer

	std::vector<std::vector<tok_call>> files = {
	    {{-1, 0, 0}},                       // empty file
	    {{-1, 0, 250000}},                  // one long literal
	    {{-1, 600000, 300000}},             // zeros: huge expansion
	    {{-1, 380000, 100000}},             // text into noise
	    {{0, 0, 10}, {1, 0, 0}, {2, 0, 0}, {7, 10, 5}, {8, 0, 0},
		{-1, 15, 1}},
	    {{-2, 0, 70000}, {-2, 70000, 40000}, {4, 110000, 0},
		{-1, 0, 0}},                    // literal sent ahead
	    {{-2, 400000, 50000}, {-1, 0, 0}},  // flushed by the end alone
	    {{3, 0, 0}, {-2, 5, 20}, {4, 25, 0}, {5, 0, 0}, {-1, 0, 0}},
	};
	// Random calls: literal stretches, runs and jumps.
	for (int f = 0; f < 20; f++) {
		std::vector<tok_call> calls;
		int32_t t = int32_t(rng() % 50);
		for (int c = 0; c < 40; c++) {
			int32_t n = rng() % 3 ? 0 : int32_t(rng() % 70000);
			int64_t off = int64_t(rng() % (data.size() - 70000));
			int kind = int(rng() % 6);
			int32_t tok = kind == 0 ? -2 : kind < 4 ? t + 1
			    : int32_t(rng() % 900);
			calls.push_back({tok, off, n});
			if (tok >= 0)
				t = tok;
		}
		calls.push_back({-1, 0, int32_t(rng() % 1000)});
		files.push_back(calls);
	}

	for (int compress : {0, 2}) {
		// All files through one writer and one reader, as in a run.
		std::vector<uint8_t> stream;
		std::string want;
		struct token_writer tw = {};
		for (const auto &calls : files) {
			std::vector<uint8_t> part =
			    encode(compress, data, calls, &tw);
			stream.insert(stream.end(), part.begin(), part.end());
			want += expected_view(data, calls);
		}
		token_writer_free(&tw);
		size_t left = 99;
		int nfiles = int(files.size());
		EXPECT_EQ(decode(compress, stream, 1000, nfiles, &left), want)
		    << "compress " << compress;
		EXPECT_EQ(left, 0u);
	}
}

TEST(token_stream, flag_after_output_still_held_by_the_decompressor)
{
	// Zeros just longer than the receiver's output buffer: for some of
	// these lengths the last input byte is used up while the final long
	// match is still being copied out, so the flag byte that follows
	// (the end, or a reference) must wait until that output is drained.
	std::vector<uint8_t> zeros(AVAIL_OUT_SIZE + 400, 0);
	for (int32_t n = AVAIL_OUT_SIZE + 100; n < AVAIL_OUT_SIZE + 300; n++) {
		SCOPED_TRACE(n);
		std::vector<tok_call> end_only = {{-1, 0, n}};
		EXPECT_EQ(decode(2, encode(2, zeros, end_only), 1),
		    expected_view(zeros, end_only));
		std::vector<tok_call> then_block = {{5, 0, n}, {-1, 0, 0}};
		EXPECT_EQ(decode(2, encode(2, zeros, then_block), 6),
		    expected_view(zeros, then_block));
	}
}

TEST(token_stream, each_file_starts_a_fresh_history)
{
	std::vector<uint8_t> data = text_bytes(100000);
	std::vector<tok_call> a = {{0, 0, 50000}, {-1, 0, 0}};
	std::vector<tok_call> b = {{-1, 10, 50000}};
	struct token_writer tw = {};
	std::vector<uint8_t> first = encode(2, data, a, &tw);
	std::vector<uint8_t> second = encode(2, data, b, &tw);
	token_writer_free(&tw);
	EXPECT_EQ(second, encode(2, data, b));
	EXPECT_GT(first.size(), second.size() / 2)
	    << "b was not coded against a";
}

static std::vector<uint8_t>
cat(std::vector<uint8_t> a, const std::vector<uint8_t> &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

TEST(token_stream, malformed_streams_fail_cleanly)
{
	std::vector<uint8_t> data = text_bytes(70000);
	std::mt19937 rng(6);
	// Incompressible, so that deflate emits blocks without a flush.
	std::vector<uint8_t> unflushed = encode(2, random_bytes(rng, 60000),
	    {{-2, 0, 60000}});
	std::string bad_index = mark('!', TOKEN_BAD_INDEX);
	struct {
		int compress;
		std::vector<uint8_t> stream;
		std::string want;
	} cases[] = {
	    {0, {0xfa, 0xff, 0xff, 0xff}, bad_index},     // block 5 of 5
	    {0, {0xfb, 0xff, 0xff, 0xff, 0, 0, 0, 0}, "#4$"}, // block 4 of 5
	    {0, {0, 0, 0, 0x80}, bad_index},               // INT32_MIN
	    {2, {0x20, 0xf9, 0xff, 0xff, 0xff}, bad_index}, // absolute -7
	    {2, {0x20, 0, 0, 0, 0x80}, bad_index},
	    {2, {0x85, 0x00}, bad_index},                  // relative 5
	    {2, {0xC2, 0x03, 0x00}, "#2#3#4" + bad_index}, // run past the end
	    {2, {0x83, 0xC0, 0x00, 0x00, 0x00}, "#3#3$"},  // empty run
	    // Garbage where deflate data should be.
	    {2, {0x40, 0x03, 0xff, 0xff, 0xff, 0x00},
		mark('!', TOKEN_INFLATE)},
	    // Data that was never flushed, then a reference.
	    {2, cat(unflushed, {0x80}), ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(&c - cases);
		std::string got = decode(c.compress, c.stream, 5);
		std::string lost = mark('!', TOKEN_LOST_SYNC);
		if (c.want.empty()) {
			EXPECT_NE(got.find(lost), std::string::npos)
			    << got.substr(0, 40);
		} else {
			EXPECT_EQ(got, c.want);
		}
	}

	// Every strict prefix of a good stream just runs short.
	std::vector<uint8_t> good = encode(2, data,
	    {{0, 0, 3000}, {1, 0, 0}, {9, 3000, 20000}, {-1, 0, 10}});
	std::string want_short = mark('!', TOKEN_SHORT);
	for (size_t n = 0; n < good.size(); n++) {
		std::string got = decode(2, std::vector<uint8_t>(good.begin(),
		    good.begin() + long(n)), 10);
		ASSERT_GE(got.size(), want_short.size());
		size_t at = got.size() - want_short.size();
		EXPECT_EQ(got.substr(at), want_short) << "prefix " << n;
	}
}

TEST(token_stream, faults_end_with_the_right_exit_codes)
{
	struct token_reader tr = {};
	tr.bad_index = 12;
	EXPECT_EXIT(token_fail(&tr, TOKEN_BAD_INDEX),
	    testing::ExitedWithCode(RERR_PROTOCOL),
	    "invalid block index 12 in token stream");
	tr.zret = Z_DATA_ERROR;
	tr.zbytes = 0;
	EXPECT_EXIT(token_fail(&tr, TOKEN_INFLATE),
	    testing::ExitedWithCode(RERR_STREAMIO),
	    "inflate returned -3 \\(0 bytes\\)");
	EXPECT_EXIT(token_fail(&tr, TOKEN_LOST_SYNC),
	    testing::ExitedWithCode(RERR_STREAMIO), "decompressor lost sync!");
}

TEST(skip_compress, suffixes_patterns_and_levels)
{
	struct skip_compress daemon_default;
	skip_compress_init(&daemon_default, nullptr, DEFAULT_DONT_COMPRESS, 6);
	struct skip_compress user;
	skip_compress_init(&user, "gz/JPG//txt", "*.tar.* foo? *.a[x]", -1);
	struct skip_compress none;
	skip_compress_init(&none, "gz", "*.bz2 * *.txt", 6);
	struct skip_compress empty;
	skip_compress_init(&empty, nullptr, nullptr, 4);

	struct {
		const struct skip_compress *sc;
		const char *name;
		int level;
	} cases[] = {
	    {&daemon_default, "ARCHIVE.TGZ", 0},
	    {&daemon_default, "src.tbz", 0},
	    {&daemon_default, "dir/photo.Jpg", 0},
	    {&daemon_default, "a.mp3", 0},
	    {&daemon_default, "a.mp4", 0},
	    {&daemon_default, "a.mp5", 6},
	    {&daemon_default, "notes.txt", 6},
	    {&daemon_default, ".gz", 6},         // a leading dot is no suffix
	    {&daemon_default, "dir.gz/file", 6}, // only the last element
	    {&daemon_default, "a.gz.txt", 6},
	    {&daemon_default, "a.g", 6},         // a prefix of a suffix
	    {&user, "x.TXT", 0},
	    {&user, "x.gz", 0},
	    {&user, "x.tar.xz", 0},              // a pattern
	    {&user, "FOO1", 0},
	    {&user, "foo", -1},
	    {&user, "f.a[x]", 0},                // one letter: literal
	    {&user, "f.ax", -1},
	    {&none, "anything", 0},
	    {&none, "x.gz", 0},
	    {&empty, "x.gz", 4},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(skip_compress_level(c.sc, c.name), c.level);
	}
	skip_compress_free(&daemon_default);
	skip_compress_free(&user);
	skip_compress_free(&none);
	skip_compress_free(&empty);
}
