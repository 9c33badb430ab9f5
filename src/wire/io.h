// The multiplexed I/O engine: one registered input and one registered
// output descriptor per process, non-blocking ring buffers, and the
// framing that carries data chunks and out-of-band messages on one
// stream (frame layout and message codes: wire/encode.h).
//
// Rings: input 32768 bytes, output 65536 bytes, queued messages 32768
// bytes.  Stream bytes collect in the output ring behind a reserved 4-byte
// header slot and become one data chunk when the engine next writes;
// queued messages overtake them between chunks.  One wait loop moves bytes
// both ways whatever the caller waits for, and decodes incoming messages
// while it waits to write, so two peers that both write never deadlock.
//
// Fatal conditions end the program through the exit routine: 2 for
// impossible requests, 4 for a bad need, 10 for socket read and write
// errors, 11 for bad descriptors in the direct loops, 12 for stream errors
// and unexpected end of file, 30 for time-outs.
//
// XXX: not yet done: the character-set conversion of messages, names and
// lines.
//
// While a batch file is written, the payload bytes that pass the monitored
// descriptor (write_batch_monitor_in or _out) are copied to batch_fd as
// they are read or written, above the framing.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "lib/base.h"
#include "wire/encode.h"

// ---- engine state read or set elsewhere ----------------------------------

extern int sock_f_in, sock_f_out; // the connection's descriptors (-1 none)
extern int allowed_lull;          // seconds of output silence allowed
extern int select_timeout;        // seconds one wait lasts at most
extern time_t last_io_in, last_io_out; // kept only with a time-out
// 0 normal; 2 while draining until the peer closes; 1 or -1: an expected
// end of file (1 exits with 0, -1 waits 10 seconds for a signal first).
extern int kluge_around_eof;
// -1: signals end the process at once; 0: deferred (framed output); a
// signal number: a deferred kill is pending.
extern volatile sig_atomic_t got_kill_signal;
// The interrupt, hang-up or terminate signal this process received, 0 for
// none (set by start-up's signal handlers): the run then ends with exit
// code 20 whatever the stream does next.
extern volatile sig_atomic_t term_signal_received;
extern int flush_ok_after_signal; // the exit routine may still flush
extern int forward_flist_data;    // copy input data to the output too
extern int flist_receiving_enabled, extra_flist_sending_enabled;
extern int msgdone_cnt;           // NDX_DONE markers from the receiver

// The batch file (-1 when none) and the descriptors whose payload bytes are
// copied to it (-1 when none): the output of a recording sender, the input
// of a recording receiver.
extern int batch_fd;
extern int write_batch_monitor_in, write_batch_monitor_out;

// Payload bytes that passed the registered descriptors (the per-file log
// escapes are computed from these).
extern int64_t total_data_read, total_data_written;

// The last file list has been sent or received (set by the file-list
// code); from then on the engine flushes stream output more eagerly.
extern int flist_eof;

// ---- the roles' handlers ---------------------------------------------------

// What the engine hands to the role it runs for.  Each role registers its
// table before framing starts (or, for the two halves of the receiving
// side, as soon as it knows which half it is); a message whose entry is
// null is a protocol error ("invalid multi-message", code 12).
struct io_handlers {
	// MSG_REDO, MSG_SUCCESS, MSG_NO_SEND with their file index.
	void (*redo)(int32_t ndx);
	void (*success)(int32_t ndx);
	void (*no_send)(int32_t ndx);
	// MSG_DELETED outside the generator (which passes it on): the name,
	// S_IFDIR or S_IFREG.
	void (*deleted)(const char *name, int mode);
	// The generator reads the list of directory ndx that the receiver
	// forwards on fd (wait_for_receiver).
	void (*forwarded_flist)(int fd, int32_t ndx);
	// Idle work while extra_flist_sending_enabled: whether more of it is
	// wanted now, and one step of it, returning whether any is left.
	bool (*extra_flist_wanted)(void);
	bool (*send_extra_flist)(void);
};
// Makes *h (which must stay valid) the handlers; null: none.
void io_set_handlers(const struct io_handlers *h);

// ---- set-up and tear-down --------------------------------------------------

constexpr int IOBUF_KEEP_BUFS = 0;
constexpr int IOBUF_FREE_BUFS = 1;
constexpr int MPLX_TO_BUFFERED = 2; // keep buffering, stop framing

// Remembers the connection's descriptors; read errors on f_in are reported
// at socket-error level.
void io_set_sock_fds(int f_in, int f_out);
// The registered output is a socket whose far end never writes back (the
// receiver's error pipe): from now on the wait loop also watches it while
// it is idle, and its far end closing ends the program as a write error
// (code 10) would, instead of waiting on a peer that waits for the
// process that is gone.
void io_watch_output_hangup(void);
// Register fd, allocating its ring on the first call; return 1 when the
// ring was created.  Registering another descriptor while one is
// registered is an internal error.
int io_start_buffering_in(int f_in);
int io_start_buffering_out(int f_out);
// Output: flushes fully first.  IOBUF_FREE_BUFS frees the rings;
// IOBUF_KEEP_BUFS empties the input ring.  The descriptor becomes -1.
void io_end_buffering_in(int free_buffers);
void io_end_buffering_out(int free_buffers);
// Framing starts: input frames are decoded from now on; output is flushed
// fully, then framed, and kill signals are deferred to the loop.
void io_start_multiplex_in(int fd);
void io_start_multiplex_out(int fd);
// Framing ends (mode as above); return the descriptor that was framed, or
// -1.  Input with IOBUF_KEEP_BUFS forgets a pending data chunk.  Output
// flushes fully, acts on a deferred kill and stops deferring.
int io_end_multiplex_in(int mode);
int io_end_multiplex_out(int mode);

// ---- messages and flushing -------------------------------------------------

// Queues a message while output is framed and returns 1; returns 0 when
// output is not framed (the caller then prints locally).  convert 1 runs
// the text through the output character-set conversion, 0 sends it as is,
// -1 as is and never logs this call.
int send_msg(enum msgcode code, const char *buf, size_t len, int convert);
// A message whose payload is num as an int.
void send_msg_int(enum msgcode code, int32_t num);

constexpr int NORMAL_FLUSH = 0; // write at least one byte of stream output
constexpr int FULL_FLUSH = 1;   // write all of it
// Either then writes every queued message.
void io_flush(int flush_type);
// Once the file list has ended: flush pending stream output, unless
// important only after 5 seconds without a write.
void maybe_flush_socket(int important);

// ---- time-outs, keep-alives, kills ---------------------------------------

constexpr int MSK_ALLOW_FLUSH = 1;
constexpr int MSK_ACTIVE_RECEIVER = 2;

// io_timeout = secs; allowed_lull = (secs + 1) / 2; select_timeout the
// lull, but 60 without a time-out or with a longer lull.
void set_io_timeout(int secs);
// Queues an empty data chunk when nothing went out for allowed_lull
// seconds (senders, receivers and generators only).  Returns true when
// it queued one.
bool maybe_send_keepalive(time_t now, int flags);
// With a time-out: ends the program (code 30) when neither side moved a
// byte for io_timeout seconds.  A receiver leaves this to its generator.
// The wait loop also ends a process whose queued output has not moved for
// io_timeout seconds, whatever it reads meanwhile (keep-alives from a
// peer whose way back is stopped).
void check_timeout(int allow_keepalive, int keepalive_flags);
// Acts on a deferred kill: code 20, flushing allowed when flush_ok.
[[noreturn]] void handle_kill_signal(int flush_ok);

// ---- typed readers and writers -------------------------------------------
// Every reader takes the descriptor first and returns the value; every
// writer takes the descriptor and the value.  The registered descriptor
// goes through the engine's buffers; any other is read/written directly.
// A malformed value ends the program (code 12) and so does a truncated one
// (the unexpected-end-of-file report, "connection unexpectedly closed").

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
// min_bytes 1..8; a value the encoding cannot carry with that minimum is
// an internal error.
void write_varlong(int f, int64_t x, uint8_t min_bytes);
int64_t read_varlong(int f, uint8_t min_bytes);
// int/longint below protocol 30, varint/varlong from 30.
void write_varint30(int f, int32_t x);
int32_t read_varint30(int f);
void write_varlong30(int f, int64_t x, uint8_t min_bytes);
int64_t read_varlong30(int f, uint8_t min_bytes);
void write_buf(int f, const char *buf, size_t len);
void read_buf(int f, char *buf, size_t len);
void write_sbuf(int f, const char *buf);
void read_sbuf(int f, char *buf, size_t len); // stores a NUL after len bytes
// For writes that may not fit the output ring; write_buf takes those too,
// filling the ring piece by piece.
void write_bigbuf(int f, const char *buf, size_t len);
// A length above MAX_VSTRING ends the program (code 2).
void write_vstring(int f, const char *str, int len);
// Returns the length, or -1 (nothing read) when it does not fit bufsize
// with its NUL.
[[nodiscard]] int read_vstring(int f, char *buf, int bufsize);
// An int below protocol 30 (and while reading a batch), else the delta
// code of wire/encode.h.
void write_ndx(int f, int32_t ndx);
int32_t read_ndx(int f);
// At most 5119 bytes of text, written without terminator (code 2 when
// longer).
void io_printf(int fd, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// ---- lines and arguments ---------------------------------------------------

// Reads a line byte by byte from a descriptor that is not the registered
// input, dropping CRs, up to a newline (not stored), bufsiz - 1 bytes or
// end of input; stores a NUL.  Returns 1 when the line fitted, 0 when the
// buffer filled up, or on a NUL byte, a read error or (unless eof_ok) end
// of input.
[[nodiscard]] int read_line_old(int fd, char *buf, size_t bufsiz, int eof_ok);

constexpr int RL_EOL_NULLS = 1;     // lines end at NUL, not at CR or LF
constexpr int RL_DUMP_COMMENTS = 2; // skip empty, "#" and ";" lines
constexpr int RL_CONVERT = 4;       // through the input conversion
// Reads one line (through the engine for the registered input), keeps at
// most bufsiz - 1 bytes, stores a NUL and returns the length (0 for an
// empty line).
int read_line(int fd, char *buf, size_t bufsiz, int flags);
// read_args (an argument list from the peer, paths glob-expanded):
// lib/glob.h.

// ---- forwarding ------------------------------------------------------------

// A receiving client forwards the names of a local --files-from file
// (fd, now owned by the engine and closed at its end) to the remote sender
// on the registered output, each ended by a NUL and the list by an empty
// name.  Below protocol 31 framed output is paused meanwhile.  With
// convert (filesfrom_convert) the names go through the output conversion.
void start_filesfrom_forwarding(int fd, bool convert);
// The receiver copies every data byte it reads to its generator after
// writing the directory index, until stop_flist_forward.
void start_flist_forward(int32_t dir_ndx);
void stop_flist_forward(void);
// Generator: decodes one message, or takes one index of the receiver's
// forwarded stream: NDX_FLIST_EOF, NDX_DONE or a directory's list (handed
// to the forwarded_flist handler).
void wait_for_receiver(void);

// ---- the end ---------------------------------------------------------------

// While input is framed: shows the messages already buffered (data is
// discarded), without waiting for more.
void drain_multiplex_messages(void);
// With both descriptors and rings in place: reads and discards input
// until the peer hangs up, then re-enters the exit routine with code 0 (at
// most 60 seconds when no time-out is set).  Returns at once otherwise.
void noop_io_until_death(void);
// Reports "connection unexpectedly closed" (code 12), unless allow_kluge
// and kluge_around_eof ask for a quiet exit.
[[noreturn]] void whine_about_eof(bool allow_kluge);
