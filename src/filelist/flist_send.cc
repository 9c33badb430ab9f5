// The sending side of the file list: the scanner that turns arguments,
// --files-from names and directories into entries, sends each one as it
// is made, and under incremental recursion produces one list per
// directory, depth first.  get_dirlist lends the same scanner to the
// receiving side.
#include "filelist/flist.h"
#include "filelist/flist_xfer.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <unistd.h>

#include "filelist/flist_wire.h"
#include "filelist/hlink.h"
#include "filelist/uidlist.h"
#include "filter/exclude.h"
#include "lib/base.h"
#include "lib/hashtable.h"
#include "lib/syscall.h"
#include "opts/chmod.h"
#include "opts/log.h"
#include "opts/options.h"
#include "wire/compat.h"
#include "wire/io.h"
#include "lib/alloc.h"
#include "lib/item_list.h"
#include "lib/path.h"
#include "lib/stat_x.h"

constinit int flist_count_offset = 0;
constinit int non_perishable_cnt = 0;
typedef void checksum_fn(const char *, const struct stat *, char *);
constinit checksum_fn *flist_file_checksum = nullptr;

constexpr char SYMLINK_PREFIX[] = "/dulvod-munged/";
constexpr size_t SYMLINK_PREFIX_LEN = sizeof SYMLINK_PREFIX - 1;

// Per-run scanner state; reset as a whole by flist_send_reset.
struct send_state {
	struct flist_wire_state wire;
	// make_file's last directory part and its shared string.
	const char *lastdir;
	size_t lastdir_len;
	// What make_file found for the entry it made last, which
	// send_file_entry sends: the checksum and the hard-link pair.
	char sum[16];
	bool has_pair;
	int64_t dev, ino;
	int dir_count; // directories made so far: unsorted_pos
	// send_implied_dirs: the last path, the directory it was resolved
	// under and (incremental recursion) the holder of deferred names.
	char lastpath[MAXPATHLEN];
	int lastpath_len;
	const char *lastpath_pathname;
	struct file_entry *lastpath_holder;
	// The directory names are resolved in (source_dir of new entries):
	// null for orig_dir; pathname_ok false after a failed change.
	const char *pathname;
	bool pathname_ok;
	char *orig_dir;
	int send_dir_ndx, send_dir_depth;
	bool dot_dir_sent;
};

// Zero until send_file_list starts, which sets the -1 "none" values.
static constinit struct send_state ss = {};

void
flist_send_reset(void)
{
	free(ss.orig_dir);
	ss = {};
	ss.lastpath_len = -1;
	ss.send_dir_ndx = ss.send_dir_depth = -1;
}

void
flist_refuse_unbuilt(void)
{
	const char *opt = nullptr;
	if (preserve_acls)
		opt = "--acls";
	else if (am_sender && always_checksum && !flist_file_checksum)
		opt = "--checksum";
	if (!opt)
		return;
	fatal_role(RERR_UNSUPPORTED, "dulvo: %s is not yet supported", opt);
}

struct flist_wire_opts
flist_wire_opts_now(void)
{
	return {.proto = &negotiated, .uid = preserve_uid != 0,
	    .gid = preserve_gid != 0, .devices = preserve_devices != 0,
	    .specials = preserve_specials != 0, .links = preserve_links != 0,
	    .hard_links = preserve_hard_links != 0,
	    .checksum = always_checksum != 0};
}

// A hard-link member's fields: from protocol 30 the global index of its
// group's first member (the table remembers it), before that its pair.
static void
hlink_fields(struct flist_wire_entry *e, int32_t ndx)
{
	e->hlinked = true;
	if (protocol_version < 30) {
		e->has_pair = true;
		e->dev = ss.dev;
		e->ino = ss.ino;
		return;
	}
	struct ht_int64_node *node = idev_find(ss.dev, ss.ino);
	if (!node->data) {
		node->data = reinterpret_cast<void *>(intptr_t(ndx) + 1);
		if (DEBUG_GTE(HLINK, 3)) {
			rprintf(LOG_INFO, "[%s] dev:inode for #%d is %s:%s\n",
			    who_am_i(), ndx, big_num(ss.dev), big_num(ss.ino));
		}
		return;
	}
	e->first = int32_t(reinterpret_cast<intptr_t>(node->data) - 1);
	if (DEBUG_GTE(HLINK, 1)) {
		rprintf(LOG_INFO, "[%s] #%d hard-links #%d (%sabbrev)\n",
		    who_am_i(), ndx, e->first,
		    e->first >= e->ndx_start ? "" : "un");
	}
}

// ---- stat helpers and exclusion --------------------------------------------

// link_stat with follow_links in place of --copy-links.
static int
link_stat_as(const char *path, struct stat *stp, int follow_dirlinks,
    bool follow_links)
{
	if (follow_links)
		return do_stat(path, stp);
	if (do_lstat(path, stp) < 0)
		return -1;
	if (follow_dirlinks && S_ISLNK(stp->st_mode)) {
		struct stat target;
		if (do_stat(path, &target) == 0 && S_ISDIR(target.st_mode))
			*stp = target;
	}
	return 0;
}

int
link_stat(const char *path, struct stat *stp, int follow_dirlinks)
{
	return link_stat_as(path, stp, follow_dirlinks, copy_links);
}

// readlink_stat with follow_links in place of --copy-links.
static int
readlink_stat_as(const char *path, struct stat *stp, char *linkbuf,
    bool follow_links)
{
	if (link_stat_as(path, stp, copy_dirlinks, follow_links) < 0)
		return -1;
	if (!S_ISLNK(stp->st_mode))
		return 0;
	ssize_t llen = readlink(path, linkbuf, MAXPATHLEN - 1);
	if (llen < 0)
		return -1;
	linkbuf[llen] = '\0';
	if (copy_unsafe_links && unsafe_symlink(linkbuf, path)) {
		if (INFO_GTE(SYMSAFE, 1)) {
			rprintf(LOG_INFO, "copying unsafe symlink \"%s\" -> "
			    "\"%s\"\n", path, linkbuf);
		}
		return do_stat(path, stp);
	}
	if (munge_symlinks && am_sender && size_t(llen) > SYMLINK_PREFIX_LEN &&
	    strncmp(linkbuf, SYMLINK_PREFIX, SYMLINK_PREFIX_LEN) == 0) {
		memmove(linkbuf, linkbuf + SYMLINK_PREFIX_LEN,
		    size_t(llen) - SYMLINK_PREFIX_LEN + 1);
	}
	return 0;
}

int
readlink_stat(const char *path, struct stat *stp, char *linkbuf)
{
	return readlink_stat_as(path, stp, linkbuf, copy_links);
}

// The daemon's rules reject name; the system error then says it does not
// exist, as the client must not learn more.
static bool
is_daemon_excluded(const char *name, bool is_dir)
{
	if (!name_is_excluded(name, is_dir, FILTER_DAEMON_ONLY))
		return false;
	errno = ENOENT;
	return true;
}

// Every leading directory of path, and unless ignore_last the whole
// path, checked as a directory against the daemon's rules.
static bool
path_is_daemon_excluded(char *path, bool ignore_last)
{
	if (!daemon_filter_list.head)
		return false;
	for (char *slash = strchr(path + 1, '/'); slash;
	    slash = strchr(slash + 1, '/')) {
		*slash = '\0';
		bool out = is_daemon_excluded(path, true);
		*slash = '/';
		if (out)
			return true;
	}
	return !ignore_last && is_daemon_excluded(path, true);
}

static inline bool
is_excluded(const char *name, bool is_dir, int filter_level)
{
	return name_is_excluded(name, is_dir, filter_level);
}

// A stat failure of a name the scan wanted: a vanished item is a warning,
// anything else a transfer error.
static void
interpret_stat_error(const char *fname, bool is_dir)
{
	if (errno == ENOENT) {
		io_error |= IOERR_VANISHED;
		rprintf(LOG_WARNING, "%s has vanished: %s\n",
		    is_dir ? "directory" : "file", full_fname(fname));
	} else {
		io_error |= IOERR_GENERAL;
		rsyserr(LOG_ERROR_XFER, errno, "link_stat %s failed",
		    full_fname(fname));
	}
}

// ---- progress --------------------------------------------------------------

// any_dir: the entries are taken as with --dirs (FLAG_ANY_DIR).
static bool
show_filelist_p(bool any_dir = false)
{
	return INFO_GTE(FLIST, 1) && (xfer_dirs || any_dir) && !am_server &&
	    !inc_recurse;
}

static void
emit_filelist_progress(int count, int flags)
{
	if (show_filelist_p(flags & FLAG_ANY_DIR) && INFO_GTE(FLIST, 2) &&
	    count % 100 == 0)
		rprintf(LOG_CLIENT_ONLY, "%d files...\r", count);
}

static void
finish_filelist_progress(int count)
{
	if (!show_filelist_p())
		return;
	if (INFO_GTE(FLIST, 2)) {
		rprintf(LOG_CLIENT_ONLY, "%d file%sto consider\n", count,
		    count == 1 ? " " : "s ");
	} else
		rprintf(LOG_CLIENT_ONLY, "done\n");
}

// ---- making entries ---------------------------------------------------------

// Step 2 of make_file: the item's stat (and target), or false after the
// failure has been reported or the item silently skipped.
static bool
stat_item(const char *thisname, struct stat *st, char *linkname,
    struct stat *stp, int flags, int filter_level)
{
	bool follow_links = copy_links || flags & FLAG_FOLLOW_LINKS;
	linkname[0] = '\0';
	if (stp && (S_ISDIR(stp->st_mode) || stp->st_mode == 0)) {
		*st = *stp;
		return true;
	}
	if (readlink_stat_as(thisname, st, linkname, follow_links) != 0) {
		int save_errno = errno;
		if (filter_level != FILTER_NONE &&
		    (is_excluded(thisname, false, filter_level) ||
		    is_excluded(thisname, true, filter_level))) {
			if (ignore_perishable && save_errno != ENOENT)
				non_perishable_cnt++;
			return false;
		}
		struct stat lst;
		if (save_errno != ENOENT) {
			io_error |= IOERR_GENERAL;
			rsyserr(LOG_ERROR_XFER, save_errno,
			    "readlink_stat(%s) failed", full_fname(thisname));
		} else if ((follow_links || copy_unsafe_links) &&
		    do_lstat(thisname, &lst) == 0 && S_ISLNK(lst.st_mode)) {
			io_error |= IOERR_GENERAL;
			rprintf(LOG_ERROR_XFER, "symlink has no referent: %s\n",
			    full_fname(thisname));
		} else {
			enum logcode c = am_daemon && protocol_version < 28
			    ? LOG_ERROR : LOG_WARNING;
			io_error |= IOERR_VANISHED;
			rprintf(c, "file has vanished: %s\n",
			    full_fname(thisname));
		}
		return false;
	}
	if (st->st_mode == 0) {
		io_error |= IOERR_GENERAL;
		rprintf(LOG_INFO,
		    "skipping file with bogus (zero) st_mode: %s\n",
		    full_fname(thisname));
		return false;
	}
	return true;
}

// Step 3: the scan's own reasons to leave an item out.  May change flags.
static bool
scan_wants(const char *thisname, const struct stat *st, int *flags,
    int filter_level)
{
	if (filter_level == FILTER_NONE)
		return true;
	bool is_dir = S_ISDIR(st->st_mode);
	if (is_dir) {
		if (!xfer_dirs && !(*flags & FLAG_ANY_DIR)) {
			rprintf(LOG_INFO, "skipping directory %s\n", thisname);
			return false;
		}
		if (one_file_system && st->st_dev != filesystem_dev &&
		    *flags & FLAG_CONTENT_DIR && !(*flags & FLAG_TOP_DIR)) {
			if (one_file_system > 1) {
				if (INFO_GTE(MOUNT, 1)) {
					rprintf(LOG_INFO, "[%s] skipping "
					    "mount-point dir %s\n", who_am_i(),
					    thisname);
				}
				return false;
			}
			*flags |= FLAG_MOUNT_DIR;
			*flags &= ~FLAG_CONTENT_DIR;
		}
	} else
		*flags &= ~FLAG_CONTENT_DIR;
	if (is_excluded(thisname, is_dir, filter_level)) {
		if (ignore_perishable)
			non_perishable_cnt++;
		return false;
	}
	// XXX: a daemon module with "ignore nonreadable" skips a non-symlink
	// the process cannot read (the daemon is not built yet).
	return true;
}

// The shared directory string for the len bytes before the basename.
static const char *
entry_dirname(const char *name, size_t len)
{
	if (!ss.lastdir || ss.lastdir_len != len ||
	    memcmp(ss.lastdir, name, len) != 0) {
		ss.lastdir = flist_dirname_dup(name, len);
		ss.lastdir_len = len;
	}
	return ss.lastdir;
}

struct file_entry *
make_file(const char *fname, struct file_list *flist, struct stat *stp,
    int flags, int filter_level)
{
	char thisname[MAXPATHLEN], linkname[MAXPATHLEN];
	size_t len = strlen(fname);
	if (len >= MAXPATHLEN) {
		io_error |= IOERR_GENERAL;
		rprintf(LOG_ERROR_XFER, "skipping overly long name: %s\n",
		    fname);
		return nullptr;
	}
	memcpy(thisname, fname, len + 1);
	clean_fname(thisname, 0);
	if (sanitize_paths)
		sanitize_path(thisname, thisname, "", 0, 0);

	struct stat st;
	if (!stat_item(thisname, &st, linkname, stp, flags, filter_level))
		return nullptr;
	if (!scan_wants(thisname, &st, &flags, filter_level))
		return nullptr;

	const char *slash = strrchr(thisname, '/');
	const char *basename = slash ? slash + 1 : thisname;
	if (!*basename)
		return nullptr; // "/" alone
	const char *dirname = nullptr;
	if (slash)
		dirname = entry_dirname(thisname, size_t(slash - thisname));

	// Directories of a chained list under incremental recursion live
	// in the directory list's pool, with room for the directory tree.
	struct file_list *pool_list = flist;
	if (!(flist && S_ISDIR(st.st_mode) && flags & FLAG_DIVERT_DIRS &&
	    flist->prev))
		flags &= ~FLAG_DIVERT_DIRS;
	else
		pool_list = dir_flist;
	if (DEBUG_GTE(FLIST, 2)) {
		rprintf(LOG_INFO, "[%s] make_file(%s,*,%d)\n", who_am_i(),
		    thisname, filter_level);
	}

	int64_t length = st.st_size;
	if (S_ISREG(st.st_mode) && length > 0xFFFFFFFFLL)
		flags |= FLAG_LENGTH64;
	if (always_checksum && am_sender && S_ISREG(st.st_mode) &&
	    flist_file_checksum)
		flist_file_checksum(thisname, &st, ss.sum);
	// The device/inode pair of a possible hard link, for send_file_entry.
	ss.has_pair = preserve_hard_links && flist && flist->prev
	    && (protocol_version < 28 ? S_ISREG(st.st_mode)
		: !S_ISDIR(st.st_mode) && st.st_nlink > 1);
	ss.dev = int64_t(st.st_dev);
	ss.ino = int64_t(st.st_ino);
	bool is_dev = S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode);
	if (is_dev || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))
		length = 0;

	bool has_link = preserve_links && S_ISLNK(st.st_mode);
	size_t base_len = strlen(basename) + 1;
	size_t link_len = has_link ? strlen(linkname) + 1 : 0;
	struct file_entry *file = file_entry_alloc(pool_list,
	    file_opt_extra_cnt(st.st_mode, flags), base_len + link_len,
	    "make_file");

	file->flags = static_cast<uint16_t>(flags);
	file->modtime = st.st_mtime;
	file->size_low = static_cast<uint32_t>(length);
	if (flags & FLAG_LENGTH64)
		F_SIZE_HIGH(file) = static_cast<uint32_t>(length >> 32);
	file->mode = static_cast<uint16_t>(st.st_mode);
	if (uid_ndx)
		F_OWNER(file) = st.st_uid;
	if (gid_ndx)
		F_GROUP(file) = st.st_gid;
	if (am_generator && st.st_uid == our_uid)
		file->flags |= FLAG_OWNED_BY_US;
	file->dirname = dirname;
	memcpy(file->basename, basename, base_len);
	if (has_link)
		memcpy(file->basename + base_len, linkname, link_len);
	if (is_dev && preserve_devices) {
		F_RDEV_MAJOR(file) = major(st.st_rdev);
		F_RDEV_MINOR(file) = minor(st.st_rdev);
	}
	if (am_sender)
		F_SET_SOURCE_DIR(file, ss.pathname);
	if (sender_keeps_checksum && S_ISREG(st.st_mode))
		memcpy(F_SUM(file), ss.sum, 16);
	if (unsort_ndx)
		F_UNSORTED_POS(file) = ss.dir_count;
	return file;
}

void
send_file_entry(int f, const char *fname, struct file_entry *file,
    const char *symlink_name, int symlink_len, int ndx, int first_ndx)
{
	struct flist_wire_entry e = {};
	(void)ndx;
	e.flags = file->flags;
	e.name = fname;
	e.name_len = static_cast<uint32_t>(strlen(fname));
	e.mode = file->mode;
	e.modtime = file->modtime;
	e.length = F_LENGTH(file);
	if (uid_ndx) {
		e.uid = F_OWNER(file);
		if (numeric_ids <= 0 && flist_sends_uid(&ss.wire, e.uid))
			e.user_name = add_uid(e.uid);
	}
	if (gid_ndx) {
		e.gid = F_GROUP(file);
		if (numeric_ids <= 0 && flist_sends_gid(&ss.wire, e.gid))
			e.group_name = add_gid(e.gid);
	}
	if ((S_ISCHR(e.mode) || S_ISBLK(e.mode)) && preserve_devices) {
		e.rdev_major = F_RDEV_MAJOR(file);
		e.rdev_minor = F_RDEV_MINOR(file);
	}
	if (symlink_name) {
		e.link = symlink_name;
		e.link_len = static_cast<uint32_t>(symlink_len);
	}
	if (S_ISREG(e.mode) && always_checksum)
		e.sum = ss.sum;
	e.first = -1;
	e.ndx_start = first_ndx;
	if (ss.has_pair && !S_ISDIR(e.mode))
		hlink_fields(&e, ndx + first_ndx);
	ss.has_pair = false;

	if (S_ISDIR(e.mode))
		stats.num_dirs++;
	else if (S_ISLNK(e.mode))
		stats.num_symlinks++;
	else if (S_ISCHR(e.mode) || S_ISBLK(e.mode))
		stats.num_devices++;
	else if (S_ISFIFO(e.mode) || S_ISSOCK(e.mode))
		stats.num_specials++;

	uint8_t buf[FLIST_ENTRY_MAX];
	struct flist_wire_opts c = flist_wire_opts_now();
	size_t n = flist_put_entry(buf, &c, &ss.wire, &e);
	if (n == 0)
		overflow_exit("send_file_entry");
	write_buf(f, reinterpret_cast<const char *>(buf), n);
	if (S_ISREG(e.mode) || S_ISLNK(e.mode))
		stats.total_size += e.length;
}

struct file_entry *
send_file_name(int f, struct file_list *flist, const char *fname,
    struct stat *stp, int flags, int filter_level)
{
	struct file_entry *file = make_file(fname, flist, stp, flags,
	    filter_level);
	if (!file)
		return nullptr;
	if (chmod_modes && !S_ISLNK(file->mode) && file->mode)
		file->mode = tweak_mode(file->mode, chmod_modes);
	if (f >= 0) {
		char fbuf[MAXPATHLEN];
		const char *symlink_name = nullptr;
		int symlink_len = 0;
		f_name(file, fbuf);
		if (S_ISLNK(file->mode) && preserve_links) {
			symlink_name = F_SYMLINK(file);
			symlink_len = static_cast<int>(strlen(symlink_name));
			if (symlink_len == 0) {
				io_error |= IOERR_GENERAL;
				rprintf(LOG_ERROR_XFER, "skipping symlink with "
				    "0-length value: %s\n", full_fname(fbuf));
				return nullptr;
			}
		}
		// XXX: with a character-set conversion the name (and, when
		// the peer converts them, the target) are converted here;
		// with ACLs the item's ACL is read and sent after the entry.
		send_file_entry(f, fbuf, file, symlink_name, symlink_len,
		    flist->used, flist->ndx_start);
	}
	emit_filelist_progress(flist->used + flist_count_offset, flags);
	flist_expand(flist, 1);
	flist->items[flist->used++] = file;
	if (S_ISDIR(file->mode))
		ss.dir_count++;
	return file;
}

// ---- scanning directories ---------------------------------------------------

static void send_if_directory(int f, struct file_list *flist,
    struct file_entry *file, char *fbuf, size_t ol, int flags);

// Appends the entries of the directory in fbuf (len bytes of a MAXPATHLEN
// buffer, restored on return).  f -2 scans with the daemon's rules only.
static void
send_directory(int f, struct file_list *flist, char *fbuf, size_t len,
    int flags)
{
	DIR *d = opendir(fbuf);
	if (!d) {
		if (errno == ENOENT) {
			if (am_sender)
				interpret_stat_error(fbuf, true);
		} else {
			io_error |= IOERR_GENERAL;
			rsyserr(LOG_ERROR_XFER, errno, "opendir %s failed",
			    full_fname(fbuf));
		}
		return;
	}
	char *p = fbuf + len;
	if (!(len == 1 && *fbuf == '/') && len < MAXPATHLEN - 1)
		*p++ = '/';
	size_t remainder = MAXPATHLEN - size_t(p - fbuf);
	int filter_level = f == -2 ? FILTER_DAEMON_ONLY : FILTER_ALL;
	int start = flist->used;

	struct dirent *di;
	for (errno = 0; (di = readdir(d)) != nullptr; errno = 0) {
		const char *dname = d_name(di);
		if (dname[0] == '.' && (dname[1] == '\0' ||
		    (dname[1] == '.' && dname[2] == '\0')))
			continue;
		size_t dlen = strlen(dname);
		if (dlen == 0) {
			io_error |= IOERR_GENERAL;
			fbuf[len] = '\0';
			rprintf(LOG_ERROR_XFER, "cannot send file with empty "
			    "name in %s\n", full_fname(fbuf));
			fbuf[len] = '/';
			continue;
		}
		if (dlen >= remainder) {
			io_error |= IOERR_GENERAL;
			fbuf[len] = '\0';
			rprintf(LOG_ERROR_XFER, "filename overflows max-path "
			    "len by %u: %s/%s\n",
			    unsigned(dlen - remainder + 1), fbuf, dname);
			if (p > fbuf + len)
				fbuf[len] = '/';
			continue;
		}
		memcpy(p, dname, dlen + 1);
		send_file_name(f, flist, fbuf, nullptr, flags, filter_level);
	}
	int save_errno = errno;
	fbuf[len] = '\0';
	if (save_errno) {
		io_error |= IOERR_GENERAL;
		rsyserr(LOG_ERROR_XFER, save_errno, "readdir(%s)",
		    full_fname(fbuf));
	}
	closedir(d);

	// Depth first: each directory this scan added is scanned in arrival
	// order (not the ones the deeper scans add meanwhile).
	if (f >= 0 && recurse && !(flags & FLAG_DIVERT_DIRS)) {
		int end = flist->used;
		for (int i = start; i < end; i++)
			send_if_directory(f, flist, flist->items[i], fbuf, len,
			    flags);
	}
}

// Scans a directory entry below the directory in fbuf, whose ol bytes
// (with a trailing "." component it may have) are restored on return: the
// entry's name begins with them, the "." aside.
static void
send_if_directory(int f, struct file_list *flist, struct file_entry *file,
    char *fbuf, size_t ol, int flags)
{
	bool is_dot_dir = ol && fbuf[ol - 1] == '.' &&
	    (ol == 1 || fbuf[ol - 2] == '/');
	if (!S_ISDIR(file->mode) || file->flags & FLAG_MOUNT_DIR)
		return;
	if (!f_name(file, fbuf))
		return;
	size_t len = strlen(fbuf);
	struct local_filter_state *save = push_local_filters(fbuf,
	    static_cast<unsigned int>(len));
	send_directory(f, flist, fbuf, len, flags);
	pop_local_filters(save);
	fbuf[ol] = '\0';
	if (is_dot_dir)
		fbuf[ol - 1] = '.';
}

// ---- top-level names -------------------------------------------------------

// Changes into dir (null: the starting directory) unless the names are
// already resolved there.  A relative dir is taken from the starting
// directory.  Returns false after reporting a failure.
static bool
change_pathname(const char *dir)
{
	if (ss.pathname_ok && (dir == ss.pathname || (dir && ss.pathname &&
	    strcmp(dir, ss.pathname) == 0)))
		return true;
	ss.pathname_ok = false;
	if (!dir || *dir != '/') {
		if (!change_dir(ss.orig_dir, false))
			goto failed;
	}
	if (dir) {
		char dbuf[MAXPATHLEN];
		size_t len = strlen(dir);
		if (len >= sizeof dbuf) {
			errno = ENAMETOOLONG;
			goto failed;
		}
		memcpy(dbuf, dir, len + 1);
		if (path_is_daemon_excluded(dbuf, false))
			goto failed;
		if (!change_dir(dir, false))
			goto failed;
		// source_dir pointers keep it for the whole run.
		ss.pathname = flist_dirname_dup(dir, len);
	} else
		ss.pathname = nullptr;
	ss.pathname_ok = true;
	return true;
failed:
	io_error |= IOERR_GENERAL;
	rsyserr(LOG_ERROR_XFER, errno, "change_dir %s failed",
	    full_fname(dir ? dir : ss.orig_dir));
	return false;
}

// The length of the leading part of a and b, both len_a/len_b bytes,
// that ends at a component boundary of both.
static size_t
shared_dirs_len(const char *a, size_t len_a, const char *b, size_t len_b)
{
	size_t n = 0, last = 0;
	while (n < len_a && n < len_b && a[n] == b[n]) {
		if (a[n] == '/')
			last = n;
		n++;
	}
	if ((n == len_a && (n == len_b || b[n] == '/')) ||
	    (n == len_b && a[n] == '/'))
		return n;
	return last;
}

// Appends a deferred name (its kind and the path below the holder) to the
// holder directory's list.
static void
defer_rel_name(struct file_entry *holder, int name_type, const char *rest)
{
	struct item_list *rl = F_REL_NAMES(holder);
	if (!rl) {
		rl = new_array0(struct item_list, 1);
		if (!rl)
			out_of_memory("send_implied_dirs");
		F_SET_REL_NAMES(holder, rl);
	}
	size_t len = strlen(rest);
	char *rec = new_array(char, len + 2);
	if (!rec)
		out_of_memory("send_implied_dirs");
	rec[0] = static_cast<char>(name_type);
	memcpy(rec + 1, rest, len + 1);
	*EXPAND_ITEM_LIST(rl, char *, 32) = rec;
}

// Sends the directories of fname from start up to limit (a "/" of fname)
// as implied directories: daemon rules only, links followed.  Under
// incremental recursion the rest of fname after limit is deferred to the
// last directory sent.
static void
send_implied_dirs(int f, struct file_list *flist, char *fname, char *start,
    char *limit, int flags, int name_type)
{
	flags = (flags | FLAG_IMPLIED_DIR | FLAG_FOLLOW_LINKS | FLAG_ANY_DIR) &
	    ~(FLAG_TOP_DIR | FLAG_CONTENT_DIR);
	size_t len = size_t(limit - fname);
	*limit = '\0';

	bool same = ss.lastpath_len == int(len) &&
	    memcmp(ss.lastpath, fname, len) == 0;
	char *from = start;
	if (!inc_recurse && ss.lastpath_len >= 0) {
		// The directories shared with the last path went already.
		size_t shared = shared_dirs_len(fname, len, ss.lastpath,
		    size_t(ss.lastpath_len));
		if (shared >= len)
			from = nullptr;
		else if (shared > 0 && fname + shared + 1 > from)
			from = fname + shared + 1;
	} else if (inc_recurse && same &&
	    ss.lastpath_pathname == ss.pathname)
		from = nullptr;

	if (from) {
		struct file_entry *last = nullptr;
		for (char *s = from; s <= limit; s++) {
			if (s != limit && (*s != '/' || s == fname))
				continue;
			char save = *s;
			*s = '\0';
			struct file_entry *file = send_file_name(f, flist,
			    fname, nullptr, flags, FILTER_DAEMON_ONLY);
			if (file && S_ISDIR(file->mode) && !inc_recurse) {
				change_local_filter_dir(fname, int(s - fname),
				    count_dir_elements(fname));
			}
			*s = save;
			last = file;
		}
		ss.lastpath_holder = last && S_ISDIR(last->mode) ? last
		    : nullptr;
		memcpy(ss.lastpath, fname, len);
		ss.lastpath_len = int(len);
		ss.lastpath_pathname = ss.pathname;
	}
	*limit = '/';
	if (inc_recurse && ss.lastpath_holder)
		defer_rel_name(ss.lastpath_holder, name_type, limit + 1);
}

// Whether a path has a ".." component.
static bool
has_dot_dot_dir(const char *p)
{
	for (;;) {
		if (p[0] == '.' && p[1] == '.' && (p[2] == '/' || !p[2]))
			return true;
		p = strchr(p, '/');
		if (!p)
			return false;
		p++;
	}
}

// Steps 3 and 4 of the top-level handling: splits the name in fbuf (a
// buffer of MAXPATHLEN + 2 bytes) into the directory to change into (null:
// stay) and the transfer name, and says what kind of name it is.
static int
split_argument(char *fbuf, const char **dirp, char **fnp, bool *dot_dir)
{
	size_t len = strlen(fbuf);
	*dot_dir = false;
	if (!relative_paths) {
		int name_type = NAME_PLAIN;
		if (len == 0 || fbuf[len - 1] == '/') {
			if (len == 2 && fbuf[0] == '.')
				fbuf[--len] = '\0';
			else
				fbuf[len++] = '.';
			name_type = NAME_DOT_DIR;
		} else if ((len == 2 && memcmp(fbuf, "..", 2) == 0) ||
		    (len > 2 && memcmp(fbuf + len - 3, "/..", 3) == 0)) {
			memcpy(fbuf + len, "/.", 2);
			len += 2;
			name_type = NAME_DOT_DIR;
		} else if ((len == 1 && fbuf[0] == '.') ||
		    (len > 1 && memcmp(fbuf + len - 2, "/.", 2) == 0))
			name_type = NAME_DOT_DIR;
		if (len >= MAXPATHLEN)
			overflow_exit("send_file_list");
		fbuf[len] = '\0';
		char *slash = strrchr(fbuf, '/');
		if (!slash) {
			*dirp = nullptr;
			*fnp = fbuf;
		} else {
			*fnp = slash + 1;
			if (slash == fbuf)
				*dirp = "/";
			else {
				*slash = '\0';
				*dirp = fbuf;
			}
		}
		return name_type;
	}

	char *fn = fbuf, *p = strstr(fbuf, "/./");
	*dirp = nullptr;
	if (p) {
		*p = '\0';
		if (p == fbuf)
			*dirp = "/";
		else {
			clean_fname(fbuf, 0);
			*dirp = fbuf;
		}
		fn = p + 3;
		while (*fn == '/')
			fn++;
	}
	if (fn[0] == '.' && fn[1] == '/' && fn[2])
		*dot_dir = true;
	int fn_len = clean_fname(fn, CFN_KEEP_TRAILING_SLASH |
	    CFN_DROP_TRAILING_DOT_DIR);
	int name_type = NAME_PLAIN;
	if (fn_len == 1 && fn[0] == '/') {
		memcpy(fn, "/.", 3);
		name_type = NAME_DOT_DIR;
	} else if (fn_len == 1 && fn[0] == '.')
		name_type = NAME_DOT_DIR;
	else if (fn_len > 1 && fn[fn_len - 1] == '/') {
		fn[--fn_len] = '\0';
		name_type = fn_len == 1 && fn[0] == '.' ? NAME_DOT_DIR
		    : NAME_SLASH_END;
	}
	if (has_dot_dot_dir(fn)) {
		fatal(RERR_SYNTAX, "found \"..\" dir in relative path: %s\n",
		    fn);
	}
	*fnp = fn;
	return name_type;
}

// ---- --files-from ----------------------------------------------------------

// Names from a local file or standard input, buffered (the engine's line
// reader is byte by byte and for the connection).
struct ff_local {
	int fd;
	size_t pos, len;
	bool eof;
	char buf[16384];
};

// The next name of a local --files-from source: lines end at LF or CR
// (NUL with --from0), empty lines and comments ("#", ";") are skipped, a
// name keeps at most MAXPATHLEN - 1 bytes.  Returns its length, 0 at the
// end of the input.
static int
ff_local_read(struct ff_local *in, char *buf)
{
	for (;;) {
		size_t n = 0;
		bool any = false;
		for (;;) {
			if (in->pos == in->len) {
				if (in->eof)
					break;
				ssize_t got = safe_read(in->fd, in->buf,
				    sizeof in->buf);
				if (got <= 0) {
					in->eof = true;
					break;
				}
				in->pos = 0;
				in->len = size_t(got);
			}
			char c = in->buf[in->pos++];
			any = true;
			if (eol_nulls ? c == '\0' : c == '\n' || c == '\r')
				break;
			if (n < MAXPATHLEN - 1)
				buf[n++] = c;
		}
		buf[n] = '\0';
		if (!any)
			return 0;
		if (n == 0 || buf[0] == '#' || buf[0] == ';')
			continue;
		return int(n);
	}
}

// The next top-level name into fbuf: from --files-from or argv.  Returns
// false at the end of the names.
struct name_source {
	int argc;
	char **argv;
	struct ff_local *local; // a local --files-from source
	bool from_peer;         // --files-from names sent by the peer
};

static bool
next_name_given(struct name_source *ns, char *fbuf)
{
	if (ns->local || ns->from_peer) {
		int len;
		if (ns->from_peer)
			len = read_line(filesfrom_fd, fbuf, MAXPATHLEN,
			    RL_EOL_NULLS);
		else
			len = ff_local_read(ns->local, fbuf);
		if (len == 0)
			return false;
		sanitize_path(fbuf, fbuf, "", 0, SP_KEEP_DOT_DIRS);
		return true;
	}
	if (ns->argc-- <= 0)
		return false;
	size_t len = strlen(*ns->argv);
	if (len >= MAXPATHLEN)
		overflow_exit("send_file_list");
	memcpy(fbuf, *ns->argv++, len + 1);
	if (sanitize_paths)
		sanitize_path(fbuf, fbuf, "", 0, SP_KEEP_DOT_DIRS);
	return true;
}

// The next name to send.  Inside a daemon module whose names are
// confined by sanitizing (no chroot to the module), a name that reaches
// through a symbolic link could leave the module: it is skipped.
static bool
next_name(struct name_source *ns, char *fbuf)
{
	while (next_name_given(ns, fbuf)) {
		if (module_id < 0 || !sanitize_paths
		    || !path_through_symlink(fbuf, false))
			return true;
		rprintf(LOG_ERROR_XFER, "skipping %s: the path goes through a "
		    "symbolic link\n", full_fname(fbuf));
		io_error |= IOERR_GENERAL;
	}
	return false;
}

// ---- the first list ---------------------------------------------------------

// The end of a list; err is the error value it carries (0: none).
static void
write_end_of_flist(int f, int err)
{
	if (err && !ignore_errors && !use_safe_inc_flist && inc_recurse &&
	    delete_during) {
		fatal(RERR_UNSUPPORTED, "FATAL I/O ERROR: dying to avoid a "
		    "--delete-%s issue with a pre-3.0.7 receiver.\n",
		    delete_during == 2 ? "delay" : "during");
	}
	uint8_t buf[2 + MAX_VARINT_LEN];
	int sent = err && !ignore_errors && use_safe_inc_flist ? err : 0;
	write_buf(f, reinterpret_cast<const char *>(buf),
	    flist_put_end(buf, sent));
}

// Steps 7 to 11 for one top-level name fn, resolved in the current
// pathname; sbuf is a MAXPATHLEN scan buffer.
static void
send_top_name(int f, struct file_list *flist, char *fn, int name_type,
    int flags, char *sbuf)
{
	struct stat st;
	int follow = copy_dirlinks || name_type != NAME_PLAIN;
	if (link_stat(fn, &st, follow) != 0 ||
	    (name_type != NAME_DOT_DIR &&
	    is_daemon_excluded(fn, S_ISDIR(st.st_mode))) ||
	    (relative_paths && path_is_daemon_excluded(fn, true))) {
		if (errno == ENOENT && missing_args == 1)
			return;
		if (errno == ENOENT && missing_args == 2) {
			memset(&st, 0, sizeof st);
			name_type = NAME_MISSING;
		} else {
			if (errno != ENOENT)
				io_error |= IOERR_GENERAL;
			rsyserr(LOG_ERROR_XFER, errno, "link_stat %s failed",
			    full_fname(fn));
			return;
		}
	}
	if (name_type != NAME_DOT_DIR && st.st_mode &&
	    name_is_excluded(fn, S_ISDIR(st.st_mode), FILTER_ALL))
		return;
	if (S_ISDIR(st.st_mode) && !xfer_dirs) {
		rprintf(LOG_INFO, "skipping directory %s\n", fn);
		return;
	}

	// A "/" after the first character: the path has leading directories.
	char *slash = fn[0] ? strchr(fn + 1, '/') : nullptr;
	if (inc_recurse && relative_paths && slash) {
		// The name joins the list of its first directory.
		send_implied_dirs(f, flist, fn, fn, slash, flags, name_type);
		return;
	}
	if (implied_dirs && slash) {
		send_implied_dirs(f, flist, fn, fn, strrchr(fn, '/'), flags,
		    name_type);
	}
	if (one_file_system)
		filesystem_dev = st.st_dev;

	size_t len = strlen(fn);
	if (recurse || (xfer_dirs && name_type != NAME_PLAIN)) {
		struct file_entry *file = send_file_name(f, flist, fn, &st,
		    flags | FLAG_TOP_DIR | FLAG_CONTENT_DIR, FILTER_NONE);
		if (!file || !S_ISDIR(file->mode))
			return;
		memcpy(sbuf, fn, len + 1);
		if (!inc_recurse)
			send_if_directory(f, flist, file, sbuf, len, flags);
		else if (name_type == NAME_DOT_DIR) {
			if (ss.send_dir_depth < 0) {
				ss.send_dir_depth = 0;
				change_local_filter_dir(sbuf, int(len), 0);
			}
			send_directory(f, flist, sbuf, len, flags);
		}
	} else
		send_file_name(f, flist, fn, &st, flags, FILTER_NONE);
}

static int64_t
msec_since(const struct timeval *start)
{
	struct timeval now;
	gettimeofday(&now, nullptr);
	return int64_t(now.tv_sec - start->tv_sec) * 1000 +
	    (now.tv_usec - start->tv_usec) / 1000;
}

static void add_dirs_to_tree(int parent_ndx, struct file_list *from);

// The first list is complete: its directories become the top of the
// tree, and the sending of their lists begins.
static void
start_incremental(int f, struct file_list *flist)
{
	ss.send_dir_depth = 1;
	add_dirs_to_tree(-1, flist);
	flist->parent_dir_ndx = -1;
	if (flist->high >= flist->low) {
		struct file_entry *top = flist->sorted_items[flist->low];
		if (S_ISDIR(top->mode) && !top->dirname &&
		    strcmp(top->basename, ".") == 0)
			flist->parent_dir_ndx = 0;
	}
	if (ss.send_dir_ndx < 0) {
		write_ndx(f, NDX_FLIST_EOF);
		flist_eof = 1;
		if (DEBUG_GTE(FLIST, 3))
			rprintf(LOG_INFO, "[%s] flist_eof=1\n", who_am_i());
	} else if (flist->used == 1)
		send_extra_file_list(f, -1);
}

struct file_list *
send_file_list(int f, int argc, char *argv[])
{
	flist_refuse_unbuilt();
	rprintf(LOG_FILE_ONLY, "building file list\n");
	if (show_filelist_p())
		rprintf(LOG_CLIENT_ONLY, "building file list ... ");
	else if (inc_recurse && INFO_GTE(FLIST, 1) && !am_server)
		rprintf(LOG_CLIENT_ONLY, "sending incremental file list\n");
	int64_t start_write = total_data_written;
	struct timeval start_tv;
	gettimeofday(&start_tv, nullptr);
	if (relative_paths && protocol_version >= 30)
		implied_dirs = 1;

	if (preserve_hard_links && protocol_version >= 30 && !first_flist)
		init_hard_links();
	struct file_list *flist = flist_new(0, "send_file_list");
	cur_flist = flist;
	int flags = 0;
	if (inc_recurse) {
		dir_flist = flist_new(FLIST_TEMP, "send_file_list");
		dir_flist->sorted_items = dir_flist->items;
		flags |= FLAG_DIVERT_DIRS;
	} else
		dir_flist = flist;
	if (recurse)
		flags |= FLAG_CONTENT_DIR;
	int disable_buffering = io_start_buffering_out(f);

	struct ff_local *local = nullptr;
	struct name_source ns = {argc, argv, nullptr, false};
	int reenable_multiplex = -1;
	if (filesfrom_fd >= 0) {
		if (argv[0] && !change_dir(argv[0], false)) {
			rsyserr(LOG_ERROR_XFER, errno, "change_dir %s failed",
			    full_fname(argv[0]));
			exit_cleanup(RERR_FILESELECT);
		}
		ns.from_peer = filesfrom_host != nullptr;
		if (ns.from_peer && protocol_version < 31)
			reenable_multiplex = io_end_multiplex_in(
			    MPLX_TO_BUFFERED);
		if (!ns.from_peer) {
			local = new_array0(struct ff_local, 1);
			if (!local)
				out_of_memory("send_file_list");
			local->fd = filesfrom_fd;
			ns.local = local;
		}
	}
	change_dir(nullptr, false);
	ss.orig_dir = strdup(curr_dir);
	if (!ss.orig_dir)
		out_of_memory("send_file_list");
	ss.pathname = nullptr;
	ss.pathname_ok = true;
	ss.lastpath_len = -1;
	ss.send_dir_ndx = ss.send_dir_depth = -1;

	char fbuf[MAXPATHLEN + 2], sbuf[MAXPATHLEN];
	while (next_name(&ns, fbuf)) {
		const char *dir;
		char *fn;
		bool dot_dir;
		int name_type = split_argument(fbuf, &dir, &fn, &dot_dir);
		if (!*fn) {
			memcpy(fn, ".", 2);
			name_type = NAME_DOT_DIR;
		}
		if (!change_pathname(dir))
			continue;
		if (dot_dir && !ss.dot_dir_sent) {
			// A path below "./" implies the "." it starts at.
			send_file_name(f, flist, ".", nullptr, (flags |
			    FLAG_IMPLIED_DIR) & ~FLAG_CONTENT_DIR, FILTER_ALL);
			ss.dot_dir_sent = true;
		}
		send_top_name(f, flist, fn, name_type, flags, sbuf);
	}
	if (local) {
		// The names are all read: the file is done with (standard
		// input stays open for whatever else reads it).
		free(local);
		if (filesfrom_fd > STDERR_FILENO)
			close(filesfrom_fd);
		filesfrom_fd = -1;
	}
	if (reenable_multiplex >= 0)
		io_start_multiplex_in(reenable_multiplex);
	if (!inc_recurse)
		change_local_filter_dir(nullptr, 0, 0);

	stats.flist_buildtime = msec_since(&start_tv);
	if (stats.flist_buildtime < 1)
		stats.flist_buildtime = 1;
	struct timeval end_tv;
	gettimeofday(&end_tv, nullptr);
	write_end_of_flist(f, io_error);
	if (preserve_hard_links && !inc_recurse)
		idev_destroy();
	stats.flist_xfertime = msec_since(&end_tv);

	flist_make_sorted(flist);
	flist_sort_and_clean(flist, 0);
	if (inc_recurse)
		flist_done_allocating(flist); // freed early, by its marks
	file_total += flist->used;
	file_old_total += flist->used;
	if (numeric_ids <= 0 && !inc_recurse)
		send_id_list(f);
	if (protocol_version < 30)
		write_int(f, ignore_errors ? 0 : io_error);
	else if (!use_safe_inc_flist && io_error && !ignore_errors)
		send_msg_int(MSG_IO_ERROR, io_error);
	if (disable_buffering)
		io_end_buffering_out(IOBUF_FREE_BUFS);
	stats.flist_size = total_data_written - start_write;
	stats.num_files = flist->used;
	finish_filelist_progress(flist->used);
	if (DEBUG_GTE(FLIST, 3))
		output_flist(flist);
	if (DEBUG_GTE(FLIST, 2))
		rprintf(LOG_INFO, "send_file_list done\n");

	if (inc_recurse)
		start_incremental(f, flist);
	else
		flist_eof = 1;
	return flist;
}

// ---- incremental recursion -------------------------------------------------

// Appends the directories of a finished list (in sorted order, as the
// receiver numbers them) to the directory list, as the children of
// parent_ndx (-1: the top).  A "." joins the list but not the tree.
// Every entry counts, not only low to high: the receiver numbers the
// duplicates it clears too, and a duplicate after the last survivor is
// still the directory whose contents send_extra_file_list merges.
static void
add_dirs_to_tree(int parent_ndx, struct file_list *from)
{
	int prev = -1;
	for (int i = 0; i < from->used; i++) {
		struct file_entry *file = from->sorted_items[i];
		if (!S_ISDIR(file->mode))
			continue;
		flist_expand(dir_flist, 1);
		int ndx = dir_flist->used++;
		dir_flist->items[ndx] = file;
		F_DIR_NODE_NEXT(file) = -1;
		F_DIR_NODE_FIRST(file) = -1;
		F_DIR_NODE_PARENT(file) = parent_ndx;
		if (!file->dirname && strcmp(file->basename, ".") == 0)
			continue;
		if (prev >= 0)
			F_DIR_NODE_NEXT(dir_flist->items[prev]) = ndx;
		else if (parent_ndx >= 0)
			F_DIR_NODE_FIRST(dir_flist->items[parent_ndx]) = ndx;
		else if (ss.send_dir_ndx < 0)
			ss.send_dir_ndx = ndx;
		prev = ndx;
	}
}

// Sends the names deferred to directory dir (with its name in fbuf, dlen
// bytes): deeper paths through their next implied directory, the rest as
// transfer roots.
static void
send_rel_names(int f, struct file_list *flist, struct file_entry *dir,
    char *fbuf, size_t dlen)
{
	struct item_list *rl = F_REL_NAMES(dir);
	if (!rl)
		return;
	char **names = static_cast<char **>(rl->items);
	for (size_t i = 0; i < rl->count; i++) {
		char *rec = names[i];
		int name_type = rec[0];
		const char *rest = rec + 1;
		size_t rlen = strlen(rest);
		if (dlen + 1 + rlen >= MAXPATHLEN) {
			io_error |= IOERR_GENERAL;
			rprintf(LOG_ERROR_XFER, "skipping overly long name: "
			    "%s/%s\n", fbuf, rest);
			free(rec);
			continue;
		}
		fbuf[dlen] = '/';
		memcpy(fbuf + dlen + 1, rest, rlen + 1);
		const char *slash = strchr(rest, '/');
		if (slash) {
			char *limit = fbuf + dlen + 1 + (slash - rest);
			send_implied_dirs(f, flist, fbuf, fbuf + dlen + 1,
			    limit, FLAG_DIVERT_DIRS | FLAG_CONTENT_DIR,
			    name_type);
		} else {
			struct stat st, *stp = nullptr;
			bool ok = true;
			if (name_type == NAME_MISSING) {
				memset(&st, 0, sizeof st);
				stp = &st;
			} else if (name_type != NAME_PLAIN) {
				if (link_stat(fbuf, &st, 1) != 0) {
					interpret_stat_error(fbuf, true);
					ok = false;
				}
				stp = &st;
			}
			if (ok) {
				send_file_name(f, flist, fbuf, stp,
				    FLAG_TOP_DIR | FLAG_CONTENT_DIR |
				    FLAG_DIVERT_DIRS, FILTER_ALL);
			}
		}
		fbuf[dlen] = '\0';
		free(rec);
	}
	free(rl->items);
	free(rl);
	F_SET_REL_NAMES(dir, nullptr);
}

// Produces directory dir's contents into flist.
static void
send1extra(int f, struct file_entry *dir, struct file_list *flist)
{
	char fbuf[MAXPATHLEN];
	if (!f_name(dir, fbuf))
		return;
	size_t dlen = strlen(fbuf);
	if (!change_pathname(F_SOURCE_DIR(dir)))
		exit_cleanup(RERR_FILESELECT);
	change_local_filter_dir(fbuf, int(dlen), ss.send_dir_depth);
	if (dir->flags & FLAG_CONTENT_DIR) {
		bool scan = true;
		if (one_file_system) {
			struct stat st;
			if (link_stat(fbuf, &st, copy_dirlinks) != 0) {
				interpret_stat_error(fbuf, true);
				scan = false;
			} else
				filesystem_dev = st.st_dev;
		}
		if (scan) {
			send_directory(f, flist, fbuf, dlen,
			    FLAG_DIVERT_DIRS | FLAG_CONTENT_DIR);
		}
	}
	if (relative_paths)
		send_rel_names(f, flist, dir, fbuf, dlen);
}

// Step 6: the next directory depth first, or false when the tree is done.
static bool
next_send_dir(void)
{
	struct file_entry *file = dir_flist->items[ss.send_dir_ndx];
	int32_t dp = F_DIR_NODE_FIRST(file);
	if (dp >= 0) {
		ss.send_dir_ndx = dp;
		ss.send_dir_depth++;
		return true;
	}
	while ((dp = F_DIR_NODE_NEXT(file)) < 0) {
		int32_t parent = F_DIR_NODE_PARENT(file);
		if (parent < 0)
			return false;
		ss.send_dir_depth--;
		file = dir_flist->items[parent];
	}
	ss.send_dir_ndx = dp;
	return true;
}

void
send_extra_file_list(int f, int at_least)
{
	if (flist_eof)
		return;
	bool just_one = at_least < 0;
	int save_io_error = io_error;
	int64_t start_write = total_data_written;

	while (just_one || file_total - file_old_total < at_least) {
		struct file_entry *file = dir_flist->items[ss.send_dir_ndx];
		int dir_ndx = unsort_ndx ? F_UNSORTED_POS(file)
		    : ss.send_dir_ndx;
		write_ndx(f, NDX_FLIST_OFFSET - dir_ndx);
		struct file_list *flist = flist_new(0, "send_extra_file_list");
		flist->parent_dir_ndx = dir_ndx;
		int list_io_error = io_error;
		ss.lastpath_len = -1;
		send1extra(f, file, flist);

		// A same-named directory from another argument shares the
		// list; under the same pathname its contents are the same.
		int32_t dp;
		while ((dp = F_DIR_NODE_NEXT(file)) >= 0) {
			struct file_entry *dup = dir_flist->items[dp];
			if (!(dup->flags & FLAG_DUPLICATE))
				break;
			if (F_SOURCE_DIR(dup) == F_SOURCE_DIR(file) &&
			    file->flags & FLAG_CONTENT_DIR)
				dup->flags &= ~FLAG_CONTENT_DIR;
			ss.send_dir_ndx = dp;
			send1extra(f, dup, flist);
			file = dup;
		}

		write_end_of_flist(f, io_error != list_io_error ? io_error : 0);
		flist_make_sorted(flist);
		flist_sort_and_clean(flist, 0);
		add_dirs_to_tree(ss.send_dir_ndx, flist);
		flist_done_allocating(flist);
		file_total += flist->used;
		stats.flist_size += total_data_written - start_write;
		stats.num_files += flist->used;
		start_write = total_data_written;
		if (DEBUG_GTE(FLIST, 3))
			output_flist(flist);

		if (!next_send_dir()) {
			write_ndx(f, NDX_FLIST_EOF);
			flist_eof = 1;
			if (DEBUG_GTE(FLIST, 3)) {
				rprintf(LOG_INFO, "[%s] flist_eof=1\n",
				    who_am_i());
			}
			change_local_filter_dir(nullptr, 0, 0);
			break;
		}
		if (just_one)
			break;
	}
	if (protocol_version == 30 && io_error != save_io_error &&
	    !ignore_errors)
		send_msg_int(MSG_IO_ERROR, io_error);
}

// ---- the receiving side's directory lists -----------------------------------

struct file_list *
get_dirlist(char *dirname, int dlen, int flags)
{
	char dirbuf[MAXPATHLEN];
	if (dlen < 0) {
		size_t len = strlen(dirname);
		if (len >= MAXPATHLEN)
			return nullptr;
		memcpy(dirbuf, dirname, len + 1);
		dirname = dirbuf;
		dlen = int(len);
	}
	struct file_list *dirlist = flist_new(FLIST_TEMP, "get_dirlist");
	// Without a connection (f < 0) the scan does not recurse.
	send_directory(flags & GDL_IGNORE_FILTERS ? -2 : -1, dirlist, dirname,
	    size_t(dlen), FLAG_CONTENT_DIR | FLAG_ANY_DIR);
	if (INFO_GTE(PROGRESS, 1))
		flist_count_offset += dirlist->used;
	flist_sort_dirlist(dirlist);
	return dirlist;
}
