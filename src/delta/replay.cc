// The receiver's side of a batch replay.
#include "delta/replay.h"

#include <cstdint>
#include <string>
#include <vector>

#include "filelist/flist.h"
#include "lib/base.h"
#include "opts/log.h"
#include "opts/options.h"
#include "wire/batch.h"
#include "wire/io.h"

// The files to take from the batch's redo pass, in index order, with
// their names: under incremental recursion their lists are gone by then.
struct redo_wish {
	int32_t ndx;
	std::string name;
};
static std::vector<struct redo_wish> *redo_wishes;
static constinit size_t redo_next = 0;

// The entry of a live list with global index ndx, or nullptr.
static struct file_entry *
entry_of(int32_t ndx)
{
	for (struct file_list *fl = first_flist; fl; fl = fl->next) {
		if (ndx >= fl->ndx_start && ndx < fl->ndx_start + fl->used)
			return fl->items[ndx - fl->ndx_start];
	}
	return nullptr;
}

// The generator wanted ndx (named name), but the batch holds no data
// for it.
static void
no_batched_update(int32_t ndx, bool redo, const char *name)
{
	rprintf(LOG_ERROR_XFER, "(No batched update for%s \"%s\")\n",
	    redo ? " resend of" : "", name);
	// The generator counts a wanted file in progress until it hears;
	// a redo is not counted (see the receiver).
	if (inc_recurse && !dry_run && !redo)
		send_msg_int(MSG_NO_SEND, ndx);
}

bool
gen_wants_ndx(int32_t ndx, int32_t list_num)
{
	static constinit int32_t next_ndx = -1;
	static constinit int32_t done_cnt = 0;
	static constinit bool got_eof = false;

	if (got_eof)
		return false;
	// The generator may be waiting for our messages before it writes.
	io_flush(FULL_FLUSH);
	while (next_ndx < ndx) {
		if (inc_recurse && list_num <= done_cnt)
			return false;
		if (next_ndx >= 0) {
			struct file_entry *file = entry_of(next_ndx);
			char buf[MAXPATHLEN];
			const char *name = file ? f_name(file, buf) : nullptr;
			no_batched_update(next_ndx, false, name ? name : "?");
		}
		next_ndx = read_int(batch_gen_fd);
		if (next_ndx < 0) {
			// The end of one list's requests, or of all of them.
			if (inc_recurse) {
				done_cnt++;
				continue;
			}
			got_eof = true;
			return false;
		}
	}
	if (next_ndx != ndx)
		return false;
	next_ndx = -1;
	return true;
}

bool
we_want_redo(int32_t ndx)
{
	if (!redo_wishes)
		return false;
	for (; redo_next < redo_wishes->size(); redo_next++) {
		const struct redo_wish &w = (*redo_wishes)[redo_next];
		if (w.ndx > ndx)
			return false;
		if (w.ndx == ndx) {
			redo_next++;
			return true;
		}
		no_batched_update(w.ndx, true, w.name.c_str());
	}
	return false;
}

void
replay_redo_later(int32_t ndx)
{
	if (!redo_wishes)
		redo_wishes = new std::vector<struct redo_wish>;
	struct file_entry *file = entry_of(ndx);
	char buf[MAXPATHLEN];
	const char *name = file ? f_name(file, buf) : nullptr;
	redo_wishes->push_back({ndx, name ? name : "?"});
}

void
replay_redo_done(void)
{
	// What is still wished for was never resent: the old file stays,
	// and that is a failure, not a success.
	(void)we_want_redo(INT32_MAX);
}
