// Deletion on the receiving side: the single-item delete with its
// recursion, the per-directory comparison against the file list, the
// whole-list pass and the delete-delay spool.
//
// Directories are listed here rather than through get_dirlist, whose scan
// opens paths as they are: a destination directory is opened from the
// descriptor of its parent, reached from the root without following a
// symlink (generate/dest_path.h), and its entries are statted through
// that descriptor.  A symlink standing where the list has a directory is
// thus an item to delete or replace, never a way out of the tree.
#include "generate/delete.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "delta/receiver.h"
#include "filelist/flist.h"
#include "filelist/flist_xfer.h"
#include "filter/exclude.h"
#include "generate/backup.h"
#include "generate/dest_path.h"
#include "lib/base.h"
#include "lib/pool_alloc.h"
#include "opts/log.h"
#include "opts/log_format.h"
#include "opts/options.h"
#include "wire/io.h"
#include "lib/alloc.h"
#include "lib/files.h"
#include "lib/path.h"
#include "lib/stat_x.h"

constinit int skipped_deletes = 0;

// The delete-delay spool: the buffer, its fill count and read position,
// and the anonymous file it spills into (-1 until the first spill).
static constinit char *deldelay_buf = nullptr;
static constinit int deldelay_cnt = 0;
static constinit int deldelay_pos = 0;
static constinit int deldelay_fd = -1;

static bool
is_dot_or_dotdot(const char *n)
{
	return n[0] == '.' && (!n[1] || (n[1] == '.' && !n[2]));
}

uint16_t
get_del_for_flag(mode_t mode)
{
	if (S_ISREG(mode))
		return DEL_FOR_FILE;
	if (S_ISDIR(mode))
		return DEL_FOR_DIR;
	if (S_ISLNK(mode))
		return DEL_FOR_SYMLINK;
	if (S_ISCHR(mode) || S_ISBLK(mode))
		return DEL_FOR_DEVICE;
	if (S_ISSOCK(mode) || S_ISFIFO(mode))
		return DEL_FOR_SPECIAL;
	exit_cleanup(RERR_UNSUPPORTED);
}

// ---- listing a destination directory ---------------------------------------

// A descriptor of the destination directory fname, reached from the root
// without following a symlink (with --keep-dirlinks a link to a directory
// inside the root is followed, as everywhere else).  -1 with errno set.
static int
open_dest_dir(char *fname, size_t dlen)
{
	if (dlen + 2 >= MAXPATHLEN) {
		errno = ENAMETOOLONG;
		return -1;
	}
	// "dir/." makes dest_dirfd walk every component of dir.
	memcpy(fname + dlen, "/.", 3);
	const char *base;
	int dfd = dest_dirfd(fname, &base);
	int fd = dfd == -1 ? -1
	    : openat(dfd, base, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	int save_errno = errno;
	fname[dlen] = '\0';
	errno = save_errno;
	return fd;
}

// Whether the scan leaves out the item at path: another file system
// under --one-file-system (which may instead mark it a mount point in
// *flags), or, with filter, the filter rules (counted as non-perishable
// while deletion checks what a directory still holds).
static bool
dirlist_skips(const char *path, const struct stat *st, int *flags,
    bool filter)
{
	bool is_dir = S_ISDIR(st->st_mode);
	if (is_dir && one_file_system && st->st_dev != filesystem_dev) {
		if (one_file_system > 1) {
			if (INFO_GTE(MOUNT, 1)) {
				rprintf(LOG_INFO, "[%s] skipping mount-point "
				    "dir %s\n", who_am_i(), path);
			}
			return true;
		}
		*flags = (*flags | FLAG_MOUNT_DIR) & ~FLAG_CONTENT_DIR;
	}
	if (filter && name_is_excluded(path, is_dir, FILTER_ALL)) {
		if (ignore_perishable)
			non_perishable_cnt++;
		return true;
	}
	return false;
}

// Appends the entry for name, an item of directory dirname (null for the
// destination's top), to dirlist.
static void
dirlist_add(struct file_list *dirlist, const char *dirname, const char *name,
    const struct stat *st, int flags)
{
	if (st->st_uid == our_uid)
		flags |= FLAG_OWNED_BY_US;
	if (!S_ISDIR(st->st_mode))
		flags &= ~FLAG_CONTENT_DIR;
	size_t base_len = strlen(name) + 1;
	struct file_entry *fp = file_entry_alloc(dirlist,
	    file_opt_extra_cnt(st->st_mode, flags), base_len, "get_dirlist");
	fp->flags = static_cast<uint16_t>(flags);
	fp->modtime = st->st_mtime;
	fp->size_low = static_cast<uint32_t>(st->st_size);
	fp->mode = static_cast<uint16_t>(st->st_mode);
	fp->dirname = dirname;
	memcpy(fp->basename, name, base_len);
	flist_expand(dirlist, 1);
	dirlist->items[dirlist->used++] = fp;
}

// Reads the entries of the open directory d (fname, dlen bytes) into
// dirlist.
static void
dirlist_read(struct file_list *dirlist, DIR *d, const char *fname,
    size_t dlen, bool filter)
{
	bool top = dlen == 1 && fname[0] == '.';
	const char *dirname = nullptr;
	if (!top) {
		char *dn = static_cast<char *>(pool_alloc(dirlist->pool,
		    dlen + 1, "get_dirlist"));
		memcpy(dn, fname, dlen + 1);
		dirname = dn;
	}
	char path[MAXPATHLEN];
	size_t plen = top ? 0 : dlen + 1;
	if (!top) {
		memcpy(path, fname, dlen);
		path[dlen] = '/';
	}

	struct dirent *di;
	for (errno = 0; (di = readdir(d)) != nullptr; errno = 0) {
		const char *name = di->d_name;
		if (is_dot_or_dotdot(name))
			continue;
		size_t nlen = strlen(name);
		if (plen + nlen >= sizeof path) {
			io_error |= IOERR_GENERAL;
			rprintf(LOG_ERROR_XFER, "filename overflows max-path "
			    "len by %u: %s/%s\n",
			    unsigned(plen + nlen - sizeof path + 1), fname,
			    name);
			continue;
		}
		memcpy(path + plen, name, nlen + 1);
		struct stat st;
		if (fstatat(dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
			// A vanished item needs no deleting.
			if (errno != ENOENT) {
				io_error |= IOERR_GENERAL;
				rsyserr(LOG_ERROR_XFER, errno,
				    "readlink_stat(%s) failed",
				    full_fname(path));
			}
			continue;
		}
		int flags = FLAG_CONTENT_DIR;
		if (!dirlist_skips(path, &st, &flags, filter))
			dirlist_add(dirlist, dirname, name, &st, flags);
	}
	if (errno) {
		io_error |= IOERR_GENERAL;
		rsyserr(LOG_ERROR_XFER, errno, "readdir(%s)",
		    full_fname(fname));
	}
}

// The receiving side's get_dirlist: a sorted temporary list of the
// entries of destination directory fname (dlen bytes of a MAXPATHLEN
// buffer, returned unchanged), with the filter rules applied when filter
// is set.  Returns null when the directory cannot be opened (reported
// unless it is gone).
static struct file_list *
get_dest_dirlist(char *fname, size_t dlen, bool filter)
{
	int fd = open_dest_dir(fname, dlen);
	DIR *d = fd < 0 ? nullptr : fdopendir(fd);
	if (!d) {
		if (errno != ENOENT) {
			io_error |= IOERR_GENERAL;
			rsyserr(LOG_ERROR_XFER, errno, "opendir %s failed",
			    full_fname(fname));
		}
		if (fd >= 0)
			close(fd);
		return nullptr;
	}
	struct file_list *dirlist = flist_new(FLIST_TEMP, "get_dirlist");
	dirlist_read(dirlist, d, fname, dlen, filter);
	closedir(d);

	flist_sort_dirlist(dirlist);
	return dirlist;
}

// ---- deleting one item -----------------------------------------------------

// unlink, but a busy executable (ETXTBSY) is renamed aside within its
// directory instead, every name resolved below the destination.  0 or -1
// with errno set.
static int
dest_robust_unlink(const char *fname)
{
	static constinit int counter = 1;
	static constexpr struct unlink_ops below_dest = {dest_unlink,
	    dest_lstat, dest_rename};
	return robust_unlink_with(fname, &below_dest, &counter);
}

static void
count_deletion(mode_t mode)
{
	stats.deleted_files++;
	if (S_ISDIR(mode))
		stats.deleted_dirs++;
	else if (S_ISLNK(mode))
		stats.deleted_symlinks++;
	else if (S_ISCHR(mode) || S_ISBLK(mode))
		stats.deleted_devices++;
	else if (S_ISSOCK(mode) || S_ISFIFO(mode))
		stats.deleted_specials++;
}

// Steps 4 to 6 of delete_item: the limit, the removal, and the report.
static delret
remove_item(char *fbuf, uint16_t mode, uint16_t flags)
{
	using enum delret;
	if (!(flags & DEL_MAKE_ROOM) && max_delete >= 0
	    && stats.deleted_files >= max_delete) {
		skipped_deletes++;
		return DR_AT_LIMIT;
	}
	const char *what = S_ISDIR(mode) ? "rmdir" : "unlink";
	int ret;
	if (S_ISDIR(mode))
		ret = dest_rmdir(fbuf);
	else if (make_backups > 0 && !(flags & DEL_FOR_BACKUP)
	    && (backup_dir || !is_backup_file(fbuf))) {
		int kept = make_backup(fbuf, true);
		if (kept == BACKUP_FAILED) {
			// Reported; the item stays.
			rprintf(LOG_ERROR_XFER, "delete_file: make_backup(%s) "
			    "failed\n", fbuf);
			return DR_FAILURE;
		}
		ret = kept == BACKUP_COPIED ? dest_robust_unlink(fbuf) : 0;
	} else
		ret = dest_robust_unlink(fbuf);
	if (ret == 0 || errno == ENOENT) {
		if (ret == 0 && !(flags & DEL_MAKE_ROOM)) {
			log_delete(fbuf, mode);
			count_deletion(mode);
		}
		return DR_SUCCESS;
	}
	if (S_ISDIR(mode) && (errno == ENOTEMPTY || errno == EEXIST)) {
		rprintf(LOG_INFO, "cannot delete non-empty directory: %s\n",
		    fbuf);
		return DR_NOT_EMPTY;
	}
	rsyserr(LOG_ERROR_XFER, errno, "delete_file: %s(%s) failed", what,
	    fbuf);
	return DR_FAILURE;
}

static const char *
make_room_desc(uint16_t flags)
{
	if (flags & DEL_FOR_FILE)
		return "regular file";
	if (flags & DEL_FOR_DIR)
		return "directory";
	if (flags & DEL_FOR_SYMLINK)
		return "symlink";
	if (flags & DEL_FOR_DEVICE)
		return "device file";
	return "special file";
}

static delret delete_dir_contents(char *fname, uint16_t flags);

delret
delete_item(char *fbuf, uint16_t mode, uint16_t flags)
{
	using enum delret;
	delret ret = DR_SUCCESS;

	if (DEBUG_GTE(DEL, 2)) {
		rprintf(LOG_INFO, "delete_item(%s) mode=%o flags=%d\n", fbuf,
		    unsigned(mode), int(flags));
	}
	if (flags & DEL_NO_UID_WRITE)
		dest_chmod(fbuf, mode | S_IWUSR);
	if (S_ISDIR(mode) && !(flags & DEL_DIR_IS_EMPTY)) {
		// Whatever only perishable rules keep does not save the
		// directory.
		ignore_perishable = 1;
		ret = delete_dir_contents(fbuf, flags);
		ignore_perishable = 0;
	}
	if (ret != DR_NOT_EMPTY && ret != DR_AT_LIMIT)
		ret = remove_item(fbuf, mode, flags);
	if (ret != DR_SUCCESS && flags & DEL_MAKE_ROOM) {
		rprintf(LOG_ERROR_XFER, "could not make way for %s %s: %s\n",
		    flags & DEL_FOR_BACKUP ? "backup" : "new",
		    make_room_desc(flags), fbuf);
	}
	return ret;
}

// Deletes the entries of dirlist, the listing of directory fname (dlen
// bytes); false when any of them stays.
static bool
delete_dir_entries(char *fname, size_t dlen, struct file_list *dirlist,
    uint16_t flags)
{
	char *p = fname + dlen;
	if (dlen != 1 || *fname != '/')
		*p++ = '/';
	size_t remainder = MAXPATHLEN - size_t(p - fname);
	uint16_t child_flags = (flags & ~(DEL_RECURSE | DEL_MAKE_ROOM
	    | DEL_NO_UID_WRITE)) | DEL_DIR_IS_EMPTY;
	bool all_gone = true;

	for (int j = dirlist->used; j-- > 0;) {
		struct file_entry *fp = dirlist->items[j];
		if (fp->flags & FLAG_MOUNT_DIR && S_ISDIR(fp->mode)) {
			if (DEBUG_GTE(DEL, 1)) {
				rprintf(LOG_INFO, "mount point, %s, pins "
				    "parent directory\n", f_name(fp, nullptr));
			}
			all_gone = false;
			continue;
		}
		snprintf(p, remainder, "%s", fp->basename);
		if (!(fp->mode & S_IWUSR) && !am_root
		    && fp->flags & FLAG_OWNED_BY_US)
			dest_chmod(fname, fp->mode | S_IWUSR);
		if (S_ISDIR(fp->mode) && delete_dir_contents(fname,
		    child_flags | DEL_RECURSE) != delret::DR_SUCCESS)
			all_gone = false;
		if (delete_item(fname, fp->mode, child_flags)
		    != delret::DR_SUCCESS)
			all_gone = false;
	}
	fname[dlen] = '\0';
	return all_gone;
}

// Deletes what directory fname holds (with DEL_RECURSE; without it only
// reports whether anything is there).  DR_NOT_EMPTY when something stays:
// an item the rules exclude, a mount point, or a failed deletion.
static delret
delete_dir_contents(char *fname, uint16_t flags)
{
	using enum delret;
	if (DEBUG_GTE(DEL, 3)) {
		rprintf(LOG_INFO, "delete_dir_contents(%s) flags=%d\n", fname,
		    int(flags));
	}
	size_t dlen = strlen(fname);
	struct local_filter_state *save = push_local_filters(fname,
	    static_cast<unsigned int>(dlen));
	non_perishable_cnt = 0;
	struct file_list *dirlist = get_dest_dirlist(fname, dlen, true);
	delret ret = non_perishable_cnt ? DR_NOT_EMPTY : DR_SUCCESS;
	if (dirlist && dirlist->used) {
		if (!(flags & DEL_RECURSE)
		    || !delete_dir_entries(fname, dlen, dirlist, flags))
			ret = DR_NOT_EMPTY;
	}
	if (dirlist)
		flist_free(dirlist);
	pop_local_filters(save);
	if (ret == DR_NOT_EMPTY) {
		rprintf(LOG_INFO, "cannot delete non-empty directory: %s\n",
		    fname);
	}
	return ret;
}

// ---- extraneous items ------------------------------------------------------

void
delete_in_dir(char *fbuf, struct file_entry *file, dev_t fs_dev)
{
	static constinit bool already_warned = false;
	char delbuf[MAXPATHLEN];

	if (!fbuf) {
		change_local_filter_dir(nullptr, 0, 0);
		return;
	}
	if (DEBUG_GTE(DEL, 2))
		rprintf(LOG_INFO, "delete_in_dir(%s)\n", fbuf);
	if (allowed_lull)
		maybe_send_keepalive(time(nullptr), MSK_ALLOW_FLUSH);
	if (io_error & IOERR_GENERAL && !ignore_errors) {
		// Names the sender could not read are missing from the
		// list; deleting their counterparts would lose data.
		if (!already_warned) {
			rprintf(LOG_INFO, "IO error encountered -- skipping "
			    "file deletion\n");
			already_warned = true;
		}
		return;
	}
	size_t dlen = strlen(fbuf);
	change_local_filter_dir(fbuf, int(dlen), F_DEPTH(file));
	if (one_file_system) {
		if (file->flags & FLAG_TOP_DIR)
			filesystem_dev = fs_dev;
		else if (filesystem_dev != fs_dev)
			return;
	}
	// Most names are in the list and kept whatever the rules say: the
	// rules are asked only about the others.
	struct file_list *dirlist = get_dest_dirlist(fbuf, dlen, false);
	if (!dirlist)
		return;
	for (int i = dirlist->used; i-- > 0;) {
		struct file_entry *fp = dirlist->items[i];
		if (!fp->basename[0])
			continue;
		if (fp->flags & FLAG_MOUNT_DIR && S_ISDIR(fp->mode)) {
			if (INFO_GTE(MOUNT, 1)) {
				rprintf(LOG_INFO, "cannot delete mount point: "
				    "%s\n", f_name(fp, nullptr));
			}
			continue;
		}
		// An item of another type is not extraneous: the per-file
		// decision replaces it (making room).
		if (flist_find_ignore_dirness(cur_flist, fp) >= 0)
			continue;
		f_name(fp, delbuf);
		if (name_is_excluded(delbuf, S_ISDIR(fp->mode), FILTER_ALL))
			continue;
		uint16_t flags = DEL_RECURSE;
		if (!(fp->mode & S_IWUSR) && !am_root
		    && fp->flags & FLAG_OWNED_BY_US)
			flags |= DEL_NO_UID_WRITE;
		if (delete_during == 2) {
			if (!remember_delete(fp, delbuf, flags))
				break;
		} else {
			delete_item(delbuf, fp->mode, flags);
		}
	}
	flist_free(dirlist);
}

void
do_delete_pass(void)
{
	char fbuf[MAXPATHLEN];

	if (dry_run > 1 || list_only || !cur_flist)
		return;
	for (int j = 0; j < cur_flist->used; j++) {
		struct file_entry *file = cur_flist->sorted_items[j];
		if (!file->basename[0] || !S_ISDIR(file->mode))
			continue;
		f_name(file, fbuf);
		if (!(file->flags & FLAG_CONTENT_DIR)) {
			change_local_filter_dir(fbuf, int(strlen(fbuf)),
			    F_DEPTH(file));
			continue;
		}
		if (DEBUG_GTE(DEL, 1) && file->flags & FLAG_TOP_DIR)
			rprintf(LOG_INFO, "deleting in %s\n", fbuf);
		struct stat st;
		if (dest_link_stat(fbuf, &st, keep_dirlinks) < 0
		    || !S_ISDIR(st.st_mode))
			continue;
		delete_in_dir(fbuf, file, st.st_dev);
	}
	delete_in_dir(nullptr, nullptr, 0);
	if (INFO_GTE(FLIST, 2) && !am_server)
		rprintf(LOG_INFO, "                    \r");
}

// ---- the delete-delay spool ------------------------------------------------

void
delete_delay_init(void)
{
	deldelay_buf = new_array(char, DELETE_DELAY_BUF_SIZE);
	if (!deldelay_buf)
		out_of_memory("delete-delay");
	deldelay_cnt = deldelay_pos = 0;
}

// The spool cannot go on: fall back to a delete-after pass (which redoes
// every deletion) unless incremental recursion makes that impossible.
static void
delete_delay_give_up(void)
{
	delete_during = 0;
	delete_after = !inc_recurse;
}

// Creates the spill file: a temporary name beside the destination (or in
// --temp-dir), unlinked at once.  It is made even in a dry run, which
// spools the deletions it reports like any other.
static bool
delete_delay_open(void)
{
	char fnametmp[MAXPATHLEN];
	if (get_tmpname(fnametmp, "deldelay", false)) {
		deldelay_fd = mkostemp(fnametmp, O_CLOEXEC);
		if (deldelay_fd >= 0) {
			fchmod(deldelay_fd, S_IRUSR | S_IWUSR);
			unlink(fnametmp);
			return true;
		}
	}
	rprintf(LOG_INFO, "NOTE: Unable to create delete-delay temp file%s.\n",
	    inc_recurse ? "" : " -- switching to --delete-after");
	delete_delay_give_up();
	return false;
}

static bool
flush_delete_delay(void)
{
	if (deldelay_fd < 0 && !delete_delay_open())
		return false;
	for (int done = 0; done < deldelay_cnt;) {
		ssize_t n = write(deldelay_fd, deldelay_buf + done,
		    size_t(deldelay_cnt - done));
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			if (n == 0)
				errno = ENOSPC;
			rsyserr(LOG_ERROR, errno,
			    "flush of delete-delay buffer");
			delete_delay_give_up();
			close(deldelay_fd);
			deldelay_fd = -1;
			return false;
		}
		done += int(n);
	}
	deldelay_cnt = 0;
	return true;
}

bool
remember_delete(struct file_entry *file, const char *path, uint16_t flags)
{
	char head[16];
	int hlen = snprintf(head, sizeof head, "%s%x ",
	    flags & DEL_NO_UID_WRITE ? "!" : "", unsigned(file->mode));
	size_t plen = strlen(path);
	size_t need = size_t(hlen) + plen + 1;
	if (need > size_t(DELETE_DELAY_BUF_SIZE - deldelay_cnt)
	    && !flush_delete_delay())
		return false;
	char *p = deldelay_buf + deldelay_cnt;
	memcpy(p, head, size_t(hlen));
	memcpy(p + hlen, path, plen + 1);
	deldelay_cnt += int(need);
	return true;
}

// The next spooled record: its path into buf (MAXPATHLEN), its flags
// into *flags_p; returns its mode, or -1 at the end or on bad data
// (reported).
static int
read_delay_line(char *buf, uint16_t *flags_p)
{
	char *end;
	for (;;) {
		end = static_cast<char *>(memchr(deldelay_buf + deldelay_pos,
		    '\0', size_t(deldelay_cnt - deldelay_pos)));
		if (end)
			break;
		int left = deldelay_cnt - deldelay_pos;
		if (deldelay_fd < 0) {
			if (left) {
				rprintf(LOG_ERROR, "ERROR: invalid data in "
				    "delete-delay file.\n");
			}
			return -1;
		}
		if (left == DELETE_DELAY_BUF_SIZE) {
			rprintf(LOG_ERROR,
			    "ERROR: invalid data in delete-delay file.\n");
			return -1;
		}
		memmove(deldelay_buf, deldelay_buf + deldelay_pos,
		    size_t(left));
		deldelay_cnt = left;
		deldelay_pos = 0;
		ssize_t n;
		do {
			n = read(deldelay_fd, deldelay_buf + left,
			    size_t(DELETE_DELAY_BUF_SIZE - left));
		} while (n < 0 && errno == EINTR);
		if (n == 0) {
			if (left) {
				rprintf(LOG_ERROR, "ERROR: unexpected EOF in "
				    "delete-delay file.\n");
			}
			return -1;
		}
		if (n < 0) {
			rsyserr(LOG_ERROR, errno, "reading delete-delay file");
			return -1;
		}
		deldelay_cnt += int(n);
	}

	char *bp = deldelay_buf + deldelay_pos;
	deldelay_pos = int(end - deldelay_buf) + 1;
	*flags_p = 0;
	if (*bp == '!') {
		bp++;
		*flags_p = DEL_NO_UID_WRITE;
	}
	unsigned mode = 0;
	auto [past, ec] = std::from_chars(bp, end, mode, 16);
	if (ec != std::errc() || past == bp || past == end || *past != ' '
	    || mode > 0xFFFF) {
		rprintf(LOG_ERROR,
		    "ERROR: invalid data in delete-delay file.\n");
		return -1;
	}
	size_t len = size_t(end - past); // the path and its NUL
	if (len > MAXPATHLEN) {
		rprintf(LOG_ERROR,
		    "ERROR: filename too long in delete-delay file.\n");
		return -1;
	}
	memcpy(buf, past + 1, len);
	return int(mode);
}

void
do_delayed_deletions(void)
{
	char path[MAXPATHLEN];
	if (!deldelay_buf)
		return;
	// A failed flush has switched to a delete-after pass (or, under
	// incremental recursion, given up).
	bool replay = deldelay_fd < 0 || !deldelay_cnt || flush_delete_delay();
	if (replay && deldelay_fd >= 0) {
		lseek(deldelay_fd, 0, SEEK_SET);
		deldelay_cnt = 0;
	}
	deldelay_pos = 0;
	int mode;
	uint16_t flags;
	while (replay && (mode = read_delay_line(path, &flags)) >= 0)
		delete_item(path, uint16_t(mode), flags | DEL_RECURSE);
	if (deldelay_fd >= 0)
		close(deldelay_fd);
	deldelay_fd = -1;
	free(deldelay_buf);
	deldelay_buf = nullptr;
	deldelay_cnt = deldelay_pos = 0;
}

void
report_delete_limit(void)
{
	if (max_delete < 0 || !skipped_deletes)
		return;
	rprintf(LOG_WARNING, "Deletions stopped due to --max-delete limit (%d "
	    "skipped)\n", skipped_deletes);
	io_error |= IOERR_DEL_LIMIT;
}
