// The generator: walks the file lists on the destination side, decides
// what each entry needs and asks the sender for file data.
//
// Phases: 0 the normal pass; 1 the redo pass for files that failed
// verification; 2 after it; 3 after the delay-updates pass (protocol 29
// and later).  Each ends with NDX_DONE toward the sender, which echoes it
// to the receiver, which reports the end of its own phase back (counted
// in msgdone_cnt).  With incremental recursion a finished file list is
// acknowledged with an NDX_DONE of its own before the phase ends.
#pragma once

#include <cstdint>
#include <sys/types.h>

#include "opts/log.h"

struct file_entry;
struct file_list;
struct stat;
struct stat_x;

struct io_handlers;

// The generator's handlers for the I/O engine (wire/io.h): redo requests,
// success and no-send reports, the lists the receiver forwards.
extern const struct io_handlers generator_io_handlers;

// Files the receiver has in flight and their bytes (flow control).
extern int active_filecnt;
extern int64_t active_bytecnt;
// Waits while too many files are in flight, then counts ndx of cur_flist
// in.
void increment_active_files(int32_t ndx, int itemizing, enum logcode code);
// The next file the receiver asked to redo (MSG_REDO), and the next
// finished hard-linked file (preceded by -2 when it was not sent); -1 when
// there is none.
int32_t get_redo_num(void);
int32_t get_hlink_num(void);

// Runs every phase of the walk; f_out is the connection to the sender,
// local_name the single destination file name (or null).
void generate_files(int f_out, const char *local_name);

// The per-entry decision: creates directories, links and special files,
// leaves up-to-date files alone (fixing their attributes) and asks the
// sender for the others with the signature of their basis.  fname is the
// entry's path (or the single destination name), ndx its wire index.
void recv_generator(char *fname, struct file_entry *file, int ndx,
    int itemizing, enum logcode code, int f_out);
// The quick check: 1 when the item of stat st at fn is up to date.
int unchanged_file(const char *fn, struct file_entry *file,
    const struct stat *st);
// Computes the item flags of an entry against what exists (statret < 0:
// nothing) and, when they are worth reporting, sends them (protocol 29
// and later; ndx < 0: the index is already written) or logs them.
// Returns the flags.
int itemize(const char *fnamecmp, struct file_entry *file, int ndx,
    int statret, struct stat_x *sxp, int32_t iflags, unsigned char
    fnamecmp_type, const char *xname);
// Creates a symlink (slnk), a hard link to hlnk, or else a device or
// special file at fname, atomically (under a temporary name, then renamed
// over) when something exists (del_for_flag: its DEL_FOR_ flag; sxp its
// stat).  Returns 1 created, 0 failed (reported).
int atomic_create(struct file_entry *file, const char *fname,
    const char *slnk, const char *hlnk, dev_t rdev, struct stat_x *sxp,
    int del_for_flag);
// ATTRS_REPORT when attribute changes are reported by name (the output
// format does not itemize), else 0.
extern int maybe_ATTRS_REPORT;
// The --list-only line of an entry.
void list_file_entry(struct file_entry *f);
// Finishes what the receiver reported done: redo requests (with
// check_redo) and, with incremental recursion, whole lists.
void check_for_finished_files(int itemizing, enum logcode code,
    int check_redo);
// Restores directory permissions and times: the entry at ndx of flist, or
// all of them for ndx < 0.
void touch_up_dirs(struct file_list *flist, int ndx);
