/*
 * Checks how start-up parses a remote spec such as host:path and how it splits a remote-shell
 * command into words. Tables of inputs and expected results drive most cases, with the input added
 * to the failure trace. Both parsers take writable text, so inputs are copied into a std::string
 * first. The host cases go through a helper that turns the returned pointers into values that can
 * be compared.
 */
#include "startup/main.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "opts/cmdline.h"
#include "opts/options.h"

namespace {

struct spec_result {
	bool remote;
	std::string host;
	std::string path;
	int port;
};

// A null path means a local name, so remote is false. The port starts at preset_port, which shows
// whether the parser keeps, fills in or clears it.
spec_result
classify(const char *arg, bool with_port, int preset_port = 0)
{
	std::string copy(arg);
	char *host = nullptr;
	int port = preset_port;
	char *path = check_for_hostspec(copy.data(), &host,
	    with_port ? &port : nullptr);
	spec_result r{path != nullptr, host ? host : "", path ? path : "",
	    port};
	// r already holds its own copy of the host, and free accepts a host that stayed null.
	free(host);
	return r;
}

} // namespace

TEST(hostspec, classifies_arguments)
{
	// With host::mod/x a preset of 0 becomes 873, while 8000 is kept. In the last row 12x is no
	// port number, so the text is read in the single-colon form.
	struct {
		const char *arg;
		int preset_port;
		spec_result want;
	} cases[] = {
	    {"host:path", 0, {true, "host", "path", 0}},
	    {"host:", 0, {true, "host", "", 0}},
	    {"user@host:dir/f", 0, {true, "user@host", "dir/f", 0}},
	    {"a/b:c", 0, {false, "", "", 0}},       // slash before the colon
	    {"plain", 0, {false, "", "", 0}},
	    {":more", 0, {true, "", "more", 0}},    // same host as before
	    {"host::mod/x", 0, {true, "host", "mod/x", 873}},
	    {"host::mod/x", 8000, {true, "host", "mod/x", 8000}},
	    {"host:x", 8000, {true, "host", "x", 0}}, // shell transfer
	    {"[::1]:dst", 0, {true, "::1", "dst", 0}},
	    {"u@[fe80::1]:d", 0, {true, "u@fe80::1", "d", 0}},
	    {"[::1]x:dst", 0, {false, "", "", 0}},  // junk after the bracket
	    {"[]:dst", 0, {false, "", "", 0}},      // empty brackets
	    {"x[::1]:dst", 0, {false, "", "", 0}},  // bracket not at the start
	    {"dulvo://host/mod/p", 0, {true, "host", "mod/p", 873}},
	    {"DULVO://host:8730/mod", 0, {true, "host", "mod", 8730}},
	    {"dulvo://u@host:/m", 0, {true, "u@host", "m", 873}},
	    {"dulvo://host", 0, {true, "host", "", 873}},
	    {"dulvo://[::1]:99/m", 0, {true, "::1", "m", 99}},
	    {"dulvo://host:12x/m", 0, {true, "dulvo", "//host:12x/m", 0}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.arg);
		spec_result got = classify(c.arg, true, c.preset_port);
		EXPECT_EQ(got.remote, c.want.remote);
		EXPECT_EQ(got.host, c.want.host);
		EXPECT_EQ(got.path, c.want.path);
		EXPECT_EQ(got.port, c.want.port);
	}
	// Without a port pointer the URL form is not recognised and a
	// double colon leaves its second colon in the path.
	spec_result url = classify("dulvo://host/m", false);
	EXPECT_TRUE(url.remote);
	EXPECT_EQ(url.host, "dulvo");
	spec_result mod = classify("host::m", false);
	EXPECT_EQ(mod.path, "m");
}

TEST(shell_words, splits_with_quotes)
{
	struct {
		const char *cmd;
		std::vector<std::string> words;
	} cases[] = {
	    {"ssh", {"ssh"}},
	    {"  ssh   -p 22  ", {"ssh", "-p", "22"}},
	    {"ssh -o 'Opt=a b'", {"ssh", "-o", "Opt=a b"}},
	    {"ssh \"a b\" c", {"ssh", "a b", "c"}},
	    {"ssh 'it''s'", {"ssh", "it's"}},         // doubled quote
	    {"ssh \"say \"\"hi\"\"\"", {"ssh", "say \"hi\""}},
	    {"ssh 'a\"b'", {"ssh", "a\"b"}},          // other quote literal
	    {"ssh x'y z'w", {"ssh", "xy zw"}},        // quotes inside a word
	    {"ssh ''", {"ssh", ""}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.cmd);
		std::string buf(c.cmd);
		char *args[16];
		int n = split_shell_cmd(buf.data(), args, 16);
		// A wrong count stops the test here, since the loop below could otherwise index past the
		// end of words.
		ASSERT_EQ(n, (int)c.words.size());
		for (int i = 0; i < n; i++)
			EXPECT_EQ(args[i], c.words[i]);
	}
}

TEST(shell_words, refuses_too_many_words_and_open_quotes)
{
	// Twenty words do not fit sixteen slots, and the result is -1, not a shortened list.
	std::string many;
	for (int i = 0; i < 20; i++)
		many += "w ";
	char *args[16];
	EXPECT_EQ(split_shell_cmd(many.data(), args, 16), -1);

	// An open quote ends the process, so the call runs in a child process whose exit code and
	// error output are matched.
	EXPECT_EXIT({
		std::string open("ssh 'oops");
		char *a[4];
		split_shell_cmd(open.data(), a, 4);
	}, testing::ExitedWithCode(1), "Missing trailing-' in remote-shell");
}
