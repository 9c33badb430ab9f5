// The generator: the walk of the file lists through the phases, and the
// per-entry decision of what each entry needs on the destination side.
//
// Every name from the list is reached through generate/dest_path.h, so a
// symlink this run created (or found) in place of a directory is never
// followed while statting, opening, creating or changing what lies below
// it.
#include "generate/generator.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "delta/checksum.h"
#include "delta/fileio.h"
#include "delta/receiver.h"
#include "delta/redo.h"
#include "delta/sums.h"
#include "filelist/acls.h"
#include "filelist/flist.h"
#include "filelist/flist_xfer.h"
#include "filelist/hlink.h"
#include "filter/exclude.h"
#include "generate/attrs.h"
#include "generate/backup.h"
#include "generate/delete.h"
#include "generate/dest_path.h"
#include "generate/itemize.h"
#include "generate/link_group.h"
#include "generate/request.h"
#include "lib/alloc.h"
#include "lib/base.h"
#include "lib/files.h"
#include "lib/fuzzy.h"
#include "lib/item_list.h"
#include "lib/path.h"
#include "lib/permstring.h"
#include "lib/stat_x.h"
#include "lib/syscall.h"
#include "opts/chmod.h"
#include "opts/log.h"
#include "opts/log_format.h"
#include "opts/options.h"
#include "opts/report.h"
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
// A hard-linked file was requested in the redo pass.  Its group's other
// members are linked, and itemized toward the sender, only when the
// receiver reports it done, so the end markers that would let the sender
// leave its loop must wait for that report (as with --delay-updates).
static constinit bool redo_pass_hlinks = false;
constinit int maybe_ATTRS_REPORT = 0;

// Entries below skip_dir are skipped (its creation failed); entries below
// dry_missing_dir do not exist in a dry run.
static constinit struct file_entry *skip_dir = nullptr;
static constinit struct file_entry *dry_missing_dir = nullptr;
static char last_parent_dir[MAXPATHLEN];

// ---- what the receiver and the sender report ------------------------------

constexpr int FES_SUCCESS = 0, FES_REDO = 1, FES_NO_SEND = 2;

constinit int active_filecnt = 0;
constinit int64_t active_bytecnt = 0;
static constinit struct flist_ndx_list redo_list = {};
static constinit struct flist_ndx_list hlink_list = {};

// The generator's account of a file the receiver finished, or the sender
// did not send.
static void
got_flist_entry_status(int status, int32_t ndx)
{
	struct file_list *flist = flist_for_ndx(ndx, "got_flist_entry_status");
	if (ndx < flist->ndx_start) {
		fatal_role(RERR_PROTOCOL, "File-list index %d is no file (%s)",
		    ndx, "got_flist_entry_status");
	}
	struct file_entry *file = flist->items[ndx - flist->ndx_start];

	if (remove_source_files) {
		active_filecnt--;
		// Unsigned so that a peer's huge lengths wrap (and unwrap)
		// instead of overflowing.
		active_bytecnt = int64_t(uint64_t(active_bytecnt)
		    - uint64_t(F_LENGTH(file)));
	}
	if (inc_recurse)
		flist->active_count--;

	switch (status) {
	case FES_SUCCESS:
		if (remove_source_files)
			send_msg_int(MSG_SUCCESS, ndx);
		[[fallthrough]];
	case FES_NO_SEND:
		// The other members of its group are linked once it is done.
		if (preserve_hard_links && file->flags & FLAG_HLINKED) {
			if (status == FES_NO_SEND)
				flist_ndx_push(&hlink_list, -2);
			flist_ndx_push(&hlink_list, ndx);
			if (inc_recurse)
				flist->active_count++;
		}
		break;
	case FES_REDO:
		if (read_batch) {
			// A replayed batch has no second chance.
			if (inc_recurse)
				flist->active_count++;
			break;
		}
		if (inc_recurse)
			flist->redo_count++;
		flist_ndx_push(&redo_list, ndx);
		break;
	}
}

int32_t
get_redo_num(void)
{
	return flist_ndx_pop(&redo_list);
}

int32_t
get_hlink_num(void)
{
	return flist_ndx_pop(&hlink_list);
}

void
increment_active_files(int32_t ndx, int itemizing, enum logcode code)
{
	for (;;) {
		int limit = active_bytecnt >= 128 * 1024 ? 10 : 50;
		if (active_filecnt < limit)
			break;
		check_for_finished_files(itemizing, code, 0);
		if (active_filecnt < limit)
			break;
		wait_for_receiver();
	}
	active_filecnt++;
	struct file_entry *file = cur_flist->items[ndx - cur_flist->ndx_start];
	active_bytecnt = int64_t(uint64_t(active_bytecnt)
	    + uint64_t(F_LENGTH(file)));
}

static void
got_redo(int32_t ndx)
{
	got_flist_entry_status(FES_REDO, ndx);
}

static void
got_success(int32_t ndx)
{
	got_flist_entry_status(FES_SUCCESS, ndx);
}

static void
got_no_send(int32_t ndx)
{
	got_flist_entry_status(FES_NO_SEND, ndx);
}

// A directory's list that the receiver read and forwards to us.
static void
got_forwarded_flist(int fd, int32_t ndx)
{
	struct file_list *flist = recv_file_list(fd, ndx);
	flist->parent_dir_ndx = ndx;
}

constinit const struct io_handlers generator_io_handlers = {
    .redo = got_redo,
    .success = got_success,
    .no_send = got_no_send,
    .deleted = nullptr, // the engine passes deletions on to the sender
    .forwarded_flist = got_forwarded_flist,
    .extra_flist_wanted = nullptr,
    .send_extra_flist = nullptr,
};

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

int
atomic_create(struct file_entry *file, const char *fname, const char *slnk,
    const char *hlnk, dev_t rdev, struct stat_x *sxp, int del_for_flag)
{
	char tmpname[MAXPATHLEN];
	bool dir_in_the_way = del_for_flag && S_ISDIR(sxp->st.st_mode);
	bool skip_atomic = !del_for_flag || dir_in_the_way || tmpdir
	    || !get_tmpname(tmpname, fname, true);

	if (del_for_flag && make_backups > 0 && !dir_in_the_way) {
		int kept = make_backup(fname, skip_atomic);
		if (kept == BACKUP_FAILED)
			return 0;
		// A copy left the item in place of what is made now.
		if (kept == BACKUP_COPIED && skip_atomic
		    && dest_unlink(fname) != 0 && errno != ENOENT) {
			rsyserr(LOG_ERROR_XFER, errno, "unlink %s",
			    full_fname(fname));
			return 0;
		}
	} else if (del_for_flag && skip_atomic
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
	} else if (hlnk) {
		if (!hard_link_one(file, create_name, hlnk, false))
			return 0;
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
		// An unreadable file digests as zeros, which differ.
		char sum[SUM_LENGTH] = {};
		int fd = dest_open_read(fn);
		if (fd >= 0) {
			file_checksum_fd(fd, st->st_size, sum);
			close(fd);
		}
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
	if (statret >= 0) {
		iflags = itemize_differences(file, &sxp->st, iflags, xname);
		if (preserve_acls && fnamecmp &&
		    acl_differs(fnamecmp, file, sxp, file->mode) > 0)
			iflags |= ITEM_SHOW_ACL;
	} else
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
		if (iflags & ITEM_ALTNAME_FOLLOWS) {
			const char *alt = xname ? xname : "";
			write_vstring(sock_f_out, alt, int(strlen(alt)));
		}
	} else if (ndx >= 0) {
		log_item(logfile_format_has_i ? LOG_INFO : LOG_CLIENT_ONLY,
		    file, iflags, xname);
		report_item(file, iflags, xname);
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
	int statret;    // 0 exists, -1 missing, 1 a basis directory's copy
	int stat_errno;
	struct stat_x sx;
	char cmpbuf[MAXPATHLEN]; // the basis directory's copy or fuzzy basis
	int backup_fd;  // --inplace --backup: receives the basis as it is read
};

// Reports a file the sender may delete (--remove-source-files).
static void
report_success(struct gen_item *g)
{
	if (!dry_run)
		send_msg_int(MSG_SUCCESS, g->ndx);
}

// The entry is in place: with --hard-links the members of its group that
// wait for it are linked now (alt: the basis directory of its copy, or
// -1; st: its stat, or null).
static void
finish_group(struct gen_item *g, const struct stat *st, int alt)
{
	if (preserve_hard_links && g->file->flags & FLAG_HLINKED)
		finish_hard_link(g->file, g->fname, g->ndx, st, g->itemizing,
		    g->code, alt);
}

static void handle_skipped_hlink(struct file_entry *file, int itemizing,
    enum logcode code, int f_out);

// A hard-linked entry that is not transferred: another member of its
// group may have to lead.
static void
skip_group_member(struct gen_item *g)
{
	if (preserve_hard_links && g->file->flags & FLAG_HLINKED)
		handle_skipped_hlink(g->file, g->itemizing, g->code, g->f_out);
}

// ---- the fuzzy basis ------------------------------------------------------

// A regular file of a directory that may serve as the basis of a missing
// file with a similar name.
struct fuzzy_cand {
	uint32_t name_off; // into the list's name block, NUL-terminated
	uint32_t name_len;
	int64_t len;
	int64_t modtime;
	bool sent; // being replaced: never another file's basis
};

// Level 0 lists the entry's own destination directory, level i the same
// directory inside basis directory i - 1.  Filled once per directory.
struct fuzzy_list {
	struct fuzzy_cand *cands;
	size_t count, cap;
	char *names;
	size_t names_len, names_cap;
};

static struct fuzzy_list fuzzy_lists[MAX_BASIS_DIRS + 1];
static constinit bool need_fuzzy_lists = false;

static void
fuzzy_lists_free(void)
{
	for (struct fuzzy_list &fl : fuzzy_lists) {
		free(fl.cands);
		free(fl.names);
		fl = {};
	}
}

static void
fuzzy_list_add(struct fuzzy_list *fl, const char *name, const struct stat *st)
{
	size_t n = strlen(name);
	if (fl->count == fl->cap) {
		fl->cap = fl->cap ? fl->cap * 2 : 64;
		fl->cands = realloc_array(fl->cands, struct fuzzy_cand,
		    fl->cap);
		if (!fl->cands)
			out_of_memory("fuzzy_list_add");
	}
	if (fl->names_len + n + 1 > fl->names_cap) {
		fl->names_cap = (fl->names_cap + n + 1) * 2;
		fl->names = realloc_array(fl->names, char, fl->names_cap);
		if (!fl->names)
			out_of_memory("fuzzy_list_add");
	}
	memcpy(fl->names + fl->names_len, name, n + 1);
	fl->cands[fl->count++] = {static_cast<uint32_t>(fl->names_len),
	    static_cast<uint32_t>(n), static_cast<int64_t>(st->st_size),
	    static_cast<int64_t>(st->st_mtime), false};
	fl->names_len += n + 1;
}

// Lists the non-empty regular files of dir (reached without following
// symlinks below a basis directory or the root).  rel_dir is the
// directory's name inside the transfer, for the daemon's rules.
static void
fuzzy_list_load(struct fuzzy_list *fl, const char *dir, const char *rel_dir)
{
	int dfd = dest_open_dir(dir);
	if (dfd < 0)
		return;
	DIR *d = fdopendir(dfd);
	if (!d) {
		close(dfd);
		return;
	}
	struct dirent *di;
	while ((di = readdir(d)) != nullptr) {
		const char *n = di->d_name;
		if (n[0] == '.' && (!n[1] || (n[1] == '.' && !n[2])))
			continue;
		struct stat st;
		if (fstatat(dirfd(d), n, &st, AT_SYMLINK_NOFOLLOW) != 0
		    || !S_ISREG(st.st_mode) || st.st_size <= 0)
			continue;
		if (daemon_filter_list.head) {
			char rel[MAXPATHLEN];
			if (rel_dir)
				pathjoin(rel, sizeof rel, rel_dir, n);
			else
				snprintf(rel, sizeof rel, "%s", n);
			if (check_filter(&daemon_filter_list, LOG_FILE_ONLY,
			    rel, 0) < 0)
				continue;
		}
		fuzzy_list_add(fl, n, &st);
	}
	closedir(d);
	const char *names = fl->names;
	std::sort(fl->cands, fl->cands + fl->count,
	    [names](const fuzzy_cand &a, const fuzzy_cand &b) {
		    return strcmp(names + a.name_off, names + b.name_off) < 0;
	    });
}

// Lists every fuzzy level's directory for the entry's directory.
static void
fuzzy_lists_load(struct file_entry *file)
{
	const char *dn = file->dirname;
	fuzzy_list_load(&fuzzy_lists[0], dn ? dn : ".", dn);
	for (int i = 1; i < fuzzy_basis && i <= basis_dir_cnt; i++) {
		char buf[MAXPATHLEN];
		const char *dir = basis_dir[i - 1];
		size_t len = dn ? pathjoin(buf, sizeof buf, dir, dn)
		    : strlen(dir);
		if (len >= sizeof buf)
			continue;
		fuzzy_list_load(&fuzzy_lists[i], dn ? buf : dir, dn);
	}
}

static const char *
fuzzy_name(int level, const struct fuzzy_cand *c)
{
	return fuzzy_lists[level].names + c->name_off;
}

// Keeps a file that is about to be replaced from becoming another file's
// basis.
static void
fuzzy_mark_sent(struct file_entry *file)
{
	struct fuzzy_list *fl = &fuzzy_lists[0];
	const char *names = fl->names;
	const char *want = file->basename;
	struct fuzzy_cand *end = fl->cands + fl->count;
	struct fuzzy_cand *c = std::lower_bound(fl->cands, end, want,
	    [names](const fuzzy_cand &a, const char *w) {
		    return strcmp(names + a.name_off, w) < 0;
	    });
	if (c != end && strcmp(names + c->name_off, want) == 0)
		c->sent = true;
}

// The candidate most like the entry: one of the same size and time, else
// the nearest name (with its suffix weighing ten times).  Returns it and
// its level, or null.
static const struct fuzzy_cand *
find_fuzzy(struct file_entry *file, int *level_p)
{
	int levels = fuzzy_basis < basis_dir_cnt + 1 ? fuzzy_basis
	    : basis_dir_cnt + 1;

	for (int lv = 0; lv < levels; lv++) {
		const struct fuzzy_list *fl = &fuzzy_lists[lv];
		for (size_t i = 0; i < fl->count; i++) {
			const struct fuzzy_cand *c = &fl->cands[i];
			if (c->sent || c->len != F_LENGTH(file)
			    || c->modtime != file->modtime)
				continue;
			if (DEBUG_GTE(FUZZY, 2)) {
				rprintf(LOG_INFO, "fuzzy size/modtime match "
				    "for %s\n", fuzzy_name(lv, c));
			}
			*level_p = lv;
			return c;
		}
	}

	const char *fname = file->basename;
	int fname_len = static_cast<int>(strlen(fname)), fsuf_len;
	const char *fsuf = find_filename_suffix(fname, fname_len, &fsuf_len);
	uint64_t lowest = 25 * uint64_t(FUZZY_UNIT);
	const struct fuzzy_cand *best = nullptr;
	for (int lv = 0; lv < levels; lv++) {
		const struct fuzzy_list *fl = &fuzzy_lists[lv];
		for (size_t i = 0; i < fl->count; i++) {
			const struct fuzzy_cand *c = &fl->cands[i];
			if (c->sent)
				continue;
			const char *name = fuzzy_name(lv, c);
			int suf_len;
			const char *suf = find_filename_suffix(name,
			    static_cast<int>(c->name_len), &suf_len);
			uint64_t dist = fuzzy_distance(name, c->name_len, fname,
			    static_cast<unsigned>(fname_len))
			    + 10 * uint64_t(fuzzy_distance(suf,
				static_cast<unsigned>(suf_len), fsuf,
				static_cast<unsigned>(fsuf_len)));
			if (DEBUG_GTE(FUZZY, 2)) {
				rprintf(LOG_INFO, "fuzzy distance for %s = "
				    "%d.%05d\n", name, int(dist >> 16),
				    int(dist & 0xFFFF));
			}
			if (dist <= lowest) {
				lowest = dist;
				best = c;
				*level_p = lv;
			}
		}
	}
	return best;
}

// ---- the basis directories ------------------------------------------------

// Puts a copy of the basis directory's file src in place of dest, with
// the entry's attributes.  Returns 0, or -1 after reporting.
static int
copy_altdest_file(const char *src, const char *dest, struct file_entry *file)
{
	char tmpbuf[MAXPATHLEN];
	const char *copyto = inplace ? dest : tmpbuf;
	int ofd = inplace ? dest_open_write(dest, file->mode & 0700)
	    : open_tmpfile(tmpbuf, dest, file);
	if (ofd < 0) {
		if (inplace)
			rsyserr(LOG_ERROR_XFER, errno, "open %s",
			    full_fname(dest));
		return -1;
	}
	cleanup_set(copyto, nullptr, nullptr, -1, -1);
	int ifd = dest_open_read(src);
	int ret = ifd < 0 ? -1 : copy_fd(ifd, ofd);
	int save_errno = errno;
	if (ifd >= 0)
		close(ifd);
	if (ret == 0 && inplace && ftruncate(ofd, lseek(ofd, 0, SEEK_CUR)) < 0)
		ret = -1, save_errno = errno;
	if (close(ofd) < 0 && ret == 0)
		ret = -1, save_errno = errno;
	if (ret < 0) {
		if (INFO_GTE(COPY, 1)) {
			rsyserr(LOG_INFO, save_errno, "copy_file %s => %s",
			    full_fname(src), copyto);
		}
		if (!inplace)
			dest_unlink(copyto);
		cleanup_disable();
		return -1;
	}
	const char *partialptr = partial_dir ? partial_dir_fname(dest)
	    : nullptr;
	int ok = finish_transfer(dest, copyto, src, partialptr, file, 1, 0);
	cleanup_disable();
	return ok ? 0 : -1;
}

// Copies the basis directory's file into place (a match of level 2 or
// 3).  Returns -2, or -1 when the copy failed.
static int
copy_from_basis(struct gen_item *g, struct stat_x *bsx, int level)
{
	if (!dry_run && copy_altdest_file(g->cmpbuf, g->fname, g->file) < 0)
		return -1;
	if (g->itemizing) {
		itemize(g->cmpbuf, g->file, g->ndx, 0, bsx, ITEM_LOCAL, 0,
		    nullptr);
	}
	if (maybe_ATTRS_REPORT && ((level == 3 && INFO_GTE(NAME, 2))
	    || (level == 2 && INFO_GTE(NAME, 1) && !g->itemizing))) {
		rprintf(level == 3 ? LOG_CLIENT_ONLY : LOG_INFO, "%s%s\n",
		    g->fname, level == 3 ? " is uptodate" : "");
	}
	finish_group(g, nullptr, -1);
	return -2;
}

// Whether the symlink at name points at target.
static bool
same_link_target(const char *name, const char *target)
{
	char lnk[MAXPATHLEN];
	return dest_readlink(name, lnk, sizeof lnk) >= 0
	    && strcmp(lnk, target) == 0;
}

// How well the copy at path (stat st) stands for g's entry: 0 not at all,
// 1 a regular file, 2 it passes the quick check, 3 its attributes too.
static int
reg_copy_level(struct gen_item *g, const char *path, const struct stat *st)
{
	if (!S_ISREG(st->st_mode))
		return 0;
	if (!unchanged_file(path, g->file, st))
		return 1;
	return unchanged_attrs(path, g->file, st) ? 3 : 2;
}

// The same for a directory, symlink, device or special file: 1 the same
// type, 2 the same device number or link target, 3 its attributes too.
static int
non_copy_level(struct gen_item *g, const char *path, const struct stat *st)
{
	struct file_entry *file = g->file;
	mode_t type = file->mode & S_IFMT;
	if ((st->st_mode & S_IFMT) != type)
		return 0;
	bool same = is_device(type)
	    ? st->st_rdev == makedev(F_RDEV_MAJOR(file), F_RDEV_MINOR(file))
	    : !S_ISLNK(type) || same_link_target(path, F_SYMLINK(file));
	if (!same)
		return 1;
	return unchanged_attrs(path, file, st) ? 3 : 2;
}

// Rates the copy of g's entry in each basis directory, in order, with
// level_of and keeps the best, stopping at a 3.  Returns the best
// directory's index with its rating in *level (g->cmpbuf names its copy,
// bsx, initialised here, holds its stat), or -1 with *level 0 when none
// rates above 0.
static int
best_basis_copy(struct gen_item *g, int (*level_of)(struct gen_item *,
    const char *, const struct stat *), struct stat_x *bsx, int *level)
{
	char buf[MAXPATHLEN];
	int best = -1;
	*level = 0;
	init_stat_x(bsx);
	for (int j = 0; j < basis_dir_cnt && *level < 3; j++) {
		struct stat st;
		if (pathjoin(buf, sizeof buf, basis_dir[j], g->fname)
		    >= sizeof buf)
			continue;
		if (dest_link_stat(buf, &st, 0) != 0)
			continue;
		int this_level = level_of(g, buf, &st);
		if (this_level > *level) {
			*level = this_level;
			best = j;
			bsx->st = st;
			memcpy(g->cmpbuf, buf, sizeof buf);
		}
	}
	return best;
}

// Looks for the regular file in the basis directories, in order, keeping
// the one that matches best: 1 a regular file, 2 it passes the quick
// check, 3 and its attributes are the entry's (which ends the search).
// Returns -2 when that settled the entry (linked, copied, or left out as
// equal to a --compare-dest copy), -1 when no copy helps, else the index
// of the directory whose copy is the delta basis (g->cmpbuf names it and
// g->sx holds its stat).  find_exact: the destination exists and only an
// exact copy may replace it; its stat is then left alone.
static int
try_dests_reg(struct gen_item *g, bool find_exact)
{
	struct file_entry *file = g->file;
	struct stat_x bsx;
	int level;
	int best = best_basis_copy(g, reg_copy_level, &bsx, &level);
	if (!level)
		return -1;

	if (level == 3 && !copy_dest) {
		if (find_exact) {
			if (link_dest && g->sx.st.st_dev == bsx.st.st_dev
			    && g->sx.st.st_ino == bsx.st.st_ino)
				return -1; // already that very file
			if (dest_unlink(g->fname) != 0 && errno != ENOENT)
				return -1;
			g->statret = -1;
			g->stat_errno = ENOENT;
		}
		if (link_dest) {
			if (!hard_link_one(file, g->fname, g->cmpbuf, true))
				return copy_from_basis(g, &bsx, level);
			finish_group(g, &bsx.st, best);
			if (g->itemizing && !maybe_ATTRS_REPORT
			    && (INFO_GTE(NAME, 2) || stdout_format_has_i > 1)) {
				itemize(g->cmpbuf, file, g->ndx, 0, &bsx,
				    ITEM_LOCAL | ITEM_ALTNAME_FOLLOWS, 0, "");
			}
		} else if (g->itemizing) {
			itemize(g->cmpbuf, file, g->ndx, 0, &bsx, 0, 0,
			    nullptr);
		}
		if (INFO_GTE(NAME, 2) && maybe_ATTRS_REPORT)
			rprintf(LOG_CLIENT_ONLY, "%s is uptodate\n", g->fname);
		return -2;
	}
	if (find_exact)
		return -1;
	if (level >= 2)
		return copy_from_basis(g, &bsx, level);
	g->sx.st = bsx.st;
	return best;
}

// The basis directories for a missing directory, symlink, device or
// special file: a copy of the same type (level 1), the same device number
// or link target (2), the entry's attributes too (3, which ends the
// search).  Returns -2 when a copy of level 3 settled the entry (hard
// linked with --link-dest, or left to that directory), -1 when none was
// found, else the index of the best directory (g->cmpbuf names its copy,
// g->sx holds its stat).
static int
try_dests_non(struct gen_item *g)
{
	struct file_entry *file = g->file;
	mode_t type = file->mode & S_IFMT;
	if (!S_ISDIR(type) && !S_ISLNK(type) && !is_device(type)
	    && !is_special(type)) {
		fatal(RERR_UNSUPPORTED, "internal: try_dests_non() called "
		    "with invalid mode (%o)\n",
		    static_cast<unsigned>(file->mode));
	}
	struct stat_x bsx;
	int level;
	int best = best_basis_copy(g, non_copy_level, &bsx, &level);
	if (!level)
		return -1;
	if (level < 3) {
		g->sx.st = bsx.st;
		return best;
	}

	// A directory is never linked; it counts as an equal copy.
	bool linked = link_dest && !S_ISDIR(type);
	if (linked && dest_link(g->cmpbuf, g->fname) != 0) {
		rsyserr(LOG_ERROR_XFER, errno, "failed to hard-link %s with %s",
		    g->cmpbuf, g->fname);
		g->sx.st = bsx.st;
		return best;
	}
	if (linked)
		finish_group(g, &bsx.st, best);
	if (g->itemizing && stdout_format_has_i
	    && (INFO_GTE(NAME, 2) || stdout_format_has_i > 1)) {
		int32_t chg = compare_dest && !S_ISDIR(type) ? 0
		    : ITEM_LOCAL | (linked ? ITEM_ALTNAME_FOLLOWS : 0);
		itemize(g->cmpbuf, file, g->ndx, 0, &bsx,
		    chg | ITEM_BASIS_MATCHED, 0, linked ? "" : nullptr);
	}
	if (INFO_GTE(NAME, 2) && maybe_ATTRS_REPORT) {
		rprintf(LOG_CLIENT_ONLY, "%s%s is uptodate\n", g->fname,
		    S_ISDIR(type) ? "/" : "");
	}
	return -2;
}

// ---- the destination's state ----------------------------------------------

// The destination's state for the entry, and what depends on its
// directory.  Returns false when the entry is done with.
static bool
stat_destination(struct gen_item *g)
{
	struct file_entry *file = g->file;
	if (dry_run > 1
	    || (dry_missing_dir && is_below(file, dry_missing_dir))) {
		fuzzy_lists_free();
		need_fuzzy_lists = false;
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
		fuzzy_lists_free();
		need_fuzzy_lists = fuzzy_basis > 0;
		if (!preserve_perms)
			dflt_perms = default_perms_for_dir(dn, orig_umask);
	}
	if (need_fuzzy_lists && S_ISREG(file->mode)) {
		fuzzy_lists_load(file);
		need_fuzzy_lists = false;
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

// A basis directory's copy of a missing non-file: -2 done with the copy
// (and, when the entry is still to be made here, stop reporting it), else
// the name to itemize against (g->statret 1) or the destination's.
static const char *
consult_basis_dirs(struct gen_item *g, bool *done)
{
	*done = false;
	if (g->statret == 0 || !basis_dir[0])
		return g->fname;
	int j = try_dests_non(g);
	if (j == -2) {
		*done = true;
		g->itemizing = 0;
		g->code = LOG_NONE;
		g->statret = 1;
		return g->fname;
	}
	if (j >= 0) {
		g->statret = 1;
		return g->cmpbuf;
	}
	return g->fname;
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
	bool done;
	const char *cmpname = consult_basis_dirs(g, &done);
	if (g->itemizing && g->f_out != -1) {
		itemize(cmpname, file, g->ndx, g->statret, &g->sx,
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

// An existing item that already is what the entry describes: only its
// attributes are fixed.
static void
keep_existing(struct gen_item *g)
{
	set_file_attrs(g->fname, g->file, &g->sx, nullptr, maybe_ATTRS_REPORT);
	if (g->itemizing)
		itemize(g->fname, g->file, g->ndx, 0, &g->sx, 0, 0, nullptr);
	finish_group(g, &g->sx.st, -1);
	if (remove_source_files == 1)
		report_success(g);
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
	if (g->statret == 0 && S_ISLNK(g->sx.st.st_mode)
	    && same_link_target(g->fname, sl)) {
		keep_existing(g);
		return;
	}
	bool done;
	const char *cmpname = consult_basis_dirs(g, &done);
	if (done && !copy_dest)
		return;
	if (!atomic_create(file, g->fname, sl, nullptr, 0, &g->sx,
	    g->statret == 0 ? DEL_FOR_SYMLINK : 0))
		return;
	set_file_attrs(g->fname, file, nullptr, nullptr, 0);
	if (g->itemizing) {
		int statret = g->statret == 0 && !S_ISLNK(g->sx.st.st_mode)
		    ? -1 : g->statret;
		itemize(cmpname, file, g->ndx, statret, &g->sx,
		    ITEM_LOCAL | ITEM_SHOW_CHANGE, 0, nullptr);
	}
	if (g->code != LOG_NONE && INFO_GTE(NAME, 1))
		rprintf(g->code, "%s -> %s\n", g->fname, sl);
	finish_group(g, nullptr, -1);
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
		if (!same_class) {
			// Another kind of item in the way: itemized as new.
			g->statret = -1;
		} else if ((m & S_IFMT) == (file->mode & S_IFMT)
		    && (is_special(m) || g->sx.st.st_rdev == rdev)) {
			keep_existing(g);
			return;
		}
	}
	bool done;
	const char *cmpname = consult_basis_dirs(g, &done);
	if (done && !copy_dest)
		return;
	if (DEBUG_GTE(GENR, 1)) {
		rprintf(LOG_INFO, "mknod(%s, 0%o, [%ld,%ld])\n", g->fname,
		    static_cast<int>(file->mode),
		    static_cast<long>(major(rdev)),
		    static_cast<long>(minor(rdev)));
	}
	if (!atomic_create(file, g->fname, nullptr, nullptr, rdev, &g->sx,
	    exists ? del_for_flag : 0))
		return;
	set_file_attrs(g->fname, file, nullptr, nullptr, 0);
	if (g->itemizing) {
		itemize(cmpname, file, g->ndx, g->statret, &g->sx,
		    ITEM_LOCAL | ITEM_SHOW_CHANGE, 0, nullptr);
	}
	if (g->code != LOG_NONE && INFO_GTE(NAME, 1))
		rprintf(g->code, "%s\n", g->fname);
	finish_group(g, nullptr, -1);
	if (remove_source_files == 1)
		report_success(g);
}

// Asks the sender for the file: index, item flags (with the basis type
// and, for a fuzzy basis, its name), then the signature of the basis open
// on fd (-1 none).  real_ret and real_sx describe the destination (or the
// basis directory's copy standing in for it) for the item flags.
static void
request_file(struct gen_item *g, const char *fnamecmp,
    unsigned char fnamecmp_type, const char *xname, int fd,
    int real_ret, struct stat_x *real_sx)
{
	struct file_entry *file = g->file;

	if (remove_source_files && !delay_updates && !phase && !dry_run)
		increment_active_files(g->ndx, g->itemizing, g->code);
	if (inc_recurse && (!dry_run || write_batch < 0))
		cur_flist->active_count++;
	if (preserve_hard_links && file->flags & FLAG_HLINKED) {
		file->flags |= FLAG_FILE_SENT;
		if (phase == 1)
			redo_pass_hlinks = true;
	}
	write_ndx(g->f_out, g->ndx);
	if (g->itemizing) {
		int32_t iflags = ITEM_XFER;
		if (always_checksum > 0)
			iflags |= ITEM_SHOW_CHANGE;
		if (fnamecmp_type != BASIS_DEST)
			iflags |= ITEM_BASIS_FOLLOWS;
		if (fnamecmp_type >= BASIS_FUZZY)
			iflags |= ITEM_ALTNAME_FOLLOWS;
		itemize(fnamecmp, file, -1, real_ret, real_sx, iflags,
		    fnamecmp_type, xname);
	}
	if (!do_xfers || read_batch) {
		if (fd != -1)
			close(fd);
		if (!do_xfers)
			finish_group(g, real_ret == 0 ? &real_sx->st : nullptr,
			    -1);
		return;
	}
	// The size of what was opened, not of what was listed earlier.
	struct stat st;
	if (fd != -1 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
		close(fd);
		fd = -1;
	}
	if (fd == -1 || whole_file || st.st_size <= 0) {
		write_sum_head(g->f_out, nullptr);
	} else if (generate_and_send_sums(fd, st.st_size, g->f_out,
	    g->backup_fd) < 0) {
		rprintf(LOG_WARNING, "WARNING: file is too large for checksum "
		    "sending: %s\n", fnamecmp);
		write_sum_head(g->f_out, nullptr);
	}
	if (fd != -1)
		close(fd);
}

// The fuzzy basis of a missing file: its name into g->cmpbuf and its
// type; returns its base name, or null when there is none.
static const char *
choose_fuzzy_basis(struct gen_item *g, unsigned char *type_p)
{
	int level;
	const struct fuzzy_cand *c = find_fuzzy(g->file, &level);
	if (!c)
		return nullptr;
	const char *name = fuzzy_name(level, c);
	const char *dn = g->file->dirname;
	size_t len;
	if (level == 0 && dn)
		len = pathjoin(g->cmpbuf, sizeof g->cmpbuf, dn, name);
	else if (level == 0)
		len = size_t(snprintf(g->cmpbuf, sizeof g->cmpbuf, "%s", name));
	else if (dn)
		len = stringjoin(g->cmpbuf, sizeof g->cmpbuf,
		    basis_dir[level - 1], "/", dn, "/", name, nullptr);
	else
		len = pathjoin(g->cmpbuf, sizeof g->cmpbuf,
		    basis_dir[level - 1], name);
	if (len >= sizeof g->cmpbuf)
		return nullptr;
	*type_p = static_cast<unsigned char>(BASIS_FUZZY + level);
	g->sx.st.st_size = c->len;
	if (DEBUG_GTE(FUZZY, 1)) {
		rprintf(LOG_INFO, "fuzzy basis selected for %s: %s\n", g->fname,
		    g->cmpbuf);
	}
	return name;
}

// --inplace --backup without a basis read: the destination is copied to
// its backup name before it is overwritten.  False when the file is not
// to be requested.
static bool
inplace_backup_copy(struct gen_item *g)
{
	const char *bname = get_backup_name(g->fname);
	if (!bname || backup_copy_file(g->fname, bname, &g->sx.st) != 0)
		return false;
	if (INFO_GTE(BACKUP, 1))
		rprintf(LOG_INFO, "backed up %s to %s\n", g->fname, bname);
	return true;
}

// --inplace --backup with a basis read for the signature: the backup
// file, new, receives each block read (g->backup_fd).  Returns its name,
// or null after a message.
static const char *
inplace_backup_open(struct gen_item *g)
{
	const char *bname = get_backup_name(g->fname);
	if (!bname)
		return nullptr;
	if (dest_unlink(bname) != 0 && errno != ENOENT) {
		rsyserr(LOG_ERROR_XFER, errno, "unlink %s", full_fname(bname));
		return nullptr;
	}
	const char *base;
	int dfd = dest_dirfd(bname, &base);
	g->backup_fd = dfd == -1 ? -1 : openat(dfd, base, O_WRONLY | O_CREAT
	    | O_TRUNC | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
	if (g->backup_fd < 0) {
		rsyserr(LOG_ERROR_XFER, errno, "open %s", full_fname(bname));
		return nullptr;
	}
	// Now, while the destination still has its old ACLs.
	backup_copy_acls(g->fname, bname, &g->sx.st);
	return bname;
}

// A missing member that is not its group's last waits: the data comes
// for the last one and the others are linked to it.
static bool
defer_to_last_member(struct gen_item *g)
{
	int flags = g->file->flags;
	if (!preserve_hard_links || !(flags & FLAG_HLINKED)
	    || flags & FLAG_HLINK_LAST)
		return false;
	cur_flist->active_count++;
	return true;
}

static void
gen_regular(struct gen_item *g)
{
	struct file_entry *file = g->file;
	const char *fnamecmp = g->fname;
	unsigned char fnamecmp_type = BASIS_DEST;
	const char *xname = nullptr;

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
		skip_group_member(g);
		return;
	}
	if (g->statret == 0 && !S_ISREG(g->sx.st.st_mode)) {
		if (remove_in_the_way(g->fname, g->sx.st.st_mode, DEL_FOR_FILE)
		    != 0)
			return;
		g->statret = -1;
		g->stat_errno = ENOENT;
	}

	if (basis_dir[0] && (g->statret != 0 || !copy_dest)) {
		int j = try_dests_reg(g, g->statret == 0);
		if (j == -2) {
			if (remove_source_files == 1)
				report_success(g);
			return;
		}
		if (j >= 0) {
			fnamecmp = g->cmpbuf;
			fnamecmp_type = static_cast<unsigned char>(j);
			g->statret = 0;
		}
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

	if (g->statret != 0 && fuzzy_basis) {
		xname = choose_fuzzy_basis(g, &fnamecmp_type);
		if (xname) {
			fnamecmp = g->cmpbuf;
			g->statret = 0;
		}
	}

	if (g->statret != 0) {
		if (defer_to_last_member(g))
			return;
		if (g->stat_errno == ENOENT) {
			request_file(g, fnamecmp, fnamecmp_type, nullptr, -1,
			    real_ret, &real_sx);
			return;
		}
		rsyserr(LOG_ERROR_XFER, g->stat_errno,
		    "recv_generator: failed to stat %s", full_fname(g->fname));
		return;
	}

	if (fnamecmp_type == BASIS_DEST
	    && unchanged_file(fnamecmp, file, &g->sx.st)) {
		if (partialptr) {
			dest_unlink(partialptr);
			handle_partial_dir(partialptr, PDIR_DELETE);
		}
		keep_existing(g);
		return;
	}
	if (append_mode > 0 && g->sx.st.st_size >= F_LENGTH(file)) {
		skip_group_member(g);
		return;
	}

prepare_to_open:
	if (partialptr) {
		g->sx.st = partial_st;
		fnamecmp = partialptr;
		fnamecmp_type = BASIS_PARTIAL;
		g->statret = 0;
	}
	bool back_up_dest = inplace && make_backups > 0 && do_xfers
	    && fnamecmp_type == BASIS_DEST;
	if (!do_xfers || read_batch || whole_file) {
		if (back_up_dest && !inplace_backup_copy(g))
			return;
		request_file(g, fnamecmp, fnamecmp_type, xname, -1, real_ret,
		    &real_sx);
		return;
	}
	if (fuzzy_lists[0].count)
		fuzzy_mark_sent(file);
	int fd = dest_open_read(fnamecmp);
	if (fd == -1) {
		rsyserr(LOG_ERROR, errno, "failed to open %s, continuing",
		    full_fname(fnamecmp));
		if (defer_to_last_member(g))
			return;
		request_file(g, fnamecmp, fnamecmp_type, xname, -1, real_ret,
		    &real_sx);
		return;
	}
	const char *bname = nullptr;
	if (back_up_dest) {
		if (!(bname = inplace_backup_open(g))) {
			close(fd);
			return;
		}
		fnamecmp_type = BASIS_BACKUP;
	}
	if (DEBUG_GTE(DELTASUM, 3)) {
		rprintf(LOG_INFO, "gen mapped %s of size %s\n", fnamecmp,
		    big_num(g->sx.st.st_size));
	}
	if (DEBUG_GTE(DELTASUM, 2))
		rprintf(LOG_INFO, "generating and sending sums for %d\n",
		    g->ndx);
	request_file(g, fnamecmp, fnamecmp_type, xname, fd, real_ret,
	    &real_sx);
	if (bname) {
		close(g->backup_fd);
		backup_set_attrs(bname, &g->sx.st);
		if (INFO_GTE(BACKUP, 1)) {
			rprintf(LOG_INFO, "backed up %s to %s\n", g->fname,
			    bname);
		}
	}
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
			skip_group_member(g);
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
		skip_group_member(g);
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
		skip_group_member(g);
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
		skip_group_member(g);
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
	g.backup_fd = -1;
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
	if (preserve_hard_links && file->flags & FLAG_HLINKED
	    && !(file->flags & FLAG_HLINK_FIRST)
	    && hard_link_check(file, ndx, fname, g.statret, &g.sx, itemizing,
		code) != 0)
		return;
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
	char fbuf[MAXPATHLEN];

	redo_mode_enter(redo_role::generator);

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
	redo_mode_leave();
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

static void
handle_skipped_hlink(struct file_entry *file, int itemizing,
    enum logcode code, int f_out)
{
	struct file_list *fl = nullptr;
	int ndx = skip_hard_link(file, &fl);
	if (ndx < 0)
		return;
	struct file_list *save_flist = cur_flist;
	cur_flist = fl;
	fl->active_count--; // it leads now: no longer waiting
	char fbuf[MAXPATHLEN];
	struct file_entry *lead = fl->items[ndx - fl->ndx_start];
	recv_generator(f_name(lead, fbuf), lead, ndx, itemizing, code, f_out);
	cur_flist = save_flist;
}

// A transfer of a group member ended (after -2 on the queue: the sender
// did not send it): its waiting members are linked, or another member
// leads.
static void
finished_hlink(int ndx, int itemizing, enum logcode code)
{
	bool not_sent = ndx == -2;
	if (not_sent)
		ndx = get_hlink_num();
	struct file_list *fl = flist_for_ndx(ndx, "check_for_finished_files.3");
	struct file_entry *file = ndx >= fl->ndx_start
	    ? fl->items[ndx - fl->ndx_start] : nullptr;
	if (!file || !(file->flags & FLAG_HLINKED)) {
		rprintf(LOG_ERROR, "finished file %d is no hard link [%s]\n",
		    ndx, who_am_i());
		exit_cleanup(RERR_PROTOCOL);
	}
	if (not_sent)
		handle_skipped_hlink(file, itemizing, code, sock_f_out);
	else {
		char fbuf[MAXPATHLEN];
		finish_hard_link(file, f_name(file, fbuf), ndx, nullptr,
		    itemizing, code, -1);
	}
	if (inc_recurse)
		fl->active_count--; // raised when the report was queued
}

void
check_for_finished_files(int itemizing, enum logcode code, int check_redo)
{
	for (;;) {
		int ndx;
		if (preserve_hard_links && (ndx = get_hlink_num()) != -1) {
			finished_hlink(ndx, itemizing, code);
			continue;
		}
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
			if (dest_link_stat(fname, &st, keep_dirlinks) == 0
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

	// Groups may span lists: look ahead so that they are joined.
	while (preserve_hard_links && inc_recurse && !flist_eof
	    && file_total < MIN_FILECNT_LOOKAHEAD / 2)
		wait_for_receiver();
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

	// XXX: the deletion passes (--delete-before here, --delete-during
	// per directory, --delete-delay and --delete-after at the end) come
	// with the deletion module; the receiving side refuses them so far.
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
	// The markers of the passes after the redo pass go at once unless
	// something may still come back from it that the sender must see.
	bool hold_done = delay_updates || redo_pass_hlinks;
	write_ndx(f_out, NDX_DONE);
	if (protocol_version >= 29 && !hold_done)
		write_ndx(f_out, NDX_DONE);
	if (protocol_version >= 31 && !late_deletions) {
		if ((want_del_stats() && delete_mode) || read_batch)
			write_del_stats(f_out);
		if (!hold_done)
			write_ndx(f_out, NDX_DONE);
	}
	wait_for_phase(2, itemizing, code, 0);

	if (protocol_version >= 29) {
		phase++;
		if (DEBUG_GTE(GENR, 1))
			rprintf(LOG_INFO, "generate_files phase=%d\n", phase);
		if (hold_done) {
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
