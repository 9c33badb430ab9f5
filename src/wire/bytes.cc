// Memory sinks and sources, and the integer helpers over any of them.
#include "wire/bytes.h"

#include <cstring>

#include "lib/le32.h"

// Appends to the caller's vector, which grows as needed, so a memory sink has no length limit of
// its own.
static void
mem_write(struct byte_sink *out, const char *buf, size_t len)
{
	const uint8_t *p = reinterpret_cast<const uint8_t *>(buf);
	out->mem->insert(out->mem->end(), p, p + len);
}

static bool
mem_read(struct byte_source *in, char *buf, size_t len)
{
	// All or nothing: a request for 4 bytes with 3 left fails and consumes none.
	if (len > in->left)
		return false;
	// An empty span may have a null pointer, which memcpy must not be given even for zero bytes.
	if (len)
		memcpy(buf, in->p, len);
	in->p += len;
	in->left -= len;
	return true;
}

struct byte_sink
buffer_sink(std::vector<uint8_t> *mem)
{
	return {mem_write, -1, mem};
}

struct byte_source
buffer_source(std::span<const uint8_t> bytes)
{
	// The bytes are borrowed, not copied, and must outlive the source.
	return {mem_read, -1, bytes.data(), bytes.size(), nullptr};
}

void
sink_byte(struct byte_sink *out, uint8_t c)
{
	out->write(out, reinterpret_cast<const char *>(&c), 1);
}

void
sink_int(struct byte_sink *out, int32_t x)
{
	uint8_t b[4];
	// 1 goes out as 01 00 00 00 on any host.
	put_le32(b, uint32_t(x));
	out->write(out, reinterpret_cast<const char *>(b), 4);
}

bool
source_byte(struct byte_source *in, uint8_t *c)
{
	return in->read(in, reinterpret_cast<char *>(c), 1);
}

bool
source_int(struct byte_source *in, int32_t *x)
{
	uint8_t b[4];
	if (!in->read(in, reinterpret_cast<char *>(b), 4))
		return false;
	*x = int32_t(get_le32(b));
	return true;
}
