// The per-file reports: the --out-format and --log-file-format escapes
// expanded for one file entry, the itemized change string (item flags in
// generate/itemize.h), and the reports of transferred and deleted entries.
// Lines go to rwrite (opts/log.h routes them).
#pragma once

#include <cstdint>

#include "lib/base.h"

struct file_entry;

// Lowercase hex of the first checksum_len bytes of sum (at most 32 digits)
// in a static buffer.
const char *sum_as_hex(const char *sum);

// Called with each itemized change maybe_log_item sees on a client (hlink
// as given to it) and with each deletion log_delete sees; the run report
// registers itself here (opts/report.h).  Null: nobody.
using log_item_hook_fn = void(struct file_entry *file, int iflags,
    const char *hlink);
using log_delete_hook_fn = void(const char *fname, int mode);
extern log_item_hook_fn *log_item_hook;
extern log_delete_hook_fn *log_delete_hook;

// Whether format uses the escape letter esc (0 for a null format).
int log_format_has(const char *format, char esc);

// log_iflags_string (the %i string): generate/itemize.h.

// Expands format (at most 1024 bytes, else exit 13) for one entry and
// hands the line, newline appended, to rwrite in code.  fname, when given,
// replaces the entry's own name; hlink is a hard-link target or null.  A
// line that would exceed 2047 bytes ends the program with code 13.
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
