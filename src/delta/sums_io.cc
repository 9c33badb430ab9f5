// Block signatures over the connection: the codec bound to the process's
// negotiated record and options.
#include "delta/sums.h"

#include "delta/fileio.h"
#include "lib/base.h"
#include "opts/log.h"
#include "opts/options.h"

// Taken afresh on each call, so csum_length and append_mode count as they stand at that moment. An
// append_mode of zero or below means not appending.
static struct sum_opts
sum_opts_now(void)
{
	struct sum_opts o;
	o.csum_len = csum_length;
	o.append = append_mode > 0;
	return o;
}

void
sum_sizes_sqroot(struct sum_head *sum, int64_t len)
{
	// With a negative len, sum_sizes writes only count, and the other fields keep what the caller
	// put there.
	sum_sizes(sum, len, protocol_version, csum_length, block_size);
	if (sum->count && DEBUG_GTE(DELTASUM, 2)) {
		rprintf(LOG_INFO,
		    "count=%s rem=%ld blength=%ld s2length=%d flength=%s\n",
		    big_num(sum->count), long(sum->remainder),
		    long(sum->blength), sum->s2length, big_num(sum->flength));
	}
}

void
write_sum_head(int f, const struct sum_head *sum)
{
	struct byte_sink out = fd_sink(f);
	write_sum_head_to(&out, &negotiated, sum);
}

void
read_sum_head(int f, struct sum_head *sum)
{
	struct byte_source in = fd_source(f);
	struct sum_opts o = sum_opts_now();
	enum sum_head_fault fault = read_sum_head_from(&in, &negotiated, &o, sum);
	// sum_head_fail does not return, so a caller that gets control back holds a header that passed
	// the checks.
	if (fault)
		sum_head_fail(fault, sum);
}

struct sum_head *
receive_sums(int f)
{
	struct byte_source in = fd_source(f);
	struct sum_opts o = sum_opts_now();
	enum sum_head_fault fault;
	struct sum_head *sum = receive_sums_from(&in, &negotiated, &o, &fault);
	if (fault)
		sum_head_fail(fault, sum);
	return sum;
}

int
generate_and_send_sums(int fd, int64_t len, int f_out, int f_copy)
{
	struct sum_head sum = {};
	sum_sizes_sqroot(&sum, len);
	// Leaving here keeps f_out untouched. A len of 0 goes on with count 0 and no map: only a
	// header is sent, and the block loop never asks for data.
	if (sum.count < 0)
		return -1;

	struct map_view *map = len > 0
	    ? map_file(fd, len, MAX_MAP_SIZE, sum.blength) : nullptr;
	struct byte_sink out = fd_sink(f_out);
	struct sum_opts o = sum_opts_now();
	generate_sums_to(&out, &negotiated, &o, &sum, map, f_copy);
	if (map)
		unmap_file(map);
	return 0;
}
