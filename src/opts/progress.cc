// The progress display.
#include "opts/progress.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "opts/log.h"
#include "opts/options.h"
#include "lib/base.h"

// Turns byte counts of a running transfer into a status line that is rewritten in place.
// show_progress and end_progress read the clock and hand it to the pure functions, which keep a
// ring of samples, derive rate and time, and build the text; print_progress joins these and writes
// the line. The file-level history ph carries over between calls: a zero start time means no
// measurement is running, and the next sample then begins one.
constinit int current_file_index = 0;
constinit int progress_list_complete = 1;
constinit int64_t progress_passed_bytes = 0;

static constinit struct progress_history ph = {};
static constinit size_t longest_end_text = 0; // whole-transfer padding
static constinit pid_t our_pgrp = 0;          // taken once

// ---- pure parts -------------------------------------------------------------

bool
progress_sample_take(struct progress_history *ph, int64_t now_ms,
    int64_t offset)
{
	struct progress_sample *newest = &ph->list[ph->newest];
	if (ph->start.time_ms == 0) {
		// A file that follows the previous one at once is measured
		// from there, so its first rate is not a burst.
		if (newest->time_ms && now_ms - newest->time_ms <= 1500)
			ph->start = {newest->time_ms, 0};
		else
			ph->start = {now_ms, offset};
		// With every slot equal to the start, the oldest entry is valid at once, and early rates
		// are averages since the start.
		for (auto &s : ph->list)
			s = ph->start;
		ph->newest = 0;
		ph->oldest = 0;
		return true;
	}
	if (now_ms - newest->time_ms < 1000)
		return false;
	// The oldest slot is overwritten and the next one becomes the oldest. After a start, the first
	// sample goes to slot 0 and slot 1 is the baseline; the fifth goes to slot 4, and the baseline
	// moves on to the first sample in slot 0.
	ph->newest = ph->oldest;
	ph->oldest = (ph->oldest + 1) % PROGRESS_HISTORY_SECS;
	ph->list[ph->newest] = {now_ms, offset};
	return true;
}

void
progress_measure(const struct progress_history *ph, int64_t now_ms,
    int64_t offset, int64_t size, bool final, double *rate_kib,
    int64_t *secs)
{
	const struct progress_sample *from = final ? &ph->start
	    : &ph->list[ph->oldest];
	if (from->time_ms == 0) {
		// Nothing was measured: no rate rather than a made-up one.
		*rate_kib = 0;
		*secs = 0;
		return;
	}
	int64_t elapsed = now_ms - from->time_ms;
	// Covers two calls in the same millisecond and a clock that was set back.
	if (elapsed <= 0)
		elapsed = 1;
	double rate = double(offset - from->offset) * 1000.0
	    / double(elapsed) / 1024.0;
	*rate_kib = rate;
	if (final)
		*secs = elapsed / 1000;
	else
		*secs = rate != 0 ? int64_t(double(size - offset) / rate
		    / 1000.0) : 0;
}

void
progress_end_text(char *buf, size_t bufsize, int xferred,
    bool list_complete, int to_check, int num_files, bool whole,
    size_t *longest)
{
	int n = snprintf(buf, bufsize, " (xfr#%d, %s-chk=%d/%d)%s", xferred,
	    list_complete ? "to" : "ir", to_check, num_files,
	    whole ? "" : "\n");
	if (!whole || n < 0)
		return;
	// snprintf returns the untruncated length, so it is cut to what buf really holds.
	size_t len = std::min(size_t(n), bufsize - 1);
	if (len > *longest)
		*longest = len;
	// After " (xfr#1, to-chk=10/12)" with 22 characters, " (xfr#2, to-chk=9/12)" has 21 and gets
	// one space, which wipes the old parenthesis.
	size_t want = std::min(*longest, bufsize - 1);
	memset(buf + len, ' ', want - len);
	buf[want] = '\0';
}

size_t
progress_format(char *buf, size_t bufsize, const char *offset_text,
    int64_t offset, int64_t size, double rate_kib, int64_t secs,
    const char *end_text)
{
	const char *units = "kB/s";
	if (rate_kib > 1024.0 * 1024.0) {
		rate_kib /= 1024.0 * 1024.0;
		units = "GB/s";
	} else if (rate_kib > 1024.0) {
		rate_kib /= 1024.0;
		units = "MB/s";
	}
	char rembuf[64];
	// The estimate is negative when offset has passed size at a positive rate; 3725 seconds give "
	// 1:02:05".
	if (secs >= 0) {
		snprintf(rembuf, sizeof rembuf, "%4d:%02d:%02d",
		    int(secs / 3600), int(secs / 60 % 60), int(secs % 60));
	} else
		snprintf(rembuf, sizeof rembuf, "  ??:??:??");
	// The peer's lengths may be anything: no overflow, no division by 0.
	int pct = offset == size || size <= 0 ? 100
	    : int(static_cast<__int128>(offset) * 100 / size);
	int n = snprintf(buf, bufsize, "\r%15s %3d%% %7.2f%s %s%s",
	    offset_text, pct, rate_kib, units, rembuf, end_text);
	if (n < 0)
		return 0;
	return std::min(size_t(n), bufsize - 1);
}

// ---- the display ------------------------------------------------------------

static int64_t
now_ms(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_REALTIME, &ts);
	return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// True unless another process group holds the foreground of our terminal
// (a run in the background shows only final lines).
static bool
in_foreground(void)
{
	if (!our_pgrp)
		our_pgrp = getpgrp();
	// The call gives -1 when stdout is no terminal, which counts as foreground, so redirected
	// output still gets intermediate lines.
	pid_t fg = tcgetpgrp(STDOUT_FILENO);
	return fg == -1 || fg == our_pgrp;
}

static void
print_progress(int64_t offset, int64_t size, int64_t now, bool final)
{
	char end_text[128] = "  ";
	bool whole = INFO_GTE(PROGRESS, 2);
	if (final) {
		progress_end_text(end_text, sizeof end_text, stats.xferred_files,
		    progress_list_complete, stats.num_files
		    - current_file_index - 1, stats.num_files, whole,
		    &longest_end_text);
	}
	double rate;
	int64_t secs;
	progress_measure(&ph, now, offset, size, final, &rate, &secs);
	char line[256];
	progress_format(line, sizeof line, human_num(offset), offset, size,
	    rate, secs, end_text);
	output_needs_newline = 0;
	rprintf(LOG_CLIENT_ONLY, "%s", line);
	// Only a final per-file line ends in a newline; the others leave the cursor on the line.
	if (!final || whole) {
		output_needs_newline = 1;
		rflush(LOG_CLIENT_ONLY);
	}
}

void
show_progress(int64_t offset, int64_t size)
{
	if (am_server)
		return;
	int64_t now = now_ms();
	if (INFO_GTE(PROGRESS, 2)) {
		offset += stats.total_transferred_size - size
		    + progress_passed_bytes;
		size = stats.total_size;
	}
	// The sample is taken first, so the history stays current even in the background.
	if (progress_sample_take(&ph, now, offset) && in_foreground())
		print_progress(offset, size, now, false);
}

void
end_progress(int64_t size)
{
	if (am_server)
		return;
	int64_t now = now_ms();
	if (INFO_GTE(PROGRESS, 2)) {
		print_progress(stats.total_transferred_size
		    + progress_passed_bytes, stats.total_size, now, true);
		// The start is kept here, so the measurement spans all files.
		return;
	}
	print_progress(size, size, now, true);
	// Only the start is cleared; the newest sample stays for a file that follows closely.
	ph.start.time_ms = 0;
}
