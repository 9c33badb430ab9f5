// All diagnostics and per-file reports go through rwrite, which routes a
// text by its category to the terminal, the log file or system log, the
// peer (as a message of the multiplexed stream) or the generator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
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

extern int got_xfer_error;
extern int output_needs_newline;
extern int send_msgs_to_gen;
extern int log_initialised;
extern int logfile_was_closed;
extern FILE *logfile_fp;
extern int64_t initial_data_read, initial_data_written;

// Routes len bytes of buf by category; is_utf8 marks text already in the
// wire character set.  A negative len ends the program with code 13.
void rwrite(enum logcode code, const char *buf, int len, int is_utf8);
void rprintf(enum logcode code, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
// "dulvo: " + message + ": <strerror> (<errno>)\n".
void rsyserr(enum logcode code, int errcode, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void rflush(enum logcode code);

void log_init(int restart);
void logfile_open(void);
void logfile_close(void);
void logfile_reopen(void);
void logit(int priority_is_info, const char *line);

// Whether format uses the escape letter esc.
int log_format_has(const char *format, char esc);

struct file_entry;
void log_formatted(enum logcode code, const char *format, const char *op,
    struct file_entry *file, const char *fname, int iflags,
    const char *hlink);
void log_item(enum logcode code, struct file_entry *file, int iflags,
    const char *hlink);
void maybe_log_item(struct file_entry *file, int iflags, int itemizing,
    const char *buf);
void log_delete(const char *fname, int mode);
void log_exit(int code, const char *file, int line);
void remember_initial_stats(void);
