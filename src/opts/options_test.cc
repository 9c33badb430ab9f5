/*
 * Checks the option parser from the outside: a table of command lines goes in, and return code,
 * error text, printed output and resulting option variables are compared. Parses run through
 * parse_in_child, so one that exits or changes globals does not disturb the next. A case may pass
 * a setup function, which prepares state such as am_daemon before the parse, and a report
 * function, which reads further globals after it; reported values come back as strings through
 * po.var. A return code of 1 means the options were accepted, 0 that an error text was left, and
 * some command lines exit instead. Size parsing is tested by direct calls.
 */
#include "opts/cmdline.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "opts/options.h"

#include "filter/exclude.h"
#include "opts/parse_child_test.h"

using words = std::vector<std::string>;

// Every parse starts from the program's initial option values.
static ::testing::Environment *const pristine_env =
    ::testing::AddGlobalTestEnvironment(new pristine_options_env);

namespace {

// A file that exists, for --files-from.
struct temp_file {
	// mkstemp replaces the six X characters in place, so this has to be a writable array that ends
	// in them.
	char path[64] = "/tmp/dulvo-opts-XXXXXX";
	temp_file()
	{
		// Creating the file is the point here; the descriptor is closed at once because the parser
		// opens the file by name.
		int fd = mkstemp(path);
		if (fd >= 0)
			close(fd);
	}
	// The file disappears with the object, so a temp_file must be declared in a scope that
	// outlasts each parse naming it. Do not copy one: the copy's destructor would remove the file
	// too.
	~temp_file() { unlink(path); }
};

// Builds the label that SCOPED_TRACE prints when a case fails.
std::string
joined(const words &w)
{
	std::string s;
	for (const auto &x : w) {
		if (!s.empty())
			s += ' ';
		// Each argument is cut to 40 characters, so a case with a 1014-character directory name
		// still gives a readable label; shorter arguments are copied whole.
		s.append(x, 0, 40);
	}
	return s;
}

// Uses the form with "=", so option and path stay one word in an argument list.
std::string
files_from_opt(const temp_file &f)
{
	return std::string("--files-from=") + f.path;
}

} // namespace

// These errors come back to the caller: the parser returns 0 and leaves the message in err. The
// whole text is compared, newline included, so rewording a message means changing its row here.
TEST(parse_arguments, consistency_rules_fail_with_their_message)
{
	temp_file list;
	// Each of these is long enough to be refused. The batch name is exactly one character over the
	// 256 that its message allows.
	std::string long_dir(1014, 'd'), long_backup(897, 'b');
	std::string long_batch(257, 'x');
	words many_dests;
	// Counts from 0 to 20, which makes 21 directories, one more than MAX_BASIS_DIRS.
	for (int i = 0; i < 21; i++)
		many_dests.push_back("--compare-dest=d" + std::to_string(i));
	many_dests.push_back("a");
	struct {
		words args;
		const char *err;
	} cases[] = {
	    {{"--delete", "a", "b"},
		"--delete does not work without --recursive (-r) or --dirs "
		"(-d).\n"},
	    {{"-r", "--delete-before", "--delete-after", "a", "b"},
		"You may not combine multiple --delete-WHEN options.\n"},
	    {{"-r", "--del", "--delete-after", "a", "b"},
		"You may not combine multiple --delete-WHEN options.\n"},
	    {{"--sparse", "--inplace", "a", "b"},
		"--sparse cannot be used with --inplace\n"},
	    {{"--append", "-W", "a", "b"},
		"--append cannot be used with --whole-file\n"},
	    {{"--inplace", "--partial-dir=p", "a", "b"},
		"--inplace cannot be used with --partial-dir\n"},
	    {{"--append", "--delay-updates", "a", "b"},
		"--append cannot be used with --delay-updates\n"},
	    {{"--compare-dest=x", "--link-dest=y", "a", "b"},
		"You may not mix --compare-dest, --copy-dest, and "
		"--link-dest.\n"},
	    {many_dests,
		"ERROR: at most 20 --compare-dest args may be specified\n"},
	    {{"--write-batch=x", "--read-batch=y", "a"},
		"--write-batch and --read-batch can not be used together\n"},
	    {{"--read-batch=x", files_from_opt(list), "a"},
		"--read-batch cannot be used with --files-from\n"},
	    {{"--read-batch=x", "--remove-sent-files", "a"},
		"--read-batch cannot be used with --remove-sent-files\n"},
	    {{"--write-batch=" + long_batch, "a", "b"},
		"the batch-file name must be 256 characters or less.\n"},
	    {{"-B", "200000", "a", "b"},
		"--block-size=200000 is too large (max: 131072)\n"},
	    {{"--suffix=a/b", "a", "b"},
		"--suffix cannot contain slashes: a/b\n"},
	    {{"--suffix=", "a", "b"},
		"--suffix cannot be empty without a --backup-dir\n"},
	    {{"-b", "--backup-dir=./.", "--suffix=", "a", "b"},
		"--suffix cannot be empty when --backup-dir is the same as "
		"the dest dir\n"},
	    {{"--backup-dir=" + long_backup, "a", "b"},
		"the --backup-dir path is WAY too long.\n"},
	    {{"--temp-dir=" + long_dir, "a", "b"},
		"the --temp-dir path is WAY too long.\n"},
	    {{"-zz", "--compress-level=10", "a", "b"},
		"--compress-level value is invalid: 10\n"},
	    {{"--max-size=5x", "a", "b"}, "--max-size value is invalid: 5x\n"},
	    {{"--min-size=-3", "a", "b"}, "--min-size value is invalid: -3\n"},
	    {{"--bwlimit=100b", "a", "b"},
		"--bwlimit value is too small: 100b\n"},
	    {{"--bwlimit=1q", "a", "b"}, "--bwlimit value is invalid: 1q\n"},
	    {{"-X", "a", "b"},
		"extended attributes are not supported on this client\n"},
	    {{"--fake-super", "a", "b"},
		"--fake-super requires an dulvo with extended attributes "
		"enabled\n"},
	    {{"-M", "x", "a", "b"},
		"Remote option must start with a dash: x\n"},
	    {{"--outbuf=Q", "a", "b"},
		"Invalid --outbuf setting -- specify N, L, or B.\n"},
	    {{"--usermap=a:b", "--usermap=c:d", "a"},
		"You can only specify --usermap once.\n"},
	    {{"--groupmap=a:b", "--groupmap=c:d", "a"},
		"You can only specify --groupmap once.\n"},
	    {{"--chown=u:g", "--usermap=x:y", "a"},
		"--usermap conflicts with prior --chown.\n"},
	    {{"--chown=:g", "--groupmap=x:y", "a"},
		"--groupmap conflicts with prior --chown.\n"},
	    {{"--usermap=x:y", "--chown=u", "a"},
		"--chown conflicts with prior --usermap.\n"},
	    {{"--groupmap=x:y", "--chown=:g", "a"},
		"--chown conflicts with prior --groupmap.\n"},
	    {{"--chown=u", "--chown=v:", "a"},
		"You can only specify a user-affecting --chown once.\n"},
	    {{"--chown=:g", "--chown=:h", "a"},
		"You can only specify a group-affecting --chown once.\n"},
	    {{"--chmod=u+q", "a"},
		"Invalid argument passed to --chmod (u+q)\n"},
	    {{"--nope", "a"}, "--nope: unknown option\n"},
	    {{"a", "--timeout"}, "--timeout: missing argument\n"},
	    {{"--timeout=soon", "a"},
		"--timeout=soon: invalid numeric value\n"},
	    {{"--timeout=-1", "a", "b"}, "--timeout value is invalid: -1\n"},
	    {{"--timeout", "-30", "a", "b"},
		"--timeout value is invalid: -30\n"},
	    {{"--contimeout=-1", "dulvo://h/m", "b"},
		"--contimeout value is invalid: -1\n"},
	    {{"--server", "--timeout=-5", ".", "a"},
		"--timeout value is invalid: -5\n"},
	    {{"--files-from=/nonexistent/list", "a", "b"},
		"failed to open files-from file /nonexistent/list: No such "
		"file or directory\n"},
	    {{"--files-from=host:-", "a", "b"},
		"Invalid --files-from remote filename\n"},
	    // As a server.
	    {{"--server", "--nope", ".", "a"},
		"on remote machine: --nope: unknown option\n"},
	    {{"--server", "-X", ".", "a"},
		"extended attributes are not supported on this server\n"},
	    {{"--server", "-z", ".", "a"},
		"This dulvo lacks old-style --compress due to its external "
		"zlib.  Try -zz.\n"},
	    {{"--server", "--files-from=host:list", ".", "a"},
		"The --files-from sent to the server cannot specify a host.\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(joined(c.args));
		parse_outcome po = parse_in_child(c.args);
		// Checked first and fatally, because rc and err describe a parse that came back; if the
		// child ended early, its output is the best clue.
		ASSERT_TRUE(po.child.returned) << po.child.output;
		EXPECT_EQ(po.rc, 0);
		EXPECT_EQ(po.err, c.err);
	}
}

// These command lines end the process inside the parser, so the exit code is checked instead of
// rc: 0 for requested help or version text, 1 for wrong usage. With --files-from, both one and
// three remaining arguments are usage errors.
TEST(parse_arguments, help_version_and_usage_errors_exit)
{
	temp_file list;
	struct {
		words args;
		int code;
		const char *shows; // expected somewhere in the output
	} cases[] = {
	    {{"-h"}, 0, "Usage: dulvo [OPTION]... SRC [SRC]... DEST\n"},
	    {{"-hh"}, 0, "Usage: dulvo [OPTION]... SRC [SRC]... DEST\n"},
	    {{"--help", "a", "b"}, 0, "Use \"dulvo --daemon --help\""},
	    {{"-av", "--version", "a"}, 0, "dulvo  version "},
	    {{"--sender", "a", "b"}, 1, "Usage: dulvo"},
	    {{files_from_opt(list), "a", "b", "c"}, 1, "Usage: dulvo"},
	    {{files_from_opt(list), "a"}, 1, "Usage: dulvo"},
	    {{"--daemon", "--help"}, 0, "Usage: dulvo --daemon [OPTION]...\n"},
	    {{"--config=x.conf"}, 1,
		"Daemon option(s) used without --daemon.\n(Type \"dulvo "
		"--daemon --help\" for assistance with daemon mode.)\n"},
	    {{"--daemon", "-M", "noequals"}, 1,
		"--dparam value is missing an '=': noequals\n"},
	    {{"--daemon", "--bogus"}, 1,
		"dulvo: --bogus: unknown option (in daemon mode)\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(joined(c.args));
		parse_outcome po = parse_in_child(c.args);
		// If the parser returned after all, err is the likely place to find out why, so it is
		// printed.
		EXPECT_FALSE(po.child.returned) << po.err;
		EXPECT_EQ(po.child.exit_code, c.code);
		// Looks for a fragment, so the rest of the help text can change without touching this
		// table.
		EXPECT_NE(po.child.output.find(c.shows), std::string::npos)
		    << po.child.output;
	}
}

// A lone -h asks for help, as the previous test shows; once there are file arguments it raises
// human_readable from 1 to 2.
TEST(parse_arguments, dash_h_with_arguments_means_human_readable)
{
	parse_outcome po = parse_in_child({"-h", "a", "b"});
	ASSERT_TRUE(po.child.returned);
	EXPECT_EQ(po.rc, 1);
	EXPECT_EQ(po.var("human_readable"), "2");
	// The arguments that are not options must remain, in their original order.
	EXPECT_EQ(po.rest, (words{"a", "b"}));
	po = parse_in_child({"--no-h", "a", "b"});
	EXPECT_EQ(po.var("human_readable"), "0");
}

TEST(parse_arguments, archive_recursion_and_files_from)
{
	temp_file list;
	// recurse records where it came from: -a implies 1, an explicit -r gives 2, in either order.
	// --files-from cancels the implied 1 but leaves the 2, which is why "-a" and "-ar" differ in
	// the rows that use it. It also turns relative_paths on unless --no-R was given.
	struct {
		words args;
		const char *recurse, *xfer_dirs, *relative_paths;
	} cases[] = {
	    {{"-a", "a", "b"}, "1", "1", "0"},
	    {{"-r", "-a", "a", "b"}, "2", "1", "0"},
	    {{"-a", "-r", "a", "b"}, "2", "1", "0"},
	    {{"-a", "--no-r", "a", "b"}, "0", "0", "0"},
	    {{"-a", files_from_opt(list), "a", "b"}, "0", "1", "1"},
	    {{"-ar", files_from_opt(list), "a", "b"}, "2", "1", "1"},
	    {{"-a", "--no-R", files_from_opt(list), "a", "b"}, "0", "1", "0"},
	    {{"-d", "a", "b"}, "0", "2", "0"},
	    {{"--old-dirs", "a", "b"}, "1", "1", "0"},
	    {{"a"}, "0", "1", "0"}, // one argument: a listing
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(joined(c.args));
		parse_outcome po = parse_in_child(c.args);
		ASSERT_TRUE(po.child.returned) << po.child.output;
		// Fatal, since the variables of a refused command line would say nothing about these
		// rules.
		ASSERT_EQ(po.rc, 1) << po.err;
		EXPECT_EQ(po.var("recurse"), c.recurse);
		EXPECT_EQ(po.var("xfer_dirs"), c.xfer_dirs);
		EXPECT_EQ(po.var("relative_paths"), c.relative_paths);
	}
	// -a brings its whole set, times as file + directory bits.
	parse_outcome po = parse_in_child({"-a", "a", "b"});
	for (const char *v : {"preserve_links", "preserve_perms",
		 "preserve_uid", "preserve_gid", "preserve_devices",
		 "preserve_specials"})
		EXPECT_EQ(po.var(v), "1") << v;
	// Bit 1 stands for files and bit 2 for directories, so 3 is both. -O below takes the directory
	// bit away and leaves 1.
	EXPECT_EQ(po.var("preserve_times"), "3");
	// Hard links are not part of -a and need their own option.
	EXPECT_EQ(po.var("preserve_hard_links"), "0");
	po = parse_in_child({"-a", "-O", "a", "b"});
	EXPECT_EQ(po.var("preserve_times"), "1");
	// Writing backups into the destination directories changes their times, so -b without a backup
	// directory drops the directory bit, even with -t spelled out.
	po = parse_in_child({"-at", "-b", "a", "b"});
	EXPECT_EQ(po.var("preserve_times"), "1"); // backups in the dest dir
}

TEST(parse_arguments, compression_levels)
{
	// do_compression ends as 2 for the deflated stream and 0 for none. A level alone switches
	// compression on, and level 0 switches it off again. Between -z and --old-compress the later
	// one wins, so the two orders give different results. The -42 in the last row is the untouched
	// start value: with compression off, no level is filled in.
	struct {
		words args;
		const char *do_compression, *level;
		bool notice;
	} cases[] = {
	    // A single -z is the deflated stream; only the explicit old
	    // format falls back.
	    {{"-z", "a", "b"}, "2", "-1", false},
	    {{"--compress", "a", "b"}, "2", "-1", false},
	    {{"-z", "--compress-level=5", "a", "b"}, "2", "5", false},
	    {{"--compress-level=5", "a", "b"}, "2", "5", false},
	    {{"--old-compress", "a", "b"}, "0", "-1", true},
	    {{"-z", "--old-compress", "a", "b"}, "0", "-1", true},
	    {{"--old-compress", "-z", "a", "b"}, "2", "-1", false},
	    {{"-zz", "a", "b"}, "2", "-1", false},
	    {{"--new-compress", "a", "b"}, "2", "-1", false},
	    {{"-zz", "--compress-level=0", "a", "b"}, "0", "0", false},
	    {{"-zz", "--compress-level=9", "a", "b"}, "2", "9", false},
	    {{"-zz", "--no-z", "a", "b"}, "0", "-42", false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(joined(c.args));
		parse_outcome po = parse_in_child(c.args);
		ASSERT_TRUE(po.child.returned);
		// The old format is not an error: the parse still succeeds and simply goes on
		// uncompressed.
		ASSERT_EQ(po.rc, 1) << po.err;
		EXPECT_EQ(po.err, "");
		EXPECT_EQ(po.var("do_compression"), c.do_compression);
		EXPECT_EQ(po.var("def_compress_level"), c.level);
		// The notice goes to the child's output and not to err, so it is searched for there.
		bool notice = po.child.output.find("Try -zz.\nContinuing "
		    "without compression.\n\n") != std::string::npos;
		// Compares both ways: the notice must appear for the old format and must stay away in the
		// other rows.
		EXPECT_EQ(notice, c.notice) << po.child.output;
	}
}

// --chown is shorthand for the two maps: the part before the colon becomes "*:user", the part
// after it "*:group". A side left blank, as in ":g" or "u:", leaves its map null, which the report
// shows as "(null)".
TEST(parse_arguments, chown_sets_the_maps_it_names)
{
	struct {
		const char *arg, *usermap, *groupmap;
	} cases[] = {
	    {"--chown=u:g", "*:u", "*:g"},
	    {"--chown=:g", "(null)", "*:g"},
	    {"--chown=u", "*:u", "(null)"},
	    {"--chown=u:", "*:u", "(null)"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.arg);
		parse_outcome po = parse_in_child({c.arg, "a", "b"});
		ASSERT_EQ(po.rc, 1) << po.err;
		EXPECT_EQ(po.var("usermap"), c.usermap);
		EXPECT_EQ(po.var("groupmap"), c.groupmap);
	}
}

// Follows values that are converted, implied by another option or normalised after the command
// line has been read.
TEST(parse_arguments, sizes_limits_and_derived_settings)
{
	parse_outcome po = parse_in_child({"--max-size=1.5kb", "--min-size=10k",
	    "--bwlimit=0", "a", "b"});
	ASSERT_EQ(po.rc, 1) << po.err;
	// 1.5kb is 1.5 * 1000, because a "b" after the unit selects powers of ten.
	EXPECT_EQ(po.var("max_size"), "1500");
	EXPECT_EQ(po.var("max_size_arg"), "1500"); // what the server gets
	// 10k is 10 * 1024. Its text stays as typed, unlike the decimal size above, which is replaced
	// by the plain byte count.
	EXPECT_EQ(po.var("min_size"), "10240");
	EXPECT_EQ(po.var("min_size_arg"), "10k");
	EXPECT_EQ(po.var("bwlimit"), "0");

	po = parse_in_child({"--bwlimit=1m", "--max-delete=-5", "a", "b"});
	// bwlimit is held in units of 1024 bytes: 1m is 1048576 bytes, and 1048576 / 1024 = 1024.
	EXPECT_EQ(po.var("bwlimit"), "1024");
	// A negative limit is raised to 0.
	EXPECT_EQ(po.var("max_delete"), "0");

	po = parse_in_child({"-r", "--delete", "--delay-updates", "a", "b"});
	ASSERT_EQ(po.rc, 1) << po.err;
	// No --partial-dir was given, so --delay-updates has to supply the directory itself and turn
	// keep_partial on with it.
	EXPECT_EQ(po.var("partial_dir_is_builtin"), "1");
	EXPECT_EQ(po.var("keep_partial"), "1");

	po = parse_in_child({"--append", "--append", "a", "b"});
	EXPECT_EQ(po.var("append_mode"), "1"); // counted only by a server
	// Appending writes to the existing destination file, so it implies inplace.
	EXPECT_EQ(po.var("inplace"), "1");
	po = parse_in_child({"--server", "--append", "--append", ".", "b"});
	EXPECT_EQ(po.var("append_mode"), "2");

	po = parse_in_child({"-ii", "a", "b"});
	// -i without a format of its own brings this default; doubling the letter is recorded as 2 in
	// stdout_format_has_i.
	EXPECT_EQ(po.var("stdout_format"), "%i %n%L");
	EXPECT_EQ(po.var("stdout_format_has_i"), "2");
	EXPECT_EQ(po.var("log_before_transfer"), "1");

	// A temporary name, so that whatever the parser writes to the log is removed at the end of the
	// test.
	temp_file log;
	po = parse_in_child({std::string("--log-file=") + log.path, "a", "b"});
	// A log file without a format gets the same default as -i. The reverse case below drops a
	// format that has no log file to go to.
	EXPECT_EQ(po.var("logfile_format"), "%i %n%L");
	EXPECT_EQ(po.var("logfile_format_has_i"), "1");
	po = parse_in_child({"--log-file-format=%n", "a", "b"});
	EXPECT_EQ(po.var("logfile_format"), "(null)"); // no log file

	po = parse_in_child({"-n", "--backup-dir=./bak", "a", "b"});
	EXPECT_EQ(po.var("do_xfers"), "0");
	// The leading "./" is removed, and the length counts the slash added after the name: three
	// letters plus one.
	EXPECT_EQ(po.var("backup_dir"), "bak");
	EXPECT_EQ(po.var("backup_dir_len"), "4"); // "bak/"
	EXPECT_EQ(po.var("backup_suffix"), "");
}

TEST(parse_arguments, remote_options_collect_in_order)
{
	// Covers both spellings of -M: its value as the next word and joined to the letter. The
	// function passed last reads the vector where the parse took place, as its pointers mean
	// nothing in another process.
	parse_outcome po = parse_in_child({"-M", "--fake-super", "-M-v",
	    "a", "b"}, nullptr, "", [](const std::string &) {
		child_report r;
		// Runs one slot past the last option to prove the terminating null: with two options it
		// reads slots 0 to 3, slot 0 being the "ARG0" entry.
		for (int i = 0; i <= remote_option_cnt + 1; i++) {
			// A null cannot be put into a std::string, so it is reported as "(null)".
			r["ro" + std::to_string(i)] = remote_options[i]
			    ? remote_options[i] : "(null)";
		}
		return r;
	});
	ASSERT_EQ(po.rc, 1) << po.err;
	EXPECT_EQ(po.var("remote_option_cnt"), "2");
	EXPECT_EQ(po.var("ro0"), "ARG0");
	EXPECT_EQ(po.var("ro1"), "--fake-super");
	EXPECT_EQ(po.var("ro2"), "-v");
	EXPECT_EQ(po.var("ro3"), "(null)");
}

// --daemon switches to the daemon's own option table, where --bwlimit sets daemon_bwlimit and -M
// means --dparam.
TEST(parse_arguments, daemon_options)
{
	parse_outcome po = parse_in_child({"--daemon", "--no-detach",
	    "--port=8730", "-vv", "--dparam=motd file=/x", "--bwlimit=50",
	    "rest"}, nullptr, "", [](const std::string &) {
		child_report r;
		r["dparam_cnt"] = std::to_string(dparam_cnt);
		// dparam_list stays null until the first --dparam, so the count is checked before the list
		// is read.
		r["dparam0"] = dparam_cnt ? dparam_list[0] : "";
		return r;
	});
	ASSERT_TRUE(po.child.returned) << po.child.output;
	ASSERT_EQ(po.rc, 1) << po.err;
	EXPECT_EQ(po.var("am_daemon"), "1");
	// daemon_opt only notes that --daemon was seen; it is back at 0 once am_daemon has taken over.
	EXPECT_EQ(po.var("daemon_opt"), "0");
	EXPECT_EQ(po.var("am_starting_up"), "0");
	EXPECT_EQ(po.var("no_detach"), "1");
	EXPECT_EQ(po.var("dulvo_port"), "8730");
	EXPECT_EQ(po.var("verbose"), "2");
	EXPECT_EQ(po.var("daemon_bwlimit"), "50");
	EXPECT_EQ(po.var("dparam_cnt"), "1");
	EXPECT_EQ(po.var("dparam0"), "motd file=/x");
	EXPECT_EQ(po.rest, (words{"rest"}));

	// A module parsing a client's options never turns into a daemon.
	po = parse_in_child({"--daemon", "a"},
	    [](const std::string &) { am_daemon = 1; });
	// Here am_daemon is already 1 before the parse, so a client's --daemon is answered with an
	// error and not with a second switch to the daemon table. The parser returns, leaving the
	// connection's code to deal with it.
	ASSERT_TRUE(po.child.returned);
	EXPECT_EQ(po.rc, 0);
	EXPECT_EQ(po.err, "Attempt to hack dulvo thwarted!\n");
}

TEST(parse_arguments, server_restarts_as_server)
{
	// The letters after "e" are the client's capabilities, read as -e.
	parse_outcome po = parse_in_child({"--server", "--sender",
	    "-vlogDtpre.isfx", "--iconv=utf8", ".", "src/"});
	ASSERT_TRUE(po.child.returned);
	ASSERT_EQ(po.rc, 1) << po.err;
	EXPECT_EQ(po.var("am_server"), "1");
	EXPECT_EQ(po.var("am_sender"), "1");
	// -e takes the rest of its word as its value, so in "-vlogDtpre.isfx" the letters up to "r"
	// are options of their own and ".isfx" is stored.
	EXPECT_EQ(po.var("shell_cmd"), ".isfx");
	// The "r" in the bundle counts as an explicit -r, hence 2 and not the 1 that -a implies.
	EXPECT_EQ(po.var("recurse"), "2");
	EXPECT_EQ(po.var("verbose"), "1");
	// Neither -s nor --no-s was given, so the start value of -1 is settled as 0.
	EXPECT_EQ(po.var("protect_args"), "0");
	EXPECT_EQ(po.var("iconv_opt"), "utf8");
	EXPECT_EQ(po.rest, (words{".", "src/"}));

	// With protected arguments the first pass stops early: the real
	// arguments come later.
	po = parse_in_child({"--server", "-s", ".", "x"});
	ASSERT_EQ(po.rc, 1) << po.err;
	EXPECT_EQ(po.var("protect_args"), "1");
	// Still 1, in contrast to a completed parse, because the arguments seen so far are not the
	// final ones.
	EXPECT_EQ(po.var("am_starting_up"), "1");
}

// The environment supplies a default for protect_args, which applies when the command line does
// not decide the matter.
TEST(parse_arguments, protect_args_from_the_environment)
{
	struct {
		const char *env;
		const char *want;
	} cases[] = {{"1", "1"}, {"0", "0"}, {"", "0"}, {nullptr, "0"}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.env ? c.env : "(unset)");
		parse_outcome po = parse_in_child({"a", "b"},
		    [](const std::string &env) {
			    // The setup function receives a std::string, which cannot hold a null pointer, so
			    // the text "(unset)" stands for a missing variable. It is removed explicitly, in
			    // case the environment running the tests has it set.
			    if (env == "(unset)")
				    unsetenv("DULVO_PROTECT_ARGS");
			    else
				    setenv("DULVO_PROTECT_ARGS", env.c_str(),
					1);
		    }, c.env ? c.env : "(unset)");
		EXPECT_EQ(po.var("protect_args"), c.want);
	}
	parse_outcome po = parse_in_child({"--no-s", "a", "b"},
	    [](const std::string &) { setenv("DULVO_PROTECT_ARGS", "1", 1); });
	// An explicit --no-s wins over the environment.
	EXPECT_EQ(po.var("protect_args"), "0");
}

// A daemon module's refusals, as set before the client's options are
// parsed.
TEST(refuse_options, module_refusals)
{
	// A refusal follows an option to what it implies: --append is refused through inplace, and -P
	// through progress or partial. A plain "delete" is reported as --delete even when another
	// option led to it, while "delete*" matches each name and reports the one used.
	// --remove-source-files counts as deleting only when the server is the sender, since only then
	// are the files its own. With delete-before refused, --delete moves to another timing; with
	// delete-during refused as well, it fails.
	struct {
		const char *refuse;
		words args;
		const char *err; // "" when the parse succeeds
	} cases[] = {
	    {"delete", {"-r", "--delete", ".", "x"},
		"The server is configured to refuse --delete\n"},
	    {"delete", {"-r", "--del", ".", "x"},
		"The server is configured to refuse --delete\n"},
	    {"delete", {"--delete-missing-args", ".", "x"},
		"The server is configured to refuse --delete\n"},
	    {"delete", {"--server", "--sender", "--remove-source-files", ".",
		"x"}, "The server is configured to refuse --delete\n"},
	    {"delete", {"--server", "--remove-source-files", ".", "x"}, ""},
	    {"delete", {"-r", ".", "x"}, ""},
	    {"delete*", {"-r", "--delete-after", ".", "x"},
		"The server is configured to refuse --delete-after\n"},
	    {"delete*", {"--delete-excluded", ".", "x"},
		"The server is configured to refuse --delete-excluded\n"},
	    {"delete*", {"--ignore-missing-args", ".", "x"}, ""},
	    // Timing refusals move --delete to a timing still allowed.
	    {"delete-before", {"-r", "--delete", ".", "x"}, ""},
	    {"delete-before delete-during", {"-r", "--delete", ".", "x"},
		"The server is configured to refuse --delete-before\n"},
	    // A plain word refuses its first match only.
	    {"recursive", {"-r", ".", "x"},
		"The server is configured to refuse --recursive (-r)\n"},
	    {"recursive", {"--no-r", ".", "x"}, ""},
	    {"r", {"-a", ".", "x"},
		"The server is configured to refuse --recursive (-r)\n"},
	    {"  compress  ", {"-zz", ".", "x"},
		"The server is configured to refuse --compress (-z)\n"},
	    {"compress", {"--new-compress", ".", "x"},
		"The server is configured to refuse --compress (-z)\n"},
	    {"progress", {"-P", ".", "x"},
		"The server is configured to refuse --progress\n"},
	    {"partial progress", {"-P", ".", "x"},
		"The server is configured to refuse --partial\n"},
	    {"inplace", {"--append", ".", "x"},
		"The server is configured to refuse --inplace\n"},
	    {"D", {"-a", ".", "x"}, "The server is configured to refuse -D\n"},
	    {"?", {"-v", ".", "x"},
		"The server is configured to refuse --verbose (-v)\n"},
	    {"no-such-option", {"-r", ".", "x"}, ""},
	    // Always refused inside a daemon.
	    {"", {"--log-file=/tmp/x", ".", "x"},
		"The server is configured to refuse --log-file\n"},
	    {"", {"--log-file-format=%n", ".", "x"},
		"The server is configured to refuse --log-file-format\n"},
	    {"", {"--iconv=utf8", ".", "x"},
		"The server is configured to refuse --iconv\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.refuse) + " / " + joined(c.args));
		parse_outcome po = parse_in_child(c.args,
		    [](const std::string &refuse) {
			    // Both settings have to be in place before the client's options are read, as
			    // refusals are applied while parsing. am_daemon matters too: some options are
			    // refused in a daemon whatever the module lists.
			    am_daemon = 1;
			    set_refuse_options(refuse.c_str());
		    }, c.refuse);
		ASSERT_TRUE(po.child.returned) << po.child.output;
		EXPECT_EQ(po.err, c.err);
		// The expected code follows from the message: a row with a text must return 0, a row
		// without one must return 1.
		EXPECT_EQ(po.rc, *c.err ? 0 : 1);
	}
}

// A module with a character set converts for a client that asks; the
// list then keeps its arrival order.
TEST(parse_arguments, module_charset_accepts_iconv)
{
	parse_outcome po = parse_in_child({"--server", "--iconv=UTF-8", ".",
	    "x"}, [](const std::string &) {
		am_daemon = 1;
		// The cast only satisfies the char * type; the literal must not be written through.
		// Without a charset the same --iconv is refused, as the table above shows.
		module_charset = const_cast<char *>("ISO-8859-1");
	});
	ASSERT_TRUE(po.child.returned) << po.child.output;
	ASSERT_EQ(po.rc, 1) << po.err;
	EXPECT_EQ(po.var("iconv_opt"), "UTF-8");
	EXPECT_EQ(po.var("need_unsorted_flist"), "1");
}

TEST(parse_size_arg, units_bases_and_adjustments)
{
	// A bare unit or "iB" counts in 1024s and "B" in 1000s; def_suf is the unit of a number
	// without one, so "100" with 'K' is 102400. A final +1 or -1 shifts the result by a byte:
	// 100k-1 is 102400 - 1 = 102399. Other adjustments fail. With a default of bytes, a decimal
	// unit or an adjustment replaces the text by the plain number. "0-1" is refused, since its
	// result would be negative.
	struct {
		const char *arg;
		char def_suf;
		int64_t want;
		const char *text; // the argument afterwards
	} cases[] = {
	    {"10k", 'b', 10240, "10k"},
	    {"10kb", 'b', 10000, "10000"},
	    {"10KiB", 'b', 10240, "10KiB"},
	    {"10kib", 'b', 10240, "10kib"},
	    {"1.5m", 'b', 1572864, "1.5m"},
	    {"1.5kb", 'b', 1500, "1500"},
	    {"100k-1", 'b', 102399, "102399"},
	    {"1g+1", 'b', 1073741825, "1073741825"},
	    {"2G", 'b', 2147483648, "2G"},
	    {"100", 'b', 100, "100"},
	    {"100", 'K', 102400, "100"},
	    {"10kb", 'K', 10000, "10kb"}, // only a bytes default rewrites
	    {"100b", 'K', 100, "100b"},
	    {"", 'b', 0, ""},
	    {"5x", 'b', -1, "5x"},
	    {"10kx", 'b', -1, "10kx"},
	    {"10k+2", 'b', -1, "10k+2"},
	    {"10k-", 'b', -1, "10k-"},
	    {"1e3", 'b', -1, "1e3"},
	    {"-1", 'b', -1, "-1"},
	    {"0-1", 'b', -1, "0-1"},
	    {"0+1", 'b', 1, "1"},
	    {"99999999999g", 'b', -1, "99999999999g"}, // beyond 64 bits
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.arg);
		// The function takes the address of the pointer and may change the text behind it, so each
		// case needs a heap string and not the literal.
		char *arg = strdup(c.arg);
		EXPECT_EQ(parse_size_arg(&arg, c.def_suf), c.want);
		// Compared after the call, when arg shows either the original text or its replacement.
		EXPECT_STREQ(arg, c.text);
		free(arg);
	}
}

TEST(option_error, prints_the_buffer_or_a_generic_text)
{
	child_outcome co = run_in_child([](const std::vector<std::string> &) {
		// An empty buffer selects the generic text, so it is cleared first; the second call then
		// finds a message. Both lines appear in the output, which also shows that option_error
		// returns.
		err_buf[0] = '\0';
		option_error();
		snprintf(err_buf, sizeof err_buf, "bad thing\n");
		option_error();
		return child_report{};
	});
	EXPECT_EQ(co.output, "dulvo: Error parsing options: option may be "
	    "supported on client but not on server?\ndulvo: bad thing\n");
}

// Filter options are applied as they are met, so their order on the command line is the order of
// the rules. The report asks the finished list about sample names; -1 means excluded and 1
// included.
TEST(parse_arguments, filter_options_add_rules_in_order)
{
	parse_outcome po = parse_in_child({"-F", "-F", "--exclude=*.o",
	    "--include=keep.o", "--filter=- junk/", "-f", "+ *.c", "--old-dirs",
	    "a", "b"}, nullptr, "", [](const std::string &) {
		child_report r;
		// Each name is aimed at one rule, except keep.o, which matches two: "*.o" was given before
		// the include, and the first match decides.
		const char *names[] = {".dulvo-filter", "x.o", "keep.o",
		    "junk", "m.c", "d1/d2"};
		for (const char *n : names) {
			// The last argument presents each name as a directory, which the rule "- junk/" needs,
			// as a trailing slash restricts a rule to directories.
			r[n] = std::to_string(
			    check_filter(&filter_list, LOG_INFO, n, 1));
		}
		return r;
	});
	ASSERT_EQ(po.rc, 1) << po.err;
	EXPECT_EQ(po.var("F_option_cnt"), "2");
	EXPECT_EQ(po.var(".dulvo-filter"), "-1"); // -F twice hides them
	EXPECT_EQ(po.var("x.o"), "-1");
	EXPECT_EQ(po.var("keep.o"), "-1"); // the earlier exclude wins
	EXPECT_EQ(po.var("junk"), "-1");
	EXPECT_EQ(po.var("m.c"), "1");
	EXPECT_EQ(po.var("d1/d2"), "-1"); // --old-dirs: one level only
}

// File names in a client's options are held against the daemon's filter rules before they are
// used. The row with "pub/../secret.txt" shows that a path is tidied first, so a detour through
// another directory does not get past the rule.
TEST(parse_arguments, daemon_rules_reject_client_named_files)
{
	temp_file list;
	struct {
		words args;
		bool rejected;
	} cases[] = {
	    {{"--exclude-from=secret.txt", ".", "x"}, true},
	    {{"--exclude-from=pub/../secret.txt", ".", "x"}, true},
	    {{"--exclude-from=", ".", "x"}, true},
	    {{"-T", "secret.tmp", ".", "x"}, true},
	    {{"-T", "tmp", ".", "x"}, false},
	    {{"-b", "--backup-dir=secret.d", ".", "x"}, true},
	    {{"--files-from=secret.list", ".", "x"}, true},
	    {{files_from_opt(list), ".", "x"}, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(joined(c.args));
		parse_outcome po = parse_in_child(c.args,
		    [](const std::string &) {
			    // The rule has to exist before the parse, as names are checked while options are
			    // read. It hides names starting with "secret", which neither "tmp" nor the
			    // temporary list file does.
			    parse_filter_str(&daemon_filter_list, "- secret*",
				rule_template(0), 0);
		    });
		ASSERT_TRUE(po.child.returned) << po.child.output;
		if (c.rejected) {
			EXPECT_EQ(po.rc, 0);
			// The message is the same whichever option was at fault, so the client does not learn
			// which name was hidden.
			EXPECT_EQ(po.err,
			    "Your options have been rejected by the server.\n");
		} else
			EXPECT_EQ(po.rc, 1) << po.err;
	}
}
