/*
 * Runs the negotiation in child processes and compares what each side settled on with a table of
 * expectations. A child sets the option globals through negotiate, calls setup_transfer on one end
 * of a stream pair and prints the outcome, which the parent collects when it reaps the child and
 * hands to check. Separate processes are needed because the negotiated state is global and a
 * refusal exits. Some tests join a real client to a real server, others let the test play the peer
 * byte by byte, and the last carries on into framed traffic.
 */
#include "wire/compat.h"

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <set>
#include <sstream>
#include <string>

#include "filelist/flist.h"
#include "opts/options.h"
#include "startup/main.h"
#include "wire/io.h"
#include "wire/test_peer.h"

namespace {

// One side of a handshake as it stands before the first byte. An empty opts means no further
// options, since negotiate tests it before the call.
struct side {
	int proto;          // protocol_version before negotiation
	bool server, sender;
	const char *info;   // --rsh / -e value: the capability letters
	std::function<void()> opts;
};

// What a side settled on, as key=value words.
void
print_outcome(void)
{
	// The words are separated by blanks and hold no blank themselves, because check splits this
	// line on white space. A side that refuses exits before it gets here and prints no such line.
	printf("v=%d r=%d f=%d inc=%d safe=%d xo=%d lt=%d gen=%d seed=%d "
	    "before=%d during=%d append=%d slots=%d uid=%d gid=%d acl=%d "
	    "unsort=%d\n", protocol_version, remote_protocol, compat_flags,
	    inc_recurse, use_safe_inc_flist, want_xattr_optim,
	    receiver_symlink_times, need_messages_from_generator,
	    checksum_seed, delete_before, delete_during, append_mode,
	    file_extra_cnt, uid_ndx, gid_ndx, acls_ndx, unsort_ndx);
}

// Runs inside a child, where the globals it sets end with the process. Both directions use the one
// descriptor.
void
negotiate(int fd, const side &s)
{
	am_server = s.server;
	am_sender = s.sender;
	protocol_version = s.proto;
	shell_cmd = const_cast<char *>(s.info);
	recurse = 1;
	// The case's options come after the defaults, so they can override them, as recurse = 0 does,
	// and before the permission for incremental recursion is worked out from them.
	if (s.opts)
		s.opts();
	// setup_protocol does this itself for a server, but for a client only when a batch is read.
	// Without the call a client with recurse = 0 would keep its permission and the refusal of an
	// inc-recursive connection would not be reached.
	if (!am_server)
		set_allow_inc_recurse(); // done by the client's start-up
	setup_transfer(fd, fd);
	print_outcome();
}

// Every expected word appears in the outcome line, a phrase anywhere in
// the output; with a non-zero code each is a message on standard error.
struct expect {
	// The child's exit status: 0 after a completed negotiation, 2 for a protocol refusal, 1 for
	// incompatible options.
	int code;
	std::vector<std::string> words;
};

void
check(const child_exit &r, const expect &e, const char *who)
{
	SCOPED_TRACE(who);
	EXPECT_EQ(r.code, e.code) << r.err;
	std::istringstream in(r.out);
	std::set<std::string> got;
	for (std::string w; in >> w;)
		got.insert(w);
	for (const auto &w : e.words) {
		// Words without a blank are looked up whole in the set, so an expected f=2 would not be
		// satisfied by f=29. A phrase with blanks was split up by the loop above and has to be
		// searched for in the raw text.
		if (e.code == 0 && w.find(' ') != std::string::npos)
			// A server's notice goes to standard error while
			// its output is not framed yet.
			EXPECT_NE((r.out + r.err).find(w), std::string::npos)
			    << r.out << r.err;
		else if (e.code == 0)
			EXPECT_TRUE(got.count(w)) << w << " in " << r.out;
		else
			EXPECT_NE(r.err.find(w), std::string::npos) << r.err;
	}
}

auto
opt(std::function<void()> f)
{
	return f;
}

} // namespace

// The client at sv[0] and the server at sv[1] are both real, so each case checks that the two ends
// reach matching results from different starting options.
TEST(negotiation, both_sides_agree_on_version_flags_and_seed)
{
	const char *mismatch =
	    "protocol version mismatch -- is your shell clean?\n"
	    "(see the dulvo man page for an explanation)\n";
	auto seed = [] { checksum_seed = 4242; };
	// The f values are sums of the flag bits: 29 is 1 + 4 + 8 + 16, everything but
	// CF_SYMLINK_TIMES. Dropping the letter i takes away 1 and leaves 28, while ".i" alone gives 4
	// + 1 = 5. Below protocol 30 no flags are exchanged and f stays 0.
	struct {
		const char *name;
		side client, server;
		expect c, s;
		// False where only the client refuses. It leaves after the version exchange, without
		// reading what the server sends next, so how the server ends depends on timing.
		bool check_server = true;
	} cases[] = {
	    {"31 and 31, incremental recursion offered",
		{31, false, true, "", {}}, {31, true, false, ".isfx", seed},
		{0, {"v=31", "r=31", "f=29", "inc=1", "safe=1", "xo=0", "gen=1",
		    "seed=4242"}},
		{0, {"v=31", "f=29", "inc=1", "seed=4242"}}},
	    {"31 and 31, no i in the capability letters",
		{31, false, true, "", {}}, {31, true, false, ".sfx", {}},
		{0, {"v=31", "f=28", "inc=0", "safe=1"}},
		{0, {"v=31", "f=28", "inc=0"}}},
	    {"without x the receiver may optimise extended attributes",
		{31, false, true, "", {}}, {31, true, false, ".i", {}},
		{0, {"f=5", "inc=1", "safe=1", "xo=1"}}, {0, {"xo=1"}}},
	    {"a local child needs no letters",
		{31, false, true, "", {}},
		{31, true, false, "", opt([] { local_server = 1; })},
		{0, {"f=29", "inc=1"}}, {0, {"f=29", "inc=1"}}},
	    {"server at 30", {31, false, true, "", {}},
		{30, true, false, ".isfx", {}},
		{0, {"v=30", "r=30", "f=29", "safe=1", "xo=0", "gen=1"}},
		{0, {"v=30", "r=31"}}},
	    {"client at 30, not safe without f", {30, false, true, "", {}},
		{31, true, false, ".i", {}},
		{0, {"v=30", "f=5", "safe=0", "xo=0"}}, {0, {"v=30"}}},
	    {"29: no flags byte", {29, false, true, "", {}},
		{31, true, false, ".isfx", seed},
		{0, {"v=29", "f=0", "inc=0", "gen=0", "seed=4242"}},
		{0, {"v=29", "f=0", "seed=4242"}}},
	    {"27: a plain --delete runs before the transfer",
		{27, false, false, "", opt([] { delete_mode = 1; })},
		{31, true, true, ".isfx", {}},
		{0, {"v=27", "before=1", "during=0"}}, {0, {"v=27"}}},
	    {"30: a plain --delete runs during the transfer",
		{30, false, false, "", opt([] { delete_mode = 1; })},
		{31, true, true, ".isfx", {}},
		{0, {"v=30", "before=0", "during=1"}}, {0, {"v=30"}}},
	    {"29 turns plain --append into append with verification",
		{29, false, false, "", opt([] { append_mode = 1; })},
		{31, true, true, "", {}}, {0, {"append=2"}}, {0, {"append=0"}}},
	    {"20 is old but accepted", {20, false, true, "", {}},
		{31, true, false, ".isfx", {}}, {0, {"v=20", "r=31"}},
		{0, {"v=20", "r=20", "Client is very old version of dulvo, "
		    "upgrade recommended."}}},
	    {"a receiving server deleting after the transfer",
		{31, false, true, "", {}},
		{31, true, false, ".isfx", opt([] { delete_after = 1; })},
		{0, {"f=28", "inc=0"}}, {0, {"f=28", "inc=0"}}},
	    {"a pre-release client of our version", {31, false, true, "", {}},
		{31, true, false, "31.1isfx", {}}, {0, {"v=30"}},
		{0, {"v=30"}}},
	    {"a pre-release client of an older version",
		{31, false, true, "", {}}, {31, true, false, "30.2isfx", {}},
		{0, {"v=29"}}, {0, {"v=29"}}},
	    {"--protocol=19 on the client", {19, false, true, "", {}},
		{31, true, false, ".isfx", {}},
		{2, {"--protocol must be at least 20 on the Client.\n"}},
		{2, {mismatch}}},
	    {"--acls below 30",
		{29, false, true, "", opt([] { preserve_acls = 1; })},
		{31, true, false, "", opt([] { preserve_acls = 1; })},
		{2, {"--acls requires protocol 30 or higher "
		    "(negotiated 29).\n"}},
		{2, {"--acls requires protocol 30 or higher "
		    "(negotiated 29).\n"}}},
	    {"--fuzzy below 29",
		{28, false, false, "", opt([] { fuzzy_basis = 1; })},
		{31, true, true, "", {}},
		{2, {"--fuzzy requires protocol 29 or higher "
		    "(negotiated 28).\n"}},
		{0, {}}, false},
	    {"two --link-dest below 29",
		{28, false, false, "", opt([] {
		    basis_dir_cnt = 2;
		    // The refusal names the option from here; with dest_option unset the message would say
		    // --compare-dest.
		    dest_option = "--link-dest";
		})},
		{31, true, true, "", {}},
		{2, {"Using more than one --link-dest option requires protocol "
		    "29 or higher (negotiated 28).\n"}}, {0, {}}, false},
	    {"preallocation on a receiving client",
		{31, false, false, "", opt([] { preallocate_files = 1; })},
		{31, true, true, "", {}},
		{1, {"preallocation is not supported on this Client\n"}},
		{0, {}}, false},
	    {"slots of a sender keeping owner and group",
		{31, false, true, "", opt([] {
		    // The expected numbers show the two layouts. The sender's first optional slot is 3, so
		    // uid=3 and gid=4, and it gets no ACL slot although the option is set. The receiver's
		    // first is 2, giving uid=2, gid=3, acl=4 and unsort=5.
		    preserve_uid = preserve_gid = preserve_acls = 1;
		})},
		{31, true, false, ".sfx", opt([] {
		    preserve_uid = preserve_gid = preserve_acls = 1;
		    need_unsorted_flist = 1;
		})},
		{0, {"slots=4", "uid=3", "gid=4", "acl=0", "unsort=0"}},
		{0, {"slots=5", "uid=2", "gid=3", "acl=4", "unsort=5"}}},
	    {"an unsorted view on a sender only with incremental recursion",
		{31, false, true, "", opt([] { need_unsorted_flist = 1; })},
		{31, true, false, ".i", {}},
		{0, {"slots=3", "unsort=3", "inc=1"}}, {0, {"slots=1"}}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		int sv[2];
		stream_pair(sv);
		set_nonblocking(sv[0]);
		// Both children must be running before either is reaped, since each side writes its
		// version and then waits for the other's.
		test_child cl = spawn_child([&] { negotiate(sv[0], c.client); },
		    {sv[1]}, 20);
		test_child sr = spawn_child([&] { negotiate(sv[1], c.server); },
		    {sv[0]}, 20);
		// The parent gives up its copies of both ends. While one stayed open here, a side waiting
		// for a peer that had already exited would see no end of file.
		close(sv[0]);
		close(sv[1]);
		child_exit rc = reap_child(cl), rs = reap_child(sr);
		check(rc, c.c, "client");
		if (c.check_server)
			check(rs, c.s, "server");
	}
}

// No seed is set on the server, so checksum_seed is 0 and setup_protocol takes the clock. The test
// can't know the exact second and brackets it instead.
TEST(negotiation, a_server_without_a_seed_chooses_the_time)
{
	int sv[2];
	stream_pair(sv);
	set_nonblocking(sv[0]);
	// Read before the server starts, and again after it is reaped, so the seed has to lie between
	// the two, both included.
	time_t before = time(nullptr);
	test_child cl = spawn_child([&] {
		negotiate(sv[0], {31, false, true, "", {}});
	}, {sv[1]}, 20);
	test_child sr = spawn_child([&] {
		negotiate(sv[1], {31, true, false, "", {}});
	}, {sv[0]}, 20);
	close(sv[0]);
	close(sv[1]);
	child_exit rc = reap_child(cl), rs = reap_child(sr);
	time_t after = time(nullptr);
	// These have to stop the test on failure. A refused child prints no seed=, find then returns
	// npos, adding 5 wraps round to 4, and substr(4) throws on an empty string.
	ASSERT_EQ(rc.code, 0) << rc.err;
	ASSERT_EQ(rs.code, 0) << rs.err;
	long seed = atol(rc.out.substr(rc.out.find("seed=") + 5).c_str());
	EXPECT_GE(seed, long(before));
	EXPECT_LE(seed, long(after));
	// The same number on the server's side shows that the client received the seed and did not
	// make one up.
	EXPECT_NE(rs.out.find("seed=" + std::to_string(seed)),
	    std::string::npos);
}

// The other side is the test itself, sending what no peer of ours would.
TEST(negotiation, scripted_peers_and_the_refusals)
{
	const char *mismatch =
	    "protocol version mismatch -- is your shell clean?\n"
	    "(see the dulvo man page for an explanation)\n";
	// The bytes of a server in wire order: four for the version, one for the flags, four for the
	// seed. Below version 30 the flags byte would be absent, so this fits only peers that reach
	// the flags or are refused at the version.
	auto version_flags_seed = [](int v, uint8_t flags, int32_t seed) {
		return cat({int_bytes(v), {flags}, int_bytes(seed)});
	};
	// Announced versions 40 and 41, and 19, probe the limits: 40 is accepted and brought down to
	// our 31, its neighbour 41 is refused. The greeting fails the same test, because its first
	// four bytes, "Welc", read as a little-endian integer give 0x636C6557.
	struct {
		const char *name;
		side us;
		bytes peer_sends;
		expect e;
		// Compared exactly, so an extra byte fails the case. A client writes just its version, a
		// server at 25 its version and the seed with no flags byte between them, and a side whose
		// remote_protocol is already set by a daemon greeting writes nothing as a client.
		bytes we_send; // everything this side wrote
	} cases[] = {
	    {"a server announcing 40", {31, false, true, "", {}},
		version_flags_seed(40, 0x1D, 99),
		{0, {"v=31", "r=40", "f=29", "inc=1", "seed=99"}},
		int_bytes(31)},
	    {"a server announcing 41", {31, false, true, "", {}},
		version_flags_seed(41, 0, 0), {2, {mismatch}}, int_bytes(31)},
	    {"a server announcing 19", {31, false, true, "", {}},
		version_flags_seed(19, 0, 0), {2, {mismatch}}, int_bytes(31)},
	    {"a shell greeting in place of the version",
		{31, false, true, "", {}},
		{'W', 'e', 'l', 'c', 'o', 'm', 'e', '!', '\n'}, {2, {mismatch}},
		int_bytes(31)},
	    {"--protocol=35 against 40", {35, false, true, "", {}},
		version_flags_seed(40, 0, 0),
		{2, {"--protocol must be no more than 31 on the Client.\n"}},
		int_bytes(35)},
	    {"incremental recursion this client did not allow",
		{31, false, false, "", opt([] { recurse = 0; })},
		version_flags_seed(31, 0x1D, 1),
		{1, {"Incompatible options specified for inc-recursive "
		    "connection.\n"}}, int_bytes(31)},
	    {"a sender learns the receiver sets symlink times",
		{31, false, true, "", {}}, version_flags_seed(31, 0x02, 1),
		{0, {"lt=1", "inc=0"}}, int_bytes(31)},
	    {"a client announcing 41 to a server", {31, true, false, "", {}},
		int_bytes(41), {2, {mismatch}}, int_bytes(31)},
	    {"a client announcing 25: no flags byte",
		{31, true, false, "", opt([] { checksum_seed = 7; })},
		int_bytes(25), {0, {"v=25", "r=25", "f=0", "seed=7"}},
		cat({int_bytes(31), int_bytes(7)})},
	    {"a client announcing 24 is old",
		{31, true, false, "", opt([] { checksum_seed = 7; })},
		int_bytes(24),
		{0, {"v=24", "Client is very old version of dulvo, upgrade "
		    "recommended.\n"}}, cat({int_bytes(31), int_bytes(7)})},
	    {"after a daemon greeting only flags and seed travel",
		{30, false, true, "", opt([] { remote_protocol = 30; })},
		cat({{0x1D}, int_bytes(5)}),
		{0, {"v=30", "r=30", "f=29", "seed=5"}}, {}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		int sv[2];
		stream_pair(sv);
		test_child ch = spawn_child([&] { negotiate(sv[1], c.us); },
		    {sv[0]}, 20);
		// With this copy gone, the child holds the far end, and read_to_eof can finish once the
		// child exits.
		close(sv[1]);
		write_all(sv[0], c.peer_sends);
		// Ends the scripted input while leaving the other direction open. A child that asks for
		// more than the script holds meets end of file and does not wait for ever.
		shutdown(sv[0], SHUT_WR);
		bytes got = read_to_eof(sv[0]);
		close(sv[0]);
		child_exit r = reap_child(ch);
		check(r, c.e, "us");
		EXPECT_EQ(got, c.we_send);
	}
}

// Calls set_allow_inc_recurse directly, with no peer. The function can clear the permission but
// not grant it, so the cases expecting 1 rely on the flag's initial value.
TEST(negotiation, incremental_recursion_permission)
{
	struct {
		const char *name;
		std::function<void()> opts;
		int allowed;
	} cases[] = {
	    {"recursive client", [] {}, 1},
	    {"not recursive", [] { recurse = 0; }, 0},
	    {"--qsort", [] { use_qsort = 1; }, 0},
	    {"receiver deleting before", [] { delete_before = 1; }, 0},
	    {"sender deleting before",
		[] { am_sender = 1, delete_before = 1; }, 1},
	    {"receiver delaying updates", [] { delay_updates = 1; }, 0},
	    {"receiver pruning empty dirs", [] { prune_empty_dirs = 1; }, 0},
	    {"server, client without i", [] { am_server = 1; }, 0},
	    {"server, client with i",
		[] {
		    // Both are needed for a permitted remote server: the role makes the letters count, and
		    // shell_cmd supplies the i among them.
		    am_server = 1;
		    shell_cmd = const_cast<char *>(".is");
		}, 1},
	    {"local server", [] { am_server = local_server = 1; }, 1},
	};
	for (const auto &c : cases) {
		// A process for each case keeps the options set by one from leaking into the next.
		child_exit r = spawn_and_wait([&] {
			recurse = 1;
			c.opts();
			set_allow_inc_recurse();
			// The permission comes first so that the parent can read it as the first character.
			// client_info follows it, and is an empty string when no shell_cmd was given.
			printf("%d %s", allow_inc_recurse, client_info);
		});
		EXPECT_EQ(r.out.substr(0, 1), std::to_string(c.allowed))
		    << c.name;
	}
}

// Start-up as the design runs it after the handshake: the server frames
// its output from 23, the client sender its output from 30 and its input
// from 31 (from 23 without --files-from); then both talk.
TEST(negotiation, the_handshake_leads_into_multiplexed_streams)
{
	// 31 and 30 frame the client's output, 29 leaves it plain. The server starts from 31 each
	// time, so the client's number becomes the agreed one.
	for (int proto : {31, 30, 29}) {
		SCOPED_TRACE(proto);
		int sv[2];
		stream_pair(sv);
		set_nonblocking(sv[0]);
		test_child cl = spawn_child([&] {
			int fd = sv[0];
			io_set_sock_fds(fd, fd);
			negotiate(fd, {proto, false, true, "", {}});
			// Decided by the agreed version, just as the server decides how to read. If the two
			// differed, the server would take frame headers for data or data for headers.
			if (protocol_version >= 30)
				io_start_multiplex_out(fd);
			else
				io_start_buffering_out(fd);
			io_start_multiplex_in(fd); // 23 and later
			write_vstring(fd, "file list", 9);
			// The string must leave before the client waits for the number, because the server
			// sends the number only after reading the string. Left in the buffer, it would block
			// both sides.
			io_flush(FULL_FLUSH);
			printf("%d\n", read_int(fd));
		}, {sv[1]}, 20);
		test_child sr = spawn_child([&] {
			int fd = sv[1];
			io_set_sock_fds(fd, fd);
			negotiate(fd, {31, true, false, ".isfx", {}});
			io_start_multiplex_out(fd);
			if (protocol_version >= 30)
				io_start_multiplex_in(fd);
			else
				io_start_buffering_in(fd);
			// Sent ahead of the number, so the client meets the message on the way to its integer
			// and has to print it without disturbing the data. The length 22 counts the newline
			// and no terminating null.
			send_msg(MSG_INFO, "hello from the server\n", 22, 0);
			char buf[32];
			int n = read_vstring(fd, buf, sizeof buf);
			printf("%d %s\n", n, buf);
			write_int(fd, 12345);
			io_flush(FULL_FLUSH);
		}, {sv[0]}, 20);
		close(sv[0]);
		close(sv[1]);
		child_exit rc = reap_child(cl), rs = reap_child(sr);
		EXPECT_EQ(rc.code, 0) << rc.err;
		EXPECT_EQ(rs.code, 0) << rs.err;
		EXPECT_NE(rc.out.find("hello from the server\n"),
		    std::string::npos) << rc.out;
		EXPECT_NE(rc.out.find("12345\n"), std::string::npos) << rc.out;
		// The 9 is the length returned by read_vstring, followed by the text itself.
		EXPECT_NE(rs.out.find("9 file list\n"), std::string::npos)
		    << rs.out;
	}
}
