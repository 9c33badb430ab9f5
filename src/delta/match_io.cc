// Block matching to the connection.
#include "delta/match.h"

#include "delta/token.h"
#include "opts/options.h"

void
match_sums(int f, struct sum_head *s, struct map_view *buf, int64_t len)
{
	struct match_opts o;
	// A negative append_mode counts as off, since match_opts knows only 0, 1 and 2.
	o.append = append_mode > 0 ? append_mode : 0;
	match_sums_to(wire_token_writer(f), &negotiated, &o, s, buf, len);
}
