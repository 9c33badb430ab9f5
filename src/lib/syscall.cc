// System-call wrappers: the one place where --dry-run and read-only modules
// stop changes to the file system.
#include "lib/base.h"
#include "lib/syscall.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>


// A change is refused inside a read-only module and while only listing.
static bool
refuse_change(void)
{
	// Both flags give the same error, so errno does not tell a listing run from a read-only
	// module.
	if (read_only || list_only) {
		errno = EROFS;
		return true;
	}
	return false;
}

// Dry run: pretend success.  Read-only: EROFS.  Returns true when the
// caller must return *ret without acting.
static bool
skip_change(int *ret)
{
	// dry_run is tested first, so a dry run inside a read-only module still reports 0 rather than
	// EROFS.
	if (dry_run) {
		*ret = 0;
		return true;
	}
	if (refuse_change()) {
		*ret = -1;
		return true;
	}
	return false;
}

int
do_unlink(const char *fname)
{
	int ret;
	if (skip_change(&ret))
		return ret;
	return unlink(fname);
}

int
do_rmdir(const char *pathname)
{
	int ret;
	if (skip_change(&ret))
		return ret;
	return rmdir(pathname);
}

int
do_symlink(const char *lnk, const char *fname)
{
	int ret;
	if (skip_change(&ret))
		return ret;
	return symlink(lnk, fname);
}

int
do_link(const char *old_path, const char *new_path)
{
	int ret;
	if (skip_change(&ret))
		return ret;
	return link(old_path, new_path);
}

int
do_lchown(const char *path, uid_t owner, gid_t group)
{
	int ret;
	if (skip_change(&ret))
		return ret;
	return lchown(path, owner, group);
}

int
do_rename(const char *old_path, const char *new_path)
{
	int ret;
	if (skip_change(&ret))
		return ret;
	return rename(old_path, new_path);
}

int
do_mkdir(char *fname, mode_t mode)
{
	int ret;
	if (skip_change(&ret))
		return ret;
	// The slashes are cut in the caller's buffer, so fname must be writable and stays shortened
	// afterwards: "m//" becomes "m". The bound on len also keeps an empty name from being indexed
	// before its start.
	size_t len = strlen(fname);
	while (len > 1 && fname[len - 1] == '/')
		fname[--len] = '\0';
	return mkdir(fname, mode);
}

// A socket cannot be made with mknod portably: binding one at the path
// creates it, and the socket itself is closed straight away.
static int
make_socket_node(const char *pathname, mode_t mode)
{
	struct sockaddr_un sa;
	size_t len = strlen(pathname);
	// The name and its terminating null must both fit in sun_path, hence >=. Checking before the
	// unlink means a name that is too long costs no existing file.
	if (len >= sizeof sa.sun_path) {
		errno = ENAMETOOLONG;
		return -1;
	}
	// bind fails when the path already exists, so whatever is there goes first; ENOENT only means
	// there was nothing to remove.
	if (unlink(pathname) != 0 && errno != ENOENT)
		return -1;
	int sock = socket(AF_UNIX, SOCK_STREAM, 0);
	if (sock < 0)
		return -1;
	memset(&sa, 0, sizeof sa);
	sa.sun_family = AF_UNIX;
	memcpy(sa.sun_path, pathname, len + 1);
	int ret = bind(sock, reinterpret_cast<struct sockaddr *>(&sa),
	    sizeof sa);
	// close may overwrite errno, so the value bind left is carried across it.
	int save_errno = errno;
	close(sock);
	if (ret != 0) {
		errno = save_errno;
		return -1;
	}
	// bind creates the node with a mode cut by the umask; the requested bits are set here.
	return chmod(pathname, mode & 07777);
}

int
do_mknod(const char *pathname, mode_t mode, dev_t dev)
{
	int ret;
	if (skip_change(&ret))
		return ret;
	// Tested before the socket case, so under --fake-super a socket gets a placeholder file as
	// well.
	if (am_root < 0) {
		// Under --fake-super the real node is recorded elsewhere;
		// an empty private file holds its place.
		int fd = open(pathname, O_WRONLY | O_CREAT | O_TRUNC, 0600);
		if (fd < 0)
			return -1;
		close(fd);
		return 0;
	}
	if (S_ISSOCK(mode))
		return make_socket_node(pathname, mode);
	return mknod(pathname, mode, dev);
}

int
do_open(const char *pathname, int flags, mode_t mode)
{
	if ((flags & O_ACCMODE) != O_RDONLY) {
		// There is no descriptor to hand back for a pretended success, so the dry run returns -1,
		// and errno 0 sets it apart from a real failure.
		if (dry_run) {
			errno = 0;
			return -1;
		}
		if (refuse_change())
			return -1;
	}
	return open(pathname, flags, mode);
}

int
do_chmod(const char *path, mode_t mode)
{
	int ret;
	if (skip_change(&ret))
		return ret;
	// chmod would follow the link and change its target. The test needs the file type bits, so
	// callers pass the full mode and not just the permissions.
	if (S_ISLNK(mode))
		return 1;
	ret = chmod(path, mode & 07777);
	if (ret != 0 && (preserve_perms || preserve_executability))
		return ret;
	return 0;
}

int
do_ftruncate(int fd, off_t size)
{
	int ret;
	if (skip_change(&ret))
		return ret;
	do {
		ret = ftruncate(fd, size);
	} while (ret < 0 && errno == EINTR);
	return ret;
}

int
do_mkstemp(char *tmpl, mode_t perms)
{
	if (dry_run) {
		errno = 0;
		return -1;
	}
	if (read_only) {
		errno = EROFS;
		return -1;
	}
	perms |= S_IWUSR;
	// mkstemp writes the chosen name over the XXXXXX in tmpl, which is how the caller learns it;
	// tmpl must be writable. The file starts out private and gets its final permissions from the
	// fchmod below.
	int fd = mkstemp(tmpl);
	if (fd < 0)
		return -1;
	// Without preserve_perms a failed fchmod is ignored and the descriptor is still returned. With
	// it, the new file is removed again, and errno keeps the reason fchmod gave.
	if (fchmod(fd, perms & 07777) != 0 && preserve_perms) {
		int save_errno = errno;
		close(fd);
		unlink(tmpl);
		errno = save_errno;
		return -1;
	}
	return fd;
}

int
do_open_nofollow(const char *pathname, int flags)
{
	// The flags are compared whole, unlike in do_open, so O_RDONLY combined with an extra flag is
	// turned away too.
	if (flags != O_RDONLY) {
		if (dry_run) {
			errno = 0;
			return -1;
		}
		// refuse_change has already set EROFS when it returns true; EINVAL covers the remaining
		// case, so a write open fails in every mode.
		if (!refuse_change())
			errno = EINVAL;
		return -1;
	}
	struct stat l_st, f_st;
	if (lstat(pathname, &l_st) != 0)
		return -1;
	if (S_ISLNK(l_st.st_mode)) {
		errno = ELOOP;
		return -1;
	}
	// O_NOFOLLOW stops a link put in place after the lstat. It would let a different regular file
	// through, which is what the comparison below catches.
	int fd = open(pathname, O_RDONLY | O_NOFOLLOW);
	if (fd < 0)
		return -1;
	// Something swapped in between the lstat and the open is refused.
	if (fstat(fd, &f_st) != 0) {
		int save_errno = errno;
		close(fd);
		errno = save_errno;
		return -1;
	}
	// Inode numbers are unique only within one device, so both fields have to match.
	if (l_st.st_dev != f_st.st_dev || l_st.st_ino != f_st.st_ino) {
		close(fd);
		errno = EINVAL;
		return -1;
	}
	return fd;
}

int
do_utimes(const char *fname, time_t modtime, uint32_t mod_nsec)
{
	int ret;
	if (skip_change(&ret))
		return ret;
	// utimes takes the access time first and the modification time second. Nanoseconds are cut to
	// whole microseconds, so 1999 becomes 1. A symlink is followed, which changes the times of its
	// target.
	struct timeval t[2];
	gettimeofday(&t[0], nullptr);
	t[1].tv_sec = modtime;
	t[1].tv_usec = static_cast<suseconds_t>(mod_nsec / 1000);
	return utimes(fname, t);
}

int
do_fchmod(int fd, mode_t mode)
{
	int ret;
	if (skip_change(&ret))
		return ret;
	ret = fchmod(fd, mode & 07777);
	if (ret != 0 && (preserve_perms || preserve_executability))
		return ret;
	return 0;
}

int
do_fchown(int fd, uid_t owner, gid_t group)
{
	int ret;
	if (skip_change(&ret))
		return ret;
	return fchown(fd, owner, group);
}

int
do_futimens(int fd, time_t modtime, uint32_t mod_nsec)
{
	int ret;
	if (skip_change(&ret))
		return ret;
	struct timespec ts[2];
	ts[0].tv_sec = 0;
	// With UTIME_NOW in tv_nsec the system uses its own clock and ignores tv_sec.
	ts[0].tv_nsec = UTIME_NOW;
	ts[1].tv_sec = modtime;
	// futimens rejects an ordinary nanosecond count of a full second or more, so such a value
	// becomes 0 and the whole seconds are still set.
	ts[1].tv_nsec = mod_nsec < 1000000000 ? long(mod_nsec) : 0;
	return futimens(fd, ts);
}

int
do_stat(const char *fname, struct stat *st)
{
	return stat(fname, st);
}

int
do_lstat(const char *fname, struct stat *st)
{
	return lstat(fname, st);
}

int
do_fstat(int fd, struct stat *st)
{
	return fstat(fd, st);
}

off_t
do_lseek(int fd, off_t offset, int whence)
{
	return lseek(fd, offset, whence);
}

// ---- process helpers ------------------------------------------------------

int
set_nonblocking(int fd)
{
	// F_SETFL replaces the status flags as a group, so the current ones are read first and written
	// back with one bit changed; otherwise a flag such as O_APPEND would be lost.
	int val = fcntl(fd, F_GETFL);
	if (val < 0)
		return -1;
	if (val & O_NONBLOCK)
		return 0;
	return fcntl(fd, F_SETFL, val | O_NONBLOCK);
}

int
set_blocking(int fd)
{
	int val = fcntl(fd, F_GETFL);
	if (val < 0)
		return -1;
	if (!(val & O_NONBLOCK))
		return 0;
	// The flag belongs to the open file description, so duplicated and inherited descriptors
	// change with this one.
	return fcntl(fd, F_SETFL, val & ~O_NONBLOCK);
}

int
fd_pair(int fd[2])
{
	if (socketpair(AF_UNIX, SOCK_STREAM, 0, fd) != 0)
		return -1;
	// Both ends are closed if either cannot be switched, so the caller has nothing to release
	// after -1.
	if (set_nonblocking(fd[0]) != 0 || set_nonblocking(fd[1]) != 0) {
		int save_errno = errno;
		close(fd[0]);
		close(fd[1]);
		errno = save_errno;
		return -1;
	}
	return 0;
}

bool
lock_range(int fd, int offset, int len)
{
	struct flock lock;
	memset(&lock, 0, sizeof lock);
	lock.l_type = F_WRLCK;
	lock.l_whence = SEEK_SET;
	lock.l_start = offset;
	lock.l_len = len;
	// F_SETLK does not wait, so false can simply mean that another process holds the range. The
	// lock is dropped when this process closes any descriptor of the file.
	return fcntl(fd, F_SETLK, &lock) == 0;
}

static bool
plain_arg(const char *arg)
{
	// The bytes are read as unsigned because isalnum is undefined for negative values other than
	// EOF.
	for (const unsigned char *p = reinterpret_cast<const unsigned char *>(
	    arg); *p; p++) {
		if (!isalnum(*p) && !strchr(",.-_=+@/", *p))
			return false;
	}
	return true;
}

void
print_child_argv(const char *prefix, char **cmd)
{
	// cmd ends with a null pointer. The count covers its entries only, not the prefix.
	int cnt = 0;
	rprintf(LOG_CLIENT_ONLY, "%s ", prefix);
	for (; *cmd; cmd++, cnt++) {
		if (plain_arg(*cmd))
			rprintf(LOG_CLIENT_ONLY, "%s ", *cmd);
		else
			rprintf(LOG_CLIENT_ONLY, "\"%s\" ", *cmd);
	}
	rprintf(LOG_CLIENT_ONLY, " (%d args)\n", cnt);
}

ssize_t
full_write(int desc, const char *ptr, size_t len)
{
	size_t total = 0;
	while (total < len) {
		// write may take only part of the data: after 3 of 5 bytes the next call starts at ptr + 3
		// with 2 left.
		ssize_t n = write(desc, ptr + total, len - total);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return -1;
		}
		total += static_cast<size_t>(n);
	}
	return static_cast<ssize_t>(total);
}

int
copy_fd(int ifd, int ofd)
{
	// Being static, the buffer stays off the stack but is shared by all calls, so two threads must
	// not copy at the same time.
	static char buf[256 * 1024];
	ssize_t n;
	while ((n = safe_read(ifd, buf, sizeof buf)) > 0) {
		if (full_write(ofd, buf, static_cast<size_t>(n)) < 0)
			return -1;
	}
	return n < 0 ? -1 : 0;
}

ssize_t
safe_read(int desc, char *ptr, size_t len)
{
	ssize_t n;
	do {
		n = read(desc, ptr, len);
	} while (n < 0 && errno == EINTR);
	return n;
}

void
msleep(int t)
{
	struct timeval start, now;
	gettimeofday(&start, nullptr);
	int64_t elapsed = 0;
	// A signal can end select early, so the time left is worked out afresh from the clock on each
	// round. Zero or a negative t returns at once.
	while (elapsed < t) {
		// The product is taken in 64 bits because it can exceed an int. With 1500 ms left it is
		// 1500000, split into 1 second and 500000 microseconds.
		int64_t left_us = (static_cast<int64_t>(t) - elapsed) * 1000;
		struct timeval tval;
		tval.tv_sec = static_cast<time_t>(left_us / 1000000);
		tval.tv_usec = static_cast<suseconds_t>(left_us % 1000000);
		select(0, nullptr, nullptr, nullptr, &tval);
		gettimeofday(&now, nullptr);
		int64_t us = (now.tv_sec - start.tv_sec) * 1000000LL +
		    (now.tv_usec - start.tv_usec);
		if (us < 0) {
			// The clock went backwards: count again from here.
			start = now;
			continue;
		}
		// Rounding down keeps the wait from ending early: 1999 microseconds count as 1
		// millisecond.
		elapsed = us / 1000;
	}
}
