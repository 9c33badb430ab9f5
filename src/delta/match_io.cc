// Block matching to the connection.
#include "delta/match.h"

#include "delta/token.h"

void
match_sums(int f, struct sum_head *s, struct map_view *buf, int64_t len)
{
	match_sums_to(wire_token_writer(f), s, buf, len);
}
