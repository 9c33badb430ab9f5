// Sinks and sources over the connection, through the wire's buffered
// readers and writers (which end the process on a broken stream).
#include "wire/bytes.h"

#include <ctime>

#include "wire/io.h"

static void
fd_write(struct byte_sink *out, const char *buf, size_t len)
{
	write_buf(out->fd, buf, len);
}

static bool
fd_read(struct byte_source *in, char *buf, size_t len)
{
	read_buf(in->fd, buf, len);
	return true;
}

// A signature of many blocks takes long to read on an older peer's
// connection, which sends no keep-alives of its own meanwhile: check for
// one every 5 * allowed_lull blocks, from block 0 on.
static void
fd_before_block(struct byte_source *, int32_t i)
{
	if (allowed_lull && i % (5 * allowed_lull) == 0)
		maybe_send_keepalive(time(nullptr), MSK_ALLOW_FLUSH);
}

struct byte_sink
fd_sink(int f)
{
	return {fd_write, f, nullptr};
}

struct byte_source
fd_source(int f)
{
	return {fd_read, f, nullptr, 0, fd_before_block};
}
