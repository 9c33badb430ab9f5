// The receiving side of the file list: each entry's record built from its
// wire fields and checked, whole lists read into sorted file_lists, and
// the announcements of incremental recursion.
#include "filelist/flist.h"
#include "filelist/flist_xfer.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include "filelist/flist_wire.h"
#include "filelist/hlink.h"
#include "filelist/uidlist.h"
#include "filter/exclude.h"
#include "lib/base.h"
#include "opts/chmod.h"
#include "opts/log.h"
#include "opts/options.h"
#include "wire/compat.h"
#include "wire/io.h"
#include "lib/alloc.h"
#include "lib/path.h"

constexpr char SYMLINK_PREFIX[] = "/dulvod-munged/";
constexpr size_t SYMLINK_PREFIX_LEN = sizeof SYMLINK_PREFIX - 1;
static_assert(SYMLINK_PREFIX_LEN == 15);

// Per-run receiving state; reset as a whole by flist_wire_reset.
struct recv_state {
	struct flist_wire_state wire;
	// The last directory part and its string (none yet: null), shared
	// by consecutive entries of one directory.
	const char *lastdir;
	int lastdir_len;
	int lastdir_depth;
	// The owner and group that XFLAG_SAME_UID/GID repeat, as mapped, and
	// the group-skip value of the last group read or mapped.
	uint32_t uid, gid;
	uint16_t gid_flags;
	// Before protocol 30: the top directory whose subdirectories are
	// content (in_del_hier) and the length of its name.
	bool in_del_hier;
	uint32_t del_hier_name_len;
	int lists_received;
};

static constinit struct recv_state rs = {};
static struct flist_wire_entry recv_e;
static struct flist_wire_bufs recv_bufs;

// ---- faults ----------------------------------------------------------------

static struct file_entry *
fault(struct flist_fault_report *rep, enum flist_fault f, const char *name)
{
	rep->fault = f;
	rep->name = name;
	return nullptr;
}

void
flist_fault_exit(const struct flist_fault_report *rep)
{
	switch (rep->fault) {
	using enum flist_fault;
	case none:
	case truncated:
		whine_about_eof(false);
	case bad_varint:
		fatal(RERR_STREAMIO, "Overflow in read_varint()\n");
	case bad_varlong:
		fatal(RERR_STREAMIO, "Overflow in read_varlong()\n");
	case name_overflow:
		rprintf(LOG_ERROR,
		    "overflow: xflags=0x%x l1=%d l2=%d lastname=%s [%s]\n",
		    rep->xflags, int(rep->l1), int(rep->l2), rep->name,
		    who_am_i());
		overflow_exit("recv_file_entry");
	case name_nul:
	case unsafe_name:
		fatal(RERR_PROTOCOL, "ABORTING due to unsafe pathname from "
		    "sender: %s\n", rep->name);
	case hlink_range:
		fatal(RERR_PROTOCOL, "hard-link reference out of range: %d "
		    "(%d)\n", rep->num, rep->bound);
	case link_overflow:
		rprintf(LOG_ERROR, "overflow: linkname_len=%lld\n",
		    static_cast<long long>(rep->link_len));
		overflow_exit("recv_file_entry");
	case negative_length:
		fatal(RERR_UNSUPPORTED, "Offset underflow: file-length is "
		    "negative\n");
	case bad_flags:
		fatal(RERR_PROTOCOL, "Invalid flist flag: %x\n", rep->xflags);
	}
	exit_cleanup(RERR_PROTOCOL);
}

static void
report_decode_fault(struct flist_fault_report *rep, enum flist_fault f,
    const struct flist_wire_entry *e, int32_t list_end)
{
	rep->fault = f;
	rep->l1 = e->l1;
	rep->l2 = e->l2;
	rep->num = f == flist_fault::hlink_range ? e->first : 0;
	rep->bound = list_end;
	// On a name fault the last name is still the previous one.
	rep->name = rs.wire.lastname;
	// The peer's length may be INT32_MAX: its + 1 needs 64 bits.
	if (f == flist_fault::link_overflow)
		rep->link_len = int64_t(static_cast<int32_t>(e->link_len)) + 1;
}

// ---- building the record ---------------------------------------------------

// Step 4-6 of reading an entry: the cleaned, checked name split into its
// directory part (shared string) and basename.  Returns false for an
// unsafe name.
static bool
split_name(char *thisname, const char **basename, const char **dirname,
    int *dir_depth)
{
	if (*thisname) {
		if (clean_fname(thisname, CFN_REFUSE_DOT_DOT_DIRS) < 0)
			return false;
		if (!relative_paths && *thisname == '/')
			return false;
	}
	if (sanitize_paths)
		sanitize_path(thisname, thisname, "", 0, 0);

	char *slash = strrchr(thisname, '/');
	if (!slash) {
		*basename = thisname;
		*dirname = nullptr;
		*dir_depth = 0;
		return true;
	}
	*basename = slash + 1;
	int len = static_cast<int>(slash - thisname);
	if (!rs.lastdir || len != rs.lastdir_len ||
	    memcmp(thisname, rs.lastdir, size_t(len)) != 0) {
		rs.lastdir = flist_dirname_dup(thisname, size_t(len));
		rs.lastdir_len = len;
		rs.lastdir_depth = count_dir_elements(rs.lastdir);
	}
	*dirname = rs.lastdir;
	*dir_depth = rs.lastdir_depth;
	return true;
}

// An abbreviated hard link: the rest comes from its group's first member,
// which must be a linked file of this list.  The previous-entry state
// follows the copied values, as the sender's did when it computed them.
static bool
copy_first_member(struct file_list *flist, struct flist_wire_entry *e,
    struct file_entry **firstp)
{
	struct file_entry *first = flist->items[e->first - flist->ndx_start];
	if (!first->basename[0] || S_ISDIR(first->mode))
		return false;
	*firstp = first;
	e->length = F_LENGTH(first);
	e->modtime = first->modtime;
	e->mode = first->mode;
	struct flist_wire_state *st = &rs.wire;
	st->mode = e->mode;
	st->modtime = e->modtime;
	if (uid_ndx)
		e->uid = rs.uid = F_OWNER(first);
	if (gid_ndx)
		e->gid = rs.gid = F_GROUP(first);
	if ((S_ISCHR(e->mode) || S_ISBLK(e->mode)) && preserve_devices) {
		e->rdev_major = F_RDEV_MAJOR(first);
		st->rdev_major = st->major = e->rdev_major;
		e->rdev_minor = st->rdev_minor = F_RDEV_MINOR(first);
	}
	if (S_ISLNK(e->mode) && preserve_links) {
		e->link = F_SYMLINK(first);
		e->link_len = static_cast<uint32_t>(strlen(e->link));
	}
	if (S_ISREG(e->mode) && always_checksum)
		e->sum = F_SUM(first);
	return true;
}

// Step 9: owner and group, mapped at once where the protocol and options
// allow; XFLAG_SAME_UID/GID repeat the last mapped values.
static void
take_ids(struct flist_wire_entry *e)
{
	int xflags = e->xflags;
	if (preserve_uid && !(xflags & XFLAG_SAME_UID)) {
		uint32_t uid = e->uid;
		if (protocol_version >= 30) {
			if (xflags & XFLAG_USER_NAME_FOLLOWS)
				uid = recv_add_uid(uid, e->user_name);
			else if (inc_recurse && am_root > 0 &&
			    (numeric_ids <= 0 || usermap))
				uid = match_uid(uid);
		}
		rs.uid = uid;
	}
	if (preserve_gid && !(xflags & XFLAG_SAME_GID)) {
		uint32_t gid = e->gid;
		uint16_t flags = 0;
		if (protocol_version >= 30) {
			if (xflags & XFLAG_GROUP_NAME_FOLLOWS)
				gid = recv_add_gid(gid, e->group_name, &flags);
			else if (inc_recurse && (am_root <= 0 ||
			    numeric_ids <= 0 || groupmap))
				gid = match_gid(gid, &flags);
		}
		rs.gid = gid;
		rs.gid_flags = flags;
	}
}

// Step 14: which directories are transfer roots and which have contents.
static void
set_dir_flags(struct file_entry *file, const struct flist_wire_entry *e)
{
	int xflags = e->xflags;
	if (protocol_version >= 30) {
		if (!(xflags & XFLAG_NO_CONTENT_DIR)) {
			file->flags |= FLAG_CONTENT_DIR;
			if (xflags & XFLAG_TOP_DIR)
				file->flags |= FLAG_TOP_DIR;
		} else if (xflags & XFLAG_TOP_DIR)
			file->flags |= FLAG_IMPLIED_DIR;
		return;
	}
	// Older senders mark only the roots; a subdirectory below an open
	// root of a recursive run is content.
	const char *name = rs.wire.lastname;
	uint32_t name_len = rs.wire.lastname_len;
	if (xflags & XFLAG_TOP_DIR) {
		file->flags |= FLAG_TOP_DIR | FLAG_CONTENT_DIR;
		rs.in_del_hier = recurse;
		uint32_t len = F_DEPTH(file) == 0 ? 0 : name_len;
		if (relative_paths && len > 2 && name[len - 1] == '.' &&
		    name[len - 2] == '/')
			len -= 2;
		rs.del_hier_name_len = len;
	} else if (rs.in_del_hier) {
		uint32_t h = rs.del_hier_name_len;
		if (!relative_paths || h == 0 ||
		    (e->l1 >= h && h < name_len && name[h] == '/'))
			file->flags |= FLAG_CONTENT_DIR;
		else
			rs.in_del_hier = false;
	}
}

static size_t
link_room(const struct flist_wire_entry *e)
{
	if (!e->link)
		return 0;
	size_t room = e->link_len + 1;
	if (munge_symlinks)
		room += SYMLINK_PREFIX_LEN;
	return room;
}

// Step 16: the target after the basename's NUL.
static void
store_link(struct file_entry *file, const struct flist_wire_entry *e,
    bool copied, int dir_depth)
{
	char *bp = file->basename + strlen(file->basename) + 1;
	if (munge_symlinks && !copied) {
		memcpy(bp, SYMLINK_PREFIX, SYMLINK_PREFIX_LEN);
		bp += SYMLINK_PREFIX_LEN;
	}
	// XXX: a converted target goes through the input conversion here
	// (character-set conversion is not built yet).
	memcpy(bp, e->link, e->link_len);
	bp[e->link_len] = '\0';
	if (sanitize_paths && !munge_symlinks && *bp && !copied) {
		// Never longer than what it sanitises, so in place is safe.
		sanitize_path(bp, bp, "", dir_depth, 0);
	}
}

// Steps 12-20 for a decoded entry whose name is split.
static struct file_entry *
build_entry(struct file_list *flist, struct flist_wire_entry *e,
    const char *basename, const char *dirname, int dir_depth,
    const struct file_entry *first)
{
	int flags = 0;
	if (e->hlinked && preserve_hard_links)
		flags |= FLAG_HLINKED;
	if (S_ISREG(e->mode) && e->length > 0xFFFFFFFFLL)
		flags |= FLAG_LENGTH64;
	int opt_cnt = file_opt_extra_cnt(e->mode, flags);
	size_t base_len = strlen(basename) + 1;
	bool from_dir_list = inc_recurse && S_ISDIR(e->mode);
	struct file_entry *file = file_entry_alloc(from_dir_list ? dir_flist
	    : flist, opt_cnt, base_len + link_room(e), "recv_file_entry");

	file->flags = static_cast<uint16_t>(flags | rs.gid_flags);
	file->modtime = e->modtime;
	file->size_low = static_cast<uint32_t>(e->length);
	if (flags & FLAG_LENGTH64)
		F_SIZE_HIGH(file) = static_cast<uint32_t>(e->length >> 32);
	file->mode = static_cast<uint16_t>(e->mode);
	if (uid_ndx)
		F_OWNER(file) = rs.uid;
	if (gid_ndx)
		F_GROUP(file) = rs.gid;
	if (unsort_ndx)
		F_UNSORTED_POS(file) = flist->ndx_start + flist->used;
	file->dirname = dirname;
	memcpy(file->basename, basename, base_len);
	int depth = dirname ? dir_depth + 1 : 1;
	if (S_ISDIR(e->mode) && basename[0] == '.' && !basename[1])
		depth--;
	F_DEPTH(file) = depth;

	if (S_ISDIR(e->mode))
		set_dir_flags(file, e);
	if ((S_ISCHR(e->mode) || S_ISBLK(e->mode)) && preserve_devices) {
		F_RDEV_MAJOR(file) = e->rdev_major;
		F_RDEV_MINOR(file) = e->rdev_minor;
	}
	if (e->link)
		store_link(file, e, first != nullptr, dir_depth);
	if (flags & FLAG_HLINKED && protocol_version >= 30) {
		F_HLINK_GNUM(file) = e->first >= 0 ? e->first
		    : flist->ndx_start + flist->used;
	} else if (flags & FLAG_HLINKED)
		F_HLINK_GNUM(file) = hlink_pair_gnum(e->dev, e->ino);
	// XXX: ACL data follows a non-symlink entry when ACLs are kept; it
	// is not carried yet (--acls is refused before a list is read).
	if (S_ISREG(e->mode) && always_checksum) {
		if (e->sum)
			memcpy(F_SUM(file), e->sum, size_t(checksum_len));
	}
	// Lengths are the peer's numbers: the total saturates rather than
	// overflow.
	if ((S_ISREG(e->mode) || S_ISLNK(e->mode))
	    && __builtin_add_overflow(stats.total_size, e->length,
		&stats.total_size))
		stats.total_size = INT64_MAX;
	return file;
}

struct file_entry *
flist_recv_entry(struct byte_source *src, struct file_list *flist, int xflags,
    struct flist_fault_report *rep)
{
	static char thisname[MAXPATHLEN];
	struct flist_wire_entry *e = &recv_e;
	int32_t list_end = flist->ndx_start + flist->used;
	*rep = {};
	rep->xflags = xflags;

	e->ndx_start = flist->ndx_start;
	struct flist_wire_opts c = flist_wire_opts_now();
	enum flist_fault f = flist_get_entry(src, &c, &rs.wire, xflags,
	    list_end, e, &recv_bufs);
	if (f != flist_fault::none) {
		report_decode_fault(rep, f, e, list_end);
		return nullptr;
	}
	memcpy(thisname, e->name, e->name_len + 1);
	// XXX: with a receiving character-set conversion the name is
	// converted here (character-set conversion is not built yet).

	const char *basename, *dirname;
	int dir_depth;
	if (!split_name(thisname, &basename, &dirname, &dir_depth))
		return fault(rep, flist_fault::unsafe_name, rs.wire.lastname);

	const struct file_entry *first = nullptr;
	if (e->abbreviated) {
		struct file_entry *fp;
		if (!copy_first_member(flist, e, &fp)) {
			rep->num = e->first;
			rep->bound = list_end;
			return fault(rep, flist_fault::hlink_range,
			    rs.wire.lastname);
		}
		first = fp;
	} else
		take_ids(e);
	if (chmod_modes && !S_ISLNK(e->mode) && e->mode)
		e->mode = tweak_mode(e->mode, chmod_modes);
	if (S_ISCHR(e->mode) || S_ISBLK(e->mode) || S_ISFIFO(e->mode) ||
	    S_ISSOCK(e->mode))
		e->length = 0;
	return build_entry(flist, e, basename, dirname, dir_depth, first);
}

struct file_entry *
recv_file_entry(int f, struct file_list *flist, int xflags)
{
	struct byte_source src = fd_source(f);
	struct flist_fault_report rep;
	struct file_entry *file = flist_recv_entry(&src, flist, xflags, &rep);
	if (!file)
		flist_fault_exit(&rep);
	return file;
}

void
flist_recv_reset(void)
{
	rs = {};
}

// ---- whole lists -----------------------------------------------------------

// The progress line of the list, on the client only.
static bool
show_filelist_p(void)
{
	return INFO_GTE(FLIST, 1) && xfer_dirs && !am_server && !inc_recurse;
}

static void
count_entry(const struct file_entry *file)
{
	if (S_ISDIR(file->mode))
		stats.num_dirs++;
	else if (S_ISLNK(file->mode))
		stats.num_symlinks++;
	else if (S_ISCHR(file->mode) || S_ISBLK(file->mode))
		stats.num_devices++;
	else if (S_ISFIFO(file->mode) || S_ISSOCK(file->mode))
		stats.num_specials++;
}

// Step 1, for the first list only.
static void
first_list_start(void)
{
	if (show_filelist_p())
		rprintf(LOG_CLIENT_ONLY, "receiving file list ... ");
	else if (inc_recurse && INFO_GTE(FLIST, 1) && !am_server)
		rprintf(LOG_CLIENT_ONLY, "receiving incremental file list\n");
	rprintf(LOG_FILE_ONLY, "receiving file list\n");
	if (usermap)
		parse_name_map(usermap, true);
	if (groupmap)
		parse_name_map(groupmap, false);
	if (preserve_hard_links)
		init_hard_links();
}

// Sorts the directories this list added to the directory list, so that
// their numbers match the sender's, which adds them in sorted order.
static void
sort_new_dirs(int dstart)
{
	int cnt = dir_flist->used - dstart;
	if (cnt <= 0)
		return;
	if (need_unsorted_flist) {
		if (!dir_flist->sorted_items ||
		    dir_flist->sorted_items == dir_flist->items) {
			dir_flist->sorted_items = new_array(struct file_entry *,
			    size_t(dir_flist->capacity));
		} else {
			dir_flist->sorted_items = realloc_array(
			    dir_flist->sorted_items, struct file_entry *,
			    size_t(dir_flist->capacity));
		}
		if (!dir_flist->sorted_items)
			out_of_memory("recv_file_list");
		memcpy(dir_flist->sorted_items + dstart, dir_flist->items +
		    dstart, size_t(cnt) * sizeof dir_flist->items[0]);
	}
	fsort(dir_flist->sorted_items + dstart, size_t(cnt));
}

static void
add_to_dir_list(struct file_entry *file)
{
	bool shared = dir_flist->sorted_items == dir_flist->items;
	flist_expand(dir_flist, 1);
	if (!shared && need_unsorted_flist) {
		// The separate sorted view grows with the list.
		dir_flist->sorted_items = realloc_array(dir_flist->sorted_items,
		    struct file_entry *, size_t(dir_flist->capacity));
		if (!dir_flist->sorted_items)
			out_of_memory("recv_file_list");
	}
	dir_flist->items[dir_flist->used++] = file;
}

// The flags of the next entry, 0 at the end; the error marker ends the
// list too, merging its bits.
static int
read_entry_flags(int f)
{
	int xflags = read_byte(f);
	if (xflags == 0)
		return 0;
	if (protocol_version >= 28 && xflags & XFLAG_EXTENDED)
		xflags |= read_byte(f) << 8;
	if (xflags == XFLAG_IO_ERROR_END) {
		if (!use_safe_inc_flist) {
			fatal(RERR_PROTOCOL, "Invalid flist flag: %x\n",
			    xflags);
		}
		int err = read_varint(f);
		if (!ignore_errors)
			io_error |= err;
		return 0;
	}
	return xflags;
}

constinit flist_received_fn *flist_received = nullptr;

struct file_list *
recv_file_list(int f, int dir_ndx)
{
	flist_refuse_unbuilt();
	if (!rs.lists_received++)
		first_list_start();
	int64_t start_read = total_data_read;
	struct file_list *flist = flist_new(0, "recv_file_list");
	int dstart = 0;
	if (inc_recurse) {
		if (!dir_flist || dir_flist == flist)
			dir_flist = flist_new(FLIST_TEMP, "recv_file_list");
		if (!dir_flist->sorted_items)
			dir_flist->sorted_items = dir_flist->items;
		dstart = dir_flist->used;
	} else
		dir_flist = flist;

	int xflags;
	while ((xflags = read_entry_flags(f)) != 0) {
		flist_expand(flist, 1);
		struct file_entry *file = recv_file_entry(f, flist, xflags);
		count_entry(file);
		if (inc_recurse && S_ISDIR(file->mode))
			add_to_dir_list(file);
		flist->items[flist->used++] = file;
		if (show_filelist_p() && INFO_GTE(FLIST, 2) &&
		    flist->used % 100 == 0)
			rprintf(LOG_CLIENT_ONLY, "%d files...\r", flist->used);
		if (DEBUG_GTE(FLIST, 2)) {
			rprintf(LOG_INFO, "recv_file_name(%s)\n",
			    f_name(file, nullptr));
		}
	}
	file_total += flist->used;
	if (DEBUG_GTE(FLIST, 2))
		rprintf(LOG_INFO, "received %d names\n", flist->used);
	if (show_filelist_p() && rs.lists_received == 1) {
		if (INFO_GTE(FLIST, 2)) {
			rprintf(LOG_CLIENT_ONLY, "%d file%sto consider\n",
			    flist->used, flist->used == 1 ? " " : "s ");
		} else
			rprintf(LOG_CLIENT_ONLY, "done\n");
	}

	flist_make_sorted(flist);
	if (inc_recurse) {
		sort_new_dirs(dstart);
		flist_done_allocating(flist);
	} else {
		recv_id_list(f, flist);
		flist_eof = 1;
	}
	flist_sort_and_clean(flist, relative_paths);
	if (preserve_hard_links && am_generator)
		hlink_match_list(flist);

	if (protocol_version < 30) {
		int err = read_int(f);
		if (!ignore_errors)
			io_error |= err;
	}
	flist->parent_dir_ndx = dir_ndx;
	if (inc_recurse && dir_ndx < 0 && flist->high >= flist->low) {
		// The top "." stands for the list's own directory.
		struct file_entry *top = flist->sorted_items[flist->low];
		if (S_ISDIR(top->mode) && !top->dirname &&
		    strcmp(top->basename, ".") == 0)
			flist->parent_dir_ndx = 0;
	}
	if (DEBUG_GTE(FLIST, 3))
		output_flist(flist);
	if (DEBUG_GTE(FLIST, 2))
		rprintf(LOG_INFO, "recv_file_list done\n");
	stats.flist_size += total_data_read - start_read;
	stats.num_files += flist->used;
	if (flist_received)
		flist_received(flist);
	return flist;
}

void
recv_additional_file_list(int f)
{
	int32_t ndx = read_ndx(f);
	if (ndx == NDX_FLIST_EOF) {
		flist_eof = 1;
		if (DEBUG_GTE(FLIST, 3))
			rprintf(LOG_INFO, "[%s] flist_eof=1\n", who_am_i());
		change_local_filter_dir(nullptr, 0, 0);
		return;
	}
	int64_t dir = int64_t(NDX_FLIST_OFFSET) - ndx;
	int used = dir_flist ? dir_flist->used : 0;
	if (dir < 0 || dir >= used) {
		fatal(RERR_PROTOCOL, "[%s] Invalid dir index: %d (%d - %d)\n",
		    who_am_i(), ndx, NDX_FLIST_OFFSET,
		    NDX_FLIST_OFFSET - used + 1);
	}
	if (DEBUG_GTE(FLIST, 3)) {
		rprintf(LOG_INFO, "[%s] receiving flist for dir %d\n",
		    who_am_i(), int(dir));
	}
	recv_file_list(f, int(dir));
}
