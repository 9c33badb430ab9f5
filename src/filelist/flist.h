// File entries and file lists.
//
// An entry's memory block is: extra slots (32-bit words), the fixed part
// (struct file_entry), the basename with its NUL and, for a symlink, the
// target with its NUL.  The entry is addressed by its fixed part; slot 1 is
// the word just before it, slot 2 the one before that, and so on outward.
// Slots 1 .. file_extra_cnt are required (present in every entry of the
// process); optional slots follow outward, their position computed from
// the entry's mode and flags (file_opt_extra_cnt).  The extra area is a
// multiple of 8 bytes, so the fixed part stays 8-byte aligned; a 64-bit
// item in two slots starts at the outer one.
//
// List positions are the indexes used on the wire, so both peers must sort
// with exactly the same order (f_name_cmp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sys/stat.h>
#include <sys/types.h>

#include "lib/pool_alloc.h"
#include "lib/util.h"
#include "opts/options.h"

struct file_entry {
	const char *dirname; // shared by one directory's entries; null at top
	int64_t modtime;
	uint32_t size_low;
	uint16_t mode; // type bits 0xF000 and the permission bits
	uint16_t flags;
	char basename[]; // NUL-terminated; a symlink's target follows
};

constexpr size_t FILE_STRUCT_LEN = offsetof(struct file_entry, basename);
constexpr size_t EXTRA_LEN = 4;
static_assert(FILE_STRUCT_LEN == 24);

union file_extras {
	int32_t num;
	uint32_t unum;
};

// Entry flags; some bits mean something else for another kind of entry or
// process (second name).
constexpr int FLAG_TOP_DIR = 1 << 0;      // directory named as a root
constexpr int FLAG_OWNED_BY_US = 1 << 0;  // receiver's own scans
constexpr int FLAG_FILE_SENT = 1 << 1;
constexpr int FLAG_DIR_CREATED = 1 << 1;  // generator
constexpr int FLAG_CONTENT_DIR = 1 << 2;
constexpr int FLAG_MOUNT_DIR = 1 << 3;    // directories
constexpr int FLAG_SKIP_HLINK = 1 << 3;   // with FLAG_HLINKED
constexpr int FLAG_DUPLICATE = 1 << 4;    // sender directories
constexpr int FLAG_MISSING_DIR = 1 << 4;  // generator directories
constexpr int FLAG_HLINKED = 1 << 5;
constexpr int FLAG_HLINK_FIRST = 1 << 6;  // with FLAG_HLINKED
constexpr int FLAG_IMPLIED_DIR = 1 << 6;  // directories
constexpr int FLAG_HLINK_LAST = 1 << 7;
constexpr int FLAG_HLINK_DONE = 1 << 8;
constexpr int FLAG_LENGTH64 = 1 << 9;
constexpr int FLAG_SKIP_GROUP = 1 << 10;
constexpr int FLAG_TIME_FAILED = 1 << 11;
constexpr int FLAG_MOD_NSEC = 1 << 12;
constexpr int FLAG_DIVERT_DIRS = 1 << 16; // make_file argument, not stored

// flist_new flags.
constexpr int FLIST_TEMP = 2;

// ---- slot assignment (set once at protocol setup) -------------------------

extern int file_extra_cnt; // required slots per entry
extern int uid_ndx;        // slot of the owner, 0 when not stored
extern int gid_ndx;
extern int acls_ndx;
extern int unsort_ndx;
extern int checksum_len;   // bytes of a whole-file checksum (16, or 2 < 21)

// Assigns the required slots from the options and role, in their fixed
// order (source_dir or depth, owner, group, ACL, unsorted position); for
// protocol setup, once inc_recurse and need_unsorted_flist are known.
void flist_set_slots(void);

// ---- slot access ----------------------------------------------------------

inline union file_extras *
file_slot(const struct file_entry *f, int n)
{
	return const_cast<union file_extras *>(
	    reinterpret_cast<const union file_extras *>(f)) - n;
}

// Optional slot with bump b.
inline union file_extras *
file_opt_slot(const struct file_entry *f, int b)
{
	return file_slot(f, file_extra_cnt + 1 + b);
}

inline bool
file_is_dir(const struct file_entry *f)
{
	return S_ISDIR(f->mode);
}

// S: how many of size_high and mtime_nsec the entry carries.
inline int
file_start_bump(const struct file_entry *f)
{
	return ((f->flags & FLAG_LENGTH64) != 0) +
	    ((f->flags & FLAG_MOD_NSEC) != 0);
}

// H: the hard-link slots in front of rdev and sum.
inline int
file_hlink_bump(const struct file_entry *f)
{
	if (file_is_dir(f) || !(f->flags & (FLAG_HLINKED | FLAG_HLINK_DONE)))
		return 0;
	return inc_recurse ? 2 : 1;
}

// Required slots.  The sender keeps source_dir in slots 1-2, the receiving
// side depth in slot 1.
inline int32_t &
F_DEPTH(const struct file_entry *f)
{
	return file_slot(f, 1)->num;
}

inline const char *
F_SOURCE_DIR(const struct file_entry *f)
{
	const char *p;
	memcpy(&p, file_slot(f, 2), sizeof p);
	return p;
}

inline void
F_SET_SOURCE_DIR(struct file_entry *f, const char *p)
{
	memcpy(file_slot(f, 2), &p, sizeof p);
}

inline uint32_t &
F_OWNER(const struct file_entry *f)
{
	return file_slot(f, uid_ndx)->unum;
}

inline uint32_t &
F_GROUP(const struct file_entry *f)
{
	return file_slot(f, gid_ndx)->unum;
}

inline int32_t &
F_ACL(const struct file_entry *f)
{
	return file_slot(f, acls_ndx)->num;
}

inline int32_t &
F_UNSORTED_POS(const struct file_entry *f)
{
	return file_slot(f, unsort_ndx)->num;
}

// Optional slots.
inline uint32_t &
F_SIZE_HIGH(const struct file_entry *f)
{
	return file_opt_slot(f, 0)->unum;
}

inline int64_t
F_LENGTH(const struct file_entry *f)
{
	int64_t len = f->size_low;
	if (f->flags & FLAG_LENGTH64)
		len |= static_cast<int64_t>(F_SIZE_HIGH(f)) << 32;
	return len;
}

inline uint32_t &
F_MTIME_NSEC(const struct file_entry *f)
{
	return file_opt_slot(f, (f->flags & FLAG_LENGTH64) ? 1 : 0)->unum;
}

inline int32_t &
F_HLINK_GNUM(const struct file_entry *f)
{
	return file_opt_slot(f, file_start_bump(f))->num;
}

inline int32_t &
F_HLINK_PREV(const struct file_entry *f)
{
	return file_opt_slot(f, file_start_bump(f) + (inc_recurse ? 1 : 0))
	    ->num;
}

inline uint32_t &
F_RDEV_MINOR(const struct file_entry *f)
{
	return file_opt_slot(f, file_start_bump(f) + file_hlink_bump(f))->unum;
}

inline uint32_t &
F_RDEV_MAJOR(const struct file_entry *f)
{
	return file_opt_slot(f, file_start_bump(f) + file_hlink_bump(f) + 1)
	    ->unum;
}

// The 16 checksum bytes, starting at the outermost of their four slots.
inline char *
F_SUM(const struct file_entry *f)
{
	return reinterpret_cast<char *>(
	    file_opt_slot(f, file_start_bump(f) + file_hlink_bump(f) + 3));
}

// Sender directories made with FLAG_DIVERT_DIRS: the directory tree as
// indexes into dir_flist (-1 none).
inline int32_t &
F_DIR_NODE_NEXT(const struct file_entry *f)
{
	return file_opt_slot(f, file_start_bump(f))->num;
}

inline int32_t &
F_DIR_NODE_FIRST(const struct file_entry *f)
{
	return file_opt_slot(f, file_start_bump(f) + 1)->num;
}

inline int32_t &
F_DIR_NODE_PARENT(const struct file_entry *f)
{
	return file_opt_slot(f, file_start_bump(f) + 2)->num;
}

struct item_list;

inline struct item_list *
F_REL_NAMES(const struct file_entry *f)
{
	struct item_list *p;
	memcpy(&p, file_opt_slot(f, file_start_bump(f) + 4), sizeof p);
	return p;
}

inline void
F_SET_REL_NAMES(struct file_entry *f, struct item_list *p)
{
	memcpy(file_opt_slot(f, file_start_bump(f) + 4), &p, sizeof p);
}

// Receiving-side directories.
inline int32_t &
F_DEF_ACL(const struct file_entry *f)
{
	return file_opt_slot(f, file_start_bump(f))->num;
}

inline int64_t
F_DIR_DEV(const struct file_entry *f)
{
	int b = file_start_bump(f) + (acls_ndx ? 1 : 0) + 1;
	int64_t dev;
	memcpy(&dev, file_opt_slot(f, b), sizeof dev);
	return dev;
}

inline void
F_SET_DIR_DEV(struct file_entry *f, int64_t dev)
{
	int b = file_start_bump(f) + (acls_ndx ? 1 : 0) + 1;
	memcpy(file_opt_slot(f, b), &dev, sizeof dev);
}

// The symlink target stored after the basename.
inline const char *
F_SYMLINK(const struct file_entry *f)
{
	return f->basename + strlen(f->basename) + 1;
}

// ---- making entries -------------------------------------------------------

// Optional slots an entry of this mode and these flags (FLAG_DIVERT_DIRS
// included) needs under the run's options and role.  The flags must be the
// entry's final FLAG_LENGTH64, FLAG_MOD_NSEC, FLAG_HLINKED and
// FLAG_HLINK_DONE bits.
int file_opt_extra_cnt(unsigned mode, int flags);

struct file_list;

// A zeroed entry with file_extra_cnt + opt_cnt slots and room for
// tail_len bytes from basename on (basename, NUL, target, NUL), from
// flist's pool, or (flist null, receiving side only) a private allocation
// whose depth slot records its slot count for unmake_file.  Allocation
// failure exits; a tail_len beyond two path buffers is an overflow exit.
struct file_entry *file_entry_alloc(struct file_list *flist, int opt_cnt,
    size_t tail_len, const char *who);

// Releases an entry made without a list.
void unmake_file(struct file_entry *file);
// Marks an entry inactive; flist_find then skips it (using its depth and
// size_low as skip distances on the receiving side).
void clear_file(struct file_entry *file);

// ---- lists ----------------------------------------------------------------

struct file_list {
	struct file_list *next, *prev;
	struct file_entry **items, **sorted_items;
	alloc_pool_t pool;
	void *pool_mark;
	int32_t used, capacity;
	int32_t low, high;
	int32_t ndx_start, list_num, parent_dir_ndx;
	int32_t active_count, redo_count;
};

extern struct file_list *cur_flist, *first_flist, *dir_flist;
extern int flist_cnt, file_total, file_old_total, flist_eof;

// Once after protocol setup: sets checksum_len.
void init_flist(void);
// A new empty list, chained unless FLIST_TEMP.  who names the caller for
// an out-of-memory exit.
struct file_list *flist_new(int flags, const char *who);
// Room for extra more entries in items (and sorted_items when separate).
void flist_expand(struct file_list *flist, int extra);
// Sets sorted_items before sort-and-clean: a separate copy of items when
// an unsorted view is needed (need_unsorted_flist), else items itself.
void flist_make_sorted(struct file_list *flist);
// Closes the list's allocations (pool_mark) once it is complete.
void flist_done_allocating(struct file_list *flist);
void flist_free(struct file_list *flist);

// Sorts sorted_items and removes duplicates; strip_root drops leading "/"
// from dirnames (receiver with --relative).
// With --prune-empty-dirs on the receiving side, empty directory chains go
// too, except below a directory for which prune_dir_is_excluded (when set)
// returns true.
void flist_sort_and_clean(struct file_list *flist, int strip_root);
// Whether the filter rules (the daemon's and the user's) exclude the
// directory fname; tests may replace it, null tests nothing.
extern bool (*prune_dir_is_excluded)(const char *fname);

// Index in sorted_items of the entry named like f, or -1.
int flist_find(struct file_list *flist, struct file_entry *f);
int flist_find_ignore_dirness(struct file_list *flist, struct file_entry *f);
// The list holding global index ndx; an index outside every list returns
// null when who is null, else exits with RERR_PROTOCOL.
struct file_list *flist_for_ndx(int ndx, const char *who);

void output_flist(struct file_list *flist);

// ---- names and order ------------------------------------------------------

// One of five rotating static MAXPATHLEN buffers.
char *f_name_buf(void);
// The full name into fbuf (null: a rotating buffer); null for a missing or
// inactive entry.  Truncated to MAXPATHLEN - 1 bytes.
char *f_name(const struct file_entry *f, char *fbuf);

// The canonical order: negative, 0, positive.  From protocol 29 on a
// directory sorts as if its name ended in "/".
int f_name_cmp(const struct file_entry *f1, const struct file_entry *f2);
// Whether f2's path is a leading component sequence of f1's path.
int f_name_has_prefix(const struct file_entry *f1,
    const struct file_entry *f2);
int file_compare(const void *file1, const void *file2);
void fsort(struct file_entry **fp, size_t num);

// ---- building and exchanging lists (flist_send.cc, flist_recv.cc) --------
//
// The sender streams each entry the moment it is made (flist_wire.h has
// the bytes); a list ends with its end marker.  Without incremental
// recursion one list holds the tree and is followed by the id lists
// (filelist/uidlist.h) and, before protocol 30, an int of I/O-error bits.
// With it the first list holds the top level, each directory's contents
// follow as a list of its own, announced by the index NDX_FLIST_OFFSET
// minus the directory's number, and NDX_FLIST_EOF ends them.

struct stat;
struct flist_src;
enum class flist_fault : uint8_t;

// Kinds of top-level names.
constexpr int NAME_PLAIN = 0;
constexpr int NAME_SLASH_END = 1; // a trailing slash under --relative
constexpr int NAME_DOT_DIR = 2;   // the contents of a directory
constexpr int NAME_MISSING = 3;   // sent because of --delete-missing-args

constexpr int GDL_IGNORE_FILTERS = 1; // get_dirlist: daemon rules only

extern int flist_count_offset;   // entries already shown by progress
extern int non_perishable_cnt;   // make_file skips while ignore_perishable

// XXX: the checksum module is a separate branch; until the two are joined
// the process sets this to its whole-file checksum routine.  A sender with
// --checksum and no routine refuses to build a list.
extern void (*flist_file_checksum)(const char *fname, const struct stat *st,
    char *sum);

// Stat helpers: 0 or -1 with errno.  link_stat follows links with
// --copy-links, and a link to a directory with follow_dirlinks.
// readlink_stat also reads a link's target into linkbuf (MAXPATHLEN),
// following it instead under --copy-unsafe-links when it is unsafe.
int link_stat(const char *path, struct stat *stp, int follow_dirlinks);
int readlink_stat(const char *path, struct stat *stp, char *linkbuf);

// Builds an entry for fname (relative to the current directory) into
// flist (null: a private allocation on the receiving side).  stp, when
// given, is used as is for a directory or a missing item (mode 0).
// Returns null when the item is skipped; a per-item error has then set
// io_error and been reported.
struct file_entry *make_file(const char *fname, struct file_list *flist,
    struct stat *stp, int flags, int filter_level);
// make_file, then (f >= 0) send the entry, then append it to flist.
struct file_entry *send_file_name(int f, struct file_list *flist,
    const char *fname, struct stat *stp, int flags, int filter_level);
// Writes one entry; fname is the name to send, ndx its position in the
// current list, whose global start is first_ndx.
void send_file_entry(int f, const char *fname, struct file_entry *file,
    const char *symlink_name, int symlink_len, int ndx, int first_ndx);

// Scans the arguments (argv[0] is the --files-from base directory when
// filesfrom_fd is set) and sends the first list on f; returns it sorted.
// Per-item problems set io_error and the scan goes on; unusable names with
// ".." under --relative exit with 1, a failed change into a --files-from
// base directory with 3.  --hard-links, --acls and (without a checksum
// routine) --checksum exit with 4 (flist_refuse_unbuilt).
struct file_list *send_file_list(int f, int argc, char *argv[]);
// Incremental recursion: sends directory lists until at_least entries wait
// beyond those the transfer has consumed (a negative count: one list),
// ending with NDX_FLIST_EOF when the tree is done.
void send_extra_file_list(int f, int at_least);

// Reads one list from f into a new chained list and returns it, sorted and
// cleaned; dir_ndx is the directory whose contents it holds (-1 for the
// first list).  Without incremental recursion the id lists follow.  Bad
// input exits (2 for protocol errors, 4 for a negative length, 22 for
// over-long names) before anything of it is used.
struct file_list *recv_file_list(int f, int dir_ndx);
// Called with each list recv_file_list returns, before anything of it is
// acted on: the receiving side's destination walk records the names the
// list declares.  Null: nobody is told.
using flist_received_fn = void(const struct file_list *flist);
extern flist_received_fn *flist_received;
// Reads one announcement index: NDX_FLIST_EOF sets flist_eof; a directory
// number reads that directory's list.  Other indexes exit with 2.
void recv_additional_file_list(int f);

// A temporary sorted list of the immediate entries of dirname (a
// MAXPATHLEN buffer holding dlen bytes; dlen < 0: copied first, null when
// it does not fit).  flags GDL_IGNORE_FILTERS: only the daemon's rules.
struct file_list *get_dirlist(char *dirname, int dlen, int flags);

// What stopped a non-exiting receive, with the values its message needs.
struct flist_fault_report {
	enum flist_fault fault;
	int xflags;
	int32_t num, bound;   // hlink_range: index and bound
	int64_t link_len;     // link_overflow: the target length + 1
	uint32_t l1, l2;      // name_overflow
	const char *name;     // the name as received
};

// recv_file_entry over any byte source: returns the entry, unappended, or
// null with *rep filled (nothing of the entry is kept; the list is
// unchanged).  Only allocation failure exits.
struct file_entry *flist_recv_entry(struct flist_src *src,
    struct file_list *flist, int xflags, struct flist_fault_report *rep);
// Reports a fault with the system's message and exits with its code.
[[noreturn]] void flist_fault_exit(const struct flist_fault_report *rep);
// Reads the rest of one entry whose flags f gave (recv_file_list).
struct file_entry *recv_file_entry(int f, struct file_list *flist,
    int xflags);

// XXX: --hard-links and --acls put data into the list that is not
// carried yet: a run that keeps either exits here (code 4) rather than
// exchange a list without it, and so does a sender with --checksum while
// flist_file_checksum is unset.  send_file_list and recv_file_list call
// it.
void flist_refuse_unbuilt(void);

// Forget the previous-entry state of one direction (and the scanner's or
// the receiver's tracking), as at the start of a run; for tests.
void flist_send_reset(void);
void flist_recv_reset(void);
inline void
flist_wire_reset(void)
{
	flist_send_reset();
	flist_recv_reset();
}
// A never-freed copy of len bytes of dir, NUL-terminated, for dirname.
const char *flist_dirname_dup(const char *dir, size_t len);
