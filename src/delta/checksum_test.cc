/*
 * Checks the delta engine's digests in two ways: against fixed expected values, and by computing
 * one result along two paths that must agree. Random inputs come from generators with fixed seeds,
 * so each test starts from the same state on each run. Block and running sums take protocol and
 * seed as arguments or through a proto_guard, while the vector level is a plain global that a test
 * must put back itself. Binary digests are compared as hex text, which keeps a failure readable.
 */
#include "delta/checksum.h"

#include <cstring>
#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "delta/md5.h"
#include "delta/mdfour.h"
#include "delta/test_util.h"

static std::vector<uint8_t>
seq(size_t n)
{
	// Values wrap after 255, so a sequence longer than 256 bytes starts again at 0.
	std::vector<uint8_t> v(n);
	for (size_t i = 0; i < n; i++)
		v[i] = uint8_t(i);
	return v;
}

// The definition: bytes are signed; low half the plain sum, high half
// the sum weighted by distance from the end.
static uint32_t
checksum1_by_definition(const std::vector<uint8_t> &v)
{
	// Unsigned sums wrap modulo 2^32, which leaves the low 16 bits right even when signed bytes
	// make the true sum negative.
	uint32_t lo = 0, hi = 0;
	for (size_t i = 0; i < v.size(); i++) {
		int32_t x = int8_t(v[i]);
		lo += uint32_t(x);
		// The first byte weighs v.size() and the last weighs 1. For "abc" the plain sum is 97 + 98
		// + 99 = 294 = 0x126 and the weighted one 3*97 + 2*98 + 99 = 586 = 0x24A, giving
		// 0x024A0126.
		hi += uint32_t(v.size() - i) * uint32_t(x);
	}
	return (lo & 0xffff) | (hi << 16);
}

TEST(get_checksum1, known_values_use_signed_bytes)
{
	EXPECT_EQ(get_checksum1("", 0), 0u);
	EXPECT_EQ(get_checksum1("abc", 3), 0x024A0126u);
	// Four bytes of -1 sum to -4 (0xFFFC) and weigh -(4 + 3 + 2 + 1) = -10 (0xFFF6); unsigned
	// bytes would give other halves.
	EXPECT_EQ(get_checksum1("\xff\xff\xff\xff", 4), 0xFFF6FFFCu);
	// 4096 bytes 0xFF: -4096 and -(4096 * 4097 / 2), modulo 2^16.
	std::string ff(4096, '\xff');
	EXPECT_EQ(get_checksum1(ff.data(), 4096), 0xF800F000u);
}

TEST(get_checksum1, four_byte_loop_agrees_with_definition)
{
	std::mt19937 rng(7);
	std::vector<size_t> lens;
	for (size_t n = 0; n <= 70; n++)
		lens.push_back(n);
	// The vector loop's lengths: whole steps of 32 and the tails.
	for (size_t n : {95, 96, 97, 700, 4096, 32768, 70001})
		lens.push_back(n);
	for (size_t n : lens) {
		SCOPED_TRACE(n);
		std::vector<uint8_t> v = random_bytes(rng, n);
		// Level 0 forces the form without vectors. Level 2 is only an upper limit, so on a
		// processor lacking them this pass uses whatever narrower form exists.
		for (int level : {0, 2}) {
			delta_vector_level = level;
			EXPECT_EQ(get_checksum1(chars(v), int32_t(n)),
			    checksum1_by_definition(v)) << "vectors " << level;
		}
	}
	// The level is shared by the whole process; left at another value it would change which code
	// later tests exercise. EXPECT_EQ does not return early, so a mismatch above still reaches
	// this line.
	delta_vector_level = 2;
}

TEST(digests, standard_md4_and_md5_vectors)
{
	// Lengths matter here: the 62-byte message has no room for 0x80 and the 8-byte bit count in
	// its own unit, so the padding spills into a second, and the 80-byte one has data in two
	// units.
	struct {
		const char *msg, *md4, *md5;
	} cases[] = {
	    {"", "31d6cfe0d16ae931b73c59d7e0c089c0",
		"d41d8cd98f00b204e9800998ecf8427e"},
	    {"a", "bde52cb31de33e46245e05fbdbd6fb24",
		"0cc175b9c0f1b6a831c399e269772661"},
	    {"abc", "a448017aaf21d8525fc10ae87aa6729d",
		"900150983cd24fb0d6963f7d28e17f72"},
	    {"message digest", "d9130a8164549fe818874806e1c7014b",
		"f96b697d7cb7938d525a2f31aaf161d0"},
	    {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9",
		"c3fcd3d76192e4007dfb496cca67e13b"},
	    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
		"043f8582f241db351ce627e153e7f0e4",
		"d174ab98d277d9f5a5611c2c9f419d9f"},
	    {"1234567890123456789012345678901234567890"
		"1234567890123456789012345678901234567890",
		"e33b4ddc9c38f2199c3e7b164fcc0536",
		"57edf4a22be3c955ac49da2e2107b67a"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.msg);
		int32_t n = int32_t(strlen(c.msg));
		// Seed 0 must add nothing to a block sum, or the standard vectors would not match. An MD4
		// running digest differs: it takes in four zero bytes.
		char sum[SUM_LENGTH];
		// Protocols 27 to 29 use plain MD4, 30 and later MD5.
		block_checksum(27, 0, c.msg, n, sum);
		EXPECT_EQ(to_hex(sum, 16), c.md4);
		block_checksum(29, 0, c.msg, n, sum);
		EXPECT_EQ(to_hex(sum, 16), c.md4);
		block_checksum(30, 0, c.msg, n, sum);
		EXPECT_EQ(to_hex(sum, 16), c.md5);

		// MD5 fed byte by byte streams to the same result.
		struct md_context md;
		uint8_t d[16];
		md5_begin(&md);
		const uint8_t *msg = reinterpret_cast<const uint8_t *>(c.msg);
		for (int32_t i = 0; i < n; i++)
			md5_update(&md, msg + i, 1);
		md5_result(&md, d);
		EXPECT_EQ(to_hex(d, 16), c.md5);
	}
}

TEST(digests, md5_pair_equals_two_separate_digests)
{
	std::mt19937 rng(3);
	std::vector<uint8_t> data = random_bytes(rng, 5000);
	// Different lead-ins leave the two contexts with unequally filled buffers, so their unit
	// boundaries fall at different places in the shared data. 64 is the case of an empty buffer
	// with a nonzero length.
	for (size_t pre_a : {0, 1, 17, 63, 64}) {
		for (size_t pre_b : {0, 5, 60}) {
			for (size_t n : {0, 1, 63, 64, 65, 127, 700, 4000}) {
				SCOPED_TRACE(testing::Message() << pre_a << " "
				    << pre_b << " " << n);
				struct md_context a, b, ra, rb;
				md5_begin(&a);
				md5_begin(&b);
				// The lead-ins start at 4000 and 4100, past the longest shared run of 4000 bytes,
				// and differ, so swapping the two contexts would show.
				md5_update(&a, data.data() + 4000, pre_a);
				md5_update(&b, data.data() + 4100, pre_b);
				// The copies must be taken after the lead-ins and before the pair update, so that
				// both routes continue from identical states.
				ra = a;
				rb = b;
				md5_update_pair(&a, &b, data.data(), n);
				md5_update(&ra, data.data(), n);
				md5_update(&rb, data.data(), n);
				uint8_t da[16], db[16], dra[16], drb[16];
				md5_result(&a, da);
				md5_result(&b, db);
				md5_result(&ra, dra);
				md5_result(&rb, drb);
				EXPECT_EQ(to_hex(da, 16), to_hex(dra, 16));
				EXPECT_EQ(to_hex(db, 16), to_hex(drb, 16));
			}
		}
	}
}

TEST(block_checksum, legacy_md4_and_seed_rules)
{
	constexpr int32_t seed = 0x01020304; // travels as 04 03 02 01
	struct {
		int protocol;
		size_t len; // of the bytes 0, 1, 2, ...
		int32_t seed;
		const char *want;
	} cases[] = {
	    // Below 27 an exact multiple of 64 is never padded.
	    {26, 64, 0, "d4bfca4ea6f36ea263150cc9469a59db"},
	    {27, 64, 0, "2de6578f0e7898fa17acd84b79685d3a"},
	    {26, 128, 0, "32ff2c334d86af8110ce4060727f1da2"},
	    // The seed follows the block, for MD4 and MD5 alike.
	    {29, 63, seed, "a45a77f0de7aa1bc23cf79c9439f4ac5"},
	    {26, 60, seed, "6815e4b63b345c846c6162dcbe106e75"},
	    {31, 100, seed, "1e6bb11e51b426eff396ec39cad8432a"},
	};
	// The seed counts towards the length: at protocol 26, 60 bytes of block and 4 of seed make
	// exactly 64, so that case goes unpadded, while 63 + 4 = 67 at protocol 29 is padded.
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.protocol << " " << c.len);
		std::vector<uint8_t> v = seq(c.len);
		char sum[SUM_LENGTH];
		block_checksum(c.protocol, c.seed, chars(v), int32_t(c.len),
		    sum);
		EXPECT_EQ(to_hex(sum, 16), c.want);
	}

	// A 63-byte block is padded either way, so 26 and 27 agree.
	std::vector<uint8_t> v = seq(63);
	char s26[SUM_LENGTH], s27[SUM_LENGTH];
	block_checksum(26, 0, chars(v), 63, s26);
	block_checksum(27, 0, chars(v), 63, s27);
	EXPECT_EQ(to_hex(s26, 16), to_hex(s27, 16));

	// get_checksum2 follows protocol_version and checksum_seed.
	proto_guard g(31, seed);
	v = seq(100);
	// Same input as the table's last row, so the form that reads the globals must give the same
	// digest as the explicit one.
	get_checksum2(chars(v), 100, s26);
	EXPECT_EQ(to_hex(s26, 16), "1e6bb11e51b426eff396ec39cad8432a");
}

TEST(mdfour, len32_pads_only_the_low_word_of_the_bit_count)
{
	// Only a message of 512 MiB or more has a high word; set one
	// directly instead of digesting that much.
	const uint8_t tail[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
	struct md_context legacy, plain_low, plain_high;
	mdfour_begin(&legacy, 1);
	mdfour_begin(&plain_low, 0);
	mdfour_begin(&plain_high, 0);
	// plain_high is the control: its digest has to differ, which shows that the high word reaches
	// the padding when legacy is off. Without it, the equality would also hold if the field were
	// ignored everywhere.
	legacy.totalN2 = plain_high.totalN2 = 5;
	mdfour_update(&legacy, tail, sizeof tail);
	mdfour_update(&plain_low, tail, sizeof tail);
	mdfour_update(&plain_high, tail, sizeof tail);
	uint8_t a[16], b[16], c[16];
	mdfour_result(&legacy, a);
	mdfour_result(&plain_low, b);
	mdfour_result(&plain_high, c);
	EXPECT_EQ(to_hex(a, 16), to_hex(b, 16));
	EXPECT_NE(to_hex(a, 16), to_hex(c, 16));
}

TEST(running_sum, seed_and_legacy_rules)
{
	constexpr int32_t seed = 0x01020304;
	struct {
		int protocol;
		int32_t seed;
		// A std::string carries its own length; the bytes of seq begin with a zero, which would
		// end a C string at once.
		std::string data;
		const char *want;
	} cases[] = {
	    // Below 30 the seed comes first, even a zero one.
	    {29, seed, "abc", "f412f3f3cc6259c4bb19fdeafb43f6ef"},
	    {29, 0, "", "1b06b0037d44bcc91f0b2653e4e5ccd5"},
	    // 4 + 60 bytes: unpadded below 27 only.
	    {26, seed, bytes_of(seq(60)), "fca8642299c8bdd134826312b6d6a9b1"},
	    {27, seed, bytes_of(seq(60)), "7bac917a3794daaf2f46f5c78815c428"},
	    // MD5 ignores the seed.
	    {31, seed, "abc", "900150983cd24fb0d6963f7d28e17f72"},
	    {30, 0, "", "d41d8cd98f00b204e9800998ecf8427e"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.protocol << " "
		    << c.data.size());
		proto_guard g(c.protocol, 0);
		char sum[SUM_LENGTH];
		// The seed under test goes in here, while the guard is given 0, so a seeded result has to
		// come from the argument.
		sum_init(c.seed);
		sum_update(c.data.data(), int32_t(c.data.size()));
		EXPECT_EQ(sum_end(sum), SUM_LENGTH);
		EXPECT_EQ(to_hex(sum, 16), c.want);
	}
}

TEST(running_sum, pieces_of_any_size_give_one_digest)
{
	std::mt19937 rng(11);
	std::vector<uint8_t> data = random_bytes(rng, 3000);
	const char *p = reinterpret_cast<const char *>(data.data());
	for (int protocol : {26, 27, 29, 31}) {
		// With the 4 seed bytes of MD4, 60 and 124 become 64 and 128, whole units that stay
		// unpadded at protocol 26; 64 becomes 68 and is padded.
		for (int32_t len : {0, 60, 64, 124, 1000, 3000}) {
			SCOPED_TRACE(testing::Message() << protocol << " "
			    << len);
			struct file_sum whole, pieces;
			char a[SUM_LENGTH], b[SUM_LENGTH];
			file_sum_init(&whole, protocol, 99);
			file_sum_update(&whole, p, len);
			file_sum_init(&pieces, protocol, 99);
			for (int32_t off = 0, n; off < len; off += n) {
				// Pieces run from 0 to 129 bytes: an empty one must change nothing, and a long one
				// can finish a buffered unit and still hold a whole one. An empty draw leaves off
				// where it is and the loop draws again.
				n = std::min(len - off, int32_t(rng() % 130));
				file_sum_update(&pieces, p + off, n);
			}
			file_sum_end(&whole, a);
			file_sum_end(&pieces, b);
			EXPECT_EQ(to_hex(a, 16), to_hex(b, 16));
		}
	}
}

TEST(running_sum, update_and_block_equals_the_two_apart)
{
	std::mt19937 rng(5);
	std::vector<uint8_t> data = random_bytes(rng, 6000);
	const char *p = chars(data);
	struct one {
		int protocol;
		int32_t seed, lead, len;
	};
	const int protocols[] = {26, 29, 30, 31};
	const int32_t seeds[] = {0, 12345}, leads[] = {0, 3, 64};
	const int32_t lens[] = {0, 1, 63, 64, 65, 700, 5000};
	std::vector<one> cases;
	// Counts through all 168 combinations, the length changing fastest. For i = 100: protocols[2]
	// = 30, seeds[0] = 0, leads[2] = 64 and lens[2] = 63.
	for (size_t i = 0; i < 4 * 2 * 3 * 7; i++) {
		cases.push_back({protocols[i / 42], seeds[i / 21 % 2],
		    leads[i / 7 % 3], lens[i % 7]});
	}
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.protocol << " " << c.seed
		    << " " << c.lead << " " << c.len);
		struct file_sum a, b;
		file_sum_init(&a, c.protocol, c.seed);
		file_sum_init(&b, c.protocol, c.seed);
		// A digest some bytes in, so that its units do not line up.
		file_sum_update(&a, p + 5990, c.lead % 10);
		// lead % 10 gives 0, 3 or 4 bytes, taken from the end of data, clear of the tested range,
		// which stops at 64 + 5000. Both digests need the same lead-in to be comparable.
		file_sum_update(&b, p + 5990, c.lead % 10);
		char blk[SUM_LENGTH], want_blk[SUM_LENGTH];
		file_sum_update_and_block(&a, c.seed, p + c.lead, c.len, blk);
		block_checksum(c.protocol, c.seed, p + c.lead, c.len, want_blk);
		file_sum_update(&b, p + c.lead, c.len);
		EXPECT_EQ(to_hex(blk, 16), to_hex(want_blk, 16));
		char da[SUM_LENGTH], db[SUM_LENGTH];
		file_sum_end(&a, da);
		file_sum_end(&b, db);
		EXPECT_EQ(to_hex(da, 16), to_hex(db, 16));
	}
}

TEST(file_checksum, missing_empty_and_long_files)
{
	char sum[SUM_LENGTH];
	struct stat st = {};
	// Filling sum with a nonzero pattern first proves that the zeros are written by the call and
	// were not there already.
	memset(sum, 0x55, sizeof sum);
	file_checksum("/nonexistent/dulvo-test", &st, sum);
	EXPECT_EQ(to_hex(sum, 16), std::string(32, '0'));

	// st is still all zero, which is also the right size for an empty file, so no stat call is
	// needed.
	temp_file empty({});
	struct {
		int protocol;
		const char *want;
	} empties[] = {
	    {26, "0123456789abcdeffedcba9876543210"}, // the initial state
	    {27, "31d6cfe0d16ae931b73c59d7e0c089c0"},
	    {29, "31d6cfe0d16ae931b73c59d7e0c089c0"},
	    {30, "d41d8cd98f00b204e9800998ecf8427e"},
	};
	for (const auto &c : empties) {
		SCOPED_TRACE(c.protocol);
		proto_guard g(c.protocol, 777); // never mixed into a file
		file_checksum(empty.path.c_str(), &st, sum);
		EXPECT_EQ(to_hex(sum, 16), c.want);
	}

	// Longer than the 256 KiB window: equal to the digest of the bytes.
	std::mt19937 rng(2);
	// 524288 is exactly two windows and a multiple of 64, so protocol 26 leaves it unpadded.
	// 300001 ends partway through the second window, 33 bytes into a unit.
	for (size_t len : {size_t(262144 * 2), size_t(300001)}) {
		std::vector<uint8_t> data = random_bytes(rng, len);
		temp_file f(data);
		// The size to read comes from st, so a failed stat must stop the test instead of comparing
		// digests of the wrong length.
		ASSERT_EQ(stat(f.path.c_str(), &st), 0);
		for (int protocol : {26, 29, 31}) {
			SCOPED_TRACE(testing::Message() << protocol << " "
			    << len);
			proto_guard g(protocol, 777);
			char want[SUM_LENGTH];
			// Seed 0 here against 777 in the guard: the two agree only if the file's digest leaves
			// the seed out.
			block_checksum(protocol, 0, chars(data), int32_t(len),
			    want);
			file_checksum(f.path.c_str(), &st, sum);
			EXPECT_EQ(to_hex(sum, 16), to_hex(want, 16));
		}
	}
}
