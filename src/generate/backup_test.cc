// Backup names and the backup directory's parents, over a scratch tree.
#include "generate/backup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "generate/dest_path.h"
#include "lib/base.h"
#include "opts/options.h"

namespace {

// The count runs to just past the last "/" in the common prefix: "a/b/c~" and "a/b/d" agree
// through "a/b/", giving 4.
TEST(backup_shared_dirs, counts_whole_leading_directories)
{
	struct {
		const char *prev, *name;
		size_t want;
	} cases[] = {
	    {"", "a/b/c", 0},
	    {"a/b/c~", "a/b/d", 4},
	    {"a/bc/x", "a/b/x", 2},   // "b" is not "bc"
	    {"a/b", "a/b/c", 2},      // a file a/b, not a directory
	    {"x/y/z", "a/b", 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(backup_shared_dirs(c.prev, c.name), c.want);
	}
}

// A scratch destination as the current directory, with the backup
// options set for the test and put back afterwards.
class backup_tree : public ::testing::Test {
protected:
	void SetUp() override
	{
		// mkdtemp fills in the Xs in place, so this must be a writable array; dir keeps a copy for
		// TearDown.
		char tmpl[] = "/tmp/backup_test.XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
		ASSERT_EQ(getcwd(old_cwd, sizeof old_cwd), old_cwd);
		ASSERT_EQ(chdir(tmpl), 0);
		dest_root_close();
		save_dir = backup_dir;
		save_suffix = backup_suffix;
		save_len = backup_dir_len;
		save_slen = backup_suffix_len;
		save_rem = backup_dir_remainder;
		// The global points into the fixture, so TearDown must restore it before the object goes
		// away.
		backup_suffix = suffix;
		backup_suffix_len = 1;
	}
	void TearDown() override
	{
		backup_dir = save_dir;
		backup_suffix = save_suffix;
		backup_dir_len = save_len;
		backup_suffix_len = save_slen;
		backup_dir_remainder = save_rem;
		backup_dir_buf[0] = '\0';
		// The original directory is restored before the scratch tree is removed.
		EXPECT_EQ(chdir(old_cwd), 0);
		EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
	}
	void use_backup_dir(const char *d)
	{
		backup_dir = const_cast<char *>(d);
		// The NUL after the "/" also empties the remembered relative path, so the first name
		// shares nothing and each of its parents is checked.
		snprintf(backup_dir_buf, MAXPATHLEN, "%s/", d);
		backup_dir_len = int(strlen(backup_dir_buf));
		backup_dir_remainder = unsigned(MAXPATHLEN - backup_dir_len);
	}
	static void write_file(const char *name, const char *text)
	{
		int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(write(fd, text, strlen(text)), ssize_t(strlen(text)));
		close(fd);
	}
	static mode_t mode_of(const char *name)
	{
		// Zero can only mean a failed lstat, because an existing item has file type bits in its
		// mode.
		struct stat st;
		return lstat(name, &st) == 0 ? st.st_mode : 0;
	}

	std::string dir;
	char old_cwd[MAXPATHLEN];
	char suffix[2] = "~";
	char *save_dir, *save_suffix;
	int save_len, save_slen;
	unsigned save_rem;
};

TEST_F(backup_tree, parents_copy_the_destination_directories)
{
	ASSERT_EQ(mkdir("a", 0750), 0);
	// 0701 differs from the usual 0755, so finding it on bak/a/b proves the mode was copied from
	// here.
	ASSERT_EQ(mkdir("a/b", 0701), 0);
	ASSERT_EQ(mkdir("bak", 0755), 0);
	ASSERT_EQ(mkdir("bak/a", 0755), 0);
	write_file("bak/a/b", "a file where a directory must go");
	use_backup_dir("bak");

	// Only the parents matter here: a/b/c itself is never created. The file at bak/a/b is deleted
	// and a directory made in its place.
	const char *name = get_backup_name("a/b/c");
	ASSERT_NE(name, nullptr);
	EXPECT_STREQ(name, "bak/a/b/c~");
	EXPECT_TRUE(S_ISDIR(mode_of("bak/a/b")));
	EXPECT_EQ(mode_of("bak/a/b") & 07777, 0701u);
	// An existing backup directory keeps its own mode.
	EXPECT_EQ(mode_of("bak/a") & 07777, 0755u);

	// A sibling reuses what was built; a new branch is built.
	EXPECT_STREQ(get_backup_name("a/b/d"), "bak/a/b/d~");
	EXPECT_STREQ(get_backup_name("top"), "bak/top~");
}

TEST_F(backup_tree, overlong_names_are_refused_and_nothing_is_made)
{
	use_backup_dir("bak");
	// The name is MAXPATHLEN - 4 bytes, exactly the room left after "bak/", so the suffix cannot
	// fit. The length is checked before the first mkdir, hence no bak/d.
	std::string longname = "d/" + std::string(MAXPATHLEN - 6, 'x');
	EXPECT_EQ(get_backup_name(longname.c_str()), nullptr);
	EXPECT_EQ(mode_of("bak/d"), 0u);
	backup_dir = nullptr;
	// Name and suffix together make MAXPATHLEN bytes, leaving no room for the NUL.
	std::string flat(MAXPATHLEN - 1, 'y');
	EXPECT_EQ(get_backup_name(flat.c_str()), nullptr);
}

TEST_F(backup_tree, link_keeps_the_item_rename_moves_it)
{
	struct {
		bool prefer_rename;
		int want;
		bool still_there;
	} cases[] = {
	    {false, BACKUP_COPIED, true},
	    {true, BACKUP_MOVED, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.prefer_rename);
		write_file("f", "old");
		// The link attempt fails with EEXIST here, so make_backup clears the name and tries again;
		// the rename replaces the file directly.
		write_file("f~", "older backup, replaced");
		EXPECT_EQ(make_backup("f", c.prefer_rename), c.want);
		EXPECT_EQ(mode_of("f") != 0, c.still_there);
		struct stat st;
		ASSERT_EQ(stat("f~", &st), 0);
		// Three bytes is the length of "old", which tells the new backup from the longer older
		// one.
		EXPECT_EQ(st.st_size, 3);
		// After the link case f and f~ are one file; without this, the next write to f~ would
		// change f too.
		unlink("f");
	}
	// Nothing to keep.
	EXPECT_EQ(make_backup("missing", false), BACKUP_MOVED);
	EXPECT_EQ(mode_of("missing~"), 0u);
}

TEST(is_backup_file, needs_more_than_the_suffix)
{
	char *save = backup_suffix;
	int save_len = backup_suffix_len;
	char suffix[] = ".bak";
	// The checks below are EXPECT, not ASSERT, so a failure still reaches the lines that restore
	// the globals before this local array goes away.
	backup_suffix = suffix;
	backup_suffix_len = 4;
	EXPECT_TRUE(is_backup_file("x.bak"));
	EXPECT_FALSE(is_backup_file(".bak"));
	EXPECT_FALSE(is_backup_file("x.bak2"));
	backup_suffix = save;
	backup_suffix_len = save_len;
}

} // namespace
