// Block signatures over the connection.
#include "delta/sums.h"

#include "delta/fileio.h"
#include "opts/options.h"

void
write_sum_head(int f, const struct sum_head *sum)
{
	struct byte_sink out = fd_sink(f);
	write_sum_head_to(&out, sum, protocol_version);
}

void
read_sum_head(int f, struct sum_head *sum)
{
	struct byte_source in = fd_source(f);
	enum sum_head_fault fault =
	    read_sum_head_from(&in, sum, protocol_version, csum_length);
	if (fault)
		sum_head_fail(fault, sum);
}

struct sum_head *
receive_sums(int f)
{
	struct byte_source in = fd_source(f);
	enum sum_head_fault fault;
	struct sum_head *sum = receive_sums_from(&in, protocol_version,
	    csum_length, append_mode > 0, &fault);
	if (fault)
		sum_head_fail(fault, sum);
	return sum;
}

int
generate_and_send_sums(int fd, int64_t len, int f_out, int f_copy)
{
	struct sum_head sum = {};
	sum_sizes_sqroot(&sum, len);
	if (sum.count < 0)
		return -1;

	struct map_view *map = len > 0
	    ? map_file(fd, len, MAX_MAP_SIZE, sum.blength) : nullptr;
	struct byte_sink out = fd_sink(f_out);
	generate_sums_to(&out, &sum, map, f_copy);
	if (map)
		unmap_file(map);
	return 0;
}
