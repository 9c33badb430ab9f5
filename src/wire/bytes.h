// Where the encoders write and the decoders read: a sink
// or source that is either the connection (through the wire readers and
// writers, wire/bytes_io.cc) or a memory buffer (tests, fuzzing and
// benchmarks).  Integers are 4 bytes, little-endian, as on the wire.
//
// A descriptor source never fails (a broken stream ends the process in
// the wire reader); a buffer source fails once its bytes are used up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

struct byte_sink {
	void (*write)(struct byte_sink *out, const char *buf, size_t len);
	int fd;                    // descriptor sink
	std::vector<uint8_t> *mem; // buffer sink
};

struct byte_source {
	// Fills all len bytes and returns true, or returns false.
	bool (*read)(struct byte_source *in, char *buf, size_t len);
	int fd;           // descriptor source
	const uint8_t *p; // buffer source: bytes left to read
	size_t left;
	// Descriptor source: called before block i of a long signature is
	// read from a peer below protocol 31, to keep the connection alive.
	void (*before_block)(struct byte_source *in, int32_t i);
};

// Sinks and sources over memory.
struct byte_sink buffer_sink(std::vector<uint8_t> *mem);
struct byte_source buffer_source(std::span<const uint8_t> bytes);
// Sinks and sources over the connection's descriptors.
struct byte_sink fd_sink(int f);
struct byte_source fd_source(int f);

inline void
sink_write(struct byte_sink *out, const char *buf, size_t len)
{
	out->write(out, buf, len);
}

void sink_byte(struct byte_sink *out, uint8_t c);
void sink_int(struct byte_sink *out, int32_t x);

[[nodiscard]] inline bool
source_read(struct byte_source *in, char *buf, size_t len)
{
	return in->read(in, buf, len);
}

[[nodiscard]] bool source_byte(struct byte_source *in, uint8_t *c);
[[nodiscard]] bool source_int(struct byte_source *in, int32_t *x);
