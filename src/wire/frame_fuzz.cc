// A framed stream from arbitrary bytes, split as the engine splits it:
// headers, the verdict for every kind of reader, payloads within the
// input, and the payload values the handlers take.
#include "wire/encode.h"

#include <cstdlib>

static void
must(bool cond)
{
	if (!cond)
		abort();
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::span<const uint8_t> in(data, size);
	while (in.size() >= FRAME_HEADER_LEN) {
		int code;
		uint32_t len;
		get_frame_header(in.data(), &code, &len);
		must(len <= MAX_FRAME_LEN);
		must(code >= -MPLEX_BASE && code <= 255 - MPLEX_BASE);
		in = in.subspan(FRAME_HEADER_LEN);

		bool any_ok = false;
		for (unsigned who = 0; who < 4; who++) {
			msg_verdict v = msg_check(code, len, who);
			if (v != msg_verdict::ok)
				continue;
			any_ok = true;
			// What a reader takes, it can hold.
			if (code != MSG_DATA)
				must(len < MAX_TEXT_MSG);
		}
		if (!any_ok)
			break; // every reader ends the run here
		size_t take = len < in.size() ? len : in.size();
		std::span<const uint8_t> payload = in.subspan(0, take);
		if (len == 4 && take == 4) {
			int32_t x;
			must(get_int(payload, &x) == WIRE_OK);
			must(payload.empty());
		}
		if (code == MSG_ERROR_XFER) {
			(void)is_old_d_option_error(
			    reinterpret_cast<const char *>(in.data()), take);
		}
		in = in.subspan(take);
	}
	return 0;
}
