// The wire encodings as pure code: bytes in, values out, and back.  No
// descriptors and no exits here; the stream readers of wire/io.h turn a
// refusal into the protocol error.
//
// All multi-byte integers are little-endian.
//   shortint  2 bytes.
//   int       4 bytes, two's complement.
//   longint   4 bytes for 0..2147483647, else FF FF FF FF and 8 bytes.
//   varint    1-5 bytes: a lead byte whose leading one-bits count the
//             extra bytes, which follow least significant first; the lead
//             byte's remaining low bits hold the most significant byte
//             when it fits there.  0 = 00, 127 = 7F, 128 = 80 80,
//             16383 = BF FF, 16384 = C0 00 40, -1 = F0 FF FF FF FF.
//   varlong   the same over 64 bits with a minimum length m: the lead byte
//             is followed by at least m - 1 bytes.  m = 3: 5 = 00 05 00,
//             2^23 = 80 00 00 80, 2^24 = 81 00 00 00.
//   vstring   length below 128: one byte; 128..32767: high byte | 0x80,
//             then the low byte; the bytes follow without terminator.
//   ndx       (protocol 30 on) -1 is 00; any other negative v is FF and
//             the code of -v against the negative history; others use the
//             positive history.  n against history h: d = n - h; d 1..253
//             is one byte d; d 0 or 254..32767 is FE, d high, d low; any
//             other d is FE, (n >> 24) | 0x80, then n's bytes 0, 1, 2.
//   frame     4-byte header: low 24 bits the payload length, high byte
//             the message code + 7 (7 is a data chunk); then the payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// Results of the decoders.  On anything but WIRE_OK the input span and the
// outputs are left unchanged.
enum wire_fault : uint8_t {
	WIRE_OK,
	WIRE_SHORT,    // the input ends inside the value
	WIRE_OVERFLOW, // malformed: the encoding is too long
};

constexpr size_t MAX_LONGINT_LEN = 12;
constexpr size_t MAX_VARINT_LEN = 5;
constexpr size_t MAX_VARLONG_LEN = 9;
constexpr size_t MAX_VSTRING_HDR_LEN = 2;
constexpr size_t MAX_NDX_LEN = 6;
constexpr int MAX_VSTRING = 32767;

// Special file-index values.
constexpr int32_t NDX_DONE = -1;
constexpr int32_t NDX_FLIST_EOF = -2;
constexpr int32_t NDX_DEL_STATS = -3;
constexpr int32_t NDX_FLIST_OFFSET = -101; // -101 - n: list of directory n

// ---- fixed width -----------------------------------------------------------

size_t put_shortint(uint8_t *out, uint16_t x); // 2
size_t put_int(uint8_t *out, int32_t x);       // 4
size_t put_longint(uint8_t *out, int64_t x);   // 4 or 12

[[nodiscard]] enum wire_fault get_shortint(std::span<const uint8_t> &in, uint16_t *x);
[[nodiscard]] enum wire_fault get_int(std::span<const uint8_t> &in, int32_t *x);
// A 4-byte value other than FF FF FF FF is taken as it is, negative or not.
[[nodiscard]] enum wire_fault get_longint(std::span<const uint8_t> &in, int64_t *x);

// ---- variable length -------------------------------------------------------

// The number of extra bytes a lead byte announces: its leading one-bits,
// at most 6.
int varint_extra(uint8_t lead);
// The whole length of the varint (1..5) or the varlong of minimum length
// min_bytes (min_bytes..9) that begins with lead, or 0 when lead announces
// more than the value can have (or min_bytes is outside 1..8): a stream
// reader fetches this many bytes before it decodes.
size_t varint_len(uint8_t lead);
size_t varlong_len(uint8_t lead, int min_bytes);

// Writes 1..5 bytes and returns the count.
size_t put_varint(uint8_t *out, int32_t x);
// Writes min_bytes..9 bytes and returns the count.  Returns 0 and writes
// nothing when min_bytes is outside 1..8 or the value would need more lead
// bits than a reader can count (only possible with min_bytes 1 or 2 and
// one of the top two bytes set).
size_t put_varlong(uint8_t *out, int64_t x, int min_bytes);

// WIRE_OVERFLOW when the lead byte announces more than 4 extra bytes.
[[nodiscard]] enum wire_fault get_varint(std::span<const uint8_t> &in, int32_t *x);
// WIRE_OVERFLOW when min_bytes plus the announced bytes exceed 9, or when
// min_bytes is outside 1..8.
[[nodiscard]] enum wire_fault get_varlong(std::span<const uint8_t> &in, int min_bytes,
    int64_t *x);

// The length prefix of a vstring: returns 1 or 2, or 0 (nothing written)
// for a length above MAX_VSTRING.
size_t put_vstring_len(uint8_t *out, size_t len);
[[nodiscard]] enum wire_fault get_vstring_len(std::span<const uint8_t> &in, size_t *len);

// ---- file indexes ----------------------------------------------------------

// One direction's history; each direction starts from NDX_HISTORY_INIT and
// is never reset during a run.
struct ndx_history {
	int32_t prev_positive;
	int32_t prev_negative; // of the negated value
};
constexpr struct ndx_history NDX_HISTORY_INIT = {-1, 1};

// Writes the protocol-30 code of ndx (1..6 bytes) and updates h.
// INT32_MIN has no code: returns 0, writes nothing, h unchanged.
size_t put_ndx(uint8_t *out, struct ndx_history *h, int32_t ndx);
// Decodes one index and updates h.  Values that leave the 32-bit range
// wrap as they would on the sending side; the caller checks the index
// against its lists.
[[nodiscard]] enum wire_fault get_ndx(std::span<const uint8_t> &in, struct ndx_history *h,
    int32_t *ndx);
// The total length of the index code whose first have bytes are at p, as
// far as those bytes tell: a reader fetches until have reaches it.
size_t ndx_encoded_len(const uint8_t *p, size_t have);

// ---- frames and messages ---------------------------------------------------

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

constexpr int MPLEX_BASE = 7;
constexpr size_t FRAME_HEADER_LEN = 4;
constexpr uint32_t MAX_FRAME_LEN = 0xFFFFFF;
constexpr size_t MAX_TEXT_MSG = 5120; // text payloads are shorter than this

// code may be any message code; len must not exceed MAX_FRAME_LEN.
void put_frame_header(uint8_t *out, int code, uint32_t len);
// The message code (the high byte minus 7, so possibly negative) and the
// payload length of a 4-byte header.
void get_frame_header(const uint8_t *in, int *code, uint32_t *len);

// What the reading process is, for msg_check.
constexpr unsigned MSGW_GENERATOR = 1; // the generator
constexpr unsigned MSGW_CLIENT = 2;    // not a server

enum class msg_verdict : uint8_t {
	ok,         // handle it
	overflow,   // a text of MAX_TEXT_MSG bytes or more
	invalid,    // a known code with a wrong length, or not for this reader
	unexpected, // an unknown code
};

// Whether a message of this code and payload length may reach a reader of
// kind who (MSGW_ bits).
[[nodiscard]] msg_verdict msg_check(int code, uint32_t len, unsigned who);

// Whether text is a remote option parser's complaint about a -d that an
// older peer reads differently: "dulvo: on remote machine: -" + letters +
// ": unknown option", every letter one the old option set has (the scan
// stops at an e) and a d among them.
[[nodiscard]] bool is_old_d_option_error(const char *text, size_t len);
