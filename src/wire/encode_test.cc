/*
 * Pins the wire encodings to exact bytes and checks that the decoders undo them. Most tests walk a
 * table: a value is encoded and compared with the expected bytes, then those bytes are decoded and
 * must give the value back. Truncated or malformed input must be refused with the span and the
 * output left as they were. Rows stand alone except in the first index test, where a history runs
 * from step to step and reordering the steps changes the expected bytes. ASSERT guards the calls
 * whose result later lines depend on; EXPECT lets the remaining checks run.
 */
#include "wire/encode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

using bytes = std::vector<uint8_t>;

// Every proper prefix of an encoding is short and consumes nothing.
template <typename T, typename F>
static void
expect_short_prefixes(const bytes &whole, F decode)
{
	// The count starts at 0, so empty input must be short too, and stops before the full size,
	// which would decode. The decoder takes the span by reference, so the size check catches one
	// that advances before it knows the value is complete.
	for (size_t n = 0; n < whole.size(); n++) {
		std::span<const uint8_t> in(whole.data(), n);
		T v{};
		EXPECT_EQ(decode(in, &v), WIRE_SHORT) << "prefix " << n;
		EXPECT_EQ(in.size(), n) << "prefix " << n;
		EXPECT_EQ(v, T{}) << "prefix " << n;
	}
}

// An extra byte takes one bit from the lead and adds eight, so lengths 1 to 4 hold 7, 14, 21 and
// 28 bits. 16383 fills 14 bits as BF FF; 16384 needs a third byte and becomes C0, then 00 40 with
// the low byte first. From 2^28 on, four whole bytes follow F0.
TEST(varint, exact_bytes_at_every_length_threshold)
{
	struct {
		int32_t x;
		bytes b;
	} cases[] = {
	    {0, {0x00}},
	    {1, {0x01}},
	    {127, {0x7F}},
	    {128, {0x80, 0x80}},
	    {255, {0x80, 0xFF}},
	    {16383, {0xBF, 0xFF}},
	    {16384, {0xC0, 0x00, 0x40}},
	    {(1 << 21) - 1, {0xDF, 0xFF, 0xFF}},
	    {1 << 21, {0xE0, 0x00, 0x00, 0x20}},
	    {(1 << 28) - 1, {0xEF, 0xFF, 0xFF, 0xFF}},
	    {1 << 28, {0xF0, 0x00, 0x00, 0x00, 0x10}},
	    {INT32_MAX, {0xF0, 0xFF, 0xFF, 0xFF, 0x7F}},
	    {-1, {0xF0, 0xFF, 0xFF, 0xFF, 0xFF}},
	    {-2, {0xF0, 0xFE, 0xFF, 0xFF, 0xFF}},
	    {INT32_MIN, {0xF0, 0x00, 0x00, 0x00, 0x80}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.x);
		uint8_t out[MAX_VARINT_LEN];
		size_t n = put_varint(out, c.x);
		EXPECT_EQ(bytes(out, out + n), c.b);

		bytes more = c.b;
		more.push_back(0x55); // the next field stays unread
		std::span<const uint8_t> in(more);
		int32_t v = 0;
		ASSERT_EQ(get_varint(in, &v), WIRE_OK);
		EXPECT_EQ(v, c.x);
		EXPECT_EQ(in.size(), 1u);
		expect_short_prefixes<int32_t>(c.b, get_varint);
	}
}

TEST(varint, lead_bytes_announcing_more_than_four_extra_bytes_overflow)
{
	// Nine bytes are more than any lead can announce (at most 6 extra), so a short result cannot
	// hide an overflow or a success here.
	for (int lead = 0; lead < 256; lead++) {
		bytes b(9, 0);
		b[0] = uint8_t(lead);
		std::span<const uint8_t> in(b);
		// A nonzero start value shows whether a refused decode wrote to its output; the zero bytes
		// after the lead could not produce 7 by accident.
		int32_t v = 7;
		int r = get_varint(in, &v);
		if (lead >= 0xF8) {
			EXPECT_EQ(r, WIRE_OVERFLOW) << lead;
			EXPECT_EQ(in.size(), 9u);
			EXPECT_EQ(v, 7);
			// Refused from the lead byte alone, before the
			// announced bytes are asked for.
			std::span<const uint8_t> one(b.data(), 1);
			EXPECT_EQ(get_varint(one, &v), WIRE_OVERFLOW);
		} else {
			EXPECT_EQ(r, WIRE_OK) << lead;
			int extra = varint_extra(uint8_t(lead));
			EXPECT_EQ(in.size(), 9u - 1 - extra);
		}
	}
}

// Both ends of a range are checked, since the count changes just there. It stops at 6: FC has six
// leading one-bits and FF has eight, yet both give 6.
TEST(varint, extra_byte_count_of_every_lead_range)
{
	struct {
		uint8_t lo, hi;
		int extra;
	} ranges[] = {
	    {0x00, 0x7F, 0}, {0x80, 0xBF, 1}, {0xC0, 0xDF, 2},
	    {0xE0, 0xEF, 3}, {0xF0, 0xF7, 4}, {0xF8, 0xFB, 5},
	    {0xFC, 0xFF, 6},
	};
	for (const auto &r : ranges) {
		EXPECT_EQ(varint_extra(r.lo), r.extra) << int(r.lo);
		EXPECT_EQ(varint_extra(r.hi), r.extra) << int(r.hi);
	}
}

// The length a stream reader fetches is the length the decoder takes, for
// every lead byte and minimum; 0 exactly where the decoder overflows.
TEST(var_len, agrees_with_the_decoders_for_every_lead)
{
	for (int lead = 0; lead < 256; lead++) {
		SCOPED_TRACE(lead);
		// Sixteen bytes exceed the longest encoding (9), so the decoders can only succeed or
		// overflow, and a length of 0 can be compared with overflow in both directions.
		bytes b(16, 0);
		b[0] = uint8_t(lead);
		std::span<const uint8_t> in(b);
		int32_t v;
		enum wire_fault r = get_varint(in, &v);
		size_t len = varint_len(uint8_t(lead));
		EXPECT_EQ(len == 0, r == WIRE_OVERFLOW);
		if (r == WIRE_OK) {
			EXPECT_EQ(len, b.size() - in.size());
		}
		// Minimums 0 and 9 lie just outside the valid 1..8; there both functions must refuse
		// whatever the lead is.
		for (int m = 0; m <= 9; m++) {
			SCOPED_TRACE(m);
			std::span<const uint8_t> lin(b);
			int64_t x;
			r = get_varlong(lin, m, &x);
			len = varlong_len(uint8_t(lead), m);
			EXPECT_EQ(len == 0, r == WIRE_OVERFLOW);
			if (r == WIRE_OK) {
				EXPECT_EQ(len, b.size() - lin.size());
			}
		}
	}
}

// The top byte moves into the lead when it fits beside the count bits. With m = 3, 2^24 has top
// byte 01, so the lead is 80 | 01 = 81 and three bytes follow. 2^30 has top byte 40, too big for
// the six bits left after one count bit and its zero, so the lead becomes C0 and all four bytes
// follow.
TEST(varlong, exact_bytes_for_each_minimum)
{
	struct {
		int m;
		int64_t x;
		bytes b;
	} cases[] = {
	    {3, 0, {0x00, 0x00, 0x00}},
	    {3, 5, {0x00, 0x05, 0x00}},
	    {3, (1 << 23) - 1, {0x7F, 0xFF, 0xFF}},
	    {3, 1 << 23, {0x80, 0x00, 0x00, 0x80}},
	    {3, 1 << 24, {0x81, 0x00, 0x00, 0x00}},
	    {3, 1 << 30, {0xC0, 0x00, 0x00, 0x00, 0x40}},
	    {3, (int64_t(1) << 56) - 1,
		{0xF8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
	    {3, (int64_t(1) << 58) - 1,
		{0xFB, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
	    // The top byte no longer fits beside the lead bits: 9 bytes.
	    {3, int64_t(1) << 58,
		{0xFC, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04}},
	    {3, INT64_MAX,
		{0xFC, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
	    {3, -1, {0xFC, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
	    {3, INT64_MIN,
		{0xFC, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80}},
	    {4, 5, {0x00, 0x05, 0x00, 0x00}},
	    {4, int64_t(1) << 31, {0x80, 0x00, 0x00, 0x00, 0x80}},
	    {8, 1, {0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
	    {8, -1, {0x80, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
	    {1, 0x7F, {0x7F}},
	    {1, int64_t(1) << 40, {0xF9, 0x00, 0x00, 0x00, 0x00, 0x00}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "m=" << c.m << " x=" << c.x);
		uint8_t out[MAX_VARLONG_LEN];
		size_t n = put_varlong(out, c.x, c.m);
		EXPECT_EQ(bytes(out, out + n), c.b);

		std::span<const uint8_t> in(c.b);
		int64_t v = 0;
		ASSERT_EQ(get_varlong(in, c.m, &v), WIRE_OK);
		EXPECT_EQ(v, c.x);
		EXPECT_TRUE(in.empty());
		// The helper calls its decoder with a span and an output only, so the lambda supplies this
		// row's minimum; decoding with another minimum would expect a different length.
		expect_short_prefixes<int64_t>(c.b,
		    [&](std::span<const uint8_t> &s, int64_t *x) {
			    return get_varlong(s, c.m, x);
		    });
	}
}

TEST(varlong, refusals_of_the_writer_and_the_reader)
{
	uint8_t out[MAX_VARLONG_LEN] = {};
	// A minimum of 1 or 2 cannot count the lead bits a value with one of
	// its top bytes set needs; the writer refuses instead of writing
	// what no reader decodes.
	EXPECT_EQ(put_varlong(out, int64_t(1) << 56, 1), 0u);
	// Six extra bytes are the most a lead can count, which with m = 2 gives 8 bytes in all. The
	// top byte 40 does not fit in the lead, so 2^62 would need 9 bytes, or seven extra.
	EXPECT_EQ(put_varlong(out, int64_t(1) << 62, 2), 0u);
	EXPECT_EQ(put_varlong(out, 5, 0), 0u);
	EXPECT_EQ(put_varlong(out, 5, 9), 0u);
	// The buffer began as zeros, so lead bits written by a refused call for one of the large
	// values would show here.
	EXPECT_EQ(out[0], 0);

	struct {
		int m;
		uint8_t lead;
		int r;
	} leads[] = {
	    {3, 0xFC, WIRE_OK},       // 3 + 6 = 9
	    {4, 0xF8, WIRE_OK},       // 4 + 5 = 9
	    {4, 0xFC, WIRE_OVERFLOW}, // 10
	    {8, 0x80, WIRE_OK},
	    {8, 0xC0, WIRE_OVERFLOW},
	    {0, 0x00, WIRE_OVERFLOW},
	    {9, 0x00, WIRE_OVERFLOW},
	};
	for (const auto &c : leads) {
		// Twelve bytes cover the 9-byte maximum, so the result depends on the minimum and the
		// lead, not on missing input.
		bytes b(12, 0);
		b[0] = c.lead;
		std::span<const uint8_t> in(b);
		int64_t v = 0;
		EXPECT_EQ(get_varlong(in, c.m, &v), c.r)
		    << "m=" << c.m << " lead=" << int(c.lead);
	}
}

TEST(varint, round_trip_around_every_power_of_two)
{
	std::vector<int64_t> values;
	for (int bit = 0; bit < 64; bit++) {
		// Unsigned arithmetic keeps the edges defined: at bit 63 the sums and negations wrap
		// modulo 2^64, where signed ones would overflow.
		uint64_t p = uint64_t(1) << bit;
		// Adding all one-bits subtracts 1, so bit 3 gives 7, 8 and 9, and their negations follow
		// from 0 - v.
		for (uint64_t d : {~uint64_t(0), uint64_t(0), uint64_t(1)}) {
			uint64_t v = p + d;
			values.push_back(int64_t(v));
			values.push_back(int64_t(0 - v));
		}
	}
	// The fixed seed gives the same values on each run, so a failure can be repeated.
	std::mt19937_64 rng(31);
	// The random shift spreads the values over all bit lengths; unshifted 64-bit numbers would
	// nearly all need the longest forms.
	for (int i = 0; i < 2000; i++)
		values.push_back(int64_t(rng() >> (rng() % 64)));
	for (int64_t x : values) {
		uint8_t out[MAX_VARLONG_LEN];
		// Keeps the low 32 bits, so 2^40 is tested as 0 here and at full width in the varlong loop
		// below.
		int32_t x32 = int32_t(x);
		size_t n = put_varint(out, x32);
		std::span<const uint8_t> in(out, n);
		int32_t v32;
		// This must stop the test on failure, because v32 has no initial value and is compared
		// next.
		ASSERT_EQ(get_varint(in, &v32), WIRE_OK) << x32;
		EXPECT_EQ(v32, x32);
		EXPECT_TRUE(in.empty());
		// Four bytes hold 28 bits, so the fifth is needed from 2^28 on. Negative values have the
		// top bit set and need it as well.
		EXPECT_EQ(n == 5, x32 < 0 || x32 >= 1 << 28) << x32;
		// Starts at 3 because minimums 1 and 2 refuse some of these values; from 3 up, any 64-bit
		// value has an encoding.
		for (int m = 3; m <= 8; m++) {
			n = put_varlong(out, x, m);
			ASSERT_GE(n, size_t(m));
			std::span<const uint8_t> lin(out, n);
			int64_t v;
			ASSERT_EQ(get_varlong(lin, m, &v), WIRE_OK) << x;
			EXPECT_EQ(v, x) << "m=" << m;
			EXPECT_TRUE(lin.empty());
		}
	}
}

// FF FF FF FF marks the long form, so -1 cannot be sent in four bytes: it becomes the marker and
// eight more FF bytes. 2^31 is the first positive value to take 12 bytes.
TEST(longint, four_bytes_only_for_non_negative_32_bit_values)
{
	struct {
		int64_t x;
		bytes b;
	} cases[] = {
	    {0, {0, 0, 0, 0}},
	    {INT32_MAX, {0xFF, 0xFF, 0xFF, 0x7F}},
	    {int64_t(INT32_MAX) + 1,
		{0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x80, 0, 0, 0, 0}},
	    {-1, bytes(12, 0xFF)},
	    {INT64_MIN, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0x80}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.x);
		uint8_t out[MAX_LONGINT_LEN];
		size_t n = put_longint(out, c.x);
		EXPECT_EQ(bytes(out, out + n), c.b);
		std::span<const uint8_t> in(c.b);
		int64_t v = 0;
		ASSERT_EQ(get_longint(in, &v), WIRE_OK);
		EXPECT_EQ(v, c.x);
		EXPECT_TRUE(in.empty());
		// For the 12-byte rows this includes the prefix that ends right after the marker, which
		// must count as short and not as a 4-byte -1.
		expect_short_prefixes<int64_t>(c.b, get_longint);
	}
}

TEST(fixed_width, little_endian_and_every_short_prefix)
{
	uint8_t out[4];
	ASSERT_EQ(put_int(out, -2), 4u);
	EXPECT_EQ(bytes(out, out + 4), (bytes{0xFE, 0xFF, 0xFF, 0xFF}));
	ASSERT_EQ(put_shortint(out, 0xABCD), 2u);
	EXPECT_EQ(bytes(out, out + 2), (bytes{0xCD, 0xAB}));

	bytes b{0x78, 0x56, 0x34, 0x12};
	std::span<const uint8_t> in(b);
	int32_t v;
	ASSERT_EQ(get_int(in, &v), WIRE_OK);
	EXPECT_EQ(v, 0x12345678);
	expect_short_prefixes<int32_t>(b, get_int);
	// Only the prefixes of these two bytes are decoded, so their values do not matter.
	expect_short_prefixes<uint16_t>(bytes{1, 2}, get_shortint);
}

// Unlike the integers, the two-byte form puts the high byte first: 256 is 0x0100, giving 80 | 01 =
// 81, then 00.
TEST(vstring, length_prefix_at_its_boundaries)
{
	struct {
		size_t len;
		bytes b;
	} cases[] = {
	    {0, {0x00}},         {127, {0x7F}},       {128, {0x80, 0x80}},
	    {255, {0x80, 0xFF}}, {256, {0x81, 0x00}}, {32767, {0xFF, 0xFF}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.len);
		uint8_t out[MAX_VSTRING_HDR_LEN];
		size_t n = put_vstring_len(out, c.len);
		EXPECT_EQ(bytes(out, out + n), c.b);
		std::span<const uint8_t> in(c.b);
		// Larger than any length the prefix can carry, so an output that was never written cannot
		// pass, even in the row for length 0.
		size_t v = 99999;
		ASSERT_EQ(get_vstring_len(in, &v), WIRE_OK);
		EXPECT_EQ(v, c.len);
		expect_short_prefixes<size_t>(c.b, get_vstring_len);
	}
	uint8_t out[2] = {};
	// 32768 has high byte 80, the very bit that marks the two-byte form, so it has no encoding.
	EXPECT_EQ(put_vstring_len(out, 32768), 0u);
	EXPECT_EQ(out[0], 0);
}

TEST(ndx, sequences_across_done_and_list_offsets)
{
	struct step {
		int32_t ndx;
		bytes b;
	};
	// Expected bytes depend on the steps before. After 2, 300 differs by 298 = 0x12A and gives FE
	// 01 2A. Going back to 5 is a negative difference, so the number itself is sent. Negative
	// indexes use their own history: -2 differs from 1 by 1, then -101 from 2 by 99 = 0x63.
	std::vector<step> steps = {
	    {0, {0x01}}, // the positive history starts at -1
	    {1, {0x01}},
	    {2, {0x01}},
	    {NDX_DONE, {0x00}}, // leaves both histories alone
	    {300, {0xFE, 0x01, 0x2A}},
	    {5, {0xFE, 0x80, 0x05, 0x00, 0x00}}, // backwards: full number
	    {5, {0xFE, 0x00, 0x00}},             // difference 0
	    {258, {0xFD}},                       // 253: the last single byte
	    {512, {0xFE, 0x00, 0xFE}},           // 254
	    {512 + 32767, {0xFE, 0x7F, 0xFF}},
	    {512 + 32767 + 32768, {0xFE, 0x80, 0xFF, 0x01, 0x01}},
	    {NDX_FLIST_EOF, {0xFF, 0x01}}, // negative history starts at 1
	    {NDX_FLIST_OFFSET, {0xFF, 0x63}},
	    {NDX_FLIST_OFFSET - 1, {0xFF, 0x01}},
	    {NDX_FLIST_OFFSET - 1000, {0xFF, 0xFE, 0x03, 0xE7}},
	    {NDX_DONE, {0x00}},
	    {NDX_DEL_STATS, {0xFF, 0xFE, 0x80, 0x03, 0x00, 0x00}},
	    {NDX_FLIST_EOF, {0xFF, 0xFE, 0x80, 0x02, 0x00, 0x00}},
	    {INT32_MAX, {0xFE, 0xFF, 0xFF, 0xFF, 0xFF}},
	    {0, {0xFE, 0x80, 0x00, 0x00, 0x00}},
	};
	// Writer and reader keep separate histories, as two peers would; they agree only if both are
	// updated alike.
	struct ndx_history wh = NDX_HISTORY_INIT, rh = NDX_HISTORY_INIT;
	bytes stream;
	for (const auto &s : steps) {
		SCOPED_TRACE(s.ndx);
		uint8_t out[MAX_NDX_LEN];
		size_t n = put_ndx(out, &wh, s.ndx);
		EXPECT_EQ(bytes(out, out + n), s.b);
		stream.insert(stream.end(), out, out + n);

		// A refused decode must not move the history, or the complete decode below would add its
		// difference to the wrong base.
		struct ndx_history before = rh;
		for (size_t k = 0; k < s.b.size(); k++) {
			std::span<const uint8_t> in(s.b.data(), k);
			int32_t v = 42;
			EXPECT_EQ(get_ndx(in, &rh, &v), WIRE_SHORT) << k;
			EXPECT_EQ(v, 42);
			EXPECT_EQ(in.size(), k);
			EXPECT_EQ(rh.prev_positive, before.prev_positive);
			EXPECT_EQ(rh.prev_negative, before.prev_negative);
			// Must be strictly more than k, because a reader stops fetching once it has that many
			// bytes. In FF FE 03 E7 the total is settled only by the third byte, whose clear high
			// bit means one more byte and not three.
			EXPECT_GT(ndx_encoded_len(s.b.data(), k), k);
		}
		EXPECT_EQ(ndx_encoded_len(s.b.data(), s.b.size()), s.b.size());
		std::span<const uint8_t> in(s.b);
		int32_t v = 42;
		ASSERT_EQ(get_ndx(in, &rh, &v), WIRE_OK);
		EXPECT_EQ(v, s.ndx);
		EXPECT_TRUE(in.empty());
	}

	// The concatenation reads back with a fresh history, which is how a
	// peer sees it.
	struct ndx_history h2 = NDX_HISTORY_INIT;
	// Codes have no separators, so a decode that takes one byte too many or too few throws off the
	// indexes after it.
	std::span<const uint8_t> in(stream);
	for (const auto &s : steps) {
		int32_t v;
		ASSERT_EQ(get_ndx(in, &h2, &v), WIRE_OK);
		EXPECT_EQ(v, s.ndx);
	}
	EXPECT_TRUE(in.empty());
}

TEST(ndx, peer_bytes_that_no_writer_produces_decode_without_overflow)
{
	// The histories are set directly to reach the edges. FF 00 adds 0 to the negative history 7
	// and gives -7; a writer would send that difference as FE 00 00. INT32_MAX + 32767 wraps to
	// INT32_MIN + 32766.
	struct {
		bytes b;
		int32_t prev_pos, prev_neg;
		int32_t ndx;
	} cases[] = {
	    // After FF only the very first byte could mean NDX_DONE.
	    {{0xFF, 0x00}, -1, 7, -7},
	    // A difference past INT32_MAX wraps instead of overflowing.
	    {{0xFE, 0x7F, 0xFF}, INT32_MAX, 1, INT32_MIN + 32766},
	    {{0xFF, 0x01}, -1, INT32_MAX, INT32_MIN},
	};
	for (const auto &c : cases) {
		struct ndx_history h = {c.prev_pos, c.prev_neg};
		std::span<const uint8_t> in(c.b);
		int32_t v;
		ASSERT_EQ(get_ndx(in, &h, &v), WIRE_OK);
		EXPECT_EQ(v, c.ndx);
	}
	uint8_t out[MAX_NDX_LEN] = {};
	struct ndx_history h = NDX_HISTORY_INIT;
	// Negative indexes are coded by their negation, and 2^31 does not fit in 32 bits.
	EXPECT_EQ(put_ndx(out, &h, INT32_MIN), 0u);
	EXPECT_EQ(h.prev_negative, 1);
}

TEST(frame, header_bytes_and_codes)
{
	// The last byte is the code plus 7: 86 + 7 = 93 = 0x5D, and 102 + 7 = 109 = 0x6D. The length
	// fills the three bytes before it, low byte first.
	struct {
		int code;
		uint32_t len;
		bytes b;
	} cases[] = {
	    {MSG_DATA, 0, {0x00, 0x00, 0x00, 0x07}},
	    {MSG_INFO, 5, {0x05, 0x00, 0x00, 0x09}},
	    {MSG_ERROR_EXIT, 4, {0x04, 0x00, 0x00, 0x5D}},
	    {MSG_DATA, MAX_FRAME_LEN, {0xFF, 0xFF, 0xFF, 0x07}},
	    {MSG_NO_SEND, 0x123456, {0x56, 0x34, 0x12, 0x6D}},
	};
	for (const auto &c : cases) {
		uint8_t out[FRAME_HEADER_LEN];
		put_frame_header(out, c.code, c.len);
		EXPECT_EQ(bytes(out, out + 4), c.b);
		int code;
		uint32_t len;
		get_frame_header(c.b.data(), &code, &len);
		EXPECT_EQ(code, c.code);
		EXPECT_EQ(len, c.len);
	}
	int code;
	uint32_t len;
	const uint8_t low[4] = {1, 0, 0, 0x03};
	get_frame_header(low, &code, &len);
	EXPECT_EQ(code, -4); // a high byte below 7 is no code at all
}

TEST(frame, which_messages_each_reader_takes)
{
	using enum msg_verdict;
	// A plain server has neither bit set. The bits combine, and a client that is also the
	// generator is still refused MSG_IO_TIMEOUT.
	constexpr unsigned GEN = MSGW_GENERATOR, CLI = MSGW_CLIENT, SRV = 0;
	// Some rows fix which check wins. MSG_ERROR_UTF8 of 5120 bytes overflows for the generator but
	// is invalid for the client, which may not get it at any length. MSG_DELETED of that size is
	// invalid, not an overflow. Codes -7 and 248 are the ends of what a header byte can give.
	struct {
		int code;
		uint32_t len;
		unsigned who;
		msg_verdict v;
	} cases[] = {
	    {MSG_DATA, 0, SRV, ok}, // a keep-alive
	    {MSG_DATA, MAX_FRAME_LEN, CLI, ok},
	    {MSG_INFO, 5119, CLI, ok},
	    {MSG_INFO, 5120, CLI, overflow},
	    {MSG_ERROR_XFER, 0, SRV, ok},
	    {MSG_WARNING, MAX_FRAME_LEN, GEN, overflow},
	    {MSG_ERROR_SOCKET, 10, GEN, ok},
	    {MSG_ERROR_SOCKET, 10, SRV, invalid},
	    {MSG_LOG, 10, CLI, invalid},
	    {MSG_ERROR_UTF8, 5120, GEN, overflow},
	    {MSG_ERROR_UTF8, 5120, CLI, invalid},
	    {MSG_REDO, 4, GEN, ok},
	    {MSG_REDO, 4, CLI, invalid},
	    {MSG_REDO, 5, GEN, invalid},
	    {MSG_STATS, 8, GEN, ok},
	    {MSG_STATS, 4, GEN, invalid},
	    {MSG_IO_ERROR, 4, SRV, ok},
	    {MSG_IO_ERROR, 3, SRV, invalid},
	    {MSG_IO_TIMEOUT, 4, CLI, ok},
	    {MSG_IO_TIMEOUT, 4, SRV, invalid},
	    {MSG_IO_TIMEOUT, 4, CLI | GEN, invalid},
	    {MSG_NOOP, 0, SRV, ok},
	    {MSG_NOOP, 1, SRV, invalid},
	    {MSG_ERROR_EXIT, 0, CLI, ok},
	    {MSG_ERROR_EXIT, 4, SRV, ok},
	    {MSG_ERROR_EXIT, 2, SRV, invalid},
	    {MSG_SUCCESS, 4, GEN, ok},
	    {MSG_SUCCESS, 0, CLI, invalid},
	    {MSG_DELETED, 5119, CLI, ok},
	    {MSG_DELETED, 5120, CLI, invalid},
	    {MSG_NO_SEND, 4, SRV, ok},
	    {11, 0, SRV, unexpected},
	    {-7, 0, GEN, unexpected},
	    {248, 0, CLI, unexpected},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(msg_check(c.code, c.len, c.who), c.v)
		    << "code=" << c.code << " len=" << c.len
		    << " who=" << c.who;
	}
}

TEST(frame, old_d_option_complaint)
{
	// The first two rows show that a newline after the complaint is optional. The refused ones
	// include letters without a d, a letter outside the old set, a second dash where a letter
	// belongs, and texts that end too early.
	struct {
		const char *text;
		bool hint;
	} cases[] = {
	    {"dulvo: on remote machine: -vlogDtprd: unknown option\n", true},
	    {"dulvo: on remote machine: -d: unknown option", true},
	    // The scan stops at e: what follows is the -e value.
	    {"dulvo: on remote machine: -de.Lsfx: unknown option", true},
	    {"dulvo: on remote machine: -vlr: unknown option", false},
	    {"dulvo: on remote machine: -dj: unknown option", false},
	    {"dulvo: on remote machine: --delete: unknown option", false},
	    {"dulvo: on remote machine: -d: bad option", false},
	    {"dulvo: on remote machine: -d", false},
	    {"dulvo: on remote machine: -", false},
	    {"dulvo: error", false},
	};
	// The length leaves out the terminating NUL, as message payloads carry none, so the scan has
	// to stop by length.
	for (const auto &c : cases)
		EXPECT_EQ(is_old_d_option_error(c.text, strlen(c.text)), c.hint)
		    << c.text;
}
