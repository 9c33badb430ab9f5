// Fuzzes the token stream decoder with arbitrary streams, and the
// encoder and decoder together with arbitrary sequences of calls.
//
// Byte 0: bit 0 deflated or simple, bit 1 round trip or decode only;
// bytes 1-2: the signature's block count; the rest: the stream, or the
// data and calls of the round trip.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "delta/fileio.h"
#include "delta/token.h"

static std::string
mark(char c, long v)
{
	std::string s(1, c);
	s += std::to_string(v);
	return s;
}

// Decodes up to four files; returns what was seen, as the tests do.  The
// reader is kept between runs, as a receiver keeps it between files
// (its streams are reset, not made anew, which also keeps runs fast).
static std::string
decode(int compress, const uint8_t *p, size_t n, int32_t nblocks)
{
	static struct token_reader tr = {};
	tr.in = buffer_source({p, n});
	tr.compress = compress;
	tr.state = token_state::initial;
	tr.residue = 0;
	std::string v;
	for (int files = 0, tokens = 0; files < 4 && tokens < 4096;
	    tokens++) {
		int32_t r;
		const char *data;
		if (token_read(&tr, nblocks, &r, &data) != TOKEN_OK) {
			v += '!';
			break;
		}
		if (r > 0) {
			if (r > AVAIL_OUT_SIZE)
				abort();
			v.append(data, size_t(r));
		} else if (r < 0) {
			if (-(int64_t(r) + 1) >= nblocks)
				abort(); // an index the decoder must refuse
			v += mark('#', -(r + 1));
		} else {
			v += '$';
			files++;
		}
	}
	return v;
}

// Calls taken from the input: a literal length and a token each.
static void
round_trip(int compress, const uint8_t *p, size_t n)
{
	if (n < 8)
		return;
	size_t ncalls = p[0] % 32;
	const uint8_t *data = p + 1 + 3 * ncalls;
	if (data > p + n)
		return;
	size_t dlen = size_t(p + n - data);

	std::vector<uint8_t> out;
	static struct token_writer tw = {};
	tw.started = false; // a new file, as after an end token
	tw.out = buffer_sink(&out);
	tw.compress = compress;
	tw.level = p[1] % 11 - 1;
	struct map_view *map = map_buffer(
	    reinterpret_cast<const char *>(data), int64_t(dlen), int64_t(dlen),
	    4096, 0);
	std::string want;
	int64_t off = 0;
	for (size_t c = 0; c < ncalls; c++) {
		const uint8_t *q = p + 1 + 3 * c;
		int32_t len = int32_t(q[0] | q[1] << 8);
		if (off + len > int64_t(dlen))
			len = int32_t(dlen - off);
		int32_t t = q[2] >= 250 ? -2 : q[2];
		send_token_to(&tw, t, map, off, len, 0);
		want.append(reinterpret_cast<const char *>(data) + off,
		    size_t(len));
		if (t >= 0)
			want += mark('#', t);
		off += len;
	}
	send_token_to(&tw, -1, map, off, int32_t(dlen - off), 0);
	want.append(reinterpret_cast<const char *>(data) + off, dlen - off);
	want += '$';
	unmap_file(map);
	if (decode(compress, out.data(), out.size(), 256).substr(0,
	    want.size()) != want)
		abort();
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *p, size_t n)
{
	if (n < 3)
		return 0;
	int compress = p[0] & 1 ? 2 : 0;
	int32_t nblocks = p[1] | p[2] << 8;
	if (p[0] & 2)
		round_trip(compress, p + 3, n - 3);
	else
		(void)decode(compress, p + 3, n - 3, nblocks);
	return 0;
}
