// The sender's loop: read a request, open the source file through a
// sliding window and describe it against the basis signature.
#include "delta/sender.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "delta/checksum.h"
#include "delta/fileio.h"
#include "delta/match.h"
#include "delta/redo.h"
#include "delta/sums.h"
#include "delta/token.h"
#include "delta/xfer_progress.h"
#include "filelist/flist.h"
#include "filelist/flist_xfer.h"
#include "generate/itemize.h"
#include "generate/request.h"
#include "lib/base.h"
#include "lib/path.h"
#include "lib/syscall.h"
#include "opts/log.h"
#include "opts/log_format.h"
#include "opts/options.h"
#include "opts/progress.h"
#include "opts/report.h"
#include "wire/io.h"

// Entries name their source directory relative to where the list was
// built.
static char start_dir[MAXPATHLEN];
// Where the list code left the current directory when it last returned:
// it expects to find it there when it runs again.
static char flist_dir[MAXPATHLEN];

// Entries the sender keeps listed ahead of the requests.
static constexpr int MIN_FILECNT_LOOKAHEAD = 1000;

void
sender_remember_start_dir(const char *base)
{
	char saved[MAXPATHLEN];
	snprintf(saved, sizeof saved, "%s", curr_dir);
	// The list names --files-from entries below their base directory.
	if (base && *base && change_dir(base, true)) {
		snprintf(start_dir, sizeof start_dir, "%s", curr_dir);
		change_dir(saved, true);
	} else {
		snprintf(start_dir, sizeof start_dir, "%s", saved);
	}
}

// Changes into the entry's source directory; false when that fails.  The
// list code changes directories too while it sends more lists, so the
// current directory is compared, not remembered.
static bool
change_to_source_dir(const struct file_entry *file)
{
	const char *dir = F_SOURCE_DIR(file);
	char want[MAXPATHLEN];
	if (dir && *dir == '/')
		snprintf(want, sizeof want, "%s", dir);
	else if (dir)
		pathjoin(want, sizeof want, start_dir, dir);
	else
		snprintf(want, sizeof want, "%s", start_dir);
	clean_fname(want, 0);
	if (strcmp(want, curr_dir) == 0)
		return true;
	if (*start_dir && (!dir || *dir != '/')) {
		if (!change_dir(start_dir, false))
			return false;
	}
	if (dir && !change_dir(dir, false))
		return false;
	return true;
}

void
sender_send_extra_file_list(int f, int at_least)
{
	char saved[MAXPATHLEN];
	bool moved = *flist_dir && strcmp(flist_dir, curr_dir) != 0;
	if (moved) {
		snprintf(saved, sizeof saved, "%s", curr_dir);
		if (!change_dir(flist_dir, false))
			moved = false;
	}
	send_extra_file_list(f, at_least);
	snprintf(flist_dir, sizeof flist_dir, "%s", curr_dir);
	if (moved)
		change_dir(saved, false);
}

// The name of the entry as the messages show it.
static void
entry_path(const struct file_entry *file, char *fname, const char **dir,
    const char **slash)
{
	f_name(file, fname);
	*dir = F_SOURCE_DIR(file);
	*slash = *dir ? "/" : "";
	if (!*dir)
		*dir = "";
}

// Switches between the first pass and the redo pass, which resends a
// file with full-length strong sums, no append and no backups.
static void
switch_pass(struct file_entry *file, int iflags)
{
	bool sent = file->flags & FLAG_FILE_SENT;
	redo_mode_follow(redo_role::sender, sent);
	if (!sent && iflags & ITEM_NEW)
		stats.created_files++;
}

// Reports an unopenable source file and tells the receiving side.
static void
report_open_failure(int ndx, const char *fname)
{
	if (errno == ENOENT) {
		io_error |= IOERR_VANISHED;
		enum logcode c = am_daemon && protocol_version < 28
		    ? LOG_ERROR : LOG_WARNING;
		rprintf(c, "file has vanished: %s\n", full_fname(fname));
	} else {
		io_error |= IOERR_GENERAL;
		rsyserr(LOG_ERROR_XFER, errno, "send_files failed to open %s",
		    full_fname(fname));
	}
	if (protocol_version >= 30)
		send_msg_int(MSG_NO_SEND, ndx);
}

// Sends one file's data: echo, header, tokens, digest.
static void
send_one_file(int f_out, int f_xfer, int ndx, int iflags,
    unsigned char fnamecmp_type, const char *xname, int xlen,
    struct file_entry *file, struct sum_head *s, const char *fname,
    int itemizing)
{
	(void)itemizing;
	const char *dir, *slash;
	char path[MAXPATHLEN];
	entry_path(file, path, &dir, &slash);

	int fd = do_open(fname, O_RDONLY, 0);
	if (fd < 0) {
		report_open_failure(ndx, fname);
		free_sums(s);
		return;
	}
	struct stat st;
	if (do_fstat(fd, &st) != 0) {
		io_error |= IOERR_GENERAL;
		rsyserr(LOG_ERROR_XFER, errno, "fstat failed");
		free_sums(s);
		close(fd);
		exit_cleanup(RERR_FILEIO);
	}

	struct map_view *mbuf = nullptr;
	if (st.st_size) {
		int32_t read_size = std::max(s->blength * 3, MAX_MAP_SIZE);
		mbuf = map_file(fd, st.st_size, read_size, s->blength);
		mbuf->fd_pos = 0; // just opened: the first read needs no seek
	}
	if (DEBUG_GTE(DELTASUM, 2)) {
		rprintf(LOG_INFO, "send_files mapped %s%s%s of size %s\n", dir,
		    slash, path, big_num(st.st_size));
	}

	write_ndx_and_attrs(f_out, ndx, iflags, fname, file, fnamecmp_type,
	    xname, xlen);
	write_sum_head(f_xfer, s);
	if (DEBUG_GTE(DELTASUM, 2))
		rprintf(LOG_INFO, "calling match_sums %s%s%s\n", dir, slash,
		    path);

	if (log_before_transfer)
		log_item(LOG_CLIENT_ONLY, file, iflags, nullptr);
	else if (!am_server && INFO_GTE(NAME, 1) && INFO_EQ(PROGRESS, 1))
		rprintf(LOG_CLIENT_ONLY, "%s\n", path);

	set_compression(fname);
	match_sums(f_xfer, s, mbuf, st.st_size);
	if (INFO_GTE(PROGRESS, 1))
		end_progress(st.st_size);
	log_item(log_before_transfer ? LOG_FILE_ONLY : LOG_INFO, file, iflags,
	    nullptr);
	report_item(file, iflags, nullptr);

	if (mbuf) {
		int j = unmap_file(mbuf);
		if (j) {
			io_error |= IOERR_GENERAL;
			rsyserr(LOG_ERROR_XFER, j, "read errors mapping %s",
			    full_fname(fname));
		}
	}
	close(fd);
	free_sums(s);
	if (DEBUG_GTE(SEND, 1))
		rprintf(LOG_INFO, "sender finished %s%s%s\n", dir, slash, path);
	file->flags |= FLAG_FILE_SENT;
}

// An end-of-phase marker.  Returns false when the loop is over.
static bool
phase_done(int f_out, int *phase, int max_phase)
{
	if (inc_recurse && first_flist) {
		// Each finished list is acknowledged before the phase moves.
		file_old_total -= first_flist->used;
		flist_free(first_flist);
		if (first_flist) {
			if (first_flist == cur_flist)
				file_old_total = cur_flist->used;
			write_ndx(f_out, NDX_DONE);
			return true;
		}
	}
	if (++*phase > max_phase)
		return false;
	if (DEBUG_GTE(SEND, 1))
		rprintf(LOG_INFO, "send_files phase=%d\n", *phase);
	write_ndx(f_out, NDX_DONE);
	return true;
}

void
send_files(int f_in, int f_out)
{
	// Only recording a batch: the data goes to the batch file alone (a
	// server has none; its client records what it reads).
	int f_xfer = write_batch < 0 && batch_fd >= 0 && !am_server ? batch_fd
	    : f_out;
	int phase = 0, max_phase = protocol_version >= 29 ? 2 : 1;
	int itemizing = am_server ? logfile_format_has_i : stdout_format_has_i;
	int save_io_error = io_error;
	char fname[MAXPATHLEN], xname[MAXPATHLEN];
	unsigned char fnamecmp_type;
	int iflags, xlen;

	if (DEBUG_GTE(SEND, 1))
		rprintf(LOG_INFO, "send_files starting\n");
	snprintf(flist_dir, sizeof flist_dir, "%s", curr_dir);

	for (;;) {
		if (inc_recurse) {
			sender_send_extra_file_list(f_out,
			    MIN_FILECNT_LOOKAHEAD);
			extra_flist_sending_enabled = !flist_eof;
		}
		int ndx = read_ndx_and_attrs(f_in, f_out, &iflags,
		    &fnamecmp_type, xname, &xlen);
		if (inc_recurse)
			extra_flist_sending_enabled = 0;

		if (ndx == NDX_DONE) {
			progress_phase_end(phase);
			if (!phase_done(f_out, &phase, max_phase))
				break;
			continue;
		}

		struct file_entry *file = ndx >= cur_flist->ndx_start
		    ? cur_flist->items[ndx - cur_flist->ndx_start]
		    : dir_flist->items[cur_flist->parent_dir_ndx];
		if (!change_to_source_dir(file))
			continue;
		f_name(file, fname);
		if (DEBUG_GTE(SEND, 1)) {
			const char *dir, *slash;
			char path[MAXPATHLEN];
			entry_path(file, path, &dir, &slash);
			rprintf(LOG_INFO, "send_files(%d, %s%s%s)\n", ndx, dir,
			    slash, path);
		}

		progress_pass_to(ndx, iflags & ITEM_XFER);
		if (!(iflags & ITEM_XFER)) {
			maybe_log_item(file, iflags, itemizing, xname);
			write_ndx_and_attrs(f_out, ndx, iflags, fname, file,
			    fnamecmp_type, xname, xlen);
			if (iflags & ITEM_NEW)
				flist_count_created(file);
			continue;
		}
		if (phase == 2) {
			fatal_role(RERR_PROTOCOL, "got transfer request in "
			    "phase 2");
		}

		switch_pass(file, iflags);
		updating_basis_file = inplace && (protocol_version >= 29
		    ? fnamecmp_type == BASIS_DEST : make_backups <= 0);

		set_current_file_index(file, ndx);
		stats.xferred_files++;
		stats.total_transferred_size += F_LENGTH(file);
		if (!log_before_transfer)
			remember_initial_stats();

		if (!do_xfers) {
			log_item(LOG_CLIENT_ONLY, file, iflags, nullptr);
			report_item(file, iflags, nullptr);
			write_ndx_and_attrs(f_out, ndx, iflags, fname, file,
			    fnamecmp_type, xname, xlen);
			continue;
		}

		struct sum_head *s = receive_sums(f_in);
		if (!s) {
			io_error |= IOERR_GENERAL;
			rprintf(LOG_ERROR_XFER, "receive_sums failed\n");
			exit_cleanup(RERR_PROTOCOL);
		}
		send_one_file(f_out, f_xfer, ndx, iflags, fnamecmp_type, xname,
		    xlen, file, s, fname, itemizing);
	}

	redo_mode_leave();
	if (protocol_version >= 30 && io_error != save_io_error)
		send_msg_int(MSG_IO_ERROR, io_error);
	if (DEBUG_GTE(SEND, 1))
		rprintf(LOG_INFO, "send files finished\n");
	match_report();
	write_ndx(f_out, NDX_DONE);
}

// Removes the source of a delivered file once its size and time show it
// unchanged.
static void
remove_sent_file(struct file_entry *file)
{
	char fname[MAXPATHLEN];
	struct stat st;
	const char *failed_op;

	if (!change_to_source_dir(file))
		return;
	f_name(file, fname);
	if (do_lstat(fname, &st) < 0) {
		failed_op = "re-lstat";
		goto failed;
	}
	if (st.st_size != F_LENGTH(file)
	    || st.st_mtime != static_cast<time_t>(file->modtime)) {
		rprintf(LOG_ERROR_XFER, "ERROR: Skipping sender remove for "
		    "changed file: %s\n", fname);
		return;
	}
	if (do_unlink(fname) < 0) {
		failed_op = "remove";
		goto failed;
	}
	if (INFO_GTE(REMOVE, 1))
		rprintf(LOG_INFO, "sender removed %s\n", fname);
	return;

failed:
	if (errno == ENOENT) {
		rprintf(LOG_INFO, "sender file already removed: %s\n", fname);
	} else {
		rsyserr(LOG_ERROR_XFER, errno, "sender failed to %s %s",
		    failed_op, fname);
	}
}

void
successful_send(int ndx)
{
	if (!remove_source_files)
		return;
	struct file_list *flist = flist_for_ndx(ndx, "successful_send");
	if (ndx < flist->ndx_start)
		return;
	// Reports arrive inside any I/O, also while the list code walks a
	// directory: leave the current directory as it was found.
	char saved[MAXPATHLEN];
	snprintf(saved, sizeof saved, "%s", curr_dir);
	remove_sent_file(flist->items[ndx - flist->ndx_start]);
	if (strcmp(saved, curr_dir) != 0)
		change_dir(saved, false);
}

// ---- the engine's handlers -------------------------------------------------

// How many entries the idle sender lists ahead of the generator.
constexpr int MAX_FILECNT_LOOKAHEAD = 10000;

static bool
extra_flist_wanted(void)
{
	return file_total - file_old_total < MAX_FILECNT_LOOKAHEAD;
}

// Idle while the generator thinks: list more ahead.  Returns whether
// lists remain.
static bool
send_extra_flist(void)
{
	sender_send_extra_file_list(sock_f_out, -1);
	return !flist_eof;
}

constinit const struct io_handlers sender_io_handlers = {
    .redo = nullptr,
    .success = successful_send,
    .no_send = nullptr,
    .deleted = log_delete,
    .forwarded_flist = nullptr,
    .extra_flist_wanted = extra_flist_wanted,
    .send_extra_flist = send_extra_flist,
};
