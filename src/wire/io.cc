// The multiplexed I/O engine.
#include "wire/io.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "lib/alloc.h"
#include "lib/base.h"
#include "opts/options.h"
#include "wire/charset.h"
#include "wire/xbuf.h"

constexpr size_t IN_BUFFER_SIZE = 32 * 1024;
constexpr size_t OUT_BUFFER_SIZE = 64 * 1024;
constexpr size_t MSG_BUFFER_SIZE = 32 * 1024;
constexpr int SELECT_TIMEOUT = 60;
constexpr size_t FF_BUFFER_SIZE = 2048;
// A files-from read is only started when this much output room is free,
// so that forwarding it never waits.
constexpr size_t FF_MIN_ROOM = 4096;
// Messages are decoded while waiting to write only when at least this
// much input is buffered, so one wait does not stall on a partial header.
constexpr size_t MSG_DECODE_MIN = 512;

// Free output kept behind the collected data: the next chunk's header
// slot (4 bytes) must be contiguous, and at most 3 bytes are lost at the
// physical end when it moves to position 0.
constexpr size_t OUT_SLOT_SLACK = 4 + 3;
// A write that finds the output ring full waits for this much room, so
// the ring is not refilled a few bytes at a time.
constexpr size_t WRITE_ROOM_MIN = 16 * 1024;
// A read of at least this much into an empty input ring goes straight to
// the caller's buffer.
constexpr size_t DIRECT_READ_MIN = 16 * 1024;

constexpr int PIO_NEED_INPUT = 1;   // at least needed bytes in iobuf.in
constexpr int PIO_NEED_OUTROOM = 2; // room for needed more bytes in out
constexpr int PIO_NEED_MSGROOM = 4; // room for needed more bytes in msg

struct iobuf {
	struct xbuf in, out, msg;
	int in_fd, out_fd; // -1 none, -2 dead
	// 1 framed, 0 plain, -1 while a message is decoded (no re-entry).
	int in_multiplexed;
	unsigned out_empty_len; // 4 when output is framed, else 0
	size_t raw_data_header_pos; // the collecting chunk's header slot
	// Bytes of the closed data chunk (header included) still to write;
	// messages wait until it is out.
	size_t raw_flushing_left;
	// Bytes of the current input data chunk not yet handed out.
	size_t raw_input_left;
};

static constinit struct iobuf iobuf = {
    {}, {}, {}, -1, -1, 0, 0, 0, 0, 0,
};

constinit int sock_f_in = -1, sock_f_out = -1;
constinit int allowed_lull = 0;
constinit int select_timeout = SELECT_TIMEOUT;
constinit time_t last_io_in = 0, last_io_out = 0;
// With a time-out: since when (monotonic milliseconds) output has waited
// to be written, counted from the first round that found it queued after
// the last write; 0 while nothing waits.  Milliseconds, so that a write
// held up across a second's boundary is not a second old at --timeout=1.
static constinit int64_t out_waiting_since = 0;
constinit int kluge_around_eof = 0;
constinit volatile sig_atomic_t got_kill_signal = -1;
constinit int flush_ok_after_signal = 0;
constinit int forward_flist_data = 0;
constinit int flist_receiving_enabled = 0;
constinit int extra_flist_sending_enabled = 0;
constinit int msgdone_cnt = 0;
constinit int flist_eof = 0;
constinit int64_t total_data_read = 0, total_data_written = 0;
constinit int batch_fd = -1;
constinit int write_batch_monitor_in = -1, write_batch_monitor_out = -1;

static constinit int first_message = 1;
// io_watch_output_hangup was called: the output's far end never writes.
static constinit bool watch_output_hangup = false;
static constinit struct ndx_history ndx_wr = NDX_HISTORY_INIT;
static constinit struct ndx_history ndx_rd = NDX_HISTORY_INIT;

// --files-from forwarding.
static constinit int ff_forward_fd = -1;
static constinit struct xbuf ff_xb = {};
static constinit char ff_lastchar = 0;
// With filesfrom_convert: a character cut off by the end of one read,
// converted with the next, and the converted names.
static constinit char ff_tail[16];
static constinit size_t ff_tail_len = 0;
static constinit struct xbuf ff_conv = {};
static constinit bool ff_convert = false;
static constinit int ff_reenable_multiplex = -1;
static constinit unsigned ff_reads = 0; // forwarding steps done so far

static constinit const struct io_handlers *handlers = nullptr;

static void read_a_msg(void);
static void forward_filesfrom_data(void);
[[noreturn]] static void timeout_exit(int secs);
static int stall_wait_ms(int timeout_ms);

// ---- internal errors -------------------------------------------------------

[[noreturn]] static void
io_assert_failed(const char *what, const char *file, int line)
{
	fatal_role(RERR_IPC, "internal error in the I/O engine: %s at %s(%d)",
	    what, file, line);
}
#define IO_ASSERT(cond) \
	((cond) ? (void)0 : io_assert_failed(#cond, __FILE__, __LINE__))

// ---- rings -----------------------------------------------------------------

// The notes about cut ring sizes go only straight to standard error:
// through the logger they would become messages queued into a ring that
// is being adjusted.
static void
note_size(const char *name, const char *how, const char *sign, size_t n)
{
	if (n && DEBUG_GTE(IO, 4) && msgs2stderr) {
		rprintf(LOG_INFO, "[%s] %s size of %s (%s%d)\n", who_am_i(),
		    how, name, sign, int(n));
	}
}

static const char *
ring_name(const struct xbuf *x)
{
	return x == &iobuf.msg ? "iobuf.msg" : "iobuf.out";
}

static void
restore_size(struct xbuf *x)
{
	note_size(ring_name(x), "restored", "+", ring_restore_size(x));
}

// Takes n buffered input bytes (n <= in.len).
static void
in_take(char *dst, size_t n)
{
	ring_take(&iobuf.in, dst, n);
}

// Reserves the 4-byte header slot of the next data chunk right after the
// collected bytes.  write_buf keeps OUT_SLOT_SLACK bytes free, so the slot
// always fits: before the physical end, or at position 0 with the ring cut
// short.
static void
out_reserve_slot(void)
{
	struct xbuf *out = &iobuf.out;
	IO_ASSERT(out->len + OUT_SLOT_SLACK <= out->size);
	size_t cut;
	iobuf.raw_data_header_pos = ring_header_pos(out, &cut);
	note_size("iobuf.out", "reduced", "-", cut);
	out->len += FRAME_HEADER_LEN;
}

// Fills in the header of the collected data chunk, which starts the ring,
// and opens the next one behind it.
static void
out_close_chunk(void)
{
	struct xbuf *out = &iobuf.out;
	IO_ASSERT(iobuf.raw_data_header_pos == out->pos);
	put_frame_header(reinterpret_cast<uint8_t *>(out->buf + out->pos),
	    MSG_DATA, uint32_t(out->len - FRAME_HEADER_LEN));
	iobuf.raw_flushing_left = out->len;
	out_reserve_slot();
}

// Whether anything waits to be written.
static bool
out_pending(void)
{
	return iobuf.out_fd >= 0 && (iobuf.msg.len || iobuf.raw_flushing_left ||
	    iobuf.out.len > iobuf.out_empty_len);
}

// What the loop writes next: a data chunk once started is written whole;
// otherwise queued messages go first; otherwise the collected data.
static struct xbuf *
choose_output(void)
{
	if (iobuf.out_fd < 0)
		return nullptr;
	if (iobuf.raw_flushing_left)
		return &iobuf.out;
	if (iobuf.msg.len)
		return &iobuf.msg;
	if (iobuf.out.len > iobuf.out_empty_len) {
		if (iobuf.out_empty_len)
			out_close_chunk();
		return &iobuf.out;
	}
	return nullptr;
}

// ---- bandwidth limit -------------------------------------------------------

constexpr int64_t ONE_SEC = 1000000; // microseconds
constexpr int64_t USEC_PER_KIB = ONE_SEC / 1024; // 976

static int64_t
now_usec(void)
{
	struct timeval tv;
	gettimeofday(&tv, nullptr);
	return int64_t(tv.tv_sec) * ONE_SEC + tv.tv_usec;
}

// Sleeps off the bytes written beyond the limit (KiB per second).  Short
// debts are carried over, so many small writes are paced as one.
static void
sleep_for_bwlimit(size_t bytes_written)
{
	static constinit int64_t prior_usec = 0, debt = 0;
	if (bwlimit <= 0)
		return;
	debt += int64_t(bytes_written);
	int64_t start = now_usec();
	if (prior_usec) {
		int64_t elapsed = start - prior_usec;
		debt -= elapsed * bwlimit / USEC_PER_KIB;
		if (debt < 0)
			debt = 0;
	}
	int64_t sleep_usec = debt * USEC_PER_KIB / bwlimit;
	if (sleep_usec < ONE_SEC / 10) {
		prior_usec = start;
		return;
	}
	struct timeval tv = {time_t(sleep_usec / ONE_SEC),
	    suseconds_t(sleep_usec % ONE_SEC)};
	select(0, nullptr, nullptr, nullptr, &tv);
	prior_usec = now_usec();
	int64_t elapsed = prior_usec - start;
	debt = (sleep_usec - elapsed) * bwlimit / USEC_PER_KIB;
	if (debt < 0)
		debt = 0;
}

// ---- the wait loop ---------------------------------------------------------

[[noreturn]] static void
no_fd_to_watch(int need)
{
	if (need == PIO_NEED_INPUT) {
		iobuf.in.len = 0;
		iobuf.raw_input_left = 0;
		if (kluge_around_eof == 2)
			exit_cleanup(0);
		if (iobuf.in_fd == -2)
			whine_about_eof(true);
		fatal(RERR_PROTOCOL, "error in perform_io: no fd for input.\n");
	}
	msgs2stderr = 1;
	drain_multiplex_messages();
	if (iobuf.out_fd == -2)
		whine_about_eof(false);
	fatal(RERR_PROTOCOL, "error in perform_io: no fd for output.\n");
}

static bool
need_met(size_t needed, int need)
{
	switch (need) {
	case PIO_NEED_INPUT:
		return iobuf.in.len >= needed;
	case PIO_NEED_OUTROOM:
		return iobuf.out.len + needed <= iobuf.out.size;
	default:
		return iobuf.msg.len + needed <= iobuf.msg.size;
	}
}

// A need larger than the whole ring can never be met.  The output notes go
// straight to standard error: logging could queue into the very ring.
static void
check_need(size_t needed, int need)
{
	switch (need) {
	case PIO_NEED_INPUT:
		if (needed <= iobuf.in.size)
			return;
		rprintf(LOG_ERROR,
		    "need to read %ld bytes, iobuf.in.buf is only %ld bytes.\n",
		    long(needed), long(iobuf.in.size));
		break;
	case PIO_NEED_OUTROOM:
		if (needed <= ring_full_size(&iobuf.out) - iobuf.out_empty_len)
			return;
		fprintf(stderr,
		    "need to write %ld bytes, iobuf.out.buf is only %ld bytes.\n",
		    long(needed),
		    long(ring_full_size(&iobuf.out) - iobuf.out_empty_len));
		break;
	case PIO_NEED_MSGROOM:
		if (needed <= ring_full_size(&iobuf.msg))
			return;
		fprintf(stderr,
		    "need to write %ld bytes, iobuf.msg.buf is only %ld bytes.\n",
		    long(needed), long(ring_full_size(&iobuf.msg)));
		break;
	default:
		fatal_role(RERR_UNSUPPORTED, "perform_io: invalid need %d",
		    need);
	}
	exit_cleanup(RERR_PROTOCOL);
}

// After an interrupt that reached this process, a peer that breaks the
// stream is most likely a remote shell in our process group that got the
// same signal: end with the signal's code and no message about the stream.
static void
exit_if_signalled(void)
{
	if (term_signal_received)
		exit_cleanup(RERR_SIGNAL);
}

// One read from the registered input into dst.  Returns the bytes read,
// or 0 when nothing came: would block, or end of file (in_fd is then -2).
// A read error ends the program.
static size_t
in_read(char *dst, size_t room, int need)
{
	ssize_t n = read(iobuf.in_fd, dst, room);
	if (n > 0) {
		if (io_timeout) {
			last_io_in = time(nullptr);
			if (need == PIO_NEED_INPUT)
				maybe_send_keepalive(last_io_in, 0);
		}
		stats.total_read += n;
		return size_t(n);
	}
	if (n == 0) {
		// Also the end of a replayed batch file: one that ends
		// early is reported like a closed connection, and the end
		// after the last goodbye is the expected one.
		iobuf.in_fd = -2;
		return 0;
	}
	if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
		return 0;
	int err = errno;
	exit_if_signalled();
	if (iobuf.in_fd == sock_f_in) {
		if (am_sender)
			msgs2stderr = 1;
		rsyserr(LOG_ERROR_SOCKET, err, "read error");
	} else
		rsyserr(LOG_ERROR, err, "read error");
	exit_cleanup(RERR_SOCKETIO);
}

// One read into the free part of the input ring, up to its physical end.
static size_t
read_into_ring(int need)
{
	struct xbuf *in = &iobuf.in;
	size_t pos = in->pos + in->len, room;
	if (pos >= in->size) {
		pos -= in->size;
		room = in->pos - pos;
	} else
		room = in->size - pos;
	size_t n = in_read(in->buf + pos, room, need);
	in->len += n;
	return n;
}

// After a chunk or the last message went out: an emptied ring starts over
// at position 0 at its full size.
static void
ring_settle(struct xbuf *x)
{
	if (x == &iobuf.msg) {
		if (x->len == 0) {
			x->pos = 0;
			restore_size(x);
		}
		return;
	}
	if (x->len != iobuf.out_empty_len)
		return;
	// Only the reserved slot (or, unframed, nothing) is left.
	x->pos = 0;
	iobuf.raw_data_header_pos = 0;
	restore_size(x);
}

// The output is dead: everything queued is dropped, so that the exit
// routine does not try to flush it again, and the program exits.
[[noreturn]] static void
output_failed(int err)
{
	msgs2stderr = 1;
	iobuf.out_fd = -2;
	iobuf.out.len = iobuf.msg.len = iobuf.raw_flushing_left = 0;
	exit_if_signalled();
	rsyserr(LOG_ERROR_SOCKET, err, "[%s] write error", who_am_i());
	drain_multiplex_messages();
	exit_cleanup(RERR_SOCKETIO);
}

// Whether the output's far end has gone (io_watch_output_hangup): its
// peer never writes back, so any byte or end of file readable on it says
// so.  A descriptor that cannot be peeked at stops being watched.
static void
check_output_hangup(void)
{
	char c;
	ssize_t n = recv(iobuf.out_fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
	if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK ||
	    errno == EINTR))
		return;
	if (n < 0 && errno == ENOTSOCK) {
		watch_output_hangup = false;
		return;
	}
	output_failed(n < 0 ? errno : EPIPE);
}

// One write from the chosen ring: never past the chunk being flushed, the
// bandwidth cap or the physical end.  Returns the bytes written, 0 when it
// would block.  A failure drops everything queued, so that the exit
// routine does not try to flush it again.
static size_t
write_from_ring(struct xbuf *out)
{
	size_t len;
	if (out == &iobuf.msg)
		len = out->len;
	else if (iobuf.out_empty_len)
		len = iobuf.raw_flushing_left;
	else
		len = out->len;
	len = std::min(len, out->size - out->pos);
	if (bwlimit_writemax && len > bwlimit_writemax)
		len = bwlimit_writemax;
	if (len == 0)
		return 0; // a nested call already wrote it

	ssize_t n = write(iobuf.out_fd, out->buf + out->pos, len);
	if (n <= 0) {
		if (n < 0 && (errno == EINTR || errno == EAGAIN ||
		    errno == EWOULDBLOCK))
			return 0;
		output_failed(n < 0 ? errno : EIO);
	}
	if (io_timeout)
		last_io_out = time(nullptr);
	out_waiting_since = 0;
	stats.total_written += n;
	if (bwlimit_writemax)
		sleep_for_bwlimit(size_t(n));

	note_size(ring_name(out), "restored", "+",
	    ring_advance(out, size_t(n)));
	if (out == &iobuf.out && iobuf.out_empty_len) {
		iobuf.raw_flushing_left -= size_t(n);
		if (iobuf.raw_flushing_left)
			return size_t(n);
	}
	ring_settle(out);
	return size_t(n);
}

// What one round of the wait loop watches.
struct io_round {
	struct pollfd pfd[4];
	int nfds;
	int in_slot, out_slot, ff_slot; // -1 when not watched
	int hup_slot;                    // the idle output, for its hang-up
	struct xbuf *out;                // the ring to write from
};

// Input while its ring has room, --files-from names while the output has
// room for them, output while something is queued.
static void
round_watch(struct io_round *r, int need)
{
	r->nfds = 0;
	r->in_slot = r->out_slot = r->ff_slot = -1;
	if (iobuf.in_fd >= 0 && iobuf.in.len < iobuf.in.size) {
		r->in_slot = r->nfds;
		r->pfd[r->nfds++] = {iobuf.in_fd, POLLIN, 0};
	}
	if (ff_forward_fd >= 0 &&
	    iobuf.out.size - iobuf.out.len > FF_MIN_ROOM) {
		r->ff_slot = r->nfds;
		r->pfd[r->nfds++] = {ff_forward_fd, POLLIN, 0};
	}
	r->out = choose_output();
	if (r->out) {
		r->out_slot = r->nfds;
		r->pfd[r->nfds++] = {iobuf.out_fd, POLLOUT, 0};
	}
	if (r->nfds == 0)
		no_fd_to_watch(need);
	// A write to a far end that has gone fails at once; an idle output
	// is watched for the hang-up itself, beside what the round waits for.
	r->hup_slot = -1;
	if (!r->out && watch_output_hangup && iobuf.out_fd >= 0) {
		r->hup_slot = r->nfds;
		r->pfd[r->nfds++] = {iobuf.out_fd, POLLIN, 0};
	}
}

// The descriptors are non-blocking: the I/O the need calls for is tried
// before any wait.  While --files-from names are forwarded every round
// waits, so that a busy stream does not hold the names back.  Returns the
// bytes moved.
static size_t
round_try(struct io_round *r, int need)
{
	if (r->ff_slot >= 0)
		return 0;
	size_t moved = 0;
	if (r->out)
		moved += write_from_ring(r->out);
	if (r->in_slot >= 0 && need == PIO_NEED_INPUT && iobuf.in_fd >= 0)
		moved += read_into_ring(need);
	return moved;
}

// Waits for the watched descriptors and moves what they allow.  Returns
// false when the wait timed out (after the time-out check).
static bool
round_wait(struct io_round *r, int need)
{
	int timeout_ms = select_timeout * 1000;
	if (extra_flist_sending_enabled) {
		if (handlers && handlers->extra_flist_wanted
		    && handlers->extra_flist_wanted()
		    && iobuf.in_multiplexed > 0)
			timeout_ms = 0;
		else
			extra_flist_sending_enabled = 0;
	}
	if (poll(r->pfd, r->nfds, stall_wait_ms(timeout_ms)) <= 0) {
		if (extra_flist_sending_enabled) {
			// Idle while the generator thinks: list more ahead
			// (with sending off, so that its own waits do not).
			extra_flist_sending_enabled = 0;
			bool more = handlers->send_extra_flist
			    && handlers->send_extra_flist();
			extra_flist_sending_enabled = more;
		} else
			check_timeout(need == PIO_NEED_INPUT, 0);
		return false;
	}
	for (int i = 0; i < r->nfds; i++) {
		if (r->pfd[i].revents & POLLNVAL) {
			msgs2stderr = 1;
			fatal_sys(RERR_SOCKETIO, EBADF, "select failed on fd "
			    "%d [%s]", r->pfd[i].fd, who_am_i());
		}
	}
	if (r->in_slot >= 0 && r->pfd[r->in_slot].revents && iobuf.in_fd >= 0)
		read_into_ring(need);
	if (r->out_slot >= 0 && r->pfd[r->out_slot].revents)
		write_from_ring(r->out);
	if (r->hup_slot >= 0 && r->pfd[r->hup_slot].revents &&
	    iobuf.out_fd >= 0)
		check_output_hangup();
	return true;
}

static int64_t
monotonic_ms(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	// Plus one: 0 stays "nothing waits".
	return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000 + 1;
}

// A writer whose output has not moved for the time-out is stalled, even
// while the peer's keep-alives keep arriving: reading is no progress for
// it (a link stopped one way would hold it for as long as it stays so).
// A receiver is judged by its generator, as in check_timeout.
static void
check_write_stall(bool waiting)
{
	if (!waiting || am_receiver) {
		out_waiting_since = 0;
		return;
	}
	int64_t now = monotonic_ms();
	int64_t waited = now - out_waiting_since;
	if (!out_waiting_since)
		out_waiting_since = now;
	else if (waited >= int64_t(io_timeout) * 1000)
		timeout_exit(int(waited / 1000));
}

// A wait of timeout_ms shortened to end when a stalled writer's time-out
// does, so that it is judged then and not up to a wait later.
static int
stall_wait_ms(int timeout_ms)
{
	if (!out_waiting_since)
		return timeout_ms;
	int64_t left = out_waiting_since + int64_t(io_timeout) * 1000
	    - monotonic_ms();
	return int(std::clamp<int64_t>(left, 0, timeout_ms));
}

// The one wait loop.  Whatever need it was called for, it reads whenever
// the input ring has room and writes whenever something is queued, and
// while waiting to write it decodes the messages that arrive, so a peer
// that is itself stuck writing to us is always drained.
static void
perform_io(size_t needed, int need)
{
	if (iobuf.in.len == 0 && iobuf.in.pos != 0)
		iobuf.in.pos = 0;
	check_need(needed, need);

	while (!need_met(needed, need)) {
		struct io_round r;
		round_watch(&r, need);
		if (io_timeout)
			check_write_stall(r.out != nullptr);
		if (got_kill_signal > 0)
			handle_kill_signal(true);
		unsigned ff_seen = ff_reads;
		bool ff_ready = false;
		if (!round_try(&r, need) && !need_met(needed, need)) {
			if (!round_wait(&r, need))
				continue;
			ff_ready = r.ff_slot >= 0 && r.pfd[r.ff_slot].revents;
		}
		if (got_kill_signal > 0)
			handle_kill_signal(true);

		if (iobuf.in_multiplexed > 0 && need != PIO_NEED_INPUT) {
			while (!iobuf.raw_input_left &&
			    iobuf.in.len > MSG_DECODE_MIN)
				read_a_msg();
			if (flist_receiving_enabled &&
			    iobuf.in.len > MSG_DECODE_MIN)
				wait_for_receiver();
		}
		// Forwarding may already have run in a nested wait.
		if (ff_ready && ff_forward_fd >= 0 && ff_reads == ff_seen)
			forward_filesfrom_data();
	}
}

// ---- raw stream access -----------------------------------------------------

// Bytes of the framed stream itself: headers and message payloads.
static void
raw_read_buf(char *buf, size_t len)
{
	perform_io(len, PIO_NEED_INPUT);
	in_take(buf, len);
}

// The stream readers fetch the bytes an encoding announces before they
// decode, so a decoder's refusal here is a value the lead bytes did not
// describe: the stream is broken.
static void
check_decoded(enum wire_fault r, const char *what)
{
	if (r == WIRE_OK)
		return;
	fatal(RERR_STREAMIO, "Overflow in %s()\n", what);
}

static int32_t
raw_read_int(void)
{
	uint8_t b[4];
	raw_read_buf(reinterpret_cast<char *>(b), 4);
	std::span<const uint8_t> in(b);
	int32_t x = 0;
	check_decoded(get_int(in, &x), "raw_read_int");
	return x;
}

// Read directly from a descriptor the engine does not own: a wait with
// select_timeout, then a read.  Returns the count read, short at end of
// file.
static size_t
direct_read(int fd, char *buf, size_t len)
{
	size_t got = 0;
	while (got < len) {
		struct pollfd pfd = {fd, POLLIN, 0};
		int cnt = poll(&pfd, 1, select_timeout * 1000);
		if (cnt <= 0) {
			check_timeout(1, MSK_ALLOW_FLUSH);
			continue;
		}
		if (pfd.revents & POLLNVAL) {
			fatal_sys(RERR_FILEIO, EBADF, "safe_read select "
			    "failed [%s]", who_am_i());
		}
		ssize_t n = read(fd, buf + got, len - got);
		if (n == 0)
			break;
		if (n < 0) {
			if (errno == EINTR || errno == EAGAIN ||
			    errno == EWOULDBLOCK)
				continue;
			fatal_sys(RERR_STREAMIO, errno, "safe_read failed to "
			    "read %ld bytes [%s]", long(len), who_am_i());
		}
		got += size_t(n);
	}
	return got;
}

static const char *
what_fd_is(int fd)
{
	static char buf[32];
	if (fd == sock_f_out)
		return "socket";
	if (fd == iobuf.out_fd)
		return "message fd";
	if (fd == batch_fd)
		return "batch file";
	snprintf(buf, sizeof buf, "fd %d", fd);
	return buf;
}

// Write directly to a descriptor the engine does not own: one attempt,
// then waits of select_timeout with keep-alives while the time-out runs.
static void
direct_write(int fd, const char *buf, size_t len)
{
	size_t total = len;
	while (len) {
		ssize_t n = write(fd, buf, len);
		if (n > 0) {
			buf += n;
			len -= size_t(n);
			continue;
		}
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
			struct pollfd pfd = {fd, POLLOUT, 0};
			int cnt = poll(&pfd, 1, select_timeout * 1000);
			if (cnt > 0 && (pfd.revents & POLLNVAL)) {
				fatal_sys(RERR_FILEIO, EBADF, "safe_write "
				    "select failed on %s [%s]", what_fd_is(fd),
				    who_am_i());
			}
			if (cnt == 0 && io_timeout)
				maybe_send_keepalive(time(nullptr),
				    MSK_ALLOW_FLUSH);
			continue;
		}
		int err = n < 0 ? errno : EIO;
		fatal_sys(RERR_STREAMIO, err, "safe_write failed to write %ld "
		    "bytes to %s [%s]", long(total), what_fd_is(fd),
		    who_am_i());
	}
}

// ---- set-up and tear-down --------------------------------------------------

void
io_watch_output_hangup(void)
{
	watch_output_hangup = true;
}

void
io_set_sock_fds(int f_in, int f_out)
{
	sock_f_in = f_in;
	sock_f_out = f_out;
}

int
io_start_buffering_in(int f_in)
{
	if (iobuf.in.buf) {
		if (iobuf.in_fd == -1)
			iobuf.in_fd = f_in;
		else
			IO_ASSERT(f_in == iobuf.in_fd);
		return 0;
	}
	alloc_xbuf(&iobuf.in, IN_BUFFER_SIZE);
	iobuf.in_fd = f_in;
	return 1;
}

int
io_start_buffering_out(int f_out)
{
	if (iobuf.out.buf) {
		if (iobuf.out_fd == -1)
			iobuf.out_fd = f_out;
		else
			IO_ASSERT(f_out == iobuf.out_fd);
		return 0;
	}
	alloc_xbuf(&iobuf.out, OUT_BUFFER_SIZE);
	iobuf.out_fd = f_out;
	return 1;
}

void
io_end_buffering_in(int free_buffers)
{
	if (!iobuf.in.buf)
		return;
	if (free_buffers == IOBUF_FREE_BUFS)
		free_xbuf(&iobuf.in);
	else
		iobuf.in.pos = iobuf.in.len = 0;
	iobuf.raw_input_left = 0;
	iobuf.in_fd = -1;
}

void
io_end_buffering_out(int free_buffers)
{
	if (!iobuf.out.buf)
		return;
	io_flush(FULL_FLUSH);
	if (free_buffers == IOBUF_FREE_BUFS) {
		// Framing cannot go on without its rings.
		free_xbuf(&iobuf.out);
		free_xbuf(&iobuf.msg);
		iobuf.out_empty_len = 0;
		iobuf.raw_data_header_pos = iobuf.raw_flushing_left = 0;
	}
	iobuf.out_fd = -1;
}

void
io_start_multiplex_in(int fd)
{
	io_start_buffering_in(fd);
	iobuf.in_multiplexed = 1;
}

void
io_start_multiplex_out(int fd)
{
	if (iobuf.out_empty_len) {
		IO_ASSERT(fd == iobuf.out_fd);
		return;
	}
	io_flush(FULL_FLUSH);
	if (!iobuf.msg.buf)
		alloc_xbuf(&iobuf.msg, MSG_BUFFER_SIZE);
	io_start_buffering_out(fd);
	iobuf.out_empty_len = FRAME_HEADER_LEN;
	got_kill_signal = 0;
	iobuf.out.pos = 0;
	restore_size(&iobuf.out);
	iobuf.raw_data_header_pos = iobuf.out.len; // 0 after the flush
	iobuf.out.len += FRAME_HEADER_LEN;
}

int
io_end_multiplex_in(int mode)
{
	int ret = iobuf.in_multiplexed ? iobuf.in_fd : -1;
	if (mode == IOBUF_KEEP_BUFS)
		iobuf.raw_input_left = 0;
	else
		IO_ASSERT(iobuf.raw_input_left == 0);
	iobuf.in_multiplexed = 0;
	if (mode != MPLX_TO_BUFFERED)
		io_end_buffering_in(mode);
	return ret;
}

int
io_end_multiplex_out(int mode)
{
	int ret = iobuf.out_empty_len ? iobuf.out_fd : -1;
	if (mode != MPLX_TO_BUFFERED)
		io_end_buffering_out(mode);
	else
		io_flush(FULL_FLUSH);
	// Only the reserved slot is left; the stream is plain from here.
	iobuf.out.len = iobuf.out.pos = 0;
	iobuf.raw_data_header_pos = 0;
	iobuf.raw_flushing_left = 0;
	iobuf.out_empty_len = 0;
	if (got_kill_signal > 0)
		handle_kill_signal(false);
	got_kill_signal = -1;
	return ret;
}

// ---- reading and writing ---------------------------------------------------

// The copy of the monitored stream into the batch file (a failure ends
// the program as any write to a descriptor does).
static void
batch_copy(const char *buf, size_t len)
{
	direct_write(batch_fd, buf, len);
}

void
read_buf(int f, char *buf, size_t len)
{
	if (f < 0 || f != iobuf.in_fd) {
		if (direct_read(f, buf, len) < len)
			whine_about_eof(true);
		if (f == write_batch_monitor_in)
			batch_copy(buf, len);
		return;
	}
	// A handler never reads the stream: it would decode inside a decode.
	IO_ASSERT(iobuf.in_multiplexed >= 0);
	while (len) {
		size_t n = len;
		if (iobuf.in_multiplexed) {
			while (!iobuf.raw_input_left)
				read_a_msg();
			n = std::min(n, iobuf.raw_input_left);
		}
		if (!iobuf.in.len && n >= DIRECT_READ_MIN && !out_pending() &&
		    iobuf.in_fd >= 0) {
			// Nothing buffered and nothing to write: the bytes go
			// straight to the caller, in reads as large as it asks.
			n = in_read(buf, n, PIO_NEED_INPUT);
		} else
			n = 0;
		if (n == 0) {
			if (!iobuf.in.len)
				perform_io(1, PIO_NEED_INPUT);
			n = std::min(len, iobuf.in.len);
			if (iobuf.in_multiplexed)
				n = std::min(n, iobuf.raw_input_left);
			in_take(buf, n);
		}
		if (iobuf.in_multiplexed)
			iobuf.raw_input_left -= n;
		total_data_read += int64_t(n);
		if (forward_flist_data)
			write_buf(iobuf.out_fd, buf, n);
		if (f == write_batch_monitor_in)
			batch_copy(buf, n);
		buf += n;
		len -= n;
	}
}

// Stream bytes for the registered output are copied into the ring as far
// as it has room, and the loop makes room for the rest, so each data
// chunk holds as much as the ring does.
void
write_buf(int f, const char *buf, size_t len)
{
	if (f < 0 || f != iobuf.out_fd) {
		direct_write(f, buf, len);
		if (f == write_batch_monitor_out)
			batch_copy(buf, len);
		return;
	}
	total_data_written += int64_t(len);
	if (f == write_batch_monitor_out)
		batch_copy(buf, len);
	while (len) {
		// Framing may start or stop inside the wait, so the slack is
		// taken anew each time.
		size_t slack = iobuf.out_empty_len ? OUT_SLOT_SLACK : 0;
		size_t room = iobuf.out.len + slack < iobuf.out.size
		    ? iobuf.out.size - iobuf.out.len - slack : 0;
		size_t n = std::min(len, room);
		if (n == 0) {
			perform_io(std::min(len, WRITE_ROOM_MIN) + slack,
			    PIO_NEED_OUTROOM);
			continue;
		}
		ring_append(&iobuf.out, buf, n);
		buf += n;
		len -= n;
	}
}

// write_buf already fills the ring piece by piece.
void
write_bigbuf(int f, const char *buf, size_t len)
{
	write_buf(f, buf, len);
}

void
write_sbuf(int f, const char *buf)
{
	write_buf(f, buf, strlen(buf));
}

void
read_sbuf(int f, char *buf, size_t len)
{
	read_buf(f, buf, len);
	buf[len] = '\0';
}

void
write_byte(int f, uint8_t c)
{
	write_buf(f, reinterpret_cast<const char *>(&c), 1);
}

uint8_t
read_byte(int f)
{
	uint8_t c;
	read_buf(f, reinterpret_cast<char *>(&c), 1);
	return c;
}

static void
write_bytes(int f, const uint8_t *b, size_t n)
{
	write_buf(f, reinterpret_cast<const char *>(b), n);
}

static void
read_bytes(int f, uint8_t *b, size_t n)
{
	read_buf(f, reinterpret_cast<char *>(b), n);
}

void
write_shortint(int f, uint16_t x)
{
	uint8_t b[2];
	write_bytes(f, b, put_shortint(b, x));
}

uint16_t
read_shortint(int f)
{
	uint8_t b[2];
	read_bytes(f, b, 2);
	std::span<const uint8_t> in(b);
	uint16_t x = 0;
	check_decoded(get_shortint(in, &x), "read_shortint");
	return x;
}

void
write_int(int f, int32_t x)
{
	uint8_t b[4];
	write_bytes(f, b, put_int(b, x));
}

int32_t
read_int(int f)
{
	uint8_t b[4];
	read_bytes(f, b, 4);
	std::span<const uint8_t> in(b);
	int32_t x = 0;
	check_decoded(get_int(in, &x), "read_int");
	return x;
}

void
write_longint(int f, int64_t x)
{
	uint8_t b[MAX_LONGINT_LEN];
	write_bytes(f, b, put_longint(b, x));
}

int64_t
read_longint(int f)
{
	uint8_t b[MAX_LONGINT_LEN];
	read_bytes(f, b, 4);
	if (b[0] == 0xFF && b[1] == 0xFF && b[2] == 0xFF && b[3] == 0xFF)
		read_bytes(f, b + 4, 8);
	std::span<const uint8_t> in(b);
	int64_t x = 0;
	check_decoded(get_longint(in, &x), "read_longint");
	return x;
}

void
write_varint(int f, int32_t x)
{
	uint8_t b[MAX_VARINT_LEN];
	write_bytes(f, b, put_varint(b, x));
}

// The lead byte says how many bytes follow; one that announces more than
// the value can have is refused before anything more is read.
int32_t
read_varint(int f)
{
	uint8_t b[MAX_VARINT_LEN];
	b[0] = read_byte(f);
	size_t len = varint_len(b[0]);
	if (len == 0) {
		fatal(RERR_STREAMIO, "Overflow in read_varint()\n");
	}
	read_bytes(f, b + 1, len - 1);
	std::span<const uint8_t> in(b, len);
	int32_t x = 0;
	check_decoded(get_varint(in, &x), "read_varint");
	return x;
}

void
write_varlong(int f, int64_t x, uint8_t min_bytes)
{
	uint8_t b[MAX_VARLONG_LEN];
	size_t n = put_varlong(b, x, min_bytes);
	if (n == 0) {
		fatal_role(RERR_PROTOCOL, "write_varlong: %" PRId64 " does "
		    "not fit a minimum of %d bytes", x, min_bytes);
	}
	write_bytes(f, b, n);
}

int64_t
read_varlong(int f, uint8_t min_bytes)
{
	uint8_t b[MAX_VARLONG_LEN];
	if (min_bytes < 1 || min_bytes > 8) {
		fatal_role(RERR_PROTOCOL, "read_varlong: invalid minimum %d",
		    min_bytes);
	}
	read_bytes(f, b, min_bytes);
	size_t len = varlong_len(b[0], min_bytes);
	if (len == 0) {
		fatal(RERR_STREAMIO, "Overflow in read_varlong()\n");
	}
	read_bytes(f, b + min_bytes, len - min_bytes);
	std::span<const uint8_t> in(b, len);
	int64_t x = 0;
	check_decoded(get_varlong(in, min_bytes, &x), "read_varlong");
	return x;
}

void
write_varint30(int f, int32_t x)
{
	if (protocol_version < 30)
		write_int(f, x);
	else
		write_varint(f, x);
}

int32_t
read_varint30(int f)
{
	return protocol_version < 30 ? read_int(f) : read_varint(f);
}

void
write_varlong30(int f, int64_t x, uint8_t min_bytes)
{
	if (protocol_version < 30)
		write_longint(f, x);
	else
		write_varlong(f, x, min_bytes);
}

int64_t
read_varlong30(int f, uint8_t min_bytes)
{
	return protocol_version < 30 ? read_longint(f)
	    : read_varlong(f, min_bytes);
}

void
write_vstring(int f, const char *str, int len)
{
	uint8_t b[MAX_VSTRING_HDR_LEN];
	size_t n = len < 0 ? 0 : put_vstring_len(b, size_t(len));
	if (n == 0) {
		fatal(RERR_PROTOCOL, "attempting to send over-long vstring "
		    "(%d > %d)\n", len, MAX_VSTRING);
	}
	write_bytes(f, b, n);
	write_buf(f, str, size_t(len));
}

int
read_vstring(int f, char *buf, int bufsize)
{
	int len = read_byte(f);
	if (len & 0x80)
		len = (len & ~0x80) * 0x100 + read_byte(f);
	if (len >= bufsize) {
		rprintf(LOG_ERROR, "over-long vstring received (%d > %d)\n",
		    len, bufsize - 1);
		return -1;
	}
	if (len)
		read_buf(f, buf, size_t(len));
	buf[len] = '\0';
	return len;
}

void
write_ndx(int f, int32_t ndx)
{
	if (protocol_version < 30 || read_batch) {
		write_int(f, ndx);
		return;
	}
	uint8_t b[MAX_NDX_LEN];
	size_t n = put_ndx(b, &ndx_wr, ndx);
	if (n == 0) {
		fatal_role(RERR_PROTOCOL, "write_ndx: invalid index %d", ndx);
	}
	write_bytes(f, b, n);
}

int32_t
read_ndx(int f)
{
	if (protocol_version < 30)
		return read_int(f);
	uint8_t b[MAX_NDX_LEN];
	size_t have = 0, need = 1;
	while (have < need) {
		read_bytes(f, b + have, need - have);
		have = need;
		need = ndx_encoded_len(b, have);
	}
	std::span<const uint8_t> in(b, have);
	int32_t ndx = 0;
	check_decoded(get_ndx(in, &ndx_rd, &ndx), "read_ndx");
	return ndx;
}

void
io_printf(int fd, const char *format, ...)
{
	char buf[MAX_TEXT_MSG];
	va_list ap;
	va_start(ap, format);
	int len = vsnprintf(buf, sizeof buf, format, ap);
	va_end(ap);
	if (len < 0)
		exit_cleanup(RERR_PROTOCOL);
	if (size_t(len) >= sizeof buf) {
		fatal(RERR_PROTOCOL, "io_printf() was too long for the "
		    "buffer.\n");
	}
	write_buf(fd, buf, size_t(len));
}

// ---- messages --------------------------------------------------------------

// Converts a message's text straight into the message ring behind its
// header; returns the converted length.
static size_t
convert_into_msg(struct xbuf *msg, const char *buf, size_t len)
{
	size_t before = msg->len;
	struct xbuf in = {const_cast<char *>(buf), 0, len, XBUF_SIZE_UNKNOWN};
	if (iconvbufs(ic_send, &in, msg, ICB_INCLUDE_BAD |
	    ICB_INCLUDE_INCOMPLETE | ICB_CIRCULAR_OUT | ICB_INIT) < 0) {
		// Drop the half-queued message: the report below is queued
		// as a message of its own.
		msg->len = before - FRAME_HEADER_LEN;
		ring_restore_size(msg);
		fatal(RERR_UNSUPPORTED, "overflowed iobuf.msg buffer in "
		    "send_msg\n");
	}
	if (DEBUG_GTE(IO, 1)) {
		rprintf(LOG_INFO, "[%s] converted msg len=%ld\n", who_am_i(),
		    long(msg->len - before));
	}
	return msg->len - before;
}

int
send_msg(enum msgcode code, const char *buf, size_t len, int convert)
{
	if (!iobuf.out_empty_len || !iobuf.msg.buf)
		return 0;
	if (DEBUG_GTE(IO, 1) && convert >= 0 &&
	    (msgs2stderr || code != MSG_INFO)) {
		rprintf(LOG_INFO, "[%s] send_msg(%d, %ld)\n", who_am_i(),
		    int(code), long(len));
	}
	// Without an output conversion the text goes as it is.
	bool conv = convert > 0 && ic_send != ICONV_NONE;
	size_t needed = (conv ? 2 * len : len) + FRAME_HEADER_LEN + 3;
	struct xbuf *msg = &iobuf.msg;
	if (msg->len + needed > msg->size) {
		perform_io(needed, PIO_NEED_MSGROOM);
		if (!iobuf.out_empty_len)
			return 0; // framing ended inside the wait
	}
	size_t cut;
	size_t pos = ring_header_pos(msg, &cut);
	note_size("iobuf.msg", "reduced", "-", cut);
	msg->len += FRAME_HEADER_LEN;
	if (conv)
		len = convert_into_msg(msg, buf, len);
	else
		ring_append(msg, buf, len);
	put_frame_header(reinterpret_cast<uint8_t *>(msg->buf + pos), code,
	    uint32_t(len));
	return 1;
}

void
send_msg_int(enum msgcode code, int32_t num)
{
	uint8_t b[4];
	put_int(b, num);
	send_msg(code, reinterpret_cast<const char *>(b), 4, 0);
}

[[noreturn]] static void
msg_not_supported(int code)
{
	fatal(RERR_UNSUPPORTED, "multi-message %d is not supported yet "
	    "[%s%s]\n", code, who_am_i(), inc_recurse ? "/inc" : "");
}

[[noreturn]] static void
msg_error_exit(uint32_t msg_bytes)
{
	int32_t val = msg_bytes ? raw_read_int() : 0;
	if (DEBUG_GTE(EXIT, 3)) {
		rprintf(LOG_INFO, "[%s] got MSG_ERROR_EXIT with %ld bytes\n",
		    who_am_i(), long(msg_bytes));
	}
	bool answer_empty = false;
	if (msg_bytes == 0)
		answer_empty = !am_sender && !am_generator;
	else if (protocol_version >= 31) {
		if (am_generator || am_receiver) {
			if (DEBUG_GTE(EXIT, 3)) {
				rprintf(LOG_INFO, "[%s] sending MSG_ERROR_EXIT "
				    "with exit_code %d\n", who_am_i(), val);
			}
			send_msg_int(MSG_ERROR_EXIT, val);
			// Flushed here: the drain of the exit routine does
			// not run for every code.
			io_flush(FULL_FLUSH);
		} else
			answer_empty = true;
	}
	if (answer_empty) {
		if (DEBUG_GTE(EXIT, 3)) {
			rprintf(LOG_INFO, "[%s] sending MSG_ERROR_EXIT "
			    "(len 0)\n", who_am_i());
		}
		send_msg(MSG_ERROR_EXIT, "", 0, 0);
		io_flush(FULL_FLUSH);
	}
	// The peer already reported it: a negative line keeps the exit
	// routine from logging the exit again.
	_exit_cleanup(val, __FILE__, -__LINE__);
}

static void
msg_text(int code, uint32_t msg_bytes)
{
	char data[MAX_TEXT_MSG];
	raw_read_buf(data, msg_bytes);
	if (code == MSG_ERROR_SOCKET)
		msgs2stderr = 1;
	bool hint = first_message && list_only && !am_sender && !am_server &&
	    code == MSG_ERROR_XFER && is_old_d_option_error(data, msg_bytes);
	first_message = 0;
	// Only the generator's messages come from a process on this host;
	// everything else is in the wire character set.
	rwrite(static_cast<enum logcode>(code), data, int(msg_bytes),
	    !am_generator);
	if (hint) {
		rprintf(LOG_WARNING, "*** Try using \"--old-d\" if remote "
		    "dulvo is <= 2.6.3 ***\n");
	}
}

static void
msg_deleted(uint32_t msg_bytes)
{
	char data[MAX_TEXT_MSG];
	raw_read_buf(data, msg_bytes);
	if (am_generator) {
		send_msg(MSG_DELETED, data, msg_bytes, 1);
		return;
	}
	// A trailing NUL marks a directory; a NUL inside only shortens the
	// name.  XXX: the input conversion of the name is not written yet.
	int mode = S_IFREG;
	if (msg_bytes && data[msg_bytes - 1] == '\0')
		mode = S_IFDIR;
	data[msg_bytes] = '\0';
	if (ic_recv == ICONV_NONE) {
		handlers->deleted(data, mode);
		return;
	}
	char name[MAX_TEXT_MSG];
	struct xbuf in = {data, 0, msg_bytes, XBUF_SIZE_UNKNOWN};
	struct xbuf out = {name, 0, 0, sizeof name};
	if (iconvbufs(ic_recv, &in, &out, ICB_INCLUDE_BAD |
	    ICB_INCLUDE_INCOMPLETE | ICB_INIT) < 0)
		overflow_exit("log_delete");
	name[out.len] = '\0';
	handlers->deleted(name, mode);
}

static void
msg_io_timeout(void)
{
	int32_t val = raw_read_int();
	// Only a positive time-out is adopted: 0 or a negative value would
	// turn off or break this side's own.
	if (val <= 0 || (io_timeout && io_timeout <= val))
		return;
	if (INFO_GTE(MISC, 2)) {
		rprintf(LOG_INFO, "Setting --timeout=%d to match server\n",
		    val);
	}
	set_io_timeout(val);
}

// A message of the wrong size or for another kind of process, or one that
// no handler of this role takes (success reports, for one, only ever go
// to the generator and on to the sender).
[[noreturn]] static void
msg_invalid(int code, uint32_t msg_bytes, const char *inc)
{
	fatal(RERR_STREAMIO, "invalid multi-message %d:%lu [%s%s]\n", code,
	    (unsigned long)msg_bytes, who_am_i(), inc);
}

// MSG_REDO, MSG_SUCCESS or MSG_NO_SEND: the index goes to the role's
// handler.
static void
msg_ndx_report(int code, uint32_t msg_bytes, const char *inc)
{
	int32_t ndx = raw_read_int();
	void (*fn)(int32_t) = nullptr;
	if (handlers) {
		fn = code == MSG_REDO ? handlers->redo
		    : code == MSG_SUCCESS ? handlers->success
		    : handlers->no_send;
	}
	if (!fn)
		msg_invalid(code, msg_bytes, inc);
	fn(ndx);
}

// Decodes one message from framed input and acts on it.  While it runs,
// in_multiplexed is -1 so that no wait decodes a second one from inside.
static void
read_a_msg(void)
{
	uint8_t hdr[FRAME_HEADER_LEN];
	int code;
	uint32_t msg_bytes;

	IO_ASSERT(iobuf.in_multiplexed > 0 && !iobuf.raw_input_left);
	iobuf.in_multiplexed = -1;
	raw_read_buf(reinterpret_cast<char *>(hdr), sizeof hdr);
	get_frame_header(hdr, &code, &msg_bytes);
	if (msgs2stderr && DEBUG_GTE(IO, 1)) {
		rprintf(LOG_INFO, "[%s] got msg=%d, len=%ld\n", who_am_i(),
		    code, long(msg_bytes));
	}

	unsigned who = (am_generator ? MSGW_GENERATOR : 0) |
	    (am_server ? 0 : MSGW_CLIENT);
	const char *inc = inc_recurse ? "/inc" : "";
	switch (msg_check(code, msg_bytes, who)) {
	case msg_verdict::ok:
		break;
	case msg_verdict::overflow:
		fatal(RERR_STREAMIO, "multiplexing overflow %d:%lu [%s%s]\n",
		    code, (unsigned long)msg_bytes, who_am_i(), inc);
	case msg_verdict::invalid:
		msg_invalid(code, msg_bytes, inc);
	case msg_verdict::unexpected:
		fatal(RERR_STREAMIO, "unexpected tag %d [%s%s]\n", code,
		    who_am_i(), inc);
	}

	int32_t val;
	char stat_bytes[8];
	switch (code) {
	case MSG_DATA:
		iobuf.raw_input_left = msg_bytes; // 0: a keep-alive
		break;
	case MSG_ERROR_XFER:
	case MSG_INFO:
	case MSG_ERROR:
	case MSG_WARNING:
	case MSG_ERROR_SOCKET:
	case MSG_LOG:
	case MSG_CLIENT:
	case MSG_ERROR_UTF8:
		msg_text(code, msg_bytes);
		break;
	case MSG_STATS:
		// Both ends are on this host: the raw counter as it is.
		raw_read_buf(stat_bytes, sizeof stat_bytes);
		memcpy(&stats.total_read, stat_bytes, sizeof stat_bytes);
		break;
	case MSG_IO_ERROR:
		val = raw_read_int();
		io_error |= val;
		if (am_receiver)
			send_msg_int(MSG_IO_ERROR, val);
		break;
	case MSG_IO_TIMEOUT:
		msg_io_timeout();
		break;
	case MSG_NOOP:
		if (am_sender)
			maybe_send_keepalive(time(nullptr), MSK_ALLOW_FLUSH);
		break;
	case MSG_ERROR_EXIT:
		msg_error_exit(msg_bytes);
	case MSG_DELETED:
		if (!am_generator && !(handlers && handlers->deleted))
			msg_invalid(code, msg_bytes, inc);
		msg_deleted(msg_bytes);
		break;
	case MSG_REDO:
	case MSG_SUCCESS:
	case MSG_NO_SEND:
		msg_ndx_report(code, msg_bytes, inc);
		break;
	default:
		msg_not_supported(code);
	}
	iobuf.in_multiplexed = 1;
}

// ---- flushing --------------------------------------------------------------

void
io_flush(int flush_type)
{
	if (iobuf.out_fd < 0 || !iobuf.out.buf)
		return;
	if (iobuf.out.len > iobuf.out_empty_len) {
		if (flush_type == FULL_FLUSH) {
			perform_io(ring_full_size(&iobuf.out) -
			    iobuf.out_empty_len, PIO_NEED_OUTROOM);
		} else {
			perform_io(iobuf.out.size - iobuf.out.len + 1,
			    PIO_NEED_OUTROOM);
		}
	}
	if (iobuf.msg.len)
		perform_io(ring_full_size(&iobuf.msg), PIO_NEED_MSGROOM);
}

void
maybe_flush_socket(int important)
{
	if (flist_eof && iobuf.out.buf && iobuf.out.len > iobuf.out_empty_len
	    && (important || time(nullptr) - last_io_out >= 5))
		io_flush(NORMAL_FLUSH);
}

// ---- time-outs, keep-alives, kills ---------------------------------------

void
set_io_timeout(int secs)
{
	io_timeout = secs;
	allowed_lull = (io_timeout + 1) / 2;
	if (!io_timeout || allowed_lull > SELECT_TIMEOUT)
		select_timeout = SELECT_TIMEOUT;
	else
		select_timeout = allowed_lull;
	if (read_batch)
		allowed_lull = 0;
}

bool
maybe_send_keepalive(time_t now, int flags)
{
	if (flags & MSK_ACTIVE_RECEIVER)
		last_io_in = now;
	if (!am_sender && !am_receiver && !am_generator)
		return false;
	if (now - last_io_out < allowed_lull)
		return false;
	// A receiver keeps the link up only while its sender is talking.
	if (am_receiver && now - last_io_in >= io_timeout)
		return false;
	bool queued = false;
	if (!iobuf.msg.len && iobuf.out.len == iobuf.out_empty_len)
		queued = send_msg(MSG_DATA, "", 0, 0) != 0;
	if (!(flags & MSK_ALLOW_FLUSH))
		return queued;
	if (iobuf.msg.len) {
		perform_io(iobuf.msg.size - iobuf.msg.len + 1,
		    PIO_NEED_MSGROOM);
	} else if (iobuf.out.len > iobuf.out_empty_len)
		io_flush(NORMAL_FLUSH);
	return queued;
}

void
check_timeout(int allow_keepalive, int keepalive_flags)
{
	if (!io_timeout)
		return;
	time_t t = time(nullptr);
	bool kept_alive = allow_keepalive
	    && maybe_send_keepalive(t, keepalive_flags);
	if (!last_io_in)
		last_io_in = t;
	if (am_receiver)
		return;
	// A keep-alive queued just now is output that the wait loop writes
	// next, and a write counts as activity.  At --timeout=1 the lull
	// (1 second) ends when the time-out does, so judging before that
	// write would end every quiet second of a healthy transfer.  One
	// that cannot be written is still queued at the next check, which
	// then times out.
	if (kept_alive)
		return;
	time_t chk = std::max(last_io_out, last_io_in);
	if (t - chk >= io_timeout)
		timeout_exit(int(t - chk));
}

[[noreturn]] static void
timeout_exit(int secs)
{
	if (am_server)
		msgs2stderr = 1;
	fatal(RERR_TIMEOUT, "[%s] io timeout after %d seconds -- exiting\n",
	    who_am_i(), secs);
}

void
handle_kill_signal(int flush_ok)
{
	got_kill_signal = -1;
	flush_ok_after_signal = flush_ok;
	exit_cleanup(RERR_SIGNAL);
}

// ---- lines and arguments ---------------------------------------------------

int
read_line_old(int fd, char *buf, size_t bufsiz, int eof_ok)
{
	IO_ASSERT(fd != iobuf.in_fd);
	if (bufsiz == 0)
		return 0;
	size_t left = bufsiz - 1; // room for the NUL
	while (left > 0) {
		ssize_t n = read(fd, buf, 1);
		if (n == 0) {
			*buf = '\0';
			return eof_ok;
		}
		if (n < 0) {
			if (errno == EINTR)
				continue;
			if (errno == EAGAIN || errno == EWOULDBLOCK) {
				struct pollfd pfd = {fd, POLLIN, 0};
				if (poll(&pfd, 1, select_timeout * 1000) == 0)
					check_timeout(0, 0);
				continue;
			}
			*buf = '\0';
			return 0;
		}
		if (*buf == '\0') // a NUL inside a text line
			return 0;
		if (*buf == '\n')
			break;
		if (*buf != '\r') {
			buf++;
			left--;
		}
	}
	*buf = '\0';
	return left > 0;
}

static int
read_raw_line(int fd, char *buf, size_t bufsiz, int flags)
{
	char *eob = buf + bufsiz - 1;
	for (;;) {
		char *s = buf;
		for (;;) {
			char ch;
			read_buf(fd, &ch, 1);
			if (flags & RL_EOL_NULLS ? ch == '\0'
			    : ch == '\r' || ch == '\n') {
				if (s == buf && flags & RL_DUMP_COMMENTS)
					continue;
				break;
			}
			if (s < eob)
				*s++ = ch;
		}
		*s = '\0';
		if (flags & RL_DUMP_COMMENTS && (*buf == '#' || *buf == ';'))
			continue;
		return int(s - buf);
	}
}

int
read_line(int fd, char *buf, size_t bufsiz, int flags)
{
	if (!(flags & RL_CONVERT) || ic_recv == ICONV_NONE)
		return read_raw_line(fd, buf, bufsiz, flags);
	static constinit struct xbuf work = {};
	if (work.size < bufsiz + 1024)
		realloc_xbuf(&work, bufsiz + 1024);
	int n = read_raw_line(fd, work.buf, work.size, flags);
	struct xbuf in = {work.buf, 0, size_t(n), XBUF_SIZE_UNKNOWN};
	struct xbuf out = {buf, 0, 0, bufsiz};
	// A line too long for buf is cut, as an unconverted one is.
	(void)iconvbufs(ic_recv, &in, &out, ICB_INCLUDE_BAD |
	    ICB_INCLUDE_INCOMPLETE | ICB_INIT);
	buf[out.len] = '\0';
	return int(out.len);
}

// ---- forwarding ------------------------------------------------------------

void
start_filesfrom_forwarding(int fd, bool convert)
{
	if (protocol_version < 31 && iobuf.out_empty_len) {
		// Below 31 the sender reads the names unframed.  Whatever
		// is queued goes out before framing stops.
		ff_reenable_multiplex = io_end_multiplex_out(MPLX_TO_BUFFERED);
	}
	ff_forward_fd = fd;
	ff_lastchar = '\0';
	ff_tail_len = 0;
	ff_convert = convert && ic_send != ICONV_NONE;
	alloc_xbuf(&ff_xb, FF_BUFFER_SIZE);
}

// The end of the names: an empty name, after terminating the last one if
// the file did not.
static void
finish_filesfrom_forwarding(void)
{
	close(ff_forward_fd);
	ff_forward_fd = -1;
	// A character still cut off at the end goes as it is.
	if (ff_tail_len)
		write_buf(iobuf.out_fd, ff_tail, ff_tail_len);
	ff_tail_len = 0;
	write_buf(iobuf.out_fd, "\0\0", ff_lastchar ? 2 : 1);
	free_xbuf(&ff_xb);
	free_xbuf(&ff_conv);
	if (ff_reenable_multiplex >= 0) {
		io_start_multiplex_out(ff_reenable_multiplex);
		ff_reenable_multiplex = -1;
	}
}

// Sends forwarded names in the wire's character set; a character cut off
// at the end waits in ff_tail for the next read.
static void
forward_converted(char *buf, size_t len)
{
	struct xbuf in = {buf, 0, len, XBUF_SIZE_UNKNOWN};
	ff_conv.len = 0;
	if (iconvbufs(ic_send, &in, &ff_conv, ICB_EXPAND_OUT |
	    ICB_INCLUDE_BAD) < 0 && in.len <= sizeof ff_tail) {
		memcpy(ff_tail, in.buf + in.pos, in.len);
		ff_tail_len = in.len;
	}
	if (ff_conv.len)
		write_buf(iobuf.out_fd, ff_conv.buf, ff_conv.len);
}

// One read of the --files-from file.  Line ends become NULs (unless the
// names are NUL-terminated already) and runs of NULs shrink to one, so no
// empty name is sent before the end.
static void
forward_filesfrom_data(void)
{
	ff_reads++;
	size_t keep = ff_tail_len;
	memcpy(ff_xb.buf, ff_tail, keep);
	ssize_t n = read(ff_forward_fd, ff_xb.buf + keep, ff_xb.size - keep);
	if (n <= 0) {
		if (n == 0 || errno != EINTR)
			finish_filesfrom_forwarding();
		return;
	}
	char *d = ff_xb.buf + keep;
	for (size_t i = keep; i < keep + size_t(n); i++) {
		char c = ff_xb.buf[i];
		if (!eol_nulls && (c == '\n' || c == '\r'))
			c = '\0';
		if (c == '\0' && ff_lastchar == '\0')
			continue;
		*d++ = c;
		ff_lastchar = c;
	}
	ff_tail_len = 0;
	if (ff_convert)
		forward_converted(ff_xb.buf, size_t(d - ff_xb.buf));
	else if (d > ff_xb.buf)
		write_buf(iobuf.out_fd, ff_xb.buf, size_t(d - ff_xb.buf));
}

void
start_flist_forward(int32_t dir_ndx)
{
	IO_ASSERT(iobuf.out_fd >= 0);
	write_int(iobuf.out_fd, dir_ndx);
	forward_flist_data = 1;
}

void
stop_flist_forward(void)
{
	forward_flist_data = 0;
}

void
wait_for_receiver(void)
{
	if (!iobuf.raw_input_left) {
		read_a_msg();
		return;
	}
	int32_t ndx = read_int(iobuf.in_fd);
	if (ndx == NDX_FLIST_EOF) {
		flist_eof = 1;
		if (DEBUG_GTE(FLIST, 3))
			rprintf(LOG_INFO, "[%s] flist_eof=1\n", who_am_i());
		return;
	}
	if (ndx == NDX_DONE) {
		msgdone_cnt++;
		return;
	}
	if (ndx < 0) {
		fatal_role(RERR_STREAMIO, "invalid file index %d from the "
		    "receiver", ndx);
	}
	if (DEBUG_GTE(FLIST, 2)) {
		rprintf(LOG_INFO, "[%s] receiving flist for dir %d\n",
		    who_am_i(), ndx);
	}
	if (!handlers || !handlers->forwarded_flist) {
		fatal_role(RERR_STREAMIO, "invalid file index %d from the "
		    "receiver", ndx);
	}
	// A list read here must not start another read of a list.
	int save_enabled = flist_receiving_enabled;
	flist_receiving_enabled = 0;
	handlers->forwarded_flist(iobuf.in_fd, ndx);
	flist_receiving_enabled = save_enabled;
}

void
io_set_handlers(const struct io_handlers *h)
{
	handlers = h;
}

// ---- the end ---------------------------------------------------------------

// Whether the next message in the input ring is complete.
static bool
msg_buffered(void)
{
	if (iobuf.in.len < FRAME_HEADER_LEN)
		return false;
	uint8_t hdr[FRAME_HEADER_LEN];
	for (size_t i = 0; i < FRAME_HEADER_LEN; i++)
		hdr[i] = uint8_t(iobuf.in.buf[(iobuf.in.pos + i) %
		    iobuf.in.size]);
	int code;
	uint32_t len;
	get_frame_header(hdr, &code, &len);
	return code == MSG_DATA || iobuf.in.len >= FRAME_HEADER_LEN + len;
}

void
drain_multiplex_messages(void)
{
	while (iobuf.in_multiplexed > 0 && iobuf.in.len) {
		if (iobuf.raw_input_left) {
			size_t n = std::min(iobuf.raw_input_left, iobuf.in.len);
			char junk[4096];
			n = std::min(n, sizeof junk);
			in_take(junk, n);
			iobuf.raw_input_left -= n;
			continue;
		}
		if (!msg_buffered())
			break;
		read_a_msg();
	}
}

void
noop_io_until_death(void)
{
	if (!iobuf.in.buf || !iobuf.out.buf || iobuf.in_fd < 0 ||
	    iobuf.out_fd < 0 || kluge_around_eof)
		return;
	// An exit started inside a message handler never returns to it.
	if (iobuf.in_multiplexed < 0)
		iobuf.in_multiplexed = 1;
	kluge_around_eof = 2;
	// Something inexplicable on the peer must not keep us here forever.
	if (!io_timeout)
		set_io_timeout(60);
	char buf[1024];
	for (;;)
		read_buf(iobuf.in_fd, buf, sizeof buf);
}

void
whine_about_eof(bool allow_kluge)
{
	if (kluge_around_eof && allow_kluge) {
		if (kluge_around_eof > 0)
			exit_cleanup(0);
		// Give the signal that is expected to end us time to come.
		for (int i = 0; i < 500; i++)
			usleep(20000);
	}
	exit_if_signalled();
	fatal_role(RERR_STREAMIO, "dulvo: connection unexpectedly closed (%s "
	    "bytes received so far)", big_num(stats.total_read));
}
