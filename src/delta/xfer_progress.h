// The progress bookkeeping of the sender and receiver loops: which file
// is current among all files, and, for the whole-transfer line, the bytes
// of the files that the loop passed without a transfer (up to date after
// the quick check, or links), so that the line reaches 100% when every
// file has been considered.
//
// Files are considered in index order in the first phase, so every index
// below a request's was either requested or passed over.  Redone files
// (the second phase) pass nothing.
#pragma once

#include <cstdint>

struct file_entry;
struct file_list;

// Makes file (index ndx) the current file of the display; without a file,
// the last entry of the current list.
void set_current_file_index(struct file_entry *file, int32_t ndx);
// A request for index ndx of cur_flist arrived: the entries before it are
// passed, and so is the entry itself when it is not transferred.
void progress_pass_to(int32_t ndx, bool transferred);
// An end-of-phase marker in phase phase: the rest of the list about to be
// freed (incremental recursion) or of every list is passed, and the
// whole-transfer line is shown with the new count.
void progress_phase_end(int phase);
