// Authentication: base64, the digests, the "auth users" rules, the
// secrets file and the password file, and one exchange over a socket pair.
#include "daemon/authenticate.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "daemon/test_fixture.h"

#include "daemon/config.h"
#include "opts/log.h"
#include "opts/options.h"
#include "wire/io.h"

// The inputs cover the three remainders of a length divided by 3, which decide how much padding is
// needed. The last one has bytes above 0x7f and splits into the values 63, 63, 58 and 0, giving
// "//6A"; sign-extended bytes would spoil it.
TEST(auth_base64, rfc4648_vectors_with_and_without_padding)
{
	struct {
		const char *in, *bare, *padded;
	} cases[] = {
	    {"", "", ""},
	    {"f", "Zg", "Zg=="},
	    {"fo", "Zm8", "Zm8="},
	    {"foo", "Zm9v", "Zm9v"},
	    {"foob", "Zm9vYg", "Zm9vYg=="},
	    {"fooba", "Zm9vYmE", "Zm9vYmE="},
	    {"\xff\xfe\x80", "//6A", "//6A"},
	};
	for (const auto &c : cases) {
		char out[16];
		const uint8_t *in = reinterpret_cast<const uint8_t *>(c.in);
		base64_encode(in, strlen(c.in), out, false);
		EXPECT_STREQ(out, c.bare);
		// The same buffer is reused, so this also shows that the terminator is written after the
		// padding.
		base64_encode(in, strlen(c.in), out, true);
		EXPECT_STREQ(out, c.padded);
	}
}

// Values computed independently (MD5 of the documented byte layouts).
TEST(auth_digest, challenge_and_response_bytes)
{
	char out[AUTH_B64_LEN + 1];
	// The fixed time, pid and nonce make the text repeatable. A changed field order, field width
	// or byte order would show up here.
	make_challenge("127.0.0.1", 1000, 2000, 42, 7, 30, out);
	EXPECT_STREQ(out, "InzNNWkKe0POTW/Xe6enMg");
	generate_hash("secret", "abc", 30, out);
	EXPECT_STREQ(out, "xCuToaw7OC6IBxUQKWqWzg");
	char old[AUTH_B64_LEN + 1];
	// Same password and challenge at protocol 29. The length must not change, while the text must
	// differ from the protocol 30 result still held in out.
	generate_hash("secret", "abc", 29, old);
	EXPECT_EQ(strlen(old), AUTH_B64_LEN);
	EXPECT_STRNE(old, out); // MD4 with a zero seed below 30
	// An address longer than 16 bytes is cut, not overrun.
	char a[AUTH_B64_LEN + 1], b[AUTH_B64_LEN + 1];
	make_challenge("0123456789abcdefXYZ", 1, 2, 3, 4, 31, a);
	make_challenge("0123456789abcdef", 1, 2, 3, 4, 31, b);
	EXPECT_STREQ(a, b);
	// Two challenges made now differ (the nonce).
	gen_challenge("::1", 31, a);
	gen_challenge("::1", 31, b);
	EXPECT_STRNE(a, b);
}

// Takes the place of user_in_group so that the results do not depend on the accounts of the
// machine. Only ann is in a group, and only in "staff".
static bool
fake_groups(const char *user, const char *group)
{
	return strcmp(group, "staff") == 0 && strcmp(user, "ann") == 0;
}

// The table covers order, letter case, unknown access words, the separators and lists without
// items. In "@other,@staff:deny" the first item does not match ann, so the search goes on to the
// second and reports "staff".
TEST(auth_rules, first_matching_item_wins)
{
	struct {
		const char *users, *user;
		bool found;
		auth_access access;
		const char *group;
	} cases[] = {
	    {"joe:ro, *", "joe", true, auth_access::read_only, ""},
	    {"joe:ro, *", "bob", true, auth_access::none, ""},
	    {"*:deny joe", "joe", true, auth_access::deny, ""},
	    {"joe:RW", "joe", true, auth_access::read_write, ""},
	    {"joe:x", "joe", true, auth_access::none, ""},
	    {"j?e\tbob", "bob", true, auth_access::none, ""},
	    {"@staff:rw bob", "ann", true, auth_access::read_write, "staff"},
	    {"@staff:rw bob", "bob", true, auth_access::none, ""},
	    {"@other,@staff:deny", "ann", true, auth_access::deny, "staff"},
	    {"joe", "bob", false, auth_access::none, ""},
	    {" , ,", "bob", false, auth_access::none, ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.users) + " / " + c.user);
		struct auth_rule rule = {};
		EXPECT_EQ(auth_choose(c.users, c.user, fake_groups, &rule),
		    c.found);
		// auth_choose writes the rule only on a match, so there is nothing to compare for the
		// cases that find none.
		if (c.found) {
			EXPECT_EQ(rule.access, c.access);
			EXPECT_EQ(rule.group, c.group);
		}
	}
}

class auth_file_test : public daemon_fixture {
protected:
	// The text in extra follows the module's own lines and therefore lands in section "m". lp_load
	// replaces the whole earlier configuration, so after each call "m" is module 0 again and
	// settings from the previous call are gone.
	void load_module(const std::string &extra)
	{
		std::string conf = write("d.conf", "[m]\nsecrets file = "
		    + path("secrets") + "\n" + extra, 0600);
		ASSERT_TRUE(lp_load(conf.c_str(), false));
	}
};

TEST_F(auth_file_test, secrets_file_lines_and_modes)
{
	const char *ch = "challenge";
	char good[AUTH_B64_LEN + 1], bad[AUTH_B64_LEN + 1];
	// The expected responses come from generate_hash itself. This test is about choosing lines and
	// checking modes; the digest bytes are pinned by the fixed texts in auth_digest.
	generate_hash("pw1", ch, 31, good);
	generate_hash("nope", ch, 31, bad);
	struct {
		const char *secrets;
		mode_t mode;
		const char *user, *group, *response;
		const char *reason;
	} cases[] = {
	    {"joe:pw1\n", 0600, "joe", "", good, nullptr},
	    {"joe:pw1\r\n", 0640, "joe", "", good, nullptr},
	    {"joe:pw1\n", 0644, "joe", "", good, "ignoring secrets file"},
	    {"joe:pw1\n", 0602, "joe", "", good, "ignoring secrets file"},
	    {"joe:pw1\n", 0600, "joe", "", bad, "password mismatch"},
	    // The first line for a user is the only one tried.
	    {"joe:other\njoe:pw1\n", 0600, "joe", "", good,
		"password mismatch"},
	    {"jo:pw1\njoey:pw1\n", 0600, "joe", "", good, "secret not found"},
	    {"#x:pw1\n", 0600, "#x", "", good, "invalid username"},
	    {"@staff:pw1\n", 0600, "ann", "staff", good, nullptr},
	    {"@staff:pw1\n", 0600, "ann", "", good, "secret not found"},
	    {"ann:other\n@staff:pw1\n", 0600, "ann", "staff", good, nullptr},
	    {"joe:pw1\n", 0600, "joe", "", "short", "password mismatch"},
	    {"joe:pw1\n", 0600, "joe", "", "", "password mismatch"},
	};
	// Nothing is added here, so strict modes keep their default of on, which the refusals for 0644
	// and 0602 depend on.
	load_module("");
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.secrets) + " " + c.user);
		// The file is rewritten for each case without loading the configuration again, which works
		// because check_secret opens it anew on every call.
		write("secrets", c.secrets, c.mode);
		const char *r = check_secret(0, c.user, c.group, ch,
		    c.response, 31);
		if (c.reason)
			EXPECT_STREQ(r, c.reason);
		else
			EXPECT_EQ(r, nullptr) << r;
	}
	EXPECT_NE(log_text().find("secrets file must not be other-accessible "
	    "(see strict modes option)\n"), std::string::npos);
	// Both accepted and refused attempts have run by now, so this covers the messages of each
	// kind.
	EXPECT_EQ(log_text().find("pw1"), std::string::npos);

	// The same content and mode were refused in the table above. Only the strict modes setting
	// differs.
	write("secrets", "joe:pw1\n", 0644);
	load_module("strict modes = no\n");
	EXPECT_EQ(check_secret(0, "joe", "", ch, good, 31), nullptr);
	unlink(path("secrets").c_str());
	EXPECT_STREQ(check_secret(0, "joe", "", ch, good, 31),
	    "no secrets file");
}

TEST_F(auth_file_test, password_file)
{
	password_file = nullptr;
	EXPECT_EQ(getpassf(nullptr), nullptr);
	// The blank lines in front are skipped, the carriage return is cut off, and "more" is ignored
	// because the password ends at the first line end.
	std::string p = write("pw", "\n\r\nsecret\r\nmore\n", 0600);
	char *got = getpassf(p.c_str());
	EXPECT_STREQ(got, "secret");
	free(got);
	struct {
		const char *text;
		mode_t mode;
		const char *msg;
	} refusals[] = {
	    {"secret\n", 0604, "ERROR: password file must not be "
		"other-accessible"},
	    {"\n\n", 0600, "ERROR: failed to read a password from"},
	    {"", 0600, "ERROR: failed to read a password from"},
	};
	for (const auto &c : refusals) {
		std::string f = write("pw", c.text, c.mode);
		// getpassf ends the process on these errors, so each call runs in a child process, where
		// the exit code and the error output are checked.
		EXPECT_EXIT(getpassf(f.c_str()), ::testing::ExitedWithCode(1),
		    c.msg);
	}
	EXPECT_EXIT(getpassf(path("missing").c_str()),
	    ::testing::ExitedWithCode(1), "could not open password file");
}

// Both ends over a socket pair: the client's answer passes the daemon's
// check, a wrong password or a bare line does not, and neither password
// nor response reaches the log.
TEST_F(auth_file_test, exchange_over_a_socket_pair)
{
	write("secrets", "joe:right\n", 0600);
	load_module("auth users = joe:ro\n");
	std::string pwfile = write("pw", "right\n", 0600);
	struct {
		const char *answer; // nullptr: the client's own answer
		const char *pw;
		bool ok;
		const char *log;
	} cases[] = {
	    {nullptr, "right", true, ""},
	    {nullptr, "wrong", false, "for joe: password mismatch"},
	    {"joe\n", nullptr, false, "invalid challenge response"},
	    {"", nullptr, false, "invalid challenge response"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.pw ? c.pw : c.answer);
		int sv[2];
		ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
		// auth_server sends its challenge and then waits for the answer, so the client has to run
		// in a process of its own.
		pid_t pid = fork();
		ASSERT_GE(pid, 0);
		if (pid == 0) {
			char line[256];
			if (!read_line_old(sv[1], line, sizeof line, 0))
				_exit(2);
			// Steps over the leader that auth_server put before the challenge. It has to be the
			// same text as the leader passed in the parent below, or the client would hash the
			// wrong characters.
			const char *ch = line + strlen("@DULVOD: AUTHREQD ");
			if (c.answer) {
				(void)!::write(sv[1], c.answer, strlen(c.answer));
			} else {
				// The stream is a temporary, so it is flushed and closed at the end of this
				// statement, before auth_client reads the file. Rewriting the existing file keeps
				// its mode 0600, which getpassf requires.
				std::ofstream(pwfile) << c.pw << "\n";
				password_file = strdup(pwfile.c_str());
				auth_client(sv[1], "joe", ch, 31);
			}
			// The parent still holds a copy of sv[1], so closing it here would not signal the end
			// of input. shutdown acts on the socket itself and lets the daemon's read end when the
			// answer is empty.
			shutdown(sv[1], SHUT_WR);
			// Leaves without running the clean-up of the test program, which belongs to the
			// parent.
			_exit(0);
		}
		std::string user;
		auth_access access;
		bool ok = auth_server(sv[0], sv[0], 0, "host", "127.0.0.1",
		    "@DULVOD: AUTHREQD ", 31, &user, &access);
		close(sv[0]);
		close(sv[1]);
		int status;
		waitpid(pid, &status, 0);
		EXPECT_EQ(ok, c.ok);
		if (ok) {
			EXPECT_EQ(user, "joe");
			EXPECT_EQ(access, auth_access::read_only);
		}
		// For the successful case c.log is empty and is found in whatever text there is.
		EXPECT_NE(log_text().find(c.log), std::string::npos);
	}
	EXPECT_EQ(log_text().find("right"), std::string::npos);
	EXPECT_EQ(log_text().find("wrong"), std::string::npos);
}
