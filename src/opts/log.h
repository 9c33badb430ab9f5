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

// Log categories: the same numbers as message codes 1 to 8 on the wire.
enum logcode : uint8_t {
	LOG_NONE = 0,
	LOG_ERROR_XFER = 1, // a transfer was left incomplete
	LOG_INFO = 2,
	LOG_ERROR = 3,
	LOG_WARNING = 4,
	LOG_ERROR_SOCKET = 5, // about the connection itself
	LOG_FILE_ONLY = 6,    // only to the log file or system log
	LOG_CLIENT_ONLY = 7,  // only shown by the client, never logged
	LOG_ERROR_UTF8 = 8,   // error already in the wire character set
};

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

// Routes len bytes of buf by category; is_utf8 marks text already in the
// wire character set.  A negative len, an unknown category or a failed
// terminal write ends the program with code 13 (RERR_MESSAGEIO).
void rwrite(enum logcode code, const char *buf, int len, int is_utf8);
// Formats into 5120 bytes; a longer result is cut to 5113 bytes followed
// by "[...]" (and a newline when the format ends with one).
void rprintf(enum logcode code, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
// "dulvo: " + message + ": <strerror> (<errno>)\n".
void rsyserr(enum logcode code, int errcode, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// As rprintf, but straight to the terminal: for a daemon's start-up
// errors, before its log is the place to look.
void rterminal(enum logcode code, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
// Flushes the stream the category would use (none in a daemon or for
// LOG_FILE_ONLY).
void rflush(enum logcode code);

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

// Whether format uses the escape letter esc (0 for a null format).
int log_format_has(const char *format, char esc);

// The eleven-character itemized change string of iflags for an entry of
// this mode into buf (12 bytes); op is the operation word ("send", "recv",
// "del.").  Returns buf.
char *log_iflags_string(char *buf, int iflags, unsigned int mode,
    const char *op);

// Expands format (at most 1024 bytes, else exit 13) for one entry and
// hands the line, newline appended, to rwrite in code.  fname, when given,
// replaces the entry's own name; hlink is a hard-link target or null.  A
// line that would exceed 2047 bytes ends the program with code 13.
struct file_entry;
void log_formatted(enum logcode code, const char *format, const char *op,
    struct file_entry *file, const char *fname, int iflags,
    const char *hlink);
// The per-file report: the client's output format (unless code is
// LOG_FILE_ONLY) and the log-file format (unless LOG_CLIENT_ONLY).
void log_item(enum logcode code, struct file_entry *file, int iflags,
    const char *hlink);
// Reports an itemized entry when the options say it is worth showing.
void maybe_log_item(struct file_entry *file, int iflags, int itemizing,
    const char *buf);
// Reports a deletion: a server tells the client (MSG_DELETED), a client
// and the log file expand their formats with "del.".
void log_delete(const char *fname, int mode);
// The closing line: a summary for code 0 (log only), else the error or
// (code 24) warning line naming the code's text, file, line and role.
void log_exit(int code, const char *file, int line);
// Takes the stream byte counters as the base for the next file's %b/%c.
void remember_initial_stats(void);
