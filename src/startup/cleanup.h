// The one exit routine, the exit-code table, the io_error bits, the transfer
// statistics record and the number formatting that every report uses.
#pragma once

#include <cstdint>
#include <sys/types.h>
#include <time.h>

// Exit codes of the process.
constexpr int RERR_OK = 0;
constexpr int RERR_SYNTAX = 1;       // syntax or usage error
constexpr int RERR_PROTOCOL = 2;     // protocol incompatibility
constexpr int RERR_FILESELECT = 3;   // errors selecting input/output files
constexpr int RERR_UNSUPPORTED = 4;  // requested action not supported
constexpr int RERR_STARTCLIENT = 5;  // error starting client-server protocol
constexpr int RERR_SOCKETIO = 10;
constexpr int RERR_FILEIO = 11;
constexpr int RERR_STREAMIO = 12;
constexpr int RERR_MESSAGEIO = 13;
constexpr int RERR_IPC = 14;
constexpr int RERR_CRASHED = 15;
constexpr int RERR_TERMINATED = 16;
constexpr int RERR_SIGNAL1 = 19;
constexpr int RERR_SIGNAL = 20;
constexpr int RERR_WAITCHILD = 21;
constexpr int RERR_MALLOC = 22;
constexpr int RERR_PARTIAL = 23;
constexpr int RERR_VANISHED = 24;
constexpr int RERR_DEL_LIMIT = 25;
constexpr int RERR_TIMEOUT = 30;
constexpr int RERR_CONTIMEOUT = 35;
constexpr int RERR_CMD_FAILED = 124;
constexpr int RERR_CMD_KILLED = 125;
constexpr int RERR_CMD_RUN = 126;
constexpr int RERR_CMD_NOTFOUND = 127;

// io_error bits: set anywhere, ORed in from the peer by MSG_IO_ERROR.
constexpr int IOERR_GENERAL = 1 << 0;   // some file failed to be read/listed
constexpr int IOERR_VANISHED = 1 << 1;  // a file vanished
constexpr int IOERR_DEL_LIMIT = 1 << 2; // --max-delete stopped deletions
extern int io_error;

// Returns the text of an exit code, or nullptr for a code without one.
const char *rerr_name(int code);

// Ends the process: finishes or removes a half-written file, reaps or
// signals children, turns io_error into the final code, logs the outcome,
// tells the peer and exits.  Safe to re-enter: an exit from inside one of
// its steps resumes with the next step.  A negative line means the peer
// already knows about this exit.
[[noreturn]] void _exit_cleanup(int code, const char *file, int line);
#define exit_cleanup(code) _exit_cleanup((code), __FILE__, __LINE__)

struct file_entry;

// The receiver registers the file it is writing so that an exit can finish
// (with --partial) or remove it; cleanup_disable forgets it again.
void cleanup_set(const char *fnametmp, const char *fname,
    struct file_entry *file, int fd_r, int fd_w);
void cleanup_disable(void);
void cleanup_set_pid(pid_t pid);

extern int cleanup_got_literal;
extern pid_t cleanup_child_pid;

// Pid table of the children this process forked (a child starts with an
// empty one); kill_all(sig) signals each one.
pid_t do_fork(void);
void kill_all(int sig);
void close_all(void);

// Transfer statistics, fields in wire-report order.
struct stats {
	int64_t total_size;
	int64_t total_transferred_size;
	int64_t total_written;
	int64_t total_read;
	int64_t literal_data;
	int64_t matched_data;
	int64_t flist_buildtime;
	int64_t flist_xfertime;
	int64_t flist_size;
	int32_t num_files, num_dirs, num_symlinks, num_devices, num_specials;
	int32_t created_files, created_dirs, created_symlinks,
	    created_devices, created_specials;
	int32_t deleted_files, deleted_dirs, deleted_symlinks,
	    deleted_devices, deleted_specials;
	int32_t xferred_files;
};
extern struct stats stats;

// Number formatting.  Results live in one of four rotating 128-byte
// buffers, so up to four may be used in one message.  Level 0 plain digits,
// 1 with thousands separators, 2 units of 1000, 3 or more units of 1024.
const char *do_big_num(int64_t num, int level, const char *suffix);
const char *do_big_dnum(double dnum, int level, int decimal_digits);
const char *big_num(int64_t num);
const char *comma_num(int64_t num);
const char *human_num(int64_t num);
const char *big_dnum(double dnum, int decimal_digits);
const char *comma_dnum(double dnum, int decimal_digits);
const char *human_dnum(double dnum, int decimal_digits);

// The end-of-run summary (info STATS 1 and 2), printed by the client.
void output_summary(void);
// "label: N (reg: a, dir: b, ...)\n" for one group of five counters.
void output_itemized_counts(const char *prefix, const int32_t *counts);
extern time_t endtime;

// The statistics exchange at the end of a run (f -1: no descriptor).
void handle_stats(int f);
// Deletion statistics, from protocol 31.
void write_del_stats(int f);
void read_del_stats(int f);
