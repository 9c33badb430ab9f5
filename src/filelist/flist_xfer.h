// Building and exchanging file lists (flist_send.cc, flist_recv.cc): the
// sending side's scan of the arguments and directories and the receiving
// side's reading of the lists, over the entry codec of flist_wire.h.
//
// The sender streams each entry the moment it is made (flist_wire.h has
// the bytes); a list ends with its end marker.  Without incremental
// recursion one list holds the tree and is followed by the id lists
// (filelist/uidlist.h) and, before protocol 30, an int of I/O-error bits.
// With it the first list holds the top level, each directory's contents
// follow as a list of its own, announced by the index NDX_FLIST_OFFSET
// minus the directory's number, and NDX_FLIST_EOF ends them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "filelist/flist.h"

struct stat;
struct byte_source;
struct flist_wire_opts;
enum class flist_fault : uint8_t;

// Kinds of top-level names.
constexpr int NAME_PLAIN = 0;
constexpr int NAME_SLASH_END = 1; // a trailing slash under --relative
constexpr int NAME_DOT_DIR = 2;   // the contents of a directory
constexpr int NAME_MISSING = 3;   // sent because of --delete-missing-args

constexpr int GDL_IGNORE_FILTERS = 1; // get_dirlist: daemon rules only

extern int flist_count_offset;   // entries already shown by progress
extern int non_perishable_cnt;   // make_file skips while ignore_perishable

// XXX: the checksum module is a separate branch; until the two are joined
// the process sets this to its whole-file checksum routine.  A sender with
// --checksum and no routine refuses to build a list.
extern void (*flist_file_checksum)(const char *fname, const struct stat *st,
    char *sum);

// Stat helpers: 0 or -1 with errno.  link_stat follows links with
// --copy-links, and a link to a directory with follow_dirlinks.
// readlink_stat also reads a link's target into linkbuf (MAXPATHLEN),
// following it instead under --copy-unsafe-links when it is unsafe.
int link_stat(const char *path, struct stat *stp, int follow_dirlinks);
int readlink_stat(const char *path, struct stat *stp, char *linkbuf);

// Builds an entry for fname (relative to the current directory) into
// flist (null: a private allocation on the receiving side).  stp, when
// given, is used as is for a directory or a missing item (mode 0).
// Returns null when the item is skipped; a per-item error has then set
// io_error and been reported.
struct file_entry *make_file(const char *fname, struct file_list *flist,
    struct stat *stp, int flags, int filter_level);
// make_file, then (f >= 0) send the entry, then append it to flist.
struct file_entry *send_file_name(int f, struct file_list *flist,
    const char *fname, struct stat *stp, int flags, int filter_level);
// Writes one entry; fname is the name to send, ndx its position in the
// current list, whose global start is first_ndx.
void send_file_entry(int f, const char *fname, struct file_entry *file,
    const char *symlink_name, int symlink_len, int ndx, int first_ndx);

// Scans the arguments (argv[0] is the --files-from base directory when
// filesfrom_fd is set) and sends the first list on f; returns it sorted.
// Per-item problems set io_error and the scan goes on; unusable names with
// ".." under --relative exit with 1, a failed change into a --files-from
// base directory with 3.  --acls and (without a checksum routine)
// --checksum exit with 4 (flist_refuse_unbuilt).
struct file_list *send_file_list(int f, int argc, char *argv[]);
// Incremental recursion: sends directory lists until at_least entries wait
// beyond those the transfer has consumed (a negative count: one list),
// ending with NDX_FLIST_EOF when the tree is done.
void send_extra_file_list(int f, int at_least);

// Reads one list from f into a new chained list and returns it, sorted and
// cleaned; dir_ndx is the directory whose contents it holds (-1 for the
// first list).  Without incremental recursion the id lists follow.  Bad
// input exits (2 for protocol errors, 4 for a negative length, 22 for
// over-long names) before anything of it is used.
struct file_list *recv_file_list(int f, int dir_ndx);
// Called with each list recv_file_list returns, before anything of it is
// acted on: the receiving side's destination walk records the names the
// list declares.  Null: nobody is told.
using flist_received_fn = void(const struct file_list *flist);
extern flist_received_fn *flist_received;
// Reads one announcement index: NDX_FLIST_EOF sets flist_eof; a directory
// number reads that directory's list.  Other indexes exit with 2.
void recv_additional_file_list(int f);

// A temporary sorted list of the immediate entries of dirname (a
// MAXPATHLEN buffer holding dlen bytes; dlen < 0: copied first, null when
// it does not fit).  flags GDL_IGNORE_FILTERS: only the daemon's rules.
struct file_list *get_dirlist(char *dirname, int dlen, int flags);

// What stopped a non-exiting receive, with the values its message needs.
struct flist_fault_report {
	enum flist_fault fault;
	int xflags;
	int32_t num, bound;   // hlink_range: index and bound
	int64_t link_len;     // link_overflow: the target length + 1
	uint32_t l1, l2;      // name_overflow
	const char *name;     // the name as received
};

// The entry codec's record and options as this process has them.
struct flist_wire_opts flist_wire_opts_now(void);

// recv_file_entry over any byte source: returns the entry, unappended, or
// null with *rep filled (nothing of the entry is kept; the list is
// unchanged).  Only allocation failure exits.
struct file_entry *flist_recv_entry(struct byte_source *src,
    struct file_list *flist, int xflags, struct flist_fault_report *rep);
// Reports a fault with the system's message and exits with its code.
[[noreturn]] void flist_fault_exit(const struct flist_fault_report *rep);
// Reads the rest of one entry whose flags f gave (recv_file_list).
struct file_entry *recv_file_entry(int f, struct file_list *flist,
    int xflags);

// XXX: --acls puts data into the list that is not carried yet: a run
// that keeps ACLs exits here (code 4) rather than exchange a list without
// them, and so does a sender with --checksum while flist_file_checksum is
// unset.  send_file_list and recv_file_list call it.
void flist_refuse_unbuilt(void);

// Forget the previous-entry state of one direction (and the scanner's or
// the receiver's tracking), as at the start of a run; for tests.
void flist_send_reset(void);
void flist_recv_reset(void);
inline void
flist_wire_reset(void)
{
	flist_send_reset();
	flist_recv_reset();
}
