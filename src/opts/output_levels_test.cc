// Info and debug word parsing, the -v bundles, the daemon cap and the
// server's --info=/--debug= option.
#include "opts/options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "lib/base.h"

// The vector is a copy, so a snapshot keeps its values while later calls change the global array,
// and one comparison covers every word, including those a test did not mean to touch.
static std::vector<short>
info_vec()
{
	return std::vector<short>(info_levels, info_levels + COUNT_INFO);
}

static std::vector<short>
debug_vec()
{
	return std::vector<short>(debug_levels, debug_levels + COUNT_DEBUG);
}

// Levels from a list of (word, level) pairs; every other word at 0.
static std::vector<short>
levels_of(size_t count, std::initializer_list<std::pair<int, short>> set)
{
	std::vector<short> v(count, 0);
	// Indexing is unchecked, so each word must be below count. A word listed twice keeps its last
	// level.
	for (auto [word, lev] : set)
		v[word] = lev;
	return v;
}

// The option text is allocated for the caller, who must free it. A null result, meaning there is
// nothing to send, becomes "(null)" so that the case tables can hold it as plain text; free
// accepts null.
static std::string
take_option(struct output_struct *words, short *levels, uint8_t where)
{
	char *s = make_output_option(words, levels, where);
	std::string r = s ? s : "(null)";
	free(s);
	return r;
}

// A file that cannot be opened reads as empty, so the caller's text checks fail instead of the
// test crashing.
static std::string
read_file(const char *path)
{
	std::string r;
	FILE *f = fopen(path, "r");
	if (!f)
		return r;
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof buf, f)) > 0)
		r.append(buf, n);
	fclose(f);
	return r;
}

// Levels and priorities are globals shared by every test. A leftover priority would make word_set
// ignore a later word of lower priority, so both are cleared on each side of a test.
class output_levels : public ::testing::Test {
protected:
	void SetUp() override { reset_output_levels(); }
	void TearDown() override { reset_output_levels(); }
};

TEST_F(output_levels, info_word_lists)
{
	const std::vector<short> all1(COUNT_INFO, 1), all3(COUNT_INFO, 3);
	struct {
		const char *text;
		std::vector<short> want;
	} cases[] = {
	    {"name2,progress0", levels_of(COUNT_INFO, {{INFO_NAME, 2}})},
	    {"NAME", levels_of(COUNT_INFO, {{INFO_NAME, 1}})},
	    {"Name1", levels_of(COUNT_INFO, {{INFO_NAME, 1}})},
	    {"all", all1},
	    {"ALL3", all3},
	    {"3", all3}, // digits only: every word
	    {",name2", [] {
		    // The empty item before the comma has neither name nor digits, so it sets every word
		    // to 1 before name2 raises one. The trailing comma in "name," has no such effect: the
		    // parser's loop ends at the NUL before forming another item.
		    std::vector<short> v(COUNT_INFO, 1);
		    v[INFO_NAME] = 2;
		    return v;
	    }()},
	    {"none,name", levels_of(COUNT_INFO, {{INFO_NAME, 1}})},
	    {"all,none", levels_of(COUNT_INFO, {})},
	    {"", levels_of(COUNT_INFO, {})},
	    {"stats3,misc9", levels_of(COUNT_INFO,
		{{INFO_STATS, 3}, {INFO_MISC, 4}})},
	    {"name99999999999999999999", levels_of(COUNT_INFO,
		{{INFO_NAME, 4}})},
	    {"name,", levels_of(COUNT_INFO, {{INFO_NAME, 1}})},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		// Without this, the cases would add up: "name99999999999999999999" would still see STATS
		// at 3 and MISC at 4 from the row before it.
		reset_output_levels();
		parse_output_words(info_words, info_levels, c.text,
		    OUT_PRIO_EXPLICIT);
		EXPECT_EQ(info_vec(), c.want);
	}
}

TEST_F(output_levels, debug_all9_caps_at_max_level)
{
	parse_output_words(debug_words, debug_levels, "all9",
	    OUT_PRIO_EXPLICIT);
	EXPECT_EQ(debug_vec(), std::vector<short>(COUNT_DEBUG, MAX_OUT_LEVEL));
}

TEST_F(output_levels, unknown_word_exits_with_syntax_error)
{
	// The exit happens in a child process, so the parent's levels stay untouched. "name" is
	// applied before "foo2" fails, and the message quotes the item with its digits.
	EXPECT_EXIT(parse_output_words(info_words, info_levels, "name,foo2",
			OUT_PRIO_EXPLICIT),
	    ::testing::ExitedWithCode(1), "Unknown --info item: \"foo2\"");
	EXPECT_EXIT(parse_output_words(debug_words, debug_levels, "nam",
			OUT_PRIO_EXPLICIT),
	    ::testing::ExitedWithCode(1), "Unknown --debug item: \"nam\"");
}

TEST_F(output_levels, verbosity_bundles)
{
	set_output_verbosity(1, OUT_PRIO_VERBOSE);
	EXPECT_EQ(info_vec(), levels_of(COUNT_INFO,
	    {{INFO_COPY, 1}, {INFO_DEL, 1}, {INFO_FLIST, 1}, {INFO_MISC, 1},
		{INFO_NAME, 1}, {INFO_STATS, 1}, {INFO_SYMSAFE, 1}}));
	EXPECT_EQ(debug_vec(), levels_of(COUNT_DEBUG, {}));

	reset_output_levels();
	set_output_verbosity(2, OUT_PRIO_VERBOSE);
	// Step 1 sets NAME to 1 and step 2 sets NAME2 at the same priority; word_set refuses only
	// lower priorities, so the later step wins.
	EXPECT_EQ(info_levels[INFO_NAME], 2);
	EXPECT_EQ(info_levels[INFO_MISC], 2);
	EXPECT_EQ(info_levels[INFO_BACKUP], 1);
	EXPECT_EQ(info_levels[INFO_PROGRESS], 0);
	EXPECT_EQ(debug_levels[DEBUG_BIND], 1);
	EXPECT_EQ(debug_levels[DEBUG_ACL], 0);

	// Beyond five steps nothing more is added.
	reset_output_levels();
	set_output_verbosity(9, OUT_PRIO_VERBOSE);
	std::vector<short> nine = debug_vec();
	reset_output_levels();
	set_output_verbosity(5, OUT_PRIO_VERBOSE);
	EXPECT_EQ(debug_vec(), nine);
	// DELTASUM climbs one level in each of steps 2 to 5, while CMD appears only in steps 2 and 4
	// and so ends at 2.
	EXPECT_EQ(debug_levels[DEBUG_DELTASUM], 4);
	EXPECT_EQ(debug_levels[DEBUG_FLIST], 4);
	EXPECT_EQ(debug_levels[DEBUG_CMD], 2);
	EXPECT_EQ(debug_levels[DEBUG_HASH], 1);
	EXPECT_EQ(debug_levels[DEBUG_IO], 0); // in no bundle
	EXPECT_EQ(debug_levels[DEBUG_SEND], 1);
}

TEST_F(output_levels, explicit_word_survives_later_verbosity)
{
	parse_output_words(info_words, info_levels, "name0", OUT_PRIO_EXPLICIT);
	// Both NAME from step 1 and NAME2 from step 2 are refused because the explicit word outranks
	// them; MISC has no explicit setting and follows the bundles to 2.
	set_output_verbosity(2, OUT_PRIO_VERBOSE);
	EXPECT_EQ(info_levels[INFO_NAME], 0);
	EXPECT_EQ(info_levels[INFO_MISC], 2);
	EXPECT_FALSE(INFO_GTE(NAME, 1));
}

TEST_F(output_levels, daemon_cap_of_one)
{
	parse_output_words(debug_words, debug_levels, "all4",
	    OUT_PRIO_EXPLICIT);
	parse_output_words(info_words, info_levels, "all4", OUT_PRIO_EXPLICIT);
	limit_output_verbosity(1);
	// Step 1 has no debug bundle, so every debug limit stays 0 and the cap silences the whole
	// table.
	EXPECT_EQ(debug_vec(), levels_of(COUNT_DEBUG, {}));
	EXPECT_EQ(info_vec(), levels_of(COUNT_INFO,
	    {{INFO_COPY, 1}, {INFO_DEL, 1}, {INFO_FLIST, 1}, {INFO_MISC, 1},
		{INFO_NAME, 1}, {INFO_STATS, 1}, {INFO_SYMSAFE, 1}}));
	// The capped words now carry the cap's priority.
	parse_output_words(info_words, info_levels, "name2", OUT_PRIO_EXPLICIT);
	EXPECT_EQ(info_levels[INFO_NAME], 1);
}

TEST_F(output_levels, cap_above_five_changes_nothing)
{
	parse_output_words(debug_words, debug_levels, "all4",
	    OUT_PRIO_EXPLICIT);
	// Six returns before any limit is built. A cap of 5 would still bite: IO is in no bundle and
	// would drop from 4 to 0. A cap of 0 runs no step, leaving every limit at 0.
	limit_output_verbosity(6);
	EXPECT_EQ(debug_vec(), std::vector<short>(COUNT_DEBUG, 4));
	limit_output_verbosity(0);
	EXPECT_EQ(debug_vec(), levels_of(COUNT_DEBUG, {}));
}

TEST_F(output_levels, negate_silences_and_restores)
{
	set_output_verbosity(2, OUT_PRIO_VERBOSE);
	std::vector<short> info = info_vec(), debug = debug_vec();
	negate_output_levels();
	EXPECT_FALSE(INFO_GTE(NAME, 1));
	EXPECT_FALSE(DEBUG_GTE(BIND, 1));
	EXPECT_EQ(info_levels[INFO_NAME], -2);
	negate_output_levels();
	EXPECT_EQ(info_vec(), info);
	EXPECT_EQ(debug_vec(), debug);
}

TEST_F(output_levels, server_option_text)
{
	// With this mask, "none,name2,misc,del3,copy4" leaves exactly five of nine info words at 0,
	// just enough for NONE. In the tie case, nine debug words at 2 come before nine at 1, and a
	// later level must exceed the count to replace the first.
	const uint8_t to_receiver = WHERE_SERVER | WHERE_RECEIVER;
	struct {
		const char *info, *debug; // explicit words
		int verbose;              // -v count applied after them
		uint8_t where;
		const char *want_info, *want_debug;
	} cases[] = {
	    // A client-only word says nothing to the server.
	    {"progress2", "", 0, to_receiver, "(null)", "(null)"},
	    {"", "del2,flist", 0, to_receiver, "(null)", "--debug=DEL2,FLIST"},
	    // Implied by -v: the server derives these itself.
	    {"", "", 2, to_receiver, "(null)", "(null)"},
	    {"name2", "", 1, to_receiver, "--info=NAME2", "(null)"},
	    {"all", "all2", 0, to_receiver, "--info=ALL", "--debug=ALL2"},
	    {"all,name0", "", 0, to_receiver, "--info=ALL,NAME0", "(null)"},
	    {"none", "", 0, to_receiver, "--info=NONE", "(null)"},
	    {"none,name2,misc,del3,copy4", "", 0, to_receiver,
		"--info=NONE,COPY4,DEL3,MISC,NAME2", "(null)"},
	    // Fewer than five words share a level: all listed.
	    {"", "send,hash2", 0, WHERE_SERVER | WHERE_SENDER, "(null)",
		"--debug=HASH2,SEND"},
	    // Equal counts: the level that reached the count first wins.
	    {"", "all2,fuzzy1,genr1,hash1,hlink1,iconv1,io1,own1,proto1,"
		 "recv1,time0", 0, to_receiver, "(null)",
		"--debug=ALL2,FUZZY,GENR,HASH,HLINK,ICONV,IO,OWN,PROTO,RECV,"
		"TIME0"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.info) + " / " + c.debug);
		reset_output_levels();
		parse_output_words(info_words, info_levels, c.info,
		    OUT_PRIO_EXPLICIT);
		parse_output_words(debug_words, debug_levels, c.debug,
		    OUT_PRIO_EXPLICIT);
		// Running this after the explicit words shows that they keep their priority. For "name2"
		// with one -v, NAME is sent, while the words left to the bundle are skipped, which also
		// rules out an ALL or NONE abbreviation.
		set_output_verbosity(c.verbose, OUT_PRIO_VERBOSE);
		EXPECT_EQ(take_option(info_words, info_levels, c.where),
		    c.want_info);
		EXPECT_EQ(take_option(debug_words, debug_levels, c.where),
		    c.want_debug);
	}
}

TEST_F(output_levels, word_table_index_mismatch_is_internal_error)
{
	// The changed index must stay in the child, since reset_output_levels does not restore flag.
	// The index check precedes the mask and priority tests, so it fires at row 3 whatever the
	// levels are.
	EXPECT_EXIT(
	    {
		    info_words[INFO_FLIST].flag = INFO_MISC;
		    (void)make_output_option(info_words, info_levels,
			WHERE_CLIENT);
	    },
	    ::testing::ExitedWithCode(4),
	    "dulvo: internal error on INFO_FLIST: 4 != 3");
}

// The listing goes to standard output and ends the program with code 0;
// the child writes it into a file that the parent then reads.
TEST_F(output_levels, help_listing)
{
	// mkstemp writes the chosen name into this array, so it cannot be a pointer to a literal. Only
	// the name is needed, hence the immediate close.
	char path[] = "/tmp/dulvo-help-XXXXXX";
	int fd = mkstemp(path);
	ASSERT_GE(fd, 0);
	close(fd);
	auto listing = [&](struct output_struct *words, const char *text) {
		// Redirecting inside the child leaves the parent's standard output alone, and status 99
		// tells a failed redirect from the expected 0. Mode "w" truncates, so the second listing
		// holds nothing from the first.
		EXPECT_EXIT(
		    {
			    if (!freopen(path, "w", stdout))
				    _exit(99);
			    parse_output_words(words, words == info_words
				? info_levels : debug_levels, text,
				OUT_PRIO_EXPLICIT);
		    },
		    ::testing::ExitedWithCode(0), "");
		return read_file(path);
	};

	std::string info = listing(info_words, "name,HELP");
	// Searching backwards from position 0 can match only at the very start, so this checks a
	// prefix.
	EXPECT_EQ(info.rfind("Use OPT or OPT1 for level 1 output, OPT2 for "
	    "level 2, etc.; OPT0 silences.\n\n", 0), 0u);
	EXPECT_NE(info.find("\nBACKUP     Mention files backed up\n"),
	    std::string::npos);
	EXPECT_NE(info.find("\nSYMSAFE    Mention symlinks that are unsafe\n"
	    "\nALL        Set all --info options (e.g. all4)\n"
	    "NONE       Silence all --info options (same as all0)\n"
	    "HELP       Output this help message\n"
	    "\nOptions added for each increase in verbose level:\n"
	    "1) COPY,DEL,FLIST,MISC,NAME,STATS,SYMSAFE\n"
	    "2) BACKUP,MISC2,MOUNT,NAME2,REMOVE,SKIP\n"), std::string::npos)
	    << info;
	// Info steps 3 to 5 are null, so make_output_option returns null and no line is printed.
	EXPECT_EQ(info.find("\n3) "), std::string::npos);

	std::string debug = listing(debug_words, "help");
	EXPECT_EQ(debug.find("\n1) "), std::string::npos);  // step 1: none
	// Words come out in table order, not bundle order: CONNECT precedes CMD here although the
	// bundle names CMD first. Levels are reset between steps, so each line shows only what that
	// step adds.
	EXPECT_NE(debug.find("\n2) BIND,CONNECT,CMD,DEL,DELTASUM,DUP,FILTER,"
	    "FLIST,ICONV\n3) ACL,BACKUP,CONNECT2,DEL2,DELTASUM2,EXIT,FILTER2,"
	    "FLIST2,FUZZY,GENR,OWN,RECV,SEND,TIME\n4) CMD2,DEL3,DELTASUM3,"
	    "EXIT2,FLIST3,ICONV2,OWN2,PROTO,TIME2\n5) CHDIR,DELTASUM4,FLIST4,"
	    "FUZZY2,HASH,HLINK\n"), std::string::npos) << debug;
	unlink(path);
}
