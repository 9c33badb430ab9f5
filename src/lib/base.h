// The services every layer uses, declared at the bottom so that any module
// may call them without including the modules that define them: the exit
// codes and the one exit routine, the io_error bits and the transfer
// statistics, the diagnostics (rprintf and its kin), the role flags and
// role name, the info/debug output levels, the number formatters and the
// path-buffer size.
//
// Declared low, defined high: this header includes only system headers;
// the definitions live in the modules that own them (the exit routine,
// statistics and number formatters in startup/cleanup.cc, the logger in
// opts/log.cc, the role flags in opts/cmdline.cc and startup/main.cc, the
// output levels in opts/output_levels.cc, the memory exits in lib/).
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// The platform headers may define a larger value; the protocol's limit is
// this one, so every side truncates and refuses at the same length.  Every
// path buffer is MAXPATHLEN bytes, its terminating NUL included.
#ifdef MAXPATHLEN
#undef MAXPATHLEN
#endif
constexpr int MAXPATHLEN = 1024;

// ---- exit codes and the exit routine ---------------------------------------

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

// Returns the text of an exit code, or nullptr for a code without one.
const char *rerr_name(int code);

// Ends the process: finishes or removes a half-written file, reaps or
// signals children, turns io_error into the final code, logs the outcome,
// tells the peer and exits.  Safe to re-enter: an exit from inside one of
// its steps resumes with the next step.  A negative line means the peer
// already knows about this exit.
[[noreturn]] void _exit_cleanup(int code, const char *file, int line);
#define exit_cleanup(code) _exit_cleanup((code), __FILE__, __LINE__)

// The fatal exit: reports the message at LOG_ERROR as rprintf does, then
// ends the process through the exit routine with code, recording the
// caller's file and line.  fatal_role takes the message without its
// newline and appends " [role]\n" (who_am_i); fatal_sys reports as
// rsyserr does, with errcode's text.  (Defined with the logger.)
[[noreturn]] void fatal_at(const char *file, int line, int code,
    const char *format, ...) __attribute__((format(printf, 4, 5)));
[[noreturn]] void fatal_role_at(const char *file, int line, int code,
    const char *format, ...) __attribute__((format(printf, 4, 5)));
[[noreturn]] void fatal_sys_at(const char *file, int line, int code,
    int errcode, const char *format, ...)
    __attribute__((format(printf, 5, 6)));
#define fatal(code, ...) fatal_at(__FILE__, __LINE__, (code), __VA_ARGS__)
#define fatal_role(code, ...) \
	fatal_role_at(__FILE__, __LINE__, (code), __VA_ARGS__)
#define fatal_sys(code, errcode, ...) \
	fatal_sys_at(__FILE__, __LINE__, (code), (errcode), __VA_ARGS__)

// What the exit routine does for the role that owns a file in progress:
// finish runs before the final flush (close the file, keep what arrived),
// remove after it (remove what must not stay).  A null entry does nothing.
struct exit_finishers {
	void (*finish)(void);
	void (*remove)(void);
};
// Makes *f (which must outlive the process's exit) the finishers; null
// forgets them.
void exit_set_finishers(const struct exit_finishers *f);

// Report "ERROR: out of memory in %s [%s]\n" / "ERROR: buffer overflow in
// %s [%s]\n" (name, role) and exit with RERR_MALLOC (22).
[[noreturn]] void out_of_memory(const char *name);
[[noreturn]] void overflow_exit(const char *name);

// io_error bits: set anywhere, ORed in from the peer by MSG_IO_ERROR.
constexpr int IOERR_GENERAL = 1 << 0;   // some file failed to be read/listed
constexpr int IOERR_VANISHED = 1 << 1;  // a file vanished
constexpr int IOERR_DEL_LIMIT = 1 << 2; // --max-delete stopped deletions
extern int io_error;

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

// ---- diagnostics -----------------------------------------------------------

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

// Routes len bytes of buf by category (opts/log.h says where); is_utf8
// marks text already in the wire character set.  A negative len, an
// unknown category or a failed terminal write ends the program with code
// 13 (RERR_MESSAGEIO).
void rwrite(enum logcode code, const char *buf, int len, int is_utf8);
// Formats into 5120 bytes; a longer result is cut to 5113 bytes followed
// by "[...]" (and a newline when the format ends with one).
void rprintf(enum logcode code, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
// "dulvo: " + message + ": <strerror> (<errno>)\n".
void rsyserr(enum logcode code, int errcode, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// Flushes the stream the category would use (none in a daemon or for
// LOG_FILE_ONLY).
void rflush(enum logcode code);

// ---- role flags and the role name ------------------------------------------

extern int am_server;      // started with --server (2: exiting with code 0)
extern int am_daemon;      // --daemon, or a daemon parsing a client's options
extern int am_sender;      // this process holds the source tree
extern int am_generator;   // the destination side's parent after its fork
extern int am_receiver;    // the destination side's child after its fork
extern int am_starting_up; // 1 until option parsing has finished
extern int am_root;        // 1 root, 2 --super, -1 --fake-super, 0 otherwise
extern int local_server;   // both trees are local

// The role name used in messages: "client"/"server" while starting up,
// then "sender", "generator", "receiver", or "Receiver" for a receiving
// side that has not forked yet.
const char *who_am_i(void);

// The options the system-call wrappers and path helpers obey (defined
// with the others in opts/cmdline.cc): changes are only reported under
// --dry-run and refused inside a read-only module or when only listing;
// names are confined to module_dir (module_dirlen bytes, 0 for the root)
// with sanitize_paths and shown with the module's name inside a module
// (module_id >= 0); a failed chmod matters only when permissions are kept.
extern int dry_run, list_only, read_only, sanitize_paths, relative_paths;
extern int modify_window, preserve_times, preserve_perms;
extern int preserve_executability;
extern char *module_dir;
extern unsigned int module_dirlen;
extern int module_id;

// ---- info and debug output levels ------------------------------------------

// A message is produced when its word's level reaches the threshold
// (INFO_GTE(NAME, 1), DEBUG_GTE(FLIST, 3)); opts/options.h parses them.
constexpr int MAX_OUT_LEVEL = 4;
enum info_word : uint8_t {
	INFO_BACKUP, INFO_COPY, INFO_DEL, INFO_FLIST, INFO_MISC, INFO_MOUNT,
	INFO_NAME, INFO_PROGRESS, INFO_REMOVE, INFO_SKIP, INFO_STATS,
	INFO_SYMSAFE, COUNT_INFO
};
enum debug_word : uint8_t {
	DEBUG_ACL, DEBUG_BACKUP, DEBUG_BIND, DEBUG_CHDIR, DEBUG_CONNECT,
	DEBUG_CMD, DEBUG_DEL, DEBUG_DELTASUM, DEBUG_DUP, DEBUG_EXIT,
	DEBUG_FILTER, DEBUG_FLIST, DEBUG_FUZZY, DEBUG_GENR, DEBUG_HASH,
	DEBUG_HLINK, DEBUG_ICONV, DEBUG_IO, DEBUG_OWN, DEBUG_PROTO, DEBUG_RECV,
	DEBUG_SEND, DEBUG_TIME, COUNT_DEBUG
};
extern short info_levels[COUNT_INFO];
extern short debug_levels[COUNT_DEBUG];
#define INFO_GTE(flag, lvl) (info_levels[INFO_##flag] >= (lvl))
#define INFO_EQ(flag, lvl) (info_levels[INFO_##flag] == (lvl))
#define DEBUG_GTE(flag, lvl) (debug_levels[DEBUG_##flag] >= (lvl))
#define DEBUG_EQ(flag, lvl) (debug_levels[DEBUG_##flag] == (lvl))

// ---- number formatting -----------------------------------------------------

// Results live in one of four rotating 128-byte buffers, so up to four may
// be used in one message.  Level 0 plain digits, 1 with thousands
// separators, 2 units of 1000, 3 or more units of 1024.
const char *do_big_num(int64_t num, int level, const char *suffix);
const char *do_big_dnum(double dnum, int level, int decimal_digits);
const char *big_num(int64_t num);
const char *comma_num(int64_t num);
const char *human_num(int64_t num);
const char *big_dnum(double dnum, int decimal_digits);
const char *comma_dnum(double dnum, int decimal_digits);
const char *human_dnum(double dnum, int decimal_digits);
