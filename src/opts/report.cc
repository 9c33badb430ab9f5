// Writing the run report: its descriptor, the hooks the logger and the
// exit routine call, and the statistics the client's processes share.
#include "opts/report.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "filelist/flist.h"
#include "generate/itemize.h"
#include "lib/base.h"
#include "opts/log_format.h"
#include "opts/options.h"
#include "wire/io.h"

static constinit int report_fd = -1;
static constinit bool report_to_stdout = false;
static constinit pid_t report_pid = 0; // the process that writes "end"
static constinit const char *report_name = nullptr;
static constinit struct timespec report_start = {};

// The summary is printed by the receiver process in a pull and by the
// main process otherwise, but the exit code is settled in the main
// process: the statistics cross from one to the other in a page that
// stays shared across fork.
struct report_shared {
	int have_stats;
	struct stats st;
	double bytes_per_sec, speedup;
};
static constinit struct report_shared *shared = nullptr;

// One buffer for every line, so that reporting does not allocate per
// entry once it has grown; made when the report opens and kept.
static constinit std::string *line_buf = nullptr;

int
report_open(const char *name)
{
	int fd;
	if (name[0] == '-' && name[1] == '\0')
		fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
	else
		fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND
		    | O_CLOEXEC, 0666);
	if (fd < 0)
		return -1;
	void *page = mmap(nullptr, sizeof(struct report_shared),
	    PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	if (page == MAP_FAILED) {
		int e = errno;
		close(fd);
		errno = e;
		return -1;
	}
	if (!line_buf)
		line_buf = new std::string;
	shared = static_cast<struct report_shared *>(page);
	*shared = {};
	report_fd = fd;
	report_to_stdout = name[0] == '-' && name[1] == '\0';
	report_name = name;
	report_pid = getpid();
	clock_gettime(CLOCK_MONOTONIC, &report_start);
	log_terminal_hook = report_message;
	log_item_hook = report_item;
	log_delete_hook = report_deletion;
	return 0;
}

static bool
report_active(void)
{
	return report_fd >= 0 && !am_server;
}

// A report that cannot be written is given up, once, as an error of the
// run: the caller asked for it.
static void
report_fail(int err)
{
	close(report_fd);
	report_fd = -1;
	io_error |= IOERR_GENERAL;
	rsyserr(LOG_ERROR, err, "failed to write report file \"%s\"",
	    report_name);
}

// Writes one line with as few writes as it takes; with O_APPEND the
// client's processes never interleave inside a line.  Standard output is
// flushed first so that a report on "-" lands between whole lines.
static void
report_write(const std::string &line)
{
	if (report_to_stdout)
		fflush(stdout);
	const char *p = line.data();
	size_t left = line.size();
	while (left) {
		ssize_t n = write(report_fd, p, left);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			report_fail(n < 0 ? errno : EIO);
			return;
		}
		p += n;
		left -= (size_t)n;
	}
}

void
report_item(struct file_entry *file, int iflags, const char *hlink)
{
	bool has_hlink = hlink && *hlink;
	if (!report_active()
	    || (!(iflags & ITEM_SIGNIFICANT_MASK) && !has_hlink))
		return;
	char name[MAXPATHLEN], itemize[12];
	struct report_item_rec r = {};
	r.name = f_name(file, name) ? name : "";
	r.mode = file->mode;
	r.itemize = log_iflags_string(itemize, iflags, file->mode,
	    am_sender ? "send" : "recv");
	r.size = F_LENGTH(file);
	if (iflags & ITEM_XFER) {
		// The same counts as %b and %c.
		r.sent = total_data_written - initial_data_written;
		r.received = total_data_read - initial_data_read;
	}
	r.link = has_hlink ? hlink : S_ISLNK(file->mode) ? F_SYMLINK(file)
	    : nullptr;
	report_item_line(*line_buf, r);
	report_write(*line_buf);
}

void
report_deletion(const char *fname, int mode)
{
	if (!report_active())
		return;
	report_deletion_line(*line_buf, fname, (unsigned int)mode);
	report_write(*line_buf);
}

void
report_message(enum logcode code, const char *buf, size_t len)
{
	if (!report_active())
		return;
	if (report_message_line(*line_buf, code, std::string_view(buf, len)))
		report_write(*line_buf);
}

void
report_stats(double bytes_per_sec, double speedup)
{
	if (!report_active())
		return;
	shared->st = stats;
	shared->bytes_per_sec = bytes_per_sec;
	shared->speedup = speedup;
	shared->have_stats = 1;
}

void
report_exit(int code)
{
	if (!report_active() || getpid() != report_pid)
		return;
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	struct report_end_rec r = {};
	r.exit_code = code;
	r.exit_text = code ? rerr_name(code) : "";
	if (!r.exit_text)
		r.exit_text = "unexplained error";
	r.elapsed = (double)(now.tv_sec - report_start.tv_sec)
	    + (double)(now.tv_nsec - report_start.tv_nsec) / 1e9;
	r.dry_run = dry_run != 0;
	if (shared->have_stats) {
		r.st = &shared->st;
		r.bytes_per_sec = shared->bytes_per_sec;
		r.speedup = shared->speedup;
	}
	report_end_line(*line_buf, r);
	report_write(*line_buf);
	if (report_fd >= 0 && close(report_fd) != 0) {
		int e = errno;
		report_fd = -1;
		rsyserr(LOG_ERROR, e, "failed to close report file \"%s\"",
		    report_name);
	}
	report_fd = -1;
}
