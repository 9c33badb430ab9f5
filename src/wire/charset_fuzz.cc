// iconvbufs over peer bytes: a header byte picks the conversion, the flags
// and where a 256-byte ring's valid bytes lie; the rest is the input.  The
// conversion must stay inside its buffers, keep the ring's bytes in
// front of the output untouched and account for every input byte.
#include "wire/charset.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

static void
must(bool cond)
{
	if (!cond)
		abort();
}

static iconv_t
conversion(unsigned which)
{
	static iconv_t ics[3] = {iconv_open("UTF-8", "ISO-8859-1"),
	    iconv_open("ISO-8859-1", "UTF-8"), iconv_open("UTF-8", "UTF-8")};
	return ics[which % 3];
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 3)
		return 0;
	iconv_t ic = conversion(data[0] & 3);
	int flags = ((data[0] >> 2) & (ICB_INCLUDE_BAD |
	    ICB_INCLUDE_INCOMPLETE | ICB_EXPAND_OUT | ICB_CIRCULAR_OUT)) |
	    ICB_INIT;
	bool ring = flags & ICB_CIRCULAR_OUT;
	size_t pos = data[1], len = data[2];
	data += 3;
	size_t n = size - 3;

	struct xbuf in = {reinterpret_cast<char *>(const_cast<uint8_t *>(
	    data)), 0, n, XBUF_SIZE_UNKNOWN};
	struct xbuf out;
	alloc_xbuf(&out, 256);
	memset(out.buf, 0x5a, 256);
	if (ring) {
		out.pos = pos;
		out.len = len;
	} else
		out.len = len < 255 ? len : 255;
	size_t len_before = out.len;
	int r = iconvbufs(ic, &in, &out, flags);
	must(in.pos + in.len == n);
	must(r == 0 ? in.len == 0 : in.len > 0 || n == 0);
	must(out.len >= len_before);
	if (ring) {
		must(out.len <= out.size && out.size <= 256);
		// The valid bytes that were there are never overwritten.
		for (size_t i = 0; i < len_before; i++) {
			size_t p = (pos + i) % 256;
			must(out.buf[p] == 0x5a);
		}
	} else
		must(out.len < out.size);
	free_xbuf(&out);
	return 0;
}
