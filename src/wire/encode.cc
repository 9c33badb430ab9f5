// The wire encodings as pure code.
#include "wire/encode.h"

#include <bit>
#include <cstring>
#include <string_view>

#include "lib/le32.h"

// ---- fixed width -----------------------------------------------------------

size_t
put_shortint(uint8_t *out, uint16_t x)
{
	out[0] = uint8_t(x);
	out[1] = uint8_t(x >> 8);
	return 2;
}

size_t
put_int(uint8_t *out, int32_t x)
{
	put_le32(out, uint32_t(x));
	return 4;
}

// Values from 0 to INT32_MAX take four bytes. Everything else, negatives included, takes twelve: a
// marker of four 0xFF bytes, then the low and the high half. The short form can't be mistaken for
// the marker because its top bit is clear.
size_t
put_longint(uint8_t *out, int64_t x)
{
	if (x >= 0 && x <= INT32_MAX)
		return put_int(out, int32_t(x));
	put_le32(out, 0xFFFFFFFFu);
	put_le32(out + 4, uint32_t(uint64_t(x)));
	put_le32(out + 8, uint32_t(uint64_t(x) >> 32));
	return 12;
}

// Like the other readers here, it moves the span and stores the value only on WIRE_OK. After a
// fault the caller still holds the same bytes and can try again with more.
enum wire_fault
get_shortint(std::span<const uint8_t> &in, uint16_t *x)
{
	if (in.size() < 2)
		return WIRE_SHORT;
	*x = uint16_t(in[0] | in[1] << 8);
	in = in.subspan(2);
	return WIRE_OK;
}

enum wire_fault
get_int(std::span<const uint8_t> &in, int32_t *x)
{
	if (in.size() < 4)
		return WIRE_SHORT;
	*x = int32_t(get_le32(in.data()));
	in = in.subspan(4);
	return WIRE_OK;
}

enum wire_fault
get_longint(std::span<const uint8_t> &in, int64_t *x)
{
	if (in.size() < 4)
		return WIRE_SHORT;
	uint32_t lo = get_le32(in.data());
	// A short value is sign-extended, so 0xFFFFFFFE reads as -2, although put_longint writes
	// negatives in the long form.
	if (lo != 0xFFFFFFFFu) {
		*x = int32_t(lo);
		in = in.subspan(4);
		return WIRE_OK;
	}
	if (in.size() < 12)
		return WIRE_SHORT;
	uint64_t v = get_le32(in.data() + 4) | uint64_t(get_le32(in.data() + 8)) << 32;
	*x = int64_t(v);
	in = in.subspan(12);
	return WIRE_OK;
}

// ---- variable length -------------------------------------------------------

int
varint_extra(uint8_t lead)
{
	// The leading one-bits count the extra bytes: 0xC5 is 11000101 and announces two. Leads from
	// 0xFC up all mean six.
	int ones = std::countl_one(lead);
	return ones > 6 ? 6 : ones;
}

// m bytes, then the extra ones the lead announces, at most max_total.
static size_t
var_len(uint8_t lead, int m, int max_total)
{
	int total = m + varint_extra(lead);
	// 0 marks a lead that announces more than the type can hold; get_var reports it as
	// WIRE_OVERFLOW.
	return total > max_total ? 0 : size_t(total);
}

size_t
varint_len(uint8_t lead)
{
	return var_len(lead, 1, int(MAX_VARINT_LEN));
}

size_t
varlong_len(uint8_t lead, int min_bytes)
{
	if (min_bytes < 1 || min_bytes > 8)
		return 0;
	return var_len(lead, min_bytes, int(MAX_VARLONG_LEN));
}

// The shared writer of varint and varlong over the 8 little-endian bytes
// of x.  k is the index of the highest non-zero byte, at least m; j = k - m
// one-bits in the lead byte leave 7 - j bits for byte k.
static size_t
put_var(uint8_t *out, uint64_t x, int m)
{
	uint8_t b[8];
	for (int i = 0; i < 8; i++)
		b[i] = uint8_t(x >> (8 * i));
	// k ends as the number of bytes kept, at least m, so the highest one kept is b[k - 1].
	int k = 8;
	while (k > m && b[k - 1] == 0)
		k--;
	int j = k - m;
	unsigned bit = 1u << (7 - j);
	// The top byte fits beside the length bits. For the varint 300, 0x012C, k is 2, j is 1 and bit
	// is 0x40; 1 is below that, so the result is 0x81 0x2C.
	if (b[k - 1] < bit) {
		if (j > 6)
			return 0;
		out[0] = uint8_t((0x100 - 2 * bit) | b[k - 1]);
		memcpy(out + 1, b, k - 1);
		return k;
	}
	// The top byte needs a place of its own, which costs one more announced byte, and six is the
	// limit. The varint 200 has j = 0 and bit = 0x80, so it becomes 0x80 0xC8. With m of 3 or
	// more, j is at most 5 and every 64-bit value fits.
	if (j + 1 > 6)
		return 0;
	out[0] = uint8_t(0x100 - bit);
	memcpy(out + 1, b, k);
	return k + 1;
}

size_t
put_varint(uint8_t *out, int32_t x)
{
	// Going through uint32_t keeps a negative number from being widened to eight bytes: -1 is 0xF0
	// and four 0xFF bytes.
	return put_var(out, uint32_t(x), 1);
}

// The reader must pass the same min_bytes, since the encoding does not record it. With 3, the
// value 1 is written as 0x00 0x01 0x00. A result of 0 means nothing was written.
size_t
put_varlong(uint8_t *out, int64_t x, int min_bytes)
{
	if (min_bytes < 1 || min_bytes > 8)
		return 0;
	return put_var(out, uint64_t(x), min_bytes);
}

// The shared reader: m bytes (the lead byte and b1 .. b(m-1)), then the e
// extra bytes the lead announces, then the lead's remaining low bits as
// the next byte.  Bytes beyond the value's width are dropped.
static enum wire_fault
get_var(std::span<const uint8_t> &in, int m, int max_total, uint64_t *x)
{
	if (in.size() < size_t(m))
		return WIRE_SHORT;
	uint8_t lead = in[0];
	size_t total = var_len(lead, m, max_total);
	if (total == 0)
		return WIRE_OVERFLOW;
	if (in.size() < total)
		return WIRE_SHORT;
	int e = int(total) - m;
	uint8_t b[9] = {};
	memcpy(b, in.data() + 1, m - 1 + e);
	// The lead's low bits are the value's top byte. For 0x81 0x2C, e is 1, b[0] is 0x2C and b[1]
	// is 0x81 & 0x7F = 1, which gives 300.
	b[m - 1 + e] = uint8_t(lead & (0xFF >> e));
	uint64_t v = 0;
	for (int i = 0; i < 8; i++)
		v |= uint64_t(b[i]) << (8 * i);
	*x = v;
	in = in.subspan(m + e);
	return WIRE_OK;
}

enum wire_fault
get_varint(std::span<const uint8_t> &in, int32_t *x)
{
	uint64_t v;
	enum wire_fault r = get_var(in, 1, int(MAX_VARINT_LEN), &v);
	if (r == WIRE_OK)
		*x = int32_t(uint32_t(v));
	return r;
}

enum wire_fault
get_varlong(std::span<const uint8_t> &in, int min_bytes, int64_t *x)
{
	if (min_bytes < 1 || min_bytes > 8)
		return WIRE_OVERFLOW;
	uint64_t v;
	enum wire_fault r = get_var(in, min_bytes, int(MAX_VARLONG_LEN), &v);
	if (r == WIRE_OK)
		*x = int64_t(v);
	return r;
}

size_t
put_vstring_len(uint8_t *out, size_t len)
{
	if (len > size_t(MAX_VSTRING))
		return 0;
	if (len < 0x80) {
		out[0] = uint8_t(len);
		return 1;
	}
	// The high bit marks the two-byte form, leaving 15 bits for the length, high part first: 200
	// becomes 0x80 0xC8.
	out[0] = uint8_t(len >> 8 | 0x80);
	out[1] = uint8_t(len);
	return 2;
}

enum wire_fault
get_vstring_len(std::span<const uint8_t> &in, size_t *len)
{
	if (in.empty())
		return WIRE_SHORT;
	if (!(in[0] & 0x80)) {
		*len = in[0];
		in = in.subspan(1);
		return WIRE_OK;
	}
	if (in.size() < 2)
		return WIRE_SHORT;
	*len = size_t(in[0] & 0x7F) << 8 | in[1];
	in = in.subspan(2);
	return WIRE_OK;
}

// ---- file indexes ----------------------------------------------------------

// n against history *prev.  Unsigned arithmetic: every difference of two
// 32-bit indexes is representable in 64 bits, and no sign overflow occurs.
static size_t
put_ndx_num(uint8_t *out, int32_t *prev, uint32_t n)
{
	int64_t diff = int64_t(n) - *prev;
	*prev = int32_t(n);
	// A single byte covers differences 1 to 253. 0 would read as NDX_DONE, and 0xFE and 0xFF are
	// prefixes, so a repeated index goes out as 0xFE 0 0.
	if (diff > 0 && diff < 0xFE) {
		out[0] = uint8_t(diff);
		return 1;
	}
	out[0] = 0xFE;
	// Going backwards or jumping too far sends the number itself, its top bit flagging this form:
	// 0x01020304 becomes 0xFE 0x81 0x04 0x03 0x02. From 10 to 310 the difference 300 still fits
	// the shorter 0xFE 0x01 0x2C.
	if (diff < 0 || diff > 0x7FFF) {
		out[1] = uint8_t(n >> 24 | 0x80);
		out[2] = uint8_t(n);
		out[3] = uint8_t(n >> 8);
		out[4] = uint8_t(n >> 16);
		return 5;
	}
	out[1] = uint8_t(diff >> 8);
	out[2] = uint8_t(diff);
	return 3;
}

size_t
put_ndx(uint8_t *out, struct ndx_history *h, int32_t ndx)
{
	if (ndx == NDX_DONE) {
		out[0] = 0;
		return 1;
	}
	// Its negation does not fit in 32 bits.
	if (ndx == INT32_MIN)
		return 0;
	if (ndx >= 0)
		return put_ndx_num(out, &h->prev_positive, uint32_t(ndx));
	// Negative indexes keep a history of their own, stored as magnitudes, so they don't disturb
	// the differences between positive ones.
	out[0] = 0xFF;
	return 1 + put_ndx_num(out + 1, &h->prev_negative, uint32_t(-ndx));
}

// When the bytes at hand can't settle the length, the result is larger than have. A lone 0xFE
// gives 3, which may become 5 once the next byte is seen.
size_t
ndx_encoded_len(const uint8_t *p, size_t have)
{
	if (have == 0)
		return 1;
	if (p[0] == 0)
		return 1;
	size_t off = p[0] == 0xFF ? 1 : 0;
	if (have <= off)
		return off + 1;
	if (p[off] != 0xFE)
		return off + 1;
	if (have < off + 2)
		return off + 3;
	return off + (p[off + 1] & 0x80 ? 5 : 3);
}

enum wire_fault
get_ndx(std::span<const uint8_t> &in, struct ndx_history *h, int32_t *ndx)
{
	// Given every available byte, the length is either final or beyond
	// what is there.
	size_t need = ndx_encoded_len(in.data(), in.size());
	if (need > in.size())
		return WIRE_SHORT;
	const uint8_t *p = in.data();
	if (p[0] == 0) {
		*ndx = NDX_DONE;
		in = in.subspan(1);
		return WIRE_OK;
	}
	bool neg = p[0] == 0xFF;
	int32_t *prev = neg ? &h->prev_negative : &h->prev_positive;
	if (neg)
		p++;
	uint32_t num;
	if (p[0] != 0xFE)
		num = uint32_t(*prev) + p[0];
	else if (p[1] & 0x80)
		num = uint32_t(p[1] & 0x7F) << 24 | p[2] | uint32_t(p[3]) << 8 |
		    uint32_t(p[4]) << 16;
	else
		num = uint32_t(*prev) + (uint32_t(p[1]) << 8 | p[2]);
	*prev = int32_t(num);
	*ndx = int32_t(neg ? 0u - num : num);
	in = in.subspan(need);
	return WIRE_OK;
}

// ---- frames and messages ---------------------------------------------------

void
put_frame_header(uint8_t *out, int code, uint32_t len)
{
	// The top byte carries the code, offset by MPLEX_BASE. A len above MAX_FRAME_LEN is cut by the
	// mask without notice, so callers must stay within it.
	uint32_t tag = uint32_t(MPLEX_BASE + code) << 24;
	put_le32(out, tag | (len & MAX_FRAME_LEN));
}

void
get_frame_header(const uint8_t *in, int *code, uint32_t *len)
{
	uint32_t v = get_le32(in);
	*code = int(v >> 24) - MPLEX_BASE;
	*len = v & MAX_FRAME_LEN;
}

// Judges a message by its code, its length and who is receiving or sending as described by the who
// bits, before the payload is looked at.
msg_verdict
msg_check(int code, uint32_t len, unsigned who)
{
	using enum msg_verdict;
	bool gen = who & MSGW_GENERATOR;

	switch (code) {
	case MSG_DATA:
		return ok;
	case MSG_ERROR_SOCKET:
	case MSG_LOG:
	case MSG_CLIENT:
	case MSG_ERROR_UTF8:
		if (!gen)
			return invalid;
		[[fallthrough]];
	case MSG_ERROR_XFER:
	case MSG_INFO:
	case MSG_ERROR:
	case MSG_WARNING:
		// Exactly MAX_TEXT_MSG is already too long.
		return len >= MAX_TEXT_MSG ? overflow : ok;
	case MSG_REDO:
		return gen && len == 4 ? ok : invalid;
	case MSG_STATS:
		return gen && len == 8 ? ok : invalid;
	case MSG_IO_ERROR:
	case MSG_SUCCESS:
	case MSG_NO_SEND:
		return len == 4 ? ok : invalid;
	case MSG_IO_TIMEOUT:
		return len == 4 && (who & MSGW_CLIENT) && !gen ? ok : invalid;
	case MSG_NOOP:
		return len == 0 ? ok : invalid;
	case MSG_ERROR_EXIT:
		return len == 0 || len == 4 ? ok : invalid;
	case MSG_DELETED:
		return len < MAX_TEXT_MSG ? ok : invalid;
	default:
		return unexpected;
	}
}

bool
is_old_d_option_error(const char *text, size_t len)
{
	static constexpr std::string_view lead = "dulvo: on remote machine: -";
	static constexpr std::string_view tail = ": unknown option";
	static constexpr std::string_view old_opts =
	    "BCDHIKLPRSTWabceghlnopqrtuvxz";
	std::string_view msg(text, len);

	// The size test must come before the index. A second dash means a long option, which is not
	// the case sought.
	if (!msg.starts_with(lead) || msg.size() == lead.size() ||
	    msg[lead.size()] == '-')
		return false;
	// The search starts behind the lead, which contains colons itself.
	size_t colon = msg.find(':', lead.size());
	if (colon == msg.npos || !msg.substr(colon).starts_with(tail))
		return false;
	bool saw_d = false;
	// Looks for a d among the option letters and gives up at a letter outside old_opts. An e ends
	// the scan because what follows is its value: "vde.isfx" matches, "vre.isfx" does not.
	for (size_t i = lead.size(); i < colon; i++) {
		char c = msg[i];
		if (c == 'd')
			saw_d = true;
		else if (c == 'e')
			break;
		else if (old_opts.find(c) == old_opts.npos)
			return false;
	}
	return saw_d;
}
