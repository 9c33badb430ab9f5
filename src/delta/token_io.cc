// Token streams over the connection.
#include "delta/token.h"

#include "opts/options.h"

// Connects the token writer and reader to descriptors. One static writer and one static reader
// serve all calls, so state they build up carries over from call to call, while sink, source and
// compression options are set again each time.
struct token_writer *
wire_token_writer(int f)
{
	static constinit struct token_writer tw = {};
	tw.out = fd_sink(f);
	tw.compress = do_compression;
	tw.level = compression_level;
	return &tw;
}

void
send_token(int f, int32_t token, struct map_view *map, int64_t offset,
    int32_t n, int32_t toklen)
{
	send_token_to(wire_token_writer(f), token, map, offset, n, toklen);
}

int32_t
recv_token(int f, const char **data, int32_t nblocks)
{
	static constinit struct token_reader tr = {};
	tr.in = fd_source(f);
	tr.compress = do_compression;
	int32_t result;
	enum token_fault fault = token_read(&tr, nblocks, &result, data);
	if (fault)
		token_fail(&tr, fault);
	return result;
}
