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

#include "lib/item_list.h"
#include "lib/pool_alloc.h"
#include "opts/options.h"
#include "wire/proto.h"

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
// make_file arguments, not stored either: follow every symlink as
// --copy-links does, and take a directory even without --dirs.
constexpr int FLAG_FOLLOW_LINKS = 1 << 17;
constexpr int FLAG_ANY_DIR = 1 << 18;

// flist_new flags.
constexpr int FLIST_TEMP = 2;

// ---- slot assignment (set once at protocol setup) -------------------------

extern int file_extra_cnt; // required slots per entry
extern int uid_ndx;        // slot of the owner, 0 when not stored
extern int gid_ndx;
extern int acls_ndx;
extern int unsort_ndx;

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
extern int flist_cnt, file_total, file_old_total; // flist_eof: wire/io.h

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
// The same for the one-directory list of a scan (sorted in place, never
// pruned), shown at debug FLIST 3.
void flist_sort_dirlist(struct file_list *dirlist);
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

// Counts file, a new item of its type, in the transfer statistics (the
// sender and the receiver, as each creates or sends it).
void flist_count_created(const struct file_entry *file);

// A never-freed copy of len bytes of dir, NUL-terminated, for dirname.
const char *flist_dirname_dup(const char *dir, size_t len);
