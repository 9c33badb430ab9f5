// Fuzzes the reading of a signature from a peer (header bounds, blocks)
// and the matcher working with whatever signature passes.
//
// Byte 0: the protocol (20 to 40); byte 1: bit 0 appending, bit 1 the
// redo pass's strong-sum length, bit 2 in-place matching; then the
// signature; the bytes after it are the file matched against it.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "delta/fileio.h"
#include "delta/match.h"
#include "delta/sums.h"
#include "delta/token.h"
#include "opts/options.h"

static void
discard(struct byte_sink *, const char *, size_t)
{
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *p, size_t n)
{
	if (n < 2)
		return 0;
	int32_t protocol = 20 + p[0] % 21;
	int append = p[1] & 1;
	int32_t csum_len = p[1] & 2 ? SUM_LENGTH : SHORT_SUM_LENGTH;
	struct byte_source in = buffer_source({p + 2, n - 2});
	enum sum_head_fault fault;
	const struct proto pr = {.protocol = protocol};
	const struct sum_opts o = {.csum_len = csum_len, .append = append != 0};
	struct sum_head *s = receive_sums_from(&in, &pr, &o, &fault);
	if (fault == SUM_HEAD_OK && sum_head_check(s, protocol) != SUM_HEAD_OK)
		abort(); // the reader let through what the check refuses
	if (fault == SUM_HEAD_OK && !append && s->count > 0) {
		protocol_version = protocol;
		updating_basis_file = p[1] >> 2 & 1;
		const char *data = reinterpret_cast<const char *>(in.p);
		int64_t len = int64_t(in.left);
		int32_t window = s->blength > MAX_MAP_SIZE / 3 ? 3 * s->blength
		    : MAX_MAP_SIZE;
		struct map_view *map = len ? map_buffer(data, len, len, window,
		    s->blength) : nullptr;
		struct token_writer tw = {};
		tw.out = {discard, -1, nullptr};
		const struct match_opts mo = {};
		match_sums_to(&tw, &negotiated, &mo, s, map, len);
		token_writer_free(&tw);
		if (map)
			unmap_file(map);
		updating_basis_file = 0;
	}
	free_sums(s);
	return 0;
}
