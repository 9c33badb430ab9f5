// The receiver: rebuilds each file from its basis and the sender's tokens
// into a temporary file, verifies it and moves it into place.
//
// The temporary file sits beside the destination as ".NAME.XXXXXX" (or in
// --temp-dir); with --inplace the destination itself is written.  A file
// whose digest does not match is reported to the generator (MSG_REDO) and
// comes again with full-length strong sums; MSG_SUCCESS and MSG_NO_SEND
// tell the generator what became of the others.  Received names are
// resolved below the destination as generate/dest_path.h describes.
#pragma once

#include <cstdint>

struct file_entry;

// The file being written, for the exit routine: cleanup_set registers it
// (and the receiver's exit finishers) so that an exit finishes it (with
// --partial, once literal data arrived: cleanup_got_literal) or removes
// the temporary file; cleanup_disable forgets it again.
void cleanup_set(const char *fnametmp, const char *fname,
    struct file_entry *file, int fd_r, int fd_w);
void cleanup_disable(void);
extern int cleanup_got_literal;

struct io_handlers;

// The receiving side's handlers for the I/O engine (wire/io.h), before its
// fork and in the receiver: no-send reports go on to the generator,
// deletions are shown.
extern const struct io_handlers receiver_io_handlers;

// Runs the receiver's loop; returns its exit code.
int recv_files(int f_in, int f_out, char *local_name);

// The temporary name for fname into fnametmp (MAXPATHLEN bytes): without
// make_unique ending in ".XXXXXX", with it a free ".N" name.  Returns 1,
// or 0 (reported when the name cannot fit).
int get_tmpname(char *fnametmp, const char *fname, bool make_unique);
// Creates the temporary file for fname; returns its descriptor, or -1
// after reporting.
int open_tmpfile(char *fnametmp, const char *fname, struct file_entry *file);
// Sets the attributes and moves fnametmp onto fname (or keeps it as the
// partial file partialptr when that fails).  Returns 1 done, 0 failed.
int finish_transfer(const char *fname, const char *fnametmp,
    const char *fnamecmp, const char *partialptr, struct file_entry *file,
    int ok_to_set_time, int overwriting_basis);

// The --partial-dir name for fname in a static buffer, or nullptr when it
// does not fit.
char *partial_dir_fname(const char *fname);
constexpr bool PDIR_CREATE = true;
constexpr bool PDIR_DELETE = false;
// Acts on the partial directory of the name partial_dir_fname returned:
// creates it (a non-directory in the way is removed first), or removes a
// relative one when empty.  Returns false only when creating failed.
bool handle_partial_dir(const char *fname, bool create);
