/*
 * Runs engine calls in child processes on one end of a socket pair while the test plays the peer
 * with hand-made frames, then judges the child by exit code, printed text and bytes sent. Engine
 * state is global and fatal conditions end the process, so the calls run in children and not in
 * the test itself. A child sets the protocol version, role flags and limits before it registers
 * its descriptor, because the handler table is picked from the role flags at that moment. The
 * stress tests at the end join two children, so both ends are real engines.
 */
#include "wire/io.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstring>
#include <random>
#include <sstream>
#include <string>

#include "delta/receiver.h"
#include "delta/sender.h"
#include "filelist/flist.h"
#include "generate/generator.h"
#include "lib/base.h"
#include "lib/glob.h"
#include "opts/options.h"
#include "startup/cleanup.h"
#include "startup/main.h"
#include "wire/test_peer.h"

namespace {

// How a reader's descriptor is set up: not registered, so read directly; registered and read
// through the ring; or registered with the ring fed by decoded data chunks.
enum class reg : uint8_t { direct, buffered, framed };

// Registers fd with the engine as the connection, in both directions.
void
engine_on(int fd, bool framed_in, bool framed_out)
{
	// The program registers the role's handlers before framing starts.
	if (am_generator)
		io_set_handlers(&generator_io_handlers);
	else if (am_receiver)
		io_set_handlers(&receiver_io_handlers);
	else if (am_sender)
		io_set_handlers(&sender_io_handlers);
	// One socket serves both directions, so the same descriptor is given twice.
	io_set_sock_fds(fd, fd);
	if (framed_in)
		io_start_multiplex_in(fd);
	else
		io_start_buffering_in(fd);
	// Tests that look for an error text on the child's standard error mostly leave output
	// unframed: send_msg then returns 0 and the text is printed locally instead of going to the
	// peer.
	if (framed_out)
		io_start_multiplex_out(fd);
	else
		io_start_buffering_out(fd);
}

// Runs child on the far end of a socket pair while the test writes
// to_child (then closes its end); returns how the child ended.
child_exit
run_reader(const std::function<void(int fd)> &child, const bytes &to_child)
{
	int sv[2];
	stream_pair(sv);
	test_child c = spawn_child([&] { child(sv[1]); }, {sv[0]});
	close(sv[1]);
	write_all(sv[0], to_child);
	// This close turns a short input into end of file. With the end left open, a child that wants
	// more bytes would wait instead of reporting the truncation.
	close(sv[0]);
	return reap_child(c);
}

// Makes bytes that depend only on seed and len, so a reader can rebuild what its peer wrote
// without being sent a copy. The seed is multiplied by an odd number, which keeps different seeds
// at different starting states in 32-bit arithmetic.
std::string
pattern(uint32_t seed, size_t len)
{
	std::string s(len, '\0');
	uint32_t x = seed * 2654435761u + 1;
	for (size_t i = 0; i < len; i++) {
		// The unsigned arithmetic wraps by definition. The top byte is taken because the low bits
		// of such a generator repeat after very short periods.
		x = x * 1103515245u + 12345u;
		s[i] = char(x >> 24);
	}
	return s;
}

} // namespace

TEST(stream_readers, values_truncation_and_overlong_input_in_every_mode)
{
	using reader = std::function<std::string(int)>;
	auto num = [](int64_t v) { return std::to_string(v); };
	reader rint = [&](int f) { return num(read_int(f)); };
	reader rvarint = [&](int f) { return num(read_varint(f)); };
	reader rvarlong3 = [&](int f) { return num(read_varlong(f, 3)); };
	reader rvarlong4 = [&](int f) { return num(read_varlong(f, 4)); };
	reader rlongint = [&](int f) { return num(read_longint(f)); };
	reader rndx = [&](int f) { return num(read_ndx(f)); };
	// The buffer holds 10 bytes, so 9 characters fit with their NUL. A refused string gives -1 and
	// leaves buf unset, hence the test of n before buf is used.
	reader rvstring = [&](int f) {
		char buf[10];
		int n = read_vstring(f, buf, sizeof buf);
		return num(n) + (n >= 0 ? " " + std::string(buf) : "");
	};
	const char *eof = "connection unexpectedly closed";
	// Some rows by hand: varint C0 00 40 has two leading one bits, so two bytes follow, low byte
	// first: 0x4000 is 16384. F8 would announce five bytes, more than an int holds. The varlong
	// with minimum 3 reads 00 00 80 as 0x800000, or 8388608. The longint has four FF bytes as a
	// marker and then eight value bytes. The index FE 01 2A is a difference of 0x012A, or 298,
	// from the starting value -1, giving 297.
	struct {
		const char *name;
		reader *read;
		bytes in;
		int code;
		const char *text; // the value printed, or the message
	} cases[] = {
	    {"int", &rint, {0x78, 0x56, 0x34, 0x12}, 0, "305419896"},
	    {"int short", &rint, {1, 2, 3}, 12, eof},
	    {"varint", &rvarint, {0xC0, 0x00, 0x40}, 0, "16384"},
	    {"varint negative", &rvarint, {0xF0, 0xFE, 0xFF, 0xFF, 0xFF}, 0,
		"-2"},
	    {"varint over-long", &rvarint, {0xF8, 0, 0, 0, 0, 0}, 12,
		"Overflow in read_varint()"},
	    {"varint short", &rvarint, {0x80}, 12, eof},
	    {"varlong", &rvarlong3, {0x80, 0x00, 0x00, 0x80}, 0, "8388608"},
	    {"varlong over-long", &rvarlong4, {0xFC, 0, 0, 0, 0, 0, 0, 0, 0, 0},
		12, "Overflow in read_varlong()"},
	    {"varlong short", &rvarlong3, {0xFC, 0, 0, 0, 0}, 12, eof},
	    {"longint", &rlongint,
		{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0x80, 0, 0, 0, 0}, 0,
		"2147483648"},
	    {"longint short", &rlongint, {0xFF, 0xFF, 0xFF, 0xFF, 1}, 12, eof},
	    {"ndx", &rndx, {0xFE, 0x01, 0x2A}, 0, "297"},
	    {"ndx short", &rndx, {0xFF, 0xFE, 0x80}, 12, eof},
	    {"vstring", &rvstring,
		{9, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i'}, 0,
		"9 abcdefghi"},
	    // The NUL must fit too.
	    {"vstring at capacity", &rvstring, {10}, 0,
		"over-long vstring received (10 > 9)"},
	    {"vstring 2-byte length", &rvstring, {0x80, 0x80}, 0,
		"over-long vstring received (128 > 9)"},
	    {"vstring short", &rvstring, {5, 'a', 'b'}, 12, eof},
	};
	for (const auto &c : cases) {
		for (reg mode : {reg::direct, reg::buffered, reg::framed}) {
			SCOPED_TRACE(testing::Message() << c.name << " mode "
			    << int(mode));
			bool framed = mode == reg::framed;
			// In framed mode the same bytes become the payload of one complete data chunk, so a
			// truncated value ends on a chunk border and end of file follows where the next header
			// would be.
			bytes in = framed ? frame(MSG_DATA, c.in) : c.in;
			child_exit r = run_reader([&](int fd) {
				// Index readers use the delta code from protocol 30 on; with an older version the
				// ndx rows would be read as plain ints.
				protocol_version = 31;
				if (mode != reg::direct)
					engine_on(fd, framed, false);
				printf("%s\n", (*c.read)(fd).c_str());
			}, in);
			EXPECT_EQ(r.code, c.code) << r.err;
			// An over-long vstring is not fatal: the reader reports it and returns -1, and the
			// child goes on to exit with 0. These rows therefore check both the printed -1 and the
			// message.
			if (c.code == 0 && strncmp(c.text, "over-long", 9) != 0)
				EXPECT_EQ(r.out, std::string(c.text) + "\n");
			else if (c.code == 0) {
				EXPECT_EQ(r.out, "-1\n");
				EXPECT_NE(r.err.find(c.text), std::string::npos)
				    << r.err;
			} else {
				EXPECT_NE(r.err.find(c.text), std::string::npos)
				    << r.err;
			}
		}
	}
}

TEST(stream_readers, below_protocol_30_the_versioned_encodings_are_fixed)
{
	// The input is 4 + 12 + 4 bytes. The twelve FF bytes are the four-byte longint marker followed
	// by eight value bytes, which is -1; the minimum of 3 plays no part below protocol 30. The
	// index is a plain int, so -101 needs no prefix.
	child_exit r = run_reader([](int fd) {
		protocol_version = 29;
		engine_on(fd, false, false);
		int32_t a = read_varint30(fd);
		int64_t b = read_varlong30(fd, 3);
		int32_t c = read_ndx(fd);
		printf("%d %" PRId64 " %d\n", a, b, c);
	}, cat({int_bytes(300), bytes(12, 0xFF), int_bytes(-101)}));
	EXPECT_EQ(r.code, 0) << r.err;
	EXPECT_EQ(r.out, "300 -1 -101\n");
}

// Everything written through the engine reads back through it: one
// process, framed both ways, writing to one end of a pair and reading the
// other.  Random sizes make the rings wrap; bursts of small messages fill
// the message ring while the same wait decodes them on the other end.
TEST(engine, random_writes_and_messages_read_back_in_order)
{
	int sv[2];
	stream_pair(sv);
	// The child is both writer and only reader of this connection, so a blocking write on a full
	// socket would stop it for good. The flag belongs to the open socket and so carries over into
	// the child.
	set_nonblocking(sv[0]);
	test_child c = spawn_child([&] {
		protocol_version = 31;
		io_set_sock_fds(sv[1], sv[0]);
		io_start_multiplex_out(sv[0]);
		io_start_multiplex_in(sv[1]);
		// The fixed seed gives the same sizes on each run, so a failure can be repeated.
		std::mt19937 rng(7);
		std::string back;
		int seq = 0;
		for (int round = 0; round < 2000; round++) {
			// In one round of ten the size can reach 89999 bytes, more than the 65536-byte output
			// ring, so the write has to go through the ring in pieces. The other rounds stay below
			// 700 bytes.
			size_t len = rng() % (round % 10 == 0 ? 90000 : 700);
			std::string data = pattern(uint32_t(round), len);
			write_bigbuf(sv[0], data.data(), data.size());
			// Twenty of the 2000 rounds send 3000 messages each. At roughly 30 bytes with the
			// header, such a burst is some 90000 bytes, well beyond the 32768-byte message ring,
			// so send_msg has to wait for room while the other end is being read.
			int burst = round % 100 == 0 ? 3000 : int(rng() % 3);
			for (int i = 0; i < burst; i++) {
				std::string m = "m" + std::to_string(seq++) +
				    std::string(rng() % 40, '.') + "\n";
				send_msg(MSG_INFO, m.data(), m.size(), 0);
			}
			write_ndx(sv[0], int32_t(round * 3));
			// From round 1 on the value needs more than 32 bits, which exercises the longer
			// varlong forms.
			write_varlong30(sv[0], int64_t(round) << 33, 3);
			back.resize(len);
			// There is no flush before this read: the wait for input also writes the pending
			// output that the read depends on.
			read_buf(sv[1], back.data(), len);
			// The operands are evaluated from left to right, so the index is taken from the stream
			// before the varlong, as they were written. Swapping them would misread both.
			if (back != data || read_ndx(sv[1]) != round * 3 ||
			    read_varlong30(sv[1], 3) != int64_t(round) << 33) {
				printf("mismatch in round %d\n", round);
				return;
			}
		}
		printf("ok %d\n", seq);
	}, {});
	close(sv[0]);
	close(sv[1]);
	child_exit r = reap_child(c);
	EXPECT_EQ(r.code, 0) << r.err;

	// Every message arrived once and in order, before the final line.
	std::istringstream out(r.out);
	std::string line;
	int next = 0;
	// The loop stops at the first line that is not a message, which should be the child's "ok"
	// line; it stays in line for the comparison below.
	while (std::getline(out, line) && line[0] == 'm') {
		ASSERT_EQ(atoi(line.c_str() + 1), next) << line;
		next++;
	}
	EXPECT_EQ(line, "ok " + std::to_string(next));
	// The twenty bursts alone make 60000 messages; the other rounds add 0 to 2 each.
	EXPECT_GT(next, 60000);
}

TEST(framing, messages_overtake_collected_data_between_chunks)
{
	int sv[2];
	stream_pair(sv);
	test_child c = spawn_child([&] {
		protocol_version = 31;
		io_set_sock_fds(sv[1], sv[1]);
		io_start_buffering_out(sv[1]);
		write_int(sv[1], 31); // plain, before framing starts
		// Starting to frame flushes first, so the int above leaves as four bare bytes. Without
		// that flush it would end up inside a data chunk.
		io_start_multiplex_out(sv[1]);
		write_buf(sv[1], "abc", 3);
		// "abc" is still only collected in the ring at this point, so "hi" goes out ahead of it
		// although it was written later.
		send_msg(MSG_INFO, "hi", 2, 0);
		io_flush(FULL_FLUSH);
		write_buf(sv[1], "de", 2);
		send_msg_int(MSG_IO_ERROR, 5);
		// The empty chunk goes through the message queue, not the stream ring. It therefore keeps
		// its place after the I/O error message and precedes "de".
		send_msg(MSG_DATA, "", 0, 0); // a keep-alive
		io_flush(NORMAL_FLUSH);
		// This flushes what is framed and keeps the ring, so the "z" written next goes out without
		// a header.
		io_end_multiplex_out(MPLX_TO_BUFFERED);
		write_buf(sv[1], "z", 1); // plain again
		io_flush(FULL_FLUSH);
	}, {sv[0]});
	close(sv[1]);
	bytes got = read_to_eof(sv[0]);
	close(sv[0]);
	child_exit r = reap_child(c);
	EXPECT_EQ(r.code, 0) << r.err;
	bytes want = cat({
	    int_bytes(31),
	    frame(MSG_INFO, "hi"),
	    frame(MSG_DATA, "abc"),
	    frame(MSG_IO_ERROR, int_bytes(5)),
	    frame(MSG_DATA, ""),
	    frame(MSG_DATA, "de"),
	    {'z'},
	});
	EXPECT_EQ(got, want);
}

TEST(framing, data_chunks_keepalives_and_messages_interleaved_on_input)
{
	// The five bytes come from three chunks, and neither the empty chunks nor the messages between
	// them end the read. "hello" is printed before "got" because messages are handled while
	// read_buf is still waiting. Information goes to standard output, warnings to standard error.
	child_exit r = run_reader([](int fd) {
		protocol_version = 31;
		engine_on(fd, true, false);
		char buf[6] = {};
		read_buf(fd, buf, 5);
		printf("got %s io_error=%d\n", buf, io_error);
	}, cat({
	    frame(MSG_DATA, "ab"),
	    frame(MSG_INFO, "hello\n"),
	    frame(MSG_DATA, ""),
	    frame(MSG_WARNING, "careful\n"),
	    frame(MSG_DATA, "cd"),
	    frame(MSG_IO_ERROR, int_bytes(4)),
	    frame(MSG_DATA, ""),
	    frame(MSG_DATA, "e"),
	}));
	EXPECT_EQ(r.code, 0) << r.err;
	EXPECT_EQ(r.out, "hello\ngot abcde io_error=4\n");
	EXPECT_EQ(r.err, "careful\n");
}

TEST(framing, each_reader_refuses_what_it_cannot_take)
{
	enum role : uint8_t { client, server, generator, client_sender,
		receiver };
	// The header's high byte is the code plus 7, so a high byte of 3 gives tag -4, and FF FF FF 07
	// announces a data chunk of 16777215 bytes. Such a length is accepted and fails only when the
	// bytes do not come. For text, 5118 characters and a newline pass at 5119 bytes, while 5120
	// are refused.
	struct {
		const char *name;
		role who;
		bytes in;
		int code;
		const char *text;
	} cases[] = {
	    {"text just below the limit", client,
		cat({frame(MSG_INFO, std::string(5118, 'x') + "\n"),
		    frame(MSG_DATA, "!")}),
		0, "!"},
	    {"text at the limit", client,
		frame(MSG_INFO, std::string(5120, 'x')), 12,
		"multiplexing overflow 2:5120 [client]"},
	    {"daemon time-out at a server", server,
		frame(MSG_IO_TIMEOUT, int_bytes(9)), 12,
		"invalid multi-message 33:4 [server]"},
	    {"an unknown code", client, frame(11, ""), 12,
		"unexpected tag 11 [client]"},
	    {"a high byte below 7", client, {0, 0, 0, 3}, 12,
		"unexpected tag -4 [client]"},
	    {"a log line outside the generator", client, frame(MSG_LOG, "abc"),
		12, "invalid multi-message 6:3 [client]"},
	    {"a log line at the generator", generator,
		cat({frame(MSG_CLIENT, "shown\n"), frame(MSG_DATA, "!")}), 0,
		"!"},
	    {"an error exit of the wrong length", client,
		frame(MSG_ERROR_EXIT, bytes(2)), 12,
		"invalid multi-message 86:2 [client]"},
	    {"a success report at a sender without removals", client_sender,
		cat({frame(MSG_SUCCESS, int_bytes(3)), frame(MSG_DATA, "!")}),
		0, "!"},
	    {"a success report at a receiver", receiver,
		frame(MSG_SUCCESS, int_bytes(3)), 12,
		"invalid multi-message 100:4 [receiver]"},
	    {"a huge data chunk that ends early", client,
		{0xFF, 0xFF, 0xFF, 0x07}, 12,
		"connection unexpectedly closed"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		child_exit r = run_reader([&](int fd) {
			protocol_version = 31;
			// The role flags must stand before engine_on, which chooses the handlers by them. A
			// plain client or server gets no table here.
			am_server = c.who == server;
			am_sender = c.who == client_sender;
			if (c.who == generator) {
				am_starting_up = 0;
				am_generator = 1;
			}
			if (c.who == receiver) {
				am_starting_up = 0;
				am_receiver = 1;
			}
			engine_on(fd, true, false);
			char ch;
			read_buf(fd, &ch, 1);
			printf("%c", ch);
		}, c.in);
		EXPECT_EQ(r.code, c.code) << r.err;
		// Accepted texts may be printed ahead of the data byte, so only the last character is
		// compared.
		if (c.code == 0)
			EXPECT_EQ(r.out.substr(r.out.size() - 1), c.text);
		else
			EXPECT_NE(r.err.find(c.text), std::string::npos)
			    << r.err;
	}
}

TEST(framing, a_client_adopts_a_shorter_daemon_time_out)
{
	// The daemon announces 20 seconds. A client with no time-out (0) or a longer one (60) takes it
	// over, and its wait becomes (20 + 1) / 2 = 10. A client with 5 keeps its own, with a wait of
	// (5 + 1) / 2 = 3.
	for (int own : {0, 5, 60}) {
		child_exit r = run_reader([&](int fd) {
			protocol_version = 31;
			set_io_timeout(own);
			engine_on(fd, true, false);
			(void)read_byte(fd);
			printf("%d %d\n", io_timeout, select_timeout);
		}, cat({frame(MSG_IO_TIMEOUT, int_bytes(20)),
		    frame(MSG_DATA, "x")}));
		EXPECT_EQ(r.code, 0) << r.err;
		EXPECT_EQ(r.out, own == 5 ? "5 3\n" : "20 10\n") << own;
	}
}

TEST(exit_handshake, each_role_answers_an_error_exit_and_leaves_with_its_code)
{
	enum role : uint8_t { client, server, sender, receiver };
	// The answer depends on role and payload. A client that gets a code replies with an empty
	// error exit, a receiver sends the code on, a server echoes the empty one, and a sender leaves
	// without replying.
	struct {
		const char *name;
		role who;
		bytes msg;
		int code;
		bytes answer;
	} cases[] = {
	    {"client gets a code", client, frame(MSG_ERROR_EXIT, int_bytes(5)),
		5, frame(MSG_ERROR_EXIT, "")},
	    {"receiver passes it on", receiver,
		frame(MSG_ERROR_EXIT, int_bytes(5)), 5,
		frame(MSG_ERROR_EXIT, int_bytes(5))},
	    {"server gets the empty one", server, frame(MSG_ERROR_EXIT, ""), 0,
		frame(MSG_ERROR_EXIT, "")},
	    {"sender gets the empty one", sender, frame(MSG_ERROR_EXIT, ""), 0,
		{}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		int sv[2];
		stream_pair(sv);
		test_child ch = spawn_child([&] {
			protocol_version = 31;
			am_server = c.who == server;
			am_sender = c.who == sender;
			if (c.who == receiver) {
				am_starting_up = 0;
				am_receiver = 1;
			}
			engine_on(sv[1], true, true);
			(void)read_byte(sv[1]);
			printf("not reached\n");
		}, {sv[0]});
		close(sv[1]);
		write_all(sv[0], c.msg);
		shutdown(sv[0], SHUT_WR); // a drain before the exit ends too
		bytes got = read_to_eof(sv[0]);
		close(sv[0]);
		child_exit r = reap_child(ch);
		EXPECT_EQ(r.code, c.code) << r.err;
		EXPECT_EQ(got, c.answer);
		// Empty output also shows that read_byte never returned: the error exit ended the child
		// inside the wait.
		EXPECT_EQ(r.out, "");
		// The peer already reported the error.
		EXPECT_EQ(r.err.find("dulvo error"), std::string::npos)
		    << r.err;
	}
}

TEST(end_of_file, unexpected_unless_the_run_expects_it)
{
	// The count of 8 is the 4-byte frame header plus the 4-byte int, so framing bytes are
	// included. The first read_int succeeds and the second one meets the end of file.
	struct {
		int kluge;
		int code;
		const char *text;
	} cases[] = {
	    {0, 12, "dulvo: connection unexpectedly closed (8 bytes received "
		    "so far) [client]\n"},
	    {1, 0, ""},
	};
	for (const auto &c : cases) {
		child_exit r = run_reader([&](int fd) {
			kluge_around_eof = c.kluge;
			engine_on(fd, true, false);
			(void)read_int(fd);
			(void)read_int(fd);
		}, frame(MSG_DATA, int_bytes(1)));
		EXPECT_EQ(r.code, c.code) << r.err;
		EXPECT_EQ(r.err.substr(0, strlen(c.text)), c.text);
	}
}

TEST(end_of_file, draining_until_death_shows_messages_then_ends_quietly)
{
	child_exit r = run_reader([](int fd) {
		// Both directions must be registered, or the drain returns at once and "not reached" is
		// printed. The hang-up it waits for is run_reader closing its end.
		engine_on(fd, true, true);
		noop_io_until_death();
		printf("not reached\n");
	}, cat({frame(MSG_DATA, "ignored"), frame(MSG_INFO, "bye\n")}));
	EXPECT_EQ(r.code, 0) << r.err;
	EXPECT_EQ(r.out, "bye\n");
}

TEST(write_error, drops_the_queue_and_exits_with_the_socket_code)
{
	int sv[2];
	stream_pair(sv);
	// Closed before the child is made, so no process holds the far end and the child's first write
	// fails. The report cannot travel over the broken connection and has to show up on the child's
	// own standard error.
	close(sv[0]);
	test_child c = spawn_child([&] {
		engine_on(sv[1], false, true);
		write_buf(sv[1], "data", 4);
		send_msg(MSG_INFO, "x", 1, 0);
		io_flush(FULL_FLUSH);
	}, {});
	close(sv[1]);
	child_exit r = reap_child(c);
	EXPECT_EQ(r.code, RERR_SOCKETIO);
	EXPECT_NE(r.err.find("[client] write error: Broken pipe"),
	    std::string::npos) << r.err;
}

TEST(timeouts, lull_and_wait_follow_the_time_out)
{
	// The lull is (secs + 1) / 2 and the wait follows it up to 60. So 119 gives 60 for both, while
	// 121 gives a lull of 61 but a wait of 60. Without a time-out the wait is still 60.
	struct {
		int secs;
		int lull, wait;
	} cases[] = {{0, 0, 60}, {1, 1, 1}, {2, 1, 1}, {119, 60, 60},
	    {121, 61, 60}, {300, 150, 60}};
	for (const auto &c : cases) {
		child_exit r = run_reader([&](int) {
			set_io_timeout(c.secs);
			printf("%d %d %d\n", io_timeout, allowed_lull,
			    select_timeout);
		}, {});
		EXPECT_EQ(r.out, std::to_string(c.secs) + " " +
		    std::to_string(c.lull) + " " + std::to_string(c.wait) +
		    "\n");
	}
}

TEST(timeouts, a_silent_peer_ends_the_run_with_the_time_out_code)
{
	int sv[2];
	stream_pair(sv);
	test_child c = spawn_child([&] {
		set_io_timeout(1);
		engine_on(sv[1], true, true);
		(void)read_byte(sv[1]);
	}, {sv[0]}, 20);
	close(sv[1]);
	child_exit r = reap_child(c); // the test's end stays open and silent
	// Closing this end before the child has ended would give it an end of file, and with it code
	// 12 in place of the time-out.
	close(sv[0]);
	EXPECT_EQ(r.code, RERR_TIMEOUT) << r.err;
	EXPECT_NE(r.err.find("[client] io timeout after "), std::string::npos)
	    << r.err;
}

// With the smallest time-outs the keep-alive lull ends with the time-out
// (1 second for both at --timeout=1): a waiting sender whose keep-alives
// go out must outlive several lulls of silence, and one whose peer takes
// nothing (its connection full) must still time out.
TEST(timeouts, a_waiting_sender_lives_while_its_keepalives_go_out)
{
	struct {
		int secs;
		bool peer_reads;
	} cases[] = {{1, true}, {2, true}, {1, false}, {2, false}};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.secs) + (c.peer_reads ? " reads"
		    : " takes nothing"));
		int sv[2];
		stream_pair(sv);
		test_child child = spawn_child([&] {
			// Fills the connection before the engine starts, so that not even a keep-alive can
			// leave. The loop ends when a write fails, which needs a non-blocking descriptor; a
			// blocking one would wait here forever.
			static const char junk[4096] = {};
			while (!c.peer_reads
			    && write(sv[1], junk, sizeof junk) > 0)
				;
			// Keep-alives are queued only for senders, receivers and generators, so a plain client
			// would time out here.
			am_sender = 1;
			set_io_timeout(c.secs);
			engine_on(sv[1], true, true);
			printf("%c\n", read_byte(sv[1]));
		}, {sv[0]}, 20);
		close(sv[1]);
		// A keep-alive is a bare 4-byte header, so 12 bytes are three of them. The lull is 1
		// second for both time-outs, (1 + 1) / 2 and (2 + 1) / 2, so the child has by then
		// outlived its time-out in silence.
		bytes ka;
		if (c.peer_reads) {
			// Three lulls, each answered by one keep-alive.
			ka = read_upto(sv[0], 12);
			if (ka.size() == 12) // else the child is gone
				write_all(sv[0], frame(MSG_DATA, "z"));
		}
		child_exit r = reap_child(child); // else silent until it ends
		close(sv[0]);
		if (c.peer_reads) {
			bytes one = frame(MSG_DATA, "");
			EXPECT_EQ(ka, cat({one, one, one}));
			EXPECT_EQ(r.code, 0) << r.err;
			EXPECT_EQ(r.out, "z\n");
		} else {
			EXPECT_EQ(r.code, RERR_TIMEOUT) << r.err;
			EXPECT_NE(r.err.find("] io timeout after "),
			    std::string::npos) << r.err;
		}
	}
}

TEST(bwlimit, writes_are_capped_and_paced)
{
	int sv[2];
	stream_pair(sv, SOCK_SEQPACKET); // one record per write call
	std::string data = pattern(3, 1500);
	test_child c = spawn_child([&] {
		bwlimit = 4; // KiB per second
		// Output is unframed, so the record sizes are pure data: 1500 bytes leave as 512, 512 and
		// the remaining 476.
		bwlimit_writemax = 512;
		engine_on(sv[1], false, false);
		write_buf(sv[1], data.data(), data.size());
		io_flush(FULL_FLUSH);
	}, {sv[0]});
	close(sv[1]);
	std::string got;
	std::vector<size_t> sizes;
	for (;;) {
		// The buffer is larger than the write cap, because a record that does not fit would lose
		// its tail.
		char buf[4096];
		ssize_t n = recv(sv[0], buf, sizeof buf, 0);
		if (n <= 0)
			break;
		sizes.push_back(size_t(n));
		got.append(buf, size_t(n));
	}
	close(sv[0]);
	child_exit r = reap_child(c);
	EXPECT_EQ(r.code, 0) << r.err;
	EXPECT_EQ(got, data);
	EXPECT_EQ(sizes, (std::vector<size_t>{512, 512, 476}));
}

TEST(files_from, names_are_forwarded_and_end_with_an_empty_name)
{
	// Empty lines are skipped and not sent, since an empty name would end the list early. CR LF
	// counts as one line end, and a last line without a newline is still a name. With eol_nulls
	// the names are split at NUL, so a space stays part of the name.
	struct {
		int proto;
		int nulls;
		std::string file;
		std::string sent;
	} cases[] = {
	    {31, 0, "a\nb\n", std::string("a\0b\0\0", 5)},
	    {31, 0, "\n\na\n\nb\r\nc", std::string("a\0b\0c\0\0", 7)},
	    {31, 0, "", std::string("\0", 1)},
	    {31, 1, std::string("x y\0\0z\0", 7), std::string("x y\0z\0\0", 7)},
	    {30, 0, "one\ntwo", std::string("one\0two\0\0", 9)},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.proto << " " << c.file);
		int sv[2], pfd[2];
		stream_pair(sv);
		ASSERT_EQ(pipe(pfd), 0);
		write_all(pfd[1], bytes(c.file.begin(), c.file.end()));
		// The write end is closed before the child is made; a copy inherited by the child would
		// keep the pipe open, and the engine would never see the end of the list.
		close(pfd[1]);
		test_child ch = spawn_child([&] {
			protocol_version = c.proto;
			eol_nulls = c.nulls;
			engine_on(sv[1], true, true);
			start_filesfrom_forwarding(pfd[0]);
			// Below protocol 31 framing is paused while names are forwarded, so this message must
			// not turn up among the plain name bytes. From 31 on it may come between their chunks.
			send_msg(MSG_INFO, "m", 1, 0);
			(void)read_byte(sv[1]); // the engine runs meanwhile
		}, {sv[0]});
		close(sv[1]);
		close(pfd[0]);
		// Below 31 the names are plain bytes; from 31 they come in
		// data chunks among the messages.
		std::string names;
		if (c.proto < 31) {
			bytes got = read_upto(sv[0], c.sent.size());
			names.assign(got.begin(), got.end());
		}
		int code;
		bytes payload;
		while (c.proto >= 31 && names.size() < c.sent.size() &&
		    read_frame(sv[0], &code, &payload)) {
			if (code == MSG_DATA)
				names.append(payload.begin(), payload.end());
		}
		// The child is still waiting in read_byte; this byte lets it return and exit with 0.
		write_all(sv[0], frame(MSG_DATA, "!"));
		close(sv[0]);
		child_exit r = reap_child(ch);
		EXPECT_EQ(r.code, 0) << r.err;
		EXPECT_EQ(names, c.sent);
	}
}

TEST(lines, read_line_and_read_args)
{
	// The lengths are given explicitly because the text contains NULs. The first argument block is
	// 28 bytes, including the empty string that ends the list; "p" after it shows that read_args
	// stops exactly there.
	std::string in = std::string("  one\r\n#c\n\n;x\nlong line here\n") +
	    std::string("--server\0-vn\0.\0dir/a\0dir b\0\0", 28) +
	    std::string("p\0", 2);
	child_exit r = run_reader([](int fd) {
		engine_on(fd, false, false);
		char buf[8];
		int n = read_line(fd, buf, sizeof buf, 0);
		printf("[%s] %d\n", buf, n);
		// Skips the empty and comment lines before "long line here" and keeps 7 of its characters.
		// The rest of that line is consumed too, so the arguments start at the right byte.
		n = read_line(fd, buf, sizeof buf, RL_DUMP_COMMENTS);
		printf("[%s] %d\n", buf, n);
		char abuf[64];
		char **argv, *request;
		int argc;
		read_args(fd, nullptr, abuf, sizeof abuf, 1, &argv, &argc,
		    &request);
		for (int i = 0; i < argc; i++)
			printf("<%s>", argv[i]);
		printf(" %d %s\n", argv[argc] == nullptr, request);
		n = read_line(fd, buf, sizeof buf, RL_EOL_NULLS);
		printf("[%s] %d\n", buf, n);
	}, bytes(in.begin(), in.end()));
	EXPECT_EQ(r.code, 0) << r.err;
	EXPECT_EQ(r.out, "[  one] 5\n[long li] 7\n"
	    "<--server><-vn><.><dir/a><dir b> 1 dir/a dir b\n[p] 1\n");
}

TEST(lines, read_line_old_on_a_plain_descriptor)
{
	struct {
		std::string in;
		size_t size;
		int eof_ok;
		int ret;
		std::string line;
	} cases[] = {
	    {"@DULVOD: 31.0\r\nrest", 64, 0, 1, "@DULVOD: 31.0"},
	    {"no newline", 64, 1, 1, "no newline"},
	    {"no newline", 64, 0, 0, "no newline"},
	    {"abcdefgh\n", 5, 0, 0, "abcd"},
	    {std::string("a\0b\n", 4), 64, 0, 0, "a"},
	};
	for (const auto &c : cases) {
		child_exit r = run_reader([&](int fd) {
			char buf[64];
			int ret = read_line_old(fd, buf, c.size, c.eof_ok);
			buf[c.size - 1] = '\0';
			// When the call fails on input with a NUL, a fixed "a" is printed instead of the
			// buffer, so that row checks the return value only.
			printf("%d %s", ret, ret || c.in.find('\0') ==
			    std::string::npos ? buf : "a");
		}, bytes(c.in.begin(), c.in.end()));
		EXPECT_EQ(r.out, std::to_string(c.ret) + " " + c.line) << c.in;
	}
}

// The generator's status bookkeeping: redo requests, hard-linked files
// finished or not sent, and success reports passed on to the sender.
TEST(generator, status_messages_fill_the_redo_and_hard_link_queues)
{
	int sv[2];
	stream_pair(sv);
	test_child c = spawn_child([&] {
		protocol_version = 31;
		am_starting_up = 0;
		am_generator = 1;
		preserve_hard_links = 1;
		remove_source_files = 1;
		file_extra_cnt = 1;
		struct file_list *fl = flist_new(0, "test");
		// Three files of 100 bytes each, of which only index 2 is hard-linked; the totals set
		// below match them.
		for (int i = 0; i < 3; i++) {
			int flags = i == 2 ? FLAG_HLINKED : 0;
			struct file_entry *f = file_entry_alloc(fl,
			    file_opt_extra_cnt(S_IFREG, flags), 2, "test");
			f->mode = S_IFREG | 0644;
			f->size_low = 100;
			f->basename[0] = char('a' + i);
			f->flags = uint16_t(flags);
			flist_expand(fl, 1);
			fl->items[fl->used++] = f;
		}
		active_filecnt = 3;
		active_bytecnt = 300;
		engine_on(sv[1], true, true);
		(void)read_byte(sv[1]);
		printf("redo");
		for (int i = 0; i < 2; i++)
			printf(" %d", get_redo_num());
		printf(" hlink");
		for (int i = 0; i < 4; i++)
			printf(" %d", get_hlink_num());
		printf(" active %d %" PRId64 "\n", active_filecnt,
		    active_bytecnt);
		io_flush(FULL_FLUSH);
	}, {sv[0]});
	close(sv[1]);
	write_all(sv[0], cat({frame(MSG_REDO, int_bytes(1)),
	    frame(MSG_NO_SEND, int_bytes(2)),
	    frame(MSG_SUCCESS, int_bytes(0)),
	    frame(MSG_SUCCESS, int_bytes(2)),
	    frame(MSG_DATA, "!")}));
	bytes got = read_to_eof(sv[0]);
	close(sv[0]);
	child_exit r = reap_child(c);
	EXPECT_EQ(r.code, 0) << r.err;
	// Index 1 is the one redo, and -1 means an empty queue. The unsent index 2 is queued as -2
	// followed by 2, its later success as a plain 2. Index 0 is not hard-linked and enters neither
	// queue. Four reports take off one file and 100 bytes each: 3 - 4 = -1 and 300 - 400 = -100.
	EXPECT_EQ(r.out, "redo 1 -1 hlink -2 2 2 -1 active -1 -100\n");
	// Only the success reports travel on to the sender.
	EXPECT_EQ(got, cat({frame(MSG_SUCCESS, int_bytes(0)),
	    frame(MSG_SUCCESS, int_bytes(2))}));
}

TEST(generator, a_status_for_an_index_outside_the_lists_is_refused)
{
	child_exit r = run_reader([](int fd) {
		am_starting_up = 0;
		am_generator = 1;
		file_extra_cnt = 1;
		(void)flist_new(0, "test");
		// The list was made without entries, so index 7 lies outside it.
		engine_on(fd, true, false);
		(void)read_byte(fd);
	}, frame(MSG_REDO, int_bytes(7)));
	EXPECT_EQ(r.code, RERR_PROTOCOL) << r.err;
	EXPECT_NE(r.err.find("File-list index 7 not in"), std::string::npos)
	    << r.err;
}

namespace {

// The messages side s sent, as the other side printed them, in order.
void
expect_lines_in_order(const std::string &out, int side, int count)
{
	std::istringstream in(out);
	std::string line;
	int next = 0;
	while (std::getline(in, line)) {
		int s, n;
		// Lines of another form, such as the closing "done" line, are passed over and not counted.
		if (sscanf(line.c_str(), "s%d m%d", &s, &n) != 2)
			continue;
		ASSERT_EQ(s, side);
		ASSERT_EQ(n, next) << "a message was lost or reordered";
		next++;
	}
	EXPECT_EQ(next, count);
}

// The two children and the descriptors that joined them. start_pair has closed both descriptors in
// the test by the time it returns, so only a and b are of use to the caller.
struct stress_pair {
	int sv[2];
	test_child a, b;
};

// Two children joined by a socket pair, framed both ways, each running
// body(side, fd).
stress_pair
start_pair(const std::function<void(int side, int fd)> &body)
{
	stress_pair p;
	stream_pair(p.sv);
	set_nonblocking(p.sv[0]);
	for (int side = 0; side < 2; side++) {
		int fd = p.sv[side];
		test_child c = spawn_child([&, side, fd] {
			protocol_version = 31;
			engine_on(fd, true, true);
			body(side, fd);
			// Sends what the body left in the rings, as the peer may still be waiting for it.
			io_flush(FULL_FLUSH);
		}, {p.sv[1 - side]}, 120);
		(side ? p.b : p.a) = c;
	}
	// The test keeps neither end, so when one child exits the other gets an end of file and does
	// not hang.
	close(p.sv[0]);
	close(p.sv[1]);
	return p;
}

void
send_seq_msg(int side, int n, size_t pad)
{
	// The start of the line must match the pattern in expect_lines_in_order, and the newline keeps
	// each message on a line of its own.
	std::string m = "s" + std::to_string(side) + " m" + std::to_string(n) +
	    " " + std::string(pad, '.') + "\n";
	send_msg(MSG_INFO, m.data(), m.size(), 0);
}

} // namespace

// Both write at once, round after round, more than a ring holds, with
// messages between the pieces; then each reads what the other wrote.
TEST(stress, both_sides_write_data_and_messages_at_once)
{
	constexpr int ROUNDS = 128;
	constexpr size_t PIECE = 16 * 1024, PIECES = 8; // 128 KiB a round
	stress_pair p = start_pair([](int side, int fd) {
		std::string back(PIECE * PIECES, '\0');
		int seq = 0;
		for (int r = 0; r < ROUNDS; r++) {
			// Rounds stay below 1000, so the seeds of side 0 (0 to 127) and side 1 (1000 to 1127)
			// never meet, and data read back from the wrong side would show.
			std::string data = pattern(uint32_t(side * 1000 + r),
			    PIECE * PIECES);
			for (size_t i = 0; i < PIECES; i++) {
				write_bigbuf(fd, data.data() + i * PIECE,
				    PIECE);
				send_seq_msg(side, seq++, 100);
			}
			read_buf(fd, back.data(), back.size());
			if (back != pattern(uint32_t((1 - side) * 1000 + r),
			    back.size())) {
				// A mismatch goes to standard error because the child still exits with 0; the test
				// finds it by expecting both error outputs to be empty.
				fprintf(stderr, "mismatch in round %d\n", r);
				return;
			}
		}
		// One more byte each way keeps a side decoding after its last round, so messages queued
		// behind the final piece are still shown.
		write_byte(fd, 'k');
		printf("done %c\n", read_byte(fd));
	});
	child_exit a = reap_child(p.a), b = reap_child(p.b);
	ASSERT_EQ(a.code, 0) << a.err << " signal " << a.signal;
	ASSERT_EQ(b.code, 0) << b.err << " signal " << b.signal;
	EXPECT_EQ(a.err + b.err, "");
	// Messages are printed by the side that receives them, so the output of a holds those of side
	// 1. There are 128 * 8 = 1024 of them.
	expect_lines_in_order(a.out, 1, ROUNDS * PIECES);
	expect_lines_in_order(b.out, 0, ROUNDS * PIECES);
	EXPECT_NE(a.out.find("done k"), std::string::npos);
	EXPECT_NE(b.out.find("done k"), std::string::npos);
}

// One side writes 32 MiB of data while the other, before it reads any,
// queues 20 MB of messages: only decoding messages while waiting to write
// keeps both moving.
TEST(stress, messages_are_drained_while_waiting_to_write)
{
	constexpr size_t PIECE = 1 << 20, PIECES = 32;
	constexpr int MSGS = 20000;
	stress_pair p = start_pair([](int side, int fd) {
		if (side == 0) {
			for (size_t i = 0; i < PIECES; i++) {
				std::string d = pattern(uint32_t(i), PIECE);
				write_bigbuf(fd, d.data(), d.size());
			}
			io_flush(FULL_FLUSH);
			printf("ack %c\n", read_byte(fd));
			return;
		}
		for (int i = 0; i < MSGS; i++)
			send_seq_msg(side, i, 1000);
		// Side 1 reads no stream data until its messages are out, so they can leave only if side 0
		// takes them in while it is itself held up writing.
		io_flush(FULL_FLUSH);
		std::string back(PIECE, '\0');
		for (size_t i = 0; i < PIECES; i++) {
			read_buf(fd, back.data(), back.size());
			if (back != pattern(uint32_t(i), PIECE)) {
				fprintf(stderr, "mismatch in piece %zu\n", i);
				return;
			}
		}
		write_byte(fd, 'k');
		printf("read all\n");
	});
	child_exit a = reap_child(p.a), b = reap_child(p.b);
	ASSERT_EQ(a.code, 0) << a.err << " signal " << a.signal;
	ASSERT_EQ(b.code, 0) << b.err << " signal " << b.signal;
	// Side 0 sends no messages, so this line is the whole output, and a mismatch would leave it
	// missing.
	EXPECT_EQ(b.out, "read all\n");
	expect_lines_in_order(a.out, 1, MSGS);
	EXPECT_NE(a.out.find("ack k\n"), std::string::npos);
}
