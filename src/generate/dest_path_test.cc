// Received names are never resolved through a symlink out of the tree.
#include "generate/dest_path.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "opts/options.h"

namespace {

// A destination root with a real directory, links out of it (absolute and
// relative), a link to a directory inside it, and a file outside.
class dest_path : public testing::Test {
protected:
	std::string base, root, outside;
	int saved_cwd = -1;

	void
	SetUp() override
	{
		char tmpl[] = "/tmp/dest_path_XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		base = tmpl;
		root = base + "/root";
		outside = base + "/outside";
		ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
		ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
		ASSERT_EQ(mkdir((root + "/real").c_str(), 0755), 0);
		ASSERT_EQ(symlink(outside.c_str(), (root + "/abs").c_str()), 0);
		ASSERT_EQ(symlink("../outside", (root + "/rel").c_str()), 0);
		ASSERT_EQ(symlink("real", (root + "/inner").c_str()), 0);
		int fd = open((outside + "/secret").c_str(), O_CREAT | O_WRONLY,
		    0644);
		ASSERT_GE(fd, 0);
		close(fd);
		ASSERT_EQ(symlink((outside + "/secret").c_str(),
		    (root + "/real/to_secret").c_str()), 0);
		saved_cwd = open(".", O_RDONLY | O_DIRECTORY);
		ASSERT_EQ(chdir(root.c_str()), 0);
		dest_root_open();
	}

	void
	TearDown() override
	{
		dest_root_close();
		keep_dirlinks = 0;
		relative_paths = 0;
		implied_dirs = 1;
		dry_run = 0;
		if (saved_cwd >= 0) {
			EXPECT_EQ(fchdir(saved_cwd), 0);
			close(saved_cwd);
		}
		std::string cmd = "rm -rf " + base;
		EXPECT_EQ(system(cmd.c_str()), 0);
	}

	bool
	outside_has(const char *name)
	{
		struct stat st;
		return lstat((outside + "/" + name).c_str(), &st) == 0;
	}
};

TEST_F(dest_path, creation_below_a_link_is_refused)
{
	struct {
		const char *dir;
		int keep;
		int implied; // -R --no-implied-dirs: dir is no entry of the list
		bool ok;
	} cases[] = {
	    {"real", 0, 0, true},
	    {"abs", 0, 0, false},
	    {"rel", 0, 0, false},
	    {"inner", 0, 0, false},
	    {"inner", 1, 0, true},  // --keep-dirlinks, and it stays inside
	    {"abs", 1, 0, false},   // ... but never out of the tree
	    {"rel", 1, 0, false},
	    {"inner", 0, 1, true},  // the user's link stands for the directory
	    {"abs", 0, 1, false},   // ... out of the tree only with -K
	    {"rel", 0, 1, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.dir) + " keep=" +
		    std::to_string(c.keep) + " implied=" +
		    std::to_string(c.implied));
		keep_dirlinks = c.keep;
		relative_paths = c.implied;
		implied_dirs = !c.implied;
		dest_root_open(); // a fresh cache for each case
		// "inner" leads to "real": names differ per case.
		std::string n = std::to_string(&c - cases);
		std::string f = std::string(c.dir) + "/f" + n;
		std::string d = std::string(c.dir) + "/d" + n;
		std::string l = std::string(c.dir) + "/l" + n;
		std::string t = std::string(c.dir) + "/.t.XXXXXX";
		char tmpl[64];
		snprintf(tmpl, sizeof tmpl, "%s", t.c_str());
		int fd = dest_open_write(f.c_str(), 0600);
		int tfd = dest_mkstemp(tmpl, 0600);
		struct stat st;
		EXPECT_EQ(fd >= 0, c.ok);
		EXPECT_EQ(tfd >= 0, c.ok);
		EXPECT_EQ(dest_mkdir(d.c_str(), 0755) == 0, c.ok);
		EXPECT_EQ(dest_symlink("x", l.c_str()) == 0, c.ok);
		EXPECT_EQ(dest_lstat(f.c_str(), &st) == 0, c.ok);
		if (!c.ok) {
			EXPECT_TRUE(errno == ELOOP || errno == ENOTDIR)
			    << errno;
		}
		if (fd >= 0)
			close(fd);
		if (tfd >= 0)
			close(tfd);
		EXPECT_FALSE(outside_has(("f" + n).c_str()));
		EXPECT_FALSE(outside_has(("d" + n).c_str()));
		EXPECT_FALSE(outside_has(("l" + n).c_str()));
	}
	// Not even a temporary file got out.
	std::string cmd = "test $(ls -A " + outside + " | wc -l) = 1";
	EXPECT_EQ(system(cmd.c_str()), 0);
}

TEST_F(dest_path, a_final_symlink_is_never_followed)
{
	EXPECT_LT(dest_open_read("real/to_secret"), 0);
	EXPECT_EQ(errno, ELOOP);
	EXPECT_LT(dest_open_write("real/to_secret", 0600), 0);
	EXPECT_EQ(dest_chmod("real/to_secret", 0777), 1);
	struct stat st;
	ASSERT_EQ(stat((outside + "/secret").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0644u);
	EXPECT_EQ(dest_set_modtime("real/to_secret", 1, 0, S_IFLNK | 0777), 1);
	// A rename replaces the link itself, not what it points to.
	int fd = dest_open_write("real/new", 0600);
	ASSERT_GE(fd, 0);
	close(fd);
	EXPECT_EQ(dest_rename("real/new", "real/to_secret"), 0);
	ASSERT_EQ(lstat((root + "/real/to_secret").c_str(), &st), 0);
	EXPECT_TRUE(S_ISREG(st.st_mode));
	ASSERT_EQ(stat((outside + "/secret").c_str(), &st), 0);
	EXPECT_EQ(st.st_size, 0);
}

TEST_F(dest_path, a_directory_replaced_by_a_link_is_not_entered)
{
	int fd = dest_open_write("real/a", 0600);
	ASSERT_GE(fd, 0);
	close(fd);
	// The walk's cache holds "real"; replacing it must not matter.
	ASSERT_EQ(dest_unlink("real/a"), 0);
	ASSERT_EQ(dest_unlink("real/to_secret"), 0);
	ASSERT_EQ(dest_rmdir("real"), 0);
	ASSERT_EQ(symlink(outside.c_str(), (root + "/real").c_str()), 0);
	EXPECT_LT(dest_open_write("real/b", 0600), 0);
	EXPECT_FALSE(outside_has("b"));
}

// A link this process made is never a directory of a path, under a later
// name too, whatever the options; the user's own one next to it is.
TEST_F(dest_path, a_link_this_run_made_is_never_followed)
{
	keep_dirlinks = 1;
	relative_paths = 1;
	implied_dirs = 0;
	struct stat st;
	ASSERT_EQ(dest_symlink("real", "made"), 0);
	ASSERT_EQ(dest_link("made", "hard"), 0);
	ASSERT_EQ(dest_rename("made", "moved"), 0);
	for (const char *name : {"moved/to_secret", "hard/to_secret"}) {
		errno = 0;
		EXPECT_EQ(dest_lstat(name, &st), -1) << name;
		EXPECT_TRUE(errno == ELOOP || errno == ENOTDIR) << name;
	}
	EXPECT_EQ(dest_lstat("inner/to_secret", &st), 0);
	EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// Generator and receiver fork after the root is opened: a link one of
// them makes (here the child), at its name or a later one, is never
// followed by the other; the user's own link still is.
TEST_F(dest_path, a_link_the_other_process_made_is_never_followed)
{
	keep_dirlinks = 1;
	relative_paths = 1;
	implied_dirs = 0;
	pid_t pid = fork();
	if (pid == 0) {
		int ok = dest_symlink(outside.c_str(), "real/late") == 0
		    && dest_symlink(outside.c_str(), "tmp") == 0
		    && dest_rename("tmp", "moved") == 0;
		_exit(ok ? 0 : 1);
	}
	int status = -1;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	for (const char *name : {"real/late/x", "moved/x"}) {
		EXPECT_LT(dest_open_write(name, 0600), 0) << name;
		EXPECT_TRUE(errno == ELOOP || errno == ENOTDIR) << name;
	}
	EXPECT_FALSE(outside_has("x"));
	int fd = dest_open_write("abs/y", 0600);
	EXPECT_GE(fd, 0);
	if (fd >= 0)
		close(fd);
	EXPECT_TRUE(outside_has("y"));
}

TEST_F(dest_path, trusted_and_absolute_names_are_used_as_given)
{
	// The user's own --temp-dir may well be reached through a link.
	dest_trust_dir("abs");
	int fd = dest_open_write("abs/tmpfile", 0600);
	EXPECT_GE(fd, 0);
	if (fd >= 0)
		close(fd);
	EXPECT_TRUE(outside_has("tmpfile"));
	std::string absname = outside + "/absfile";
	fd = dest_open_write(absname.c_str(), 0600);
	EXPECT_GE(fd, 0);
	if (fd >= 0)
		close(fd);
	EXPECT_TRUE(outside_has("absfile"));
}

// A basis directory is the user's and may be a link; what lies below it
// is named by the peer and is walked without following links.
TEST_F(dest_path, below_a_trusted_directory_links_are_not_followed)
{
	ASSERT_EQ(mkdir((outside + "/sub").c_str(), 0755), 0);
	int fd = open((outside + "/sub/file").c_str(), O_CREAT | O_WRONLY,
	    0644);
	ASSERT_GE(fd, 0);
	close(fd);
	ASSERT_EQ(symlink(base.c_str(), (outside + "/escape").c_str()), 0);
	dest_trust_dir("abs");

	struct stat st;
	EXPECT_EQ(dest_lstat("abs/sub/file", &st), 0);
	EXPECT_EQ(dest_lstat("abs/sub", &st), 0);
	errno = 0;
	EXPECT_EQ(dest_lstat("abs/escape/root", &st), -1);
	EXPECT_TRUE(errno == ELOOP || errno == ENOTDIR) << errno;

	int dfd = dest_open_dir("abs");
	EXPECT_GE(dfd, 0);
	if (dfd >= 0)
		close(dfd);
	dfd = dest_open_dir("abs/sub/");
	EXPECT_GE(dfd, 0);
	if (dfd >= 0)
		close(dfd);
	EXPECT_EQ(dest_open_dir("abs/escape"), -1);
	EXPECT_EQ(dest_open_dir("inner"), -1);

	ASSERT_EQ(dest_link("abs/sub/file", "real/linked"), 0);
	struct stat a, b;
	ASSERT_EQ(stat((outside + "/sub/file").c_str(), &a), 0);
	ASSERT_EQ(stat((root + "/real/linked").c_str(), &b), 0);
	EXPECT_EQ(a.st_ino, b.st_ino);
	// Never through a received link, at either end.
	EXPECT_EQ(dest_link("abs/escape/root", "real/l2"), -1);
	EXPECT_EQ(dest_link("real/to_secret", "rel/l3"), -1);
	EXPECT_FALSE(outside_has("l3"));
}

// A trusted directory inside the tree that the peer's list replaces by a
// link later is still the directory the user named.
TEST_F(dest_path, a_trusted_directory_replaced_by_a_link_is_not_followed)
{
	ASSERT_EQ(mkdir((root + "/prev").c_str(), 0755), 0);
	dest_trust_dir("prev");
	ASSERT_EQ(rename((root + "/prev").c_str(), (root + "/moved").c_str()),
	    0);
	ASSERT_EQ(symlink(outside.c_str(), (root + "/prev").c_str()), 0);

	int fd = dest_open_write("prev/planted", 0600);
	EXPECT_GE(fd, 0);
	if (fd >= 0)
		close(fd);
	EXPECT_FALSE(outside_has("planted"));
	struct stat st;
	EXPECT_EQ(lstat((root + "/moved/planted").c_str(), &st), 0);
	EXPECT_EQ(dest_lstat("prev/secret", &st), -1);
}

// Renames and links in one directory take its cached descriptor once;
// across directories (more than the cache holds) the source's stays
// valid; a link standing for a directory is refused either way.
TEST_F(dest_path, renames_and_links_within_and_across_directories)
{
	std::vector<std::string> dirs = {"real/d0/sub"};
	for (int i = 0; i < 40; i++)
		dirs.insert(dirs.end() - 1, "real/d" + std::to_string(i));
	for (const std::string &d : dirs)
		ASSERT_EQ(dest_mkdir(d.c_str(), 0755), 0) << d;
	struct {
		const char *from, *to;
		bool link, ok;
	} cases[] = {
	    {"real/d0/a", "real/d0/b", false, true},
	    {"real/d1/a", "real/d5/a", false, true},
	    {"real/d2/a", "real/d0/sub/a", false, true},
	    {"real/d3/a", "real/d3/c", true, true},
	    {"real/d4/a", "real/d1/b", true, true},
	    {"x", "y", false, true}, // the root's own directory
	    {"inner/a", "inner/b", false, false},
	    {"real/d5/b", "abs/b", false, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.from);
		// More directories than the cache holds between the cases,
		// the source's last, so that the next one evicts it.
		std::string from_dir(c.from, strrchr(c.from, '/') ? size_t(
		    strrchr(c.from, '/') - c.from) : 0);
		for (const std::string &d : dirs) {
			struct stat st;
			EXPECT_NE(dest_lstat((d + "/none").c_str(), &st), 0);
		}
		if (!from_dir.empty()) {
			struct stat st;
			dest_lstat((from_dir + "/none").c_str(), &st);
		}
		// Made through the links, which the calls must not follow.
		int fd = open((root + "/" + c.from).c_str(),
		    O_CREAT | O_WRONLY, 0644);
		ASSERT_GE(fd, 0);
		close(fd);
		int ret = c.link ? dest_link(c.from, c.to)
		    : dest_rename(c.from, c.to);
		EXPECT_EQ(ret, c.ok ? 0 : -1);
		struct stat st;
		bool from_left = lstat((root + "/" + c.from).c_str(), &st) == 0;
		bool to_made = lstat((root + "/" + c.to).c_str(), &st) == 0;
		EXPECT_EQ(from_left, !c.ok || c.link);
		EXPECT_EQ(to_made, c.ok);
	}
	EXPECT_FALSE(outside_has("a"));
	EXPECT_FALSE(outside_has("b"));

	// Whatever the cache's size and order: after k other directories,
	// for some k, looking up the target's directory evicts the source's.
	for (int k = 0; k < 40; k++) {
		SCOPED_TRACE(k);
		dest_root_open();
		std::string from = "real/d0/m" + std::to_string(k);
		std::string to = "real/d39/m" + std::to_string(k);
		int fd = open((root + "/" + from).c_str(), O_CREAT | O_WRONLY,
		    0644);
		ASSERT_GE(fd, 0);
		close(fd);
		struct stat st;
		EXPECT_NE(dest_lstat((from + "x").c_str(), &st), 0);
		for (int i = 1; i <= k; i++) {
			std::string d = "real/d" + std::to_string(i) + "/none";
			EXPECT_NE(dest_lstat(d.c_str(), &st), 0);
		}
		EXPECT_EQ(dest_link(from.c_str(), (to + "l").c_str()), 0);
		EXPECT_EQ(dest_rename(from.c_str(), to.c_str()), 0);
		EXPECT_EQ(lstat((root + "/" + to).c_str(), &st), 0);
		EXPECT_EQ(lstat((root + "/" + to + "l").c_str(), &st), 0);
	}
}

TEST_F(dest_path, dry_run_changes_nothing)
{
	dry_run = 1;
	EXPECT_EQ(dest_mkdir("real/dry", 0755), 0);
	EXPECT_EQ(dest_symlink("x", "real/dryl"), 0);
	char tmpl[] = "real/.t.XXXXXX";
	EXPECT_EQ(dest_mkstemp(tmpl, 0600), -1);
	struct stat st;
	EXPECT_NE(lstat((root + "/real/dry").c_str(), &st), 0);
	EXPECT_NE(lstat((root + "/real/dryl").c_str(), &st), 0);
}

TEST(dest_name, peer_names_that_climb_are_unsafe)
{
	struct {
		const char *name;
		bool safe;
	} cases[] = {
	    {"a", true}, {"a/b/c", true}, {"..a", true}, {"a..b/c", true},
	    {".../x", true}, {".", true}, {"..", false}, {"../a", false},
	    {"a/../b", false}, {"a/..", false}, {"/etc/passwd", false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(dest_name_is_safe(c.name), c.safe) << c.name;
}

} // namespace
