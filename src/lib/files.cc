// Times, directory creation and the robust unlink, rename and copy.
#include "lib/files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/base.h"
#include "lib/path.h"
#include "lib/syscall.h"

// ---- time helpers -------------------------------------------------------

const char *
timestring(time_t t)
{
	static char buf[64];
	struct tm tmbuf, *tm = localtime_r(&t, &tmbuf);
	if (!tm || !strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", tm))
		snprintf(buf, sizeof buf, "%lld", static_cast<long long>(t));
	return buf;
}

// The difference is taken as unsigned so that times at the ends of the
// range cannot overflow the window test.
int
cmp_time(time_t file1, time_t file2)
{
	if (file1 == file2)
		return 0;
	bool later = file2 > file1;
	uint64_t diff = later
	    ? static_cast<uint64_t>(file2) - static_cast<uint64_t>(file1)
	    : static_cast<uint64_t>(file1) - static_cast<uint64_t>(file2);
	if (modify_window > 0 && diff <= static_cast<uint64_t>(modify_window))
		return 0;
	return later ? -1 : 1;
}

int
set_modtime(const char *fname, time_t modtime, uint32_t mod_nsec, mode_t mode)
{
	static constinit bool switched_link_times = false;
	if (!switched_link_times) {
		// Link times cannot be set here; stop asking for them.
		preserve_times &= ~4;
		switched_link_times = true;
	}
	if (DEBUG_GTE(TIME, 1)) {
		struct tm tmbuf;
		char tbuf[64] = "\n";
		if (localtime_r(&modtime, &tmbuf))
			asctime_r(&tmbuf, tbuf);
		rprintf(LOG_INFO, "set modtime of %s to (%ld) %s", fname,
		    static_cast<long>(modtime), tbuf);
	}
	// utimes would follow the link and change its target instead.
	if (S_ISLNK(mode))
		return 1;
	return do_utimes(fname, modtime, mod_nsec) == 0 ? 0 : -1;
}

// ---- directory creation and robust operations ---------------------------

// One step of make_path.  In the climbing phase of a dry run an existing
// item says where to stop and a missing one means "try the parent"; in the
// descending phase a dry run pretends to succeed.
static int
make_one_dir(char *name, bool climbing)
{
	if (!dry_run)
		return do_mkdir(name, 0777);
	if (!climbing)
		return 0;
	struct stat st;
	if (do_stat(name, &st) == 0) {
		errno = S_ISDIR(st.st_mode) ? EEXIST : ENOTDIR;
		return -1;
	}
	return -1;
}

int
make_path(char *fname, int flags)
{
	if (flags & MKP_SKIP_SLASH) {
		while (*fname == '/')
			fname++;
	}
	while (fname[0] == '.' && fname[1] == '/')
		fname += 2;

	char *end;
	if (flags & MKP_DROP_NAME) {
		end = strrchr(fname, '/');
		if (!end || end == fname)
			return 0;
		*end = '\0';
	} else {
		end = fname + strlen(fname);
	}

	int ret = 0;
	char *p = end;
	for (;;) {
		if (make_one_dir(fname, true) == 0) {
			ret++;
			break;
		}
		if (errno != ENOENT) {
			if (errno != EEXIST)
				ret = -1;
			break;
		}
		char *slash = p;
		while (slash > fname && *--slash != '/') {
		}
		if (slash <= fname) {
			// The first component is missing: only a dry run
			// can get here with its parent present.
			ret = dry_run ? 1 : -1;
			break;
		}
		*slash = '\0';
		p = slash;
	}
	while (p < end) {
		*p = '/';
		p += strlen(p);
		if (ret < 0)
			continue;
		if (make_one_dir(fname, false) == 0)
			ret++;
		else
			ret = -ret - 1;
	}
	if (flags & MKP_DROP_NAME)
		*end = '/';
	return ret;
}

int
robust_unlink(const char *fname)
{
	static constinit int counter = 1;
	static constexpr struct unlink_ops plain = {do_unlink, do_stat,
	    do_rename};
	return robust_unlink_with(fname, &plain, &counter);
}

int
robust_unlink_with(const char *fname, const struct unlink_ops *ops,
    int *counter)
{
	if (ops->unlink(fname) == 0)
		return 0;
	if (errno != ETXTBSY)
		return -1;

	// A running program cannot be removed here: move it aside to a name
	// in the same directory that does not exist yet.
	char path[MAXPATHLEN];
	const char *slash = strrchr(fname, '/');
	size_t dlen = slash ? static_cast<size_t>(slash - fname) + 1 : 0;
	constexpr size_t suffix_len = 6 + 3; // ".dulvo" and three digits
	if (dlen + suffix_len >= sizeof path) {
		errno = ETXTBSY;
		return -1;
	}
	memcpy(path, fname, dlen);
	int start = *counter;
	struct stat st;
	do {
		snprintf(path + dlen, sizeof path - dlen, ".dulvo%03d",
		    *counter);
		if (++*counter >= 1000)
			*counter = 1;
	} while (ops->probe(path, &st) == 0 && *counter != start);

	if (INFO_GTE(MISC, 1)) {
		rprintf(LOG_WARNING, "renaming %s to %s because of text busy\n",
		    fname, path);
	}
	if (ops->rename(fname, path) != 0) {
		errno = ETXTBSY;
		return -1;
	}
	return 0;
}

// Makes the directory that holds partial, mode 0700, removing a
// non-directory in its way.  Returns false on failure.
static bool
make_partial_parent(const char *partial)
{
	char dir[MAXPATHLEN];
	const char *slash = strrchr(partial, '/');
	if (!slash)
		return true;
	size_t len = static_cast<size_t>(slash - partial);
	if (len == 0 || len >= sizeof dir)
		return len == 0;
	memcpy(dir, partial, len);
	dir[len] = '\0';
	struct stat st;
	if (do_lstat(dir, &st) == 0) {
		if (S_ISDIR(st.st_mode))
			return true;
		if (do_unlink(dir) != 0)
			return false;
	}
	return do_mkdir(dir, 0700) == 0;
}

int
robust_rename(const char *from, const char *to, const char *partialptr,
    int mode)
{
	for (int tries = 4; tries > 0; tries--) {
		if (do_rename(from, to) == 0)
			return 0;
		switch (errno) {
		case ETXTBSY:
			if (robust_unlink(to) != 0) {
				errno = ETXTBSY;
				return -1;
			}
			continue;
		case EXDEV:
			if (partialptr) {
				if (!make_partial_parent(partialptr))
					return -2;
				to = partialptr;
			}
			if (copy_file(from, to, -1,
			    static_cast<mode_t>(mode)) != 0)
				return -2;
			do_unlink(from);
			return 1;
		default:
			return -1;
		}
	}
	return -1;
}

int
copy_file(const char *source, const char *dest, int ofd, mode_t mode)
{
	int ifd = do_open(source, O_RDONLY, 0);
	if (ifd < 0) {
		rsyserr(LOG_ERROR_XFER, errno, "open %s", full_fname(source));
		return -1;
	}
	if (ofd < 0) {
		if (robust_unlink(dest) != 0 && errno != ENOENT) {
			int e = errno;
			rsyserr(LOG_ERROR_XFER, e, "unlink %s",
			    full_fname(dest));
			close(ifd);
			errno = e;
			return -1;
		}
		ofd = do_open(dest, O_WRONLY | O_CREAT | O_TRUNC | O_EXCL,
		    mode & 0700);
		if (ofd < 0) {
			int e = errno;
			rsyserr(LOG_ERROR_XFER, e, "open %s", full_fname(dest));
			close(ifd);
			errno = e;
			return -1;
		}
	}

	char buf[8192];
	ssize_t len;
	while ((len = safe_read(ifd, buf, sizeof buf)) > 0) {
		if (full_write(ofd, buf, static_cast<size_t>(len)) < 0) {
			int e = errno;
			rsyserr(LOG_ERROR_XFER, e, "write %s",
			    full_fname(dest));
			close(ifd);
			close(ofd);
			errno = e;
			return -1;
		}
	}
	if (len < 0) {
		int e = errno;
		rsyserr(LOG_ERROR_XFER, e, "read %s", full_fname(source));
		close(ifd);
		close(ofd);
		errno = e;
		return -1;
	}
	if (close(ifd) < 0) {
		rsyserr(LOG_WARNING, errno, "close failed on %s",
		    full_fname(source));
	}
	if (close(ofd) < 0) {
		int e = errno;
		rsyserr(LOG_ERROR_XFER, e, "close failed on %s",
		    full_fname(dest));
		errno = e;
		return -1;
	}
	return 0;
}
