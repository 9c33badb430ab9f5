// All diagnostics and per-file reports go through rwrite, which routes a
// text by its category to the terminal, the log file or system log, the
// peer (as a message of the multiplexed stream) or the generator.
//
// Log-file line: "%Y/%m/%d %H:%M:%S [pid] text", flushed after each line.
// Terminal text is filtered: control characters other than tab (and, with
// the printable check, characters the local character set cannot print)
// are written as a backslash, '#' and three octal digits; a backslash that
// starts such a sequence in the text itself is escaped the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <iconv.h>
#include <sys/types.h>

#include "lib/base.h"

extern int got_xfer_error;       // a LOG_ERROR_XFER text was shown
extern int output_needs_newline; // a progress line is pending
extern int send_msgs_to_gen;     // a server's receiver: all to the generator
extern int log_initialised;
extern int logfile_was_closed;   // the next log line reopens the file
extern FILE *logfile_fp;
// The stream byte counters when the current file started (%b, %c).
extern int64_t initial_data_read, initial_data_written;

// Conversion handles of the character-set module: ic_chck converts the
// local character set to itself (what it cannot convert is not
// printable), ic_recv wire text to local text; (iconv_t)-1 when not open.
extern iconv_t ic_chck, ic_recv;

// What the log needs from a daemon session: the module's "log file" and
// "syslog facility" settings and the facts behind the %a, %h, %P and %u
// escapes (%m is curr_module_name).  The daemon session fills this in
// from its configuration when a connection starts and when it enters a
// module.
struct daemon_log_info {
	char *log_file;             // module's "log file"; null or "" for none
	int syslog_facility;        // module's "syslog facility"
	int global_syslog_facility; // the same setting outside any module
	const char *module_path;    // full_module_path
	const char *client_addr;
	const char *client_host;
	int reverse_lookup;         // 0: the module disables reverse lookups
	const char *auth_user;      // the authenticated user, or null
};
extern struct daemon_log_info daemon_log;

// rwrite, rprintf, rsyserr and rflush are declared in lib/base.h.

// As rprintf, but straight to the terminal: for a daemon's start-up
// errors, before its log is the place to look.
void rterminal(enum logcode code, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// Called with each message as the terminal gets it, before it is written
// (the run report registers itself here, opts/report.h); null: nobody.
using log_hook_fn = void(enum logcode code, const char *buf, size_t len);
extern log_hook_fn *log_terminal_hook;

// The longest line that goes to the log file or the system log.
constexpr size_t LOG_LINE_MAX = 2047;

// Opens the log file or the system log on first use; with restart (a
// daemon entering a module) switches to the module's settings if they
// differ.
void log_init(int restart);
// Opens logfile_name for appending (group and others lose write); on
// failure falls back to the system log with a warning and an empty name.
void logfile_open(void);
void logfile_close(void);
void logfile_reopen(void);
// Writes one line to the log file, or to the system log at the priority
// (SYSLOG_PRIO_INFO or SYSLOG_PRIO_WARNING of opts/syslog_glue.h).
void logit(int priority, const char *line);

// The per-file formats and reports: opts/log_format.h.
// The closing line: a summary for code 0 (log only), else the error or
// (code 24) warning line naming the code's text, file, line and role.
void log_exit(int code, const char *file, int line);
// Takes the stream byte counters as the base for the next file's %b/%c.
void remember_initial_stats(void);
