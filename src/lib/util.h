// Path and file utilities: name cleaning and jailing below a module root,
// the current-directory tracker and display names, robust unlink, rename
// and copy, directory creation, time helpers, fuzzy-basis scoring, small
// containers (item lists, the index queue, the sparse bit set) and the
// fatal exits for memory exhaustion and buffer overflow.
//
// Every path buffer is MAXPATHLEN bytes, its terminating NUL included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

// The platform headers may define a larger value; the protocol's limit is
// this one, so every side truncates and refuses at the same length.
#ifdef MAXPATHLEN
#undef MAXPATHLEN
#endif
constexpr int MAXPATHLEN = 1024;

// ---- memory and fatal helpers ---------------------------------------------

// Report "ERROR: out of memory in %s [%s]\n" / "ERROR: buffer overflow in
// %s [%s]\n" (name, role) and exit with RERR_MALLOC (22).
[[noreturn]] void out_of_memory(const char *name);
[[noreturn]] void overflow_exit(const char *name);

// Makes a failing operator new end the program as out_of_memory("new")
// does, so that new and the containers never throw; call it first in main.
void install_new_handler(void);

// No single array may reach 1 GiB.  Returns whether count elements of size
// bytes stay below it; a count taken from a peer is checked with this
// before anything is allocated or read for it.
constexpr size_t MALLOC_MAX = 0x40000000;
constexpr bool
array_fits(uint64_t count, size_t size)
{
	return count < MALLOC_MAX / (size ? size : 1);
}

// Array allocation refusing (nullptr, errno ENOMEM) when count * size would
// reach 1 GiB; zeroed when asked.  _realloc_array accepts a null ptr.
void *_new_array(size_t count, size_t size, int zeroed);
void *_realloc_array(void *ptr, size_t size, size_t count);
#define new_array(type, num) \
	static_cast<type *>(_new_array((num), sizeof(type), 0))
#define new_array0(type, num) \
	static_cast<type *>(_new_array((num), sizeof(type), 1))
#define realloc_array(ptr, type, num) \
	static_cast<type *>(_realloc_array((ptr), sizeof(type), (num)))

// Lowercase hex of the first checksum_len bytes of sum (at most 32 digits)
// in a static buffer.
const char *sum_as_hex(const char *sum);

// ---- path cleaning and jailing --------------------------------------------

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

// ---- current directory and display names ----------------------------------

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

// ---- symbolic-link safety -------------------------------------------------

// Whether a directory component of the relative name, seen from the
// current directory, is a symbolic link (with last, the last component
// too).  A component that does not exist ends the walk with false.
bool path_through_symlink(const char *name, bool last);

// Whether following dest from a link at src could leave the transfer tree.
bool unsafe_symlink(const char *dest, const char *src);

// ---- time helpers ---------------------------------------------------------

// Local time "%Y/%m/%d %H:%M:%S" in a static buffer.
const char *timestring(time_t t);
// -1, 0, 1; times within --modify-window compare equal.
int cmp_time(time_t file1, time_t file2);
// Sets the modification time (access time: now).  Returns 0, -1 with errno,
// or 1 for a symlink (the platform cannot set its times).
int set_modtime(const char *fname, time_t modtime, uint32_t mod_nsec,
    mode_t mode);

// ---- directory creation and robust operations -----------------------------

constexpr int MKP_DROP_NAME = 1;
constexpr int MKP_SKIP_SLASH = 2;

// Creates the missing directories of fname.  Returns the number created,
// or -(n + 1) when a creation failed after n successes (errno set).
int make_path(char *fname, int flags);

// unlink; a busy executable (ETXTBSY) is renamed aside instead.  0 or -1.
int robust_unlink(const char *fname);
// rename with retries; across file systems copies (into partialptr's
// directory when given) and removes the source.  0 renamed, 1 copied, -1
// failure, -2 failure to copy.
int robust_rename(const char *from, const char *to, const char *partialptr,
    int mode);
// Copies source into dest (fd >= 0: already open) with mode & 0700 on
// create; reports failures as transfer errors.  0, or -1 with errno kept.
int copy_file(const char *source, const char *dest, int ofd, mode_t mode);

// ---- growable item lists --------------------------------------------------

struct item_list {
	void *items;
	size_t count;
	size_t malloced;
};
#define EXPAND_ITEM_LIST(lp, type, incr) \
	static_cast<type *>(expand_item_list((lp), sizeof(type), #type, (incr)))

// Returns the slot for one new item (count already raised); grows the array
// first when full.  Never returns null (allocation failure exits).
void *expand_item_list(struct item_list *lp, size_t item_size,
    const char *desc, int incr);

// ---- index queue ----------------------------------------------------------

struct flist_ndx_item {
	struct flist_ndx_item *next;
	int32_t ndx;
};
struct flist_ndx_list {
	struct flist_ndx_item *head, *tail;
};

void flist_ndx_push(struct flist_ndx_list *lp, int32_t ndx);
// The oldest index, or -1 when empty.
int32_t flist_ndx_pop(struct flist_ndx_list *lp);

// ---- sparse bit set -------------------------------------------------------

constexpr int BB_SLOT_SIZE = 16 * 1024;          // bytes of one slot
constexpr int BB_PER_SLOT_BITS = BB_SLOT_SIZE * 8; // 131072 indexes
constexpr int BB_PER_SLOT_INTS = BB_SLOT_SIZE / 4;

struct bitbag {
	uint32_t **bits;
	int slot_cnt;
};

struct bitbag *bitbag_create(int max_ndx);
void bitbag_destroy(struct bitbag *bb);
void bitbag_set_bit(struct bitbag *bb, int ndx);
void bitbag_clear_bit(struct bitbag *bb, int ndx);
int bitbag_check_bit(struct bitbag *bb, int ndx);
// Lowest set index greater than after (after -1: from 0), or -1.
int bitbag_next_bit(struct bitbag *bb, int after);

// ---- fuzzy basis scoring --------------------------------------------------

// The name's significant suffix (see util.cc), "" if none; *len_ptr its length.
const char *find_filename_suffix(const char *fn, int fn_len, int *len_ptr);
constexpr uint32_t FUZZY_UNIT = 0x10000;
uint32_t fuzzy_distance(const char *s1, unsigned len1, const char *s2,
    unsigned len2);

// ---- argument globbing (glob.cc) -----------------------------------------

// Appends the expansions of one path argument to the caller's growable
// argv (*argc_p used of *maxargs_p slots, realloc-owned; both updated).
// The argument is jailed with sanitize_path under --sanitize-paths, else
// cleaned (dot dirs and a trailing slash kept, "x/.." collapsed); each
// component with "*", "?" or "[" is matched against the entries of the
// directory built so far ("." and ".." never match).  Matches through a
// wildcard or with components after them must exist (as directories when
// more follows) and pass the daemon's rules.  Without any match the
// cleaned argument itself is appended.  A free slot always follows the
// last argument.  A null arg frees the expansion buffers.
void glob_expand(const char *arg, char ***argv_p, size_t *argc_p,
    size_t *maxargs_p);

// As glob_expand for a daemon module's argument: a leading module name
// component is dropped; with protected arguments arg is one pattern,
// otherwise several paths separated by " MODULE/", each expanded in turn.
// An empty arg adds nothing.
void glob_expand_module(const char *module, const char *arg, char ***argv_p,
    size_t *argc_p, size_t *maxargs_p);

// ---- small shared helpers -------------------------------------------------

// The stat result of one item with its ACLs (filled by the ACL code).
struct dulvo_acl;
struct stat_x {
	struct stat st;
	struct dulvo_acl *acc_acl; // access ACL
	struct dulvo_acl *def_acl; // default ACL (directories)
};
void init_stat_x(struct stat_x *sx_p);

// Local mode to and from the wire's traditional Unix type values; the same
// numbers on this platform.
constexpr mode_t to_wire_mode(mode_t mode) { return mode; }
constexpr mode_t from_wire_mode(int mode) { return static_cast<mode_t>(mode); }

inline const char *
d_name(const struct dirent *di)
{
	return di->d_name;
}

// Character-class tests on unsigned bytes (a signed char would index the
// C library's tables out of range).
int isDigit(const char *ptr);
int isPrint(const char *ptr);
int isSpace(const char *ptr);
int isLower(const char *ptr);
int isUpper(const char *ptr);
int toLower(const char *ptr);
int toUpper(const char *ptr);
