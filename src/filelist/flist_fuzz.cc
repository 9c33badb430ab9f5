// Fuzz target for the list receiver: a peer's file-list bytes decoded and
// built into entries as recv_file_list does, then sorted and cleaned.  The
// first two bytes choose the protocol and the options that change the
// encoding; the rest is the stream, read until its end marker, a fault or
// the end of the input.  A fault is the design's refusal (the real
// receiver then exits); anything else must leave sane entries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <sys/stat.h>

#include "filelist/flist.h"
#include "filelist/flist_wire.h"
#include "filelist/flist_xfer.h"
#include "filelist/hlink.h"
#include "filelist/uidlist.h"
#include "lib/base.h"
#include "opts/options.h"
#include "wire/compat.h"

namespace {

void
set_options(uint8_t a, uint8_t b)
{
	protocol_version = 20 + a % 12;
	preserve_uid = preserve_gid = (a >> 4) & 1;
	preserve_devices = preserve_specials = (a >> 5) & 1;
	preserve_links = (a >> 6) & 1;
	always_checksum = (a >> 7) & 1;
	preserve_hard_links = b & 1;
	inc_recurse = protocol_version >= 30 && (b >> 1) & 1;
	relative_paths = (b >> 2) & 1;
	sanitize_paths = (b >> 3) & 1;
	munge_symlinks = (b >> 4) & 1;
	// Names sent inline are looked up in the user database; most runs
	// keep to numbers so that the decoder gets the time.
	numeric_ids = (b >> 5) & 1 ? 0 : 1;
	am_root = (b >> 6) & 1;
	recurse = (b >> 7) & 1;
	use_safe_inc_flist = protocol_version >= 31 || inc_recurse;
	am_sender = 0;
	flist_set_slots();
	init_flist();
	if (preserve_hard_links)
		init_hard_links();
}

// After matching every chain leads back, within the list, to members of
// its group, and the leader lookup ends.
void
check_chains(struct file_list *flist)
{
	for (int i = 0; i < flist->used; i++) {
		struct file_entry *f = flist->items[i];
		if (!f->basename[0] || !(f->flags & FLAG_HLINKED))
			continue;
		int32_t prev = F_HLINK_PREV(f);
		if (prev >= 0) {
			struct file_entry *p = hlink_entry(prev, nullptr);
			if (!p || !(p->flags & FLAG_HLINKED)
			    || S_ISDIR(p->mode))
				abort();
		}
		if (f->flags & FLAG_HLINK_FIRST)
			continue;
		int ndx;
		struct file_list *fl;
		const char *path;
		check_prior(f, inc_recurse ? F_HLINK_GNUM(f) : -1, &ndx, &fl,
		    &path);
	}
}

// What must hold for every entry the builder returns.
void
check_entry(const struct file_entry *f)
{
	char buf[MAXPATHLEN];
	const char *name = f_name(f, buf);
	if (!name)
		return;
	size_t len = strlen(f->basename);
	if (f->dirname)
		len += strlen(f->dirname) + 1;
	if (len >= MAXPATHLEN)
		abort();
	if (!relative_paths && name[0] == '/')
		abort();
	for (const char *p = name; p; p = strchr(p, '/')) {
		if (*p == '/')
			p++;
		if (p[0] == '.' && p[1] == '.' && (p[2] == '/' || !p[2]))
			abort();
	}
	if (S_ISLNK(f->mode) && preserve_links &&
	    strlen(F_SYMLINK(f)) >= MAXPATHLEN + 15)
		abort();
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2)
		return 0;
	set_options(data[0], data[1]);
	flist_wire_reset();
	struct file_list *flist = flist_new(0, "fuzz");
	dir_flist = inc_recurse ? flist_new(FLIST_TEMP, "fuzz") : flist;
	if (inc_recurse)
		dir_flist->sorted_items = dir_flist->items;

	struct byte_source src =
	    buffer_source(std::span<const uint8_t>(data + 2, size - 2));
	struct flist_wire_opts c = flist_wire_opts_now();
	for (;;) {
		int xflags, io_err;
		if (flist_get_flags(&src, &c, &xflags, &io_err) !=
		    flist_fault::none || xflags == 0 ||
		    xflags == XFLAG_IO_ERROR_END)
			break;
		struct flist_fault_report rep;
		flist_expand(flist, 1);
		struct file_entry *file = flist_recv_entry(&src, flist, xflags,
		    &rep);
		if (!file)
			break;
		check_entry(file);
		if (inc_recurse && S_ISDIR(file->mode)) {
			flist_expand(dir_flist, 1);
			dir_flist->items[dir_flist->used++] = file;
		}
		flist->items[flist->used++] = file;
	}
	flist_make_sorted(flist);
	flist_sort_and_clean(flist, relative_paths);
	if (preserve_hard_links && match_hard_links(flist) < 0)
		check_chains(flist);

	if (dir_flist != flist)
		flist_free(dir_flist);
	flist_free(flist);
	dir_flist = nullptr;
	uidlist_reset();
	hlink_reset();
	return 0;
}
