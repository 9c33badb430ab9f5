// The generator's hard-link work: members wait for their leader or are
// linked to it.
#include "generate/link_group.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "filelist/flist.h"
#include "filelist/hlink.h"
#include "generate/attrs.h"
#include "generate/delete.h"
#include "generate/dest_path.h"
#include "generate/generator.h"
#include "generate/itemize.h"
#include "lib/base.h"
#include "lib/path.h"
#include "lib/stat_x.h"
#include "opts/log.h"
#include "opts/options.h"
#include "wire/io.h"

bool
hard_link_one(struct file_entry *file, const char *fname, const char *oldname,
    bool terse)
{
	if (dest_link(oldname, fname) != 0) {
		if (!terse) {
			rsyserr(LOG_ERROR_XFER, errno, "link %s => %s failed",
			    full_fname(fname), oldname);
		} else if (INFO_GTE(NAME, 1)) {
			rsyserr(LOG_INFO, errno, "link %s => %s failed",
			    full_fname(fname), oldname);
		}
		return false;
	}
	// Only a member has the slots that FLAG_HLINK_DONE accounts for.
	if (file->flags & FLAG_HLINKED)
		file->flags |= FLAG_HLINK_DONE;
	return true;
}

// Links fname (what stands there: statret, sxp) to target (stat tst)
// unless it already is that file.  Returns 0, or -1 after a message.
static int
maybe_hard_link(struct file_entry *file, int ndx, char *fname, int statret,
    struct stat_x *sxp, const char *target, const struct stat *tst,
    int itemizing, enum logcode code)
{
	// Only statret 0 lets fname count as already linked. A basis copy found by
	// consult_basis_copies sets statret to 1 and may carry the target's very inode, yet fname
	// itself is still missing and has to be created.
	if (statret == 0 && sxp->st.st_dev == tst->st_dev
	    && sxp->st.st_ino == tst->st_ino) {
		if (itemizing) {
			itemize(fname, file, ndx, statret, sxp,
			    ITEM_LOCAL | ITEM_ALTNAME_FOLLOWS, 0, "");
		}
		if (INFO_GTE(NAME, 2) && maybe_ATTRS_REPORT)
			rprintf(LOG_CLIENT_ONLY, "%s is uptodate\n", fname);
		file->flags |= FLAG_HLINK_DONE;
		return 0;
	}
	if (!atomic_create(file, fname, nullptr, target, 0, sxp,
	    statret == 0 ? DEL_FOR_FILE : 0))
		return -1;
	file->flags |= FLAG_HLINK_DONE;
	if (itemizing) {
		itemize(fname, file, ndx, statret, sxp,
		    ITEM_LOCAL | ITEM_ALTNAME_FOLLOWS, 0, target);
	}
	if (code != LOG_NONE && INFO_GTE(NAME, 1))
		rprintf(code, "%s => %s\n", fname, target);
	return 0;
}

// The member a DONE entry leads to: the group's leader when it is still
// alive, else the entry itself (a link of the leader all the same).
static struct file_entry *
done_leader(struct file_entry *fp, int *ndx_p)
{
	// A leader's F_HLINK_PREV holds a basis directory number or -1, so it must not be followed as
	// an index. In any other DONE member it holds the index of the entry it was linked to.
	if (fp->flags & FLAG_HLINK_FIRST)
		return fp;
	struct file_entry *lead = hlink_entry(F_HLINK_PREV(fp), nullptr);
	if (!lead || !(lead->flags & FLAG_HLINK_DONE))
		return fp;
	*ndx_p = F_HLINK_PREV(fp);
	return lead;
}

// With basis directories a missing member whose copy there is the
// target's file (--link-dest) or unchanged is itemized against it.
static void
consult_basis_copies(struct file_entry *file, const char *fname,
    int *statret, struct stat_x *sxp, const struct stat *tst)
{
	char cmpbuf[MAXPATHLEN];
	for (int j = 0; j < basis_dir_cnt; j++) {
		struct stat st;
		if (pathjoin(cmpbuf, sizeof cmpbuf, basis_dir[j], fname)
		    >= sizeof cmpbuf || dest_lstat(cmpbuf, &st) != 0)
			continue;
		if (link_dest) {
			if (st.st_dev != tst->st_dev
			    || st.st_ino != tst->st_ino)
				continue;
			*statret = 1;
			sxp->st = st;
			return;
		}
		// A copy with unchanged contents is kept, but the search goes on for one whose attributes
		// match too. If directories 0 and 2 both hold such copies and neither matches in
		// attributes, the one in 2 is kept.
		if (!unchanged_file(cmpbuf, file, &st))
			continue;
		*statret = 1;
		sxp->st = st;
		if (unchanged_attrs(cmpbuf, file, &st))
			return;
	}
}

// Joins the waiting chain of prev (being transferred or itself waiting).
static int
wait_for(struct file_entry *file, int ndx, struct file_entry *prev,
    int prev_ndx, const char *fname)
{
	// Inserts file right behind prev; prev's old link has to be copied first or the rest of the
	// chain is lost. If leader 5 holds -1 and 8 waits for it, the chain is 5, 8, -1; when 9 then
	// waits for 8 it is 5, 8, 9, -1. finish_hard_link walks it from the leader's slot.
	F_HLINK_PREV(file) = F_HLINK_PREV(prev);
	F_HLINK_PREV(prev) = ndx;
	// A later member that finds this one as its prior entry must queue behind it and not start a
	// transfer; hard_link_check tests this flag for that. The count raised next is lowered by
	// finish_hard_link.
	file->flags |= FLAG_FILE_SENT;
	cur_flist->active_count++;
	if (DEBUG_GTE(HLINK, 2)) {
		rprintf(LOG_INFO, "hlink for %d (%s,%d): waiting for %d\n",
		    ndx, fname, F_HLINK_GNUM(file), prev_ndx);
	}
	return 1;
}

int
hard_link_check(struct file_entry *file, int ndx, char *fname, int statret,
    struct stat_x *sxp, int itemizing, enum logcode code)
{
	int gnum = inc_recurse ? F_HLINK_GNUM(file) : -1;
	int prev_ndx = -1;
	struct file_list *fl;
	const char *target;
	if (!check_prior(file, gnum, &prev_ndx, &fl, &target)) {
		if (DEBUG_GTE(HLINK, 2)) {
			rprintf(LOG_INFO, "hlink for %d (%s,%d): virtual "
			    "first\n", ndx, fname, gnum);
		}
		return 0;
	}
	char namebuf[MAXPATHLEN], altbuf[MAXPATHLEN];
	// A target from check_prior is used as it is. Without one, the state of the earlier member
	// decides: DONE is linked to, sent but not done is waited for, and neither makes this entry
	// the one to process.
	if (!target) {
		struct file_entry *prev = fl->items[prev_ndx - fl->ndx_start];
		if (!(prev->flags & FLAG_HLINK_DONE)) {
			if (prev->flags & FLAG_FILE_SENT)
				return wait_for(file, ndx, prev, prev_ndx,
				    fname);
			if (DEBUG_GTE(HLINK, 2)) {
				rprintf(LOG_INFO, "hlink for %d (%s,%d): "
				    "looking for a leader\n", ndx, fname, gnum);
			}
			return 0;
		}
		prev = done_leader(prev, &prev_ndx);
		F_HLINK_PREV(file) = prev_ndx;
		target = f_name(prev, namebuf);
		// Only a leader's slot is a basis directory number. A dry run has not put the leader in
		// place at the destination, so its copy in that directory serves as the target.
		int alt = prev->flags & FLAG_HLINK_FIRST ? F_HLINK_PREV(prev)
		    : -1;
		if (alt >= 0 && alt < basis_dir_cnt && dry_run) {
			pathjoin(altbuf, sizeof altbuf, basis_dir[alt], target);
			target = altbuf;
			if (DEBUG_GTE(HLINK, 2)) {
				rprintf(LOG_INFO, "hlink for %d (%s,%d): found "
				    "flist match (alt %d)\n", ndx, fname, gnum,
				    alt);
			}
		}
		if (DEBUG_GTE(HLINK, 2)) {
			rprintf(LOG_INFO, "hlink for %d (%s,%d): leader is %d "
			    "(%s)\n", ndx, fname, gnum, prev_ndx, target);
		}
	}
	struct stat tst;
	if (dest_link_stat(target, &tst, 0) != 0) {
		// In a dry run the target may not exist yet, which is no error. The zeroed stat has
		// st_mode 0, and that skips the file type check below.
		if (!dry_run || errno != ENOENT) {
			rsyserr(LOG_ERROR_XFER, errno, "stat %s failed",
			    full_fname(target));
			return -1;
		}
		memset(&tst, 0, sizeof tst);
	}
	if (tst.st_mode && (tst.st_mode & S_IFMT) != (file->mode & S_IFMT)) {
		// Links of one file are of one type: the list is inconsistent.
		rprintf(LOG_ERROR_XFER, "hard link %s => %s: not the same kind "
		    "of file\n", full_fname(fname), target);
		return -1;
	}
	if (statret < 0 && basis_dir[0])
		consult_basis_copies(file, fname, &statret, sxp, &tst);
	if (maybe_hard_link(file, ndx, fname, statret, sxp, target, &tst,
	    itemizing, code) < 0)
		return -1;
	// A member that had to wait returned through wait_for above; finish_hard_link sends its
	// message once the leader is in place.
	if (remove_source_files == 1 && do_xfers)
		send_msg_int(MSG_SUCCESS, ndx);
	return 1;
}

void
finish_hard_link(struct file_entry *file, const char *fname, int ndx,
    const struct stat *stp, int itemizing, enum logcode code, int alt_dest)
{
	// The head of the waiting chain has to be read before the same slot is overwritten with
	// alt_dest below.
	int prev_ndx = F_HLINK_PREV(file);
	struct stat st;
	// The stat serves only to compare with waiting members. With none, stp may stay null, as the
	// loop below does not run.
	if (!stp && prev_ndx >= 0) {
		if (dest_link_stat(fname, &st, 0) != 0) {
			if (!dry_run || errno != ENOENT) {
				rsyserr(LOG_ERROR_XFER, errno, "stat %s failed",
				    full_fname(fname));
				return;
			}
			memset(&st, 0, sizeof st);
		}
		stp = &st;
	}
	file->flags |= FLAG_HLINK_FIRST | FLAG_HLINK_DONE;
	F_HLINK_PREV(file) = alt_dest;

	char altbuf[MAXPATHLEN], namebuf[MAXPATHLEN];
	const char *target = fname;
	if (alt_dest >= 0 && dry_run) {
		pathjoin(altbuf, sizeof altbuf, basis_dir[alt_dest], fname);
		target = altbuf;
	}
	// A negative index ends the chain. The step limit, taken from the number of entries and lists,
	// stops the walk should the chain loop back on itself.
	for (int64_t steps = 0; prev_ndx >= 0; steps++) {
		struct file_list *fl;
		struct file_entry *fp = hlink_entry(prev_ndx, &fl);
		if (!fp || steps > int64_t(file_total) + flist_cnt)
			break;
		int member = prev_ndx;
		// The next index is taken before the slot becomes the leader's index. With leader 5 and
		// waiters 8 and 9, the slot of 8 yields 9 and that of 9 yields -1; both then hold 5, which
		// done_leader follows.
		prev_ndx = F_HLINK_PREV(fp);
		// FLAG_HLINK_FIRST must go, or the leader index stored next would be read as a basis
		// directory number.
		fp->flags = uint16_t((fp->flags & ~FLAG_HLINK_FIRST)
		    | FLAG_HLINK_DONE);
		F_HLINK_PREV(fp) = ndx;
		char *name = f_name(fp, namebuf);
		struct stat_x sx;
		init_stat_x(&sx);
		int statret = dest_link_stat(name, &sx.st, 0);
		maybe_hard_link(fp, member, name, statret, &sx, target, stp,
		    itemizing, code);
		fl->active_count--;
		if (remove_source_files == 1 && do_xfers)
			send_msg_int(MSG_SUCCESS, member);
	}
	hlink_group_finished(file, fname);
}
