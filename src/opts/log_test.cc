// Routing and filtering of terminal text, the log file, the format escapes
// and the itemized change string.
#include "opts/log.h"
#include "opts/log_format.h"

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <new>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "filelist/flist.h"
#include "generate/itemize.h"
#include "opts/options.h"
#include "startup/cleanup.h"
#include "startup/main.h"
#include "wire/io.h"
#include "lib/path.h"
#include "lib/base.h"

// Drives the log calls against real descriptors and compares the exact bytes that come out.
// capture() points standard output and error at temporary files while a closure runs and returns
// what landed in them; log files are read back from a scratch directory. Formatting tests build a
// file entry inside a test_entry buffer and pass it to log_formatted or maybe_log_item. The code
// under test takes its settings from process-wide globals, so the fixture resets those listed in
// SetUp before a test, and a test that changes others puts them back itself. Paths that end the
// program run in a child process through EXPECT_EXIT.
struct captured {
	std::string out, err;
};

// Returns the whole file behind fd, whatever its offset; a read error ends the loop like end of
// file and yields what was read so far.
static std::string
read_fd(int fd)
{
	std::string r;
	char buf[8192];
	// In capture() this descriptor shares its offset with the one written to, so it stands at the
	// end of the output; without the seek the result would be empty.
	lseek(fd, 0, SEEK_SET);
	ssize_t n;
	while ((n = read(fd, buf, sizeof buf)) > 0)
		r.append(buf, (size_t)n);
	return r;
}

// A file that cannot be opened reads as "", so a check that some text is absent also passes when
// the log was never created; pair it with one for text that must be there.
static std::string
read_path(const std::string &path)
{
	int fd = open(path.c_str(), O_RDONLY);
	if (fd < 0)
		return "";
	std::string r = read_fd(fd);
	close(fd);
	return r;
}

// Runs fn with standard output and error sent to temporary files.
static captured
capture(const std::function<void()> &fn)
{
	char out_path[] = "/tmp/dulvo-out-XXXXXX";
	char err_path[] = "/tmp/dulvo-err-XXXXXX";
	int out_fd = mkstemp(out_path), err_fd = mkstemp(err_path);
	// With the names gone at once, the files live only as long as their descriptors and nothing
	// stays in /tmp even if fn ends the process.
	unlink(out_path);
	unlink(err_path);
	// Text still buffered from before belongs to the real output; left in the buffer it would be
	// flushed into the temporary file and show up in the result.
	fflush(stdout);
	fflush(stderr);
	int saved_out = dup(1), saved_err = dup(2);
	dup2(out_fd, 1);
	dup2(err_fd, 2);
	fn();
	// The buffers must drain while descriptors 1 and 2 still point at the temporary files,
	// otherwise the tail of the output goes to the real terminal and is missing from the result.
	fflush(stdout);
	fflush(stderr);
	dup2(saved_out, 1);
	dup2(saved_err, 2);
	close(saved_out);
	close(saved_err);
	captured c = {read_fd(out_fd), read_fd(err_fd)};
	close(out_fd);
	close(err_fd);
	return c;
}

// A file entry laid out as the list code does it, with room for slots in
// front; every slot starts at zero.
struct test_entry {
	// The entry sits inside the buffer, not at its start: slots are addressed backwards from it,
	// while the base name and a link target extend behind it.
	alignas(8) char
	    space[64 * EXTRA_LEN + FILE_STRUCT_LEN + 2 * MAXPATHLEN];
	struct file_entry *file;
};

// Builds an entry inside te and returns a pointer into it, so the entry lives no longer than te.
// dirname is stored as a pointer and must outlive the entry too; base and target are copied. Only
// the low part of the size is set.
static struct file_entry *
entry_init(struct test_entry *te, const char *dirname, const char *base,
    unsigned int mode, uint32_t size, const char *target = nullptr)
{
	// te is usually an uninitialized local; zeroed slots are what make owner, group and source
	// directory read as unset until a test fills them.
	memset(te->space, 0, sizeof te->space);
	te->file = new (te->space + 64 * EXTRA_LEN) file_entry{};
	te->file->dirname = dirname;
	te->file->mode = (uint16_t)mode;
	te->file->size_low = size;
	size_t blen = strlen(base);
	// The NUL is copied along because the link target starts right after it: "ln" with target
	// "tgt" is laid out as "ln", NUL, "tgt", NUL, and %L prints the second string.
	memcpy(te->file->basename, base, blen + 1);
	if (target)
		memcpy(te->file->basename + blen + 1, target,
		    strlen(target) + 1);
	return te->file;
}

class log_test : public ::testing::Test {
protected:
	// mkdtemp overwrites the X's in place, so this must be a writable array and holds the real
	// path only after SetUp.
	char dir[32] = "/tmp/dulvo-log-XXXXXX";

	void SetUp() override
	{
		ASSERT_NE(mkdtemp(dir), nullptr);
		// The expected texts assume this locale: bytes above 127 are not printable in it, and
		// system error messages come out in English.
		setlocale(LC_ALL, "C");
		// Times are expanded in local time; with UTC a modification time of 0 gives
		// 1970/01/01-00:00:00 on any machine. tzset makes the change take effect.
		setenv("TZ", "UTC", 1);
		tzset();
		am_server = am_daemon = am_sender = 0;
		am_starting_up = 1;
		local_server = 0;
		msgs2stderr = quiet = send_msgs_to_gen = 0;
		output_needs_newline = got_xfer_error = 0;
		allow_8bit_chars = 0;
		// The old value is dropped, not freed: it may be a string the previous test already freed
		// or one it does not own.
		logfile_name = nullptr;
		logfile_format = stdout_format = nullptr;
		stdout_format_has_i = stdout_format_has_o_or_i = 0;
		logfile_format_has_i = logfile_format_has_o_or_i = 0;
		// Makes the next message open its log afresh; a value left from an earlier test would
		// count the log as already set up.
		log_initialised = logfile_was_closed = 0;
		protocol_version = 31;
		preserve_times = preserve_uid = preserve_gid = 0;
		always_checksum = dry_run = 0;
		file_extra_cnt = uid_ndx = gid_ndx = 0;
		// Sixteen bytes give %C its 32 hex digits, or 32 blanks when there is no checksum to show.
		checksum_len = 16;
		reset_output_levels();
	}

	void TearDown() override
	{
		if (logfile_fp)
			fclose(logfile_fp);
		// The pointer outlives the test, and the next one would otherwise write to a closed
		// stream.
		logfile_fp = nullptr;
		std::string cmd = std::string("rm -rf ") + dir;
		(void)!system(cmd.c_str());
	}

	std::string
	path(const char *name)
	{
		return std::string(dir) + "/" + name;
	}
};

// One text for each combination of category, quiet and msgs2stderr. quiet silences the
// informational categories but not errors, msgs2stderr moves them to standard error, and a
// LOG_FILE_ONLY text reaches neither stream.
TEST_F(log_test, client_routes_by_category)
{
	struct {
		enum logcode code;
		int quiet, msgs2stderr;
		const char *out, *err;
		int xfer_error;
	} cases[] = {
	    {LOG_INFO, 0, 0, "x\n", "", 0},
	    {LOG_CLIENT_ONLY, 0, 0, "x\n", "", 0},
	    {LOG_ERROR, 0, 0, "", "x\n", 0},
	    {LOG_ERROR_XFER, 0, 0, "", "x\n", 1},
	    {LOG_WARNING, 0, 0, "", "x\n", 0},
	    {LOG_ERROR_SOCKET, 0, 0, "", "x\n", 0},
	    {LOG_ERROR_UTF8, 0, 0, "", "x\n", 0},
	    {LOG_FILE_ONLY, 0, 0, "", "", 0}, // no log: dropped
	    {LOG_INFO, 1, 0, "", "", 0},
	    {LOG_CLIENT_ONLY, 1, 0, "", "", 0},
	    {LOG_ERROR, 1, 0, "", "x\n", 0},
	    {LOG_INFO, 0, 1, "", "x\n", 0},
	    {LOG_CLIENT_ONLY, 0, 1, "", "x\n", 0},
	    {LOG_FILE_ONLY, 0, 1, "", "", 0},
	    {LOG_ERROR_XFER, 0, 1, "", "x\n", 1},
	};
	for (const auto &c : cases) {
		// Shows the row's index on failure. This needs the loop variable to be a reference into
		// cases; with a copy the subtraction would be meaningless.
		SCOPED_TRACE(&c - cases);
		quiet = c.quiet;
		msgs2stderr = c.msgs2stderr;
		// The flag stays set once raised, so without this the LOG_ERROR_XFER row would make the
		// LOG_WARNING row after it fail.
		got_xfer_error = 0;
		captured r = capture([&] { rwrite(c.code, "x\n", 2, 0); });
		EXPECT_EQ(r.out, c.out);
		EXPECT_EQ(r.err, c.err);
		EXPECT_EQ(got_xfer_error, c.xfer_error);
	}
}

TEST_F(log_test, server_without_framing_uses_stderr_daemon_drops)
{
	am_server = 1;
	captured r = capture([] { rprintf(LOG_INFO, "to peer\n"); });
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "to peer\n");
	// A daemon's server without framing keeps the text in its log only.
	am_daemon = 1;
	std::string log = path("log");
	daemon_log.log_file = strdup(log.c_str());
	r = capture([] { rprintf(LOG_ERROR, "kept\n"); });
	EXPECT_EQ(r.out + r.err, "");
	EXPECT_NE(read_path(log).find("] kept\n"), std::string::npos);
	// Compares pointers, not text: logfile_name takes over the daemon setting itself rather than a
	// copy. That is why both are set to null once the string is freed below.
	EXPECT_EQ(logfile_name, daemon_log.log_file);
	free(daemon_log.log_file);
	daemon_log.log_file = nullptr;
	logfile_name = nullptr;
}

// The final newline passes and an earlier one is escaped, so "a\nb\n" becomes "a\#012b\n" (newline
// is octal 012). A backslash is escaped when '#' and three decimal digits follow, so "\#999"
// counts although 9 is not octal, while "\#01" and "\#0a1" stay as they are.
TEST_F(log_test, terminal_filter_escapes)
{
	struct {
		// A std::string with an explicit length lets the row with an embedded NUL keep its 6
		// bytes; a plain C string would end at the NUL.
		std::string in;
		int eight_bit;
		const char *want;
	} cases[] = {
	    {"a\nb\n", 0, "a\\#012b\n"},
	    {"back\\#012slash\n", 0, "back\\#134#012slash\n"},
	    {"tab\there\n", 0, "tab\there\n"},
	    {"del\x7f\n", 0, "del\\#177\n"},
	    {"del\x7f\n", 1, "del\x7f\n"},
	    {"caf\xc3\xa9\n", 0, "caf\\#303\\#251\n"},
	    {"caf\xc3\xa9\n", 1, "caf\xc3\xa9\n"},
	    {std::string("nul\0x\n", 6), 1, "nul\\#000x\n"},
	    {"esc\x1b[0m\n", 1, "esc\\#033[0m\n"},
	    // Only a full \#ddd sequence is ambiguous.
	    {"\\#01\n", 0, "\\#01\n"},
	    {"\\#0a1\n", 0, "\\#0a1\n"},
	    {"x\\#999\n", 0, "x\\#134#999\n"},
	    {"a\r\n", 0, "a\\#015\n"},
	    {"\r\n", 0, "\r\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(&c - cases);
		allow_8bit_chars = c.eight_bit;
		captured r = capture([&] {
			rwrite(LOG_INFO, c.in.data(), (int)c.in.size(), 0);
		});
		EXPECT_EQ(r.out, c.want);
	}
}

TEST_F(log_test, conversion_escapes_unconvertible_bytes)
{
	// Converting UTF-8 to itself changes no valid text but stops at an invalid or incomplete
	// sequence, which is how the filter learns what to escape.
	ic_chck = iconv_open("UTF-8", "UTF-8");
	ASSERT_NE(ic_chck, (iconv_t)-1);
	// The text ends in the first two bytes of a three-byte character, not in a newline, so the
	// newline before them is an inner one and comes out as \#012.
	std::string in = "caf\xc3\xa9 \xff ok\n\xe2\x82"; // bad byte, cut end
	captured r = capture([&] {
		rwrite(LOG_INFO, in.data(), (int)in.size(), 0);
		// Follows directly on the cut character to show that nothing of it carries over: this text
		// is filtered as if it came first.
		rwrite(LOG_INFO, "a\nb\n", 4, 0);
	});
	iconv_close(ic_chck);
	// SetUp does not reset this handle, and a later test would otherwise filter through a closed
	// one.
	ic_chck = (iconv_t)-1;
	EXPECT_EQ(r.out, "caf\xc3\xa9 \\#377 ok\\#012\\#342\\#202a\\#012b\n");
}

TEST_F(log_test, carriage_returns_and_pending_progress_line)
{
	// Progress lines start and end with a carriage return; both pass unescaped so the terminal can
	// redraw the line.
	captured r = capture([] {
		rprintf(LOG_INFO, "\r  50%%\r");
		rprintf(LOG_INFO, "\r 100%%\r");
	});
	EXPECT_EQ(r.out, "\r  50%\r\r 100%\r");

	// With a progress line pending, the next message first writes a newline so that it does not
	// overwrite it, then clears the flag.
	output_needs_newline = 1;
	r = capture([] { rprintf(LOG_INFO, "next file\n"); });
	EXPECT_EQ(r.out, "\nnext file\n");
	EXPECT_EQ(output_needs_newline, 0);

	// A CR inside the text is a control character like any other.
	r = capture([] { rprintf(LOG_INFO, "a\rb"); });
	EXPECT_EQ(r.out, "a\\#015b");
}

TEST_F(log_test, concurrent_writers_keep_their_lines_whole)
{
	// Two processes of one run share stderr; each line must reach it in
	// one write, or the lines of the two interleave.
	captured r = capture([] {
		int go[2];
		ASSERT_EQ(pipe(go), 0);
		pid_t pids[2];
		for (int w = 0; w < 2; w++) {
			// Parent and children share one open file behind descriptor 2, offset included, so
			// their writes follow one another instead of overwriting.
			pids[w] = fork();
			if (pids[w] == 0) {
				// Both start at once: each waits for the pipe to
				// close.
				char c;
				// The read below returns only when no write end is left open. A child that kept
				// its own copy would wait forever.
				close(go[1]);
				(void)!read(go[0], &c, 1);
				std::string text(200, w ? 'b' : 'a');
				for (int i = 0; i < 3000; i++)
					rprintf(LOG_ERROR, "%s\n", text.c_str());
				fflush(stderr);
				// Skips the exit handlers and the flushing of inherited buffers, so the child runs
				// no part of the test program's shutdown; this is why stderr is flushed by hand
				// just before.
				_exit(0);
			}
		}
		close(go[0]);
		// Drops the parent's write end after both forks, so neither child can start before the
		// other exists.
		close(go[1]);
		for (pid_t p : pids)
			waitpid(p, nullptr, 0);
	});
	size_t lines = 0;
	for (size_t at = 0; at < r.err.size(); lines++) {
		size_t nl = r.err.find('\n', at);
		ASSERT_NE(nl, std::string::npos);
		std::string line = r.err.substr(at, nl - at);
		ASSERT_TRUE(line == std::string(200, 'a') ||
		    line == std::string(200, 'b')) << "line " << lines;
		at = nl + 1;
	}
	// Two writers of 3000 lines; the loop above proves that no line is mixed, this that none is
	// lost.
	EXPECT_EQ(lines, 6000u);
}

// The cut text is 5113 bytes plus the 5 of "[...]", which with a newline and the closing NUL makes
// 5120. The newline comes back after the marker when the original text ended in one, and is not
// added when it did not.
TEST_F(log_test, rprintf_truncates_long_texts)
{
	std::string big(6000, 'a');
	captured r = capture([&] {
		rprintf(LOG_INFO, "%s\n", big.c_str());
		rprintf(LOG_ERROR, "%s", big.c_str());
	});
	EXPECT_EQ(r.out, std::string(5113, 'a') + "[...]\n");
	EXPECT_EQ(r.err, std::string(5113, 'a') + "[...]");

	// One byte short of the buffer: no marker.
	std::string fits(5119, 'b');
	r = capture([&] { rprintf(LOG_INFO, "%s", fits.c_str()); });
	EXPECT_EQ(r.out, fits);
}

TEST_F(log_test, rsyserr_appends_system_error)
{
	captured r = capture([] {
		// The error number is passed in rather than read from errno, so calls made between the
		// failure and the report cannot change it.
		rsyserr(LOG_ERROR_XFER, ENOENT, "open %s failed", "\"x\"");
	});
	EXPECT_EQ(r.err, "dulvo: open \"x\" failed: No such file or directory "
	    "(2)\n");
	EXPECT_EQ(got_xfer_error, 1);
}

TEST_F(log_test, fatal_write_arguments)
{
	// A negative length ends the program with code 13 instead of being taken as a size.
	EXPECT_EXIT(rwrite(LOG_INFO, "x", -1, 0), ::testing::ExitedWithCode(13),
	    "");
	// The pattern is a regular expression matched against the child's standard error, hence the
	// escaped brackets.
	EXPECT_EXIT(rwrite((enum logcode)9, "x\n", 2, 0),
	    ::testing::ExitedWithCode(13),
	    "Unknown logcode in rwrite\\(\\): 9 \\[client\\]");
}

// The fatal exit: the message as rprintf or rsyserr writes it (the role
// appended for fatal_role), then the exit with the caller's code.
TEST_F(log_test, fatal_calls_report_then_exit_with_their_code)
{
	EXPECT_EXIT(fatal(RERR_PROTOCOL, "bad %s %d\n", "count", 7),
	    ::testing::ExitedWithCode(RERR_PROTOCOL), "^bad count 7\n");
	// The format has no newline here, unlike the one for fatal: fatal_role appends the role and
	// the newline itself.
	EXPECT_EXIT(fatal_role(RERR_STREAMIO, "bad %s", "index"),
	    ::testing::ExitedWithCode(RERR_STREAMIO),
	    "^bad index \\[client\\]\n");
	EXPECT_EXIT(fatal_sys(RERR_FILEIO, ENOENT, "open %s", "x"),
	    ::testing::ExitedWithCode(RERR_FILEIO),
	    "^dulvo: open x: No such file or directory \\(2\\)\n");
}

TEST_F(log_test, log_file_lines_and_categories)
{
	std::string log = path("log");
	logfile_name = strdup(log.c_str());
	// With no mask from the environment, the mode checked below can only come from the log code.
	mode_t old = umask(0);
	captured r = capture([] {
		rprintf(LOG_INFO, "to both\n");
		rprintf(LOG_FILE_ONLY, "file only\n");
		rprintf(LOG_CLIENT_ONLY, "terminal only\n");
		rprintf(LOG_ERROR, "an error\n");
	});
	umask(old);
	EXPECT_EQ(r.out, "to both\nterminal only\n");
	EXPECT_EQ(r.err, "an error\n");

	std::string pid = std::to_string(getpid());
	std::string stamp = "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d "
	    "\\[" + pid + "\\] ";
	std::regex want(stamp + "to both\n" + stamp + "file only\n" + stamp
	    + "an error\n");
	std::string got = read_path(log);
	// regex_match has to cover the entire file, so this also proves that the LOG_CLIENT_ONLY line
	// is not in the log and that the order is kept.
	EXPECT_TRUE(std::regex_match(got, want)) << got;

	struct stat st;
	ASSERT_EQ(stat(log.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0644u); // group and others cannot write

	// A closed log reopens (appending) for the next line.
	logfile_close();
	EXPECT_EQ(logfile_fp, nullptr);
	capture([] { rprintf(LOG_FILE_ONLY, "again\n"); });
	got = read_path(log);
	EXPECT_NE(got.find("] file only\n"), std::string::npos);
	// On a shorter text size() - 8 would wrap around and substr would throw; "] again\n" is
	// exactly 8 bytes.
	ASSERT_GE(got.size(), 8u);
	EXPECT_EQ(got.substr(got.size() - 8), "] again\n");
	free(logfile_name);
	logfile_name = nullptr;
}

TEST_F(log_test, log_file_that_cannot_open_falls_back)
{
	std::string log = path("no/such/dir/log");
	logfile_name = strdup(log.c_str());
	// The fallback replaces logfile_name with an empty name, so this is the only pointer left
	// through which the string can be freed.
	char *given = logfile_name;
	captured r = capture([] { log_init(0); });
	EXPECT_EQ(r.err, "dulvo: failed to open log-file " + log
	    + ": No such file or directory (2)\n");
	EXPECT_EQ(r.out, "Ignoring \"log file\" setting.\n");
	EXPECT_STREQ(logfile_name, "");
	free(given);
}

// "%%i" has no i escape: the second '%' is taken as the letter of the first, and the scan goes on
// behind it, where i is plain text. A '%' at the very end has no letter and stops the scan.
TEST_F(log_test, format_has)
{
	struct {
		const char *format;
		char esc;
		int want;
	} cases[] = {
	    {"%i %n%L", 'i', 1}, {"%i %n%L", 'L', 1}, {"%i %n%L", 'o', 0},
	    {"%-10i", 'i', 1},   {"%'''5'b", 'b', 1}, {"%in", 'n', 0},
	    {"%%i", 'i', 0},     {"100%", 'i', 0},    {"", 'i', 0},
	    {nullptr, 'i', 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(&c - cases);
		EXPECT_EQ(log_format_has(c.format, c.esc), c.want);
	}
}

TEST_F(log_test, itemized_change_strings)
{
	struct {
		uint32_t iflags;
		unsigned int mode;
		const char *op;
		// local turns the '<' of a sender into '>', and ptimes decides between 't' and 'T' for a
		// changed time; on a symlink it is 'T' even with ptimes set.
		int local, ptimes;
		const char *want;
	} cases[] = {
	    {ITEM_XFER | ITEM_SHOW_SIZE | ITEM_SHOW_TIME, S_IFREG, "recv", 0,
		1, ">f.st......"},
	    {ITEM_XFER | ITEM_SHOW_SIZE | ITEM_SHOW_TIME, S_IFREG, "send", 0,
		1, "<f.st......"},
	    {ITEM_XFER | ITEM_SHOW_SIZE | ITEM_SHOW_TIME, S_IFREG, "send", 1,
		1, ">f.st......"},
	    {ITEM_XFER | ITEM_SHOW_TIME, S_IFREG, "recv", 0, 0, ">f..T......"},
	    {ITEM_XFER | ITEM_SHOW_CHANGE, S_IFREG, "recv", 0, 1,
		">fc........"},
	    {ITEM_XFER | ITEM_NEW, S_IFREG, "recv", 0, 1, ">f+++++++++"},
	    {ITEM_XFER | ITEM_NO_DATA, S_IFREG, "recv", 0, 1, ">f?????????"},
	    {ITEM_LOCAL | ITEM_NEW, S_IFDIR, "recv", 0, 1, "cd+++++++++"},
	    {ITEM_LOCAL | ITEM_ALTNAME_FOLLOWS, S_IFREG, "recv", 0, 1,
		"hf         "},
	    {ITEM_LOCAL | ITEM_SHOW_CHANGE, S_IFLNK, "recv", 0, 1,
		"cLc........"},
	    {0, S_IFREG, "recv", 0, 1, ".f         "}, // unchanged, -ii
	    {ITEM_SHOW_PERMS, S_IFDIR, "recv", 0, 1, ".d...p....."},
	    {ITEM_SHOW_OWNER | ITEM_SHOW_GROUP, S_IFREG, "recv", 0, 1,
		".f....og..."},
	    {1, S_IFREG, "recv", 0, 1, ".f......u.."},
	    {ITEM_SHOW_ACL | ITEM_SHOW_XATTR, S_IFREG, "recv", 0, 1,
		".f.......ax"},
	    {ITEM_SHOW_TIME, S_IFLNK, "recv", 0, 1, ".L..T......"},
	    // On a link the size bit means the time could not be set.
	    {ITEM_SHOW_SIZE, S_IFLNK, "recv", 0, 1, ".L         "},
	    {ITEM_SHOW_TIME, S_IFIFO, "recv", 0, 1, ".S..t......"},
	    {ITEM_SHOW_TIME, S_IFSOCK, "recv", 0, 1, ".S..t......"},
	    {ITEM_SHOW_TIME, S_IFCHR, "recv", 0, 1, ".D..t......"},
	    {ITEM_SHOW_TIME, S_IFBLK, "recv", 0, 1, ".D..t......"},
	    {ITEM_DELETION | ITEM_XFER, S_IFREG, "del.", 0, 1, "*deleting  "},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(&c - cases);
		local_server = c.local;
		preserve_times = c.ptimes;
		// The string is 11 characters wide, "*deleting  " with its padding included, plus the NUL.
		char buf[12];
		EXPECT_STREQ(log_iflags_string(buf, (int)c.iflags, c.mode,
		    c.op), c.want);
	}
}

// A width pads the value but not the arrow of %L: "%10L" without a link gives 4 blanks in place of
// the arrow and 10 more, 14 in all, and "%5L" with "tgt" gives " -> " and two blanks before the
// name. Apostrophes raise the number style, so 1234567 becomes 1,234,567, then 1.23M (units of
// 1000), then 1.18M (units of 1024).
TEST_F(log_test, format_escapes)
{
	struct {
		const char *format;
		const char *dirname, *base;
		unsigned int mode;
		uint32_t size;
		const char *target, *fname, *hlink;
		uint32_t iflags;
		const char *want;
	} cases[] = {
	    {"%n", "dir", "file", S_IFREG | 0644, 0, nullptr, nullptr, nullptr,
		0, "dir/file\n"},
	    {"%n", "top", "sub", S_IFDIR | 0755, 0, nullptr, nullptr, nullptr,
		0, "top/sub/\n"},
	    {"[%-10n]", nullptr, "file", S_IFREG, 0, nullptr, nullptr, nullptr,
		0, "[file      ]\n"},
	    {"[%10n]", nullptr, "file", S_IFREG, 0, nullptr, nullptr, nullptr,
		0, "[      file]\n"},
	    {"[%2n]", nullptr, "file", S_IFREG, 0, nullptr, nullptr, nullptr,
		0, "[file]\n"},
	    {"%n", nullptr, "file", S_IFREG, 0, nullptr, "other", nullptr, 0,
		"other\n"},
	    {"[%L]", nullptr, "f", S_IFREG, 0, nullptr, nullptr, nullptr, 0,
		"[]\n"},
	    {"[%10L]", nullptr, "f", S_IFREG, 0, nullptr, nullptr, nullptr, 0,
		"[              ]\n"},
	    {"%n%L", nullptr, "ln", S_IFLNK | 0777, 0, "tgt", nullptr,
		nullptr, 0, "ln -> tgt\n"},
	    {"[%5L]", nullptr, "ln", S_IFLNK, 0, "tgt", nullptr, nullptr, 0,
		"[ ->   tgt]\n"},
	    {"%n%L", nullptr, "f", S_IFREG, 0, nullptr, nullptr, "first", 0,
		"f => first\n"},
	    {"%l %'l %''l %'''l", nullptr, "f", S_IFREG, 1234567, nullptr,
		nullptr, nullptr, 0, "1234567 1,234,567 1.23M 1.18M\n"},
	    {"[%'-12l][%12'l]", nullptr, "f", S_IFREG, 1234567, nullptr,
		nullptr, nullptr, 0, "[1,234,567   ][   1,234,567]\n"},
	    {"%B %B", nullptr, "f", S_IFREG | 04755, 0, nullptr, nullptr,
		nullptr, 0, "rwsr-xr-x rwsr-xr-x\n"},
	    {"%M", nullptr, "f", S_IFREG, 0, nullptr, nullptr, nullptr, 0,
		"1970/01/01-00:00:00\n"},
	    {"%o %i %n", nullptr, "f", S_IFREG, 0, nullptr, nullptr, nullptr,
		ITEM_XFER | ITEM_NEW, "recv >f+++++++++ f\n"},
	    {"%U %G", nullptr, "f", S_IFREG, 0, nullptr, nullptr, nullptr, 0,
		"0 DEFAULT\n"},
	    {"[%C]", nullptr, "f", S_IFREG, 0, nullptr, nullptr, nullptr, 0,
		"[                                ]\n"},
	    {"%b %c", nullptr, "f", S_IFREG, 0, nullptr, nullptr, nullptr, 0,
		"0 0\n"},
	    // Unknown escapes and the daemon-only ones stay as written.
	    {"%x %a %h %%i 100%", nullptr, "f", S_IFREG, 0, nullptr, nullptr,
		nullptr, 0, "%x %a %h %%i 100%\n"},
	    {"%f", "a", "b", S_IFREG, 0, nullptr, nullptr, nullptr, 0,
		"a/b\n"},
	    {"%n", "new\nline", "f", S_IFREG, 0, nullptr, nullptr, nullptr, 0,
		"new\\#012line/f\n"},
	    // Width digits stop at 23; the 24th digit is then the letter.
	    {"%999999999999999999999999n", nullptr, "f", S_IFREG, 0, nullptr,
		nullptr, nullptr, 0, "%999999999999999999999999n\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.format);
		struct test_entry te;
		struct file_entry *f = entry_init(&te, c.dirname, c.base,
		    c.mode, c.size, c.target);
		captured r = capture([&] {
			// The line passes through the terminal filter after expansion, which is why a newline
			// in a directory name appears as \#012 in the expected text.
			log_formatted(LOG_INFO, c.format, "recv", f, c.fname,
			    (int)c.iflags, c.hlink);
		});
		EXPECT_EQ(r.out, c.want);
		EXPECT_EQ(r.err, "");
	}
}

TEST_F(log_test, escapes_reading_entry_slots)
{
	static char src_dir[] = "/src/./base";
	struct test_entry te;
	// The slot layout has to be in place before the macros below write through it; owner and group
	// follow the two slots of the source directory.
	file_extra_cnt = 4; // source_dir in 1-2, owner, group
	uid_ndx = 3;
	gid_ndx = 4;
	preserve_uid = preserve_gid = 1;
	struct file_entry *f = entry_init(&te, "a", "b", S_IFREG, 5);
	F_SET_SOURCE_DIR(f, src_dir); // the sender's slots 1-2
	F_OWNER(f) = 1000;
	F_GROUP(f) = 100;
	char *sum = F_SUM(f);
	// Bytes 0xf0 to 0xff are negative where char is signed, so this also checks that the hex
	// conversion treats them as unsigned.
	for (int i = 0; i < 16; i++)
		sum[i] = (char)(0xf0 + i);

	captured r = capture([&] {
		log_formatted(LOG_INFO, "%U %G", "recv", f, nullptr, 0,
		    nullptr);
		// The group slot still holds 100; the flag alone makes %G print DEFAULT.
		f->flags |= FLAG_SKIP_GROUP;
		log_formatted(LOG_INFO, "%U %G", "recv", f, nullptr, 0,
		    nullptr);
		// Only a sender looks at the source directory. "/src/./base" joined with "a/b" is cleaned
		// to "/src/base/a/b" and loses its leading slash.
		am_sender = 1;
		log_formatted(LOG_INFO, "%f", "send", f, nullptr, 0, nullptr);
		// The item flags are 0, so nothing was transferred, and %C takes the sum stored in the
		// entry rather than the digest of the last transfer.
		always_checksum = 1;
		log_formatted(LOG_INFO, "%C", "send", f, nullptr, 0, nullptr);
		// Below protocol 30 the sum is not shown; blanks of the same width keep the columns
		// aligned.
		protocol_version = 29;
		log_formatted(LOG_INFO, "[%C]", "send", f, nullptr, 0, nullptr);
	});
	EXPECT_EQ(r.out, "1000 100\n1000 DEFAULT\nsrc/base/a/b\n"
	    "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff\n"
	    "[                                ]\n");
}

TEST_F(log_test, format_length_limits)
{
	std::string at_limit(1024, 'x');
	captured r = capture([&] {
		struct test_entry te;
		log_formatted(LOG_INFO, at_limit.c_str(), "recv",
		    entry_init(&te, nullptr, "f", S_IFREG, 0), nullptr, 0,
		    nullptr);
	});
	EXPECT_EQ(r.out, at_limit + "\n");

	std::string over(1025, 'x');
	EXPECT_EXIT(
	    {
		    struct test_entry te;
		    log_formatted(LOG_INFO, over.c_str(), "recv",
			entry_init(&te, nullptr, "f", S_IFREG, 0), nullptr, 0,
			nullptr);
	    },
	    ::testing::ExitedWithCode(13),
	    "log-format string is WAY too long!");

	// 2047 bytes with the newline fit; one more is an overflow.
	std::string fits = "%2046n";
	r = capture([&] {
		struct test_entry te;
		log_formatted(LOG_INFO, fits.c_str(), "recv",
		    entry_init(&te, nullptr, "f", S_IFREG, 0), nullptr, 0,
		    nullptr);
	});
	// The 7 bytes of format and newline lose the 6 of the escape and gain 2046, which is 2047 and
	// just within LOG_LINE_MAX.
	EXPECT_EQ(r.out.size(), 2047u);
	EXPECT_EXIT(
	    {
		    struct test_entry te;
		    log_formatted(LOG_INFO, "%2047n", "recv",
			entry_init(&te, nullptr, "f", S_IFREG, 0), nullptr, 0,
			nullptr);
	    },
	    ::testing::ExitedWithCode(13),
	    "buffer overflow expanding %n -- exiting");
	// The parsed width stops growing once it reaches 2048 or more, here at 9999, so the long digit
	// string cannot wrap around to a small width that would pass the check.
	EXPECT_EXIT(
	    {
		    struct test_entry te;
		    log_formatted(LOG_INFO, "%99999999999999999999999L",
			"recv", entry_init(&te, nullptr, "f", S_IFREG, 0),
			nullptr, 0, nullptr);
	    },
	    ::testing::ExitedWithCode(13),
	    "buffer overflow expanding %L -- exiting");
}

// An entry with no significant change is shown only for a hard-link target or a doubled %i (has_i
// of 2). An empty hlink counts as none. A transfer of a plain file without itemizing is not
// reported here.
TEST_F(log_test, item_reports_follow_itemize_options)
{
	struct test_entry te;
	struct file_entry *f = entry_init(&te, nullptr, "f", S_IFREG, 0);
	static char fmt[] = "%i %n%L";
	stdout_format = fmt;
	struct {
		uint32_t iflags;
		int itemizing, has_i;
		const char *hlink, *want;
	} cases[] = {
	    {ITEM_XFER | ITEM_SHOW_TIME, 1, 1, nullptr, ">f..t...... f\n"},
	    {0, 1, 1, nullptr, ""},                 // nothing to say
	    {0, 1, 2, nullptr, ".f          f\n"},  // -ii shows it
	    {0, 1, 1, "", ""},
	    {ITEM_LOCAL, 1, 1, "t", "cf          f => t\n"},
	    {ITEM_BASIS_FOLLOWS, 1, 1, nullptr, ""}, // not significant
	    {ITEM_XFER, 0, 1, nullptr, ""},          // not itemizing
	};
	// Gives the changed time its lower-case 't' in the first row.
	preserve_times = 1;
	for (const auto &c : cases) {
		SCOPED_TRACE(&c - cases);
		stdout_format_has_i = c.has_i;
		captured r = capture([&] {
			maybe_log_item(f, (int)c.iflags, c.itemizing, c.hlink);
		});
		EXPECT_EQ(r.out, c.want);
	}
	stdout_format = nullptr;
}

TEST_F(log_test, deletions)
{
	static char out_fmt[] = "%o %i %n";
	static char log_fmt[] = "%i %n%L";
	captured r = capture([] {
		log_delete("gone", S_IFREG);  // silent: no DEL, no format
		parse_output_words(info_words, info_levels, "del",
		    OUT_PRIO_EXPLICIT);
		log_delete("gone", S_IFREG);
		log_delete("dir", S_IFDIR);
		stdout_format = out_fmt;
		// Without this flag a deletion ignores the output format and prints "deleting %n" instead.
		stdout_format_has_o_or_i = 1;
		log_delete("dir", S_IFDIR);
	});
	// The slash after dir comes from %n seeing a directory mode. The three blanks before it are
	// two of padding in the 11-wide %i and the one in the format.
	EXPECT_EQ(r.out,
	    "deleting gone\ndeleting dir/\ndel. *deleting   dir/\n");

	std::string log = path("log");
	logfile_name = strdup(log.c_str());
	logfile_format = log_fmt;
	logfile_format_has_o_or_i = 1;
	stdout_format = nullptr;
	capture([] {
		// A dry run still reports to the client, but log_delete returns before it reaches the log
		// file.
		dry_run = 1;
		log_delete("skipped", S_IFREG);
		dry_run = 0;
		log_delete("gone", S_IFREG);
	});
	std::string got = read_path(log);
	EXPECT_EQ(got.find("skipped"), std::string::npos);
	EXPECT_NE(got.find("] *deleting   gone\n"), std::string::npos) << got;
	free(logfile_name);
	logfile_name = nullptr;
}

TEST_F(log_test, exit_lines)
{
	captured r = capture([] {
		log_exit(RERR_PARTIAL, "main.cc", 12);
		log_exit(RERR_VANISHED, "main.cc", 13);
		log_exit(99, "x.cc", 1);
		am_server = 2; // a server that exited with 0 already told
		log_exit(RERR_PARTIAL, "main.cc", 14);
	});
	std::string v = DULVO_VERSION;
	EXPECT_EQ(r.err, "dulvo error: some files/attrs were not transferred "
	    "(see previous errors) (code 23) at main.cc(12) [client=" + v
	    + "]\ndulvo warning: some files vanished before they could be "
	    "transferred (code 24) at main.cc(13) [client=" + v + "]\n"
	    "dulvo error: unexplained error (code 99) at x.cc(1) [client=" + v
	    + "]\n");
	EXPECT_EQ(r.out, "");

	std::string log = path("log");
	logfile_name = strdup(log.c_str());
	// The value 2 set above would carry over into the closure below and suppress the closing line.
	am_server = 0;
	stats.total_written = 1234567;
	stats.total_read = 89;
	stats.total_size = 10;
	// Code 0 produces the summary of bytes, which goes to the log alone, so both captured streams
	// stay empty.
	r = capture([] { log_exit(0, "main.cc", 1); });
	EXPECT_EQ(r.out + r.err, "");
	std::string got = read_path(log);
	EXPECT_NE(got.find("] sent 1234567 bytes  received 89 bytes  total "
	    "size 10\n"), std::string::npos) << got;
	// SetUp leaves these totals alone, so they are cleared here for later tests.
	stats = {};
	free(logfile_name);
	logfile_name = nullptr;
}

TEST_F(log_test, byte_counts_since_file_start)
{
	total_data_written = 1000;
	total_data_read = 50;
	// Takes 1000 and 50 as the base, so only the 4096 and 12 added afterwards count for the
	// current file.
	remember_initial_stats();
	total_data_written += 4096;
	total_data_read += 12;
	struct test_entry te;
	struct file_entry *f = entry_init(&te, nullptr, "f", S_IFREG, 0);
	captured r = capture([&] {
		am_sender = 1;
		log_formatted(LOG_INFO, "%b %c", "send", f, nullptr,
		    (int)ITEM_XFER, nullptr);
		// The same counters now swap places: %b is the data direction, written when sending and
		// read when receiving. Without ITEM_XFER both escapes give 0.
		am_sender = 0;
		log_formatted(LOG_INFO, "%b %c", "recv", f, nullptr,
		    (int)ITEM_XFER, nullptr);
		log_formatted(LOG_INFO, "%b %c", "recv", f, nullptr, 0,
		    nullptr);
	});
	EXPECT_EQ(r.out, "4096 12\n12 4096\n0 0\n");
	total_data_written = total_data_read = 0;
	// Must follow the zeroing; otherwise the bases of 1000 and 50 would stay and later differences
	// would be negative.
	remember_initial_stats();
}

// A daemon listener's lines go only to its log; the session facts fill the
// daemon-only escapes, and %f is the name below the module.
TEST_F(log_test, daemon_escapes)
{
	std::string log = path("log");
	am_daemon = 1;
	daemon_log.log_file = strdup(log.c_str());
	daemon_log.client_addr = "192.0.2.7";
	daemon_log.client_host = "host.example";
	daemon_log.module_path = "/srv/mod";
	daemon_log.auth_user = "joe";
	curr_module_name = "mod";
	snprintf(curr_dir, sizeof curr_dir, "/srv/mod/sub");
	curr_dir_len = (unsigned int)strlen(curr_dir);
	// The length of "/srv/mod". Skipping it in curr_dir leaves "/sub", which joined with "d/f" and
	// stripped of its leading slash gives the expected "sub/d/f".
	module_dirlen = 8;

	struct test_entry te;
	struct file_entry *f = entry_init(&te, "d", "f", S_IFREG, 0);
	captured r = capture([&] {
		log_formatted(LOG_INFO, "%a %h %m %P %u %f|%p", "recv", f,
		    nullptr, 0, nullptr);
		// The host name is still set, yet %h must now print UNDETERMINED: the setting is checked
		// before the name.
		daemon_log.reverse_lookup = 0;
		log_formatted(LOG_INFO, "%h", "recv", f, nullptr, 0, nullptr);
	});
	EXPECT_EQ(r.out + r.err, "");
	std::string got = read_path(log);
	EXPECT_NE(got.find("] 192.0.2.7 host.example mod /srv/mod joe "
	    "sub/d/f|" + std::to_string(getpid()) + "\n"), std::string::npos)
	    << got;
	EXPECT_NE(got.find("] UNDETERMINED\n"), std::string::npos) << got;

	free(daemon_log.log_file);
	// Clears the session but keeps the two syslog facilities, and turns reverse lookup back on, as
	// this test itself expects to find it.
	daemon_log = {nullptr, daemon_log.syslog_facility,
	    daemon_log.global_syslog_facility, nullptr, nullptr, nullptr, 1,
	    nullptr};
	curr_module_name = nullptr;
	module_dirlen = 0;
}

// Entering a module with another "log file" switches files; the same
// name keeps the open one.
TEST_F(log_test, restart_switches_to_the_module_log)
{
	std::string first = path("first"), second = path("second");
	am_daemon = 1;
	daemon_log.log_file = strdup(first.c_str());
	log_init(0);
	EXPECT_STREQ(logfile_name, first.c_str());
	capture([] { rprintf(LOG_INFO, "in first\n"); });

	// logfile_name still points at this string, and log_init(1) needs it to compare the names, so
	// it can be freed only after the switch.
	char *old = daemon_log.log_file;
	daemon_log.log_file = strdup(second.c_str());
	log_init(1);
	EXPECT_STREQ(logfile_name, second.c_str());
	FILE *fp = logfile_fp;
	// The settings have not changed since the last call, so the stream must stay open; the same
	// FILE pointer afterwards shows it.
	log_init(1);
	EXPECT_EQ(logfile_fp, fp);
	capture([] { rprintf(LOG_INFO, "in second\n"); });

	EXPECT_NE(read_path(first).find("] in first\n"), std::string::npos);
	EXPECT_EQ(read_path(first).find("in second"), std::string::npos);
	EXPECT_NE(read_path(second).find("] in second\n"), std::string::npos);
	free(old);
	free(daemon_log.log_file);
	daemon_log.log_file = nullptr;
	logfile_name = nullptr;
}
