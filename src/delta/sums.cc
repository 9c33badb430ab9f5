// Block signatures: sizes, generation, and the checked reading of a
// signature from a peer.
#include "delta/sums.h"

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "delta/checksum.h"
#include "delta/fileio.h"
#include "lib/alloc.h"
#include "lib/base.h"
#include "opts/log.h"
#include "opts/options.h"

constexpr int32_t BLOCKSUM_BIAS = 10;

// The largest multiple of 8 whose square does not exceed len, searched
// from about its square root down, within [BLOCK_SIZE, the maximum].
static int32_t
sqrt_block_length(int64_t len, int32_t protocol)
{
	int32_t max_blength = max_block_length(protocol);
	int64_t c = 1;

	for (int64_t l = len; l >>= 2;)
		c <<= 1;
	// Peers take this power of two as a 32-bit signed value.
	int32_t c32 = int32_t(uint32_t(uint64_t(c)));
	if (c32 < 0 || c32 >= max_blength)
		return max_blength;

	int32_t blength = 0;
	do {
		blength |= c32;
		if (len < int64_t(blength) * blength)
			blength &= ~c32;
		c32 >>= 1;
	} while (c32 >= 8);
	return blength > BLOCK_SIZE ? blength : BLOCK_SIZE;
}

// Strong-sum bytes: enough that a false match over the whole file stays
// unlikely, growing with log2 of the length and shrinking with the
// block length.
static int32_t
strong_sum_length(int64_t len, int32_t blength, int32_t protocol,
    int32_t csum_len)
{
	if (protocol < 27)
		return csum_len;
	if (csum_len == SUM_LENGTH)
		return SUM_LENGTH;

	int32_t b = BLOCKSUM_BIAS;
	for (int64_t l = len; l >>= 1;)
		b += 2;
	for (int32_t c = blength; (c >>= 1) && b; b--) {
	}
	int32_t s2length = (b - 24) / 8;
	if (s2length < csum_len)
		s2length = csum_len;
	return s2length > SUM_LENGTH ? SUM_LENGTH : s2length;
}

void
sum_sizes(struct sum_head *sum, int64_t len, int32_t protocol,
    int32_t csum_len, int64_t block_len)
{
	if (len < 0) {
		sum->count = -1;
		return;
	}

	int32_t blength;
	if (block_len > 0 && block_len <= INT32_MAX)
		blength = int32_t(block_len);
	else if (len <= int64_t(BLOCK_SIZE) * BLOCK_SIZE)
		blength = BLOCK_SIZE;
	else
		blength = sqrt_block_length(len, protocol);

	sum->flength = len;
	sum->blength = blength;
	sum->s2length = strong_sum_length(len, blength, protocol, csum_len);
	sum->remainder = int32_t(len % blength);
	int64_t count = len / blength + (sum->remainder != 0);
	sum->count = count > INT32_MAX ? -1 : int32_t(count);
}

// ---- reading a signature -------------------------------------------------

static enum sum_head_fault
check_count(const struct sum_head *sum)
{
	return sum->count < 0 ? SUM_HEAD_COUNT : SUM_HEAD_OK;
}

static enum sum_head_fault
check_blength(const struct sum_head *sum, int32_t protocol)
{
	if (sum->blength < 0 || sum->blength > max_block_length(protocol))
		return SUM_HEAD_BLENGTH;
	if (sum->blength == 0 && sum->count > 0)
		return SUM_HEAD_BLENGTH;
	return SUM_HEAD_OK;
}

static enum sum_head_fault
check_s2length(const struct sum_head *sum)
{
	return sum->s2length < 0 || sum->s2length > SUM_LENGTH
	    ? SUM_HEAD_S2LENGTH : SUM_HEAD_OK;
}

static enum sum_head_fault
check_remainder(const struct sum_head *sum)
{
	return sum->remainder < 0 || sum->remainder > sum->blength
	    ? SUM_HEAD_REMAINDER : SUM_HEAD_OK;
}

enum sum_head_fault
sum_head_check(const struct sum_head *sum, int32_t protocol)
{
	enum sum_head_fault f;
	if ((f = check_count(sum)) || (f = check_blength(sum, protocol)) ||
	    (f = check_s2length(sum)) || (f = check_remainder(sum)))
		return f;
	return SUM_HEAD_OK;
}

enum sum_head_fault
read_sum_head_from(struct byte_source *in, const struct proto *p,
    const struct sum_opts *o, struct sum_head *sum)
{
	int32_t protocol = p->protocol;
	enum sum_head_fault f;

	// Each field is judged as soon as it is read, so a bad header ends
	// the transfer without waiting for the rest of it.
	if (!source_int(in, &sum->count))
		return SUM_HEAD_SHORT;
	if ((f = check_count(sum)))
		return f;
	if (!source_int(in, &sum->blength))
		return SUM_HEAD_SHORT;
	if ((f = check_blength(sum, protocol)))
		return f;
	if (protocol < 27)
		sum->s2length = o->csum_len;
	else if (!source_int(in, &sum->s2length))
		return SUM_HEAD_SHORT;
	if ((f = check_s2length(sum)))
		return f;
	if (!source_int(in, &sum->remainder))
		return SUM_HEAD_SHORT;
	return check_remainder(sum);
}

void
sum_head_fail(enum sum_head_fault fault, const struct sum_head *sum)
{
	switch (fault) {
	case SUM_HEAD_COUNT:
		rprintf(LOG_ERROR, "Invalid checksum count %ld [%s]\n",
		    long(sum->count), who_am_i());
		break;
	case SUM_HEAD_BLENGTH:
		rprintf(LOG_ERROR, "Invalid block length %ld [%s]\n",
		    long(sum->blength), who_am_i());
		break;
	case SUM_HEAD_S2LENGTH:
		rprintf(LOG_ERROR, "Invalid checksum length %d [%s]\n",
		    sum->s2length, who_am_i());
		break;
	case SUM_HEAD_REMAINDER:
		rprintf(LOG_ERROR, "Invalid remainder length %ld [%s]\n",
		    long(sum->remainder), who_am_i());
		break;
	case SUM_HEAD_TOO_MANY:
		out_of_memory("receive_sums");
	case SUM_HEAD_OK:
	case SUM_HEAD_SHORT:
		break;
	}
	exit_cleanup(RERR_PROTOCOL);
}

// Makes room for block i, growing the array by doubling up to count (which
// receive_sums_from has checked against the array limit).
static void
sums_reserve(struct sum_head *sum, int32_t i, int32_t *cap)
{
	if (i < *cap)
		return;
	int64_t want = *cap ? int64_t(*cap) * 2 : 1024;
	if (want > sum->count)
		want = sum->count;
	void *nb = realloc(sum->blocks, size_t(want) * sizeof *sum->blocks);
	if (!nb)
		out_of_memory("receive_sums");
	sum->blocks = static_cast<struct sum_block *>(nb);
	*cap = int32_t(want);
}

struct sum_head *
receive_sums_from(struct byte_source *in, const struct proto *p,
    const struct sum_opts *o, enum sum_head_fault *fault)
{
	struct sum_head *sum =
	    static_cast<struct sum_head *>(calloc(1, sizeof *sum));
	if (!sum)
		out_of_memory("receive_sums");

	if ((*fault = read_sum_head_from(in, p, o, sum)))
		return sum;
	if (DEBUG_GTE(DELTASUM, 3)) {
		rprintf(LOG_INFO, "count=%s n=%ld rem=%ld\n",
		    big_num(sum->count), long(sum->blength),
		    long(sum->remainder));
	}
	if (o->append) {
		sum->flength = int64_t(sum->count) * sum->blength;
		if (sum->remainder)
			sum->flength -= sum->blength - sum->remainder;
		return sum;
	}
	// The peer's count is refused before any block is read: a count
	// beyond the array limit could only be met by a sender that grows
	// its array with every block it is sent.
	if (!array_fits(uint64_t(sum->count), sizeof *sum->blocks)) {
		*fault = SUM_HEAD_TOO_MANY;
		return sum;
	}

	int64_t offset = 0;
	int32_t cap = 0;
	for (int32_t i = 0; i < sum->count; i++) {
		if (p->protocol < 31 && in->before_block)
			in->before_block(in, i);
		sums_reserve(sum, i, &cap);
		struct sum_block *b = &sum->blocks[i];
		int32_t sum1;
		memset(b->sum2, 0, sizeof b->sum2);
		if (!source_int(in, &sum1) ||
		    !source_read(in, b->sum2, size_t(sum->s2length))) {
			*fault = SUM_HEAD_SHORT;
			free(sum->blocks);
			sum->blocks = nullptr;
			return sum;
		}
		b->sum1 = uint32_t(sum1);
		b->offset = offset;
		b->flags = 0;
		b->chain_next = -1;
		b->len = i == sum->count - 1 && sum->remainder
		    ? sum->remainder : sum->blength;
		offset += b->len;
		if (DEBUG_GTE(DELTASUM, 3)) {
			rprintf(LOG_INFO,
			    "chunk[%d] len=%d offset=%s sum1=%08x\n", i, b->len,
			    big_num(b->offset), b->sum1);
		}
	}
	sum->flength = offset;
	return sum;
}

void
free_sums(struct sum_head *sum)
{
	if (!sum)
		return;
	free(sum->blocks);
	free(sum);
}

// ---- writing a signature -------------------------------------------------

void
write_sum_head_to(struct byte_sink *out, const struct proto *p,
    const struct sum_head *sum)
{
	static constexpr struct sum_head null_sum = {};
	if (!sum)
		sum = &null_sum;
	sink_int(out, sum->count);
	sink_int(out, sum->blength);
	if (p->protocol >= 27)
		sink_int(out, sum->s2length);
	sink_int(out, sum->remainder);
}

// Writes all n bytes to fd; a failure stops the copy (the caller's
// backup is then incomplete, which its own checks report).
static void
copy_block(int fd, const char *p, int32_t n)
{
	while (n > 0) {
		ssize_t w = write(fd, p, size_t(n));
		if (w < 0 && errno == EINTR)
			continue;
		if (w <= 0)
			return;
		p += w;
		n -= int32_t(w);
	}
}

// Returns how many blocks from block i on generate_sums_to digests in
// one pass: whole blocks only, as many as the digest takes side by side,
// and no more than a few default read windows hold.
static int32_t
sums_group(const struct sum_head *sum, int32_t i, int lanes)
{
	int32_t g = sum->blength > 0 ? 4 * MAX_MAP_SIZE / sum->blength : 1;
	if (g > lanes)
		g = lanes;
	if (g > sum->count - i)
		g = sum->count - i;
	// The last block may be short: it goes alone.
	if (g > 1 && sum->remainder && i + g == sum->count)
		g--;
	return g < 1 ? 1 : g;
}

void
generate_sums_to(struct byte_sink *out, const struct proto *p,
    const struct sum_opts *o, const struct sum_head *sum,
    struct map_view *map, int copy_fd)
{
	write_sum_head_to(out, p, sum);
	if (o->append && copy_fd < 0)
		return;

	constexpr int GROUP_MAX = 16;
	int lanes = o->append ? 1 : block_checksum_lanes();
	if (lanes > GROUP_MAX)
		lanes = GROUP_MAX;
	int64_t offset = 0, left = sum->flength;
	for (int32_t i = 0; i < sum->count;) {
		int32_t g = sums_group(sum, i, lanes);
		int32_t n1 = left < sum->blength ? int32_t(left) : sum->blength;
		const char *buf = map_ptr(map, offset, g * n1);
		const char *blocks[GROUP_MAX];
		char sum2[GROUP_MAX][SUM_LENGTH];
		for (int32_t j = 0; j < g; j++)
			blocks[j] = buf + j * n1;
		if (!o->append)
			block_checksum_many(p->protocol, p->checksum_seed,
			    blocks, g, n1, sum2);
		for (int32_t j = 0; j < g; j++, i++) {
			if (copy_fd >= 0)
				copy_block(copy_fd, blocks[j], n1);
			left -= n1;
			if (o->append) {
				offset += n1;
				continue;
			}
			uint32_t sum1 = get_checksum1(blocks[j], n1);
			if (DEBUG_GTE(DELTASUM, 3)) {
				rprintf(LOG_INFO,
				    "chunk[%s] offset=%s len=%ld sum1=%08lx\n",
				    big_num(i), big_num(offset), long(n1),
				    (unsigned long)sum1);
			}
			sink_int(out, int32_t(sum1));
			sink_write(out, sum2[j], size_t(sum->s2length));
			offset += n1;
		}
	}
}
