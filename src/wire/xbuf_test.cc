#include "wire/xbuf.h"

#include <gtest/gtest.h>

#include <string>

// A 256-byte ring holding len bytes from pos, filled with a known pattern.
static struct xbuf
ring_at(size_t pos, size_t len)
{
	struct xbuf x;
	alloc_xbuf(&x, 256);
	for (size_t i = 0; i < 256; i++)
		x.buf[i] = char('a' + i % 26);
	x.pos = pos;
	x.len = len;
	return x;
}

TEST(ring, header_goes_to_position_zero_when_the_tail_is_too_short)
{
	struct {
		size_t pos, len;
		size_t hdr, cut, size;
	} cases[] = {
	    {0, 0, 0, 0, 256},
	    {100, 152, 252, 0, 256}, // exactly 4 bytes left: no cut
	    {100, 153, 0, 3, 253},
	    {100, 155, 0, 1, 255},
	    {100, 156, 0, 0, 256}, // ends at the physical end
	    {200, 100, 44, 0, 256}, // already wrapped
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.pos << "+" << c.len);
		struct xbuf x = ring_at(c.pos, c.len);
		size_t cut = 99;
		EXPECT_EQ(ring_header_pos(&x, &cut), c.hdr);
		EXPECT_EQ(cut, c.cut);
		EXPECT_EQ(x.size, c.size);
		EXPECT_EQ(x.len, c.len);
		EXPECT_EQ(ring_full_size(&x), 256u);
		free_xbuf(&x);
	}
}

TEST(ring, a_cut_lasts_until_the_valid_bytes_wrap)
{
	struct xbuf x = ring_at(100, 154); // 2 bytes left at the end
	size_t cut;
	ASSERT_EQ(ring_header_pos(&x, &cut), 0u);
	ASSERT_EQ(x.size, 254u);
	x.len += 4; // the header
	ring_append(&x, "0123456789", 10);
	EXPECT_EQ(std::string(x.buf, 14).substr(4), "0123456789");
	EXPECT_EQ(x.len, 168u);

	EXPECT_EQ(ring_advance(&x, 150), 0u); // not yet at the end
	EXPECT_EQ(x.size, 254u);
	EXPECT_EQ(ring_advance(&x, 4), 2u); // wraps: the cut is undone
	EXPECT_EQ(x.size, 256u);
	EXPECT_EQ(x.pos, 0u);

	char out[14];
	ring_take(&x, out, 14);
	EXPECT_EQ(std::string(out + 4, 10), "0123456789");
	EXPECT_EQ(x.len, 0u);
	EXPECT_EQ(x.pos, 0u);
	free_xbuf(&x);
}

TEST(ring, append_and_take_split_at_the_end)
{
	struct xbuf x = ring_at(250, 0);
	ring_append(&x, "ABCDEFGHIJ", 10);
	EXPECT_EQ(std::string(x.buf + 250, 6), "ABCDEF");
	EXPECT_EQ(std::string(x.buf, 4), "GHIJ");
	char out[10];
	ring_take(&x, out, 7);
	EXPECT_EQ(std::string(out, 7), "ABCDEFG");
	EXPECT_EQ(x.pos, 1u);
	ring_take(&x, out, 3);
	EXPECT_EQ(std::string(out, 3), "HIJ");
	EXPECT_EQ(x.pos, 0u); // emptied: starts over
	free_xbuf(&x);
}
