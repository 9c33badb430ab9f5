// The sender: answers each file request of the generator with the file's
// delta against the basis signature and its whole-file digest.
//
// Per request the generator sends index, item flags (request.h) and, for a
// transfer, a signature (sums.h); the sender echoes index and flags to the
// receiver, then the signature header, the token stream (token.h) and the
// digest.  Each phase ends with NDX_DONE from the generator, which the
// sender answers with its own; with incremental recursion each finished
// file list is acknowledged the same way first.
#pragma once

// Remembers the directory the entries' source directories are relative
// to: the current one, or base below it (the --files-from base
// directory).  Call before the file list is built.
void sender_remember_start_dir(const char *base);
// send_extra_file_list in the directory the list code left, returning to
// the sender's own afterwards (both change directories and remember
// where they are).
void sender_send_extra_file_list(int f, int at_least);
struct io_handlers;

// The sender's handlers for the I/O engine (wire/io.h): success reports
// (--remove-source-files), deletions to show, and listing ahead while the
// generator is busy.
extern const struct io_handlers sender_io_handlers;

// Runs the sender's loop until the last phase's end marker.
void send_files(int f_in, int f_out);
// A file was delivered: the source is removed under --remove-source-files.
void successful_send(int ndx);
