// Sinks and sources over the connection, through the wire's buffered
// readers and writers (which end the process on a broken stream).
#include "delta/bytes.h"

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

struct byte_sink
fd_sink(int f)
{
	return {fd_write, f, nullptr};
}

struct byte_source
fd_source(int f)
{
	return {fd_read, f, nullptr, 0};
}
