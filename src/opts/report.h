// The machine-readable run report of --report=FILE ("-" for standard
// output), written by the client only: nothing of it reaches the peer.
//
// The report is JSON Lines: one object per line, each line a complete
// JSON text ending in "\n", field names fixed (doc/report.md):
//   {"type":"item","name":S,"kind":K,"itemize":S,"size":N,"sent":N,
//    "received":N,"link":S|null}            one per itemized change
//   {"type":"deletion","name":S,"kind":K}   one per deleted item
//   {"type":"error"|"warning","code":N|null,"message":S,"file":S|null}
//   {"type":"end","exit_code":N,"exit_text":S,"elapsed":F,
//    "dry_run":B,"stats":{...}|null}         always the last line
// K is one of "file", "dir", "symlink", "device", "special".  Names are
// the bytes of the name: valid UTF-8 is kept, control characters take
// JSON escapes, and a byte that is not part of valid UTF-8 becomes the
// four characters \#ooo (its octal value), as on the terminal; a
// backslash in the name that starts such a sequence becomes \#134.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "opts/log.h"

struct file_entry;
struct stats;

// ---- the lines (pure: records in, text out) ------------------------------

// Appends s as a JSON string, quotes included, escaped as above.
void json_put_string(std::string &out, std::string_view s);

// What one itemized change reports.  link is the symlink or hard-link
// target that %L would show, or null.
struct report_item_rec {
	std::string_view name;
	unsigned int mode;
	const char *itemize; // the eleven characters of %i
	int64_t size, sent, received;
	const char *link;
};

// What the final line reports.  st is null when the run ended before
// its statistics were taken.
struct report_end_rec {
	int exit_code;
	const char *exit_text;
	double elapsed;      // seconds since the report was opened
	bool dry_run;
	const struct stats *st;
	double bytes_per_sec; // as the summary computes them
	double speedup;
};

// Each replaces out by one complete line, "\n" included.
void report_item_line(std::string &out, const struct report_item_rec &r);
void report_deletion_line(std::string &out, std::string_view name,
    unsigned int mode);
// A message as rwrite got it: its category decides error or warning;
// a trailing newline is dropped; code is the system error number of an
// rsyserr text (": <text> (N)" at its end), file the name it quotes.
// Returns false (out untouched) for a category that is neither.
bool report_message_line(std::string &out, enum logcode code,
    std::string_view text);
void report_end_line(std::string &out, const struct report_end_rec &r);

// ---- the report file -----------------------------------------------------

// Opens name for the report (truncating it; "-" is standard output) and
// remembers this process as the one that writes the final line.  Returns
// 0, or -1 with errno set and nothing opened.
[[nodiscard]] int report_open(const char *name);

// The hooks.  Each does nothing without an open report or on a server.
// An itemized change (hlink: a hard-link target, or null); entries
// without a significant flag or a link are left out, as -i leaves them.
void report_item(struct file_entry *file, int iflags, const char *hlink);
void report_deletion(const char *fname, int mode);
void report_message(enum logcode code, const char *buf, size_t len);
// Takes the statistics, with the rate and speed-up, as the summary shows
// them, in whichever client process prints the summary.
void report_stats(double bytes_per_sec, double speedup);
// Writes the final line with the exit code, in the process that opened
// the report only, and closes it.
void report_exit(int code);
