// The progress display of a client: one line per file (info PROGRESS 1) or
// one line for the whole transfer (info PROGRESS 2), rewritten in place.
//
// A line is "\r%15s %3d%% %7.2f%s %s%s": the bytes done (human_num), the
// percentage, the rate with its unit ("kB/s", "MB/s" or "GB/s", kibibytes
// scaled by 1024), a time ("%4d:%02d:%02d", or "  ??:??:??") and an end
// text.  While a file moves the end text is two spaces and the time is the
// estimate of what remains; when it is done the end text is
// " (xfr#%d, %s-chk=%d/%d)\n" and the time is the elapsed time.  In
// whole-transfer mode that newline becomes spaces up to the longest end
// text shown so far, so the next update overwrites it.
//
// The history and the formatting below are pure (times are given in
// milliseconds); show_progress and end_progress bind them to the clock,
// the statistics and the terminal.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int PROGRESS_HISTORY_SECS = 5;

struct progress_sample {
	int64_t time_ms; // 0 in ph_start: no file in progress
	int64_t offset;
};

// Where the current measurement started and the last few samples, about
// one a second; the rate during a transfer is taken over the oldest.
struct progress_history {
	struct progress_sample start;
	struct progress_sample list[PROGRESS_HISTORY_SECS];
	int newest, oldest;
};

// Takes the sample (now_ms, offset).  Returns true when a line is due:
// the first sample of a file (which starts the measurement, at the newest
// sample's time when that is at most 1500 ms old, so back-to-back files
// keep their rate) or the first at least 1000 ms after the newest.
bool progress_sample_take(struct progress_history *ph, int64_t now_ms,
    int64_t offset);

// The rate in kibibytes a second and the time to show, for a line at
// now_ms: during the transfer over the oldest sample with the estimated
// remaining seconds (0 at rate 0); when final from ph->start with the
// elapsed seconds.  An elapsed time of 0 counts as 1 ms; a measurement
// that never started gives rate 0 and time 0.
void progress_measure(const struct progress_history *ph, int64_t now_ms,
    int64_t offset, int64_t size, bool final, double *rate_kib,
    int64_t *secs);

// Writes the end text of a finished file into buf (at least 100 bytes):
// with a newline in per-file mode; in whole-transfer mode without it,
// padded with spaces to *longest, which it raises to the text's length.
void progress_end_text(char *buf, size_t bufsize, int xferred,
    bool list_complete, int to_check, int num_files, bool whole,
    size_t *longest);

// Formats the line into buf; offset_text is the human form of offset.
// Returns the length (cut to bufsize - 1).
size_t progress_format(char *buf, size_t bufsize, const char *offset_text,
    int64_t offset, int64_t size, double rate_kib, int64_t secs,
    const char *end_text);

// ---- the display -------------------------------------------------------

// The position of the current file among all files (a count of the files
// before it) and whether the file list is complete, for the "to-chk" text.
extern int current_file_index;
extern int progress_list_complete;
// Bytes of files that the loop passed without transferring them (up to
// date, or links), counted into the whole-transfer line.
extern int64_t progress_passed_bytes;

// offset bytes of the current file of size are done: updates the line at
// most once a second.  Nothing on a server; intermediate lines only while
// this program holds the foreground of its terminal.
void show_progress(int64_t offset, int64_t size);
// The current file (of size) is finished: prints its final line.
void end_progress(int64_t size);
