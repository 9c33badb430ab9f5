// The receiver's loop: for each file the sender describes, open the basis
// the generator chose, rebuild the new contents from literal data and
// basis blocks, check the whole-file digest and move the result into
// place.
#include "delta/receiver.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "delta/checksum.h"
#include "delta/fileio.h"
#include "delta/redo.h"
#include "delta/replay.h"
#include "delta/sums.h"
#include "delta/token.h"
#include "delta/xfer_progress.h"
#include "filelist/acls.h"
#include "filelist/flist.h"
#include "generate/attrs.h"
#include "generate/backup.h"
#include "generate/dest_path.h"
#include "generate/itemize.h"
#include "generate/request.h"
#include "lib/base.h"
#include "lib/bitbag.h"
#include "lib/files.h"
#include "lib/path.h"
#include "lib/syscall.h"
#include "opts/chmod.h"
#include "opts/log.h"
#include "opts/log_format.h"
#include "opts/options.h"
#include "opts/progress.h"
#include "opts/report.h"
#include "wire/io.h"

// ---- the file in progress at an exit --------------------------------------

constinit int cleanup_got_literal = 0;
static constinit const char *cleanup_fname = nullptr;
static constinit const char *cleanup_new_fname = nullptr;
static constinit struct file_entry *cleanup_file = nullptr;
static constinit int cleanup_fd_r = -1, cleanup_fd_w = -1;

// A file was being received when the exit came: close it, and with
// --partial keep what arrived (a file without a partial directory takes
// the destination's place with time 0, so that it is never taken for up
// to date); otherwise remove_temp_file removes it.
static void
finish_partial_file(void)
{
	if (cleanup_got_literal && (cleanup_fname || cleanup_fd_w != -1)) {
		if (cleanup_fd_r != -1) {
			close(cleanup_fd_r);
			cleanup_fd_r = -1;
		}
		if (cleanup_fd_w != -1) {
			flush_write_file(cleanup_fd_w);
			close(cleanup_fd_w);
			cleanup_fd_w = -1;
		}
		if (cleanup_fname && cleanup_new_fname && keep_partial
		    && handle_partial_dir(cleanup_new_fname, PDIR_CREATE)) {
			const char *fname = cleanup_fname;
			cleanup_fname = nullptr;
			if (!partial_dir)
				cleanup_file->modtime = 0;
			finish_transfer(cleanup_new_fname, fname, nullptr,
			    nullptr, cleanup_file, !partial_dir, !partial_dir);
		}
	}
	if (cleanup_fd_r != -1)
		close(cleanup_fd_r);
	if (cleanup_fd_w != -1)
		close(cleanup_fd_w);
	cleanup_fd_r = cleanup_fd_w = -1;
}

// After the final flush: a temporary file that was not kept goes.
static void
remove_temp_file(void)
{
	if (cleanup_fname)
		dest_unlink(cleanup_fname);
}

static constexpr struct exit_finishers file_finishers = {
    finish_partial_file, remove_temp_file,
};

void
cleanup_set(const char *fnametmp, const char *fname, struct file_entry *file,
    int fd_r, int fd_w)
{
	cleanup_fname = fnametmp;
	cleanup_new_fname = fname;
	cleanup_file = file;
	cleanup_fd_r = fd_r;
	cleanup_fd_w = fd_w;
	exit_set_finishers(&file_finishers);
}

void
cleanup_disable(void)
{
	cleanup_fname = cleanup_new_fname = nullptr;
	cleanup_file = nullptr;
	cleanup_fd_r = cleanup_fd_w = -1;
	cleanup_got_literal = 0;
}

static constinit int updating_basis_or_equiv = 0;
static constinit int dflt_perms = 0;
static constinit struct bitbag *delayed_bits = nullptr;

// ---- partial directories ----------------------------------------------------

static char partial_fname[MAXPATHLEN];

char *
partial_dir_fname(const char *fname)
{
	const char *base = strrchr(fname, '/');
	size_t dlen = 0;
	if (base) {
		base++;
		if (*partial_dir != '/')
			dlen = base - fname;
	} else {
		base = fname;
	}
	size_t n = snprintf(partial_fname, sizeof partial_fname, "%.*s%s/%s",
	    static_cast<int>(dlen), fname, partial_dir, base);
	if (n >= sizeof partial_fname)
		return nullptr;
	return partial_fname;
}

bool
handle_partial_dir(const char *fname, bool create)
{
	if (fname != partial_fname)
		return true;
	if (!create && *partial_dir == '/')
		return true;
	char *slash = strrchr(partial_fname, '/');
	if (!slash)
		return true;
	*slash = '\0';
	bool ok = true;
	if (create) {
		struct stat st;
		bool statret = dest_lstat(partial_fname, &st) == 0;
		if (statret && !S_ISDIR(st.st_mode)) {
			if (dest_unlink(partial_fname) < 0)
				ok = false;
			statret = false;
		}
		if (ok && !statret && dest_mkdir(partial_fname, 0700) < 0)
			ok = false;
	} else {
		dest_rmdir(partial_fname);
	}
	*slash = '/';
	return ok;
}

// ---- temporary files --------------------------------------------------------

int
get_tmpname(char *fnametmp, const char *fname, bool make_unique)
{
	int length = 0;
	const char *f = strrchr(fname, '/');

	if (tmpdir) {
		length = snprintf(fnametmp, MAXPATHLEN, "%.1021s", tmpdir);
		fnametmp[length++] = '/';
	}
	if (f) {
		f++;
		if (!tmpdir) {
			length = static_cast<int>(f - fname);
			memcpy(fnametmp, fname, length);
		}
	} else {
		f = fname;
	}
	// The leading dot hides the file; a name that has one keeps just it.
	if (*f == '.')
		f++;
	fnametmp[length++] = '.';

	int maxname = std::min(MAXPATHLEN - length - 7, 247);
	if (maxname < 0) {
		rprintf(LOG_ERROR_XFER, "temporary filename too long: %s\n",
		    fname);
		fnametmp[0] = '\0';
		return 0;
	}
	char *suf;
	if (maxname == 0) {
		suf = fnametmp + length - 1;
	} else {
		size_t flen = strlen(f);
		size_t added = std::min(flen, static_cast<size_t>(maxname - 1));
		memcpy(fnametmp + length, f, added);
		// Do not split a multibyte character where the name was cut.
		if (added < flen && f[added] & 0x80) {
			while (added > 0 && fnametmp[length + added - 1] & 0x80)
				added--;
		}
		suf = fnametmp + length + added;
		if (suf[-1] == '.')
			suf--;
	}

	if (!make_unique) {
		memcpy(suf, ".XXXXXX", 8);
		return 1;
	}
	static constinit unsigned int counter_limit = 0;
	if (!counter_limit) {
		counter_limit = static_cast<unsigned>(getpid()) + 100;
		if (counter_limit > 999999 || counter_limit < 100)
			counter_limit = 100;
	}
	for (unsigned int n = counter_limit - 100; n < counter_limit; n++) {
		snprintf(suf, 8, ".%u", n % 1000000);
		struct stat st;
		if (dest_lstat(fnametmp, &st) < 0 && errno == ENOENT)
			return 1;
	}
	return 0;
}

int
open_tmpfile(char *fnametmp, const char *fname, struct file_entry *file)
{
	if (!get_tmpname(fnametmp, fname, false))
		return -1;
	mode_t perms = (file->mode | S_IWUSR | (am_root < 0 ? S_IRUSR : 0))
	    & 0700;
	int fd = dest_mkstemp(fnametmp, perms);
	if (fd < 0) {
		rsyserr(LOG_ERROR_XFER, errno, "mkstemp %s failed",
		    full_fname(fnametmp));
		return -1;
	}
	return fd;
}

// ---- putting the file into place --------------------------------------------

// rename, or across file systems a copy (into partialptr when given).
// 0 renamed, 1 copied, -1 failure, -2 failure to copy.
static int
dest_robust_rename(const char *from, const char *to, const char *partialptr,
    mode_t mode)
{
	for (int tries = 4; tries > 0; tries--) {
		if (dest_rename(from, to) == 0)
			return 0;
		switch (errno) {
		case ETXTBSY:
			if (dest_unlink(to) != 0) {
				errno = ETXTBSY;
				return -1;
			}
			continue;
		case EXDEV: {
			if (partialptr) {
				if (!handle_partial_dir(partialptr,
				    PDIR_CREATE))
					return -2;
				to = partialptr;
			}
			if (dest_unlink(to) != 0 && errno != ENOENT)
				return -2;
			const char *base;
			int dfd = dest_dirfd(to, &base);
			int ofd = dfd == -1 ? -1 : openat(dfd, base, O_WRONLY
			    | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
			    mode & 0700);
			if (ofd < 0 || copy_file(from, to, ofd, mode) != 0)
				return -2;
			dest_unlink(from);
			return 1;
		}
		default:
			return -1;
		}
	}
	return -1;
}

// Closes the file just written (fd -1: none); a failed close ends the
// run, as the data may not have reached the file.
static void
close_written(int fd, const char *fname)
{
	if (fd >= 0 && close(fd) < 0) {
		fatal_sys(RERR_FILEIO, errno, "close failed on %s",
		    full_fname(fname));
	}
}

// Attributes through the descriptor when the file is still open (fd),
// saving a walk to the name, an open and a stat; then closes it.
static void
set_attrs_and_close(const char *fname, int fd, const char *fnametmp,
    struct file_entry *file, const char *fnamecmp, int attr_flags)
{
	if (fd < 0) {
		set_file_attrs(fname, file, nullptr, fnamecmp, attr_flags);
		return;
	}
	set_file_attrs_fd(fname, fd, file, attr_flags);
	close_written(fd, fnametmp);
}

// finish_transfer for the file fnametmp written through fd (-1: closed
// already), which is closed here, after its attributes are set.
static int
finish_file(const char *fname, const char *fnametmp, const char *fnamecmp,
    const char *partialptr, struct file_entry *file, int ok_to_set_time,
    int overwriting_basis, int fd)
{
	const char *temp_copy_name = partialptr && *partialptr != '/'
	    ? partialptr : nullptr;
	int attr_flags = ok_to_set_time ? 0 : ATTRS_SKIP_MTIME;

	if (inplace) {
		if (DEBUG_GTE(RECV, 1))
			rprintf(LOG_INFO, "finishing %s\n", fname);
		set_attrs_and_close(fname, fd, fnametmp, file, fnamecmp,
		    attr_flags);
		return 1;
	}

	// A destination whose backup failed keeps its old contents: the new
	// data is dropped and the file counts as not delivered (so that
	// --remove-source-files keeps the source).
	if (make_backups > 0 && overwriting_basis
	    && make_backup(fname, false) == BACKUP_FAILED) {
		rprintf(LOG_ERROR_XFER, "backup of %s failed: not replaced\n",
		    full_fname(fname));
		close_written(fd, fnametmp);
		dest_unlink(fnametmp);
		return 0;
	}
	// Permissions and time go on before the file is visible.
	set_attrs_and_close(fnametmp, fd, fnametmp, file, fnamecmp,
	    attr_flags);
	if (DEBUG_GTE(RECV, 1))
		rprintf(LOG_INFO, "renaming %s to %s\n", fnametmp, fname);
	int ret = dest_robust_rename(fnametmp, fname, temp_copy_name,
	    file->mode);
	if (ret < 0) {
		rsyserr(LOG_ERROR_XFER, errno, "%s %s -> \"%s\"",
		    ret == -2 ? "copy" : "rename", full_fname(fnametmp), fname);
		if (!partialptr || (ret == -2 && temp_copy_name)
		    || dest_robust_rename(fnametmp, partialptr, nullptr,
			file->mode) < 0)
			dest_unlink(fnametmp);
		return 0;
	}
	if (ret == 0)
		return 1;

	// Copied, not renamed: the copy needs its attributes too.
	const char *copy = temp_copy_name ? temp_copy_name : fname;
	set_file_attrs(copy, file, nullptr, fnamecmp, attr_flags);
	if (temp_copy_name) {
		if (dest_rename(temp_copy_name, fname) < 0) {
			rsyserr(LOG_ERROR_XFER, errno, "rename %s -> \"%s\"",
			    full_fname(temp_copy_name), fname);
			return 0;
		}
		handle_partial_dir(temp_copy_name, PDIR_DELETE);
	}
	return 1;
}

int
finish_transfer(const char *fname, const char *fnametmp, const char *fnamecmp,
    const char *partialptr, struct file_entry *file, int ok_to_set_time,
    int overwriting_basis)
{
	return finish_file(fname, fnametmp, fnamecmp, partialptr, file,
	    ok_to_set_time, overwriting_basis, -1);
}

static void
handle_delayed_updates(char *local_name)
{
	struct file_list *flist = first_flist;
	if (!delayed_bits || !flist)
		return;
	for (int ndx = -1; (ndx = bitbag_next_bit(delayed_bits, ndx)) >= 0;) {
		if (ndx < flist->ndx_start
		    || ndx >= flist->ndx_start + flist->used)
			continue;
		struct file_entry *file = flist->items[ndx - flist->ndx_start];
		char fname[MAXPATHLEN];
		const char *name = local_name ? local_name
		    : f_name(file, fname);
		if (!name)
			continue;
		char *partialptr = partial_dir_fname(name);
		if (!partialptr)
			continue;
		if (make_backups > 0 && make_backup(name, false)
		    == BACKUP_FAILED)
			continue;
		if (DEBUG_GTE(RECV, 1)) {
			rprintf(LOG_INFO, "renaming %s to %s\n", partialptr,
			    name);
		}
		if (dest_rename(partialptr, name) < 0) {
			rsyserr(LOG_ERROR_XFER, errno,
			    "rename failed for %s (from %s)", full_fname(name),
			    partialptr);
			continue;
		}
		if (remove_source_files
		    || (preserve_hard_links && file->flags & FLAG_HLINKED))
			send_msg_int(MSG_SUCCESS, ndx);
		handle_partial_dir(partialptr, PDIR_DELETE);
	}
}

// ---- one file's data --------------------------------------------------------

[[noreturn]] static void
lseek_failed(const char *fname, int64_t got, int64_t want)
{
	rprintf(LOG_ERROR_XFER, "lseek of %s returned %s, not %s\n",
	    full_fname(fname), big_num(got), big_num(want));
	exit_cleanup(RERR_FILEIO);
}

[[noreturn]] static void
write_failed(const char *fname)
{
	rsyserr(LOG_ERROR_XFER, errno, "write failed on %s",
	    full_fname(fname ? fname : "-"));
	exit_cleanup(RERR_FILEIO);
}

// Feeds the bytes already in the destination to the digest (--append-verify).
static void
digest_existing(struct map_view *mapbuf, int64_t flength)
{
	for (int64_t off = 0; off < flength; off += CHUNK_SIZE) {
		int32_t len = static_cast<int32_t>(std::min<int64_t>(CHUNK_SIZE,
		    flength - off));
		sum_update(map_ptr(mapbuf, off, len), len);
	}
}

// Rebuilds one file from the basis (fd_r, size_r) and the token stream
// into fd (-1: the data is only consumed), showing progress against the
// file's listed length total_size (-1: none).  Returns 1 when the digest
// matches (always 1 without an output), else 0.
static int
receive_data(int f_in, const char *fname_r, int fd_r, int64_t size_r,
    const char *fname, int fd, int64_t total_size)
{
	bool progress = total_size >= 0 && INFO_GTE(PROGRESS, 1);
	struct sum_head sum = {};
	struct map_view *mapbuf = nullptr;
	char file_sum1[SUM_LENGTH];
	const char *data;
	int64_t offset = 0;

	read_sum_head(f_in, &sum);
	if (fd_r >= 0 && size_r > 0) {
		int32_t read_size = std::max(sum.blength * 2, 16384);
		mapbuf = map_file(fd_r, size_r, read_size, sum.blength);
		if (DEBUG_GTE(DELTASUM, 2)) {
			rprintf(LOG_INFO, "recv mapped %s of size %s\n",
			    fname_r, big_num(size_r));
		}
	}
	sum_init(checksum_seed);

	if (append_mode > 0) {
		int64_t flength = static_cast<int64_t>(sum.count) * sum.blength;
		if (sum.remainder)
			flength -= sum.blength - sum.remainder;
		if (append_mode == 2 && mapbuf)
			digest_existing(mapbuf, flength);
		offset = flength;
		if (fd != -1) {
			int64_t j = do_lseek(fd, flength, SEEK_SET);
			if (j != flength)
				lseek_failed(fname, j, flength);
		}
	}

	int32_t i;
	while ((i = recv_token(f_in, &data, sum.count)) != 0) {
		if (progress)
			show_progress(offset, total_size);
		if (allowed_lull) {
			maybe_send_keepalive(time(nullptr),
			    MSK_ALLOW_FLUSH | MSK_ACTIVE_RECEIVER);
		}
		if (i > 0) {
			if (DEBUG_GTE(DELTASUM, 3)) {
				rprintf(LOG_INFO, "data recv %d at %s\n", i,
				    big_num(offset));
			}
			stats.literal_data += i;
			cleanup_got_literal = 1;
			sum_update(data, i);
			if (fd != -1 && write_file(fd, data, i) != i)
				write_failed(fname);
			offset += i;
			continue;
		}

		i = -(i + 1);
		int64_t offset2 = static_cast<int64_t>(i) * sum.blength;
		int32_t len = sum.blength;
		if (i == sum.count - 1 && sum.remainder != 0)
			len = sum.remainder;
		stats.matched_data += len;
		bool seek = updating_basis_or_equiv && offset == offset2;
		if (DEBUG_GTE(DELTASUM, 3)) {
			rprintf(LOG_INFO,
			    "chunk[%d] of size %ld at %s offset=%s%s\n", i,
			    static_cast<long>(len), big_num(offset2),
			    big_num(offset), seek ? " (seek)" : "");
		}
		const char *map = nullptr;
		if (mapbuf) {
			map = map_ptr(mapbuf, offset2, len);
			see_token(map, len);
			sum_update(map, len);
		}
		if (seek && fd != -1) {
			// The block is already where it belongs.
			if (flush_write_file(fd) < 0)
				write_failed(fname);
			offset += len;
			int64_t pos = do_lseek(fd, len, SEEK_CUR);
			if (pos != offset)
				lseek_failed(fname, pos, offset);
			continue;
		}
		if (fd != -1 && map && write_file(fd, map, len) != len)
			write_failed(fname);
		offset += len;
	}

	if (fd != -1 && flush_write_file(fd) < 0)
		write_failed(fname);
	if (inplace && fd != -1 && do_ftruncate(fd, offset) < 0) {
		rsyserr(LOG_ERROR_XFER, errno, "ftruncate failed on %s",
		    full_fname(fname));
	}
	if (progress)
		end_progress(total_size);
	if (fd != -1 && offset > 0 && sparse_end(fd, offset) != 0)
		write_failed(fname);

	if (sum_end(file_sum1) < checksum_len)
		overflow_exit("checksum_len");
	if (mapbuf)
		unmap_file(mapbuf);
	read_buf(f_in, sender_file_sum, checksum_len);
	if (DEBUG_GTE(DELTASUM, 2))
		rprintf(LOG_INFO, "got file_sum\n");
	if (fd != -1 && memcmp(file_sum1, sender_file_sum, checksum_len) != 0)
		return 0;
	return 1;
}

static void
discard_receive_data(int f_in)
{
	receive_data(f_in, nullptr, -1, 0, nullptr, -1, -1);
}

// ---- the loop ---------------------------------------------------------------

// Enters or leaves the redo pass with the file in hand.
static void
switch_pass(struct file_entry *file, int iflags)
{
	bool sent = file->flags & FLAG_FILE_SENT;
	redo_mode_follow(redo_role::receiver, sent);
	if (!sent && iflags & ITEM_NEW)
		stats.created_files++;
}

// The name of the basis the generator chose (protocol 29 and later).
static const char *
basis_name(unsigned char type, const char *fname, const char *partialptr,
    struct file_entry *file, const char *xname, char *buf)
{
	const char *dn = file->dirname;
	switch (type) {
	case BASIS_DEST:
		return fname;
	case BASIS_BACKUP:
		return get_backup_name(fname);
	case BASIS_PARTIAL:
		return partialptr;
	case BASIS_FUZZY:
		if (dn)
			pathjoin(buf, MAXPATHLEN, dn, xname);
		else
			snprintf(buf, MAXPATHLEN, "%s", xname);
		// The peer named it: it must stay inside the tree.
		return dest_name_is_safe(buf) ? buf : nullptr;
	default:
		break;
	}
	if (type > BASIS_FUZZY && type - (BASIS_FUZZY + 1) < basis_dir_cnt) {
		int j = type - (BASIS_FUZZY + 1);
		if (!dest_name_is_safe(xname))
			return nullptr;
		if (dn) {
			stringjoin(buf, MAXPATHLEN, basis_dir[j], "/", dn, "/",
			    xname, nullptr);
		} else {
			stringjoin(buf, MAXPATHLEN, basis_dir[j], "/", xname,
			    nullptr);
		}
		return buf;
	}
	if (type >= basis_dir_cnt) {
		fatal(RERR_PROTOCOL, "invalid basis_dir index: %d.\n", type);
	}
	pathjoin(buf, MAXPATHLEN, basis_dir[type], fname);
	return buf;
}

// What one request of the sender needs while it is handled.
struct recv_item {
	int ndx;
	int iflags;
	unsigned char fnamecmp_type;
	struct file_entry *file;
	const char *fname;
	const char *partialptr;
	const char *fnamecmp;
	int fd1;
	struct stat st;
	char fnametmp[MAXPATHLEN];
	char fnamecmpbuf[MAXPATHLEN];
	char fbuf[MAXPATHLEN];
};

// Whether the generator counts this file as in progress in its list (with
// incremental recursion), so that it must hear how the file ended.  A
// replay's redo pass is not counted: the generator does not redo, and the
// lists are gone by then.
static bool
gen_tracks_file(void)
{
	return inc_recurse && !(read_batch && redo_mode_active());
}

// Whether the generator hears of a file that was not delivered: the files
// it tracks, and a member of a hard-link group (another member may lead).
static bool
tell_not_sent(const struct file_entry *file)
{
	return gen_tracks_file() || (preserve_hard_links
	    && file->flags & FLAG_HLINKED && !(read_batch
		&& redo_mode_active()));
}

// Data could not be put anywhere: consume it and tell the generator.
static void
skip_file(int f_in, struct recv_item *it)
{
	discard_receive_data(f_in);
	if (it->fd1 != -1)
		close(it->fd1);
	it->fd1 = -1;
	if (tell_not_sent(it->file))
		send_msg_int(MSG_NO_SEND, it->ndx);
}

// A replay: whether this destination needs the recorded file; if not,
// its data is skipped.
static bool
replay_wanted(int f_in, struct recv_item *it)
{
	bool want = redo_mode_active() ? we_want_redo(it->ndx)
	    : gen_wants_ndx(it->ndx, cur_flist->list_num);
	if (want)
		return true;
	rprintf(LOG_INFO, "(Skipping batched update for%s \"%s\")\n",
	    redo_mode_active() ? " resend of" : "", it->fname);
	discard_receive_data(f_in);
	it->file->flags |= FLAG_FILE_SENT;
	return false;
}

// Opens the basis; false when the data has been discarded.
static bool
open_basis(int f_in, struct recv_item *it)
{
	it->fd1 = it->fnamecmp ? dest_open_read(it->fnamecmp) : -1;
	if (it->fd1 == -1 && protocol_version < 29) {
		if (it->fnamecmp != it->fname) {
			it->fnamecmp = it->fname;
			it->fd1 = dest_open_read(it->fname);
		}
		if (it->fd1 == -1 && basis_dir[0]) {
			pathjoin(it->fnamecmpbuf, MAXPATHLEN, basis_dir[0],
			    it->fname);
			it->fnamecmp = it->fnamecmpbuf;
			it->fd1 = dest_open_read(it->fnamecmp);
		}
	}
	updating_basis_or_equiv = inplace && (it->fnamecmp == it->fname
	    || it->fnamecmp_type == BASIS_BACKUP);

	if (it->fd1 == -1) {
		it->st.st_mode = 0;
		it->st.st_size = 0;
		return true;
	}
	if (do_fstat(it->fd1, &it->st) < 0) {
		rsyserr(LOG_ERROR_XFER, errno, "fstat %s failed",
		    full_fname(it->fnamecmp));
		skip_file(f_in, it);
		return false;
	}
	if (S_ISDIR(it->st.st_mode) && it->fnamecmp == it->fname) {
		rprintf(LOG_ERROR_XFER, "recv_files: %s is a directory\n",
		    full_fname(it->fnamecmp));
		skip_file(f_in, it);
		return false;
	}
	if (!S_ISREG(it->st.st_mode)) {
		close(it->fd1);
		it->fd1 = -1;
		it->st.st_mode = 0;
		it->st.st_size = 0;
	}
	return true;
}

// Puts the rebuilt file, still open as fd, where it belongs; closes fd.
// Returns 1 done, 2 delayed, 0 digest mismatch, -1 failure.
static int
place_file(struct recv_item *it, int recv_ok, int fd)
{
	int ret = recv_ok;
	const char *pp = it->partialptr;
	bool keep = (recv_ok && (!delay_updates || !pp)) || inplace;
	if (!keep && !(keep_partial && pp))
		close_written(fd, it->fnametmp);
	if (keep) {
		if (!finish_file(it->fname, it->fnametmp, it->fnamecmp,
		    pp != it->fname ? pp : nullptr, it->file, recv_ok, 1, fd))
			ret = -1;
		else if (it->fnamecmp == pp && pp && pp != it->fname) {
			dest_unlink(pp);
			handle_partial_dir(pp, PDIR_DELETE);
		}
	} else if (keep_partial && pp) {
		if (!handle_partial_dir(pp, PDIR_CREATE)) {
			close_written(fd, it->fnametmp);
			rprintf(LOG_ERROR, "Unable to create partial-dir for "
			    "%s -- discarding %s.\n", full_fname(it->fname),
			    recv_ok ? "completed file" : "partial file");
			dest_unlink(it->fnametmp);
			ret = -1;
		} else if (!finish_file(pp, it->fnametmp, it->fnamecmp,
		    nullptr, it->file, recv_ok, !partial_dir, fd)) {
			ret = -1;
		} else if (delay_updates && recv_ok) {
			bitbag_set_bit(delayed_bits, it->ndx);
			ret = 2;
		}
	} else {
		dest_unlink(it->fnametmp);
	}
	return ret;
}

static void
report_result(struct recv_item *it, int ret, const char *local_name)
{
	switch (ret) {
	case 2:
		break;
	case 1:
		if (remove_source_files || gen_tracks_file()
		    || (preserve_hard_links && it->file->flags & FLAG_HLINKED))
			send_msg_int(MSG_SUCCESS, it->ndx);
		break;
	case 0: {
		enum logcode msgtype = redo_mode_active() ? LOG_ERROR_XFER : LOG_WARNING;
		if (msgtype == LOG_ERROR_XFER || INFO_GTE(NAME, 1)) {
			const char *errstr, *redostr, *kept;
			bool kept_partial = (keep_partial && it->partialptr)
			    || inplace;
			kept = !kept_partial ? "discarded"
			    : partial_dir && !inplace ? "put into partial-dir"
			    : "retained";
			if (msgtype == LOG_ERROR_XFER) {
				errstr = "ERROR";
				redostr = "";
			} else {
				errstr = "WARNING";
				redostr = read_batch ? " (may try again)"
				    : " (will try again)";
			}
			char fbuf[MAXPATHLEN];
			const char *shown = local_name
			    ? f_name(it->file, fbuf) : it->fname;
			rprintf(msgtype, "%s: %s failed verification -- "
			    "update %s%s.\n", errstr, shown ? shown : it->fname,
			    kept, redostr);
		}
		if (!redo_mode_active()) {
			// A replay's generator gives no second chance: its
			// list must not wait for one (the batch may still
			// hold a resend, which the redo pass takes).
			if (read_batch)
				replay_redo_later(it->ndx);
			send_msg_int(read_batch && inc_recurse ? MSG_NO_SEND
			    : MSG_REDO, it->ndx);
			it->file->flags |= FLAG_FILE_SENT;
		} else if (tell_not_sent(it->file)) {
			send_msg_int(MSG_NO_SEND, it->ndx);
		}
		break;
	}
	case -1:
		if (tell_not_sent(it->file))
			send_msg_int(MSG_NO_SEND, it->ndx);
		break;
	}
}

// Receives the data of one transfer request.
static void
recv_one_file(int f_in, struct recv_item *it, const char *local_name)
{
	if (!open_basis(f_in, it))
		return;

	struct file_entry *file = it->file;
	if (!preserve_perms) {
		file->mode = dest_mode(file->mode, it->st.st_mode, dflt_perms,
		    it->fd1 != -1);
	}

	int fd2;
	if (inplace) {
		fd2 = dest_open_write(it->fname, 0600);
		if (fd2 == -1) {
			rsyserr(LOG_ERROR_XFER, errno, "open %s failed",
			    full_fname(it->fname));
		} else if (updating_basis_or_equiv) {
			cleanup_set(nullptr, nullptr, file, it->fd1, fd2);
		}
	} else {
		// User signal 1 runs the exit routine at once: a temporary
		// file created but not yet registered would outlive it.
		sigset_t usr1, old;
		sigemptyset(&usr1);
		sigaddset(&usr1, SIGUSR1);
		sigprocmask(SIG_BLOCK, &usr1, &old);
		fd2 = open_tmpfile(it->fnametmp, it->fname, file);
		if (fd2 != -1) {
			cleanup_set(it->fnametmp, it->partialptr, file, it->fd1,
			    fd2);
		}
		sigprocmask(SIG_SETMASK, &old, nullptr);
	}
	if (fd2 == -1) {
		skip_file(f_in, it);
		return;
	}

	if (log_before_transfer)
		log_item(LOG_CLIENT_ONLY, file, it->iflags, nullptr);
	else if (!am_server && INFO_GTE(NAME, 1) && INFO_EQ(PROGRESS, 1))
		rprintf(LOG_INFO, "%s\n", it->fname);

	int recv_ok = receive_data(f_in, it->fnamecmp, it->fd1, it->st.st_size,
	    it->fname, fd2, F_LENGTH(file));
	log_item(log_before_transfer ? LOG_FILE_ONLY : LOG_INFO, file,
	    it->iflags, nullptr);
	report_item(file, it->iflags, nullptr);

	if (it->fd1 != -1)
		close(it->fd1);
	it->fd1 = -1;

	int ret = place_file(it, recv_ok, fd2);
	cleanup_disable();
	if (read_batch)
		file->flags |= FLAG_FILE_SENT;
	report_result(it, ret, local_name);
}

// The default permissions for new files in the entry's directory.
static void
update_dflt_perms(struct file_entry *file)
{
	static char last_dir[MAXPATHLEN];
	static constinit bool have_last = false;
	const char *dn = file->dirname ? file->dirname : ".";
	if (have_last && strcmp(dn, last_dir) == 0)
		return;
	snprintf(last_dir, sizeof last_dir, "%s", dn);
	have_last = true;
	dflt_perms = default_perms_for_dir(dn, orig_umask);
}

// An end-of-phase marker.  Returns false when the loop is over.
static bool
recv_phase_done(int f_out, int *phase, int max_phase, char *local_name)
{
	if (read_batch && first_flist) {
		// Whatever the generator still wants of this list, the batch
		// does not hold.
		gen_wants_ndx(first_flist->ndx_start + first_flist->used,
		    first_flist->list_num);
	}
	if (inc_recurse && first_flist) {
		flist_free(first_flist);
		if (first_flist)
			return true;
	}
	if (++*phase == 2 && read_batch)
		replay_redo_done();
	if (*phase > max_phase)
		return false;
	if (DEBUG_GTE(RECV, 1))
		rprintf(LOG_INFO, "recv_files phase=%d\n", *phase);
	if (*phase == 2 && delay_updates)
		handle_delayed_updates(local_name);
	write_int(f_out, NDX_DONE);
	return true;
}

int
recv_files(int f_in, int f_out, char *local_name)
{
	int phase = 0, max_phase = protocol_version >= 29 ? 2 : 1;
	int itemizing = am_server ? logfile_format_has_i : stdout_format_has_i;
	char xname[MAXPATHLEN];
	int xlen;
	struct recv_item it;

	dflt_perms = ACCESSPERMS & ~orig_umask;
	if (DEBUG_GTE(RECV, 1))
		rprintf(LOG_INFO, "recv_files(%d) starting\n", file_total);
	if (delay_updates)
		delayed_bits = bitbag_create(file_total + 1);

	for (;;) {
		cleanup_disable();
		it.ndx = read_ndx_and_attrs(f_in, f_out, &it.iflags,
		    &it.fnamecmp_type, xname, &xlen);
		if (it.ndx == NDX_DONE) {
			progress_phase_end(phase);
			if (!recv_phase_done(f_out, &phase, max_phase,
			    local_name))
				break;
			continue;
		}

		struct file_entry *file = it.ndx >= cur_flist->ndx_start
		    ? cur_flist->items[it.ndx - cur_flist->ndx_start]
		    : dir_flist->items[cur_flist->parent_dir_ndx];
		it.file = file;
		it.fname = local_name ? local_name : f_name(file, it.fbuf);
		if (!it.fname)
			it.fname = "";
		if (DEBUG_GTE(RECV, 1))
			rprintf(LOG_INFO, "recv_files(%s)\n", it.fname);

		progress_pass_to(it.ndx, it.iflags & ITEM_XFER);
		if (!(it.iflags & ITEM_XFER)) {
			maybe_log_item(file, it.iflags, itemizing, xname);
			if (it.iflags & ITEM_NEW)
				flist_count_created(file);
			continue;
		}
		if (phase == 2) {
			fatal_role(RERR_PROTOCOL, "got transfer request in "
			    "phase 2");
		}

		switch_pass(file, it.iflags);
		set_current_file_index(file, it.ndx);
		stats.xferred_files++;
		// The peer's lengths: saturate rather than overflow.
		if (__builtin_add_overflow(stats.total_transferred_size,
		    F_LENGTH(file), &stats.total_transferred_size))
			stats.total_transferred_size = INT64_MAX;
		cleanup_got_literal = 0;

		if (!dest_name_is_safe(it.fname)) {
			// Never write where a name from the peer climbs out.
			rprintf(LOG_ERROR_XFER,
			    "ERROR: refusing unsafe name %s\n",
			    full_fname(it.fname));
			it.fd1 = -1;
			skip_file(f_in, &it);
			continue;
		}
		if (read_batch && !replay_wanted(f_in, &it))
			continue;
		if (!log_before_transfer)
			remember_initial_stats();
		if (!do_xfers) {
			log_item(LOG_CLIENT_ONLY, file, it.iflags, nullptr);
			report_item(file, it.iflags, nullptr);
			if (read_batch)
				discard_receive_data(f_in);
			continue;
		}
		if (write_batch < 0) {
			// Only recording: a server gets no data (it went to the
			// client's batch file), a client reads it for the copy.
			log_item(LOG_CLIENT_ONLY, file, it.iflags, nullptr);
			report_item(file, it.iflags, nullptr);
			if (!am_server)
				discard_receive_data(f_in);
			if (inc_recurse)
				send_msg_int(MSG_SUCCESS, it.ndx);
			continue;
		}

		it.partialptr = partial_dir ? partial_dir_fname(it.fname)
		    : it.fname;
		if (protocol_version >= 29) {
			it.fnamecmp = basis_name(it.fnamecmp_type, it.fname,
			    it.partialptr, file, xname, it.fnamecmpbuf);
			if (!it.fnamecmp) {
				it.fnamecmp = it.fname;
				it.fnamecmp_type = BASIS_DEST;
			}
		} else if (inplace && make_backups > 0
		    && (it.fnamecmp = get_backup_name(it.fname)) != nullptr) {
			it.fnamecmp_type = BASIS_BACKUP;
		} else {
			it.fnamecmp = partial_dir && it.partialptr
			    ? it.partialptr : it.fname;
		}
		if (!preserve_perms)
			update_dflt_perms(file);
		recv_one_file(f_in, &it, local_name);
	}

	if (make_backups < 0)
		make_backups = -make_backups;
	if (phase == 2 && delay_updates)
		handle_delayed_updates(local_name);
	if (DEBUG_GTE(RECV, 1))
		rprintf(LOG_INFO, "recv_files finished\n");
	return 0;
}

// ---- the engine's handlers -------------------------------------------------

// The sender could not open a file: the generator learns it from us.
static void
pass_no_send(int32_t ndx)
{
	send_msg_int(MSG_NO_SEND, ndx);
}

constinit const struct io_handlers receiver_io_handlers = {
    .redo = nullptr,
    .success = nullptr, // success reports go only to the generator
    .no_send = pass_no_send,
    .deleted = log_delete,
    .forwarded_flist = nullptr,
    .extra_flist_wanted = nullptr,
    .send_extra_flist = nullptr,
};
