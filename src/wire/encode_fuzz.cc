// Every decoder of the wire encodings on arbitrary bytes: none may read
// past its input, and whatever decodes must encode and decode back to the
// same value.
#include "wire/encode.h"

#include <cstdlib>
#include <cstring>

static void
must(bool cond)
{
	if (!cond)
		abort();
}

// Decoding consumed no more than there was, and nothing on refusal.
static void
check_consumed(std::span<const uint8_t> before, std::span<const uint8_t> after,
    int r, size_t max_len)
{
	if (r != WIRE_OK) {
		must(after.size() == before.size());
		return;
	}
	must(after.size() < before.size());
	must(before.size() - after.size() <= max_len);
}

static void
fuzz_varint(std::span<const uint8_t> in)
{
	std::span<const uint8_t> s = in;
	int32_t v;
	int r = get_varint(s, &v);
	check_consumed(in, s, r, MAX_VARINT_LEN);
	if (r != WIRE_OK)
		return;
	uint8_t out[MAX_VARINT_LEN];
	size_t n = put_varint(out, v);
	std::span<const uint8_t> back(out, n);
	int32_t w;
	must(get_varint(back, &w) == WIRE_OK && w == v && back.empty());
}

static void
fuzz_varlong(std::span<const uint8_t> in, int m)
{
	std::span<const uint8_t> s = in;
	int64_t v;
	int r = get_varlong(s, m, &v);
	check_consumed(in, s, r, MAX_VARLONG_LEN);
	if (r != WIRE_OK)
		return;
	must(in.size() - s.size() >= size_t(m));
	uint8_t out[MAX_VARLONG_LEN];
	size_t n = put_varlong(out, v, m);
	if (n == 0) {
		must(m < 3); // only a small minimum can refuse a value
		return;
	}
	std::span<const uint8_t> back(out, n);
	int64_t w;
	must(get_varlong(back, m, &w) == WIRE_OK && w == v && back.empty());
}

static void
fuzz_fixed(std::span<const uint8_t> in)
{
	std::span<const uint8_t> s = in;
	int64_t l;
	int r = get_longint(s, &l);
	check_consumed(in, s, r, MAX_LONGINT_LEN);
	if (r == WIRE_OK) {
		uint8_t out[MAX_LONGINT_LEN];
		size_t n = put_longint(out, l);
		std::span<const uint8_t> back(out, n);
		int64_t w;
		must(get_longint(back, &w) == WIRE_OK && w == l);
	}
	s = in;
	size_t len;
	r = get_vstring_len(s, &len);
	check_consumed(in, s, r, MAX_VSTRING_HDR_LEN);
	if (r == WIRE_OK)
		must(len <= size_t(MAX_VSTRING));
	s = in;
	uint16_t sh;
	r = get_shortint(s, &sh);
	check_consumed(in, s, r, 2);
}

// A run of indexes decodes against one history; written again against a
// fresh one they read back the same.
static void
fuzz_ndx(std::span<const uint8_t> in)
{
	struct ndx_history rh = NDX_HISTORY_INIT;
	struct ndx_history wh = NDX_HISTORY_INIT, rh2 = NDX_HISTORY_INIT;
	std::span<const uint8_t> s = in;
	for (int i = 0; i < 64; i++) {
		std::span<const uint8_t> before = s;
		int32_t ndx;
		int r = get_ndx(s, &rh, &ndx);
		check_consumed(before, s, r, MAX_NDX_LEN);
		if (r != WIRE_OK)
			return;
		must(ndx_encoded_len(before.data(), before.size()) ==
		    before.size() - s.size());
		uint8_t out[MAX_NDX_LEN];
		size_t n = put_ndx(out, &wh, ndx);
		if (n == 0) {
			must(ndx == INT32_MIN);
			return;
		}
		std::span<const uint8_t> back(out, n);
		int32_t w;
		must(get_ndx(back, &rh2, &w) == WIRE_OK && w == ndx);
	}
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::span<const uint8_t> in(data, size);
	fuzz_varint(in);
	for (int m = 1; m <= 8; m++)
		fuzz_varlong(in, m);
	fuzz_fixed(in);
	fuzz_ndx(in);
	(void)is_old_d_option_error(reinterpret_cast<const char *>(data),
	    size);

	// Values taken from the input encode at their thresholds too.
	if (size >= 9) {
		int64_t x;
		memcpy(&x, data + 1, 8);
		int m = 3 + data[0] % 6;
		uint8_t out[MAX_VARLONG_LEN];
		size_t n = put_varlong(out, x, m);
		must(n >= size_t(m));
		std::span<const uint8_t> back(out, n);
		int64_t w;
		must(get_varlong(back, m, &w) == WIRE_OK && w == x);
	}
	return 0;
}
