// Path names: cleaning and jailing below a module root, the current-
// directory tracker and the display form of names, joining, and whether a
// symlink could lead out of the transfer tree.
//
// Every path buffer is MAXPATHLEN bytes (lib/base.h), its terminating NUL
// included.
#pragma once

#include <cstddef>

#include "lib/base.h"

// ---- path cleaning and jailing ------------------------------------------

constexpr int CFN_KEEP_DOT_DIRS = 1;
constexpr int CFN_KEEP_TRAILING_SLASH = 2;
constexpr int CFN_DROP_TRAILING_DOT_DIR = 4;
constexpr int CFN_COLLAPSE_DOT_DOT_DIRS = 8;
constexpr int CFN_REFUSE_DOT_DOT_DIRS = 16;

// Rewrites name in place: duplicate slashes, "." components and (with the
// flags) ".." components and the trailing slash go; an empty result is ".".
// Returns the new length, 0 for a null name, -1 when a ".." is refused
// (name is then partly rewritten and must not be used).
int clean_fname(char *name, int flags);

constexpr int SP_KEEP_DOT_DIRS = 1;

// Confines p below rootdir (null: the module's directory) as if that were
// "/": a leading "/" becomes rootdir, ".." never climbs above the start
// (beyond depth leading ".." components that are kept).  Writes to dest,
// which must differ from p or be p itself (in place, no root prefix), or
// to a new allocation when dest is null.  Returns dest, or nullptr when the
// result would not fit MAXPATHLEN bytes in a given dest.
char *sanitize_path(char *dest, const char *p, const char *rootdir, int depth,
    int flags);

// Number of components of path, not counting a "." that follows a slash.
int count_dir_elements(const char *p);

// ---- current directory and display names --------------------------------

extern char curr_dir[MAXPATHLEN];
extern unsigned int curr_dir_len;
extern int curr_dir_depth;

// Tracks and (unless path_only) performs a change of directory.  dir null
// only records the starting directory (a getcwd failure exits with
// RERR_FILESELECT).  Returns true on success; false with errno set
// (ENAMETOOLONG when the result would reach MAXPATHLEN), curr_dir unchanged.
bool change_dir(const char *dir, bool path_only);

// path made absolute against curr_dir and cleaned as change_dir cleans.
// A relative path (or, with force_copy, an absolute one) is copied into a
// new allocation; an absolute path without force_copy is cleaned in place
// and returned.  *len_ptr (when given) gets the length.  nullptr when the
// absolute form would not fit MAXPATHLEN.
char *normalize_path(char *path, bool force_copy, unsigned int *len_ptr);

// The display form of a file name, quoted, relative names prefixed with
// curr_dir below the module root, " (in MODULE)" inside a daemon module.
// Valid until the next call.
const char *full_fname(const char *fn);

// p1 "/" p2 into dest (size bytes, always NUL-terminated when size > 0).
// Returns the length the untruncated result has; >= size means truncated.
size_t pathjoin(char *dest, size_t size, const char *p1, const char *p2);
// The concatenation of the strings up to a null pointer, same rules.
size_t stringjoin(char *dest, size_t size, ...);
void strlower(char *s);

// The name of the module in use, for full_fname; set by the daemon when it
// enters a module (null outside one).
extern const char *curr_module_name;

// ---- symbolic-link safety -----------------------------------------------

// Whether following dest from a link at src could leave the transfer tree.
bool unsafe_symlink(const char *dest, const char *src);
// Whether a directory component of the relative name, seen from the
// current directory, is a symbolic link (with last, the last component
// too).  A component that does not exist ends the walk with false.
bool path_through_symlink(const char *name, bool last);
