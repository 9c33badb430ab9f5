/*
 * Runs command lines through the option parser in child processes and checks the words that
 * server_options() builds from them. One table of cases serves two tests: the first compares the
 * words with a fixed list, the second parses them again as a server and compares the resulting
 * variables with the client's. The words come back from the child as one newline-joined string,
 * next to the parsed variables. A third test drives the limits that end the program, which a child
 * turns into an exit code and output to inspect. The remaining tests capture the usage and version
 * screens the same way and check their layout, order and wording.
 */
#include "opts/cmdline.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "opts/options.h"

#include "opts/parse_child_test.h"
#include "startup/main.h"

using words = std::vector<std::string>;

namespace {

// Stands for a null pointer in the vector, which a std::string cannot carry. In the remote -s case
// the null separates the first words from the protected ones after it.
constexpr const char *NULL_WORD = "(NULL)";

// Parses args as a client, takes the sending side when sends, and builds
// the server's words.
parse_outcome
client_vector(const words &args, bool sends, parse_setup setup)
{
	// The direction reaches the child as the text "1" or "0", since the callback captures nothing
	// and gets a string. am_sender must be set before server_options() runs, as the words depend
	// on it: a receiving client has to ask for "--sender".
	return parse_in_child(args, setup, "", [](const std::string &sends) {
		am_sender = sends == "1";
		char *vec[MAX_ARGS] = {};
		int ac = 0;
		server_options(vec, &ac);
		std::string all;
		// The loop goes by the count and not up to the first null, because a null inside the
		// vector is a real entry with further words behind it.
		for (int i = 0; i < ac; i++)
			all += std::string(vec[i] ? vec[i] : NULL_WORD) + '\n';
		child_report r;
		// The "@" cannot be part of a variable name, so this key does not clash with the option
		// variables read through the same var().
		r["@vec"] = all;
		return r;
	}, sends ? "1" : "0");
}

// Only text closed by a newline counts, so "a\n\nb\n" gives "a", "" and "b", and a tail without a
// newline is dropped. client_vector closes every word, the last one included, so empty words
// survive the trip. A word that itself held a newline would arrive as two.
words
split_lines(const std::string &s)
{
	words w;
	size_t p = 0, nl;
	while ((nl = s.find('\n', p)) != std::string::npos) {
		w.push_back(s.substr(p, nl - p));
		p = nl + 1;
	}
	return w;
}

// A setup step for the -s case with a local server, whose expected words have no null between
// them. The string argument is there only to fit the signature.
void
local(const std::string &)
{
	local_server = 1;
}

// With this set, the expected vector shrinks to "--server --daemon". The round-trip test
// recognises the case by comparing setup with this function, so another setup with the same effect
// would have to be skipped there too.
void
daemon_over_shell(const std::string &)
{
	daemon_over_rsh = 1;
}

// One command line and the words it must produce. The leading "--server" is left out of want
// because the test puts it in front, and setup stays null where the command line alone is enough.
struct vector_case {
	words args;
	bool sends; // this client is the sender
	words want; // after "--server"
	parse_setup setup = nullptr;
};

// The variables the vector carries, and in which direction.
enum carried_when { ALWAYS, CLIENT_SENDS, CLIENT_RECEIVES };
// as_bool marks a variable whose number may differ between the two ends as long as both are zero
// or both are not.
struct carried {
	const char *name;
	carried_when when;
	bool as_bool = false;
};

// The direction decides in which runs a variable is compared. For instance, --delete on a
// receiving client adds no word to the vector, so delete_mode listed as ALWAYS would be held
// against a server that was never told of it. A new option that is passed on belongs here, under
// the direction in which server_options() sends it, or the round trip will not notice its loss.
const carried carried_vars[] = {
    {"verbose", ALWAYS}, {"make_backups", ALWAYS}, {"update_only", ALWAYS},
    {"do_xfers", ALWAYS}, {"preserve_links", ALWAYS},
    {"xfer_dirs", ALWAYS, true}, {"whole_file", ALWAYS},
    {"preserve_hard_links", ALWAYS}, {"preserve_uid", ALWAYS},
    {"preserve_gid", ALWAYS}, {"preserve_devices", ALWAYS},
    {"preserve_specials", ALWAYS}, {"preserve_perms", ALWAYS},
    {"preserve_acls", ALWAYS}, {"recurse", ALWAYS, true},
    {"always_checksum", ALWAYS}, {"cvs_exclude", ALWAYS},
    {"ignore_times", ALWAYS}, {"relative_paths", ALWAYS},
    {"implied_dirs", ALWAYS}, {"one_file_system", ALWAYS},
    {"sparse_files", ALWAYS}, {"do_compression", ALWAYS},
    {"def_compress_level", ALWAYS}, {"block_size", ALWAYS},
    {"io_timeout", ALWAYS}, {"bwlimit", ALWAYS}, {"backup_dir", ALWAYS},
    {"backup_suffix", ALWAYS}, {"modify_window", ALWAYS},
    {"checksum_seed", ALWAYS}, {"ignore_errors", ALWAYS},
    {"copy_unsafe_links", ALWAYS}, {"safe_symlinks", ALWAYS},
    {"numeric_ids", ALWAYS}, {"use_qsort", ALWAYS},
    {"append_mode", ALWAYS}, {"inplace", ALWAYS},
    {"remove_source_files", ALWAYS},
    {"eol_nulls", CLIENT_RECEIVES},
    {"keep_dirlinks", CLIENT_SENDS}, {"prune_empty_dirs", CLIENT_SENDS},
    {"omit_dir_times", CLIENT_SENDS}, {"omit_link_times", CLIENT_SENDS},
    {"fuzzy_basis", CLIENT_SENDS}, {"preserve_times", CLIENT_SENDS},
    {"preserve_executability", CLIENT_SENDS},
    {"max_delete", CLIENT_SENDS}, {"min_size", CLIENT_SENDS},
    {"max_size", CLIENT_SENDS}, {"delete_mode", CLIENT_SENDS},
    {"delete_before", CLIENT_SENDS}, {"delete_during", CLIENT_SENDS},
    {"delete_after", CLIENT_SENDS}, {"delete_excluded", CLIENT_SENDS},
    {"force_delete", CLIENT_SENDS}, {"size_only", CLIENT_SENDS},
    {"partial_dir", CLIENT_SENDS}, {"keep_partial", CLIENT_SENDS},
    {"delay_updates", CLIENT_SENDS}, {"usermap", CLIENT_SENDS},
    {"groupmap", CLIENT_SENDS}, {"ignore_existing", CLIENT_SENDS},
    {"ignore_non_existing", CLIENT_SENDS}, {"tmpdir", CLIENT_SENDS},
    {"basis_dir_cnt", CLIENT_SENDS}, {"dest_option", CLIENT_SENDS},
    {"basis_dir0", CLIENT_SENDS}, {"basis_dir1", CLIENT_SENDS},
    {"preallocate_files", CLIENT_SENDS},
    {"stdout_format_has_i", CLIENT_SENDS},
    {"copy_links", CLIENT_RECEIVES}, {"copy_dirlinks", CLIENT_RECEIVES},
    {"skip_compress", CLIENT_RECEIVES}, {"missing_args", CLIENT_RECEIVES},
};

// For xfer_dirs and recurse, any text but "0" counts as "1", so a client at 2 and a server at 1
// agree. The other variables must match to the character.
std::string
normalized(const parse_outcome &po, const carried &c)
{
	const std::string &v = po.var(c.name);
	if (c.as_bool)
		return v == "0" ? "0" : "1";
	return v;
}

// Both tests walk this table, so a case added here is checked for its words and, unless it uses -s
// or the daemon setup, for what a server reads from them. The order of the words in a case
// matters. The block of single letters ends in "e." and further letters; the i among them is
// missing under --no-i-r and in the cases without -r or -a, and at protocol 29 the whole ending is
// gone.
std::vector<vector_case>
vector_cases()
{
	// Several words are not copies of what was typed. --max-size=1.5kb is sent as 1500, while
	// --min-size=1k keeps its text. --max-delete=0 travels as -1, --append-verify as --append
	// twice, and --chown=:g as --groupmap=*:g. Of --iconv=utf8,latin1 only the second name is
	// sent. The letter D covers devices and specials together, so --devices alone becomes D plus
	// --no-specials, and -D without devices becomes just --specials. The -M options come last,
	// which the round trip relies on.
	return {
	    {{"-a", "h:src/", "dst/"}, false,
		{"--sender", "-logDtpre.isfx"}},
	    {{"-a", "--no-i-r", "h:src/", "dst/"}, false,
		{"--sender", "-logDtpre.sfx"}},
	    {{"-a", "--protocol=29", "h:src/", "dst/"}, false,
		{"--sender", "-logDtpr"}},
	    {{"-avHH", "-zz", "src/", "h:dst/"}, true,
		{"-vlHHogDtpre.isfx", "--new-compress"}},
	    // A single -z asks for what -zz asks for, in the same words.
	    {{"-avz", "src/", "h:dst/"}, true,
		{"-vlogDtpre.isfx", "--new-compress"}},
	    {{"-a", "--compress", "h:src/", "dst/"}, false,
		{"--sender", "-logDtpre.isfx", "--new-compress"}},
	    {{"-rz", "--compress-level=3", "src", "h:dst"}, true,
		{"-re.isfx", "--compress-level=3", "--new-compress"}},
	    {{"-rltH", "--delete", "--max-size=1.5kb", "-B", "2048",
		 "--timeout=30", "--bwlimit=100", "--partial", "--numeric-ids",
		 "src/", "h:dst/"}, true,
		{"-lHtre.isfx", "-B2048", "--timeout=30", "--bwlimit=100",
		    "--max-size", "1500", "--delete", "--partial",
		    "--numeric-ids"}},
	    // Deletion happens on the receiving client: nothing to send.
	    {{"-r", "--delete", "h:src/", "dst/"}, false,
		{"--sender", "-re.isfx"}},
	    {{"-rlptgo", "--devices", "src", "h:dst"}, true,
		{"-logDtpre.isfx", "--no-specials"}},
	    {{"-rD", "--no-devices", "src", "h:dst"}, true,
		{"-re.isfx", "--specials"}},
	    {{"-r", "--delay-updates", "src", "h:dst"}, true,
		{"-re.isfx", "--delay-updates"}},
	    {{"-r", "--partial-dir=pd", "--delay-updates", "src", "h:dst"},
		true, {"-re.isfx", "--partial-dir", "pd", "--delay-updates"}},
	    {{"-s", "-r", "--timeout=5", "h:src", "dst"}, false,
		{"--sender", "-sre.isfx", NULL_WORD, "--timeout=5"}},
	    {{"-s", "-r", "--timeout=5", "src", "dst"}, true,
		{"-sre.isfx", "--timeout=5"}, local},
	    {{"--list-only", "h:src"}, false,
		{"--sender", "-de.sfx", "--list-only"}},
	    {{"-d", "--delete", "src", "h:dst"}, true,
		{"-de.sfx", "--no-r", "--delete"}},
	    {{"-r", "-M--fake-super", "-M", "--log-file=x", "src", "h:dst"},
		true, {"-re.isfx", "--fake-super", "--log-file=x"}},
	    {{"-r", "--iconv=utf8,latin1", "src", "h:dst"}, true,
		{"-re.isfx", "--iconv=latin1"}},
	    {{"-r", "-zz", "--compress-level=3", "src", "h:dst"}, true,
		{"-re.isfx", "--compress-level=3", "--new-compress"}},
	    {{"-r", "--append-verify", "src", "h:dst"}, true,
		{"-re.isfx", "--append", "--append"}},
	    {{"-r", "--append", "src", "h:dst"}, true,
		{"-re.isfx", "--append"}},
	    {{"-r", "--inplace", "src", "h:dst"}, true,
		{"-re.isfx", "--inplace"}},
	    {{"-r", "--max-delete=0", "src", "h:dst"}, true,
		{"-re.isfx", "--max-delete=-1"}},
	    {{"-r", "--max-delete=5", "--min-size=1k", "src", "h:dst"}, true,
		{"-re.isfx", "--max-delete=5", "--min-size", "1k"}},
	    {{"-rb", "--backup-dir=bak", "--suffix=.old", "src", "h:dst"},
		true, {"-bre.isfx", "--backup-dir", "bak", "--suffix=.old"}},
	    {{"-rb", "src", "h:dst"}, true, {"-bre.isfx"}},
	    {{"-ri", "src", "h:dst"}, true, {"-re.isfx", "--log-format=%i"}},
	    {{"-rii", "src", "h:dst"}, true,
		{"-re.isfx", "--log-format=%i%I"}},
	    {{"-r", "--out-format=%n", "src", "h:dst"}, true,
		{"-re.isfx", "--log-format=X"}},
	    {{"-r", "--link-dest=../a", "--link-dest=../b", "src", "h:dst"},
		true, {"-re.isfx", "--link-dest", "../a", "--link-dest",
			  "../b"}},
	    {{"-r", "--remove-source-files", "src", "h:dst"}, true,
		{"-re.isfx", "--remove-source-files"}},
	    {{"-r", "--delete-missing-args", "h:src", "dst"}, false,
		{"--sender", "-re.isfx", "--delete-missing-args"}},
	    {{"-r", "--ignore-missing-args", "h:src", "dst"}, false,
		{"--sender", "-re.isfx", "--ignore-missing-args"}},
	    {{"-r", "--ignore-missing-args", "src", "h:dst"}, true,
		{"-re.isfx"}},
	    {{"-rLk", "--skip-compress=gz/jpg", "h:src", "dst"}, false,
		{"--sender", "-Lkre.isfx", "--skip-compress=gz/jpg"}},
	    {{"-rLk", "--skip-compress=gz/jpg", "src", "h:dst"}, true,
		{"-re.isfx"}},
	    // -yy means "also the basis directories": with none, one y.
	    {{"-rKmOJyy", "src", "h:dst"}, true, {"-KmOJyre.isfx"}},
	    {{"-ryy", "--compare-dest=c", "src", "h:dst"}, true,
		{"-yyre.isfx", "--compare-dest", "c"}},
	    {{"-rE", "src", "h:dst"}, true, {"-Ere.isfx"}},
	    {{"-rE", "h:src", "dst"}, false, {"--sender", "-re.isfx"}},
	    {{"-RW", "--no-implied-dirs", "--checksum-seed=7",
		 "--modify-window=2", "src", "h:dst"}, true,
		{"-WRe.sfx", "--modify-window=2", "--checksum-seed=7",
		    "--no-implied-dirs"}},
	    {{"-rn", "--usermap=a:b", "--chown=:g", "-T", "/t",
		 "--existing", "--ignore-existing", "src", "h:dst"}, true,
		{"-nre.isfx", "--usermap=a:b", "--groupmap=*:g",
		    "--ignore-existing", "--existing", "--temp-dir", "/t"}},
	    {{"-r", "--delete-delay", "--force", "--size-only", "--stats",
		 "src", "h:dst"}, true,
		{"-re.isfx", "--delete-delay", "--force", "--size-only",
		    "--stats"}},
	    {{"-r", "--delete-excluded", "--ignore-errors", "--safe-links",
		 "--copy-unsafe-links", "--qsort", "src", "h:dst"}, true,
		{"-re.sfx", "--delete-excluded", "--ignore-errors",
		    "--copy-unsafe-links", "--safe-links", "--qsort"}},
	    // Only the words that matter where the server runs are passed.
	    {{"-a", "--info=name2,progress2", "--debug=del2,flist,cmd2",
		 "h:src/", "dst/"}, false,
		{"--sender", "-logDtpre.isfx", "--info=NAME2",
		    "--debug=FLIST"}},
	    {{"-a", "--info=progress2", "--debug=del2,flist,cmd2", "src/",
		 "h:dst/"}, true,
		{"-logDtpre.isfx", "--debug=DEL2,FLIST"}},
	    {{"-a", "src", "h::mod/dst"}, true, {"--daemon"},
		daemon_over_shell},
	};
}

} // namespace

TEST(server_options, vectors_for_option_sets)
{
	// Cases without one-letter differences are hard to tell apart by their words, so the trace
	// shows the whole command line and the direction.
	for (const auto &c : vector_cases()) {
		std::string label;
		for (const auto &a : c.args)
			label += a + " ";
		SCOPED_TRACE(label + (c.sends ? "(sending)" : "(receiving)"));
		parse_outcome po = client_vector(c.args, c.sends, c.setup);
		// What the child reported means something only if it came back from server_options() and
		// the parse gave 1. A failure of either ends the whole test, while a wrong vector lets the
		// remaining cases run.
		ASSERT_TRUE(po.child.returned) << po.child.output;
		ASSERT_EQ(po.rc, 1) << po.err;
		words want = {"--server"};
		want.insert(want.end(), c.want.begin(), c.want.end());
		EXPECT_EQ(split_lines(po.var("@vec")), want);
	}
}

// The server parses our words with the same table; it must end up with
// what this client meant.
TEST(server_options, server_reads_back_the_same_settings)
{
	// The client's side is run again for each case, because both its words and its own variables
	// are needed: the words as input for the server, the variables as the expected result.
	for (const auto &c : vector_cases()) {
		std::string label;
		for (const auto &a : c.args)
			label += a + " ";
		SCOPED_TRACE(label + (c.sends ? "(sending)" : "(receiving)"));
		parse_outcome client = client_vector(c.args, c.sends, c.setup);
		ASSERT_EQ(client.rc, 1) << client.err;
		words vec = split_lines(client.var("@vec"));
		// Protected args come in a second pass, over the stream.
		if (std::find_if(vec.begin(), vec.end(), [](const auto &w) {
			// rfind with start 0 is a prefix test. The s stands first in its block of letters, as
			// in "-sre.isfx", so the prefix finds it, and "--sender" does not match because of its
			// second dash.
			return w == NULL_WORD || w.rfind("-s", 0) == 0;
		    }) != vec.end())
			continue;
		// "--server --daemon" names none of the client's settings, so there is nothing to compare.
		if (c.setup == daemon_over_shell)
			continue;
		// The -M options at the end are the server's own business.
		const std::string &passed_on = client.var("remote_option_cnt");
		// Cuts the -M words off the end. With -M--fake-super and -M --log-file=x the count is 2,
		// and "--server -re.isfx" remains. This holds only while server_options() puts those words
		// last.
		vec.resize(vec.size() - size_t(std::atoi(passed_on.c_str())));
		// The vector holds options only, so a "." and a path are added to complete the server's
		// command line.
		vec.push_back(".");
		vec.push_back("dst");
		// The server's parse has a child of its own and gets no setup, so it knows of the client's
		// settings only what the words tell it.
		parse_outcome server = parse_in_child(vec);
		ASSERT_TRUE(server.child.returned) << server.child.output;
		ASSERT_EQ(server.rc, 1) << server.err;
		EXPECT_EQ(server.var("am_server"), "1");
		// The roles are mirrored: a sending client needs a receiving server, and the other way
		// round.
		EXPECT_EQ(server.var("am_sender"), c.sends ? "0" : "1");
		for (const carried &v : carried_vars) {
			// A variable that is not sent in this direction may rightly differ, so it is left out.
			if ((v.when == CLIENT_SENDS && !c.sends)
			    || (v.when == CLIENT_RECEIVES && c.sends))
				continue;
			EXPECT_EQ(normalized(server, v), normalized(client, v))
			    << v.name;
		}
	}
}

TEST(server_options, overflows_end_the_program)
{
	// Turning the first of 70 letters into a dash leaves one word with 69 times v. That is more
	// than the buffer for the single letters takes, so server_options() must end the program
	// instead of returning.
	words many_v = {std::string(70, 'v'), "src", "h:dst"};
	many_v[0][0] = '-';
	parse_outcome po = client_vector(many_v, true, nullptr);
	EXPECT_FALSE(po.child.returned);
	EXPECT_EQ(po.child.exit_code, 22);
	EXPECT_NE(po.child.output.find(
		      "argstr overflow in server_options().\n"),
	    std::string::npos) << po.child.output;

	words many_m;
	// Each -M-v counts as an option of its own although the text repeats, so 141 of them pass the
	// limit. Unlike the letters above, this ends with exit code 1.
	for (int i = 0; i < 141; i++)
		many_m.push_back("-M-v");
	many_m.push_back("src");
	many_m.push_back("h:dst");
	po = client_vector(many_m, true, nullptr);
	EXPECT_FALSE(po.child.returned);
	EXPECT_EQ(po.child.exit_code, 1);
	EXPECT_NE(po.child.output.find("too many remote options specified.\n"),
	    std::string::npos) << po.child.output;

	// Basis directories are limited by the parser before the vector
	// could overflow.
	words dests = {"-r"};
	// Twenty directories are still accepted, so this time the child must return normally.
	for (int i = 0; i < 20; i++)
		dests.push_back("--copy-dest=d" + std::to_string(i));
	dests.push_back("src");
	dests.push_back("h:dst");
	po = client_vector(dests, true, nullptr);
	ASSERT_TRUE(po.child.returned) << po.child.output;
	// "--server" and the letter block make 2 words. Each of the 20 directories adds 2 more, as
	// --copy-dest and its value are separate words.
	EXPECT_EQ(split_lines(po.var("@vec")).size(), 2u + 40u);
}

// ---- help screens --------------------------------------------------------

namespace {

using screen_fn = void (*)(enum screen_to);

// Arguments reach the child as text, so the function pointer is written out and read back there.
// This works only because the function has the same address in the child. The screen itself comes
// back as captured output, which is why the report stays empty.
std::string
screen_output(screen_fn screen)
{
	child_outcome co = run_in_child([](const std::vector<std::string> &d) {
		text_fn<screen_fn>(d[0])(TO_INFO);
		return child_report{};
	}, {fn_text(reinterpret_cast<const void *>(screen))});
	return co.output;
}

// The option a usage line is about: "-x", "--name", or "(-h) --help".
std::string
line_option(const std::string &line)
{
	// This form has to be tested first, since its option starts in neither of the two places used
	// below.
	if (line.rfind("(-h) --help", 0) == 0)
		return "(-h) --help";
	// A short option sits right after one space, so " -a, --archive" gives "-a" and the long name
	// beside it is ignored.
	if (line.size() > 3 && line[0] == ' ' && line[1] == '-'
	    && line[2] != '-')
		return line.substr(1, 2);
	// Long names without a short form start at index 5 and end at "=" or a space: "
	// --suffix=SUFFIX" gives "--suffix". With neither present the rest of the line is taken. A
	// line shorter than 5 characters makes substr throw.
	size_t end = line.find_first_of("= ", 5);
	return line.substr(5, end - 5);
}

} // namespace

TEST(usage, option_lines_in_order_with_help_in_column_30)
{
	std::string out = screen_output(usage);
	words lines = split_lines(out);
	// The list runs from the line after this heading to the first empty line, so a blank line
	// inside it would cut the comparison short.
	auto start = std::find(lines.begin(), lines.end(), "Options");
	ASSERT_NE(start, lines.end()) << out;
	// The order is part of the check, so an option added to the screen needs its entry at the same
	// place here, under its short form if it has one.
	const words want = {"-v", "--info", "--debug", "--msgs2stderr", "-q",
	    "--no-motd", "-c", "-a", "--no-OPTION", "-r", "-R",
	    "--no-implied-dirs", "-b", "--backup-dir", "--suffix", "-u",
	    "--inplace", "--append", "--append-verify", "-d", "-l", "-L",
	    "--copy-unsafe-links", "--safe-links", "--munge-links", "-k", "-K",
	    "-H", "-p", "-E", "--chmod", "-A", "-o", "-g", "--devices",
	    "--specials", "-D", "-t", "-O", "-J", "--super", "-S",
	    "--preallocate", "-n", "-W", "-x", "-B", "-e", "--dulvo-path",
	    "--existing", "--ignore-existing", "--remove-source-files", "--del",
	    "--delete", "--delete-before", "--delete-during", "--delete-delay",
	    "--delete-after", "--delete-excluded", "--ignore-missing-args",
	    "--delete-missing-args", "--ignore-errors", "--force",
	    "--max-delete", "--max-size", "--min-size", "--partial",
	    "--partial-dir", "--delay-updates", "-m", "--numeric-ids",
	    "--usermap", "--groupmap", "--chown", "--timeout", "--contimeout",
	    "-I", "-M", "--size-only", "--modify-window", "-T", "-y",
	    "--compare-dest", "--copy-dest", "--link-dest", "-z",
	    "--compress-level", "--skip-compress", "-C", "-f", "-F",
	    "--exclude", "--exclude-from", "--include", "--include-from",
	    "--files-from", "-0", "-s", "--address", "--port", "--sockopts",
	    "--blocking-io", "--stats", "-8", "-h", "--progress", "-P", "-i",
	    "--out-format", "--log-file", "--log-file-format", "--report",
	    "--password-file", "--list-only", "--bwlimit", "--outbuf",
	    "--write-batch", "--only-write-batch", "--read-batch", "--protocol",
	    "--iconv", "--checksum-seed", "-4", "-6", "--version",
	    "(-h) --help"};
	words got;
	for (auto it = start + 1; it != lines.end() && !it->empty(); ++it) {
		SCOPED_TRACE(*it);
		// This must hold before the next two checks read indexes 28 and 29. Column 30 counted from
		// 1 is index 29, so the text starts there with a space before it.
		ASSERT_GT(it->size(), 29u);
		EXPECT_EQ((*it)[28], ' ');
		EXPECT_NE((*it)[29], ' ');
		EXPECT_LE(it->size(), 80u);
		// A line that is blank up to the help column continues the option above it and names none
		// itself. Only -F has such a second line.
		if (it->rfind("                             ", 0) == 0) {
			EXPECT_EQ(got.back(), "-F");
			continue;
		}
		got.push_back(line_option(*it));
	}
	EXPECT_EQ(got, want);

	// The loop above checks names and columns but not the wording, so some texts are searched for
	// whole. The newlines in them tie a text to the end of its line or to the blank lines around
	// it.
	for (const char *text : {
		 " -a, --archive               archive mode; equals -rlptgoD "
		 "(no -H,-A,-X)\n",
		 "     --suffix=SUFFIX         set backup suffix (default ~ "
		 "w/o --backup-dir)\n",
		 "     --del                   an alias for --delete-during\n",
		 " -D                          same as --devices --specials\n",
		 " -F                          same as --filter='dir-merge "
		 "/.dulvo-filter'\n                             repeated: "
		 "--filter='- .dulvo-filter'\n",
		 " -P                          same as --partial --progress\n",
		 " -A, --acls                  preserve ACLs (implies "
		 "--perms)\n",
		 "(-h) --help                  show this help (-h is --help "
		 "only if used alone)\n",
		 "\ndulvo is a file transfer program capable of efficient "
		 "remote update\nvia a fast differencing algorithm.\n\nUsage: "
		 "dulvo [OPTION]... SRC [SRC]... DEST\n",
		 "  or   dulvo [OPTION]... dulvo://[USER@]HOST[:PORT]/SRC "
		 "[DEST]\nThe ':' usages connect via remote shell, while '::' "
		 "& 'dulvo://' usages connect\nto an dulvo daemon, and require "
		 "SRC or DEST to start with a module name.\n\nOptions\n",
		 "\n\nUse \"dulvo --daemon --help\" to see the daemon-mode "
		 "command-line options.\n",
	     }) {
		EXPECT_NE(out.find(text), std::string::npos) << text;
	}
}

TEST(usage, version_screen)
{
	std::string out = screen_output(print_dulvo_version);
	words lines = split_lines(out);
	// Enough lines must exist before they are read by index; the last check of the test then makes
	// the number exact.
	ASSERT_GE(lines.size(), 11u) << out;
	EXPECT_EQ(lines[0], std::string("dulvo  version ") + DULVO_VERSION
	    + "  protocol version 31");
	EXPECT_EQ(lines[3], "Capabilities:");
	// These three lines are matched word for word, including where the list wraps, so a changed
	// capability can shift words between them and alter more than one.
	EXPECT_EQ(lines[4], "    64-bit files, 64-bit inums, 64-bit "
	    "timestamps, 64-bit long ints,");
	EXPECT_EQ(lines[5], "    socketpairs, hardlinks, symlinks, IPv6, "
	    "batchfiles, inplace,");
	EXPECT_EQ(lines[6], "    append, ACLs, no xattrs, iconv, no symtimes, "
	    "no prealloc");
	EXPECT_EQ(lines[7], "");
	EXPECT_EQ(lines.size(), 11u);
}

TEST(usage, daemon_screen)
{
	std::string out = screen_output(daemon_usage);
	words lines = split_lines(out);
	// This screen has no "Options" heading: the option lines follow the usage line directly and
	// again end at the first empty line.
	auto at = std::find(lines.begin(), lines.end(),
	    "Usage: dulvo --daemon [OPTION]...");
	ASSERT_NE(at, lines.end()) << out;
	EXPECT_EQ(*(at - 1), "");
	// -M is --dparam here and overrides a daemon parameter, unlike the client's -M, which hands an
	// option to the server.
	const words want = {"--address", "--bwlimit", "--config", "-M",
	    "--no-detach", "--port", "--log-file", "--log-file-format",
	    "--sockopts", "-v", "-4", "-6", "-h"};
	words got;
	for (auto it = at + 1; it != lines.end() && !it->empty(); ++it) {
		SCOPED_TRACE(*it);
		EXPECT_EQ((*it)[28], ' ');
		EXPECT_NE((*it)[29], ' ');
		got.push_back(line_option(*it));
	}
	EXPECT_EQ(got, want);
	for (const char *text : {
		 " -M, --dparam=OVERRIDE       override global daemon config "
		 "parameter\n",
		 "     --port=PORT             listen on alternate port "
		 "number\n",
		 "     --log-file=FILE         override the \"log file\" "
		 "setting\n",
		 "     --log-file-format=FMT   override the \"log format\" "
		 "setting\n",
		 " -h, --help                  show this help screen\n",
		 "\nIf you were not trying to invoke dulvo as a daemon, avoid "
		 "using any of the\ndaemon-specific dulvo options.  See also "
		 "the dulvod.conf(5) man page.\n",
	     }) {
		EXPECT_NE(out.find(text), std::string::npos) << text;
	}
}
