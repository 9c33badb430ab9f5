/*
 * Runs the system-call wrappers, and the path and file helpers built around them, against real
 * files in a temporary directory. The fixture creates that directory and zeroes the global options
 * that steer the wrappers, and each test then switches on the ones it needs. Setup and inspection
 * go through plain system calls, so they work whatever options are set. Expected results cover
 * return values, errno and the state left on disk. Tests that move the working directory hold a
 * guard that puts it back before the fixture deletes the tree.
 */
#include "lib/syscall.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "lib/base.h"
#include "lib/files.h"
#include "lib/path.h"
#include "opts/options.h"

// Callback for nftw. remove handles both files and empty directories, and a non-zero result ends
// the walk.
static int
rm_one(const char *path, const struct stat *, int, struct FTW *)
{
	return remove(path);
}

// A fresh directory per test, removed with everything in it; the option
// variables the wrappers read are restored.
class fs_fixture : public ::testing::Test {
protected:
	void
	SetUp() override
	{
		// An empty TMPDIR counts as unset.
		const char *t = getenv("TMPDIR");
		std::string tmpl = std::string(t && *t ? t : "/tmp") +
		    "/dulvo_test.XXXXXX";
		// mkdtemp fills in the XXXXXX in place, so it needs a writable buffer with its own
		// terminating null.
		std::vector<char> buf(tmpl.begin(), tmpl.end());
		buf.push_back('\0');
		ASSERT_NE(mkdtemp(buf.data()), nullptr);
		dir = buf.data();
		saved_dry = dry_run;
		saved_ro = read_only;
		saved_lo = list_only;
		saved_root = am_root;
		saved_perms = preserve_perms;
		// preserve_perms is saved but not zeroed; a test that depends on it sets it itself.
		dry_run = read_only = list_only = am_root = 0;
	}

	void
	TearDown() override
	{
		dry_run = saved_dry;
		read_only = saved_ro;
		list_only = saved_lo;
		am_root = saved_root;
		preserve_perms = saved_perms;
		// FTW_DEPTH visits the contents before their directory, which is then empty and can be
		// removed. FTW_PHYS keeps the walk from following symlinks out of the tree.
		nftw(dir.c_str(), rm_one, 16, FTW_DEPTH | FTW_PHYS);
	}

	// Empties the tree but recreates it under the same name, so path() stays valid.
	void
	reset_dir()
	{
		nftw(dir.c_str(), rm_one, 16, FTW_DEPTH | FTW_PHYS);
		ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
	}

	std::string
	path(const std::string &name)
	{
		return dir + "/" + name;
	}

	// Creates or truncates a file with the given text. The ASSERT macros return from the function
	// without a value, so this has to stay void; a failure here does not by itself stop the
	// calling test.
	void
	touch(const std::string &name, const char *data = "")
	{
		int fd = open(path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC,
		    0644);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(write(fd, data, strlen(data)),
		    static_cast<ssize_t>(strlen(data)));
		close(fd);
	}

	bool
	exists(const std::string &name)
	{
		// lstat makes a dangling symlink count as existing, which the do_symlink case needs, as
		// its target is never created.
		struct stat st;
		return lstat(path(name).c_str(), &st) == 0;
	}

	std::string dir;
	int saved_dry, saved_ro, saved_lo, saved_root, saved_perms;
};

// Every changing wrapper: under --dry-run it reports success and leaves
// the tree alone; in a read-only module or a listing run it fails with
// EROFS and leaves the tree alone; otherwise it acts.
TEST_F(fs_fixture, changing_wrappers_honour_dry_run_and_read_only)
{
	// One row per wrapper: prepare builds the starting state, call runs the wrapper, and acted
	// looks at the disk to tell whether the change happened. acted must be false right after
	// prepare, or the modes that do not act would fail their check.
	struct wrapper {
		const char *name;
		std::function<void()> prepare;
		std::function<int()> call;
		std::function<bool()> acted;
	};
	// Scratch space for the acted lambdas, which capture it by reference.
	struct stat st;
	wrapper wrappers[] = {
	    {"do_unlink", [&] { touch("f"); },
		[&] { return do_unlink(path("f").c_str()); },
		[&] { return !exists("f"); }},
	    {"do_rmdir", [&] { mkdir(path("d").c_str(), 0755); },
		[&] { return do_rmdir(path("d").c_str()); },
		[&] { return !exists("d"); }},
	    {"do_symlink", [] {},
		[&] { return do_symlink("target", path("l").c_str()); },
		[&] { return exists("l"); }},
	    {"do_link", [&] { touch("f"); },
		[&] { return do_link(path("f").c_str(), path("h").c_str()); },
		[&] { return exists("h"); }},
	    {"do_rename", [&] { touch("f"); },
		[&] { return do_rename(path("f").c_str(), path("g").c_str()); },
		[&] { return exists("g") && !exists("f"); }},
	    {"do_mkdir", [] {},
		[&] {
			// do_mkdir trims the slashes in place, so it gets a writable copy that lives through
			// the call.
			std::string p = path("m//");
			return do_mkdir(p.data(), 0755);
		},
		[&] { return exists("m"); }},
	    {"do_mknod", [] {},
		[&] { return do_mknod(path("p").c_str(), S_IFIFO | 0644, 0); },
		[&] { return exists("p"); }},
	    {"do_chmod", [&] { touch("f"); },
		[&] { return do_chmod(path("f").c_str(), S_IFREG | 0600); },
		[&] {
			return stat(path("f").c_str(), &st) == 0 &&
			    (st.st_mode & 0777) == 0600;
		}},
	    {"do_utimes", [&] { touch("f"); },
		[&] { return do_utimes(path("f").c_str(), 1000000, 0); },
		[&] {
			return stat(path("f").c_str(), &st) == 0 &&
			    st.st_mtime == 1000000;
		}},
	    {"do_lchown", [&] { touch("f"); },
		[&] {
			// Giving the file to its present user and group normally works without root but leaves
			// nothing to observe, so acted is constant here and the loop below skips it.
			return do_lchown(path("f").c_str(), getuid(), getgid());
		},
		[] { return true; }},
	};
	// var points at the option set to 1 around the call; null leaves all of them off.
	struct {
		const char *mode;
		int *var;
		int want_ret;
		int want_errno;
		bool acts;
	} modes[] = {
	    {"normal", nullptr, 0, 0, true},
	    {"dry run", &dry_run, 0, 0, false},
	    {"read only", &read_only, -1, EROFS, false},
	    {"list only", &list_only, -1, EROFS, false},
	};
	for (const auto &m : modes) {
		for (const auto &w : wrappers) {
			SCOPED_TRACE(std::string(w.name) + " " + m.mode);
			// What an earlier pair left behind, such as the "g" from do_rename, would falsify the
			// next check.
			reset_dir();
			w.prepare();
			if (m.var)
				*m.var = 1;
			errno = 0;
			int ret = w.call();
			// errno is copied at once, before the checks below make system calls of their own.
			int e = errno;
			if (m.var)
				*m.var = 0;
			EXPECT_EQ(ret, m.want_ret);
			// A successful call need not leave errno at 0, so it is compared only where a failure
			// is expected.
			if (m.want_errno) {
				EXPECT_EQ(e, m.want_errno);
			}
			if (strcmp(w.name, "do_lchown") != 0) {
				EXPECT_EQ(w.acted(), m.acts);
			}
		}
	}
}

TEST_F(fs_fixture, opens)
{
	touch("f", "data");
	// Reading is allowed everywhere; writing is not.
	read_only = 1;
	int fd = do_open(path("f").c_str(), O_RDONLY, 0);
	EXPECT_GE(fd, 0);
	close(fd);
	errno = 0;
	EXPECT_EQ(do_open(path("f").c_str(), O_WRONLY, 0), -1);
	EXPECT_EQ(errno, EROFS);
	read_only = 0;
	dry_run = 1;
	// A non-zero value, so that the 0 found afterwards must have been stored by do_open.
	errno = 5;
	EXPECT_EQ(do_open(path("new").c_str(), O_WRONLY | O_CREAT, 0600), -1);
	EXPECT_EQ(errno, 0);
	EXPECT_FALSE(exists("new"));
	std::string tmpl = path("tmp.XXXXXX");
	// The refused calls return before mkstemp runs, so tmpl keeps its XXXXXX and the same buffer
	// serves the successful call further down.
	EXPECT_EQ(do_mkstemp(tmpl.data(), 0600), -1);
	EXPECT_EQ(errno, 0);
	dry_run = 0;
	read_only = 1;
	EXPECT_EQ(do_mkstemp(tmpl.data(), 0600), -1);
	EXPECT_EQ(errno, EROFS);
	read_only = 0;

	// mkstemp adds owner write to the requested permissions.
	fd = do_mkstemp(tmpl.data(), 0400);
	ASSERT_GE(fd, 0);
	struct stat st;
	ASSERT_EQ(fstat(fd, &st), 0);
	// 0400 plus owner write, 0200, gives 0600.
	EXPECT_EQ(st.st_mode & 0777, 0600u);
	close(fd);
}

TEST_F(fs_fixture, open_nofollow_refuses_links_and_writes)
{
	touch("f", "x");
	ASSERT_EQ(symlink("f", path("l").c_str()), 0);
	int fd = do_open_nofollow(path("f").c_str(), O_RDONLY);
	EXPECT_GE(fd, 0);
	close(fd);
	errno = 0;
	EXPECT_EQ(do_open_nofollow(path("l").c_str(), O_RDONLY), -1);
	EXPECT_EQ(errno, ELOOP);
	// "f" is an ordinary existing file, so EINVAL comes from the flags alone.
	EXPECT_EQ(do_open_nofollow(path("f").c_str(), O_WRONLY), -1);
	EXPECT_EQ(errno, EINVAL);
	read_only = 1;
	// With read_only set the same kind of refusal reports EROFS in place of EINVAL.
	EXPECT_EQ(do_open_nofollow(path("f").c_str(), O_RDWR), -1);
	EXPECT_EQ(errno, EROFS);
	read_only = 0;
	dry_run = 1;
	// Again a non-zero start, to show that the dry run clears errno. dry_run stays on at the end;
	// TearDown resets it.
	errno = 9;
	EXPECT_EQ(do_open_nofollow(path("f").c_str(), O_WRONLY), -1);
	EXPECT_EQ(errno, 0);
}

TEST_F(fs_fixture, special_nodes)
{
	struct stat st;
	ASSERT_EQ(do_mknod(path("sock").c_str(), S_IFSOCK | 0640, 0), 0);
	ASSERT_EQ(lstat(path("sock").c_str(), &st), 0);
	EXPECT_TRUE(S_ISSOCK(st.st_mode));
	// The exact mode shows that the chmod after bind took effect, whatever the umask.
	EXPECT_EQ(st.st_mode & 0777, 0640u);
	// Over an existing file, too.
	touch("s2");
	ASSERT_EQ(do_mknod(path("s2").c_str(), S_IFSOCK | 0600, 0), 0);
	// 120 characters already exceed sun_path, which holds 108 bytes on Linux, before the directory
	// is added.
	std::string longname = path(std::string(120, 's'));
	errno = 0;
	EXPECT_EQ(do_mknod(longname.c_str(), S_IFSOCK | 0600, 0), -1);
	EXPECT_EQ(errno, ENAMETOOLONG);

	// Under --fake-super a private empty file stands in for the node.
	am_root = -1;
	// The placeholder is a plain file, so this passes without the privilege a device node needs,
	// and the 0666 asked for does not reach it.
	ASSERT_EQ(do_mknod(path("dev").c_str(), S_IFCHR | 0666, makedev(1, 3)),
	    0);
	ASSERT_EQ(lstat(path("dev").c_str(), &st), 0);
	EXPECT_TRUE(S_ISREG(st.st_mode));
	EXPECT_EQ(st.st_mode & 0777, 0600u);
	EXPECT_EQ(st.st_size, 0);
}

TEST_F(fs_fixture, chmod_rules)
{
	touch("f");
	// The type bits in the mode decide, not the file: "f" is a regular file and still gives 1.
	EXPECT_EQ(do_chmod(path("f").c_str(), S_IFLNK | 0777), 1);
	// A failure only counts when permissions are preserved.
	preserve_perms = 0;
	// chmod fails on the missing name, but the result is 0. That also depends on
	// preserve_executability being off, which this test does not set.
	EXPECT_EQ(do_chmod(path("missing").c_str(), S_IFREG | 0644), 0);
	preserve_perms = 1;
	EXPECT_EQ(do_chmod(path("missing").c_str(), S_IFREG | 0644), -1);
	// The set-user-ID bit checks that the mask keeps all of 07777 and not just 0777.
	EXPECT_EQ(do_chmod(path("f").c_str(), S_IFREG | 04711), 0);
	struct stat st;
	ASSERT_EQ(stat(path("f").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 04711u);
}

TEST_F(fs_fixture, fd_pair_and_io_helpers)
{
	int fd[2];
	ASSERT_EQ(fd_pair(fd), 0);
	EXPECT_TRUE(fcntl(fd[0], F_GETFL) & O_NONBLOCK);
	EXPECT_TRUE(fcntl(fd[1], F_GETFL) & O_NONBLOCK);
	// Both ends are in this process and do not block, so the message must fit the socket buffer;
	// the five bytes are there to read as soon as the write returns.
	EXPECT_EQ(full_write(fd[0], "hello", 5), 5);
	char buf[8];
	// The buffer holds 8 bytes but one read returns the 5 available; safe_read does not wait to
	// fill it.
	EXPECT_EQ(safe_read(fd[1], buf, sizeof buf), 5);
	EXPECT_EQ(std::string(buf, 5), "hello");
	close(fd[0]);
	// With the other end closed and its data consumed, a non-blocking read reports end of file and
	// not EAGAIN.
	EXPECT_EQ(safe_read(fd[1], buf, sizeof buf), 0);
	close(fd[1]);

	touch("lock");
	int lfd = open(path("lock").c_str(), O_RDWR);
	// A write lock needs a descriptor open for writing. The file is empty, as a range may lie
	// beyond its end.
	EXPECT_TRUE(lock_range(lfd, 0, 4));
	close(lfd);
}

// The send buffer size as the system reports it, which on Linux is larger than the size asked for;
// -1 when it cannot be read.
static int
sndbuf_of(int fd)
{
	int v = -1;
	socklen_t len = sizeof v;
	return getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &v, &len) == 0 ? v : -1;
}

// A pipe grows (never shrinks), a local socket's send buffer grows, and a
// TCP socket or a file is left to the system.
TEST_F(fs_fixture, widen_stream_buffer_by_descriptor_kind)
{
	int p[2];
	ASSERT_EQ(pipe(p), 0);
	int before = fcntl(p[1], F_GETPIPE_SZ);
	int got = widen_stream_buffer(p[1], STREAM_BUFFER_SIZE);
	EXPECT_EQ(got, fcntl(p[1], F_GETPIPE_SZ));
	EXPECT_EQ(got, fcntl(p[0], F_GETPIPE_SZ)); // one buffer, both ends
	// Without privilege a pipe cannot be raised above this limit. If it cannot be read, max stays
	// 0, and a process that is not root makes only the weaker check that the pipe did not shrink.
	FILE *f = fopen("/proc/sys/fs/pipe-max-size", "r");
	int max = 0;
	if (f) {
		if (fscanf(f, "%d", &max) != 1)
			max = 0;
		fclose(f);
	}
	if (max >= STREAM_BUFFER_SIZE || geteuid() == 0)
		EXPECT_GE(got, STREAM_BUFFER_SIZE);
	else
		EXPECT_GE(got, before);
	// 4096 is no more than the present size, so the pipe is left alone and its current size is
	// returned.
	EXPECT_EQ(widen_stream_buffer(p[0], 4096), got);
	EXPECT_EQ(fcntl(p[0], F_GETPIPE_SZ), got);
	close(p[0]);
	close(p[1]);

	int sp[2];
	ASSERT_EQ(fd_pair(sp), 0);
	int sbefore = sndbuf_of(sp[0]);
	int sgot = widen_stream_buffer(sp[0], STREAM_BUFFER_SIZE);
	// The result is the size in force afterwards, not the size requested.
	EXPECT_EQ(sgot, sndbuf_of(sp[0]));
	EXPECT_GE(sgot, sbefore);
	close(sp[0]);
	close(sp[1]);

	// An unconnected socket is enough, since only its kind matters here.
	int tcp = socket(AF_INET, SOCK_STREAM, 0);
	ASSERT_GE(tcp, 0);
	int tbefore = sndbuf_of(tcp);
	EXPECT_EQ(widen_stream_buffer(tcp, STREAM_BUFFER_SIZE), -1);
	EXPECT_EQ(sndbuf_of(tcp), tbefore);
	close(tcp);

	touch("plain");
	int pf = open(path("plain").c_str(), O_RDONLY);
	ASSERT_GE(pf, 0);
	EXPECT_EQ(widen_stream_buffer(pf, STREAM_BUFFER_SIZE), -1);
	close(pf);
	EXPECT_EQ(widen_stream_buffer(-1, STREAM_BUFFER_SIZE), -1);
}

// ---- file operations of the utility layer, on the same fixture ------------

// The real working directory is restored whatever the test did.
class cwd_guard {
public:
	// Declare one before the first directory change. The destructor also runs when an ASSERT
	// leaves the test early, and it runs before TearDown removes the tree. An empty saved marks a
	// failed getcwd.
	cwd_guard()
	{
		if (!getcwd(saved, sizeof saved))
			saved[0] = '\0';
	}
	~cwd_guard()
	{
		if (saved[0] && chdir(saved) != 0)
			perror("chdir");
		// The real directory is already back, so a path-only change is enough to bring the tracker
		// into step with it.
		change_dir(saved, true);
	}

private:
	char saved[MAXPATHLEN];
};

TEST_F(fs_fixture, change_dir_tracks_and_refuses)
{
	cwd_guard guard;
	// The temporary directory may be reached through a symlink, while getcwd returns the resolved
	// path, so the comparisons use that form.
	char real[PATH_MAX];
	ASSERT_NE(realpath(dir.c_str(), real), nullptr);
	ASSERT_EQ(mkdir((std::string(real) + "/sub").c_str(), 0755), 0);

	ASSERT_TRUE(change_dir(nullptr, false));
	ASSERT_TRUE(change_dir(real, false));
	EXPECT_STREQ(curr_dir, real);
	// The "." component and the trailing slash must not show up in the tracked name.
	ASSERT_TRUE(change_dir("sub/./", false));
	EXPECT_EQ(std::string(curr_dir), std::string(real) + "/sub");
	EXPECT_EQ(curr_dir_len, strlen(curr_dir));
	char cwd[PATH_MAX];
	EXPECT_STREQ(getcwd(cwd, sizeof cwd), curr_dir);
	ASSERT_TRUE(change_dir("..", false));
	EXPECT_STREQ(curr_dir, real);

	// A failed change leaves the tracker where it was.
	errno = 0;
	EXPECT_FALSE(change_dir("missing", false));
	EXPECT_EQ(errno, ENOENT);
	EXPECT_STREQ(curr_dir, real);
	std::string huge(MAXPATHLEN, 'x');
	EXPECT_FALSE(change_dir(huge.c_str(), false));
	EXPECT_EQ(errno, ENAMETOOLONG);
	EXPECT_STREQ(curr_dir, real);

	// A path-only change moves the tracker alone, and a later "."
	// makes it real.
	ASSERT_TRUE(change_dir("sub", true));
	EXPECT_STREQ(getcwd(cwd, sizeof cwd), real);
	ASSERT_TRUE(change_dir(".", false));
	EXPECT_EQ(std::string(getcwd(cwd, sizeof cwd)),
	    std::string(real) + "/sub");

	// Display names are relative to the module root inside a module.
	EXPECT_EQ(std::string(full_fname("f")),
	    "\"" + std::string(real) + "/sub/f\"");
	EXPECT_STREQ(full_fname("/abs/f"), "\"/abs/f\"");
	int saved_id = module_id;
	unsigned saved_len = module_dirlen;
	// Poses as a module rooted at the test directory. Cutting strlen(real) characters from the
	// full name leaves "/sub/f"; at the root itself the name is shown without a leading slash.
	module_id = 0;
	curr_module_name = "mod";
	module_dirlen = static_cast<unsigned>(strlen(real));
	EXPECT_STREQ(full_fname("f"), "\"/sub/f\" (in mod)");
	ASSERT_TRUE(change_dir("..", false));
	EXPECT_STREQ(full_fname("f"), "\"f\" (in mod)");
	// The fixture does not save these globals, so they are put back here for the tests that
	// follow.
	module_id = saved_id;
	module_dirlen = saved_len;
	curr_module_name = nullptr;
}

TEST_F(fs_fixture, make_path_counts_and_dry_run)
{
	// The rows run in order in one directory and build on each other: the second finds a/b/c from
	// the first and makes 0, and the dry run of a/b/n1/n2 counts just the 2 missing levels. want
	// is the number of directories made, or that a dry run would make, and -1 when a file is in
	// the way. MKP_DROP_NAME leaves out the last component, so x/y/name gives 2.
	struct {
		const char *setup_file; // a regular file in the way, if any
		const char *path;
		int flags;
		int dry;
		int want;
		const char *made; // exists afterwards (or nullptr)
	} cases[] = {
	    {nullptr, "a/b/c", 0, 0, 3, "a/b/c"},
	    {nullptr, "a/b/c", 0, 0, 0, "a/b/c"}, // now all there
	    {nullptr, "x/y/name", MKP_DROP_NAME, 0, 2, "x/y"},
	    {nullptr, "noslash", MKP_DROP_NAME, 0, 0, nullptr},
	    {nullptr, "./././q/r", 0, 0, 2, "q/r"},
	    {"file", "file/sub/deeper", 0, 0, -1, nullptr},
	    {nullptr, "d1/d2/d3", 0, 1, 3, nullptr},
	    {nullptr, "a/b/n1/n2", 0, 1, 2, nullptr},
	    {"file2", "file2/sub", 0, 1, -1, nullptr},
	};
	cwd_guard guard;
	ASSERT_EQ(chdir(dir.c_str()), 0);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.path);
		if (c.setup_file)
			touch(c.setup_file);
		// make_path takes a writable string, so it gets a copy that can be compared with the
		// original afterwards.
		std::string p = c.path;
		dry_run = c.dry;
		int ret = make_path(p.data(), c.flags);
		dry_run = 0;
		EXPECT_EQ(ret, c.want);
		EXPECT_EQ(p, c.path); // the name is given back intact
		if (c.made) {
			EXPECT_TRUE(exists(c.made));
		}
		if (c.dry) {
			EXPECT_FALSE(exists("d1"));
			EXPECT_FALSE(exists("a/b/n1"));
		}
	}
}

// Returns the whole file. The marker for a file that cannot be opened keeps it apart from an empty
// one in a failed comparison.
static std::string
read_file(const std::string &p)
{
	std::string out;
	int fd = open(p.c_str(), O_RDONLY);
	if (fd < 0)
		return "<missing>";
	char buf[4096];
	ssize_t n;
	while ((n = read(fd, buf, sizeof buf)) > 0)
		out.append(buf, static_cast<size_t>(n));
	close(fd);
	return out;
}

TEST_F(fs_fixture, copy_file_and_robust_operations)
{
	// Larger than the read buffer in read_file, so the comparison spans many reads; the odd byte
	// keeps the content from being uniform.
	std::string data(100000, 'z');
	data[5] = 'q';
	touch("src", data.c_str());
	ASSERT_EQ(copy_file(path("src").c_str(), path("dst").c_str(), -1, 0755),
	    0);
	EXPECT_EQ(read_file(path("dst")), data);
	struct stat st;
	ASSERT_EQ(stat(path("dst").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 077, 0u); // created private
	// An existing destination is replaced, not appended to.
	touch("src", "short");
	ASSERT_EQ(copy_file(path("src").c_str(), path("dst").c_str(), -1, 0644),
	    0);
	EXPECT_EQ(read_file(path("dst")), "short");
	errno = 0;
	EXPECT_EQ(copy_file(path("none").c_str(), path("dst2").c_str(), -1,
	    0644), -1);
	EXPECT_EQ(errno, ENOENT);

	EXPECT_EQ(robust_unlink(path("dst").c_str()), 0);
	EXPECT_FALSE(exists("dst"));
	EXPECT_EQ(robust_unlink(path("dst").c_str()), -1);
	EXPECT_EQ(errno, ENOENT);

	touch("from", "moved");
	// 0 stands for a plain rename; the next test gets 1, where the data had to be copied.
	EXPECT_EQ(robust_rename(path("from").c_str(), path("to").c_str(),
	    nullptr, 0644), 0);
	EXPECT_EQ(read_file(path("to")), "moved");
	// "from" is gone after the first move, so this is an ordinary failure.
	EXPECT_EQ(robust_rename(path("from").c_str(), path("to").c_str(),
	    nullptr, 0644), -1);
}

// Needs a second file system; /dev/shm is one on most Linux systems.
TEST_F(fs_fixture, robust_rename_copies_across_file_systems)
{
	struct stat a, b;
	// On a single file system rename would succeed and return 0, so the copying path would not be
	// tested.
	if (stat(dir.c_str(), &a) != 0 || stat("/dev/shm", &b) != 0 ||
	    a.st_dev == b.st_dev || access("/dev/shm", W_OK) != 0)
		GTEST_SKIP() << "no second writable file system";
	char tmpl[] = "/dev/shm/dulvo_test.XXXXXX";
	ASSERT_NE(mkdtemp(tmpl), nullptr);
	std::string other = tmpl;

	touch("f", "across");
	std::string to = other + "/f";
	EXPECT_EQ(robust_rename(path("f").c_str(), to.c_str(), nullptr, 0600),
	    1);
	EXPECT_EQ(read_file(to), "across");
	EXPECT_FALSE(exists("f"));

	// With a partial name the copy goes there, its directory made.
	touch("g", "partial");
	// The .part directory does not exist yet; robust_rename has to create it.
	std::string partial = other + "/.part/g";
	EXPECT_EQ(robust_rename(path("g").c_str(), (other + "/g").c_str(),
	    partial.c_str(), 0600), 1);
	EXPECT_EQ(read_file(partial), "partial");
	EXPECT_FALSE(exists("g"));
	// This directory lies outside the fixture's tree, so TearDown would not remove it.
	nftw(other.c_str(), rm_one, 16, FTW_DEPTH | FTW_PHYS);
}

TEST_F(fs_fixture, set_modtime_never_follows_links)
{
	int saved = preserve_times;
	// Bit 4 asks for link times; the call on the link below clears it in the global itself.
	preserve_times = 1 | 2 | 4;
	touch("f");
	ASSERT_EQ(symlink("f", path("l").c_str()), 0);
	EXPECT_EQ(set_modtime(path("l").c_str(), 12345, 0, S_IFLNK | 0777), 1);
	EXPECT_EQ(preserve_times & 4, 0); // link times are not asked for
	struct stat st;
	ASSERT_EQ(stat(path("f").c_str(), &st), 0);
	EXPECT_NE(st.st_mtime, 12345); // the target kept its time
	EXPECT_EQ(set_modtime(path("f").c_str(), 12345, 999, S_IFREG | 0644),
	    0);
	ASSERT_EQ(stat(path("f").c_str(), &st), 0);
	// Only whole seconds are compared, so the 999 nanoseconds passed above play no part.
	EXPECT_EQ(st.st_mtime, 12345);
	EXPECT_EQ(set_modtime(path("none").c_str(), 1, 0, S_IFREG), -1);
	// The fixture does not save preserve_times, so the test restores it itself.
	preserve_times = saved;
}
