// The generator: the walk of the file lists through the phases, and the
// per-entry decision of what each entry needs on the destination side.
//
// Every name from the list is reached through generate/dest_path.h, so a
// symlink this run created (or found) in place of a directory is never
// followed while statting, opening, creating or changing what lies below
// it.
#include "generate/generator.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "delta/checksum.h"
#include "delta/fileio.h"
#include "delta/receiver.h"
#include "delta/sums.h"
#include "filelist/flist.h"
#include "filter/exclude.h"
#include "generate/delete.h"
#include "generate/dest_path.h"
#include "generate/dulvo.h"
#include "generate/itemize.h"
#include "lib/permstring.h"
#include "lib/syscall.h"
#include "lib/util.h"
#include "opts/log.h"
#include "opts/options.h"
#include "startup/cleanup.h"
#include "startup/main.h"
#include "wire/io.h"

static constinit int phase = 0;
static constinit const char *solo_file = nullptr;
static constinit int dir_tweaking = 0;
static constinit int need_retouch_dir_times = 0;
static constinit int need_retouch_dir_perms = 0;
static constinit int loopchk_limit = 200;
static constinit int symlink_timeset_failed_flags = 0;
static constinit int implied_dirs_are_missing = 0;
static constinit int dflt_perms = 0;
static constinit int maybe_ATTRS_REPORT = 0;

// Entries below skip_dir are skipped (its creation failed); entries below
// dry_missing_dir do not exist in a dry run.
static constinit struct file_entry *skip_dir = nullptr;
static constinit struct file_entry *dry_missing_dir = nullptr;
static char last_parent_dir[MAXPATHLEN];

static constexpr int MIN_FILECNT_LOOKAHEAD = 1000;

static bool
is_device(mode_t mode)
{
	return S_ISCHR(mode) || S_ISBLK(mode);
}

static bool
is_special(mode_t mode)
{
	return S_ISSOCK(mode) || S_ISFIFO(mode);
}

static bool
is_active(const struct file_entry *f)
{
	return f->basename[0] != '\0';
}

// Whether file lies inside the subtree of the directory entry subtree.
static bool
is_below(struct file_entry *file, struct file_entry *subtree)
{
	return file != subtree && f_name_has_prefix(file, subtree);
}

// ---- removing what is in the way -------------------------------------------

// Removes the item at fname of the given mode so that an item of another
// type can take its place (del_for_flag says which); the contents of a
// non-empty directory go only with --delete or --force.  Returns 0, or
// -1 after delete_item has reported.
static int
remove_in_the_way(const char *fname, mode_t mode, int del_for_flag)
{
	char fbuf[MAXPATHLEN];
	uint16_t flags = static_cast<uint16_t>(del_for_flag);
	if (delete_mode || force_delete)
		flags |= DEL_RECURSE;
	// Our own read-only directory cannot be emptied as it is.
	struct stat st;
	if (S_ISDIR(mode) && !(mode & S_IWUSR) && !am_root
	    && dest_lstat(fname, &st) == 0 && st.st_uid == our_uid)
		flags |= DEL_NO_UID_WRITE;
	snprintf(fbuf, sizeof fbuf, "%s", fname);
	return delete_item(fbuf, static_cast<uint16_t>(mode), flags)
	    == delret::DR_SUCCESS ? 0 : -1;
}

// Creates the missing parent directories of fname (--relative without
// implied directories), one component at a time below the root.
static int
dest_make_path(const char *fname)
{
	char buf[MAXPATHLEN];
	snprintf(buf, sizeof buf, "%s", fname);
	for (char *p = buf; (p = strchr(p, '/')) != nullptr; p++) {
		*p = '\0';
		if (dest_mkdir(buf, ACCESSPERMS) < 0 && errno != EEXIST)
			return -1;
		*p = '/';
	}
	return 0;
}

// Creates a symlink or a device or special file at fname, atomically
// (under a temporary name, then renamed over) when something exists.
// Returns 1 created, 0 failed (reported).
static int
atomic_create(struct file_entry *file, const char *fname, const char *slnk,
    dev_t rdev, struct stat_x *sxp, int del_for_flag)
{
	char tmpname[MAXPATHLEN];
	bool dir_in_the_way = del_for_flag && S_ISDIR(sxp->st.st_mode);
	bool skip_atomic = !del_for_flag || dir_in_the_way || tmpdir
	    || !get_tmpname(tmpname, fname, true);

	if (del_for_flag && skip_atomic
	    && remove_in_the_way(fname, sxp->st.st_mode, del_for_flag) != 0)
		return 0;

	const char *create_name = skip_atomic ? fname : tmpname;
	if (slnk) {
		if (dest_symlink(slnk, create_name) < 0) {
			rsyserr(LOG_ERROR_XFER, errno,
			    "symlink %s -> \"%s\" failed",
			    full_fname(create_name), slnk);
			return 0;
		}
	} else if (am_root < 0) {
		// Fake-super: an empty 0600 file stands in.
		int fd = dry_run ? -2 : dest_open_write(create_name, 0600);
		if (fd == -1) {
			rsyserr(LOG_ERROR_XFER, errno, "mknod %s failed",
			    full_fname(create_name));
			return 0;
		}
		if (fd >= 0)
			close(fd);
	} else if (dest_mknod(create_name, file->mode, rdev) < 0) {
		rsyserr(LOG_ERROR_XFER, errno, "mknod %s failed",
		    full_fname(create_name));
		return 0;
	}

	if (!skip_atomic && dest_rename(tmpname, fname) < 0) {
		rsyserr(LOG_ERROR_XFER, errno, "rename %s -> \"%s\" failed",
		    full_fname(tmpname), full_fname(fname));
		dest_unlink(tmpname);
		return 0;
	}
	return 1;
}

// ---- the quick check and itemizing ------------------------------------------

int
unchanged_file(const char *fn, struct file_entry *file, const struct stat *st)
{
	if (st->st_size != F_LENGTH(file))
		return 0;
	if (always_checksum > 0 && S_ISREG(st->st_mode)) {
		// fn was just reached by dest_link_stat; only this process
		// changes directories of the tree.
		char sum[SUM_LENGTH];
		file_checksum(fn, st, sum);
		return memcmp(sum, F_SUM(file), checksum_len) == 0;
	}
	if (size_only > 0)
		return 1;
	if (ignore_times)
		return 0;
	return cmp_time(st->st_mtime, static_cast<time_t>(file->modtime)) == 0;
}

// The differences that itemize shows for an existing item.
static int32_t
itemize_differences(struct file_entry *file, const struct stat *st,
    int32_t iflags, const char *xname)
{
	int keep_time = !preserve_times ? 0
	    : S_ISDIR(file->mode) ? preserve_times & 2
	    : S_ISLNK(file->mode) ? preserve_times & 4 : 1;

	if (S_ISREG(file->mode) && F_LENGTH(file) != st->st_size)
		iflags |= ITEM_SHOW_SIZE;
	if (iflags & ITEM_LOCAL && file->flags & FLAG_TIME_FAILED) {
		iflags |= symlink_timeset_failed_flags;
	} else if (keep_time
	    ? cmp_time(static_cast<time_t>(file->modtime), st->st_mtime) != 0
	    : iflags & (ITEM_XFER | ITEM_LOCAL)
		&& !(iflags & ITEM_BASIS_MATCHED)
		&& (!(iflags & ITEM_ALTNAME_FOLLOWS) || (xname && *xname))) {
		iflags |= ITEM_SHOW_TIME;
	}
	if (!S_ISLNK(file->mode)) {
		if (preserve_perms) {
			if ((file->mode & 07777) != (st->st_mode & 07777))
				iflags |= ITEM_SHOW_PERMS;
		} else if (preserve_executability
		    && ((file->mode & 0111) == 0)
			!= ((st->st_mode & 0111) == 0)) {
			iflags |= ITEM_SHOW_PERMS;
		}
	}
	if (uid_ndx && am_root && preserve_uid
	    && static_cast<uid_t>(F_OWNER(file)) != st->st_uid)
		iflags |= ITEM_SHOW_OWNER;
	if (gid_ndx && preserve_gid && !(file->flags & FLAG_SKIP_GROUP)
	    && static_cast<gid_t>(F_GROUP(file)) != st->st_gid)
		iflags |= ITEM_SHOW_GROUP;
	return iflags;
}

int
itemize(const char *fnamecmp, struct file_entry *file, int ndx, int statret,
    struct stat_x *sxp, int32_t iflags, unsigned char fnamecmp_type,
    const char *xname)
{
	(void)fnamecmp;
	if (statret >= 0)
		iflags = itemize_differences(file, &sxp->st, iflags, xname);
	else
		iflags |= ITEM_NEW;
	iflags &= 0xffff;

	bool worth = iflags & ITEM_SIGNIFICANT_MASK || INFO_GTE(NAME, 2)
	    || stdout_format_has_i > 1 || (xname && *xname);
	if (!worth || read_batch)
		return iflags;
	if (protocol_version >= 29) {
		if (ndx >= 0)
			write_ndx(sock_f_out, ndx);
		write_shortint(sock_f_out, static_cast<uint16_t>(iflags));
		if (iflags & ITEM_BASIS_FOLLOWS)
			write_byte(sock_f_out, fnamecmp_type);
		if (iflags & ITEM_ALTNAME_FOLLOWS)
			write_vstring(sock_f_out, xname, int(strlen(xname)));
	} else if (ndx >= 0) {
		log_item(logfile_format_has_i ? LOG_INFO : LOG_CLIENT_ONLY,
		    file, iflags, xname);
	}
	return iflags;
}

void
list_file_entry(struct file_entry *f)
{
	char permbuf[PERMSTRING_SIZE];
	int colwidth = human_readable ? 14 : 11;

	if (!is_active(f))
		return;
	permstring(permbuf, f->mode);
	int64_t len = F_LENGTH(f);
	time_t t = static_cast<time_t>(f->modtime);
	char *name = f_name(f, nullptr);

	if (preserve_links && S_ISLNK(f->mode)) {
		rprintf(LOG_INFO, "%s %*s %s %s -> %s\n", permbuf, colwidth,
		    human_num(len), timestring(t), name, F_SYMLINK(f));
	} else if (!f->mode) {
		rprintf(LOG_INFO, "%-*s %s\n", colwidth + 31, "*missing", name);
	} else {
		rprintf(LOG_INFO, "%s %*s %s %s\n", permbuf, colwidth,
		    human_num(len), timestring(t), name);
	}
}

// ---- the per-entry decision -------------------------------------------------

// What one call of recv_generator knows; kept in one place so that the
// per-kind steps below share it.
struct gen_item {
	char *fname;
	struct file_entry *file;
	int ndx;
	int itemizing;
	enum logcode code;
	int f_out;
	int is_dir;     // 0 no; 1 handled in full; -1 early creation only
	int statret;    // 0 exists, -1 missing
	int stat_errno;
	struct stat_x sx;
	int del_opts;
};

// Reports a file the sender may delete (--remove-source-files).
static void
report_success(struct gen_item *g)
{
	if (!dry_run)
		send_msg_int(MSG_SUCCESS, g->ndx);
}

// The destination's state for the entry.  Returns false when the entry
// is done with.
static bool
stat_destination(struct gen_item *g)
{
	struct file_entry *file = g->file;
	if (dry_run > 1
	    || (dry_missing_dir && is_below(file, dry_missing_dir))) {
		last_parent_dir[0] = '\0';
		g->statret = -1;
		g->stat_errno = ENOENT;
		return true;
	}
	const char *dn = file->dirname ? file->dirname : ".";
	if (strcmp(dn, last_parent_dir) != 0) {
		if (relative_paths && !implied_dirs && file->dirname) {
			struct stat st;
			if (dest_lstat(dn, &st) != 0) {
				if (dry_run) {
					g->statret = -1;
					g->stat_errno = ENOENT;
					return true;
				}
				if (dest_make_path(g->fname) < 0) {
					rsyserr(LOG_ERROR_XFER, errno,
					    "recv_generator: mkdir %s failed",
					    full_fname(dn));
				}
			}
		}
		snprintf(last_parent_dir, sizeof last_parent_dir, "%s", dn);
		if (!preserve_perms)
			dflt_perms = ACCESSPERMS & ~orig_umask;
	}
	g->statret = dest_link_stat(g->fname, &g->sx.st,
	    keep_dirlinks && g->is_dir);
	g->stat_errno = errno;
	return true;
}

// Skips the contents of a directory that could not be made.
static void
skip_dir_contents(struct gen_item *g)
{
	rprintf(LOG_ERROR,
	    "*** Skipping any contents from this failed directory ***\n");
	skip_dir = g->file;
	g->file->flags |= FLAG_MISSING_DIR;
}

// A directory is in place.  Under incremental recursion its device is
// kept for its own list's deletions (--one-file-system); otherwise, with
// --delete-during, its extraneous items go now, in the normal pass.
static void
dir_deletions(struct gen_item *g, int real_ret, const struct stat_x *real_sx)
{
	struct file_entry *file = g->file;
	dev_t dev = real_ret == 0 ? real_sx->st.st_dev : filesystem_dev;
	if (inc_recurse) {
		if (one_file_system)
			F_SET_DIR_DEV(file, static_cast<int64_t>(dev));
		return;
	}
	if (!delete_during || g->f_out == -1 || phase
	    || file->flags & FLAG_MISSING_DIR)
		return;
	if (file->flags & FLAG_CONTENT_DIR)
		delete_in_dir(g->fname, file, dev);
	else
		change_local_filter_dir(g->fname, int(strlen(g->fname)),
		    F_DEPTH(file));
}

static void
gen_directory(struct gen_item *g)
{
	struct file_entry *file = g->file;
	mode_t added_perms = am_root < 0 ? S_IRWXU : 0;

	if (g->is_dir < 0) {
		// Made early so that the parent's time can be set at once;
		// the full handling comes with the directory's own list.
		if (!(preserve_times & 2))
			return;
		if (g->statret == 0 && !S_ISDIR(g->sx.st.st_mode)) {
			if (remove_in_the_way(g->fname, g->sx.st.st_mode,
			    DEL_FOR_DIR) != 0)
				return;
			g->statret = -1;
		}
		if (g->statret != 0 && dest_mkdir(g->fname,
		    (file->mode | added_perms) & 0700) == 0)
			file->flags |= FLAG_DIR_CREATED;
		return;
	}

	if (g->statret == 0 && !S_ISDIR(g->sx.st.st_mode)) {
		if (remove_in_the_way(g->fname, g->sx.st.st_mode, DEL_FOR_DIR)
		    != 0) {
			skip_dir_contents(g);
			return;
		}
		g->statret = -1;
	}
	if (dry_run && g->statret != 0) {
		if (!dry_missing_dir)
			dry_missing_dir = file;
		file->flags |= FLAG_MISSING_DIR;
	}
	int real_ret = g->statret;
	struct stat_x real_sx = g->sx;
	if (file->flags & FLAG_DIR_CREATED)
		g->statret = -1;
	if (!preserve_perms) {
		file->mode = dest_mode(file->mode, g->sx.st.st_mode, dflt_perms,
		    g->statret == 0);
	}
	if (g->itemizing && g->f_out != -1) {
		itemize(g->fname, file, g->ndx, g->statret, &g->sx,
		    g->statret ? ITEM_LOCAL : 0, 0, nullptr);
	}
	if (real_ret != 0 && dest_mkdir(g->fname, file->mode | added_perms) < 0
	    && errno != EEXIST) {
		if (!relative_paths || errno != ENOENT
		    || dest_make_path(g->fname) < 0
		    || (dest_mkdir(g->fname, file->mode | added_perms) < 0
			&& errno != EEXIST)) {
			rsyserr(LOG_ERROR_XFER, errno,
			    "recv_generator: mkdir %s failed",
			    full_fname(g->fname));
			skip_dir_contents(g);
			return;
		}
	}

	if (set_file_attrs(g->fname, file, real_ret ? nullptr : &real_sx,
	    nullptr, 0) && INFO_GTE(NAME, 1) && g->code != LOG_NONE
	    && g->f_out != -1)
		rprintf(g->code, "%s/\n", g->fname);

	// A directory we may not enter or write is opened up meanwhile;
	// touch_up_dirs puts its mode back.
	if (!am_root && (file->mode & S_IRWXU) != S_IRWXU && dir_tweaking) {
		mode_t mode = file->mode | S_IRWXU;
		if (dest_chmod(g->fname, mode) < 0) {
			rsyserr(LOG_ERROR_XFER, errno,
			    "failed to modify permissions on %s",
			    full_fname(g->fname));
		}
		need_retouch_dir_perms = 1;
	}
	dir_deletions(g, real_ret, &real_sx);
}

static void
gen_symlink(struct gen_item *g)
{
	struct file_entry *file = g->file;
	const char *sl = F_SYMLINK(file);

	if (safe_symlinks && unsafe_symlink(sl, g->fname)) {
		if (INFO_GTE(NAME, 1)) {
			char fbuf[MAXPATHLEN];
			const char *shown = solo_file ? f_name(file, fbuf)
			    : g->fname;
			rprintf(LOG_INFO, "ignoring unsafe symlink \"%s\" -> "
			    "\"%s\"\n", shown, sl);
		}
		return;
	}
	if (g->statret == 0 && S_ISLNK(g->sx.st.st_mode)) {
		char lnk[MAXPATHLEN];
		int len = dest_readlink(g->fname, lnk, sizeof lnk);
		if (len >= 0 && strcmp(lnk, sl) == 0) {
			set_file_attrs(g->fname, file, &g->sx, nullptr,
			    maybe_ATTRS_REPORT);
			if (g->itemizing)
				itemize(g->fname, file, g->ndx, 0, &g->sx, 0, 0,
				    nullptr);
			if (remove_source_files == 1)
				report_success(g);
			return;
		}
	}
	if (!atomic_create(file, g->fname, sl, 0, &g->sx,
	    g->statret == 0 ? DEL_FOR_SYMLINK : 0))
		return;
	set_file_attrs(g->fname, file, nullptr, nullptr, 0);
	if (g->itemizing) {
		int statret = g->statret == 0 && !S_ISLNK(g->sx.st.st_mode)
		    ? -1 : g->statret;
		itemize(g->fname, file, g->ndx, statret, &g->sx,
		    ITEM_LOCAL | ITEM_SHOW_CHANGE, 0, nullptr);
	}
	if (g->code != LOG_NONE && INFO_GTE(NAME, 1))
		rprintf(g->code, "%s -> %s\n", g->fname, sl);
	if (remove_source_files)
		report_success(g);
}

static void
gen_device(struct gen_item *g)
{
	struct file_entry *file = g->file;
	dev_t rdev = 0;
	int del_for_flag = DEL_FOR_SPECIAL;
	if (is_device(file->mode)) {
		rdev = makedev(F_RDEV_MAJOR(file), F_RDEV_MINOR(file));
		del_for_flag = DEL_FOR_DEVICE;
	}
	bool exists = g->statret == 0;
	if (exists) {
		mode_t m = g->sx.st.st_mode;
		bool same_class = is_device(file->mode) ? is_device(m)
		    : is_special(m);
		if (same_class && (m & S_IFMT) == (file->mode & S_IFMT)
		    && (is_special(m) || g->sx.st.st_rdev == rdev)) {
			set_file_attrs(g->fname, file, &g->sx, nullptr,
			    maybe_ATTRS_REPORT);
			if (g->itemizing)
				itemize(g->fname, file, g->ndx, 0, &g->sx, 0, 0,
				    nullptr);
			if (remove_source_files == 1)
				report_success(g);
			return;
		}
	}
	if (DEBUG_GTE(GENR, 1)) {
		rprintf(LOG_INFO, "mknod(%s, 0%o, [%ld,%ld])\n", g->fname,
		    static_cast<int>(file->mode),
		    static_cast<long>(major(rdev)),
		    static_cast<long>(minor(rdev)));
	}
	if (!atomic_create(file, g->fname, nullptr, rdev, &g->sx,
	    exists ? del_for_flag : 0))
		return;
	set_file_attrs(g->fname, file, nullptr, nullptr, 0);
	if (g->itemizing) {
		itemize(g->fname, file, g->ndx, g->statret, &g->sx,
		    ITEM_LOCAL | ITEM_SHOW_CHANGE, 0, nullptr);
	}
	if (g->code != LOG_NONE && INFO_GTE(NAME, 1))
		rprintf(g->code, "%s\n", g->fname);
	if (remove_source_files == 1)
		report_success(g);
}

// Asks the sender for the file: index, item flags, then the signature of
// the basis open on fd (-1 none).
static void
request_file(struct gen_item *g, const char *fnamecmp,
    unsigned char fnamecmp_type, int fd, const struct stat *basis_st,
    int real_ret, struct stat_x *real_sx)
{
	struct file_entry *file = g->file;

	if (remove_source_files && !delay_updates && !phase && !dry_run)
		increment_active_files(g->ndx, g->itemizing, g->code);
	if (inc_recurse && (!dry_run || write_batch < 0))
		cur_flist->active_count++;
	write_ndx(g->f_out, g->ndx);
	if (g->itemizing) {
		int32_t iflags = ITEM_XFER;
		if (always_checksum > 0)
			iflags |= ITEM_SHOW_CHANGE;
		if (fnamecmp_type != BASIS_DEST)
			iflags |= ITEM_BASIS_FOLLOWS;
		itemize(fnamecmp, file, -1, real_ret, real_sx, iflags,
		    fnamecmp_type, nullptr);
	}
	if (!do_xfers || read_batch) {
		if (fd != -1)
			close(fd);
		return;
	}
	if (fd == -1 || whole_file) {
		write_sum_head(g->f_out, nullptr);
	} else if (basis_st->st_size <= 0) {
		write_sum_head(g->f_out, nullptr);
	} else if (generate_and_send_sums(fd, basis_st->st_size, g->f_out, -1)
	    < 0) {
		rprintf(LOG_WARNING, "WARNING: file is too large for checksum "
		    "sending: %s\n", fnamecmp);
		write_sum_head(g->f_out, nullptr);
	}
	if (fd != -1)
		close(fd);
}

static void
gen_regular(struct gen_item *g)
{
	struct file_entry *file = g->file;
	const char *fnamecmp = g->fname;
	unsigned char fnamecmp_type = BASIS_DEST;

	if (max_size >= 0 && F_LENGTH(file) > max_size) {
		if (INFO_GTE(SKIP, 1))
			rprintf(LOG_INFO, "%s is over max-size\n", g->fname);
		return;
	}
	if (min_size >= 0 && F_LENGTH(file) < min_size) {
		if (INFO_GTE(SKIP, 1))
			rprintf(LOG_INFO, "%s is under min-size\n", g->fname);
		return;
	}
	if (update_only > 0 && g->statret == 0
	    && cmp_time(g->sx.st.st_mtime, static_cast<time_t>(file->modtime))
		> 0) {
		if (INFO_GTE(SKIP, 1))
			rprintf(LOG_INFO, "%s is newer\n", g->fname);
		return;
	}
	if (g->statret == 0 && !S_ISREG(g->sx.st.st_mode)) {
		if (remove_in_the_way(g->fname, g->sx.st.st_mode, DEL_FOR_FILE)
		    != 0)
			return;
		g->statret = -1;
		g->stat_errno = ENOENT;
	}

	int real_ret = g->statret;
	struct stat_x real_sx = g->sx;

	// A partial file from an interrupted run is the better basis.
	const char *partialptr = nullptr;
	struct stat partial_st;
	if (partial_dir && (partialptr = partial_dir_fname(g->fname)) != nullptr
	    && dest_lstat(partialptr, &partial_st) == 0
	    && S_ISREG(partial_st.st_mode)) {
		if (g->statret != 0)
			goto prepare_to_open;
	} else {
		partialptr = nullptr;
	}

	if (g->statret != 0) {
		if (g->stat_errno == ENOENT) {
			request_file(g, fnamecmp, fnamecmp_type, -1, nullptr,
			    real_ret, &real_sx);
			return;
		}
		rsyserr(LOG_ERROR_XFER, g->stat_errno,
		    "recv_generator: failed to stat %s", full_fname(g->fname));
		return;
	}

	if (unchanged_file(fnamecmp, file, &g->sx.st)) {
		if (partialptr) {
			dest_unlink(partialptr);
			handle_partial_dir(partialptr, PDIR_DELETE);
		}
		set_file_attrs(g->fname, file, &g->sx, nullptr,
		    maybe_ATTRS_REPORT);
		if (g->itemizing)
			itemize(fnamecmp, file, g->ndx, g->statret, &g->sx, 0,
			    0, nullptr);
		if (remove_source_files == 1)
			report_success(g);
		return;
	}
	if (append_mode > 0 && g->sx.st.st_size >= F_LENGTH(file))
		return;

prepare_to_open:
	if (partialptr) {
		g->sx.st = partial_st;
		fnamecmp = partialptr;
		fnamecmp_type = BASIS_PARTIAL;
		g->statret = 0;
	}
	if (!do_xfers || read_batch || whole_file) {
		request_file(g, fnamecmp, fnamecmp_type, -1, nullptr, real_ret,
		    &real_sx);
		return;
	}
	int fd = dest_open_read(fnamecmp);
	if (fd == -1) {
		rsyserr(LOG_ERROR, errno, "failed to open %s, continuing",
		    full_fname(fnamecmp));
		request_file(g, fnamecmp, fnamecmp_type, -1, nullptr, real_ret,
		    &real_sx);
		return;
	}
	if (DEBUG_GTE(DELTASUM, 3)) {
		rprintf(LOG_INFO, "gen mapped %s of size %s\n", fnamecmp,
		    big_num(g->sx.st.st_size));
	}
	if (DEBUG_GTE(DELTASUM, 2))
		rprintf(LOG_INFO, "generating and sending sums for %d\n",
		    g->ndx);
	request_file(g, fnamecmp, fnamecmp_type, fd, &g->sx.st, real_ret,
	    &real_sx);
}

// A missing source argument (--delete-missing-args): what stands at its
// name goes, unless the user's rules protect it.
static void
delete_missing_arg(struct gen_item *g)
{
	mode_t mode = g->sx.st.st_mode;
	if (name_is_excluded(g->fname, S_ISDIR(mode), FILTER_ALL))
		return;
	char fbuf[MAXPATHLEN];
	uint16_t flags = delete_mode || force_delete ? DEL_RECURSE : 0;
	if (!am_root && g->sx.st.st_uid == our_uid && !(mode & S_IWUSR))
		flags |= DEL_NO_UID_WRITE;
	snprintf(fbuf, sizeof fbuf, "%s", g->fname);
	delete_item(fbuf, static_cast<uint16_t>(mode), flags);
}

// The part of the decision every entry goes through.  Returns false when
// the entry is done with.
static bool
gen_preamble(struct gen_item *g)
{
	struct file_entry *file = g->file;

	if (list_only) {
		if (g->is_dir < 0
		    || (!implied_dirs && file->flags & FLAG_IMPLIED_DIR))
			return false;
		list_file_entry(file);
		return false;
	}
	if (skip_dir) {
		if (is_below(file, skip_dir)) {
			if (g->is_dir)
				file->flags |= FLAG_MISSING_DIR;
			return false;
		}
		skip_dir = nullptr;
	}
	if (!dest_name_is_safe(g->fname)) {
		// The list must never lead out of the destination.
		rprintf(LOG_ERROR_XFER, "ERROR: refusing unsafe name %s\n",
		    full_fname(g->fname));
		if (g->is_dir > 0)
			skip_dir_contents(g);
		return false;
	}
	if (daemon_filter_list.head && strcmp(g->fname, ".") != 0
	    && check_filter(&daemon_filter_list, LOG_FILE_ONLY, g->fname,
		g->is_dir != 0) < 0) {
		if (g->is_dir < 0)
			return false;
		rprintf(LOG_ERROR_XFER, "ERROR: daemon refused to receive %s "
		    "\"%s\"\n", g->is_dir ? "directory" : "file", g->fname);
		if (g->is_dir)
			skip_dir_contents(g);
		return false;
	}
	if (!stat_destination(g))
		return false;
	if (!file->mode) {
		// A missing source argument: only --delete-missing-args sends
		// one, to have the destination's item removed.
		if (missing_args == 2 && g->statret == 0)
			delete_missing_arg(g);
		return false;
	}
	if (ignore_non_existing > 0 && g->statret == -1
	    && g->stat_errno == ENOENT) {
		if (g->is_dir) {
			if (g->is_dir < 0)
				return false;
			skip_dir = file;
			file->flags |= FLAG_MISSING_DIR;
		}
		if (INFO_GTE(SKIP, 1)) {
			rprintf(LOG_INFO, "not creating new %s \"%s\"\n",
			    g->is_dir ? "directory" : "file", g->fname);
		}
		return false;
	}
	if (ignore_existing > 0 && g->statret == 0
	    && (!g->is_dir || !S_ISDIR(g->sx.st.st_mode))) {
		if (INFO_GTE(SKIP, 1) && g->is_dir >= 0)
			rprintf(LOG_INFO, "%s exists\n", g->fname);
		return false;
	}
	return true;
}

void
recv_generator(char *fname, struct file_entry *file, int ndx, int itemizing,
    enum logcode code, int f_out)
{
	struct gen_item g = {};
	g.fname = fname;
	g.file = file;
	g.ndx = ndx;
	g.itemizing = itemizing;
	g.code = code;
	g.f_out = f_out;
	init_stat_x(&g.sx);

	if (S_ISDIR(file->mode)) {
		if (!implied_dirs && file->flags & FLAG_IMPLIED_DIR)
			g.is_dir = 0;
		else if (inc_recurse && cur_flist
		    && ndx != cur_flist->ndx_start - 1)
			g.is_dir = -1;
		else
			g.is_dir = 1;
	}
	if (DEBUG_GTE(GENR, 1))
		rprintf(LOG_INFO, "recv_generator(%s,%d)\n", fname, ndx);

	if (!gen_preamble(&g))
		return;

	if (g.is_dir) {
		gen_directory(&g);
		return;
	}
	if (S_ISDIR(file->mode))
		return; // an implied directory while those are off
	if (!preserve_perms) {
		bool exists = g.statret == 0 && !S_ISDIR(g.sx.st.st_mode);
		file->mode = dest_mode(file->mode, g.sx.st.st_mode, dflt_perms,
		    exists);
	}
	if (preserve_links && S_ISLNK(file->mode)) {
		gen_symlink(&g);
		return;
	}
	if ((am_root && preserve_devices && is_device(file->mode))
	    || (preserve_specials && is_special(file->mode))) {
		gen_device(&g);
		return;
	}
	if (!S_ISREG(file->mode)) {
		char fbuf[MAXPATHLEN];
		const char *shown = solo_file ? f_name(file, fbuf) : fname;
		rprintf(LOG_INFO, "skipping non-regular file \"%s\"\n", shown);
		return;
	}
	gen_regular(&g);
}

// ---- finished files and directories -----------------------------------------

// Asks once more for a file that failed verification, with settings that
// neither skip it nor back it up twice.
static void
redo_file(int ndx, int itemizing, enum logcode code)
{
	int64_t save_max_size = max_size, save_min_size = min_size;
	char fbuf[MAXPATHLEN];

	csum_length = SUM_LENGTH;
	max_size = min_size = -1;
	ignore_existing = -ignore_existing;
	ignore_non_existing = -ignore_non_existing;
	update_only = -update_only;
	always_checksum = -always_checksum;
	size_only = -size_only;
	append_mode = -append_mode;
	make_backups = -make_backups;
	ignore_times++;

	struct file_list *save_flist = cur_flist;
	cur_flist = flist_for_ndx(ndx, "check_for_finished_files.1");
	struct file_entry *file = cur_flist->items[ndx - cur_flist->ndx_start];
	if (solo_file)
		snprintf(fbuf, sizeof fbuf, "%s", solo_file);
	else
		f_name(file, fbuf);
	recv_generator(fbuf, file, ndx, itemizing, code, sock_f_out);
	cur_flist->redo_count--;
	cur_flist = save_flist;

	csum_length = SHORT_SUM_LENGTH;
	max_size = save_max_size;
	min_size = save_min_size;
	ignore_existing = -ignore_existing;
	ignore_non_existing = -ignore_non_existing;
	update_only = -update_only;
	always_checksum = -always_checksum;
	size_only = -size_only;
	append_mode = -append_mode;
	make_backups = -make_backups;
	ignore_times--;
}

// The oldest list is done when nothing of it is in flight: acknowledge
// and free it.  Returns false when it is not (or is the current one).
static bool
finish_oldest_list(void)
{
	struct file_list *flist = first_flist;
	if (!flist || flist == cur_flist || flist->active_count
	    || flist->redo_count)
		return false;
	write_ndx(sock_f_out, NDX_DONE);
	if (!read_batch && !flist_eof) {
		int old_total = 0;
		for (struct file_list *f = flist->next; f; f = f->next)
			old_total += f->used;
		maybe_flush_socket(file_total - file_old_total - old_total
		    < MIN_FILECNT_LOOKAHEAD / 2);
	}
	if (delete_during != 2 && dir_tweaking && flist->parent_dir_ndx >= 0)
		touch_up_dirs(dir_flist, flist->parent_dir_ndx);
	flist_free(flist);
	return true;
}

void
check_for_finished_files(int itemizing, enum logcode code, int check_redo)
{
	for (;;) {
		// Hard-link groups are refused at start-up until their
		// module exists, so no group ever finishes here.
		int ndx;
		if (check_redo && (ndx = get_redo_num()) != -1) {
			redo_file(ndx, itemizing, code);
			continue;
		}
		if (inc_recurse && finish_oldest_list())
			continue;
		return;
	}
}

void
touch_up_dirs(struct file_list *flist, int ndx)
{
	static constinit int counter = 0;
	if (!flist)
		return;
	int start = ndx < 0 ? 0 : ndx, end = ndx < 0 ? flist->used - 1 : ndx;

	for (int i = start; i <= end; i++, counter++) {
		struct file_entry *file = flist->items[i];
		if (!is_active(file) || !S_ISDIR(file->mode)
		    || (!implied_dirs && file->flags & FLAG_IMPLIED_DIR))
			continue;
		if (DEBUG_GTE(TIME, 2)) {
			const char *n = f_name(file, nullptr);
			rprintf(LOG_INFO, "touch_up_dirs: %s (%d)\n",
			    n ? n : "<NULL>", i);
		}
		bool fix_dir_perms = !am_root && !(file->mode & S_IWUSR);
		if (file->flags & FLAG_MISSING_DIR
		    || !(need_retouch_dir_times || fix_dir_perms))
			continue;
		char *fname = f_name(file, nullptr);
		if (!fname)
			continue;
		if (fix_dir_perms)
			dest_chmod(fname, file->mode);
		if (need_retouch_dir_times) {
			struct stat st;
			if (dest_link_stat(fname, &st, 0) == 0
			    && time_differs(file, &st)) {
				uint32_t nsec = file->flags & FLAG_MOD_NSEC
				    ? F_MTIME_NSEC(file) : 0;
				dest_set_modtime(fname, file->modtime, nsec,
				    file->mode);
			}
		}
		if (counter >= loopchk_limit) {
			if (allowed_lull)
				maybe_send_keepalive(time(nullptr),
				    MSK_ALLOW_FLUSH);
			else
				maybe_flush_socket(0);
			counter = 0;
		}
	}
}

// ---- the walk ---------------------------------------------------------------

static void
choose_itemizing(int *itemizing, enum logcode *code)
{
	if (protocol_version >= 29) {
		*itemizing = 1;
		maybe_ATTRS_REPORT = stdout_format_has_i ? 0 : ATTRS_REPORT;
		*code = logfile_format_has_i ? LOG_NONE : LOG_FILE_ONLY;
	} else if (am_daemon) {
		*itemizing = logfile_format_has_i && do_xfers;
		maybe_ATTRS_REPORT = ATTRS_REPORT;
		*code = *itemizing || dry_run ? LOG_CLIENT_ONLY : LOG_INFO;
	} else if (!am_server) {
		*itemizing = stdout_format_has_i;
		maybe_ATTRS_REPORT = stdout_format_has_i ? 0 : ATTRS_REPORT;
		*code = *itemizing ? LOG_NONE : LOG_INFO;
	} else {
		*itemizing = 0;
		maybe_ATTRS_REPORT = ATTRS_REPORT;
		*code = LOG_INFO;
	}
}

// --delete-during under incremental recursion: the directory whose list
// is next has its extraneous items deleted, or (when its contents are not
// transferred) only becomes the directory of the per-directory rules.
static void
dir_list_deletions(char *fbuf, struct file_entry *fp)
{
	if (!delete_during || dry_run > 1 || list_only
	    || fp->flags & FLAG_MISSING_DIR)
		return;
	if (fp->flags & FLAG_CONTENT_DIR) {
		dev_t dev = one_file_system ? static_cast<dev_t>(F_DIR_DEV(fp))
		    : 0;
		delete_in_dir(fbuf, fp, dev);
	} else {
		change_local_filter_dir(fbuf, int(strlen(fbuf)), F_DEPTH(fp));
	}
}

// One list of the normal pass.
static void
generate_list(int f_out, int itemizing, enum logcode code, int *next_loopchk)
{
	char fbuf[MAXPATHLEN];

	if (inc_recurse && cur_flist->parent_dir_ndx >= 0) {
		// The directory itself first, in full, then its contents.
		struct file_entry *fp =
		    dir_flist->items[cur_flist->parent_dir_ndx];
		f_name(fp, fbuf);
		recv_generator(fbuf, fp, cur_flist->ndx_start - 1, itemizing,
		    code, f_out);
		dir_list_deletions(fbuf, fp);
	}
	for (int i = cur_flist->low; i <= cur_flist->high; i++) {
		struct file_entry *file = cur_flist->sorted_items[i];
		if (!is_active(file))
			continue;
		int ndx = unsort_ndx ? F_UNSORTED_POS(file)
		    : i + cur_flist->ndx_start;
		if (solo_file)
			snprintf(fbuf, sizeof fbuf, "%s", solo_file);
		else
			f_name(file, fbuf);
		recv_generator(fbuf, file, ndx, itemizing, code, f_out);
		check_for_finished_files(itemizing, code, 0);
		if (i + cur_flist->ndx_start >= *next_loopchk) {
			if (allowed_lull)
				maybe_send_keepalive(time(nullptr),
				    MSK_ALLOW_FLUSH);
			else
				maybe_flush_socket(0);
			*next_loopchk += loopchk_limit;
		}
	}
}

// Whether the sending side wants the deletion counts: for the summary of
// --stats (info STATS 2, which reads them) as well as at info DEL 2.
static bool
want_del_stats(void)
{
	return INFO_GTE(DEL, 2) || INFO_GTE(STATS, 2);
}

// Waits until the receiver has reported at least want phase ends.
static void
wait_for_phase(int want, int itemizing, enum logcode code, int check_redo)
{
	for (;;) {
		check_for_finished_files(itemizing, code, check_redo);
		if (msgdone_cnt >= want)
			return;
		wait_for_receiver();
	}
}

void
generate_files(int f_out, const char *local_name)
{
	int itemizing;
	enum logcode code;
	int next_loopchk = 0;
	short save_info_flist = info_levels[INFO_FLIST];
	short save_info_progress = info_levels[INFO_PROGRESS];
	bool late_deletions = delete_after || delete_during == 2;

	info_levels[INFO_FLIST] = info_levels[INFO_PROGRESS] = 0;
	choose_itemizing(&itemizing, &code);
	solo_file = local_name;
	dir_tweaking = !(list_only || solo_file || dry_run);
	need_retouch_dir_times = preserve_times & 2;
	loopchk_limit = allowed_lull ? allowed_lull * 5 : 200;
	symlink_timeset_failed_flags = ITEM_SHOW_TIME
	    | (protocol_version >= 30 || !am_server ? ITEM_SHOW_TIME_FAIL : 0);
	implied_dirs_are_missing = relative_paths && !implied_dirs
	    && protocol_version < 30;
	if (DEBUG_GTE(GENR, 1))
		rprintf(LOG_INFO, "generator starting pid=%d\n", (int)getpid());
	if (delete_before && !solo_file && cur_flist && cur_flist->used > 0)
		do_delete_pass();
	if (delete_during == 2)
		delete_delay_init();

	if (append_mode > 0 || whole_file < 0)
		whole_file = 0;
	if (DEBUG_GTE(FLIST, 1)) {
		rprintf(LOG_INFO, "delta-transmission %s\n", whole_file
		    ? "disabled for local transfer or --whole-file"
		    : "enabled");
	}
	dflt_perms = ACCESSPERMS & ~orig_umask;

	do {
		generate_list(f_out, itemizing, code, &next_loopchk);
		if (!inc_recurse) {
			write_ndx(f_out, NDX_DONE);
			break;
		}
		for (;;) {
			check_for_finished_files(itemizing, code, 1);
			if (cur_flist->next || flist_eof)
				break;
			wait_for_receiver();
		}
	} while ((cur_flist = cur_flist->next) != nullptr);
	if (delete_during)
		delete_in_dir(nullptr, nullptr, 0);

	phase++;
	if (DEBUG_GTE(GENR, 1))
		rprintf(LOG_INFO, "generate_files phase=%d\n", phase);
	wait_for_phase(1, itemizing, code, 1);

	phase++;
	if (DEBUG_GTE(GENR, 1))
		rprintf(LOG_INFO, "generate_files phase=%d\n", phase);
	write_ndx(f_out, NDX_DONE);
	if (protocol_version >= 29 && !delay_updates)
		write_ndx(f_out, NDX_DONE);
	if (protocol_version >= 31 && !late_deletions) {
		if ((want_del_stats() && delete_mode) || read_batch)
			write_del_stats(f_out);
		if (!delay_updates)
			write_ndx(f_out, NDX_DONE);
	}
	wait_for_phase(2, itemizing, code, 0);

	if (protocol_version >= 29) {
		phase++;
		if (DEBUG_GTE(GENR, 1))
			rprintf(LOG_INFO, "generate_files phase=%d\n", phase);
		if (delay_updates) {
			write_ndx(f_out, NDX_DONE);
			if (protocol_version >= 31 && !late_deletions)
				write_ndx(f_out, NDX_DONE);
		}
		while (msgdone_cnt == 2)
			wait_for_receiver();
	}

	info_levels[INFO_FLIST] = save_info_flist;
	info_levels[INFO_PROGRESS] = save_info_progress;
	if (delete_during == 2)
		do_delayed_deletions();
	if (delete_after && !solo_file && file_total > 0)
		do_delete_pass();
	report_delete_limit();

	if (protocol_version >= 31) {
		if (late_deletions) {
			if (want_del_stats() || read_batch)
				write_del_stats(f_out);
			write_ndx(f_out, NDX_DONE);
		}
		while (msgdone_cnt == 3)
			wait_for_receiver();
	}

	struct file_list *dirs = dir_flist ? dir_flist : first_flist;
	if ((need_retouch_dir_perms || need_retouch_dir_times) && dir_tweaking
	    && (!inc_recurse || delete_during == 2))
		touch_up_dirs(dirs, -1);
	if (DEBUG_GTE(GENR, 1))
		rprintf(LOG_INFO, "generate_files finished\n");
}
