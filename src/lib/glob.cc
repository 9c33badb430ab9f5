// Argument globbing for a server that received its arguments itself
// (protected arguments, or a daemon request): no shell saw them, so the
// wildcards are expanded here, one path component at a time, below the
// directory the paths are relative to; and the argument lists read from
// the peer.
#include "lib/glob.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

#include "filter/exclude.h"
#include "filter/wildmatch.h"
#include "lib/alloc.h"
#include "lib/base.h"
#include "lib/path.h"
#include "lib/stat_x.h"
#include "lib/syscall.h"
#include "opts/log.h"
#include "opts/options.h"
#include "wire/io.h"

// The state of one expansion.  arg_buf holds the path built so far;
// filt_buf the same path without its "./" components, the form the
// daemon's rules are written against.  Both buffers live from one call to
// the next (a null argument frees them); argv is the caller's.
struct glob_state {
	char *arg_buf;
	char *filt_buf;
	size_t absize;
	size_t fbsize;
	char **argv;
	size_t argc;
	size_t maxargs;
};

static struct glob_state glob;

constexpr size_t GLOB_MIN_ARGS = 100;

// Makes *buf hold at least need bytes, doubling from MAXPATHLEN.
static void
glob_buf_reserve(char **buf, size_t *size, size_t need)
{
	if (*size >= need)
		return;
	size_t n = *size ? *size : MAXPATHLEN;
	while (n < need) {
		if (n > SIZE_MAX / 2)
			overflow_exit("glob_expand");
		n *= 2;
	}
	char *p = realloc_array(*buf, char, n);
	if (!p)
		out_of_memory("glob_expand");
	*buf = p;
	*size = n;
}

// Keeps a free slot after the last argument (the caller's terminator).
static void
glob_argv_reserve(size_t need)
{
	if (glob.maxargs > need)
		return;
	size_t n = glob.maxargs < GLOB_MIN_ARGS ? GLOB_MIN_ARGS : glob.maxargs;
	while (n <= need) {
		if (n > SIZE_MAX / 2)
			overflow_exit("glob_expand");
		n *= 2;
	}
	char **p = realloc_array(glob.argv, char *, n);
	if (!p)
		out_of_memory("glob_expand");
	glob.argv = p;
	glob.maxargs = n;
}

static void
glob_argv_append(char *s)
{
	glob_argv_reserve(glob.argc + 1);
	glob.argv[glob.argc++] = s;
}

// Appends len bytes of s at offset pos of *buf, NUL-terminated; returns
// the new length.
static size_t
glob_buf_put(char **buf, size_t *size, size_t pos, const char *s, size_t len)
{
	glob_buf_reserve(buf, size, pos + len + 2);
	memcpy(*buf + pos, s, len);
	(*buf)[pos + len] = '\0';
	return pos + len;
}

static void glob_match(char *pat, size_t ab, size_t fb);

// Takes name as the next component.  A name that came from a wildcard, or
// that further components (rest) must be found in, has to exist, be a
// directory when rest follows, and pass the daemon's rules; a complete
// path becomes an argument.
static void
glob_take(const char *name, size_t len, bool from_glob, char *rest,
    size_t ab, size_t fb)
{
	ab = glob_buf_put(&glob.arg_buf, &glob.absize, ab, name, len);
	fb = glob_buf_put(&glob.filt_buf, &glob.fbsize, fb, name, len);

	if (from_glob || (rest && len)) {
		struct stat st;
		if (do_stat(glob.arg_buf, &st) != 0)
			return;
		bool is_dir = S_ISDIR(st.st_mode);
		if (rest && !is_dir)
			return;
		if (daemon_filter_list.head && check_filter(&daemon_filter_list,
		    LOG_FILE_ONLY, glob.filt_buf, is_dir) < 0)
			return;
	}
	if (!rest) {
		char *s = strdup(glob.arg_buf);
		if (!s)
			out_of_memory("glob_expand");
		glob_argv_append(s);
		return;
	}
	ab = glob_buf_put(&glob.arg_buf, &glob.absize, ab, "/", 1);
	fb = glob_buf_put(&glob.filt_buf, &glob.fbsize, fb, "/", 1);
	glob_match(rest, ab, fb);
}

// Matches the wildcard component pat against the entries of the
// directory built so far.  "." and ".." are never candidates, so no
// pattern reaches above the directory it started in.
static void
glob_scan_dir(const char *pat, char *rest, size_t ab, size_t fb)
{
	DIR *d = opendir(ab ? glob.arg_buf : ".");
	if (!d)
		return;
	const struct dirent *di;
	while ((di = readdir(d)) != nullptr) {
		const char *name = d_name(di);
		if (name[0] == '.' && (name[1] == '\0' ||
		    (name[1] == '.' && name[2] == '\0')))
			continue;
		if (!wildmatch(pat, name))
			continue;
		glob_take(name, strlen(name), true, rest, ab, fb);
	}
	closedir(d);
}

// Expands the pattern pat (a writable remainder of the cleaned argument,
// restored before returning) after the ab bytes of arg_buf and the fb
// bytes of filt_buf.
static void
glob_match(char *pat, size_t ab, size_t fb)
{
	// "./" marks (kept for --relative) go into the argument only.
	while (pat[0] == '.' && pat[1] == '/') {
		ab = glob_buf_put(&glob.arg_buf, &glob.absize, ab, pat, 2);
		pat += 2;
	}
	char *slash = strchr(pat, '/');
	char *rest = nullptr;
	if (slash) {
		*slash = '\0';
		rest = slash + 1;
	}
	if (strpbrk(pat, "*?["))
		glob_scan_dir(pat, rest, ab, fb);
	else
		glob_take(pat, strlen(pat), false, rest, ab, fb);
	if (slash)
		*slash = '/';
}

static void
glob_free(void)
{
	free(glob.arg_buf);
	free(glob.filt_buf);
	glob = {};
}

void
glob_expand(const char *arg, char ***argv_p, size_t *argc_p,
    size_t *maxargs_p)
{
	if (!arg) {
		glob_free();
		return;
	}
	char *s;
	if (sanitize_paths) {
		s = sanitize_path(nullptr, arg, "", 0, SP_KEEP_DOT_DIRS);
	} else {
		s = strdup(arg);
		if (!s)
			out_of_memory("glob_expand");
		clean_fname(s, CFN_KEEP_DOT_DIRS | CFN_KEEP_TRAILING_SLASH |
		    CFN_COLLAPSE_DOT_DOT_DIRS);
	}

	glob.argv = *argv_p;
	glob.argc = *argc_p;
	glob.maxargs = *maxargs_p;
	glob_argv_reserve(glob.argc);
	glob_buf_reserve(&glob.arg_buf, &glob.absize, MAXPATHLEN);
	glob_buf_reserve(&glob.filt_buf, &glob.fbsize, MAXPATHLEN);
	glob.arg_buf[0] = glob.filt_buf[0] = '\0';

	size_t before = glob.argc;
	glob_match(s, 0, 0);
	if (glob.argc == before)
		glob_argv_append(s);
	else
		free(s);

	*argv_p = glob.argv;
	*argc_p = glob.argc;
	*maxargs_p = glob.maxargs;
	glob.argv = nullptr;
}

void
glob_expand_module(const char *module, const char *arg, char ***argv_p,
    size_t *argc_p, size_t *maxargs_p)
{
	if (!arg || !*arg)
		return;
	size_t mlen = strlen(module);
	// Only a whole first component is the module's name.
	if (strncmp(arg, module, mlen) == 0 &&
	    (arg[mlen] == '/' || arg[mlen] == '\0'))
		arg += mlen;
	if (protect_args) {
		glob_expand(arg, argv_p, argc_p, maxargs_p);
		return;
	}

	// Unprotected, one argument may carry several paths, each after
	// " MODULE/".
	size_t seplen = mlen + 2;
	char *sep = new_array(char, seplen + 1);
	char *copy = strdup(arg);
	if (!sep || !copy)
		out_of_memory("glob_expand_module");
	sep[0] = ' ';
	memcpy(sep + 1, module, mlen);
	sep[seplen - 1] = '/';
	sep[seplen] = '\0';
	for (char *p = copy;;) {
		char *next = strstr(p, sep);
		if (next)
			*next = '\0';
		glob_expand(p, argv_p, argc_p, maxargs_p);
		if (!next)
			break;
		p = next + seplen;
	}
	free(copy);
	free(sep);
}

// ---- argument lists from the peer -----------------------------------------

static char *
args_strdup(const char *s)
{
	char *p = strdup(s);
	if (!p)
		out_of_memory("read_args");
	return p;
}

// Appends arg to the space-separated request text.
static void
request_append(char **request_p, const char *arg)
{
	size_t old = *request_p ? strlen(*request_p) : 0;
	if (old >= 1024)
		return;
	size_t add = strlen(arg);
	char *p = static_cast<char *>(realloc(*request_p, old + add + 2));
	if (!p)
		out_of_memory("read_args");
	if (old)
		p[old++] = ' ';
	memcpy(p + old, arg, add + 1);
	*request_p = p;
}

void
read_args(int f_in, const char *mod_name, char *buf, size_t bufsiz,
    int rl_nulls, char ***argv_p, int *argc_p, char **request_p)
{
	// XXX: with protected arguments and an input conversion the lines
	// are read with RL_CONVERT (the conversion module is not written).
	int rl_flags = rl_nulls ? RL_EOL_NULLS : 0;
	size_t maxargs = MAX_ARGS, argc = 0;
	bool after_dot = false;
	char **argv = new_array(char *, maxargs);
	if (!argv)
		out_of_memory("read_args");
	if (mod_name && !protect_args)
		argv[argc++] = args_strdup("dulvod");
	if (request_p)
		*request_p = nullptr;

	while (read_line(f_in, buf, bufsiz, rl_flags) != 0) {
		if (argc + 1 >= maxargs) {
			maxargs += MAX_ARGS;
			argv = realloc_array(argv, char *, maxargs);
			if (!argv)
				out_of_memory("read_args");
		}
		if (!after_dot) {
			argv[argc++] = args_strdup(buf);
			after_dot = strcmp(buf, ".") == 0;
			continue;
		}
		if (request_p)
			request_append(request_p, buf);
		// No shell saw these paths, so their wildcards are expanded
		// here, a module's within the module.
		if (mod_name)
			glob_expand_module(mod_name, buf, &argv, &argc, &maxargs);
		else
			glob_expand(buf, &argv, &argc, &maxargs);
	}
	glob_expand(nullptr, nullptr, nullptr, nullptr);
	argv[argc] = nullptr;
	*argc_p = int(argc);
	*argv_p = argv;
}
