// The ring operations against a plain model: arbitrary sequences of
// appends, takes, header placements and writes, including the cut of the
// logical size at the physical end.
#include "wire/xbuf.h"

#include <cstdint>
#include <cstdlib>
#include <deque>

static void
must(bool cond)
{
	if (!cond)
		abort();
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	struct xbuf x;
	alloc_xbuf(&x, 512);
	std::deque<char> model;
	char tmp[512];
	char fill = 0;

	for (size_t i = 0; i + 1 < size; i += 2) {
		size_t arg = data[i + 1] | (size_t(data[i] & 0x1) << 8);
		size_t room = x.size - x.len;
		switch (data[i] >> 6) {
		case 0: // append, keeping 7 bytes free as the engine does
			if (room < 7)
				break;
			arg %= room - 6;
			for (size_t k = 0; k < arg; k++)
				tmp[k] = fill++;
			ring_append(&x, tmp, arg);
			model.insert(model.end(), tmp, tmp + arg);
			break;
		case 1: // take
			arg = x.len ? arg % (x.len + 1) : 0;
			ring_take(&x, tmp, arg);
			for (size_t k = 0; k < arg; k++) {
				must(tmp[k] == model.front());
				model.pop_front();
			}
			break;
		case 2: { // a header behind the valid bytes
			if (room < 7)
				break;
			size_t cut;
			size_t pos = ring_header_pos(&x, &cut);
			must(cut <= 3);
			must(pos + 4 <= x.size);
			// It lies in the free part, clear of the valid bytes.
			size_t end = (x.pos + x.len) % (x.size + cut);
			must(cut ? pos == 0 : pos == end % x.size);
			for (int k = 0; k < 4; k++)
				x.buf[pos + k] = fill++;
			x.len += 4;
			for (int k = 0; k < 4; k++)
				model.push_back(char(fill - 4 + k));
			break;
		}
		default: { // a write: never past the logical end
			size_t n = x.size - x.pos;
			if (x.len < n)
				n = x.len;
			n = n ? arg % (n + 1) : 0;
			for (size_t k = 0; k < n; k++) {
				must(x.buf[x.pos + k] == model.front());
				model.pop_front();
			}
			(void)ring_advance(&x, n);
			if (x.len == 0) {
				x.pos = 0;
				(void)ring_restore_size(&x);
			}
			break;
		}
		}
		must(x.len == model.size());
		must(x.len <= x.size && x.pos < x.size);
		must(ring_full_size(&x) == 512);
	}
	free_xbuf(&x);
	return 0;
}
