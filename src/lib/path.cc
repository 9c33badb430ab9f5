// Path cleaning and jailing, the current-directory tracker and display
// names, joining, and symbolic-link safety.
#include "lib/path.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/alloc.h"
#include "lib/base.h"
#include "lib/syscall.h"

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

// ---- path cleaning and jailing ------------------------------------------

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

// ---- current directory and display names --------------------------------

static constinit bool curr_dir_initialised = false;
static constinit bool last_change_path_only = false;

bool
change_dir(const char *dir, bool path_only)
{
	if (!curr_dir_initialised) {
		curr_dir_initialised = true;
		if (!getcwd(curr_dir, sizeof curr_dir - 1)) {
			fatal_sys(RERR_FILESELECT, errno, "getcwd()");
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

// ---- symbolic-link safety -----------------------------------------------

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
		if (slash)
			*slash = '\0';
		struct stat st;
		int r = lstat(buf, &st);
		if (slash)
			*slash = '/';
		if (r == 0 && S_ISLNK(st.st_mode))
			return true;
		if (r < 0 || !slash)
			break;
		p = slash + 1;
	}
	return false;
}
