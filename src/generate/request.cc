// Per-file requests on the wire: the index with its item flags, basis
// type and alternate name, and the deletion statistics that travel in the
// same index stream.
#include "generate/request.h"


#include "filelist/flist.h"
#include "filelist/flist_xfer.h"
#include "generate/dest_path.h"
#include "generate/itemize.h"
#include "lib/base.h"
#include "lib/files.h"
#include "lib/path.h"
#include "lib/stat_x.h"
#include "opts/log.h"
#include "opts/options.h"
#include "wire/io.h"

// The last index of the chain, for the invalid-index message.
static int32_t
last_valid_ndx(void)
{
	if (!first_flist)
		return -1;
	struct file_list *tail = first_flist->prev;
	return tail->ndx_start + tail->used - 1;
}

// A directory's list announced by NDX_FLIST_OFFSET - dir_ndx: received on
// the receiving side while the generator gets a copy of its bytes.
static void
recv_announced_list(int f_in, int32_t ndx)
{
	int32_t dir_ndx = NDX_FLIST_OFFSET - ndx;
	int32_t ndirs = dir_flist ? dir_flist->used : 0;
	if (dir_ndx < 0 || dir_ndx >= ndirs) {
		fatal_role(RERR_PROTOCOL, "Invalid dir index: %d (%d - %d)",
		    ndx, NDX_FLIST_OFFSET, NDX_FLIST_OFFSET + 1 - ndirs);
	}
	if (DEBUG_GTE(FLIST, 2)) {
		rprintf(LOG_INFO, "[%s] receiving flist for dir %d\n",
		    who_am_i(), dir_ndx);
	}
	start_flist_forward(dir_ndx);
	struct file_list *flist = recv_file_list(f_in, dir_ndx);
	flist->parent_dir_ndx = dir_ndx;
	stop_flist_forward();
}

// Consumes what may come before an index; returns true to read on.
static bool
handle_negative_ndx(int f_in, int f_out, int32_t ndx)
{
	if (ndx == NDX_DEL_STATS) {
		read_del_stats(f_in);
		if (am_sender && am_server)
			write_del_stats(f_out);
		return true;
	}
	if (!inc_recurse || am_sender) {
		fatal_role(RERR_PROTOCOL, "Invalid file index: %d (%d - %d)",
		    ndx, -1, last_valid_ndx());
	}
	if (ndx == NDX_FLIST_EOF) {
		flist_eof = 1;
		if (DEBUG_GTE(FLIST, 3))
			rprintf(LOG_INFO, "[%s] flist_eof=1\n", who_am_i());
		write_int(f_out, NDX_FLIST_EOF);
		return true;
	}
	// Every other negative index announces a directory's list; one
	// between the markers and NDX_FLIST_OFFSET names no directory.
	recv_announced_list(f_in, ndx);
	return true;
}

void
write_del_stats(int f)
{
	if (read_batch)
		write_int(f, NDX_DEL_STATS);
	else
		write_ndx(f, NDX_DEL_STATS);
	write_varint(f, stats.deleted_files - stats.deleted_dirs
	    - stats.deleted_symlinks - stats.deleted_devices
	    - stats.deleted_specials);
	write_varint(f, stats.deleted_dirs);
	write_varint(f, stats.deleted_symlinks);
	write_varint(f, stats.deleted_devices);
	write_varint(f, stats.deleted_specials);
}

void
read_del_stats(int f)
{
	stats.deleted_files = read_varint(f);
	stats.deleted_files += stats.deleted_dirs = read_varint(f);
	stats.deleted_files += stats.deleted_symlinks = read_varint(f);
	stats.deleted_files += stats.deleted_devices = read_varint(f);
	stats.deleted_files += stats.deleted_specials = read_varint(f);
}

int32_t
read_ndx_and_attrs(int f_in, int f_out, int *iflag_ptr,
    unsigned char *type_ptr, char *buf, int *len_ptr)
{
	int32_t ndx;
	int iflags;

	for (;;) {
		ndx = read_ndx(f_in);
		if (ndx == NDX_DONE)
			return ndx;
		if (ndx < 0) {
			handle_negative_ndx(f_in, f_out, ndx);
			continue;
		}
		iflags = protocol_version >= 29 ? read_shortint(f_in)
		    : ITEM_XFER | ITEM_NO_DATA;
		// An old peer's keep-alive: one past the list, flags ITEM_NEW.
		if (protocol_version < 30 && cur_flist
		    && ndx == cur_flist->ndx_start + cur_flist->used
		    && iflags == static_cast<int>(ITEM_NEW)) {
			if (am_sender)
				maybe_send_keepalive(time(nullptr),
				    MSK_ALLOW_FLUSH);
			continue;
		}
		break;
	}

	struct file_list *flist = flist_for_ndx(ndx, "read_ndx_and_attrs");
	if (flist != cur_flist) {
		cur_flist = flist;
		if (am_sender) {
			// The progress total: every list up to this one.
			file_old_total = cur_flist->used;
			for (flist = first_flist; flist != cur_flist;
			    flist = flist->next)
				file_old_total += flist->used;
		}
	}

	unsigned char fnamecmp_type = BASIS_DEST;
	if (iflags & ITEM_BASIS_FOLLOWS)
		fnamecmp_type = read_byte(f_in);
	int len = -1;
	if (iflags & ITEM_ALTNAME_FOLLOWS) {
		char junk[MAXPATHLEN];
		len = read_vstring(f_in, buf ? buf : junk, MAXPATHLEN);
		if (len < 0) {
			fatal_role(RERR_PROTOCOL, "alternate basis name of "
			    "index %d is too long", ndx);
		}
	} else if (buf) {
		*buf = '\0';
	}

	if (iflags & ITEM_XFER) {
		int32_t i = ndx - cur_flist->ndx_start;
		if (i < 0 || !S_ISREG(cur_flist->items[i]->mode)) {
			fatal_role(RERR_PROTOCOL, "received request to "
			    "transfer non-regular file: %d", ndx);
		}
	}

	if (iflag_ptr)
		*iflag_ptr = iflags;
	if (type_ptr)
		*type_ptr = fnamecmp_type;
	if (len_ptr)
		*len_ptr = len;
	return ndx;
}

void
write_ndx_and_attrs(int f_out, int ndx, int iflags, const char *fname,
    struct file_entry *file, unsigned char fnamecmp_type, const char *buf,
    int len)
{
	(void)fname;
	(void)file;
	write_ndx(f_out, ndx);
	if (protocol_version < 29)
		return;
	write_shortint(f_out, static_cast<uint16_t>(iflags));
	if (iflags & ITEM_BASIS_FOLLOWS)
		write_byte(f_out, fnamecmp_type);
	if (iflags & ITEM_ALTNAME_FOLLOWS)
		write_vstring(f_out, buf, len);
}
