// The multiplexed I/O engine: one registered input and output descriptor
// per process, non-blocking ring buffers, and framing that carries data
// chunks and out-of-band messages on one stream.
//
// Frame: 4-byte little-endian header; low 24 bits the payload length, high
// byte the message code plus 7 (so 7 is a data chunk).
#pragma once

#include <cstddef>
#include <cstdint>

enum msgcode : uint8_t {
	MSG_DATA = 0,
	MSG_ERROR_XFER = 1,
	MSG_INFO = 2,
	MSG_ERROR = 3,
	MSG_WARNING = 4,
	MSG_ERROR_SOCKET = 5,
	MSG_LOG = 6,
	MSG_CLIENT = 7,
	MSG_ERROR_UTF8 = 8,
	MSG_REDO = 9,
	MSG_STATS = 10,
	MSG_IO_ERROR = 22,
	MSG_IO_TIMEOUT = 33,
	MSG_NOOP = 42,
	MSG_ERROR_EXIT = 86,
	MSG_SUCCESS = 100,
	MSG_DELETED = 101,
	MSG_NO_SEND = 102,
};

constexpr size_t MAX_TEXT_MSG = 5120; // text payloads are shorter than this

// Queues a message while output is framed and returns 1; returns 0 when
// output is not framed (the caller then prints locally).  convert 1 runs
// the text through the output character-set conversion, 0 sends it as is,
// -1 as is and never logs this call.
int send_msg(enum msgcode code, const char *buf, size_t len, int convert);
