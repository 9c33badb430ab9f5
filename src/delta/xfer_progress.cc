// Progress bookkeeping of the sender and receiver loops.
#include "delta/xfer_progress.h"

#include <algorithm>
#include <sys/stat.h>

#include "filelist/flist.h"
#include "opts/options.h"
#include "opts/progress.h"
#include "wire/io.h"

// The global index of the first entry not yet passed or transferred.
static constinit int32_t pass_cursor = 0;

// Keeps a cursor over the global file indexes and adds the lengths of files and links passed
// without a transfer to progress_passed_bytes. The cursor only moves forward, so no index is
// counted twice, and the end of the first phase sweeps up what no request reached.
static bool
whole_transfer_shown(void)
{
	return !am_server && INFO_GTE(PROGRESS, 2);
}

void
set_current_file_index(struct file_entry *file, int32_t ndx)
{
	if (am_server || !INFO_GTE(PROGRESS, 1) || !cur_flist)
		return;
	if (!file)
		ndx = cur_flist->ndx_start + cur_flist->used - 1;
	else if (need_unsorted_flist)
		ndx = flist_find(cur_flist, file) + cur_flist->ndx_start;
	current_file_index = ndx - cur_flist->list_num;
	progress_list_complete = flist_eof;
}

// Passes every entry of the live lists with an index below end.
static void
pass_below(int32_t end)
{
	for (struct file_list *fl = first_flist; fl && pass_cursor < end;
	    fl = fl->next) {
		int32_t stop = std::min(end, fl->ndx_start + fl->used);
		int32_t i = std::max(pass_cursor, fl->ndx_start);
		for (; i < stop; i++) {
			struct file_entry *f = fl->items[i - fl->ndx_start];
			if (S_ISREG(f->mode) || S_ISLNK(f->mode))
				progress_passed_bytes += F_LENGTH(f);
		}
		pass_cursor = std::max(pass_cursor, stop);
	}
	// Indexes that belong to no live list are stepped over as well, so the cursor still reaches
	// end.
	pass_cursor = std::max(pass_cursor, end);
}

void
progress_pass_to(int32_t ndx, bool transferred)
{
	if (!whole_transfer_shown() || !cur_flist
	    || ndx < cur_flist->ndx_start || ndx < pass_cursor)
		return;
	// With the cursor at 3, a transferred 5 counts 3 and 4 and then steps over 5 uncounted; a 5
	// without transfer is counted too.
	pass_below(transferred ? ndx : ndx + 1);
	if (transferred)
		pass_cursor = ndx + 1;
}

void
progress_phase_end(int phase)
{
	if (!whole_transfer_shown() || !cur_flist)
		return;
	if (phase == 0) {
		struct file_list *fl = inc_recurse ? first_flist : nullptr;
		if (fl)
			pass_below(fl->ndx_start + fl->used);
		else
			for (fl = first_flist; fl; fl = fl->next)
				pass_below(fl->ndx_start + fl->used);
	}
	set_current_file_index(nullptr, 0);
	end_progress(0);
}
