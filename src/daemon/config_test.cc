// The configuration reader: syntax, conversions, includes, expansion,
// --dparam overrides and the accessors' fallbacks.
#include "daemon/config.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/test_fixture.h"

#include "opts/log.h"
#include "opts/options.h"

class config_test : public daemon_fixture {
protected:
	bool load(const std::string &text, bool globals_only = false)
	{
		return lp_load(write("dulvod.conf", text).c_str(), globals_only);
	}
};

// Module names and the values a loaded file gives, or its rejection with
// the logged reason.
TEST_F(config_test, sections_and_rejections)
{
	struct {
		const char *text;
		bool ok;
		const char *modules; // names joined by "|"
		const char *log;     // a line the log must hold
	} cases[] = {
	    {"[ my   module ]\npath = /x\n", true, "my module", ""},
	    {"[a]\n[A]\n[ a ]\n", true, "a", ""},
	    {"[one \\\n two]\n", true, "one two", ""},
	    {"# c\n; c\n\n   \\\n[a]\n", true, "a", ""},
	    {"[a/b]\n", false, "",
		"Warning: invalid section name in configuration file: a/b\n"},
	    {"[]\n", false, "",
		"params.c:Section() - Empty section name in config file.\n"},
	    {"[ab\ncd]\n", false, "",
		"params.c:Section() - Badly formed line in config file: ab\n"},
	    {"[ab", false, "",
		"params.c:Section() - Unexpected EOF in the config file: ab\n"},
	    {" = 3\n", false, "",
		"params.c:Parameter() - Invalid parameter name in config "
		"file.\n"},
	    {"&frob x\n", false, "", "Unknown directive: frob.\n"},
	    {"[a]\nno equals here\n[b]\n", true, "a|b",
		"Ignoring badly formed line in config file: no equals here\n"},
	    {"[a]\nlist = yes\nno equals", true, "a",
		"params.c:Parameter() - Unexpected end-of-file at: no "
		"equals\n"},
	    {"frobnicate = 1\n-quiet = 1\n[a]\n", true, "a",
		"Unknown Parameter encountered: \"frobnicate\"\n"},
	    {"[a]\nport = 99\n", true, "a",
		"Global parameter port found in module section!\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		EXPECT_EQ(load(c.text), c.ok);
		std::string names;
		for (int i = 0; i < lp_num_modules(); i++)
			names += (i ? "|" : "") + lp_name(i);
		EXPECT_EQ(names, c.modules);
		EXPECT_NE(log_text().find(c.log), std::string::npos)
		    << log_text();
		if (!c.ok) {
			EXPECT_NE(log_text().find("Failed.  Error returned "
			    "from params.c:parse()."), std::string::npos);
		}
	}
	// The unknown "-quiet" is ignored without the first message.
	EXPECT_EQ(log_text().find("encountered: \"-quiet\""),
	    std::string::npos);
	EXPECT_NE(log_text().find("IGNORING unknown parameter \"-quiet\""),
	    std::string::npos);
	EXPECT_EQ(lp_dulvo_port(), 0);
}

TEST_F(config_test, missing_file_and_defaults_after_a_rejection)
{
	EXPECT_FALSE(lp_load(path("none").c_str(), false));
	EXPECT_NE(log_text().find("unable to open config file"),
	    std::string::npos);
	EXPECT_FALSE(lp_load("", false));
	EXPECT_NE(log_text().find("No config filename specified."),
	    std::string::npos);
	// A file rejected halfway leaves no module and no value behind.
	EXPECT_FALSE(load("motd file = m\n[a]\npath = /a\n[b/c]\n"));
	EXPECT_EQ(lp_num_modules(), 0);
	EXPECT_EQ(lp_motd_file(), "");
	EXPECT_EQ(lp_number("a"), -1);
}

// Each row sets one parameter in a module and reads it back.
TEST_F(config_test, value_conversions)
{
	setenv("DULVO_CFG_TEST", "/home/t", 1);
	unsetenv("DULVO_CFG_UNSET");
	struct {
		const char *line;
		std::string (*str)(int);
		int (*num)(int);
		const char *want_str;
		int want_num;
	} cases[] = {
	    {"read only = False", nullptr, lp_read_only, "", 0},
	    {"READONLY = no", nullptr, lp_read_only, "", 0},
	    {"read only = maybe", nullptr, lp_read_only, "", 1},
	    {"list = 0", nullptr, lp_list, "", 0},
	    {"max connections = 12abc", nullptr, lp_max_connections, "", 12},
	    {"max connections = abc", nullptr, lp_max_connections, "", 0},
	    {"timeout = 99999999999", nullptr, lp_timeout, "", INT32_MAX},
	    {"syslog facility = local3", nullptr, lp_syslog_facility, "",
		19 << 3},
	    {"syslog facility = 160", nullptr, lp_syslog_facility, "", 160},
	    {"syslog facility = bogus", nullptr, lp_syslog_facility, "",
		3 << 3},
	    {"munge symlinks = %DULVO_CFG_UNSET%", nullptr,
		lp_munge_symlinks, "", -1},
	    {"path = /srv/data///", lp_path, nullptr, "/srv/data", 0},
	    {"path = /", lp_path, nullptr, "/", 0},
	    {"comment = %DULVO_CFG_TEST% files", lp_comment, nullptr,
		"/home/t files", 0},
	    {"comment = 100%% done", lp_comment, nullptr, "100% done", 0},
	    {"comment = a \\\nb", lp_comment, nullptr, "a b", 0},
	    {"comment = x\r", lp_comment, nullptr, "x", 0},
	    {"comment =", lp_comment, nullptr, "", 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		ASSERT_TRUE(load(std::string("[m]\n") + c.line + "\n"));
		if (c.str)
			EXPECT_EQ(c.str(0), c.want_str);
		else
			EXPECT_EQ(c.num(0), c.want_num);
	}
	EXPECT_NE(log_text().find("Badly formed boolean in configuration "
	    "file: \"maybe\".\n"), std::string::npos);
}

TEST_F(config_test, expand_vars_cases)
{
	setenv("DULVO_CFG_A", "aa", 1);
	unsetenv("DULVO_CFG_NONE");
	struct {
		const char *in, *out;
	} cases[] = {
	    {"plain", "plain"},
	    {"%DULVO_CFG_A%", "aa"},
	    {"x%%y", "x%y"},
	    {"%DULVO_CFG_NONE%", "%DULVO_CFG_NONE%"},
	    // The closing "%" of an unset name may open the next one.
	    {"%DULVO_CFG_NONE%DULVO_CFG_A%", "%DULVO_CFG_NONEaa"},
	    {"50%", "50%"},
	    {"%", "%"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(expand_vars(c.in), c.out) << c.in;
	setenv("DULVO_CFG_BIG", std::string(2034, 'x').c_str(), 1);
	// 15 bytes may grow to 2063 but not beyond.
	EXPECT_EQ(expand_vars("%DULVO_CFG_BIG%").size(), 2034u);
	setenv("DULVO_CFG_BIG", std::string(2064, 'x').c_str(), 1);
	EXPECT_EXIT((void)expand_vars("%DULVO_CFG_BIG%"),
	    ::testing::ExitedWithCode(22), "");
	std::string many;
	for (int i = 0; i < 3; i++)
		many += "%DULVO_CFG_A%";
	EXPECT_EQ(expand_vars(many), "aaaaaa");
}

// Module-class values set globally are copied into modules defined after
// them; strings a module never set are read from the default when asked.
TEST_F(config_test, global_defaults_and_fallbacks)
{
	ASSERT_TRUE(load("max verbosity = 3\n"
			 "[early]\n"
			 "path = /e\n"
			 "[global]\n"
			 "max verbosity = 5\n"
			 "comment = later\n"
			 "[late]\n"
			 "[EARLY]\n"
			 "read only = no\n"));
	int early = lp_number("early"), late = lp_number("late");
	ASSERT_EQ(early, 0);
	ASSERT_EQ(late, 1);
	EXPECT_EQ(lp_number("EARLY"), -1); // exact names only
	EXPECT_EQ(lp_max_verbosity(early), 3);
	EXPECT_EQ(lp_max_verbosity(late), 5);
	EXPECT_EQ(lp_comment(early), "later");
	EXPECT_EQ(lp_read_only(early), 0);
	EXPECT_EQ(lp_read_only(late), 1);
	EXPECT_EQ(lp_max_verbosity(-1), 5);
	EXPECT_EQ(lp_path(99), "");
	EXPECT_EQ(lp_lock_file(late), "/var/run/dulvod.lock");
	EXPECT_EQ(lp_log_format(late), "%o %h [%a] %m (%u) %f %l");
	EXPECT_EQ(lp_listen_backlog(), 5);
}

TEST_F(config_test, globals_only_stops_at_the_first_section)
{
	ASSERT_TRUE(load("motd file = /m\n[a]\n", true));
	EXPECT_EQ(lp_num_modules(), 0);
	EXPECT_EQ(lp_motd_file(), "/m");
}

// "&include" of a directory reads its *.conf files in byte order, each
// starting from the global values saved before the first; "&merge"
// reads *.inc files in place.
TEST_F(config_test, include_and_merge)
{
	std::string d = path("d");
	ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
	write("d/b.conf", "[b]\ncomment = %s\n");
	write("d/a.conf", "max verbosity = 7\n[a]\n");
	write("d/skip.txt", "[skipped]\n");
	write("d/x.inc", "timeout = 9\n");
	write("single", "comment = inner\n[s]\n");
	std::string text = "timeout = 1\n&include " + d + "\n"
	    "&merge = " + d + "\n"
	    "&Include " + path("single") + "\n"
	    "[after]\n";
	ASSERT_TRUE(load(text));
	ASSERT_EQ(lp_num_modules(), 4);
	EXPECT_EQ(lp_name(0), "a");
	EXPECT_EQ(lp_name(1), "b");
	EXPECT_EQ(lp_name(2), "s");
	EXPECT_EQ(lp_name(3), "after");
	EXPECT_EQ(lp_max_verbosity(0), 7);
	EXPECT_EQ(lp_max_verbosity(1), 1); // reset before b.conf
	EXPECT_EQ(lp_comment(2), "inner");
	EXPECT_EQ(lp_comment(3), "");      // popped
	EXPECT_EQ(lp_timeout(3), 9);       // merged in place
	EXPECT_EQ(lp_number("skipped"), -1);

	EXPECT_FALSE(load("&include " + path("nothing") + "\n"));
	EXPECT_NE(log_text().find("unable to stat config file"),
	    std::string::npos);
	// A file including itself stops at the nesting limit.
	std::string loop = path("loop.conf");
	write("loop.conf", "&merge " + loop + "\n");
	EXPECT_FALSE(lp_load(loop.c_str(), false));
	EXPECT_NE(log_text().find("config files nested too deeply"),
	    std::string::npos);
}

TEST_F(config_test, dparam_overrides)
{
	char e1[] = "motdfile=/from/dparam";
	char e2[] = "max verbosity =  4";
	char e3[] = "no such=1";
	char *list[] = {e1, e2, e3};
	dparam_list = list;
	dparam_cnt = 2;
	EXPECT_TRUE(set_dparams(true));
	ASSERT_TRUE(load("motd file = /file\nmax verbosity = 2\n[a]\n"));
	EXPECT_EQ(lp_motd_file(), "/from/dparam");
	EXPECT_EQ(lp_max_verbosity(0), 4); // applied before [a] copied it
	EXPECT_STREQ(e1, "motdfile=/from/dparam"); // entries unchanged
	ASSERT_TRUE(load("motd file = /file\n"));  // no module at all
	EXPECT_EQ(lp_motd_file(), "/from/dparam");
	dparam_cnt = 3;
	testing::internal::CaptureStderr();
	EXPECT_FALSE(set_dparams(true));
	EXPECT_NE(testing::internal::GetCapturedStderr().find(
	    "Unknown parameter \"no such\""), std::string::npos);
	dparam_list = nullptr;
	dparam_cnt = 0;
}

// Every row has a unique label that the reader finds in any spelling.
TEST_F(config_test, parameter_table)
{
	ASSERT_EQ(daemon_param_count(), 48u);
	EXPECT_EQ(daemon_param_at(48), nullptr);
	std::set<std::string> seen;
	for (size_t i = 0; i < daemon_param_count(); i++) {
		const struct daemon_param_info *p = daemon_param_at(i);
		EXPECT_TRUE(seen.insert(p->label).second) << p->label;
		std::string squashed;
		for (const char *c = p->label; *c; c++) {
			if (*c != ' ')
				squashed.push_back(char(toupper(*c)));
		}
		std::string text = squashed + " = 1\n";
		if (p->cls == parm_class::PARM_MODULE)
			text = "[m]\n" + text;
		EXPECT_TRUE(load(text));
		EXPECT_EQ(log_text().find("\"" + squashed + "\""),
		    std::string::npos) << p->label;
	}
	EXPECT_STREQ(daemon_param_at(0)->label, "address");
	EXPECT_EQ(daemon_param_at(1)->def_num, 5);
}

// The manual page's test checks doc/dulvod.conf.5 against params.txt;
// this ties params.txt to the table, so the page cannot drift from it.
TEST(config_table, labels_match_the_documented_list)
{
	std::ifstream in(DULVO_SOURCE_DIR "/src/daemon/params.txt");
	ASSERT_TRUE(in.good());
	std::vector<std::string> listed, table;
	for (std::string line; std::getline(in, line);) {
		if (!line.empty() && line[0] != '#')
			listed.push_back(line);
	}
	for (size_t i = 0; i < daemon_param_count(); i++)
		table.push_back(daemon_param_at(i)->label);
	EXPECT_EQ(daemon_param_at(daemon_param_count()), nullptr);
	EXPECT_EQ(listed, table);
}
