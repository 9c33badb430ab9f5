// Path cleaning and jailing, the current-directory tracker and display
// names, symbolic-link safety, time helpers, directory creation and the
// robust unlink, rename and copy.
#include "lib/util.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "lib/syscall.h"
#include "opts/log.h"
#include "opts/options.h"
#include "startup/cleanup.h"
#include "startup/main.h"

constinit char curr_dir[MAXPATHLEN];
constinit unsigned int curr_dir_len = 0;
constinit int curr_dir_depth = 0;
constinit const char *curr_module_name = nullptr;

// Whether p starts a component named exactly "..".
static inline bool
is_dot_dot(const char *p)
{
	return p[0] == '.' && p[1] == '.' && (p[2] == '/' || p[2] == '\0');
}

// Whether p starts a component named exactly ".".
static inline bool
is_dot(const char *p)
{
	return p[0] == '.' && (p[1] == '/' || p[1] == '\0');
}

// ---- path cleaning and jailing --------------------------------------------

// The cleaner writes at t while reading at f (t never passes f).  limit is
// the lowest point a ".." may remove back to: past an anchoring "/", a kept
// "./" prefix and every ".." that had to be retained.
int
clean_fname(char *name, int flags)
{
	if (!name)
		return 0;
	char *f = name, *t = name;
	bool anchored = *f == '/';

	if (anchored) {
		*t++ = *f++;
	} else if ((flags & CFN_KEEP_DOT_DIRS) && f[0] == '.' && f[1] == '/') {
		*t++ = *f++;
		*t++ = *f++;
	} else if ((flags & CFN_REFUSE_DOT_DOT_DIRS) && is_dot_dot(f)) {
		return -1;
	}
	char *limit = t;

	while (*f) {
		if (*f == '/') {
			f++;
			continue;
		}
		if (*f == '.') {
			if (f[1] == '/' && !(flags & CFN_KEEP_DOT_DIRS)) {
				f += 2;
				continue;
			}
			if (f[1] == '\0' &&
			    (flags & CFN_DROP_TRAILING_DOT_DIR)) {
				f++;
				break;
			}
			if (is_dot_dot(f)) {
				if (flags & CFN_REFUSE_DOT_DOT_DIRS)
					return -1;
				if (flags & CFN_COLLAPSE_DOT_DOT_DIRS) {
					if (t > limit) {
						// Drop the previous component,
						// which ends in its slash.
						do {
							t--;
						} while (t > limit &&
						    t[-1] != '/');
						f += 2;
						continue;
					}
					if (anchored && t == name + 1) {
						// Nothing is above the root.
						f += 2;
						continue;
					}
					// Keep it; nothing before it may go.
					*t++ = *f++;
					*t++ = *f++;
					if (*f == '/')
						*t++ = *f++;
					limit = t;
					continue;
				}
			}
		}
		while (*f && *f != '/')
			*t++ = *f++;
		if (*f == '/')
			*t++ = *f++;
	}
	if (t > name + anchored && t[-1] == '/' &&
	    !(flags & CFN_KEEP_TRAILING_SLASH))
		t--;
	if (t == name)
		*t++ = '.';
	*t = '\0';
	return static_cast<int>(t - name);
}

// A leading "/" is replaced by rootdir only when copying: in place there
// is no room to add one, and every leading slash is dropped instead, so
// the result is never absolute unless it starts with the root we chose.
char *
sanitize_path(char *dest, const char *p, const char *rootdir, int depth,
    int flags)
{
	bool drop_dot_dirs = !relative_paths || !(flags & SP_KEEP_DOT_DIRS);
	size_t rlen = 0;

	if (dest != p) {
		size_t plen = strlen(p);
		if (*p == '/') {
			if (!rootdir)
				rootdir = module_dir ? module_dir : "";
			rlen = strlen(rootdir);
			depth = 0;
			p++;
			plen--;
		}
		size_t need = rlen + (rlen > 1) + plen + 1;
		if (dest) {
			if (need > MAXPATHLEN)
				return nullptr;
		} else {
			dest = new_array(char, need < 2 ? 2 : need);
			if (!dest)
				out_of_memory("sanitize_path");
		}
		if (rlen) {
			memcpy(dest, rootdir, rlen);
			if (rlen > 1)
				dest[rlen++] = '/';
		}
	}

	char *start = dest + rlen, *sanp = start;
	if (drop_dot_dirs) {
		while (p[0] == '.' && p[1] == '/')
			p += 2;
	}
	while (*p) {
		if (*p == '/') {
			p++;
			continue;
		}
		if (drop_dot_dirs && is_dot(p)) {
			p++;
			continue;
		}
		if (is_dot_dot(p)) {
			p += 2;
			if (depth > 0 && sanp == start) {
				// Still within the levels we are below the
				// root: the climb stays inside it.
				*sanp++ = '.';
				*sanp++ = '.';
				if (*p == '/')
					*sanp++ = *p++;
				start = sanp;
				depth--;
				continue;
			}
			if (*p == '/')
				p++;
			if (sanp > start) {
				sanp--;
				while (sanp > start && sanp[-1] != '/')
					sanp--;
			}
			continue;
		}
		while (*p && *p != '/')
			*sanp++ = *p++;
		if (*p == '/')
			*sanp++ = *p++;
	}
	if (sanp == dest)
		*sanp++ = '.';
	*sanp = '\0';
	return dest;
}

int
count_dir_elements(const char *p)
{
	int cnt = 0;
	bool new_component = true;
	while (*p) {
		if (*p++ == '/') {
			new_component = !is_dot(p);
		} else if (new_component) {
			new_component = false;
			cnt++;
		}
	}
	return cnt;
}

// ---- current directory and display names ----------------------------------

static constinit bool curr_dir_initialised = false;
static constinit bool last_change_path_only = false;

bool
change_dir(const char *dir, bool path_only)
{
	if (!curr_dir_initialised) {
		curr_dir_initialised = true;
		if (!getcwd(curr_dir, sizeof curr_dir - 1)) {
			rsyserr(LOG_ERROR, errno, "getcwd()");
			exit_cleanup(RERR_FILESELECT);
		}
		curr_dir_len = static_cast<unsigned>(strlen(curr_dir));
	}
	if (!dir)
		return true;

	size_t len = strlen(dir);
	if (len == 1 && *dir == '.' && (!last_change_path_only || path_only))
		return true;

	if (*dir == '/') {
		if (len >= sizeof curr_dir) {
			errno = ENAMETOOLONG;
			return false;
		}
		if (!path_only && chdir(dir) != 0)
			return false;
		memcpy(curr_dir, dir, len + 1);
		curr_dir_len = static_cast<unsigned>(len);
	} else {
		unsigned save_len = curr_dir_len;
		bool need_slash =
		    !curr_dir_len || curr_dir[curr_dir_len - 1] != '/';
		if (curr_dir_len + need_slash + len >= sizeof curr_dir) {
			errno = ENAMETOOLONG;
			return false;
		}
		if (need_slash)
			curr_dir[curr_dir_len++] = '/';
		memcpy(curr_dir + curr_dir_len, dir, len + 1);
		if (!path_only && chdir(curr_dir) != 0) {
			int save_errno = errno;
			curr_dir_len = save_len;
			curr_dir[curr_dir_len] = '\0';
			errno = save_errno;
			return false;
		}
		curr_dir_len += static_cast<unsigned>(len);
	}
	last_change_path_only = path_only;

	curr_dir_len = static_cast<unsigned>(clean_fname(curr_dir,
	    CFN_COLLAPSE_DOT_DOT_DIRS | CFN_DROP_TRAILING_DOT_DIR));
	if (sanitize_paths) {
		if (module_dirlen > curr_dir_len)
			module_dirlen = curr_dir_len;
		curr_dir_depth = count_dir_elements(curr_dir + module_dirlen);
	}
	if (DEBUG_GTE(CHDIR, 1) && !path_only)
		rprintf(LOG_INFO, "[%s] change_dir(%s)\n", who_am_i(),
		    curr_dir);
	return true;
}

char *
normalize_path(char *path, bool force_copy, unsigned int *len_ptr)
{
	char *copy;
	if (*path != '/') {
		size_t len = strlen(path);
		if (curr_dir_len + 1 + len >= MAXPATHLEN)
			return nullptr;
		copy = new_array(char, curr_dir_len + 1 + len + 1);
		if (!copy)
			out_of_memory("normalize_path");
		memcpy(copy, curr_dir, curr_dir_len);
		copy[curr_dir_len] = '/';
		memcpy(copy + curr_dir_len + 1, path, len + 1);
	} else if (force_copy) {
		copy = strdup(path);
		if (!copy)
			out_of_memory("normalize_path");
	} else {
		copy = path;
	}
	int len = clean_fname(copy,
	    CFN_COLLAPSE_DOT_DOT_DIRS | CFN_DROP_TRAILING_DOT_DIR);
	if (len_ptr)
		*len_ptr = static_cast<unsigned>(len);
	return copy;
}

const char *
full_fname(const char *fn)
{
	static char result[2 * MAXPATHLEN + 256];
	if (!fn)
		return "\"\"";

	const char *p1 = "", *p2 = "";
	if (*fn != '/') {
		p1 = curr_dir;
		if (module_dirlen <= curr_dir_len)
			p1 += module_dirlen;
		const char *q = p1;
		while (*q == '/')
			q++;
		if (*q)
			p2 = "/";
	}
	const char *m1 = "", *m2 = "", *m3 = "";
	if (module_id >= 0) {
		m1 = " (in ";
		m2 = curr_module_name ? curr_module_name : "";
		m3 = ")";
	}
	snprintf(result, sizeof result, "\"%s%s%s\"%s%s%s", p1, p2, fn, m1, m2,
	    m3);
	return result;
}

// Copies as much of s as fits (NUL-terminated when size > 0) and returns
// strlen(s).
static size_t
copy_trunc(char *dest, size_t size, const char *s)
{
	size_t len = strlen(s);
	if (size) {
		size_t n = len < size - 1 ? len : size - 1;
		memcpy(dest, s, n);
		dest[n] = '\0';
	}
	return len;
}

size_t
pathjoin(char *dest, size_t size, const char *p1, const char *p2)
{
	size_t len = copy_trunc(dest, size, p1);
	if (len == 0 || p1[len - 1] != '/') {
		if (len + 1 < size) {
			dest[len] = '/';
			dest[len + 1] = '\0';
		}
		len++;
	}
	if (len < size)
		len += copy_trunc(dest + len, size - len, p2);
	else
		len += strlen(p2);
	return len;
}

size_t
stringjoin(char *dest, size_t size, ...)
{
	va_list ap;
	size_t len = 0;
	if (size)
		*dest = '\0';
	va_start(ap, size);
	const char *s;
	while ((s = va_arg(ap, const char *)) != nullptr) {
		if (len < size)
			len += copy_trunc(dest + len, size - len, s);
		else
			len += strlen(s);
	}
	va_end(ap);
	return len;
}

void
strlower(char *s)
{
	for (; *s; s++) {
		if (*s >= 'A' && *s <= 'Z')
			*s = static_cast<char>(*s - 'A' + 'a');
	}
}

// ---- symbolic-link safety -------------------------------------------------

// First the depth of the link's own directory, then the target's walk
// from there; empty and "." components do not move.
bool
unsafe_symlink(const char *dest, const char *src)
{
	if (!dest || !*dest || *dest == '/')
		return true;

	int depth = 0;
	const char *name = src, *slash;
	for (; (slash = strchr(name, '/')) != nullptr; name = slash + 1) {
		if (slash == name || is_dot(name))
			continue;
		if (is_dot_dot(name))
			depth = 0;
		else
			depth++;
	}
	if (strcmp(name, "..") == 0)
		depth = 0;

	for (name = dest; (slash = strchr(name, '/')) != nullptr;
	    name = slash + 1) {
		if (slash == name || is_dot(name))
			continue;
		if (is_dot_dot(name)) {
			if (--depth < 0)
				return true;
		} else {
			depth++;
		}
	}
	if (strcmp(name, "..") == 0)
		depth--;
	return depth < 0;
}

// ---- time helpers ---------------------------------------------------------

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

// ---- directory creation and robust operations -----------------------------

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
	if (do_unlink(fname) == 0)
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
	int start = counter;
	struct stat st;
	do {
		snprintf(path + dlen, sizeof path - dlen, ".dulvo%03d",
		    counter);
		if (++counter >= 1000)
			counter = 1;
	} while (do_stat(path, &st) == 0 && counter != start);

	if (INFO_GTE(MISC, 1)) {
		rprintf(LOG_WARNING, "renaming %s to %s because of text busy\n",
		    fname, path);
	}
	if (do_rename(fname, path) != 0) {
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

bool
path_through_symlink(const char *name, bool last)
{
	char buf[MAXPATHLEN];
	if (snprintf(buf, sizeof buf, "%s", name) >= int(sizeof buf))
		return true;
	size_t len = strlen(buf);
	while (len > 1 && buf[len - 1] == '/')
		buf[--len] = '\0';
	for (char *p = buf; *p;) {
		char *slash = strchr(p + (*p == '/'), '/');
		if (!slash && !last)
			break;
		char keep = slash ? *slash : '\0';
		if (slash)
			*slash = '\0';
		struct stat st;
		bool is_link = lstat(buf, &st) == 0 && S_ISLNK(st.st_mode);
		bool missing = !is_link && lstat(buf, &st) < 0;
		if (slash)
			*slash = keep;
		if (is_link)
			return true;
		if (missing || !slash)
			break;
		p = slash + 1;
	}
	return false;
}
