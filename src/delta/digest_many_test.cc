#include "delta/digest_many.h"

#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "delta/test_util.h"

enum class algo { MD5, MD4, MD4_LEGACY };

// The reference: the one-message code over the message and its suffix,
// MD4 finished as delta/mdfour.h says (whole units, then the rest).
static std::string
digest_by_one(algo a, const uint8_t *msg, size_t len, const uint8_t *suffix,
    size_t slen)
{
	struct md_context md;
	uint8_t d[16];
	if (a == algo::MD5) {
		md5_begin(&md);
		md5_update(&md, msg, len);
		if (slen)
			md5_update(&md, suffix, slen);
		md5_result(&md, d);
		return to_hex(d, sizeof d);
	}
	std::vector<uint8_t> v(msg, msg + len);
	v.insert(v.end(), suffix, suffix + slen);
	size_t whole = v.size() - v.size() % CSUM_CHUNK;
	mdfour_begin(&md, a == algo::MD4_LEGACY);
	if (whole)
		mdfour_update(&md, v.data(), whole);
	if (v.size() > whole || a == algo::MD4)
		mdfour_update(&md, v.data() + whole, v.size() - whole);
	mdfour_result(&md, d);
	return to_hex(d, sizeof d);
}

// Digests count messages of len random bytes (each its own, placed
// apart in one buffer) with each digest at every vector level and
// compares each digest with the one-message code's.
static void
expect_algo_same_as_one(std::mt19937 &rng, algo a, int count, size_t len,
    size_t slen)
{
	std::vector<uint8_t> data(size_t(count) * (len + 3) + 1);
	for (auto &b : data)
		b = uint8_t(rng());
	std::vector<uint8_t> suffix(slen);
	for (auto &b : suffix)
		b = uint8_t(rng());
	std::vector<const uint8_t *> msg(static_cast<size_t>(count));
	for (int i = 0; i < count; i++) // odd offsets: no alignment assumed
		msg[size_t(i)] = data.data() + 1 + size_t(i) * (len + 3);
	for (int level = 0; level <= 2; level++) {
		std::vector<uint8_t> out(size_t(count) * MD5_DIGEST_LEN + 1, 0xee);
		auto *digest = reinterpret_cast<uint8_t(*)[MD5_DIGEST_LEN]>(
		    out.data());
		if (a == algo::MD5)
			md5_many(msg.data(), count, len, suffix.data(), slen,
			    digest, level);
		else
			mdfour_many(msg.data(), count, len, suffix.data(),
			    slen, digest, a == algo::MD4_LEGACY, level);
		for (int i = 0; i < count; i++) {
			ASSERT_EQ(to_hex(digest[i], MD5_DIGEST_LEN),
			    digest_by_one(a, msg[size_t(i)], len, suffix.data(),
			    slen))
			    << "level " << level << " count " << count
			    << " len " << len << " slen " << slen << " message "
			    << i;
		}
		ASSERT_EQ(out.back(), 0xee) << "wrote past the last digest";
	}
}

static void
expect_same_as_one(std::mt19937 &rng, int count, size_t len, size_t slen)
{
	for (algo a : {algo::MD5, algo::MD4, algo::MD4_LEGACY}) {
		SCOPED_TRACE(int(a));
		expect_algo_same_as_one(rng, a, count, len, slen);
	}
}

TEST(md5_many, known_digests)
{
	// RFC 1321's test suite, eight copies at once and one alone.
	struct {
		const char *msg;
		const char *hex;
	} cases[] = {
	    {"", "d41d8cd98f00b204e9800998ecf8427e"},
	    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
	    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
	    {"12345678901234567890123456789012345678901234567890123456789"
	     "012345678901234567890", "57edf4a22be3c955ac49da2e2107b67a"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.msg);
		size_t len = strlen(c.msg);
		const uint8_t *p = reinterpret_cast<const uint8_t *>(c.msg);
		const uint8_t *msg[9] = {p, p, p, p, p, p, p, p, p};
		uint8_t digest[9][MD5_DIGEST_LEN];
		for (int count : {1, 9}) {
			md5_many(msg, count, len, nullptr, 0, digest, 2);
			for (int i = 0; i < count; i++)
				EXPECT_EQ(to_hex(digest[i], 16), c.hex);
		}
	}
}

TEST(mdfour_many, known_digests)
{
	// RFC 1320's test suite.
	struct {
		const char *msg;
		const char *hex;
	} cases[] = {
	    {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
	    {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
	    {"message digest", "d9130a8164549fe818874806e1c7014b"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.msg);
		const uint8_t *p = reinterpret_cast<const uint8_t *>(c.msg);
		const uint8_t *msg[9] = {p, p, p, p, p, p, p, p, p};
		uint8_t digest[9][MD4_DIGEST_LEN];
		mdfour_many(msg, 9, strlen(c.msg), nullptr, 0, digest, 0, 2);
		for (int i = 0; i < 9; i++)
			EXPECT_EQ(to_hex(digest[i], 16), c.hex);
	}
}

// Every class of message end: the padding fits the last unit, spills
// into one more, or (with a long suffix) two more; lengths at and around
// unit boundaries; every count up to two full vectors and a partial one.
TEST(digest_many, matches_one_message_code_in_every_length_class)
{
	std::mt19937 rng(20);
	const size_t lens[] = {0, 1, 3, 52, 55, 56, 57, 63, 64, 65, 119, 120,
	    121, 127, 128, 129, 700, 1024, 2047, 4096 + 60};
	const size_t slens[] = {0, 4, 8, 55, 64};
	for (size_t len : lens) {
		for (size_t slen : slens) {
			for (int count = 1; count <= 17; count++)
				expect_same_as_one(rng, count, len, slen);
		}
	}
}

TEST(digest_many, matches_one_message_code_over_random_lengths)
{
	std::mt19937 rng(100000);
	for (size_t len = 0; len <= 300; len++)
		expect_same_as_one(rng, 1 + int(rng() % 12), len, rng() % 9);
	for (int round = 0; round < 60; round++) {
		size_t len = rng() % 100001;
		expect_same_as_one(rng, 1 + int(rng() % 10), len, rng() % 9);
	}
	expect_same_as_one(rng, 9, 100000, 4);
}

TEST(digest_many, lanes_follow_the_vector_level)
{
	EXPECT_EQ(digest_many_lanes(0), 1);
	EXPECT_GE(digest_many_lanes(2), digest_many_lanes(1));
#if defined(__x86_64__) && defined(__GNUC__)
	if (__builtin_cpu_supports("avx2")) {
		EXPECT_EQ(digest_many_lanes(1), 8);
	}
#endif
}
