// The attribute comparisons of the quick check and itemizing, and the
// setting of a file's attributes.
#include "generate/attrs.h"

#include <cerrno>
#include <ctime>
#include <sys/stat.h>

#include "filelist/acls.h"
#include "filelist/flist.h"
#include "generate/dest_path.h"
#include "lib/base.h"
#include "lib/files.h"
#include "lib/path.h"
#include "lib/stat_x.h"
#include "lib/syscall.h"
#include "opts/chmod.h"
#include "opts/log.h"
#include "opts/options.h"

// ---- comparisons -----------------------------------------------------------

int
time_differs(struct file_entry *file, const struct stat *st)
{
	// Only whole seconds are handed over; the nanoseconds that set_modtime writes play no part in
	// the comparison.
	return cmp_time(st->st_mtime, static_cast<time_t>(file->modtime)) != 0;
}

int
perms_differ(struct file_entry *file, const struct stat *st)
{
	// All twelve permission bits count, including setuid, setgid and sticky; the file type is
	// masked out.
	if (preserve_perms)
		return (file->mode & 07777) != (st->st_mode & 07777);
	// Only whether anyone may execute the file matters here. 0755 and 0700 count as equal, 0755
	// and 0644 as different.
	if (preserve_executability)
		return ((file->mode & 0111) != 0)
		    != ((st->st_mode & 0111) != 0);
	return 0;
}

int
ownership_differs(struct file_entry *file, const struct stat *st)
{
	// The index is tested first, so F_OWNER is read only when owners are in use. The owner counts
	// only when am_root is nonzero; the group test below has no such condition.
	if (am_root && uid_ndx && preserve_uid
	    && st->st_uid != static_cast<uid_t>(F_OWNER(file)))
		return 1;
	if (gid_ndx && preserve_gid && !(file->flags & FLAG_SKIP_GROUP)
	    && st->st_gid != static_cast<gid_t>(F_GROUP(file)))
		return 1;
	return 0;
}

int
acls_differ(const char *fname, struct file_entry *file, const struct stat *st)
{
	// Without a name there is nothing to look the ACL up by, and the answer is "no difference".
	if (!preserve_acls || !fname)
		return 0;
	struct stat_x sx;
	init_stat_x(&sx);
	sx.st = *st;
	// Only a positive result counts as a difference; zero and negative ones both give 0.
	return acl_differs(fname, file, &sx, file->mode) > 0;
}

int
unchanged_attrs(const char *fname, struct file_entry *file,
    const struct stat *st)
{
	// For a symlink only the ownership decides; its time, mode and ACL are not looked at.
	if (S_ISLNK(file->mode))
		return !ownership_differs(file, st);
	if (preserve_times && time_differs(file, st))
		return 0;
	if (perms_differ(file, st))
		return 0;
	if (ownership_differs(file, st))
		return 0;
	if (acls_differ(fname, file, st))
		return 0;
	return 1;
}

// ---- setting attributes ----------------------------------------------------

mode_t
dest_mode(mode_t flist_mode, mode_t stat_mode, int dflt_perms, int exists)
{
	mode_t new_mode;

	if (exists) {
		// The file type comes from the list and the permissions from the existing file.
		new_mode = (flist_mode & ~07777) | (stat_mode & 07777);
		// An executable list entry adds execute permission wherever the existing file grants read:
		// 0640 & 0444 is 0440, shifted right by two 0110, giving 0750. If the existing file has
		// some execute bit already, its mode stays. A list entry with no execute bit clears them
		// all, so 0755 becomes 0644.
		if (preserve_executability && S_ISREG(flist_mode)) {
			if (!(flist_mode & 0111))
				new_mode &= ~0111;
			else if (!(stat_mode & 0111))
				new_mode |= (new_mode & 0444) >> 2;
		}
	} else {
		// Limited to the defaults, which also drops setuid, setgid
		// and sticky bits.
		new_mode = flist_mode & (~07777 | dflt_perms);
	}
	return new_mode;
}

// Changes owner and group; returns -1 when the change failed (reported).
static int
set_ownership(const char *fname, int fd, struct file_entry *file,
    struct stat *st, bool change_uid, bool change_gid)
{
	// An id that is not to change is passed as its present value, because both always go into one
	// call.
	uid_t uid = change_uid ? static_cast<uid_t>(F_OWNER(file)) : st->st_uid;
	gid_t gid = change_gid ? static_cast<gid_t>(F_GROUP(file)) : st->st_gid;

	if (DEBUG_GTE(OWN, 1)) {
		if (change_uid)
			rprintf(LOG_INFO, "set uid of %s from %u to %u\n",
			    fname, static_cast<unsigned>(st->st_uid),
			    static_cast<unsigned>(uid));
		if (change_gid)
			rprintf(LOG_INFO, "set gid of %s from %u to %u\n",
			    fname, static_cast<unsigned>(st->st_gid),
			    static_cast<unsigned>(gid));
	}
	// Returning 0 makes the caller count this as an update although nothing was changed on disk.
	if (am_root < 0)
		return 0; // fake-super: ownership stays as it is
	if ((fd >= 0 ? do_fchown(fd, uid, gid)
	    : dest_lchown(fname, uid, gid, st->st_mode)) != 0) {
		rsyserr(LOG_ERROR_XFER, errno, "%s %s failed",
		    change_uid ? "chown" : "chgrp", full_fname(fname));
		return -1;
	}
	// chown takes an id of -1 as "leave alone" and succeeds, so the missing change has to be
	// detected here. It is reported, but the function still returns success.
	if (uid == static_cast<uid_t>(-1) && st->st_uid != uid) {
		rprintf(LOG_ERROR_XFER, "uid 4294967295 (-1) is impossible to "
		    "set on %s\n", full_fname(fname));
	}
	if (gid == static_cast<gid_t>(-1) && st->st_gid != gid) {
		rprintf(LOG_ERROR_XFER, "gid 4294967295 (-1) is impossible to "
		    "set on %s\n", full_fname(fname));
	}
	// A change of owner clears the setuid and setgid bits.
	if (st->st_mode & (S_ISUID | S_ISGID)) {
		// The caller compares modes after this. With 04755 both listed and on disk, the old st
		// would look equal and the cleared setuid bit would never be restored.
		if (fd >= 0)
			do_fstat(fd, st);
		else
			dest_link_stat(fname, st,
			    keep_dirlinks && S_ISDIR(st->st_mode));
	}
	return 0;
}

// The modification time, through fd when it is not -1.
static int
set_modtime(const char *fname, int fd, struct file_entry *file, mode_t mode)
{
	uint32_t nsec = file->flags & FLAG_MOD_NSEC ? F_MTIME_NSEC(file) : 0;
	if (fd < 0)
		return dest_set_modtime(fname, file->modtime, nsec, mode);
	log_set_modtime(fname, file->modtime);
	return do_futimens(fd, static_cast<time_t>(file->modtime), nsec);
}

// The permissions, through fd when it is not -1.
static int
set_perms(const char *fname, int fd, mode_t mode)
{
	return fd >= 0 ? do_fchmod(fd, mode) : dest_chmod(fname, mode);
}

// set_file_attrs, the changes made through fd when it is not -1.
static int
set_attrs(const char *fname, int fd, struct file_entry *file,
    struct stat_x *sxp, int flags)
{
	// Set once something has been changed and returned even when a later step fails, so the caller
	// still learns of the earlier change.
	int updated = 0;
	struct stat_x sx2;
	int inherit;

	if (!sxp) {
		// Answers "updated" before any file is touched, as the file may not exist in a dry run.
		if (dry_run)
			return 1;
		init_stat_x(&sx2);
		if ((fd >= 0 ? do_fstat(fd, &sx2.st)
		    : dest_link_stat(fname, &sx2.st, 0)) != 0) {
			rsyserr(LOG_ERROR_XFER, errno, "stat %s failed",
			    full_fname(fname));
			return 0;
		}
		sxp = &sx2;
		inherit = !preserve_perms;
	} else {
		inherit = !preserve_perms && file->flags & FLAG_DIR_CREATED;
	}
	struct stat *st = &sxp->st;

	mode_t new_mode = file->mode;
	// Keeps the setgid bit a directory already has on disk: listed 0755 and found 02755 gives
	// 02755. Otherwise the mode step below would clear it.
	if (inherit && S_ISDIR(new_mode) && st->st_mode & S_ISGID)
		new_mode |= S_ISGID;
	if (daemon_chmod_modes && !S_ISLNK(new_mode))
		new_mode = tweak_mode(new_mode, daemon_chmod_modes);

	bool change_uid = am_root && uid_ndx && preserve_uid
	    && st->st_uid != static_cast<uid_t>(F_OWNER(file));
	bool change_gid = gid_ndx && preserve_gid
	    && !(file->flags & FLAG_SKIP_GROUP)
	    && st->st_gid != static_cast<gid_t>(F_GROUP(file));
	// Ownership goes first because changing it can clear mode bits, which the permission step then
	// puts back.
	if (change_uid || change_gid) {
		if (set_ownership(fname, fd, file, st, change_uid,
		    change_gid) < 0)
			return updated;
		updated = 1;
	}

	// Any nonzero preserve_times covers regular files, but directories also need bit 2 and
	// symlinks bit 4.
	bool keep_time = !(flags & ATTRS_SKIP_MTIME) && preserve_times
	    && (!S_ISDIR(st->st_mode) || preserve_times & 2)
	    && (!S_ISLNK(st->st_mode) || preserve_times & 4);
	if (keep_time && time_differs(file, st)) {
		// A negative result is an error and ends the work; a positive one only marks the entry
		// with FLAG_TIME_FAILED and does not count as an update.
		int ret = set_modtime(fname, fd, file, st->st_mode);
		if (ret < 0) {
			rsyserr(LOG_ERROR_XFER, errno,
			    "failed to set times on %s", full_fname(fname));
			return updated;
		}
		if (ret > 0)
			file->flags |= FLAG_TIME_FAILED;
		else
			updated = 1;
	}

	// A copy that set_acl may alter through the pointer, so the test below decides on the mode as
	// it stands after the ACL step.
	mode_t cur_mode = st->st_mode;
	if (preserve_acls && set_acl(fname, file, sxp, new_mode, &cur_mode) > 0)
		updated = 1;
	if (!S_ISLNK(st->st_mode)
	    && (cur_mode & 07777) != (new_mode & 07777)) {
		// With am_root negative no chmod is made, yet the 0 counts as an update.
		int ret = am_root < 0 ? 0 : set_perms(fname, fd, new_mode);
		if (ret < 0) {
			rsyserr(LOG_ERROR_XFER, errno,
			    "failed to set permissions on %s",
			    full_fname(fname));
			return updated;
		}
		if (ret == 0)
			updated = 1;
	}

	if (flags & ATTRS_REPORT && INFO_GTE(NAME, 2)) {
		if (updated)
			rprintf(LOG_CLIENT_ONLY, "%s\n", fname);
		else
			rprintf(LOG_CLIENT_ONLY, "%s is uptodate\n", fname);
	}
	return updated;
}

int
set_file_attrs(const char *fname, struct file_entry *file,
    struct stat_x *sxp, const char *fnamecmp, int flags)
{
	(void)fnamecmp;
	// The -1 selects the calls that work by name.
	return set_attrs(fname, -1, file, sxp, flags);
}

int
set_file_attrs_fd(const char *fname, int fd, struct file_entry *file,
    int flags)
{
	// Without a stat_x, set_attrs stats the open file itself and lets a directory keep its setgid
	// bit whenever permissions are not preserved.
	return set_attrs(fname, fd, file, nullptr, flags);
}
