#include "wire/charset.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

// An open conversion, closed at the end of the test.
struct conv {
	iconv_t ic;
	conv(const char *to, const char *from) : ic(iconv_open(to, from)) {}
	~conv() { iconv_close(ic); }
};

static struct xbuf
input(const std::string &s)
{
	return {const_cast<char *>(s.data()), 0, s.size(), XBUF_SIZE_UNKNOWN};
}

TEST(iconvbufs, converts_plain_buffers_and_leaves_what_it_cannot)
{
	conv to_utf8("UTF-8", "ISO-8859-1"), from_utf8("ISO-8859-1", "UTF-8");
	conv utf8_check("UTF-8", "UTF-8");
	const int BAD = ICB_INCLUDE_BAD, CUT = ICB_INCLUDE_INCOMPLETE;
	struct {
		iconv_t ic;
		std::string in;
		int flags;
		int ret, err;
		std::string out;
		size_t left; // input bytes not consumed
	} cases[] = {
	    // A four-letter name ending in an accented letter: five bytes.
	    {to_utf8.ic, "caf\xe9", 0, 0, 0, "caf\xc3\xa9", 0},
	    {from_utf8.ic, "caf\xc3\xa9", 0, 0, 0, "caf\xe9", 0},
	    // A byte invalid in the source set stops the conversion there,
	    // or is copied as it is.
	    {utf8_check.ic, "a\xff" "b", 0, -1, EILSEQ, "a", 2},
	    {utf8_check.ic, "a\xff" "b", BAD, 0, 0, "a\xff" "b", 0},
	    // A character the target set lacks is bad input too.
	    {from_utf8.ic, "\xe2\x82\xac!", 0, -1, EILSEQ, "", 4},
	    {from_utf8.ic, "\xe2\x82\xac!", BAD, 0, 0, "\xe2\x82\xac!", 0},
	    // A character cut off at the end waits for the next call.
	    {utf8_check.ic, "ab\xc3", 0, -1, EINVAL, "ab", 1},
	    {utf8_check.ic, "ab\xc3", BAD, -1, EINVAL, "ab", 1},
	    {utf8_check.ic, "ab\xc3", CUT, 0, 0, "ab\xc3", 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(&c - cases);
		struct xbuf in = input(c.in);
		char store[64];
		struct xbuf out = {store, 0, 0, sizeof store};
		errno = 0;
		EXPECT_EQ(iconvbufs(c.ic, &in, &out, c.flags | ICB_INIT),
		    c.ret);
		if (c.ret < 0) {
			EXPECT_EQ(errno, c.err);
		}
		EXPECT_EQ(std::string(store, out.len), c.out);
		EXPECT_EQ(in.len, c.left);
		EXPECT_EQ(in.pos, c.in.size() - c.left);
	}
}

TEST(iconvbufs, resumes_a_cut_character_with_the_next_piece)
{
	conv utf8_check("UTF-8", "UTF-8");
	std::string whole = "x\xc3\xa9y";
	char store[16];
	struct xbuf out = {store, 0, 0, sizeof store};
	struct xbuf in = input(whole);
	in.len = 2; // "x" and the first byte of the e-acute
	EXPECT_EQ(iconvbufs(utf8_check.ic, &in, &out, ICB_INIT), -1);
	EXPECT_EQ(in.len, 1u);
	in.len += 2;
	EXPECT_EQ(iconvbufs(utf8_check.ic, &in, &out, 0), 0);
	EXPECT_EQ(std::string(store, out.len), whole);
}

TEST(iconvbufs, plain_output_keeps_a_byte_free_or_grows)
{
	conv to_utf8("UTF-8", "ISO-8859-1");
	std::string latin(600, '\xe9'); // 1200 bytes in UTF-8
	std::string want;
	for (size_t i = 0; i < latin.size(); i++)
		want += "\xc3\xa9";

	// Fixed: what fits less one byte, then E2BIG; a full one fails at
	// once without touching the input.
	char small[6];
	struct xbuf out = {small, 0, 0, sizeof small};
	struct xbuf in = input(latin);
	errno = 0;
	EXPECT_EQ(iconvbufs(to_utf8.ic, &in, &out, ICB_INIT), -1);
	EXPECT_EQ(errno, E2BIG);
	EXPECT_EQ(out.len, 4u);
	EXPECT_EQ(in.len, latin.size() - 2);
	out.len = 5;
	struct xbuf in2 = input(latin);
	EXPECT_EQ(iconvbufs(to_utf8.ic, &in2, &out, 0), -1);
	EXPECT_EQ(in2.len, latin.size());

	// Growable from nothing: 2 * 600 rounded to 1024 bytes, then more.
	struct xbuf grown = {};
	struct xbuf in3 = input(latin);
	EXPECT_EQ(iconvbufs(to_utf8.ic, &in3, &grown,
	    ICB_EXPAND_OUT | ICB_INIT), 0);
	EXPECT_EQ(std::string(grown.buf, grown.len), want);
	EXPECT_EQ(grown.size, 2048u);
	EXPECT_EQ(in3.len, 0u);
	free_xbuf(&grown);
}

TEST(iconvbufs, ring_output_wraps_at_its_logical_end)
{
	conv to_utf8("UTF-8", "ISO-8859-1");
	struct {
		size_t pos, len;   // the ring's valid bytes before the call
		std::string in;
		int ret;
		size_t size_after; // logical size after the call
		size_t len_after;
	} cases[] = {
	    // 5 free bytes at the end: two letters fit, the rest wraps
	    // and the logical end is cut by the byte left over.
	    {100, 151, std::string(4, '\xe9'), 0, 255, 159},
	    // Nothing in front to wrap into: stops with E2BIG.
	    {1, 250, std::string(4, '\xe9'), -1, 256, 254},
	    // Starting at 0, one byte before the end stays free.
	    {0, 250, std::string(4, '\xe9'), -1, 256, 254},
	    // Free space already in front of the valid bytes.
	    {200, 100, std::string(4, '\xe9'), 0, 256, 108},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(&c - cases);
		struct xbuf ring;
		alloc_xbuf(&ring, 256);
		memset(ring.buf, '-', 256);
		ring.pos = c.pos;
		ring.len = c.len;
		struct xbuf in = input(c.in);
		EXPECT_EQ(iconvbufs(to_utf8.ic, &in, &ring,
		    ICB_CIRCULAR_OUT | ICB_INIT), c.ret);
		EXPECT_EQ(ring.size, c.size_after);
		EXPECT_EQ(ring.len, c.len_after);
		// The bytes written read back in ring order.
		size_t produced = c.len_after - c.len;
		std::string got;
		size_t p = (c.pos + c.len) % 256;
		for (size_t i = 0; i < produced; i++) {
			got += ring.buf[p];
			if (++p == ring.size)
				p = 0;
		}
		std::string want;
		for (size_t i = 0; i < produced / 2; i++)
			want += "\xc3\xa9";
		EXPECT_EQ(got, want);
		free_xbuf(&ring);
	}
}

TEST(iconv_string, terminates_or_fails)
{
	conv to_utf8("UTF-8", "ISO-8859-1");
	char out[6];
	EXPECT_EQ(iconv_string(to_utf8.ic, "caf\xe9", 4, out, sizeof out), 5);
	EXPECT_STREQ(out, "caf\xc3\xa9");
	errno = 0;
	EXPECT_EQ(iconv_string(to_utf8.ic, "cafe\xe9", 5, out, sizeof out), -1);
	EXPECT_EQ(errno, E2BIG);
}

TEST(iconv_local_part, picks_this_sides_name)
{
	struct {
		const char *opt;
		bool server;
		const char *want; // null: the locale's set
	} cases[] = {
	    {"ISO-8859-1,UTF-8", false, "ISO-8859-1"},
	    {"ISO-8859-1,UTF-8", true, "UTF-8"},
	    {"latin1", false, "latin1"},
	    {"latin1", true, "latin1"},
	    {".", false, nullptr},
	    {"", true, nullptr},
	    {",utf8", false, nullptr},
	    {"utf8,", true, nullptr},
	    {"utf8,.", true, nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(&c - cases);
		char buf[32];
		const char *got = iconv_local_part(c.opt, c.server, buf,
		    sizeof buf);
		if (!c.want) {
			EXPECT_EQ(got, nullptr);
		} else {
			EXPECT_STREQ(got, c.want);
		}
	}
	char tiny[4];
	EXPECT_EQ(iconv_local_part("latin1", false, tiny, sizeof tiny),
	    nullptr);
}

TEST(setup_iconv, opens_the_three_handles_as_asked)
{
	struct iconv_setup s = {};
	s.iconv_opt = "ISO-8859-1,UTF-8";
	s.role = "client";
	setup_iconv_with(&s);
	ASSERT_NE(ic_send, ICONV_NONE);
	ASSERT_NE(ic_recv, ICONV_NONE);
	EXPECT_NE(ic_chck, ICONV_NONE);
	char out[8];
	EXPECT_EQ(iconv_string(ic_send, "\xe9", 1, out, sizeof out), 2);
	EXPECT_EQ(iconv_string(ic_recv, "\xc3\xa9", 2, out, sizeof out), 1);

	s.am_server = true; // the server takes "UTF-8" and checks nothing
	setup_iconv_with(&s);
	EXPECT_EQ(ic_chck, ICONV_NONE);
	EXPECT_EQ(iconv_string(ic_send, "\xc3\xa9", 2, out, sizeof out), 2);

	s = {};
	s.allow_8bit = true;
	setup_iconv_with(&s);
	EXPECT_EQ(ic_send, ICONV_NONE);
	EXPECT_EQ(ic_recv, ICONV_NONE);
	EXPECT_EQ(ic_chck, ICONV_NONE);

	s.iconv_opt = "NO-SUCH-SET";
	EXPECT_EXIT(setup_iconv_with(&s), ::testing::ExitedWithCode(4),
	    "iconv_open\\(\"UTF-8\", \"NO-SUCH-SET\"\\) failed");
}
