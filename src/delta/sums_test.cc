/*
 * Checks how block signatures are sized, written, read back and refused. Most tests work on memory
 * buffers: signature_of runs the sizing and the generator over given bytes, header_bytes packs raw
 * integers so that bad headers can be made, and the reader is then run on the result. The tests
 * over descriptors go through the process-wide protocol state instead of an explicit record, and
 * refusals there are caught as exits of a child process. Random data comes from fixed seeds, so a
 * failure repeats.
 */
#include "delta/sums.h"

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "delta/fileio.h"
#include "delta/test_util.h"
#include "lib/alloc.h"
#include "lib/base.h"
#include "startup/cleanup.h"

// 490000 is 700 * 700, the last length that keeps the default block. For 10000000 the root is
// about 3162, cut to the multiple of 8 below it, 3160; 3164 whole blocks leave 1760 bytes, hence
// count 3165. For the strong sum of 100000000 the bias 10 grows by 2 * 26 to 62, loses 13 for the
// block length 10000, and (49 - 24) / 8 gives 3.
TEST(sum_sizes, block_and_strong_sum_lengths)
{
	struct {
		int64_t len;
		int protocol, csum_len;
		int32_t blength, s2length, remainder, count;
	} cases[] = {
	    {0, 31, 2, 700, 2, 0, 0},
	    {1, 31, 2, 700, 2, 1, 1},
	    {490000, 31, 2, 700, 2, 0, 700},
	    {490001, 31, 2, 700, 2, 1, 701},
	    {1000000, 31, 2, 1000, 2, 0, 1000},
	    {10000000, 31, 2, 3160, 2, 1760, 3165},
	    {100000000, 31, 2, 10000, 3, 0, 10000},
	    {1000000000, 31, 2, 31616, 3, 17536, 31630},
	    {4294967296, 31, 2, 65536, 4, 0, 65536},
	    {100000000000, 31, 2, 131072, 5, 59392, 762940},
	    // The larger block limit below protocol 30.
	    {100000000000, 29, 2, 316224, 5, 100000000000 % 316224, 316232},
	    // Redo pass: full strong sums; below 27 csum_length as it is.
	    {1000000, 31, 16, 1000, 16, 0, 1000},
	    {100000000, 26, 2, 10000, 2, 0, 10000},
	    {100000000, 26, 16, 10000, 16, 0, 10000},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.len << " p" << c.protocol
		    << " c" << c.csum_len);
		struct sum_head s = {};
		sum_sizes(&s, c.len, c.protocol, c.csum_len, 0);
		EXPECT_EQ(s.blength, c.blength);
		EXPECT_EQ(s.s2length, c.s2length);
		EXPECT_EQ(s.remainder, c.remainder);
		EXPECT_EQ(s.count, c.count);
		EXPECT_EQ(s.flength, c.len);
	}

	struct sum_head s = {};
	sum_sizes(&s, 10000, 31, 2, 1234); // --block-size
	EXPECT_EQ(s.blength, 1234);
	// Eight blocks of 1234 cover 9872 bytes; the 128 left over make the ninth.
	EXPECT_EQ(s.count, 9);
	sum_sizes(&s, -1, 31, 2, 0);
	// The struct still held 9 from the call before, so this shows that count is really
	// overwritten.
	EXPECT_EQ(s.count, -1);
	// 2^40 / 8 is 2^37 blocks, which a 32-bit count cannot hold.
	sum_sizes(&s, int64_t(1) << 40, 31, 2, 8); // too many blocks
	EXPECT_EQ(s.count, -1);
}

// A signature as the generator sends it, for data read through a map.
static std::vector<uint8_t>
signature_of(const std::vector<uint8_t> &data, int copy_fd = -1,
    const struct sum_opts &o = FIRST_PASS)
{
	struct sum_head s = {};
	// The sizes come first because both the map and the generator need the block length. The
	// protocol must be the one in P31 that the generator is given below, or sizes and wire form
	// would disagree.
	sum_sizes(&s, int64_t(data.size()), P31.protocol, o.csum_len, 0);
	struct map_view *map = map_buffer(
	    reinterpret_cast<const char *>(data.data()), int64_t(data.size()),
	    int64_t(data.size()), MAX_MAP_SIZE, s.blength);
	std::vector<uint8_t> out;
	struct byte_sink sink = buffer_sink(&out);
	generate_sums_to(&sink, &P31, &o, &s, map, copy_fd);
	unmap_file(map);
	return out;
}

TEST(signature, exact_bytes_of_header_and_blocks)
{
	std::vector<uint8_t> null_hdr;
	struct byte_sink sink = buffer_sink(&null_hdr);
	write_sum_head_to(&sink, &P31, nullptr);
	// Four zero integers; protocol 26 leaves out s2length, so the null header further down is 12
	// bytes.
	EXPECT_EQ(null_hdr, std::vector<uint8_t>(16, 0));
	null_hdr.clear();
	struct proto p26 = {.protocol = 26};
	write_sum_head_to(&sink, &p26, nullptr);
	EXPECT_EQ(null_hdr, std::vector<uint8_t>(12, 0));

	std::mt19937 rng(4);
	std::vector<uint8_t> data = random_bytes(rng, 1000);
	std::vector<uint8_t> sig = signature_of(data);
	// Little-endian fields: count 2, blength 0x2BC = 700, s2length 2, remainder 0x12C = 300.
	const std::vector<uint8_t> head = {
	    0x02, 0, 0, 0, 0xBC, 0x02, 0, 0, 0x02, 0, 0, 0, 0x2C, 0x01, 0, 0};
	// Each block adds 6 bytes: 4 for the rolling sum and 2 of the strong sum.
	ASSERT_EQ(sig.size(), head.size() + 2 * 6);
	EXPECT_TRUE(std::equal(head.begin(), head.end(), sig.begin()));
	for (int b = 0; b < 2; b++) {
		SCOPED_TRACE(b);
		const char *blk = reinterpret_cast<const char *>(data.data()) +
		    700 * b;
		int32_t n = b == 0 ? 700 : 300;
		uint32_t sum1 = get_checksum1(blk, n);
		char sum2[SUM_LENGTH];
		block_checksum(P31.protocol, P31.checksum_seed, blk, n, sum2);
		const uint8_t *p = sig.data() + 16 + 6 * b;
		// The top byte is made unsigned before the shift, so that a set high bit does not end up
		// in the sign of an int.
		EXPECT_EQ(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24,
		    sum1);
		// Only the first s2length bytes of the digest travel, here 2 of 16.
		EXPECT_EQ(memcmp(p + 4, sum2, 2), 0);
	}
}

// Blocks digested side by side give the bytes of one block at a time:
// every protocol's digest, with and without a seed, with a short last
// block and without, and block lengths that fill the read window.
TEST(signature, grouped_block_sums_match_one_at_a_time)
{
	struct {
		int protocol, seed;
		size_t len;
	} cases[] = {
	    {31, 0, 1000 * 700},      // whole blocks only
	    {31, 77, 1000 * 700 + 1}, // a one-byte last block
	    {30, -5, 123457},
	    {29, 9, 50000},   // MD4
	    {26, 0, 64 * 64}, // MD4 below 27: unpadded whole units
	    {26, 12, 300001},
	    {31, 1, 200},     // one block
	    {31, 3, (size_t(1) << 20) * 5 + 3}, // 128 KiB blocks: 8 a group
	};
	std::mt19937 rng(30);
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "protocol " << c.protocol
		    << " len " << c.len);
		struct proto p = {.protocol = c.protocol,
		    .checksum_seed = c.seed};
		// Full-length strong sums put all 16 bytes of each digest into the comparison, at
		// protocols below 27 as well.
		struct sum_opts o = {.csum_len = SUM_LENGTH};
		std::vector<uint8_t> data = random_bytes(rng, c.len);
		struct sum_head s = {};
		sum_sizes(&s, int64_t(c.len), c.protocol, SUM_LENGTH, 0);
		// The expected bytes are built with block_checksum, one block per call, so they do not
		// depend on how generate_sums_to groups its blocks.
		std::vector<uint8_t> want;
		struct byte_sink sink = buffer_sink(&want);
		write_sum_head_to(&sink, &p, &s);
		for (int32_t i = 0; i < s.count; i++) {
			const char *blk = reinterpret_cast<const char *>(
			    data.data()) + int64_t(i) * s.blength;
			// The same rule as in the reader: the last block has the remainder's length unless
			// that is 0. For 50000 bytes, 71 blocks of 700 are followed by one of 300.
			int32_t n = i == s.count - 1 && s.remainder ? s.remainder
			    : s.blength;
			char sum2[SUM_LENGTH];
			block_checksum(p.protocol, p.checksum_seed, blk, n, sum2);
			sink_int(&sink, int32_t(get_checksum1(blk, n)));
			sink_write(&sink, sum2, size_t(s.s2length));
		}
		// Each level must give identical bytes, and each run gets its own map so that none starts
		// from the window state another left behind.
		for (int level = 0; level <= 2; level++) {
			delta_vector_level = level;
			struct map_view *map = map_buffer(
			    reinterpret_cast<const char *>(data.data()),
			    int64_t(c.len), int64_t(c.len), MAX_MAP_SIZE,
			    s.blength);
			std::vector<uint8_t> got;
			struct byte_sink gs = buffer_sink(&got);
			generate_sums_to(&gs, &p, &o, &s, map, -1);
			unmap_file(map);
			// A mismatch is not fatal to the test, so the loop goes on and the level is still set
			// back below.
			EXPECT_EQ(got, want) << "level " << level;
		}
		// The level is a global that later tests share.
		delta_vector_level = 2;
	}
}

TEST(signature, received_blocks_and_append_mode)
{
	std::mt19937 rng(8);
	std::vector<uint8_t> data = random_bytes(rng, 2000);
	std::vector<uint8_t> sig = signature_of(data);

	struct byte_source in = buffer_source(sig);
	enum sum_head_fault fault;
	struct sum_head *s = receive_sums_from(&in, &P31, &FIRST_PASS, &fault);
	ASSERT_EQ(fault, SUM_HEAD_OK);
	// The reader took the whole signature, 16 + 3 * 6 = 34 bytes, and nothing was left over.
	EXPECT_EQ(in.left, 0u);
	ASSERT_EQ(s->count, 3);
	// The length is not on the wire; the reader adds up the block lengths, 700 + 700 + 600.
	EXPECT_EQ(s->flength, 2000);
	int64_t want_off[] = {0, 700, 1400};
	int32_t want_len[] = {700, 700, 600};
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(s->blocks[i].offset, want_off[i]);
		EXPECT_EQ(s->blocks[i].len, want_len[i]);
		EXPECT_EQ(s->blocks[i].sum1, get_checksum1(
		    reinterpret_cast<const char *>(data.data()) + want_off[i],
		    want_len[i]));
	}
	// Released here because s is used again for the appending case.
	free_sums(s);

	// Appending: only the header travels; its length is what the
	// receiver already holds.
	const struct sum_opts append = {.csum_len = 2, .append = true};
	std::vector<uint8_t> app = signature_of(data, -1, append);
	in = buffer_source(app);
	s = receive_sums_from(&in, &P31, &append, &fault);
	EXPECT_EQ(app.size(), 16u);
	ASSERT_EQ(fault, SUM_HEAD_OK);
	EXPECT_EQ(s->blocks, nullptr);
	// Without blocks to add up, the length comes from the header: 3 * 700 less the 700 - 600 bytes
	// missing from the last block.
	EXPECT_EQ(s->flength, 2000);
	free_sums(s);
}

TEST(signature, copy_fd_gets_every_block_read)
{
	std::mt19937 rng(9);
	std::vector<uint8_t> data = random_bytes(rng, 5000);
	int fds[2];
	ASSERT_EQ(pipe(fds), 0);
	// Nobody reads the pipe until the generator is done, so the data must stay small enough for
	// the pipe's buffer; otherwise the write would block forever.
	std::vector<uint8_t> sig = signature_of(data, fds[1]);
	// With the write end closed, a read finds end of file instead of waiting if nothing was
	// copied.
	close(fds[1]);
	// Larger than the data, so surplus bytes would show up in the comparison.
	std::vector<uint8_t> copied(6000);
	ssize_t n = read(fds[0], copied.data(), copied.size());
	close(fds[0]);
	// A failed read becomes an empty vector and fails the comparison, rather than a huge size.
	copied.resize(size_t(n < 0 ? 0 : n));
	EXPECT_EQ(copied, data);
	// The copy does not replace the signature: seven blocks of 700 and one of 100 are still
	// described.
	EXPECT_EQ(sig.size(), 16u + 8 * 6);
}

// Packs the fields without checking them. The caller gives as many as the protocol has: four from
// 27 on, three below.
static std::vector<uint8_t>
header_bytes(std::initializer_list<int32_t> fields)
{
	std::vector<uint8_t> out;
	struct byte_sink sink = buffer_sink(&out);
	for (int32_t f : fields)
		sink_int(&sink, f);
	return out;
}

TEST(signature, received_header_bounds)
{
	// The limits are tried on both sides: 131072 passes at protocol 31 and 131073 does not, though
	// 29 takes it. A remainder equal to the block length is still accepted; one byte more is not.
	struct {
		int protocol;
		std::vector<uint8_t> bytes;
		enum sum_head_fault want;
	} cases[] = {
	    {31, header_bytes({2, 700, 2, 300}), SUM_HEAD_OK},
	    {31, header_bytes({0, 0, 0, 0}), SUM_HEAD_OK}, // null header
	    {31, header_bytes({-1, 700, 2, 0}), SUM_HEAD_COUNT},
	    {31, header_bytes({1, -700, 2, 0}), SUM_HEAD_BLENGTH},
	    {31, header_bytes({1, 131072, 2, 0}), SUM_HEAD_OK},
	    {31, header_bytes({1, 131073, 2, 0}), SUM_HEAD_BLENGTH},
	    {29, header_bytes({1, 131073, 2, 0}), SUM_HEAD_OK},
	    {29, header_bytes({1, (1 << 29) + 1, 2, 0}), SUM_HEAD_BLENGTH},
	    // Blocks of length 0 would never let the matcher advance.
	    {31, header_bytes({5, 0, 2, 0}), SUM_HEAD_BLENGTH},
	    {31, header_bytes({1, 700, 17, 0}), SUM_HEAD_S2LENGTH},
	    {31, header_bytes({1, 700, -1, 0}), SUM_HEAD_S2LENGTH},
	    {31, header_bytes({1, 700, 16, 700}), SUM_HEAD_OK},
	    {31, header_bytes({1, 700, 16, 701}), SUM_HEAD_REMAINDER},
	    {31, header_bytes({1, 700, 16, -1}), SUM_HEAD_REMAINDER},
	    // Below 27 there is no s2length field: csum_length stands.
	    {26, header_bytes({1, 700, 300}), SUM_HEAD_OK},
	    {26, header_bytes({1, 700, 701}), SUM_HEAD_REMAINDER},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(&c - cases);
		struct sum_head s = {};
		struct byte_source in = buffer_source(c.bytes);
		struct proto p = {.protocol = c.protocol};
		EXPECT_EQ(read_sum_head_from(&in, &p, &FIRST_PASS, &s), c.want);
		if (c.want == SUM_HEAD_OK) {
			// Asked of good headers only, since the reader stops at the first bad field and leaves
			// the rest unread.
			EXPECT_EQ(in.left, 0u);
			// The field-by-field reader and the check of a whole header must agree.
			EXPECT_EQ(sum_head_check(&s, c.protocol), SUM_HEAD_OK);
		}
		// Every short prefix of a good header is only short.
		for (size_t n = 0; c.want == SUM_HEAD_OK && n < c.bytes.size();
		    n++) {
			// Bad headers are left out of this loop because their fault can be found before the
			// bytes run out.
			struct byte_source part = buffer_source(
			    std::span<const uint8_t>(c.bytes.data(), n));
			EXPECT_EQ(read_sum_head_from(&part, &p, &FIRST_PASS, &s),
			    SUM_HEAD_SHORT) << "prefix " << n;
		}
	}
}

TEST(signature, counts_past_the_array_limit_are_refused_before_any_block)
{
	// The largest count whose array stays below the limit is taken and
	// costs no memory before its data; one more, or INT32_MAX, is refused
	// although three blocks follow (reading on would fail short).
	const int32_t limit = int32_t(MALLOC_MAX / sizeof(struct sum_block));
	// With limit - 1 the three blocks are read and the fourth runs out, which is the short fault.
	// The array had room for 1024 entries by then, not for the count claimed.
	struct {
		int32_t count;
		int append;
		enum sum_head_fault fault;
	} cases[] = {
	    {limit - 1, 0, SUM_HEAD_SHORT},
	    {limit, 0, SUM_HEAD_TOO_MANY},
	    {INT32_MAX, 0, SUM_HEAD_TOO_MANY},
	    {INT32_MAX, 1, SUM_HEAD_OK}, // appending reads no blocks
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(&c - cases);
		// The s2length of 16 makes each block 4 + 16 = 20 bytes. At protocol 31 this field is
		// used, not the csum_len of 2 given in the options.
		std::vector<uint8_t> bytes = header_bytes({c.count, 8, 16, 0});
		bytes.resize(bytes.size() + 3 * 20, 0x11); // three blocks
		struct byte_source in = buffer_source(bytes);
		enum sum_head_fault fault;
		const struct sum_opts o = {.csum_len = 2,
		    .append = c.append != 0};
		struct sum_head *s = receive_sums_from(&in, &P31, &o, &fault);
		EXPECT_EQ(fault, c.fault);
		// Holds for the short case too, where the blocks already read are freed before the return.
		EXPECT_EQ(s->blocks, nullptr);
		// A refusal leaves all 60 bytes behind the header unread.
		EXPECT_EQ(in.left, c.fault == SUM_HEAD_SHORT ? 0 : 3 * 20u);
		free_sums(s);
	}

	// Over a descriptor the refusal is the out-of-memory exit.
	temp_stream wire;
	std::vector<uint8_t> bytes = header_bytes({limit, 8, 16, 0});
	ASSERT_EQ(write(wire.fd, bytes.data(), bytes.size()),
	    ssize_t(bytes.size()));
	wire.rewind();
	// This fault exits with RERR_MALLOC, unlike the other header faults, which exit with
	// RERR_PROTOCOL.
	EXPECT_EXIT(receive_sums(wire.fd), testing::ExitedWithCode(RERR_MALLOC),
	    "ERROR: out of memory in receive_sums \\[");
}

TEST(signature, refused_headers_end_with_protocol_errors)
{
	// The initialisers follow the struct, not the wire: flength, blocks, count, blength,
	// remainder, s2length. The remainder therefore stands before s2length.
	struct {
		enum sum_head_fault fault;
		struct sum_head s;
		const char *msg;
	} cases[] = {
	    {SUM_HEAD_COUNT, {0, nullptr, -5, 0, 0, 0},
		"Invalid checksum count -5 \\["},
	    {SUM_HEAD_BLENGTH, {0, nullptr, 3, 0, 0, 0},
		"Invalid block length 0 \\["},
	    {SUM_HEAD_S2LENGTH, {0, nullptr, 1, 700, 0, 20},
		"Invalid checksum length 20 \\["},
	    {SUM_HEAD_REMAINDER, {0, nullptr, 1, 700, 800, 2},
		"Invalid remainder length 800 \\["},
	};
	for (const auto &c : cases) {
		// The exit happens in a child process, so the loop carries on. The pattern ends at the
		// bracket, leaving open what who_am_i prints.
		EXPECT_EXIT(sum_head_fail(c.fault, &c.s),
		    testing::ExitedWithCode(RERR_PROTOCOL), c.msg);
	}
}

TEST(signature_over_descriptors, sent_received_and_echoed)
{
	proto_guard g(31, 0);
	std::mt19937 rng(33);
	std::vector<uint8_t> data = random_bytes(rng, 5000);
	temp_file basis(data);
	int bfd = open(basis.path.c_str(), O_RDONLY);
	ASSERT_GE(bfd, 0);
	temp_stream wire;
	ASSERT_EQ(generate_and_send_sums(bfd, 5000, wire.fd, -1), 0);
	close(bfd);
	// Only the sizes are compared here: 16 bytes of header and 8 blocks of 6.
	EXPECT_EQ(wire.size(), off_t(signature_of(data).size()));

	// The sender reads it and echoes the header on.
	wire.rewind();
	struct sum_head *s = receive_sums(wire.fd);
	ASSERT_EQ(s->count, 8);
	EXPECT_EQ(s->flength, 5000);
	// 5000 - 7 * 700 = 100.
	EXPECT_EQ(s->blocks[7].len, 100);
	temp_stream echo;
	write_sum_head(echo.fd, s);
	echo.rewind();
	// Starts from zeros, so the values checked below can only have come from the echoed header.
	struct sum_head h = {};
	read_sum_head(echo.fd, &h);
	EXPECT_EQ(h.count, 8);
	EXPECT_EQ(h.blength, 700);
	EXPECT_EQ(h.s2length, 2);
	EXPECT_EQ(h.remainder, 100);
	free_sums(s);

	// Nothing at all for a file too large to describe.
	temp_stream none;
	// The descriptor -1 does no harm: a negative length gives count -1, and the function returns
	// before it maps or writes.
	EXPECT_EQ(generate_and_send_sums(-1, -1, none.fd, -1), -1);
	EXPECT_EQ(none.size(), 0);
}

TEST(signature_over_descriptors, bad_header_is_a_protocol_error)
{
	temp_stream wire;
	// Four blocks of length 0; a zero length is accepted only when count is 0 too.
	std::vector<uint8_t> bad = header_bytes({4, 0, 2, 0});
	ASSERT_EQ(write(wire.fd, bad.data(), bad.size()), ssize_t(bad.size()));
	wire.rewind();
	EXPECT_EXIT({
		struct sum_head h = {};
		read_sum_head(wire.fd, &h);
	}, testing::ExitedWithCode(RERR_PROTOCOL),
	    "Invalid block length 0 \\[");
	// The child shares the file offset with this process, so what it read has to be rewound before
	// the next reader starts.
	wire.rewind();
	EXPECT_EXIT(receive_sums(wire.fd),
	    testing::ExitedWithCode(RERR_PROTOCOL),
	    "Invalid block length 0 \\[");
}

TEST(signature, keep_alive_hook_runs_per_block_below_protocol_31)
{
	std::vector<uint8_t> sig = header_bytes({3, 700, 2, 0});
	// The blocks are all zeros, 4 + 2 bytes each, which will do because the reader stores the sums
	// without verifying them.
	sig.resize(sig.size() + 3 * 6);
	for (int protocol : {30, 31}) {
		SCOPED_TRACE(protocol);
		// Static so that the lambda can reach it without a capture; it is therefore reset for each
		// protocol.
		static int32_t calls;
		calls = 0;
		struct byte_source in = buffer_source(sig);
		in.before_block = [](struct byte_source *, int32_t i) {
			// The hook must see the indexes 0, 1, 2 in order, each equal to the number of calls
			// before it.
			EXPECT_EQ(i, calls);
			calls++;
		};
		enum sum_head_fault fault;
		struct proto p = {.protocol = protocol};
		// The fault is stored before the result is freed, so it can still be checked afterwards.
		free_sums(receive_sums_from(&in, &p, &FIRST_PASS, &fault));
		EXPECT_EQ(fault, SUM_HEAD_OK);
		EXPECT_EQ(calls, protocol < 31 ? 3 : 0);
	}
}
