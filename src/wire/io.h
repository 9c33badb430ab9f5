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

// ---- typed readers and writers -------------------------------------------
// Every reader takes the descriptor first and returns the value; every
// writer takes the descriptor and the value.  The registered descriptor
// goes through the engine's buffers; any other is read/written directly.
// A malformed or truncated value ends the program (stream error, code 12).

// Special file-index values.
constexpr int32_t NDX_DONE = -1;
constexpr int32_t NDX_FLIST_EOF = -2;
constexpr int32_t NDX_DEL_STATS = -3;
constexpr int32_t NDX_FLIST_OFFSET = -101;

// Payload bytes that passed the registered descriptors (the per-file log
// escapes are computed from these).
extern int64_t total_data_read, total_data_written;

void write_byte(int f, uint8_t c);
uint8_t read_byte(int f);
void write_shortint(int f, uint16_t x);
uint16_t read_shortint(int f);
void write_int(int f, int32_t x);
int32_t read_int(int f);
void write_longint(int f, int64_t x);
int64_t read_longint(int f);
void write_varint(int f, int32_t x);
int32_t read_varint(int f);
void write_varlong(int f, int64_t x, uint8_t min_bytes);
int64_t read_varlong(int f, uint8_t min_bytes);
void write_varint30(int f, int32_t x);
int32_t read_varint30(int f);
void write_varlong30(int f, int64_t x, uint8_t min_bytes);
int64_t read_varlong30(int f, uint8_t min_bytes);
void write_buf(int f, const char *buf, size_t len);
void read_buf(int f, char *buf, size_t len);
void write_sbuf(int f, const char *buf);
void read_sbuf(int f, char *buf, size_t len); // stores a NUL after len bytes
void write_bigbuf(int f, const char *buf, size_t len);
constexpr int MAX_VSTRING = 32767;
void write_vstring(int f, const char *str, int len);
// Returns the length, or -1 (nothing read) when it does not fit bufsize
// with its NUL.
[[nodiscard]] int read_vstring(int f, char *buf, int bufsize);
void write_ndx(int f, int32_t ndx);
int32_t read_ndx(int f);
void io_printf(int fd, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
[[nodiscard]] int read_line_old(int fd, char *buf, size_t bufsiz, int eof_ok);
