/*
 * Checks the flag mask for each protocol, the shell quoting of single arguments and the replay
 * script built from a command line. The script tests first compare the whole text, with and
 * without filter rules. The last one runs a script through /bin/sh, so that quoting is judged by
 * what the program receives and not only by its spelling.
 */
#include "wire/batch.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

TEST(batch, flags_compared_by_protocol)
{
	// 0x7f is bits 0 to 6, 0x1ff adds bits 7 and 8, and 0x7fff covers all 15.
	EXPECT_EQ(batch_flags_compared(20), 0x7fu);
	EXPECT_EQ(batch_flags_compared(28), 0x7fu);
	EXPECT_EQ(batch_flags_compared(29), 0x1ffu);
	EXPECT_EQ(batch_flags_compared(30), 0x7fffu);
	EXPECT_EQ(batch_flags_compared(31), 0x7fffu);
	EXPECT_STREQ(batch_flag_rows[0].name, "--recurse (-r)");
	EXPECT_STREQ(batch_flag_rows[BATCH_FLAG_ICONV].name, "--iconv");
}

TEST(batch, quotes_what_the_shell_would_change)
{
	struct {
		const char *arg, *want;
	} cases[] = {
	    {"-av", "-av"},
	    {"dir/sub.x", "dir/sub.x"},
	    {"--filter=- a b", "--filter='- a b'"},
	    {"--chmod=u+rw,g-w", "--chmod=u+rw,g-w"},
	    {"it's", "'it'\\''s'"},
	    {"a b", "'a b'"},
	    {"a\"b", "'a\"b'"},
	    {"$HOME", "'$HOME'"},
	    {"*?[]", "'*?[]'"},
	    {"x`id`", "'x`id`'"},   // backquotes run commands
	    {"a\tb\nc", "'a\tb\nc'"}, // whitespace splits words
	    {"~", "'~'"},
	    {"", "''"},
	    {"-x=", "-x="},
	    {"=a b", "'=a b'"}, // only an option keeps its name bare
	};
	// In the "it's" case the quoted run is closed, an escaped quote added and a new run opened,
	// since nothing can be escaped inside single quotes.
	for (const auto &c : cases) {
		SCOPED_TRACE(c.arg);
		std::string out;
		batch_quote_arg(&out, c.arg);
		EXPECT_EQ(out, c.want);
	}
}

TEST(batch, script_keeps_options_and_rules_drops_file_lists)
{
	// Mixes both spellings, value in the same word and value in the next, because a dropped option
	// must take its separate value along. The write-batch options come back as --read-batch.
	const char *opts[] = {"-av", "--exclude", "*.o", "--include=x",
	    "-f", "- y", "--files-from=list", "--filter", "+ z",
	    "--write-batch=my b", "--only-write-batch", "C", "-z"};
	std::vector<std::string> rules = {"- *.o", "+ x", "- y/"};
	struct batch_script_opts o = {31, false};
	std::string out;
	batch_script_build(&out, "dulvo", opts, "host dir/", rules, &o);
	EXPECT_EQ(out, "dulvo --filter=._- -av --read-batch='my b' "
	    "--read-batch C -z \"${1:-host dir/}\" <<'#E#'\n"
	    "- *.o\n+ x\n- y/\n#E#\n");

	out.clear();
	o = {28, true};
	batch_script_build(&out, "/x/dulvo", std::span(opts, 1), "d",
	    rules, &o);
	// The rules here end in NUL bytes, so the length comes from sizeof less the final terminator;
	// building the string from the bare pointer would stop after the first rule.
	static const char nul_form[] = "/x/dulvo --exclude-from=- -av "
	    "\"${1:-d}\" <<'#E#'\n- *.o\0+ x\0- y/\0;\n#E#\n";
	EXPECT_EQ(out, std::string(nul_form, sizeof nul_form - 1));

	out.clear();
	// Without rules both the filter option and the here-document disappear.
	batch_script_build(&out, "dulvo", std::span(opts, 1), "d", {}, &o);
	EXPECT_EQ(out, "dulvo -av \"${1:-d}\"\n");
}

TEST(batch, script_words_reach_the_program_unchanged)
{
	// The script is run through a real shell; every word must arrive
	// as it was given, whatever characters it holds.
	const char *opts[] = {"[%s]\\n", "it's", "a b", "$HOME", "x`id`y",
	    "tab\there", "--chmod=u=rw,g=r o", "new\nline", "*", "\\"};
	// printf takes the first word as its format and reuses it for each remaining argument, so
	// every word prints as one bracketed line.
	std::string cmd;
	struct batch_script_opts o = {31, false};
	batch_script_build(&cmd, "printf", opts, "d i\"r$x}", {}, &o);
	char path[] = "/tmp/batch_test_XXXXXX";
	int fd = mkstemp(path);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(write(fd, cmd.data(), cmd.size()), ssize_t(cmd.size()));
	close(fd);
	// With no argument the script falls back to its built-in destination; the inner quotes keep
	// the other one a single word.
	for (const char *arg : {"", "'other dir'"}) {
		SCOPED_TRACE(arg);
		std::string run = std::string("/bin/sh ") + path + " " + arg;
		FILE *p = popen(run.c_str(), "r");
		ASSERT_NE(p, nullptr);
		std::string got;
		char buf[512];
		size_t n;
		while ((n = fread(buf, 1, sizeof buf, p)) > 0)
			got.append(buf, n);
		EXPECT_EQ(pclose(p), 0);
		std::string dest = *arg ? "other dir" : "d i\"r$x}";
		EXPECT_EQ(got, "[it's]\n[a b]\n[$HOME]\n[x`id`y]\n"
		    "[tab\there]\n[--chmod=u=rw,g=r o]\n[new\nline]\n[*]\n"
		    "[\\]\n[" + dest + "]\n");
	}
	unlink(path);
}
