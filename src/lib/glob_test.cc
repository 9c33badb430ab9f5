
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "filter/exclude.h"
#include "lib/base.h"
#include "lib/glob.h"
#include "opts/options.h"

static int
rm_one(const char *path, const struct stat *, int, struct FTW *)
{
	return remove(path);
}

using strings = std::vector<std::string>;

// A small tree in a fresh directory, entered for the test (the patterns
// are relative to the working directory, as on a server); the option
// variables and the daemon's rules the expansion reads are restored.
class glob_fixture : public ::testing::Test {
protected:
	void
	SetUp() override
	{
		const char *t = getenv("TMPDIR");
		std::string tmpl = std::string(t && *t ? t : "/tmp") +
		    "/dulvo_glob.XXXXXX";
		std::vector<char> buf(tmpl.begin(), tmpl.end());
		buf.push_back('\0');
		ASSERT_NE(mkdtemp(buf.data()), nullptr);
		dir = buf.data();
		ASSERT_NE(getcwd(saved_cwd, sizeof saved_cwd), nullptr);
		ASSERT_EQ(chdir(dir.c_str()), 0);
		saved_sanitize = sanitize_paths;
		saved_relative = relative_paths;
		saved_protect = protect_args;
		sanitize_paths = relative_paths = 0;

		for (const char *d : {"sub", "sub/deep", "sub2", "empty"})
			ASSERT_EQ(mkdir(d, 0755), 0) << d;
		for (const char *f : {"a.txt", "b.txt", "c.log", ".hidden.txt",
		    "file1", "file2", "fileA", "sfile", "weird[1]",
		    "sub/x.txt", "sub/y.dat", "sub/deep/z.txt", "sub2/x.txt"})
			touch(f);
	}

	void
	TearDown() override
	{
		glob_expand(nullptr, nullptr, nullptr, nullptr);
		clear_filter_list(&daemon_filter_list);
		sanitize_paths = saved_sanitize;
		relative_paths = saved_relative;
		protect_args = saved_protect;
		EXPECT_EQ(chdir(saved_cwd), 0);
		nftw(dir.c_str(), rm_one, 16, FTW_DEPTH | FTW_PHYS);
	}

	static void
	touch(const char *name)
	{
		int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
		ASSERT_GE(fd, 0) << name;
		close(fd);
	}

	// Expands each argument in turn into one vector, as read_args does,
	// and returns the arguments sorted (directory order is the
	// system's).  The vector must keep a slot for the terminator.
	static strings
	expand(const strings &args, const char *module = nullptr)
	{
		char **argv = nullptr;
		size_t argc = 0, maxargs = 0;
		for (const auto &a : args) {
			if (module)
				glob_expand_module(module, a.c_str(), &argv,
				    &argc, &maxargs);
			else
				glob_expand(a.c_str(), &argv, &argc, &maxargs);
		}
		EXPECT_LT(argc, maxargs + (argv == nullptr));
		strings out;
		for (size_t i = 0; i < argc; i++) {
			out.emplace_back(argv[i]);
			free(argv[i]);
		}
		if (argv)
			argv[argc] = nullptr;
		free(argv);
		std::sort(out.begin(), out.end());
		return out;
	}

	std::string dir;
	char saved_cwd[4096];
	int saved_sanitize, saved_relative, saved_protect;
};

TEST_F(glob_fixture, patterns_on_a_tree)
{
	struct {
		const char *arg;
		int sanitize;
		const char *cwd; // below the tree, "" for its top
		strings want;
	} cases[] = {
	    // "*" is not a shell's star: only "." and ".." are never
	    // candidates, so hidden names match.
	    {"*.txt", 0, "", {".hidden.txt", "a.txt", "b.txt"}},
	    {"file?", 0, "", {"file1", "file2", "fileA"}},
	    {"file[0-9]", 0, "", {"file1", "file2"}},
	    {"file[!0-9]", 0, "", {"fileA"}},
	    // A matched component with more after it must be a directory.
	    {"s*/x.txt", 0, "", {"sub/x.txt", "sub2/x.txt"}},
	    {"*/*.dat", 0, "", {"sub/y.dat"}},
	    {"sub/*/z.txt", 0, "", {"sub/deep/z.txt"}},
	    {"*/*/*", 0, "", {"sub/deep/z.txt"}},
	    // The trailing slash is kept and demands a directory.
	    {"s*/", 0, "", {"sub/", "sub2/"}},
	    {"sub/", 0, "", {"sub/"}},
	    // Nothing matched: the cleaned argument itself.
	    {"nomatch*", 0, "", {"nomatch*"}},
	    {"sub//nomatch*", 0, "", {"sub/nomatch*"}},
	    {"empty/*", 0, "", {"empty/*"}},
	    {"sfile/*", 0, "", {"sfile/*"}},
	    {"missing/x.txt", 0, "", {"missing/x.txt"}},
	    {"weird[1]", 0, "", {"weird[1]"}},
	    // A final literal component is left for the sender to find.
	    {"sub/absent", 0, "", {"sub/absent"}},
	    // "./" marks stay in the argument.
	    {"./*.log", 0, "", {"./c.log"}},
	    {"sub/./x*", 0, "", {"sub/./x.txt"}},
	    {"sub/../*.log", 0, "", {"c.log"}},
	    // No wildcard yields "." or "..", so none climbs.
	    {".*", 0, "", {".hidden.txt"}},
	    {"sub/.*", 0, "", {"sub/.*"}},
	    // A plain server may name its parent; a jailed one may not.
	    {"../*.log", 0, "sub", {"../c.log"}},
	    {"../*.txt", 1, "sub", {"x.txt"}},
	    {"../../*", 1, "sub", {"deep", "x.txt", "y.dat"}},
	    {"deep/../../*.log", 1, "sub", {"*.log"}},
	    {"/*.txt", 1, "sub", {"x.txt"}},
	    {"/", 1, "sub", {"."}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.arg);
		sanitize_paths = c.sanitize;
		std::string cwd = dir + "/" + c.cwd;
		ASSERT_EQ(chdir(cwd.c_str()), 0);
		EXPECT_EQ(expand({c.arg}), c.want);
	}
}

TEST_F(glob_fixture, absolute_pattern_without_jail)
{
	EXPECT_EQ(expand({dir + "/s*/x.*"}),
	    (strings{dir + "/sub/x.txt", dir + "/sub2/x.txt"}));
}

TEST_F(glob_fixture, daemon_rules_hide_matches)
{
	parse_filter_str(&daemon_filter_list, "- sub2/", rule_template(0), 0);
	parse_filter_str(&daemon_filter_list, "- /b.txt", rule_template(0), 0);
	EXPECT_EQ(expand({"s*/x.txt"}), (strings{"sub/x.txt"}));
	EXPECT_EQ(expand({"*.txt"}), (strings{".hidden.txt", "a.txt"}));
	// The rules see the path without its "./" marks, so the anchored
	// one still applies.
	EXPECT_EQ(expand({"./*.txt"}), (strings{"./.hidden.txt", "./a.txt"}));
	EXPECT_EQ(expand({"./s*/x.txt"}), (strings{"./sub/x.txt"}));
	// Excluded or not, nothing matched: the argument is kept.
	EXPECT_EQ(expand({"sub2/*"}), (strings{"sub2/*"}));
}

TEST_F(glob_fixture, arrays_grow_past_their_first_size)
{
	ASSERT_EQ(mkdir("many", 0755), 0);
	strings want;
	for (int i = 0; i < 250; i++) {
		std::string n = "many/n" + std::to_string(i);
		touch(n.c_str());
		want.push_back(n);
	}
	std::sort(want.begin(), want.end());
	EXPECT_EQ(expand({"many/n*"}), want);

	// A path longer than the first argument buffer.
	std::string deep, name(200, 'd');
	for (int i = 0; i < 6; i++) {
		deep += (i ? "/" : "") + name;
		ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
	}
	touch((deep + "/leaf").c_str());
	ASSERT_GT(deep.size(), size_t(MAXPATHLEN));
	EXPECT_EQ(expand({deep + "/l*"}), (strings{deep + "/leaf"}));
	EXPECT_EQ(expand({"d*/d*/d*/d*/d*/d*/*"}), (strings{deep + "/leaf"}));
}

TEST_F(glob_fixture, module_arguments)
{
	sanitize_paths = 1;
	struct {
		int protect;
		strings args;
		strings want;
	} cases[] = {
	    {1, {"mod/s*/x.txt"}, {"sub/x.txt", "sub2/x.txt"}},
	    // Protected, a space is part of the one name.
	    {1, {"mod/a.txt mod/c.log"}, {"a.txt mod/c.log"}},
	    {0, {"mod/a.txt mod/s*/x.txt mod/*.log"},
		{"a.txt", "c.log", "sub/x.txt", "sub2/x.txt"}},
	    {0, {"mod/a.txt", "mod/../../c.*"}, {"a.txt", "c.log"}},
	    // Only a whole first component is the module's name.
	    {0, {"modx/*.log"}, {"modx/*.log"}},
	    {0, {"mod"}, {"."}},
	    {0, {""}, {}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.args[0]);
		protect_args = c.protect;
		EXPECT_EQ(expand(c.args, "mod"), c.want);
	}
}
