// Rule parsing, matching, per-directory rule files and the refusals of
// hostile rules.
#include "filter/exclude.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/base.h"
#include "lib/path.h"
#include "opts/options.h"
#include "startup/cleanup.h"
#include "startup/main.h"

namespace {

// Copy of one rule taken for comparison. The pattern is copied into a std::string, so a snapshot
// stays valid after clear_filter_list or send_rules has freed the rule it came from.
struct stored {
	std::string pattern;
	uint32_t flags;
	// The whole flag word is compared, so a case fails on an extra bit as well as on a missing
	// one. A new flag set by the parser therefore has to be added to the expected values.
	bool operator==(const stored &o) const
	{
		return pattern == o.pattern && flags == o.flags;
	}
};

// gtest finds this operator through the namespace of stored and uses it when a comparison fails.
// Flags appear in hex to be read against the RULE_ constants: "- *.o" under --delete-excluded
// prints as {"*.o", 0x10001}, RULE_SENDER_SIDE (1 << 16) plus RULE_WILD (1 << 0).
std::ostream &
operator<<(std::ostream &os, const stored &s)
{
	return os << "{\"" << s.pattern << "\", 0x" << std::hex << s.flags
		  << std::dec << "}";
}

// Follows head and next, so the result has the order in which check_filter tries the rules. Rules
// held in a dir-merge rule's own mergelist do not show up here; the tests see those through
// check_filter.
std::vector<stored>
rules_of(const filter_rule_list *l)
{
	std::vector<stored> v;
	for (const filter_rule *r = l->head; r != nullptr; r = r->next)
		v.push_back({r->pattern, r->rule_flags});
	return v;
}

// Process-wide settings the filter code reads, restored after each test so
// that the cases stay independent.
class filter : public testing::Test {
protected:
	void SetUp() override
	{
		// Built from pointer and length, so the saved text is exactly the part of curr_dir that
		// the length covers.
		saved_curr_dir = std::string(curr_dir, curr_dir_len);
		// mkdtemp writes the chosen name over the six X characters, so this has to be a writable
		// array and not a pointer to a literal.
		char tmpl[] = "/tmp/dulvo-filter-XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		tmp = tmpl;
	}
	void TearDown() override
	{
		// Popping comes before clearing: a pushed state undoes changes to the mergelists that
		// dir-merge rules own, and clear_filter_list frees those rules together with their lists.
		change_local_filter_dir(nullptr, 0, 0);
		clear_filter_list(&filter_list);
		clear_filter_list(&daemon_filter_list);
		// From here on, the values are the ones a test may assume at its start: a client on the
		// receiving side, protocol 31, no module and no deletion. A test that changes another
		// global has to put it back itself, as the debug report test does with am_starting_up.
		protocol_version = 31;
		am_sender = am_server = local_server = 0;
		delete_excluded = delete_mode = prune_empty_dirs = 0;
		cvs_exclude = sanitize_paths = eol_nulls = 0;
		module_id = -1;
		// Tests point module_dir into a local std::string, which is already destroyed when
		// TearDown runs, so the pointer must not survive into the next test.
		module_dir = nullptr;
		module_dirlen = 0;
		ignore_perishable = 0;
		io_error = 0;
		debug_levels[DEBUG_FILTER] = 0;
		set_curr_dir(saved_curr_dir);
		std::string cmd = "rm -rf '" + tmp + "'";
		ASSERT_EQ(system(cmd.c_str()), 0);
	}

	// Changes only the path the filter code takes as current; there is no chdir, so the process
	// still opens relative names where it was started. The length is taken from d and not from
	// what snprintf stored, so d has to fit into curr_dir.
	static void set_curr_dir(const std::string &d)
	{
		snprintf(curr_dir, sizeof curr_dir, "%s", d.c_str());
		curr_dir_len = static_cast<unsigned int>(d.size());
	}

	// Writes content to tmp/rel, creating its directories.
	std::string put(const std::string &rel, const std::string &content)
	{
		std::string path = tmp + "/" + rel;
		// The slash added after tmp guarantees that rfind finds one: "mod/sub/plain" gives
		// tmp/mod/sub, and a bare "rules" gives tmp itself, for which mkdir -p has nothing to do.
		std::string dir = path.substr(0, path.rfind('/'));
		std::string cmd = "mkdir -p '" + dir + "'";
		EXPECT_EQ(system(cmd.c_str()), 0);
		// Mode "w" replaces an earlier file of that name. The checks here are EXPECT and not
		// ASSERT because ASSERT can only return from a void function, hence the separate test for
		// a null stream.
		FILE *f = fopen(path.c_str(), "w");
		EXPECT_NE(f, nullptr);
		if (f != nullptr) {
			fputs(content.c_str(), f);
			fclose(f);
		}
		return path;
	}

	// Enters a directory as a walk would. change_local_filter_dir first pops to the given depth,
	// so pushing "y" at depth 1 after "sub" (1) and "sub/x" (2) drops both. The directory is
	// created when absent, which lets a test step into one that has no rule file.
	void push_dir(const std::string &rel, int depth)
	{
		std::string path = rel.empty() ? tmp : tmp + "/" + rel;
		std::string cmd = "mkdir -p '" + path + "'";
		ASSERT_EQ(system(cmd.c_str()), 0);
		change_local_filter_dir(path.c_str(),
		    static_cast<int>(path.size()), depth);
	}

	std::string tmp;
	std::string saved_curr_dir;
};

// rule_template fills one static rule, so the template is requested anew for each call; a pointer
// kept from an earlier call would show the flags of the latest one.
void
parse(const char *text, uint32_t tflags = 0, int xflags = 0,
    filter_rule_list *l = &filter_list)
{
	parse_filter_str(l, text, rule_template(tflags), xflags);
}

// The modifiers that "C" implies in ":C" and "-C": bare words as patterns, split at blanks, not
// handed down to subdirectories.
constexpr uint32_t CVS_BITS = RULE_CVS_IGNORE | RULE_NO_PREFIXES |
    RULE_NO_INHERIT | RULE_WORD_SPLIT;
// Flags of a dir-merge rule straight after parsing. RULE_FINISH_SETUP stays set until the rule is
// first used for a directory, so a list compared after a push has to be expected without it.
constexpr uint32_t DIR_MERGE = RULE_MERGE_FILE | RULE_PERDIR_MERGE |
    RULE_FINISH_SETUP;

// One run of the parser: the texts share flags and list, and want is the complete list afterwards,
// in order. An empty want therefore asserts that nothing is left, as after "- a" followed by "!".
struct parse_case {
	std::vector<const char *> texts; // parsed in turn into filter_list
	uint32_t tflags;
	int xflags;
	int del_excluded;
	std::vector<stored> want;
};

TEST_F(filter, parse_table)
{
	// These two strings sit on either side of the length limit, which counts the pattern without
	// its "- " prefix: 1024 bytes are dropped with a message, 1023 are kept. The case table holds
	// plain pointers into them, so they have to outlive it.
	static const std::string over = "- " + std::string(1024, 'a');
	static const std::string fits = "- " + std::string(1023, 'a');
	const parse_case cases[] = {
	    {{"- *.o"}, 0, 0, 0, {{"*.o", RULE_WILD}}},
	    {{"exclude *.o"}, 0, 0, 0, {{"*.o", RULE_WILD}}},
	    {{"exclude_*.o"}, 0, 0, 0, {{"*.o", RULE_WILD}}},
	    {{"-_x"}, 0, 0, 0, {{"x", 0}}},
	    {{"exclude,/ x"}, 0, 0, 0, {{"x", RULE_ABS_PATH}}},
	    {{"-, x"}, 0, 0, 0, {{"x", 0}}},
	    {{"+ foo"}, 0, 0, 0, {{"foo", RULE_INCLUDE}}},
	    {{"include foo"}, 0, 0, 0, {{"foo", RULE_INCLUDE}}},
	    {{"+/ /etc"}, 0, 0, 0, {{"/etc", RULE_INCLUDE | RULE_ABS_PATH}}},
	    {{"- foo/"}, 0, 0, 0, {{"foo", RULE_DIRECTORY}}},
	    {{"- /"}, 0, 0, 0, {{"/", 0}}},
	    {{"- a b "}, 0, 0, 0, {{"a b ", 0}}},
	    {{"-! *.c"}, 0, 0, 0, {{"*.c", RULE_NEGATE | RULE_WILD}}},
	    {{"H *.tmp"}, 0, 0, 0, {{"*.tmp", RULE_SENDER_SIDE | RULE_WILD}}},
	    {{"hide *.tmp"}, 0, 0, 0,
		{{"*.tmp", RULE_SENDER_SIDE | RULE_WILD}}},
	    {{"S x"}, 0, 0, 0, {{"x", RULE_SENDER_SIDE | RULE_INCLUDE}}},
	    {{"show x"}, 0, 0, 0, {{"x", RULE_SENDER_SIDE | RULE_INCLUDE}}},
	    {{"P x"}, 0, 0, 0, {{"x", RULE_RECEIVER_SIDE}}},
	    {{"protect x"}, 0, 0, 0, {{"x", RULE_RECEIVER_SIDE}}},
	    {{"R x"}, 0, 0, 0, {{"x", RULE_RECEIVER_SIDE | RULE_INCLUDE}}},
	    {{"risk x"}, 0, 0, 0, {{"x", RULE_RECEIVER_SIDE | RULE_INCLUDE}}},
	    {{"-s x"}, 0, 0, 0, {{"x", RULE_SENDER_SIDE}}},
	    {{"-r x"}, 0, 0, 0, {{"x", RULE_RECEIVER_SIDE}}},
	    {{"+sr x"}, 0, 0, 0, {{"x", RULES_SIDES | RULE_INCLUDE}}},
	    {{"-p x"}, 0, 0, 0, {{"x", RULE_PERISHABLE}}},
	    {{"- a/**/b"}, 0, 0, 0, {{"a/**/b", RULE_WILD | RULE_WILD2}}},
	    {{"- **/b"}, 0, 0, 0,
		{{"**/b", RULE_WILD | RULE_WILD2 | RULE_WILD2_PREFIX}}},
	    {{"- a/***"}, 0, 0, 0,
		{{"a/***", RULE_WILD | RULE_WILD2 | RULE_WILD3_SUFFIX}}},
	    {{"- [ab]"}, 0, 0, 0, {{"[ab]", RULE_WILD}}},
	    {{"- a?"}, 0, 0, 0, {{"a?", RULE_WILD}}},
	    // The first rule of a list comes first; "!" empties the list.
	    {{"- a", "+ b"}, 0, 0, 0, {{"a", 0}, {"b", RULE_INCLUDE}}},
	    {{"- a", "!", "+ b"}, 0, 0, 0, {{"b", RULE_INCLUDE}}},
	    {{"- a", "clear", "- c"}, 0, 0, 0, {{"c", 0}}},
	    // Word splitting: one rule per word after the name.
	    {{"- a + b   - c"}, RULE_WORD_SPLIT, 0, 0,
		{{"a", 0}, {"b", RULE_INCLUDE}, {"c", 0}}},
	    {{"a b"}, RULE_NO_PREFIXES | RULE_WORD_SPLIT, 0, 0,
		{{"a", 0}, {"b", 0}}},
	    {{"a b"}, RULE_NO_PREFIXES | RULE_WORD_SPLIT | RULE_INCLUDE, 0, 0,
		{{"a", RULE_INCLUDE}, {"b", RULE_INCLUDE}}},
	    {{"- a"}, RULE_NO_PREFIXES, 0, 0, {{"- a", 0}}},
	    {{"a ! b !c"}, CVS_BITS, 0, 0, {{"b", 0}, {"!c", 0}}},
	    {{"a ! b"}, RULE_NO_PREFIXES | RULE_WORD_SPLIT, 0, 0,
		{{"a", 0}, {"!", 0}, {"b", 0}}},
	    // The template's side goes to every rule of a sided merge file.
	    {{"- a"}, RULE_SENDER_SIDE, 0, 0, {{"a", RULE_SENDER_SIDE}}},
	    {{"a"}, RULE_NO_PREFIXES | RULE_RECEIVER_SIDE, 0, 0,
		{{"a", RULE_RECEIVER_SIDE}}},
	    // Old prefixes: only "- ", "+ " and "!".
	    {{"- foo"}, 0, PARSE_OLD_PREFIXES, 0, {{"foo", 0}}},
	    {{"+ foo"}, 0, PARSE_OLD_PREFIXES, 0, {{"foo", RULE_INCLUDE}}},
	    {{"foo"}, 0, PARSE_OLD_PREFIXES, 0, {{"foo", 0}}},
	    {{"foo"}, RULE_INCLUDE, PARSE_OLD_PREFIXES, 0,
		{{"foo", RULE_INCLUDE}}},
	    {{"- foo"}, RULE_INCLUDE, PARSE_OLD_PREFIXES, 0, {{"foo", 0}}},
	    {{"-foo"}, 0, PARSE_OLD_PREFIXES, 0, {{"-foo", 0}}},
	    {{"H foo"}, 0, PARSE_OLD_PREFIXES, 0, {{"H foo", 0}}},
	    {{"!x"}, 0, PARSE_OLD_PREFIXES, 0, {{"!x", 0}}},
	    {{"- !"}, 0, PARSE_OLD_PREFIXES, 0, {{"!", 0}}},
	    {{"- a", "!"}, 0, PARSE_OLD_PREFIXES, 0, {}},
	    // --delete-excluded: plain rules only hide.
	    {{"- *.o"}, 0, 0, 1, {{"*.o", RULE_SENDER_SIDE | RULE_WILD}}},
	    {{"+ x"}, 0, 0, 1, {{"x", RULE_SENDER_SIDE | RULE_INCLUDE}}},
	    {{"P x"}, 0, 0, 1, {{"x", RULE_RECEIVER_SIDE}}},
	    {{"-r x"}, 0, 0, 1, {{"x", RULE_RECEIVER_SIDE}}},
	    {{": .f"}, 0, 0, 1, {{".f", DIR_MERGE}}},
	    // Daemon forms.
	    {{"- foo/"}, 0, PARSE_DIR_TO_WILD3, 0,
		{{"foo/***", RULE_WILD | RULE_WILD2 | RULE_WILD3_SUFFIX}}},
	    {{"+ foo/"}, 0, PARSE_DIR_TO_WILD3, 0,
		{{"foo", RULE_INCLUDE | RULE_DIRECTORY}}},
	    {{"- a/b"}, 0, PARSE_ABS_IF_SLASH, 0, {{"a/b", RULE_ABS_PATH}}},
	    {{"- ab"}, 0, PARSE_ABS_IF_SLASH, 0, {{"ab", 0}}},
	    {{"- a/b"}, 0, PARSE_ANCHORED_TO_ABS, 0, {{"a/b", 0}}},
	    // Merge rules.
	    {{": .f"}, 0, 0, 0, {{".f", DIR_MERGE}}},
	    {{"dir-merge .f"}, 0, 0, 0, {{".f", DIR_MERGE}}},
	    {{":n- .ignore"}, 0, 0, 0,
		{{".ignore", DIR_MERGE | RULE_NO_INHERIT | RULE_NO_PREFIXES}}},
	    {{":+w .inc"}, 0, 0, 0,
		{{".inc", DIR_MERGE | RULE_NO_PREFIXES | RULE_INCLUDE |
		    RULE_WORD_SPLIT}}},
	    {{":s .f"}, 0, 0, 0, {{".f", DIR_MERGE | RULE_SENDER_SIDE}}},
	    {{":e .f"}, 0, 0, 0, {{".f", 0}, {".f", DIR_MERGE}}},
	    {{":e sub/.f"}, 0, 0, 0, {{".f", 0}, {"sub/.f", DIR_MERGE}}},
	    {{":C"}, 0, 0, 0, {{".cvsignore", DIR_MERGE | CVS_BITS}}},
	    {{"dir-merge,C"}, 0, 0, 0, {{".cvsignore", DIR_MERGE | CVS_BITS}}},
	    // A second dir-merge rule for the same base name is ignored.
	    {{": .f", ": sub/.f", "- x"}, 0, 0, 0,
		{{".f", DIR_MERGE}, {"x", 0}}},
	    // Too long for a path: dropped, the run goes on.
	    {{over.c_str(), "- b"}, 0, 0, 0, {{"b", 0}}},
	    {{fits.c_str()}, 0, 0, 0, {{fits.substr(2), 0}}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "first text '" << c.texts[0]
		    << "' tflags 0x" << std::hex << c.tflags << " xflags 0x"
		    << c.xflags);
		// Has to be set before parsing, because the parser itself turns a plain rule into a
		// sender-side one under --delete-excluded. Rules that already name a side, and dir-merge
		// rules such as ": .f", keep their flags.
		delete_excluded = c.del_excluded;
		for (const char *t : c.texts)
			parse(t, c.tflags, c.xflags);
		EXPECT_EQ(rules_of(&filter_list), c.want);
		// All cases share filter_list; without this a case would be compared with the rules of the
		// ones before it as well.
		clear_filter_list(&filter_list);
		delete_excluded = 0;
	}
}

// Covers the three sources of the ignore list: the built-in patterns, .cvsignore in the home
// directory and the CVSIGNORE variable. They are matched through the one "-C" rule in filter_list.
TEST_F(filter, cvs_rule_loads_the_ignore_list_once)
{
	put("home/.cvsignore", "from-home\n");
	setenv("HOME", (tmp + "/home").c_str(), 1);
	// The second word starts with "!" but is a pattern, since in an ignore list only a "!"
	// standing alone clears. The lookup of "!-no" below depends on that.
	setenv("CVSIGNORE", "from-env !-no", 1);
	parse("-C");
	// filter_list gains one rule whatever the number of loaded patterns; those go into
	// cvs_filter_list, which is also where send_rules takes them from when it meets such a rule.
	EXPECT_EQ(rules_of(&filter_list),
	    (std::vector<stored>{{"", CVS_BITS}}));
	// The ignore list is consulted where the "-C" rule stands.
	struct {
		const char *name;
		int is_dir, want;
	} cases[] = {
	    {"core", 0, -1},        {"sub/foo.o", 0, -1},
	    {"x.orig", 0, -1},      {".git", 1, -1},
	    {".git", 0, 0},         {"#x", 0, -1},
	    {"from-home", 0, -1},   {"from-env", 0, -1},
	    {"main.c", 0, 0},       {"!-no", 0, -1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(check_filter(&filter_list, LOG_INFO, c.name,
		    c.is_dir), c.want);
	}
	// From protocol 30 the defaults are perishable (they must not stop
	// a directory's deletion).
	ignore_perishable = 1;
	// With perishable rules skipped, "core" has no other rule to match and gives 0. Words from the
	// environment do not carry the perishable bit, so "from-env" is still excluded.
	EXPECT_EQ(check_filter(&filter_list, LOG_INFO, "core", 0), 0);
	EXPECT_EQ(check_filter(&filter_list, LOG_INFO, "from-env", 0), -1);
	// The environment outlives the fixture, and a later test that loads the ignore list would
	// otherwise pick up these words.
	unsetenv("CVSIGNORE");
}

// The rules are parsed in turn into one list and then name is looked up once. want is
// check_filter's result: 1 included, -1 excluded, 0 when no rule applied, which is not the same as
// an inclusion.
struct match_case {
	std::vector<const char *> rules;
	int xflags;
	const char *name;
	int is_dir;
	int want;
};

TEST_F(filter, match_table)
{
	// A pattern without a slash is compared with the last component: "foo" matches "a/b/foo" but
	// not "foo/a". With a slash it must match whole trailing components, so "a/b" takes "x/a/b"
	// and not "xa/b", and a leading slash ties it to the root. "**" brings in the full path:
	// "a**b" matches "d/a/b", where "a*b" sees only "b". A negated rule applies where its pattern
	// fails, so "-! foo/" excludes even a file named "bar".
	const match_case cases[] = {
	    {{"- foo/"}, 0, "foo", 1, -1},
	    {{"- foo/"}, 0, "foo", 0, 0},
	    {{"- foo/"}, 0, "a/foo", 1, -1},
	    {{"- foo/"}, PARSE_DIR_TO_WILD3, "foo", 1, -1},
	    {{"- foo/"}, PARSE_DIR_TO_WILD3, "foo/bar", 0, -1},
	    {{"- foo/"}, PARSE_DIR_TO_WILD3, "x/foo/bar", 0, -1},
	    {{"- foo/"}, PARSE_DIR_TO_WILD3, "foo", 0, 0},
	    {{"- /foo"}, 0, "foo", 0, -1},
	    {{"- /foo"}, 0, "/foo", 0, -1},
	    {{"- /foo"}, 0, "a/foo", 0, 0},
	    {{"- foo"}, 0, "foo", 0, -1},
	    {{"- foo"}, 0, "a/b/foo", 1, -1},
	    {{"- foo"}, 0, "afoo", 0, 0},
	    {{"- foo"}, 0, "foo/a", 0, 0},
	    {{"- a/b"}, 0, "a/b", 0, -1},
	    {{"- a/b"}, 0, "x/a/b", 0, -1},
	    {{"- a/b"}, 0, "xa/b", 0, 0},
	    {{"- a/b"}, 0, "a/b/c", 0, 0},
	    {{"- a/*.c"}, 0, "x/a/y.c", 0, -1},
	    {{"- a/*.c"}, 0, "a/b/y.c", 0, 0},
	    {{"- /a/*.c"}, 0, "a/x.c", 0, -1},
	    {{"- /a/*.c"}, 0, "b/a/x.c", 0, 0},
	    {{"+ */", "+ *.c", "- *"}, 0, "dir", 1, 1},
	    {{"+ */", "+ *.c", "- *"}, 0, "x.c", 0, 1},
	    {{"+ */", "+ *.c", "- *"}, 0, "d/x.c", 0, 1},
	    {{"+ */", "+ *.c", "- *"}, 0, "x.h", 0, -1},
	    {{"+ */", "+ *.c", "- *"}, 0, "d/x.h", 0, -1},
	    {{"+ foo", "- foo"}, 0, "foo", 0, 1},
	    {{"- foo", "+ foo"}, 0, "foo", 0, -1},
	    {{"-! *.c"}, 0, "x.c", 0, 0},
	    {{"-! *.c"}, 0, "x.h", 0, -1},
	    {{"-! *.c"}, 0, "d/x.h", 0, -1},
	    {{"-! foo/"}, 0, "bar", 0, -1},
	    {{"-! foo/"}, 0, "foo", 1, 0},
	    {{"-! foo/"}, 0, "bar", 1, -1},
	    {{"- *.o"}, 0, "a/b.o", 0, -1},
	    {{"- *"}, 0, "", 0, 0},
	    {{"-! x"}, 0, "", 0, 0},
	    {{"-! x"}, 0, "/", 0, 0},
	    {{"- **/tmp"}, 0, "tmp", 1, -1},
	    {{"- **/tmp"}, 0, "a/b/tmp", 1, -1},
	    {{"- **/tmp"}, 0, "atmp", 1, 0},
	    {{"- a/**/z"}, 0, "a/b/c/z", 0, -1},
	    {{"- a/**/z"}, 0, "x/a/b/z", 0, -1},
	    {{"- a/**/z"}, 0, "a/z", 0, 0},
	    {{"- /a/**/z"}, 0, "x/a/b/z", 0, 0},
	    {{"- dir/***"}, 0, "dir", 1, -1},
	    {{"- dir/***"}, 0, "dir/x/y", 0, -1},
	    {{"- dir/***"}, 0, "dir", 0, 0},
	    {{"- dir/***"}, 0, "sub/dir", 1, -1},
	    {{"- **"}, 0, "any/thing", 0, -1},
	    {{"- [ab]*"}, 0, "apple", 0, -1},
	    {{"- [ab]*"}, 0, "cherry", 0, 0},
	    {{"- sub/"}, 0, "top/sub", 1, -1},
	    {{"P *"}, 0, "x", 0, -1},
	    {{"R *"}, 0, "x", 0, 1},
	    {{"+ a*b"}, 0, "d/a/b", 0, 0},
	    {{"+ a**b"}, 0, "d/a/b", 0, 1},
	    {{"- x", "!", "- y"}, 0, "x", 0, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "first rule '" << c.rules[0]
		    << "' (" << c.rules.size() << ") name '" << c.name
		    << "' dir " << c.is_dir);
		for (const char *r : c.rules)
			parse(r, 0, c.xflags);
		EXPECT_EQ(check_filter(&filter_list, LOG_INFO, c.name,
		    c.is_dir), c.want);
		clear_filter_list(&filter_list);
	}
}

// The same name is looked up before and after the switch. While it is on, "-p *.o" is passed over,
// and since "*.tmp" does not match "a.o" the result falls to 0; the rule without the modifier goes
// on excluding.
TEST_F(filter, perishable_rules_skipped_while_deleting)
{
	parse("-p *.o");
	parse("- *.tmp");
	EXPECT_EQ(check_filter(&filter_list, LOG_INFO, "a.o", 0), -1);
	ignore_perishable = 1;
	EXPECT_EQ(check_filter(&filter_list, LOG_INFO, "a.o", 0), 0);
	EXPECT_EQ(check_filter(&filter_list, LOG_INFO, "a.tmp", 0), -1);
}

// Absolute rules are matched against the current directory plus the name.
TEST_F(filter, absolute_rules_use_the_current_directory)
{
	set_curr_dir("/home/u/src");
	parse("-/ /home/u/src/x");
	parse("-/ /home/*/src/w*");
	parse("+/ /etc");
	struct {
		const char *name;
		int want;
	} cases[] = {
	    {"x", -1}, {"y", 0}, {"sub/x", 0}, {"wild", -1}, {"etc", 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(check_filter(&filter_list, LOG_INFO, c.name, 0),
		    c.want);
	}
	// A name with a leading "/" is already relative to the root.
	EXPECT_EQ(check_filter(&filter_list, LOG_INFO, "/etc", 0), 1);
}

// One rule goes into each list so that the level alone decides. FILTER_DAEMON_ONLY sees "daemon"
// but not "user", FILTER_ALL sees both, and a name that no rule matches is not excluded at the
// highest level either.
TEST_F(filter, name_is_excluded_by_level)
{
	parse("- user", 0, 0);
	parse("- daemon", 0, 0, &daemon_filter_list);
	EXPECT_FALSE(name_is_excluded("user", 0, FILTER_NONE));
	EXPECT_FALSE(name_is_excluded("daemon", 0, FILTER_NONE));
	EXPECT_FALSE(name_is_excluded("user", 0, FILTER_DAEMON_ONLY));
	EXPECT_TRUE(name_is_excluded("daemon", 0, FILTER_DAEMON_ONLY));
	EXPECT_TRUE(name_is_excluded("user", 0, FILTER_ALL));
	EXPECT_TRUE(name_is_excluded("daemon", 0, FILTER_ALL));
	EXPECT_FALSE(name_is_excluded("other", 1, FILTER_ALL));
}

// The wording depends on the role: on a sender an excluded name is hidden and an included one
// shown, otherwise they are protected and risked. The directory rule is stored as "keep", yet the
// report prints "keep/", the slash being added back from RULE_DIRECTORY.
TEST_F(filter, debug_report_names_action_and_list)
{
	debug_levels[DEBUG_FILTER] = 1;
	parse("- *.o");
	parse("+ keep/");
	testing::internal::CaptureStdout();
	EXPECT_EQ(check_filter(&filter_list, LOG_INFO, "a.o", 0), -1);
	EXPECT_EQ(check_filter(&filter_list, LOG_INFO, "keep", 1), 1);
	std::string out = testing::internal::GetCapturedStdout();
	// The role here is "client": not a sending role's words.
	EXPECT_EQ(out,
	    "[client] protecting file a.o because of pattern *.o\n"
	    "[client] risking directory keep because of pattern keep/\n");
	am_sender = 1;
	// Changed together with am_sender for the second report, whose tag is then [sender] and no
	// longer [client]. TearDown does not restore this flag, so it is set back below, before the
	// comparison.
	am_starting_up = 0;
	testing::internal::CaptureStdout();
	EXPECT_EQ(check_filter(&filter_list, LOG_INFO, "a.o", 0), -1);
	EXPECT_EQ(check_filter(&filter_list, LOG_INFO, "keep", 1), 1);
	out = testing::internal::GetCapturedStdout();
	am_starting_up = 1;
	EXPECT_EQ(out,
	    "[sender] hiding file a.o because of pattern *.o\n"
	    "[sender] showing directory keep because of pattern keep/\n");
}

// An empty want and a null want differ: the first says that the bare pattern means the same to
// that peer, the second that no prefix can express the rule, at which send_rules ends the program.
struct prefix_case {
	const char *rule;
	int protocol;
	int sender;
	const char *want; // nullptr: cannot be sent
};

// A peer at protocol 28 reads a bare pattern as an exclusion, so "- x" needs no prefix. "- - x"
// has the pattern "- x", which sent bare would be read as a rule excluding "x", so it keeps its "-
// ". The perishable modifier at protocol 29 is dropped when the receiver sends the rule but
// refused when the sender does.
TEST_F(filter, prefixes_for_each_protocol)
{
	const prefix_case cases[] = {
	    {"- x", 31, 0, "- "},
	    {"- x", 28, 0, ""},
	    {"- - x", 28, 0, "- "},
	    {"- + x", 28, 0, "- "},
	    {"- !", 28, 0, "- "},
	    {"+ x", 28, 0, "+ "},
	    {": .f", 29, 0, ": "},
	    {": .f", 28, 0, nullptr},
	    {"-! x", 31, 0, "-! "},
	    {"-! x", 28, 0, nullptr},
	    {"-/ x", 31, 0, "-/ "},
	    {":n- .i", 31, 0, ":n- "},
	    {":+w .i", 31, 0, ":w+ "},
	    {":e .i", 31, 0, "- "}, // the exclude-self rule comes first
	    {":C", 31, 0, ":C "},
	    {"-C", 31, 0, "-C "},
	    {"-p x", 30, 0, "-p "},
	    {"-p x", 29, 1, nullptr},
	    {"-p x", 29, 0, "- "},
	    {"-s x", 29, 0, "-s "},
	    {"-r x", 29, 1, "-r "},
	    {"H x", 28, 0, ""},
	    {"-sr x", 30, 0, "-sr "},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "rule '" << c.rule
		    << "' protocol " << c.protocol << " sender " << c.sender);
		parse(c.rule);
		// The protocol is handed over in this struct and protocol_version is left alone, so the
		// rules are parsed alike in all cases and only the prefix varies.
		const struct proto pr = {.protocol = c.protocol};
		const struct rule_prefix_opts xfer = {&pr, c.sender != 0,
		    false};
		// Only the first rule is examined. That is why ":e .i" is expected to give "- ": the
		// exclusion of the merge file itself comes before the dir-merge rule.
		const filter_rule *r = filter_list.head;
		ASSERT_NE(r, nullptr);
		// A length no expected prefix has, so a call that returned text without setting the length
		// would be noticed.
		unsigned int plen = 99;
		const char *p = get_rule_prefix(r, r->pattern, &xfer, &plen);
		if (c.want == nullptr)
			EXPECT_EQ(p, nullptr);
		else {
			// ASSERT, because building a std::string from a null pointer in the next statement is
			// undefined.
			ASSERT_NE(p, nullptr);
			EXPECT_EQ(std::string(p), c.want);
			EXPECT_EQ(plen, strlen(c.want));
		}
		clear_filter_list(&filter_list);
	}
}

// The message is a regular expression searched for within the output, so a case may give just the
// telling part; characters such as "+" need escaping.
struct error_case {
	const char *text;
	uint32_t tflags;
	int xflags;
	const char *message; // a regular expression
	int code;
};

TEST_F(filter, syntax_errors_exit)
{
	// Positions count from 0 at the start of the rule: in "H,s x" the comma is 1 and the rejected
	// "s" is 2. In word-split text the count restarts with each rule, so "- a\t-q b" reports
	// position 1 of "-q b" and not an offset into the whole text.
	const error_case cases[] = {
	    {"x foo", 0, 0, "Unknown filter rule: `x foo'", RERR_SYNTAX},
	    {"sx foo", 0, 0, "Unknown filter rule: `sx foo'", RERR_SYNTAX},
	    {"excludes x", 0, 0, "Unknown filter rule: `excludes x'",
		RERR_SYNTAX},
	    {"-z foo", 0, 0,
		"invalid modifier 'z' at position 1 in filter rule: -z foo",
		RERR_SYNTAX},
	    {"H,s x", 0, 0,
		"invalid modifier 's' at position 2 in filter rule: H,s x",
		RERR_SYNTAX},
	    {"HC x", 0, 0, "invalid modifier 'C' at position 1", RERR_SYNTAX},
	    {"-n x", 0, 0, "invalid modifier 'n' at position 1", RERR_SYNTAX},
	    {"-w x", 0, 0, "invalid modifier 'w' at position 1", RERR_SYNTAX},
	    {".! x", 0, 0, "invalid modifier '!' at position 1", RERR_SYNTAX},
	    {":+- x", 0, 0, "invalid modifier '-' at position 2", RERR_SYNTAX},
	    {":-C x", 0, 0, "invalid modifier 'C' at position 2", RERR_SYNTAX},
	    {"- a\t-q b", RULE_WORD_SPLIT, 0, "invalid modifier 'q' at "
		"position 1 in filter rule: -q b", RERR_SYNTAX},
	    {"! x", 0, 0, "'!' rule has trailing characters: ! x",
		RERR_SYNTAX},
	    {"!x", 0, 0, "'!' rule has trailing characters: !x", RERR_SYNTAX},
	    {"-", 0, 0, "unexpected end of filter rule: -", RERR_SYNTAX},
	    {"+ ", 0, 0, "unexpected end of filter rule: \\+ ", RERR_SYNTAX},
	    {"- ", 0, PARSE_OLD_PREFIXES, "unexpected end of filter rule: - ",
		RERR_SYNTAX},
	    {"-s x", RULE_SENDER_SIDE, 0, "specified-side merge file "
		"contains specified-side filter: -s x", RERR_SYNTAX},
	    {"P x", RULE_RECEIVER_SIDE, 0, "specified-side merge file "
		"contains specified-side filter: P x", RERR_SYNTAX},
	    {". /nonexistent/rules", 0, 0, "failed to open exclude file "
		"/nonexistent/rules: No such file or directory", RERR_FILEIO},
	    {".+ /nonexistent/rules", 0, 0, "failed to open include file",
		RERR_FILEIO},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		// EXPECT_EXIT runs the statement in a child process. The exit happens there, and so does
		// any change to filter_list, which is why the parent's list is still empty at the end.
		EXPECT_EXIT(parse(c.text, c.tflags, c.xflags),
		    testing::ExitedWithCode(c.code), c.message);
		// The checker finds the same syntax errors without exiting.
		char err[512] = "";
		int merges;
		int n = filter_rule_syntax(c.text, rule_template(c.tflags),
		    c.xflags, err, sizeof err, &merges);
		// The cases with the file error code are merge rules whose file does not exist. The
		// checker opens no file, so for it they are valid: one rule, which is also one merge rule.
		if (c.code == RERR_SYNTAX) {
			EXPECT_EQ(n, -1);
			EXPECT_TRUE(testing::internal::RE::PartialMatch(err,
			    c.message)) << err;
		} else {
			EXPECT_EQ(n, 1);
			EXPECT_EQ(merges, 1);
		}
	}
	int merges;
	// Split into words this is three rules, ". a", "- b" and ": c". Only the first counts as a
	// merge, since a dir-merge file is read during the walk and not while parsing. With no error
	// expected, a null buffer of size 0 is enough.
	EXPECT_EQ(filter_rule_syntax(". a - b : c", rule_template(
	    RULE_WORD_SPLIT), 0, nullptr, 0, &merges), 3);
	EXPECT_EQ(merges, 1);
	EXPECT_EQ(filter_list.head, nullptr); // nothing was added
}

TEST_F(filter, rule_files_lines_comments_and_limits)
{
	// With its "- " this line has 5122 bytes, over MAX_RULE_LINE (5119). It must be discarded as a
	// whole: had its end been taken as a new line, a rule of z characters would appear in the
	// list.
	std::string long_line(5120, 'z');
	// The carriage return ends "+ b" just as a newline would, the empty line adds nothing, and the
	// last rule counts although no newline follows it. "c d" stays one rule because the template
	// does not split words.
	std::string f = put("rules", "- a\n; comment\n# comment\n\n+ b\r"
	    "- c d\n- " + long_line + "\n- e");
	testing::internal::CaptureStderr();
	parse_filter_file(&filter_list, f.c_str(), rule_template(0), 0);
	std::string err = testing::internal::GetCapturedStderr();
	EXPECT_EQ(rules_of(&filter_list), (std::vector<stored>{{"a", 0},
	    {"b", RULE_INCLUDE}, {"c d", 0}, {"e", 0}}));
	EXPECT_NE(err.find("discarding over-long filter: - zzz"),
	    std::string::npos);
	clear_filter_list(&filter_list);

	// A word-split file has no comments; a NUL-separated one keeps
	// newlines inside a rule.
	std::string w = put("words", "a  b\n#c\t;d");
	// Without prefixes each word is a pattern as it stands, and blanks, tabs and newlines all
	// separate. "#c" and ";d" would have been comment lines in a file read line by line.
	parse_filter_file(&filter_list, w.c_str(),
	    rule_template(RULE_NO_PREFIXES | RULE_WORD_SPLIT), 0);
	EXPECT_EQ(rules_of(&filter_list), (std::vector<stored>{{"a", 0},
	    {"b", 0}, {"#c", 0}, {";d", 0}}));
	clear_filter_list(&filter_list);

	std::string z = tmp + "/nul";
	// Written directly because put uses fputs, which would stop at the first NUL. The count of 10
	// covers "- a\nb" and "+ c", each with its NUL, and leaves out the one that ends the literal.
	FILE *fp = fopen(z.c_str(), "w");
	ASSERT_NE(fp, nullptr);
	fwrite("- a\nb\0+ c\0", 1, 10, fp);
	fclose(fp);
	eol_nulls = 1;
	parse_filter_file(&filter_list, z.c_str(), rule_template(0), 0);
	EXPECT_EQ(rules_of(&filter_list), (std::vector<stored>{
	    {"a\nb", 0}, {"c", RULE_INCLUDE}}));
	clear_filter_list(&filter_list);
	// Reset at once, since the newline-separated file "m" read further down would otherwise be
	// taken as a single rule.
	eol_nulls = 0;

	// A missing file is silent without the fatal flag.
	parse_filter_file(&filter_list, (tmp + "/none").c_str(),
	    rule_template(0), 0);
	EXPECT_EQ(filter_list.head, nullptr);

	// A merge rule reads its file in place, with its own template.
	std::string m = put("m", "x\ny\n");
	parse("- first");
	// The "+" modifier makes the lines of the file plain patterns to include, so "x" and "y"
	// arrive with RULE_INCLUDE. They land between "first" and "last", at the place where the merge
	// rule stood.
	parse((".+ " + m).c_str());
	parse("- last");
	EXPECT_EQ(rules_of(&filter_list), (std::vector<stored>{
	    {"first", 0}, {"x", RULE_INCLUDE}, {"y", RULE_INCLUDE},
	    {"last", 0}}));
}

TEST_F(filter, merge_file_cycle_is_refused)
{
	std::string a = tmp + "/a";
	// The file names itself, so each reading starts another one and only the nesting limit ends
	// it, here with exit code 1 in the child process.
	put("a", ". " + a + "\n");
	EXPECT_EXIT(parse((". " + a).c_str()), testing::ExitedWithCode(1),
	    "merge files nested too deeply");
}

// ---- per-directory rule files ---------------------------------------------

TEST_F(filter, dir_merge_rules_go_first_and_are_inherited)
{
	// "/top-only" is anchored to the directory holding the file, so it excludes the name in tmp
	// and not "sub/top-only". "*.o" has no anchor and goes on applying below.
	put(".dulvo-filter", "- *.o\n- /top-only\n");
	put("sub/.dulvo-filter", "+ special.o\n");
	put("sub/deep/x/.dulvo-filter", "- secret\n");
	set_curr_dir(tmp);
	parse(": .dulvo-filter");

	// The order of the steps matters, as each one starts from the state the previous one left.
	// Going from "sub/deep/x" (3) to "sub/other" (2) drops the rules of x but keeps those of sub
	// at depth 1, so "secret" is free again while "special.o" is still included. "next" at depth 1
	// replaces sub, and "special.o" falls back to "- *.o".
	struct step {
		const char *dir;
		int depth;
		const char *name;
		int want;
	} steps[] = {
	    {"", 0, "a.o", -1},
	    {"", 0, "top-only", -1},
	    {"", 0, "special.o", -1},
	    {"sub", 1, "special.o", 1}, // its own rule comes first
	    {"sub", 1, "a.o", -1},      // inherited
	    {"sub", 1, "sub/top-only", 0},
	    {"sub/deep", 2, "b.o", -1},
	    {"sub/deep/x", 3, "secret", -1},
	    {"sub/deep/x", 3, "special.o", 1},
	    {"sub/other", 2, "secret", 0}, // popped with x
	    {"sub/other", 2, "special.o", 1},
	    {"next", 1, "special.o", -1}, // popped with sub
	    {"next", 1, "a.o", -1},
	};
	for (const auto &s : steps) {
		SCOPED_TRACE(testing::Message() << s.dir << " " << s.name);
		push_dir(s.dir, s.depth);
		EXPECT_EQ(check_filter(&filter_list, LOG_INFO, s.name, 0),
		    s.want);
	}
	// With all levels popped the rules from the files are gone and the dir-merge rule alone is
	// left. Its RULE_FINISH_SETUP bit was cleared at the first use and does not come back.
	change_local_filter_dir(nullptr, 0, 0);
	EXPECT_EQ(check_filter(&filter_list, LOG_INFO, "a.o", 0), 0);
	EXPECT_EQ(rules_of(&filter_list), (std::vector<stored>{
	    {".dulvo-filter", DIR_MERGE & ~RULE_FINISH_SETUP}}));
}

TEST_F(filter, no_inherit_rules_stay_in_their_directory)
{
	put(".ign", "*.o\n");
	put("sub/.ign", "*.tmp\n");
	// "n" keeps the rules in the directory of their file and "-" makes its lines plain patterns.
	// In "sub" the "*.o" of the parent therefore has no effect, and "sub/deeper", having no file
	// of its own, ends up with no rules at all.
	parse(":n- .ign");
	push_dir("", 0);
	EXPECT_EQ(check_filter(&filter_list, LOG_INFO, "a.o", 0), -1);
	push_dir("sub", 1);
	EXPECT_EQ(check_filter(&filter_list, LOG_INFO, "sub/a.o", 0), 0);
	EXPECT_EQ(check_filter(&filter_list, LOG_INFO, "sub/a.tmp", 0), -1);
	push_dir("sub/deeper", 2);
	EXPECT_EQ(check_filter(&filter_list, LOG_INFO, "x.tmp", 0), 0);
	// Going back to depth 0 pops everything and reads the top file anew, so "*.o" applies again.
	push_dir("", 0);
	EXPECT_EQ(check_filter(&filter_list, LOG_INFO, "a.o", 0), -1);
}

// A dir-merge rule inside a per-directory file lives with that directory.
TEST_F(filter, nested_dir_merge_rule_deactivates_with_its_level)
{
	// The rule for .inner becomes known only when this file is read at "sub", so it is active for
	// "sub/x" below it. "y" has the same .inner file, but by then sub has been popped and with it
	// the rule that would have it read.
	put("sub/.f", ": .inner\n");
	put("sub/x/.inner", "- hidden\n");
	put("y/.inner", "- hidden\n");
	parse(": .f");
	push_dir("", 0);
	push_dir("sub", 1);
	push_dir("sub/x", 2);
	EXPECT_EQ(check_filter(&filter_list, LOG_INFO, "hidden", 0), -1);
	push_dir("y", 1);
	EXPECT_EQ(check_filter(&filter_list, LOG_INFO, "hidden", 0), 0);
	// "!" in a file also drops what it inherits, for that level only.
	put("z/.f", "!\n- own\n");
	put(".f", "- top\n");
	// The top-level .f was written after the first pushes, so the directory has to be left and
	// entered again for its "- top" to be read.
	change_local_filter_dir(nullptr, 0, 0);
	push_dir("", 0);
	EXPECT_EQ(check_filter(&filter_list, LOG_INFO, "top", 0), -1);
	push_dir("z", 1);
	EXPECT_EQ(check_filter(&filter_list, LOG_INFO, "top", 0), 0);
	EXPECT_EQ(check_filter(&filter_list, LOG_INFO, "own", 0), -1);
	// "w" takes the place of "z" at depth 1. The "!" in z/.f did not destroy the inherited rules,
	// it only left them out at that level, so "top" is excluded again and "own" is forgotten.
	push_dir("w", 1);
	EXPECT_EQ(check_filter(&filter_list, LOG_INFO, "top", 0), -1);
	EXPECT_EQ(check_filter(&filter_list, LOG_INFO, "own", 0), 0);
}

// A dir-merge name with a directory part that is a parent of the first
// pushed directory: that directory and each one below it down to the
// pushed one are read first, and their rules stay for the whole run.
TEST_F(filter, parent_directories_are_scanned_once)
{
	put(".pf", "- from-root\n");
	put("a/.pf", "- from-a\n");
	put("a/b/.pf", "- from-b\n");
	put("a/c/.pf", "- from-c\n");
	put("elsewhere/.pf", "- from-elsewhere\n");
	parse((": " + tmp + "/.pf").c_str());
	// Guards the use of head below, which would be null had the rule been dropped.
	ASSERT_EQ(rules_of(&filter_list).size(), 1u);
	// The first push settles the path: tmp and "a" are read as parents, then "a/b" as the pushed
	// directory, and the stored pattern shrinks to ".pf". "elsewhere" is not on that way, so its
	// file is not read.
	push_dir("a/b", 0);
	EXPECT_EQ(std::string(filter_list.head->pattern), ".pf");
	for (const char *n : {"from-root", "from-a", "from-b"}) {
		SCOPED_TRACE(n);
		EXPECT_EQ(check_filter(&filter_list, LOG_INFO, n, 0), -1);
	}
	// The same depth again, so only the rules of "a/b" are popped. Those of tmp and "a" belong to
	// the parent scan and not to a pushed level, so they remain.
	push_dir("a/c", 0);
	for (const char *n : {"from-root", "from-a", "from-c"}) {
		SCOPED_TRACE(n);
		EXPECT_EQ(check_filter(&filter_list, LOG_INFO, n, 0), -1);
	}
	EXPECT_EQ(check_filter(&filter_list, LOG_INFO, "from-b", 0), 0);
	EXPECT_EQ(check_filter(&filter_list, LOG_INFO, "from-elsewhere", 0),
	    0);
}

TEST_F(filter, long_directory_cannot_take_its_merge_file)
{
	parse(": .dulvo-filter");
	// 1016 bytes of directory, a slash and the 13 bytes of ".dulvo-filter" come to 1030, too long
	// for a path. The walk goes on without the file, but io_error records that something was left
	// out. change_local_filter_dir is called directly, as push_dir would try to create the
	// directory.
	std::string dir = "/" + std::string(1015, 'd');
	testing::internal::CaptureStderr();
	change_local_filter_dir(dir.c_str(), static_cast<int>(dir.size()), 0);
	std::string err = testing::internal::GetCapturedStderr();
	EXPECT_NE(err.find("cannot add local filter rules in long-named "
	    "directory: "), std::string::npos);
	EXPECT_EQ(io_error & IOERR_GENERAL, IOERR_GENERAL);
}

TEST_F(filter, depth_beyond_the_limit_is_an_internal_error)
{
	// A level takes at least a slash and one character, so a path within MAXPATHLEN cannot be
	// deeper than half of it. A greater depth can only come from a wrong caller and ends the
	// program.
	EXPECT_EXIT(change_local_filter_dir("/", 1, MAXPATHLEN / 2 + 1),
	    testing::ExitedWithCode(RERR_UNSUPPORTED), "internal error");
}

// ---- rules a peer may send ------------------------------------------------

// Inside a daemon module paths are jailed: a merge file named by the client
// is looked up inside the module whatever its dots and slashes say.
TEST_F(filter, peer_merge_file_stays_in_the_module)
{
	std::string mod = tmp + "/mod";
	// The two files share their relative name, so the pattern that arrives tells which one was
	// opened: "jailed" for the one inside the module, "escaped" for the one outside.
	put("mod/etc/passwd", "- jailed\n");
	put("etc/passwd", "- escaped\n");
	module_dir = const_cast<char *>(mod.c_str());
	module_dirlen = static_cast<unsigned int>(mod.size());
	module_id = 0;
	sanitize_paths = 1;
	set_curr_dir(mod + "/sub");
	// The length is that of mod plus the 4 bytes of "/sub". This directory, set apart from the
	// real working directory, is where a relative merge-file name starts.
	set_filter_dir((mod + "/sub").c_str(),
	    static_cast<unsigned int>(mod.size() + 4));

	put("mod/sub/plain", "- plain\n");
	// Followed literally from mod/sub, two steps up lead to tmp and so to the outer file. The
	// climb stops at the module root instead, which gives mod/etc/passwd, the same file the
	// absolute name below leads to.
	parse(". ../../etc/passwd");
	parse(". /etc/passwd");
	parse(". plain"); // in the filter directory, not the process's
	EXPECT_EQ(rules_of(&filter_list), (std::vector<stored>{{"jailed", 0},
	    {"jailed", 0}, {"plain", 0}}));
	EXPECT_EXIT(parse(". /nothing/here"), testing::ExitedWithCode(11),
	    "failed to open exclude file " + mod + "/nothing/here");
	// Names that cannot be resolved within the path limit are dropped.
	std::string deep = ". " + std::string(600, 'x') + "/" +
	    std::string(400, 'y');
	// The name has 600 + 1 + 400 = 1001 bytes; with the 32-byte filter directory and a slash in
	// front it reaches 1034. That drops the rule with a message instead of ending the run, so no
	// child process is needed.
	testing::internal::CaptureStderr();
	parse(deep.c_str());
	std::string err = testing::internal::GetCapturedStderr();
	EXPECT_NE(err.find("merge-file name overflows: "), std::string::npos);
}

// The same for a per-directory name, resolved at its first use.
TEST_F(filter, peer_dir_merge_name_stays_in_the_module)
{
	std::string mod = tmp + "/mod";
	put("mod/.pf", "- jailed\n");
	put(".pf", "- escaped\n");
	module_dir = const_cast<char *>(mod.c_str());
	module_dirlen = static_cast<unsigned int>(mod.size());
	module_id = 0;
	sanitize_paths = 1;
	// From mod/a four steps up would leave the module and tmp as well. They are held at the module
	// root, so mod/.pf is read as the file of a parent directory.
	parse(": ../../../../.pf");
	push_dir("mod/a", 0);
	EXPECT_EQ(check_filter(&filter_list, LOG_INFO, "jailed", 0), -1);
	EXPECT_EQ(check_filter(&filter_list, LOG_INFO, "escaped", 0), 0);
}

// A per-directory file that is a symlink is not followed inside a module,
// nor is a merge file the client names; outside a module it is.
TEST_F(filter, symlinked_rule_files_not_followed_in_a_module)
{
	std::string secret = put("secret", "- leaked\n");
	// The file itself is not used; writing it creates the mod directory that the symlink goes
	// into.
	put("mod/dummy", "");
	ASSERT_EQ(symlink(secret.c_str(), (tmp + "/mod/.f").c_str()), 0);
	parse(": .f");
	push_dir("mod", 0);
	EXPECT_EQ(check_filter(&filter_list, LOG_INFO, "leaked", 0), -1);
	change_local_filter_dir(nullptr, 0, 0);

	// Only module_id changes between the two halves, so it alone accounts for the different
	// result. The refused file is passed over without an exit, since a per-directory file may be
	// absent anyway.
	module_id = 0;
	push_dir("mod", 0);
	EXPECT_EQ(check_filter(&filter_list, LOG_INFO, "leaked", 0), 0);
}

// The daemon's own rules decide which rule files may be read.
TEST_F(filter, daemon_rules_guard_rule_files)
{
	std::string mod = tmp + "/mod";
	put("mod/private/rules", "- x\n");
	put("mod/public/rules", "- y\n");
	module_dir = const_cast<char *>(mod.c_str());
	module_dirlen = static_cast<unsigned int>(mod.size());
	// Has to come before the daemon rule is parsed: PARSE_ABS_IF_SLASH anchors "/private/" to the
	// filter directory, which makes it the private directory of the module.
	set_filter_dir(mod.c_str(), static_cast<unsigned int>(mod.size()));
	parse("- /private/", 0, PARSE_DIR_TO_WILD3 | PARSE_ABS_IF_SLASH,
	    &daemon_filter_list);
	parse_filter_file(&filter_list, (mod + "/public/rules").c_str(),
	    rule_template(0), 0);
	// The name begins in the allowed directory but leads into the private one, and it is judged by
	// where it leads. Without PARSE_FATAL_ERRORS the refusal adds no rules and the run goes on.
	parse_filter_file(&filter_list,
	    (mod + "/public/../private/rules").c_str(), rule_template(0), 0);
	EXPECT_EQ(rules_of(&filter_list), (std::vector<stored>{{"y", 0}}));
}

} // namespace

// ---- the rule exchange ----------------------------------------------------

namespace {

// What send_filter_list wrote: the rule texts, or nullopt-like "unterminated"
// marker when the final zero record was missing.
std::vector<std::string>
records_of(const std::string &bytes, bool *terminated)
{
	// Takes the stream apart without using the program's own reader, so an error shared by writer
	// and reader would still show. A stream that stops before the zero record leaves terminated
	// false.
	std::vector<std::string> v;
	size_t i = 0;
	*terminated = false;
	while (i + 4 <= bytes.size()) {
		// Bytes go through uint8_t first, since a plain char of 0x80 or more may be negative and
		// would fill the upper bits. The last byte is widened to uint32_t before the shift, as
		// shifting it by 24 in an int could reach the sign bit. Example: 05 00 00 00 is 5, the
		// length of "- *.o".
		uint32_t len = static_cast<uint8_t>(bytes[i]) |
		    static_cast<uint8_t>(bytes[i + 1]) << 8 |
		    static_cast<uint8_t>(bytes[i + 2]) << 16 |
		    static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 3]))
			<< 24;
		i += 4;
		if (len == 0) {
			*terminated = i == bytes.size();
			break;
		}
		// substr cuts off at the end of the data, so a truncated record is returned short; i then
		// lies past the end and the loop stops without a terminator.
		v.push_back(bytes.substr(i, len));
		i += len;
	}
	return v;
}

// Runs send_filter_list into a pipe and returns what it wrote.
std::string
sent_bytes(void)
{
	// Everything is written before anything is read, in one thread, so the rules of a test have to
	// fit into the pipe's buffer or the writer would block for good.
	int fds[2];
	EXPECT_EQ(pipe(fds), 0);
	send_filter_list(fds[1]);
	// The write end has to be closed first; while it is open, read would wait for more and not
	// report the end of the data.
	close(fds[1]);
	std::string out;
	char buf[4096];
	ssize_t n;
	while ((n = read(fds[0], buf, sizeof buf)) > 0)
		out.append(buf, static_cast<size_t>(n));
	close(fds[0]);
	return out;
}

// Builds one record of the wire format, low byte first: "*.o" becomes 03 00 00 00 and the text.
// The length is not limited, so that records over the accepted size can be made too.
std::string
record(const std::string &text)
{
	uint32_t n = static_cast<uint32_t>(text.size());
	std::string r;
	for (int i = 0; i < 4; i++)
		r += static_cast<char>(n >> (8 * i));
	return r + text;
}

// Feeds bytes to recv_filter_list through a pipe.
void
recv_bytes(const std::string &bytes)
{
	int fds[2];
	ASSERT_EQ(pipe(fds), 0);
	ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()),
	    static_cast<ssize_t>(bytes.size()));
	// Closed before reading, so a receiver that asks for more than was sent meets the end of the
	// data and does not wait forever.
	close(fds[1]);
	recv_filter_list(fds[0]);
	close(fds[0]);
}

// sent is what goes over the wire, kept what remains on this side. writes tells an empty list,
// which still has its zero record, from a run that sends nothing at all.
struct send_case {
	std::vector<const char *> rules;
	int protocol, sender, del_mode, del_excluded;
	std::vector<std::string> sent; // empty and untermin.: nothing written
	bool writes;
	std::vector<std::string> kept; // patterns left in our list
};

} // namespace

TEST_F(filter, send_applies_each_rules_side)
{
	// Texts are rebuilt from the flags, so "H secret" is sent as "-s secret". On a sending client
	// without deletion receiver_wants_list is false and f_out becomes -1: no byte is written, not
	// even the terminator, but the pass still removes "P keep" from the local list, because a
	// sender has no use for it.
	const send_case cases[] = {
	    // A receiving client sends everything but its receiver-only
	    // rules, and drops its sender-only ones.
	    {{"- *.o", "H secret", "P keep", ": .f", "-! x", "+/ /abs", "- d/"},
		31, 0, 0, 0,
		{"- *.o", "-s secret", ": .f", "-! x", "+/ /abs", "- d/"},
		true, {"*.o", "keep", ".f", "x", "/abs", "d"}},
	    // A sending client sends only what the receiver uses, and only
	    // when the receiver wants a list at all.
	    {{"- *.o", "H secret", "P keep"}, 31, 1, 0, 0, {}, false,
		{"*.o", "secret"}},
	    {{"- *.o", "H secret", "P keep", "-sr both"}, 31, 1, 1, 0,
		{"- *.o", "-r keep", "-sr both"}, true,
		{"*.o", "secret", "both"}},
	    // --delete-excluded: plain rules only hide.
	    {{"- *.o", "P keep"}, 31, 0, 1, 1, {"-s *.o"}, true, {"keep"}},
	    {{"- *.o", "P keep"}, 28, 0, 1, 1, {"*.o"}, true, {"keep"}},
	    {{"- *.o", "P keep"}, 31, 1, 1, 1, {"-r keep"}, true, {"*.o"}},
	    // An old peer gets bare patterns where that reads the same.
	    {{"- *.o", "+ inc", "- - odd", "- !"}, 28, 0, 0, 0,
		{"*.o", "+ inc", "- - odd", "- !"}, true,
		{"*.o", "inc", "- odd", "!"}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "first rule '" << c.rules[0]
		    << "' protocol " << c.protocol << " sender " << c.sender
		    << " delete " << c.del_mode << "/" << c.del_excluded);
		// The settings are in place before the parse, since delete_excluded already affects the
		// flags of a new rule, and the same values then steer send_rules.
		protocol_version = c.protocol;
		am_sender = c.sender;
		delete_mode = c.del_mode;
		delete_excluded = c.del_excluded;
		for (const char *r : c.rules)
			parse(r);
		std::string bytes = sent_bytes();
		bool terminated;
		EXPECT_EQ(records_of(bytes, &terminated), c.sent);
		EXPECT_EQ(terminated, c.writes);
		if (!c.writes) {
			EXPECT_EQ(bytes, "");
		}
		std::vector<std::string> kept;
		for (const filter_rule *r = filter_list.head; r; r = r->next)
			kept.push_back(r->pattern);
		EXPECT_EQ(kept, c.kept);
		// New rules still go after the last kept one.
		parse("- tail");
		// send_rules may free the last rule, as it does with "P keep" on a sender, and then sets
		// tail to the last one kept. A tail left on the freed rule would send the next addition
		// into released memory.
		EXPECT_STREQ(filter_list.tail->pattern, "tail");
		clear_filter_list(&filter_list);
		delete_mode = delete_excluded = 0;
	}
}

TEST_F(filter, send_refuses_rules_an_old_peer_cannot_read)
{
	for (const char *r : {": .f", "-! x", "-/ x", "-p x"}) {
		SCOPED_TRACE(r);
		parse(r);
		// The second character picks the setting in which each rule fails: "-p" has no form for a
		// sender at protocol 29, the other three have none for a peer at 28.
		protocol_version = r[1] == 'p' ? 29 : 28;
		am_sender = r[1] == 'p';
		// Makes receiver_wants_list true, so that the sending client of the "-p" case has a real
		// list to write.
		delete_mode = 1;
		// The exit happens in a child, so in this process the rule is still there and has to be
		// cleared before the next one is parsed.
		EXPECT_EXIT(sent_bytes(),
		    testing::ExitedWithCode(RERR_PROTOCOL),
		    "filter rules are too modern for remote dulvo\\.");
		protocol_version = 31;
		am_sender = 0;
		clear_filter_list(&filter_list);
	}
}

TEST_F(filter, cvs_exclusion_is_sent_as_its_rules)
{
	setenv("HOME", tmp.c_str(), 1);
	cvs_exclude = 1;
	// As sender at protocol 31, send_filter_list parses ":C" and "-C" before sending. The first is
	// sent as a dir-merge rule; for the second the patterns of cvs_filter_list are sent in its
	// place, which is why "-p RCS" follows directly.
	am_sender = 1;
	delete_mode = 1;
	bool terminated;
	std::vector<std::string> sent = records_of(sent_bytes(), &terminated);
	// ASSERT, because the first three elements are indexed below.
	ASSERT_GE(sent.size(), 3u);
	EXPECT_TRUE(terminated);
	EXPECT_EQ(sent[0], ":C .cvsignore");
	EXPECT_EQ(sent[1], "-p RCS");
	EXPECT_EQ(sent[2], "-p SCCS");
	// The receiving side of the same run adds the rules itself.
	clear_filter_list(&filter_list);
	am_sender = 0;
	// A receiving client adds the two rules only after send_rules has run, so the wire carries
	// just the terminator, and both rules stand in the local list in the order ":C", "-C".
	sent = records_of(sent_bytes(), &terminated);
	EXPECT_TRUE(sent.empty());
	EXPECT_EQ(rules_of(&filter_list), (std::vector<stored>{
	    {".cvsignore", DIR_MERGE | CVS_BITS}, {"", CVS_BITS}}));
}

TEST_F(filter, received_rules_round_trip)
{
	const char *rules[] = {"- *.o", "+ */", ": .f", ":n- .ign", "-! x",
	    "+/ /abs", "- d/", "H hid", "-p per", "-sr both"};
	for (const char *r : rules)
		parse(r);
	// Taken before sending, since sending removes the hide rule from this list while the other
	// side is expected to end up with it.
	std::vector<stored> want = rules_of(&filter_list);
	std::string bytes = sent_bytes();
	// The hide rule went to the sender and left our own list.
	EXPECT_EQ(rules_of(&filter_list).size(), want.size() - 1);
	clear_filter_list(&filter_list);

	// Switches to the server that sends files: am_sender makes recv_filter_list read the list at
	// all. Comparing complete flags shows that each prefix reads back as the rule it was made
	// from, "H hid" by way of "-s hid".
	am_server = am_sender = 1;
	recv_bytes(bytes);
	EXPECT_EQ(rules_of(&filter_list), want);
}

TEST_F(filter, received_rules_use_old_prefixes_below_29)
{
	am_server = am_sender = 1;
	protocol_version = 28;
	// At protocol 28 the bare "!" is a clear command, so the three rules before it vanish and only
	// "x" is left. The second run leaves it out to show how the three are read: "- - odd" gives
	// the pattern "- odd".
	recv_bytes(record("*.o") + record("+ keep") + record("- - odd") +
	    record("!") + record("x") + record("") );
	EXPECT_EQ(rules_of(&filter_list), (std::vector<stored>{{"x", 0}}));
	clear_filter_list(&filter_list);
	recv_bytes(record("*.o") + record("+ keep") + record("- - odd") +
	    record(""));
	EXPECT_EQ(rules_of(&filter_list), (std::vector<stored>{
	    {"*.o", RULE_WILD}, {"keep", RULE_INCLUDE}, {"- odd", 0}}));
}

TEST_F(filter, hostile_received_rules_are_refused)
{
	am_server = am_sender = 1;
	// The first two cases fail on the length alone, before any text is read, so they need no
	// terminator. 5120 equals MAX_RULE_WIRE_LEN and is already too much, the largest accepted
	// length being 5119. Four 0xff bytes would be -1 as an int; converted to uint32_t they are
	// 4294967295 and fail the same comparison.
	struct {
		std::string bytes;
		int code;
		const char *message;
	} cases[] = {
	    {record(std::string(5120, 'a')), RERR_MALLOC,
		"ERROR: buffer overflow in recv_rules \\[server\\]"},
	    {std::string("\xff\xff\xff\xff", 4), RERR_MALLOC,
		"ERROR: buffer overflow in recv_rules"},
	    {record("x y") + record(""), RERR_SYNTAX,
		"Unknown filter rule: `x y'"},
	    {record("-! ") + record(""), RERR_SYNTAX,
		"unexpected end of filter rule"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.message);
		EXPECT_EXIT(recv_bytes(c.bytes),
		    testing::ExitedWithCode(c.code), c.message);
	}
	// An over-long pattern that fits the record is dropped, and the
	// rules after it still arrive.
	testing::internal::CaptureStderr();
	// 2002 bytes pass the length check of the record, but a pattern of 2000 is too long for a
	// path. Since the whole record has been read by then, the stream is still in step and "- ok"
	// is understood.
	recv_bytes(record("- " + std::string(2000, 'p')) + record("- ok") +
	    record(""));
	std::string err = testing::internal::GetCapturedStderr();
	EXPECT_NE(err.find("discarding over-long filter: ppp"),
	    std::string::npos);
	EXPECT_EQ(rules_of(&filter_list), (std::vector<stored>{{"ok", 0}}));
}

// In a module, a merge file the client names is not read through a
// symlink, even when the name looks harmless.
TEST_F(filter, received_merge_file_is_not_followed_through_a_symlink)
{
	std::string secret = put("secret", "- leaked\n");
	put("mod/rules", "- fine\n");
	ASSERT_EQ(symlink(secret.c_str(), (tmp + "/mod/link").c_str()), 0);
	std::string mod = tmp + "/mod";
	am_server = am_sender = 1;
	module_id = 0;
	module_dir = const_cast<char *>(mod.c_str());
	module_dirlen = static_cast<unsigned int>(mod.size());
	sanitize_paths = 1;
	set_curr_dir(mod);
	set_filter_dir(mod.c_str(), static_cast<unsigned int>(mod.size()));
	// The leading slash means the module root, so this reads mod/rules. It shows that a regular
	// file is accepted under the very settings with which the symlink is then refused.
	recv_bytes(record(". /rules") + record(""));
	EXPECT_EQ(rules_of(&filter_list), (std::vector<stored>{{"fine", 0}}));
	// The rule names the link without any dots, and it lies in the module. What refuses it is
	// untrusted_rules, which recv_filter_list raises while it parses; a merge file that cannot be
	// opened is fatal, hence the exit.
	EXPECT_EXIT(recv_bytes(record(". /link") + record("")),
	    testing::ExitedWithCode(RERR_FILEIO),
	    "failed to open exclude file " + mod + "/link: Too many levels "
	    "of symbolic links");
	// The daemon's own configuration may use one.
	parse_filter_file(&daemon_filter_list, (mod + "/link").c_str(),
	    rule_template(0), 0);
	// parse_filter_file was called directly, with untrusted_rules at 0, so the same link is
	// followed although the module settings are unchanged.
	EXPECT_EQ(rules_of(&daemon_filter_list),
	    (std::vector<stored>{{"leaked", 0}}));
}
