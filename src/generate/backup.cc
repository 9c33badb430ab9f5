// Backups of replaced and deleted destination items.
#include "generate/backup.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "filelist/acls.h"
#include "filelist/flist.h"
#include "generate/delete.h"
#include "generate/dest_path.h"
#include "lib/base.h"
#include "lib/path.h"
#include "lib/stat_x.h"
#include "lib/syscall.h"
#include "opts/log.h"
#include "opts/options.h"

size_t
backup_shared_dirs(const char *prev, const char *name)
{
	size_t shared = 0;
	for (size_t i = 0; prev[i] && prev[i] == name[i]; i++) {
		if (name[i] == '/')
			shared = i + 1;
	}
	return shared;
}

bool
is_backup_file(const char *name)
{
	size_t len = strlen(name);
	size_t slen = size_t(backup_suffix_len);
	return len > slen && memcmp(name + len - slen, backup_suffix, slen)
	    == 0;
}

void
backup_set_attrs(const char *bname, const struct stat *st)
{
	if (am_root > 0)
		dest_lchown(bname, st->st_uid, st->st_gid, st->st_mode);
	if (!S_ISDIR(st->st_mode) || preserve_times & 2) {
		dest_set_modtime(bname, st->st_mtime,
		    uint32_t(st->st_mtim.tv_nsec), st->st_mode);
	}
	dest_chmod(bname, st->st_mode & 07777);
}

// The item's ACLs are copied before set_acl reads the backup's own into
// the same storage; a private entry refers to the copies as a received
// entry refers to the ACLs that arrived, and both go before returning.
// A backup that is not there (its making was reported) is left alone.
void
backup_copy_acls(const char *src, const char *bname, const struct stat *st)
{
	if (!preserve_acls || !acls_ndx || dry_run || S_ISLNK(st->st_mode))
		return;
	struct stat_x sx, bsx;
	init_stat_x(&sx);
	init_stat_x(&bsx);
	sx.st = *st;
	if (dest_lstat(bname, &bsx.st) != 0 || get_acl(src, &sx) < 0)
		return;
	struct file_entry *file = file_entry_alloc(nullptr,
	    file_opt_extra_cnt(st->st_mode, 0), 1, "make_backup");
	file->mode = uint16_t(st->st_mode);
	cache_tmp_acl(file, &sx);
	mode_t cur_mode = bsx.st.st_mode;
	(void)set_acl(bname, file, &bsx, st->st_mode, &cur_mode);
	unmake_file(file);
	uncache_tmp_acls();
}

// What stands at path, a directory of the backup path being built: 1 a
// directory, 0 nothing (anything else is deleted first), -1 an error
// (reported).
static int
validate_backup_dir(const char *path)
{
	struct stat st;
	if (dest_lstat(path, &st) != 0) {
		if (errno == ENOENT)
			return 0;
		rsyserr(LOG_ERROR, errno, "backup lstat %s failed",
		    full_fname(path));
		return -1;
	}
	if (S_ISDIR(st.st_mode))
		return 1;
	char fbuf[MAXPATHLEN];
	snprintf(fbuf, sizeof fbuf, "%s", path);
	uint16_t flags = DEL_RECURSE | DEL_FOR_BACKUP
	    | get_del_for_flag(st.st_mode);
	return delete_item(fbuf, uint16_t(st.st_mode), flags)
	    == delret::DR_SUCCESS ? 0 : -1;
}

// Makes the backup directory path, a copy of the destination's directory
// dest_dir; it may have appeared meanwhile.  Returns false after a
// message.
static bool
make_backup_dir(const char *path, const char *dest_dir)
{
	for (int tries = 0; tries < 3; tries++) {
		if (dest_mkdir(path, ACCESSPERMS) == 0) {
			struct stat st;
			if (dest_link_stat(dest_dir, &st, 1) != 0) {
				rsyserr(LOG_ERROR, errno,
				    "backup stat %s failed",
				    full_fname(dest_dir));
			} else {
				backup_copy_acls(dest_dir, path, &st);
				backup_set_attrs(path, &st);
			}
			return true;
		}
		if (errno != EEXIST) {
			rsyserr(LOG_ERROR, errno, "backup mkdir %s failed",
			    full_fname(path));
			return false;
		}
		int ret = validate_backup_dir(path);
		if (ret != 0)
			return ret > 0;
	}
	return false;
}

// Builds fname's path below the backup directory, making what is
// missing; the directories shared with the path built last are known to
// be there.  On failure the buffer keeps only what was valid.
static bool
copy_valid_path(const char *fname)
{
	char *rel = backup_dir_buf + backup_dir_len;
	size_t shared = backup_shared_dirs(rel, fname);
	size_t flen = strlen(fname);
	if (flen + size_t(backup_suffix_len) >= backup_dir_remainder) {
		rprintf(LOG_ERROR, "backup filename too long\n");
		rel[shared] = '\0';
		return false;
	}
	memcpy(rel, fname, flen);
	memcpy(rel + flen, backup_suffix, size_t(backup_suffix_len) + 1);

	char dest_dir[MAXPATHLEN];
	bool creating = false;
	for (char *p = rel + shared, *slash; (slash = strchr(p, '/'));
	    p = slash + 1) {
		*slash = '\0';
		int ret = creating ? 0 : validate_backup_dir(backup_dir_buf);
		if (ret == 0) {
			creating = true;
			size_t dlen = size_t(slash - rel);
			memcpy(dest_dir, fname, dlen);
			dest_dir[dlen] = '\0';
			if (!make_backup_dir(backup_dir_buf, dest_dir))
				ret = -1;
		}
		if (ret < 0) {
			*p = '\0';
			return false;
		}
		*slash = '/';
	}
	return true;
}

char *
get_backup_name(const char *fname)
{
	if (backup_dir)
		return copy_valid_path(fname) ? backup_dir_buf : nullptr;
	size_t len = stringjoin(backup_dir_buf, MAXPATHLEN, fname,
	    backup_suffix, nullptr);
	if (len >= MAXPATHLEN) {
		rprintf(LOG_ERROR, "backup filename too long\n");
		return nullptr;
	}
	return backup_dir_buf;
}

int
backup_copy_file(const char *fname, const char *bname, const struct stat *st)
{
	if (dry_run)
		return 0;
	int ret = -1, ifd = dest_open_read(fname), ofd = -1;
	if (ifd >= 0 && (dest_unlink(bname) == 0 || errno == ENOENT)) {
		const char *base;
		int dfd = dest_dirfd(bname, &base);
		if (dfd != -1) {
			ofd = openat(dfd, base, O_WRONLY | O_CREAT | O_EXCL
			    | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
		}
	}
	if (ofd >= 0)
		ret = copy_fd(ifd, ofd);
	int save_errno = errno;
	if (ofd >= 0 && close(ofd) != 0 && ret == 0)
		ret = -1, save_errno = errno;
	if (ifd >= 0)
		close(ifd);
	if (ret != 0) {
		rsyserr(LOG_ERROR, save_errno,
		    "keep_backup failed: %s -> \"%s\"", full_fname(fname),
		    bname);
		if (ofd >= 0)
			dest_unlink(bname);
		return -1;
	}
	backup_copy_acls(fname, bname, st);
	backup_set_attrs(bname, st);
	return 0;
}

// Links (unless prefer_rename) or renames fname to bname.  Returns the
// make_backup result, or -1 with errno set.
static int
link_or_rename(const char *fname, const char *bname, bool prefer_rename,
    const struct stat *st)
{
	if (!prefer_rename) {
		if (dest_link(fname, bname) == 0) {
			if (DEBUG_GTE(BACKUP, 1)) {
				rprintf(LOG_INFO, "make_backup: HLINK %s "
				    "successful.\n", bname);
			}
			return BACKUP_COPIED;
		}
		if (!S_ISREG(st->st_mode) || errno == EEXIST || errno == EISDIR)
			return -1;
	}
	if (dest_rename(fname, bname) != 0)
		return -1;
	// Two names of one file: the rename did nothing.
	if (st->st_nlink > 1 && !S_ISDIR(st->st_mode))
		dest_unlink(fname);
	if (DEBUG_GTE(BACKUP, 1))
		rprintf(LOG_INFO, "make_backup: RENAME %s successful.\n",
		    bname);
	return BACKUP_MOVED;
}

// Removes what stands at the backup name; false after a message.
static bool
clear_backup_name(const char *bname)
{
	struct stat st;
	if (dest_lstat(bname, &st) != 0)
		return errno == ENOENT;
	char fbuf[MAXPATHLEN];
	snprintf(fbuf, sizeof fbuf, "%s", bname);
	uint16_t flags = DEL_RECURSE | DEL_FOR_BACKUP
	    | get_del_for_flag(st.st_mode);
	return delete_item(fbuf, uint16_t(st.st_mode), flags)
	    == delret::DR_SUCCESS;
}

// Makes a new symlink, device or special file at bname like the one at
// fname.  Returns the make_backup result.
static int
recreate_item(const char *fname, const char *bname, const struct stat *st)
{
	if (dest_unlink(bname) != 0 && errno != ENOENT) {
		rsyserr(LOG_ERROR, errno, "unlink %s", full_fname(bname));
		return BACKUP_FAILED;
	}
	if (S_ISLNK(st->st_mode)) {
		char target[MAXPATHLEN];
		if (dest_readlink(fname, target, sizeof target) < 0) {
			rsyserr(LOG_ERROR, errno, "readlink %s",
			    full_fname(fname));
			return BACKUP_COPIED;
		}
		if (safe_symlinks && unsafe_symlink(target, fname)) {
			if (INFO_GTE(SYMSAFE, 1)) {
				rprintf(LOG_INFO, "not backing up unsafe "
				    "symlink \"%s\" -> \"%s\"\n", fname,
				    target);
			}
			return BACKUP_COPIED;
		}
		if (dest_symlink(target, bname) != 0) {
			rsyserr(LOG_ERROR, errno, "link %s -> \"%s\"",
			    full_fname(bname), target);
			return BACKUP_COPIED;
		}
		if (DEBUG_GTE(BACKUP, 1)) {
			rprintf(LOG_INFO, "make_backup: SYMLINK %s "
			    "successful.\n", bname);
		}
		return BACKUP_COPIED;
	}
	if (dest_mknod(bname, st->st_mode, st->st_rdev) != 0) {
		rsyserr(LOG_ERROR, errno, "mknod %s failed", full_fname(bname));
		return BACKUP_COPIED;
	}
	if (DEBUG_GTE(BACKUP, 1))
		rprintf(LOG_INFO, "make_backup: DEVICE %s successful.\n",
		    bname);
	return BACKUP_COPIED;
}

// Step 4: neither a link nor a rename worked; a copy is made.
static int
copy_item(const char *fname, const char *bname, const struct stat *st)
{
	mode_t m = st->st_mode;
	bool dev = S_ISCHR(m) || S_ISBLK(m);
	bool special = S_ISFIFO(m) || S_ISSOCK(m);
	if ((dev && am_root > 0 && preserve_devices)
	    || (special && preserve_specials)
	    || (S_ISLNK(m) && preserve_links)) {
		int ret = recreate_item(fname, bname, st);
		if (ret == BACKUP_COPIED && !S_ISLNK(m)) {
			backup_copy_acls(fname, bname, st);
			backup_set_attrs(bname, st);
		}
		return ret;
	}
	if (!S_ISREG(m)) {
		rprintf(LOG_INFO, "make_bak: skipping non-regular file %s\n",
		    fname);
		return BACKUP_COPIED;
	}
	if (backup_copy_file(fname, bname, st) != 0)
		return BACKUP_FAILED;
	if (DEBUG_GTE(BACKUP, 1))
		rprintf(LOG_INFO, "make_backup: COPY %s successful.\n", bname);
	return BACKUP_COPIED;
}

int
make_backup(const char *fname, bool prefer_rename)
{
	char *bname = get_backup_name(fname);
	if (!bname)
		return BACKUP_FAILED;
	struct stat st;
	if (dest_lstat(fname, &st) != 0)
		return BACKUP_MOVED;

	int ret = link_or_rename(fname, bname, prefer_rename, &st);
	if (ret < 0 && (errno == EEXIST || errno == EISDIR)) {
		if (!clear_backup_name(bname))
			return BACKUP_FAILED;
		ret = link_or_rename(fname, bname, prefer_rename, &st);
	}
	if (ret < 0)
		ret = copy_item(fname, bname, &st);
	if (ret != BACKUP_FAILED && INFO_GTE(BACKUP, 1))
		rprintf(LOG_INFO, "backed up %s to %s\n", fname, bname);
	return ret;
}
