// File entries and file lists: allocation, the list chain, the canonical
// order, sort-and-clean and lookup.
#include "filelist/flist.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "filter/exclude.h"
#include "lib/alloc.h"
#include "lib/base.h"
#include "opts/log.h"
#include "opts/options.h"

constinit int file_extra_cnt = 0;
constinit int uid_ndx = 0, gid_ndx = 0, acls_ndx = 0, unsort_ndx = 0;

constinit struct file_list *cur_flist = nullptr, *first_flist = nullptr;
constinit struct file_list *dir_flist = nullptr;
constinit int flist_cnt = 0, file_total = 0, file_old_total = 0;

// A directory the filter rules exclude keeps its (excluded) contents.
static bool
prune_dir_excluded_by_rules(const char *fname)
{
	return name_is_excluded(fname, 1, FILTER_ALL);
}

typedef bool prune_test_fn(const char *fname);
constinit prune_test_fn *prune_dir_is_excluded = prune_dir_excluded_by_rules;

constexpr size_t FLIST_POOL_EXTENT = 0x40000;
constexpr size_t FLIST_TEMP_POOL_EXTENT = 0x20000;
constexpr int FLIST_START = 32768;             // first pointer array
constexpr int FLIST_LINEAR = 16 * 1024 * 1024; // geometric growth ends here

static inline bool
file_active(const struct file_entry *f)
{
	return f && f->basename[0] != '\0';
}

void
init_flist(void)
{
	if (DEBUG_GTE(FLIST, 4)) {
		rprintf(LOG_INFO, "FILE_STRUCT_LEN=%d, EXTRA_LEN=%d\n",
		    static_cast<int>(FILE_STRUCT_LEN),
		    static_cast<int>(EXTRA_LEN));
	}
	checksum_len = protocol_version < 21 ? 2 : 16;
}

void
flist_count_created(const struct file_entry *file)
{
	stats.created_files++;
	if (S_ISDIR(file->mode))
		stats.created_dirs++;
	else if (S_ISLNK(file->mode))
		stats.created_symlinks++;
	else if (S_ISCHR(file->mode) || S_ISBLK(file->mode))
		stats.created_devices++;
	else if (!S_ISREG(file->mode))
		stats.created_specials++;
}

// ---- making entries -------------------------------------------------------

void
flist_set_slots(void)
{
	uid_ndx = gid_ndx = acls_ndx = unsort_ndx = 0;
	// The sender's source_dir pointer takes two slots, the receiving
	// side's depth one.
	file_extra_cnt = am_sender ? 2 : 1;
	if (preserve_uid)
		uid_ndx = ++file_extra_cnt;
	if (preserve_gid)
		gid_ndx = ++file_extra_cnt;
	if (preserve_acls && !am_sender)
		acls_ndx = ++file_extra_cnt;
	if (need_unsorted_flist && (!am_sender || inc_recurse))
		unsort_ndx = ++file_extra_cnt;
}

int
file_opt_extra_cnt(unsigned mode, int flags)
{
	int cnt = 0;
	if (flags & FLAG_LENGTH64)
		cnt++;
	if (flags & FLAG_MOD_NSEC)
		cnt++;
	bool is_dir = S_ISDIR(mode);
	if (!is_dir && (flags & (FLAG_HLINKED | FLAG_HLINK_DONE)))
		cnt += inc_recurse ? 2 : 1;
	if ((S_ISCHR(mode) || S_ISBLK(mode)) && preserve_devices)
		cnt += 2;
	int sums = am_sender ? sender_keeps_checksum : always_checksum;
	if (S_ISREG(mode) && sums)
		cnt += 4;
	if (is_dir) {
		if (flags & FLAG_DIVERT_DIRS)
			cnt += relative_paths > 0 ? 5 : 3;
		if (!am_sender) {
			if (acls_ndx)
				cnt++;
			if (inc_recurse && one_file_system)
				cnt += 2;
		}
	}
	return cnt;
}

struct file_entry *
file_entry_alloc(struct file_list *flist, int opt_cnt, size_t tail_len,
    const char *who)
{
	size_t extra_len = static_cast<size_t>(file_extra_cnt + opt_cnt) *
	    EXTRA_LEN;
	if (extra_len & 4)
		extra_len += 4;
	// A basename and target each fit a path buffer (a munged target adds
	// its 15-byte prefix); anything larger is a caller's bug that must
	// not become a huge pool request.
	if (tail_len > 2 * MAXPATHLEN + 16)
		overflow_exit(who);
	size_t size = extra_len + FILE_STRUCT_LEN + tail_len;
	char *bp;
	if (flist) {
		bp = static_cast<char *>(pool_alloc(flist->pool, size, who));
		if (!bp)
			out_of_memory(who);
	} else {
		bp = new_array(char, size);
		if (!bp)
			out_of_memory(who);
	}
	memset(bp, 0, extra_len + FILE_STRUCT_LEN);
	struct file_entry *file =
	    reinterpret_cast<struct file_entry *>(bp + extra_len);
	if (!flist)
		F_DEPTH(file) = static_cast<int32_t>(extra_len / EXTRA_LEN);
	return file;
}

void
unmake_file(struct file_entry *file)
{
	free(reinterpret_cast<char *>(file) - F_DEPTH(file) * EXTRA_LEN);
}

// Whether slot 1 is a depth (receiving side) that clear_file and
// flist_find may use for skip distances; on the sender it is half of the
// source_dir pointer.
static inline bool
has_depth_slot(void)
{
	return !am_sender && file_extra_cnt >= 1;
}

// depth and size_low become the skip distances flist_find follows.
void
clear_file(struct file_entry *file)
{
	memset(static_cast<void *>(file), 0, FILE_STRUCT_LEN + 1);
	if (has_depth_slot())
		F_DEPTH(file) = 1;
	file->size_low = 1;
}

// Directory strings outlive the lists whose entries point at them: a list
// may start in the directory the previous one ended in.
const char *
flist_dirname_dup(const char *dir, size_t len)
{
	static constinit alloc_pool_t dir_pool = nullptr;
	if (!dir_pool) {
		dir_pool = pool_create(0x8000, 0, out_of_memory,
		    POOL_INTERN | POOL_UNALIGNED);
		if (!dir_pool)
			out_of_memory("flist_dirname_dup");
	}
	char *s = static_cast<char *>(pool_alloc(dir_pool, len + 1,
	    "flist_dirname_dup"));
	memcpy(s, dir, len);
	s[len] = '\0';
	return s;
}

// ---- lists ----------------------------------------------------------------

struct file_list *
flist_new(int flags, const char *who)
{
	struct file_list *flist = new_array0(struct file_list, 1);
	if (!flist)
		out_of_memory(who);
	flist->parent_dir_ndx = -1;
	flist->high = -1;

	if (flags & FLIST_TEMP) {
		flist->pool = pool_create(FLIST_TEMP_POOL_EXTENT, 0,
		    out_of_memory, POOL_INTERN);
		if (!flist->pool)
			out_of_memory(who);
		return flist;
	}
	if (!first_flist) {
		flist->pool = pool_create(FLIST_POOL_EXTENT, 0, out_of_memory,
		    POOL_INTERN);
		if (!flist->pool)
			out_of_memory(who);
		flist->ndx_start = flist->list_num = inc_recurse ? 1 : 0;
		first_flist = cur_flist = flist->prev = flist;
	} else {
		struct file_list *last = first_flist->prev;
		flist->pool = first_flist->pool;
		flist->ndx_start = last->ndx_start + last->used + 1;
		flist->list_num = last->list_num + 1;
		flist->prev = last;
		last->next = first_flist->prev = flist;
	}
	flist->pool_mark = pool_boundary(flist->pool, 0);
	flist_cnt++;
	return flist;
}

// Grows one reference array, keeping a shared sorted view pointing at it.
void
flist_expand(struct file_list *flist, int extra)
{
	int64_t need = static_cast<int64_t>(flist->used) + extra;
	if (flist->capacity >= need)
		return;
	int64_t new_cap;
	if (flist->capacity < FLIST_START)
		new_cap = FLIST_START;
	else if (flist->capacity < FLIST_LINEAR)
		new_cap = static_cast<int64_t>(flist->capacity) * 2;
	else
		new_cap = static_cast<int64_t>(flist->capacity) + FLIST_LINEAR;
	if (new_cap < need)
		new_cap = need;
	if (new_cap > INT32_MAX)
		out_of_memory("flist_expand");

	bool shared = flist->sorted_items == flist->items;
	struct file_entry **new_ptr = realloc_array(flist->items,
	    struct file_entry *, static_cast<size_t>(new_cap));
	if (!new_ptr)
		out_of_memory("flist_expand");
	if (DEBUG_GTE(FLIST, 1) && new_cap != FLIST_START) {
		rprintf(LOG_INFO, "[%s] expand file_list pointer array to %s "
		    "bytes, did%s move\n", who_am_i(), comma_num(new_cap *
		    static_cast<int64_t>(sizeof *new_ptr)),
		    new_ptr == flist->items ? " not" : "");
	}
	flist->items = new_ptr;
	if (shared)
		flist->sorted_items = new_ptr;
	flist->capacity = static_cast<int32_t>(new_cap);
}

void
flist_make_sorted(struct file_list *flist)
{
	if (!need_unsorted_flist) {
		flist->sorted_items = flist->items;
		return;
	}
	if (flist->sorted_items && flist->sorted_items != flist->items)
		free(flist->sorted_items);
	flist->sorted_items = new_array(struct file_entry *,
	    static_cast<size_t>(flist->used));
	if (!flist->sorted_items)
		out_of_memory("flist_make_sorted");
	memcpy(flist->sorted_items, flist->items,
	    static_cast<size_t>(flist->used) * sizeof flist->items[0]);
}

void
flist_done_allocating(struct file_list *flist)
{
	void *ptr = pool_boundary(flist->pool, 8 * 1024);
	flist->pool_mark = ptr == flist->pool_mark ? nullptr : ptr;
}

void
flist_free(struct file_list *flist)
{
	if (flist->prev) {
		if (flist == flist->prev) {
			first_flist = cur_flist = nullptr;
			file_total = 0;
			flist_cnt = 0;
		} else {
			if (flist == cur_flist)
				cur_flist = flist->next;
			if (flist == first_flist) {
				first_flist = first_flist->next;
			} else {
				flist->prev->next = flist->next;
				if (!flist->next)
					flist->next = first_flist;
			}
			flist->next->prev = flist->prev;
			file_total -= flist->used;
			flist_cnt--;
		}
	}
	// Lists go oldest first, so every extent filled before this list's
	// end holds only entries of lists already gone.
	if (!flist->prev || !flist_cnt)
		pool_destroy(flist->pool);
	else
		pool_free_old(flist->pool, flist->pool_mark);
	if (flist->sorted_items && flist->sorted_items != flist->items)
		free(flist->sorted_items);
	free(flist->items);
	free(flist);
}

struct file_list *
flist_for_ndx(int ndx, const char *who)
{
	struct file_list *flist = cur_flist ? cur_flist : first_flist;
	if (flist) {
		while (ndx < flist->ndx_start - 1) {
			if (flist == first_flist) {
				flist = nullptr;
				break;
			}
			flist = flist->prev;
		}
		while (flist && ndx >= flist->ndx_start + flist->used)
			flist = flist->next;
		if (flist)
			return flist;
	}
	if (!who)
		return nullptr;
	int first = 0, last = -1;
	if (first_flist) {
		first = first_flist->ndx_start - 1;
		struct file_list *tail = first_flist->prev;
		last = tail->ndx_start + tail->used - 1;
	}
	fatal_role(RERR_PROTOCOL, "File-list index %d not in %d - %d (%s)", ndx,
	    first, last, who);
}

void
output_flist(struct file_list *flist)
{
	if (!DEBUG_GTE(FLIST, 3))
		return;
	const char *who = who_am_i();
	rprintf(LOG_INFO, "[%s] flist start=%d, used=%d, low=%d, high=%d\n",
	    who, flist->ndx_start, flist->used, flist->low, flist->high);
	for (int i = 0; i < flist->used; i++) {
		struct file_entry *file = flist->items[i];
		char uidbuf[24] = "", gidbuf[32] = "", depthbuf[16] = "";
		if ((am_root || am_sender) && uid_ndx) {
			snprintf(uidbuf, sizeof uidbuf, " uid=%u",
			    F_OWNER(file));
		}
		if (gid_ndx) {
			bool skip = file->flags & FLAG_SKIP_GROUP;
			snprintf(gidbuf, sizeof gidbuf, " gid=%s%u%s",
			    skip ? "(" : "", F_GROUP(file), skip ? ")" : "");
		}
		const char *root;
		if (am_sender) {
			root = nullptr;
			if (file_extra_cnt >= 2)
				root = F_SOURCE_DIR(file);
			if (!root)
				root = "<NULL>";
		} else {
			snprintf(depthbuf, sizeof depthbuf, "%d",
			    file_extra_cnt ? F_DEPTH(file) : 0);
			root = depthbuf;
		}
		const char *dir = "", *slash = "", *name = "", *trail = "";
		if (file_active(file)) {
			if (file->dirname) {
				dir = file->dirname;
				slash = "/";
			}
			name = file->basename;
			trail = S_ISDIR(file->mode) ? "/" : "";
		}
		rprintf(LOG_INFO,
		    "[%s] i=%d %s %s%s%s%s mode=0%o len=%s%s%s flags=%x\n", who,
		    i + flist->ndx_start, root, dir, slash, name, trail,
		    static_cast<unsigned>(file->mode),
		    comma_num(F_LENGTH(file)), uidbuf, gidbuf,
		    static_cast<unsigned>(file->flags));
	}
}

// ---- names ----------------------------------------------------------------

char *
f_name_buf(void)
{
	static char names[5][MAXPATHLEN];
	static constinit unsigned n = 0;
	n = (n + 1) % 5;
	return names[n];
}

char *
f_name(const struct file_entry *f, char *fbuf)
{
	if (!file_active(f))
		return nullptr;
	if (!fbuf)
		fbuf = f_name_buf();
	size_t len = 0;
	if (f->dirname) {
		size_t dlen = strlen(f->dirname);
		if (dlen > MAXPATHLEN - 1)
			dlen = MAXPATHLEN - 1;
		memcpy(fbuf, f->dirname, dlen);
		len = dlen;
		if (len < MAXPATHLEN - 1)
			fbuf[len++] = '/';
	}
	size_t blen = strlen(f->basename);
	if (blen > MAXPATHLEN - 1 - len)
		blen = MAXPATHLEN - 1 - len;
	memcpy(fbuf + len, f->basename, blen);
	fbuf[len + blen] = '\0';
	return fbuf;
}

// ---- the canonical order --------------------------------------------------

// Each side walks dirname, "/", basename and, for a PATH-typed name, a
// trailing "/".  A PATH beats an ITEM wherever the types part, which puts
// a directory's contents right after it and files before subdirectories.
enum class fnc_state : uint8_t { dir, slash, base, trailing };
enum class fnc_type : uint8_t { path, item };

struct fnc_side {
	const unsigned char *c;
	const struct file_entry *f;
	fnc_state state;
	fnc_type type;
};

static const unsigned char fnc_empty[] = "";
static const unsigned char fnc_slash[] = "/";

static inline const unsigned char *
ubytes(const char *s)
{
	return reinterpret_cast<const unsigned char *>(s);
}

static inline void
fnc_enter_base(struct fnc_side *s, fnc_type dir_type)
{
	s->type = S_ISDIR(s->f->mode) ? dir_type : fnc_type::item;
	const char *b = s->f->basename;
	if (s->type == fnc_type::path && b[0] == '.' && b[1] == '\0') {
		// A "." directory is its own parent: it sorts first.
		s->type = fnc_type::item;
		s->state = fnc_state::trailing;
		s->c = fnc_empty;
	} else {
		s->state = fnc_state::base;
		s->c = reinterpret_cast<const unsigned char *>(b);
	}
}

static inline void
fnc_start(struct fnc_side *s, const struct file_entry *f, bool at_base,
    fnc_type dir_type)
{
	s->f = f;
	if (at_base || !f->dirname) {
		fnc_enter_base(s, dir_type);
	} else {
		s->state = fnc_state::dir;
		s->type = dir_type;
		s->c = reinterpret_cast<const unsigned char *>(f->dirname);
	}
}

// Moves a side whose text ran out to its next part.  Returns true when it
// was already past its end (the trailing state).
static inline bool
fnc_advance(struct fnc_side *s, fnc_type dir_type)
{
	switch (s->state) {
	case fnc_state::dir:
		s->state = fnc_state::slash;
		s->c = fnc_slash;
		return false;
	case fnc_state::slash:
		fnc_enter_base(s, dir_type);
		return false;
	case fnc_state::base:
		s->state = fnc_state::trailing;
		if (s->type == fnc_type::path) {
			s->c = fnc_slash;
			return false;
		}
		return true;
	case fnc_state::trailing:
		return true;
	}
	return true;
}

static inline int
fnc_type_order(const struct fnc_side *s1)
{
	return s1->type == fnc_type::path ? 1 : -1;
}

// The comparison proper; *prefix is set when f2's name ran out while f1's
// still had bytes (equal names are not a prefix of each other).
static int
fnc_compare(const struct file_entry *f1, const struct file_entry *f2,
    bool *prefix)
{
	*prefix = false;
	if (!file_active(f1))
		return file_active(f2) ? -1 : 0;
	if (!file_active(f2))
		return 1;

	bool new_order = protocol_version >= 29;
	fnc_type dir_type = new_order ? fnc_type::path : fnc_type::item;
	bool same_dir = f1->dirname == f2->dirname;

	// Fast paths for the two common cases, with the same results as the
	// walk below.  One directory: the basenames decide, after the types.
	if (same_dir) {
		bool d1 = S_ISDIR(f1->mode), d2 = S_ISDIR(f2->mode);
		const unsigned char *a = ubytes(f1->basename);
		const unsigned char *b = ubytes(f2->basename);
		bool dot = (d1 && a[0] == '.' && !a[1]) ||
		    (d2 && b[0] == '.' && !b[1]);
		if (!new_order || !dot) {
			if (new_order && d1 != d2)
				return d1 ? 1 : -1;
			while (*a && *a == *b) {
				a++;
				b++;
			}
			// A directory's name ends in a virtual "/".
			int end = new_order && d1 ? '/' : 0;
			int ca = *a ? *a : end, cb = *b ? *b : end;
			if (!*a && !*b)
				return 0;
			// A file's name is used up at its end; a directory's
			// virtual "/" would still have to match.
			*prefix = !*b && end == 0;
			return ca - cb;
		}
	} else if (f1->dirname && f2->dirname) {
		// Different directories: a difference inside both dirnames
		// decides alone.
		const unsigned char *a = ubytes(f1->dirname);
		const unsigned char *b = ubytes(f2->dirname);
		while (*a && *a == *b) {
			a++;
			b++;
		}
		if (*a && *b)
			return static_cast<int>(*a) - static_cast<int>(*b);
	}
	struct fnc_side s1, s2;
	fnc_start(&s1, f1, same_dir, dir_type);
	fnc_start(&s2, f2, same_dir, dir_type);
	if (s1.type != s2.type)
		return fnc_type_order(&s1);

	for (;;) {
		// Fast path: runs of equal bytes inside one part.
		while (*s1.c && *s1.c == *s2.c) {
			s1.c++;
			s2.c++;
		}
		if (!*s1.c) {
			if (fnc_advance(&s1, dir_type))
				s1.type = fnc_type::item;
			if (*s2.c && s1.type != s2.type)
				return fnc_type_order(&s1);
		}
		if (!*s2.c) {
			if (fnc_advance(&s2, dir_type)) {
				if (!*s1.c)
					return 0;
				*prefix = true;
				s2.type = fnc_type::item;
			}
			if (s1.type != s2.type)
				return fnc_type_order(&s1);
		}
		if (*s1.c != *s2.c)
			return int(*s1.c) - int(*s2.c);
		// Both texts may be empty here (a "." part): go round again
		// and let the states move on.
	}
}

int
f_name_cmp(const struct file_entry *f1, const struct file_entry *f2)
{
	bool prefix;
	return fnc_compare(f1, f2, &prefix);
}

int
f_name_has_prefix(const struct file_entry *f1, const struct file_entry *f2)
{
	bool prefix;
	fnc_compare(f1, f2, &prefix);
	return prefix;
}

int
file_compare(const void *file1, const void *file2)
{
	return f_name_cmp(*static_cast<struct file_entry *const *>(file1),
	    *static_cast<struct file_entry *const *>(file2));
}

// Top-down merge sort; tmp holds at least (num + 1) / 2 references.  Equal
// names keep their order, which sort-and-clean relies on to keep the
// first of two duplicates.
static void
fsort_tmp(struct file_entry **fp, size_t num, struct file_entry **tmp)
{
	size_t left_len = num / 2, right_len = num - num / 2;
	struct file_entry **left = fp, **right = fp + left_len;
	if (left_len > 1)
		fsort_tmp(left, left_len, tmp);
	if (right_len > 1)
		fsort_tmp(right, right_len, tmp);

	// The leading part of the left run that is not greater than the
	// right run's first entry stays where it is.  Runs arrive mostly in
	// order (a directory at a time), so test the whole run first, then
	// find the cut by bisection; the result is that of a linear scan.
	if (f_name_cmp(left[left_len - 1], *right) <= 0)
		return;
	size_t lo = 0, hi = left_len - 1; // left[hi] is greater
	while (lo < hi) {
		size_t mid = lo + (hi - lo) / 2;
		if (f_name_cmp(left[mid], *right) <= 0)
			lo = mid + 1;
		else
			hi = mid;
	}
	left += lo;
	left_len -= lo;
	memcpy(tmp, left, left_len * sizeof *tmp);
	struct file_entry **dest = left, **a = tmp, **a_end = tmp + left_len;
	struct file_entry **b = right, **b_end = right + right_len;
	// Long runs do not fit the cache: fetch the entries (and their
	// dirnames) the next comparisons will read while this one runs.
	while (num > 4096 && a + 4 < a_end && b + 4 < b_end) {
		__builtin_prefetch(a[4]);
		__builtin_prefetch(b[4]);
		__builtin_prefetch(a[2]->dirname);
		__builtin_prefetch(b[2]->dirname);
		if (f_name_cmp(*a, *b) <= 0)
			*dest++ = *a++;
		else
			*dest++ = *b++;
	}
	while (a < a_end && b < b_end) {
		if (f_name_cmp(*a, *b) <= 0)
			*dest++ = *a++;
		else
			*dest++ = *b++;
	}
	while (a < a_end)
		*dest++ = *a++;
}

void
fsort(struct file_entry **fp, size_t num)
{
	if (num <= 1)
		return;
	if (use_qsort) {
		qsort(fp, num, sizeof *fp, file_compare);
		return;
	}
	struct file_entry **tmp = new_array(struct file_entry *, (num + 1) / 2);
	if (!tmp)
		out_of_memory("fsort");
	fsort_tmp(fp, num, tmp);
	free(tmp);
}

// ---- lookup ---------------------------------------------------------------

// Skip distance stored in an inactive entry; never less than 1, so a
// damaged value cannot stall or reverse a walk.
static inline int
skip_up(const struct file_entry *f)
{
	int d = has_depth_slot() ? F_DEPTH(f) : 1;
	return d > 0 ? d : 1;
}

static inline int
skip_down(const struct file_entry *f)
{
	int d = static_cast<int>(f->size_low);
	return d > 0 ? d : 1;
}

int
flist_find(struct file_list *flist, struct file_entry *f)
{
	struct file_entry **items = flist->sorted_items;
	int low = flist->low, high = flist->high;
	int top = flist->high;
	if (high >= flist->used)
		high = top = flist->used - 1;
	if (low < 0)
		low = 0;

	while (low <= high) {
		int mid = low + (high - low) / 2;
		int mid_up = mid;
		if (!file_active(items[mid])) {
			// Follow (and shorten) the chain of distances up to
			// the next active entry.
			mid_up = mid + skip_up(items[mid]);
			while (mid_up <= top && !file_active(items[mid_up]))
				mid_up += skip_up(items[mid_up]);
			if (mid_up <= top && has_depth_slot())
				F_DEPTH(items[mid]) = mid_up - mid;
			if (mid_up > high) {
				// Nothing active above: search below mid.
				int down = mid - skip_down(items[mid]);
				while (down >= low && !file_active(items[down]))
					down -= skip_down(items[down]);
				if (down >= low) {
					items[mid]->size_low =
					    static_cast<uint32_t>(mid - down);
				}
				high = down;
				continue;
			}
		}
		int diff = f_name_cmp(items[mid_up], f);
		if (diff == 0) {
			if (protocol_version < 29 &&
			    S_ISDIR(items[mid_up]->mode) != S_ISDIR(f->mode))
				return -1;
			return mid_up;
		}
		if (diff < 0)
			low = mid_up + 1;
		else
			high = mid - 1;
	}
	return -1;
}

int
flist_find_ignore_dirness(struct file_list *flist, struct file_entry *f)
{
	int ndx = flist_find(flist, f);
	if (ndx >= 0)
		return ndx;
	uint16_t save_mode = f->mode;
	f->mode = static_cast<uint16_t>((save_mode & ~S_IFMT) |
	    (S_ISDIR(save_mode) ? S_IFREG : S_IFDIR));
	ndx = flist_find(flist, f);
	f->mode = save_mode;
	return ndx;
}

// ---- sort and clean -------------------------------------------------------

// A directory of one source takes the place of a non-directory of the
// same name from another: the receiving side reports the loser, once (the
// receiver and the generator both clean later lists), as a transfer
// error.  A directory that is only a path component, and a missing name,
// lose nothing the user named.
static void
report_replaced_by_dir(const struct file_entry *dir,
    const struct file_entry *lost)
{
	if (am_sender || am_receiver || dir->flags & FLAG_IMPLIED_DIR ||
	    !(lost->mode & S_IFMT))
		return;
	io_error |= IOERR_GENERAL;
	rprintf(LOG_ERROR_XFER, "skipping non-directory \"%s\": a directory "
	    "of the same name takes its place\n", f_name(lost, nullptr));
}

// The duplicate rule for entry i against its partner j; returns the index
// that survives.
static int
resolve_duplicate(struct file_list *flist, int i, int j)
{
	struct file_entry **items = flist->sorted_items;
	struct file_entry *file = items[i], *fp = items[j];
	int keep = j, drop = i;
	if (S_ISDIR(file->mode)) {
		if (!S_ISDIR(fp->mode)) {
			// The directory may have contents in the list.
			keep = i;
			drop = j;
		} else if (am_sender) {
			file->flags |= FLAG_DUPLICATE;
		} else {
			fp->flags |= file->flags &
			    (FLAG_TOP_DIR | FLAG_CONTENT_DIR);
			fp->flags &= file->flags | ~FLAG_IMPLIED_DIR;
		}
	}
	if (S_ISDIR(items[keep]->mode) && !S_ISDIR(items[drop]->mode))
		report_replaced_by_dir(items[keep], items[drop]);
	if (!am_sender) {
		if (DEBUG_GTE(DUP, 1)) {
			rprintf(LOG_INFO,
			    "removing duplicate name %s from file list (%d)\n",
			    f_name(items[drop], nullptr),
			    drop + flist->ndx_start);
		}
		clear_file(items[drop]);
	}
	return keep;
}

static void
remove_duplicates(struct file_list *flist)
{
	struct file_entry **items = flist->sorted_items;
	int i = 0;
	while (i < flist->used && !file_active(items[i]))
		i++;
	if (i == flist->used) {
		flist->low = 0;
		flist->high = -1;
		return;
	}
	int prev_i = i;
	flist->low = i;
	while (++i < flist->used) {
		struct file_entry *file = items[i];
		if (!file_active(file))
			continue;
		int j = -1;
		if (f_name_cmp(file, items[prev_i]) == 0) {
			j = prev_i;
		} else if (protocol_version >= 29 && S_ISDIR(file->mode)) {
			// A file of the same name sorts before the
			// directory's earlier siblings: look for it.
			uint16_t save_mode = file->mode;
			flist->high = prev_i;
			file->mode = S_IFREG;
			j = flist_find(flist, file);
			file->mode = save_mode;
		}
		if (j < 0) {
			prev_i = i;
			continue;
		}
		if (resolve_duplicate(flist, i, j) == i) {
			if (flist->low == j) {
				int k = j + 1;
				while (k < i && !file_active(items[k]))
					k++;
				flist->low = k;
			}
			prev_i = i;
		}
	}
	flist->high = prev_i;
}

// Directories still waiting for content sit on a stack, newest last; a
// directory's depth slot keeps its real depth throughout.
static void
prune_empty_dir_chains(struct file_list *flist)
{
	struct file_entry **items = flist->sorted_items;
	std::vector<int32_t> pending;

	for (int i = flist->low; i <= flist->high; i++) {
		struct file_entry *file = items[i];
		if (!file_active(file))
			continue;
		if (!S_ISDIR(file->mode) || F_DEPTH(file) <= 0) {
			// Content: every waiting parent is kept.
			pending.clear();
			continue;
		}
		// Level with or above the waiting ones: those at this depth
		// or deeper stayed empty.
		int depth = F_DEPTH(file);
		while (!pending.empty() &&
		    F_DEPTH(items[pending.back()]) >= depth) {
			clear_file(items[pending.back()]);
			pending.pop_back();
		}
		char fbuf[MAXPATHLEN];
		if (prune_dir_is_excluded &&
		    prune_dir_is_excluded(f_name(file, fbuf))) {
			// Its contents are excluded, not absent: it and its
			// parents are kept.
			pending.clear();
			continue;
		}
		pending.push_back(i);
	}
	for (int32_t ndx : pending)
		clear_file(items[ndx]);

	int low = flist->low, high = flist->high;
	while (low <= high && !file_active(items[low]))
		low++;
	while (high >= low && !file_active(items[high]))
		high--;
	flist->low = low;
	flist->high = high;
}

// flist_sort_and_clean, pruning empty directory chains only with prune.
static void
sort_and_clean(struct file_list *flist, int strip_root, bool prune)
{
	if (!flist)
		return;
	if (flist->used == 0) {
		flist->low = 0;
		flist->high = -1;
		return;
	}
	if (!flist->sorted_items)
		flist->sorted_items = flist->items;
	fsort(flist->sorted_items, static_cast<size_t>(flist->used));

	if (!am_sender || inc_recurse) {
		remove_duplicates(flist);
	} else {
		flist->low = 0;
		flist->high = flist->used - 1;
	}

	struct file_entry **items = flist->sorted_items;
	if (strip_root) {
		for (int i = flist->low; i <= flist->high; i++) {
			struct file_entry *fp = items[i];
			if (!fp->dirname)
				continue;
			while (*fp->dirname == '/')
				fp->dirname++;
			if (!*fp->dirname)
				fp->dirname = nullptr;
		}
	}
	if (prune && !am_sender && flist->high >= flist->low)
		prune_empty_dir_chains(flist);
}

void
flist_sort_and_clean(struct file_list *flist, int strip_root)
{
	sort_and_clean(flist, strip_root, prune_empty_dirs != 0);
}

void
flist_sort_dirlist(struct file_list *dirlist)
{
	dirlist->sorted_items = dirlist->items;
	sort_and_clean(dirlist, 0, false);
	if (DEBUG_GTE(FLIST, 3))
		output_flist(dirlist);
}
