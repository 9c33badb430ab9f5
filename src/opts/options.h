// The option variables (one global per option), the client and daemon
// option tables parsed with popt, the server's argument vector, the help
// screens, and the info/debug output levels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// ---- role flags and start-up state ---------------------------------------
extern int am_server;     // started with --server (2: exiting with code 0)
extern int am_daemon;     // --daemon, or a daemon parsing a client's options
extern int am_sender;     // this process holds the source tree
extern int am_starting_up; // 1 until option parsing has finished
extern int am_root;       // 1 root, 2 --super, -1 --fake-super, 0 otherwise
extern int daemon_opt;    // --daemon seen while parsing
extern int module_id;     // -1 outside a daemon module
extern int sanitize_paths;
// Daemon module state: the module directory after any chroot and its
// length (0 when it is the root), and whether the module is read-only.
extern char *module_dir;
extern unsigned int module_dirlen;
extern int read_only;

// ---- option variables ----------------------------------------------------
extern int verbose, quiet, msgs2stderr, output_motd, do_stats;
extern int human_readable, dry_run, do_xfers;
extern int recurse, allow_inc_recurse, xfer_dirs;
extern int preserve_perms, preserve_executability, preserve_acls;
extern int preserve_xattrs, preserve_times, omit_dir_times, omit_link_times;
extern int modify_window, modify_window_set;
extern int preserve_uid, preserve_gid, preserve_devices, preserve_specials;
extern int preserve_links, copy_links, copy_unsafe_links, safe_symlinks;
extern int munge_symlinks, copy_dirlinks, keep_dirlinks;
extern int preserve_hard_links, relative_paths, implied_dirs;
extern int ignore_times, size_only, one_file_system, update_only;
extern int ignore_non_existing, ignore_existing;
extern char *max_size_arg, *min_size_arg;
extern int64_t max_size, min_size;
extern int sparse_files, preallocate_files, inplace, append_mode;
extern int delete_during, delete_mode, delete_before, delete_after;
extern int delete_excluded, missing_args, remove_source_files;
extern int force_delete, ignore_errors, max_delete;
extern int cvs_exclude, whole_file, always_checksum;
extern int64_t block_size;
extern int compare_dest, copy_dest, link_dest, fuzzy_basis;
extern int do_compression, def_compress_level;
extern char *skip_compress;
extern int do_progress, keep_partial, delay_updates, prune_empty_dirs;
extern char *partial_dir;
extern char tmp_partialdir[]; // ".~tmp~", used by --delay-updates
extern char *logfile_name, *logfile_format, *stdout_format;
extern char *report_file; // --report: client only, never sent
extern int itemize_changes;
extern char *bwlimit_arg;
extern int bwlimit;
extern size_t bwlimit_writemax;
extern int make_backups;
extern char *backup_dir, *backup_suffix;
extern char backup_dir_buf[];
extern int backup_dir_len, backup_suffix_len;
extern unsigned int backup_dir_remainder;
extern int list_only;
extern char *batch_name;
extern int read_batch, write_batch;
extern char *files_from;
extern char *filesfrom_host; // "" means the peer of this transfer
extern int filesfrom_fd;
extern int eol_nulls, protect_args, numeric_ids;
extern char *usermap, *groupmap;
extern int usermap_via_chown, groupmap_via_chown;
extern int io_timeout, connect_timeout;
extern char *shell_cmd, *dulvo_path, *tmpdir, *iconv_opt;
extern int default_af_hint, allow_8bit_chars, use_qsort;
extern char *bind_address, *sockopts, *password_file, *outbuf_mode;
extern int dulvo_port, blocking_io;
extern int protocol_version, checksum_seed;
extern int cvs_exclude;
extern int F_option_cnt;

// Options the client passes to itself with -M in a local transfer; slot 0
// holds "ARG0" and the slot after the last option is always null.
extern char **remote_options;
extern int remote_option_cnt;

// Basis directories from --compare-dest/--copy-dest/--link-dest.
constexpr int MAX_BASIS_DIRS = 20;
extern char *basis_dir[MAX_BASIS_DIRS + 1];
extern int basis_dir_cnt;
extern const char *dest_option;

// Daemon table.
extern int daemon_bwlimit, no_detach;
extern char *config_file;
extern char **dparam_list;
extern int dparam_cnt;

// Derived in post-processing.
extern int need_messages_from_generator, need_unsorted_flist;
extern int sender_keeps_checksum;
extern int inc_recurse; // incremental recursion is in use (set in setup)
extern int stdout_format_has_i, stdout_format_has_o_or_i;
extern int logfile_format_has_i, logfile_format_has_o_or_i;
extern int log_before_transfer;

// Refusal codes (0 = not refused), remembered so implied options can be
// refused too.
extern int refused_archive_part, refused_compress, refused_delete;
extern int refused_delete_before, refused_delete_during, refused_partial;
extern int refused_progress, refused_inplace, refused_no_iconv;

struct chmod_mode;
extern struct chmod_mode *chmod_modes;
// A daemon module's own chmod rules (the tail of chmod_modes that the
// module added), applied again when attributes are set.
extern struct chmod_mode *daemon_chmod_modes;
// A daemon module's "refuse options", refused when the client's options
// are parsed (null outside a module).
extern char *module_refuse_options;

// ---- parsing -------------------------------------------------------------
constexpr size_t ERR_BUF_SIZE = 200;
extern char err_buf[ERR_BUF_SIZE];

// Parses *argc_p/*argv_p into the option variables.  Returns 1 and replaces
// them by the remaining non-option arguments, or 0 with the message in
// err_buf.  May exit directly (help, version, some syntax errors).
[[nodiscard]] int parse_arguments(int *argc_p, const char ***argv_p);
// Prints err_buf (or a generic text) as an error and waits 20 ms; the
// caller exits with RERR_SYNTAX.
void option_error(void);
// Refuses every client option that a space-separated word of text names
// (a wildcard word: every match); refused options then fail the parse
// with create_refuse_error's text.  Unmatched words are logged.
void set_refuse_options(const char *text);
// Writes "The server is configured to refuse --NAME\n" (with " (-x)"
// for an option with a letter) for refusal code which into err_buf.
void create_refuse_error(int which);
// A size with an optional unit (k, m, g; def_suf when none; a following b
// for 1000s, ib for 1024s) and +1/-1; returns bytes or -1 for a malformed
// or too large argument.  With def_suf 'b' a rewritten value (units of
// 1000 or +1/-1) replaces *size_arg, which must come from malloc, by the
// plain byte count, so that the server need not understand units.
[[nodiscard]] int64_t parse_size_arg(char **size_arg, char def_suf);

// ---- server argument vector and help screens -----------------------------
constexpr int MAX_ARGS = 1000; // entries of a command vector, null included
// Appends the server's option words to args from *ac_p on and updates it.
void server_options(char **args, int *ac_p);
// Output stream codes for the screens: informational or error.
enum screen_to : uint8_t { TO_INFO = 0, TO_ERROR = 1 };
void usage(enum screen_to f);
void daemon_usage(enum screen_to f);
void print_dulvo_version(enum screen_to f);

// ---- info and debug output levels ----------------------------------------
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

// Where a word has an effect.
constexpr uint8_t WHERE_CLIENT = 1, WHERE_SERVER = 2, WHERE_SENDER = 4,
		  WHERE_RECEIVER = 8;
// Priorities of a setting: implied by -v, help listing, explicit, daemon cap.
constexpr int OUT_PRIO_VERBOSE = 0, OUT_PRIO_HELP = 1, OUT_PRIO_EXPLICIT = 2,
	      OUT_PRIO_LIMIT = 3;

struct output_struct {
	const char *name;
	const char *help;
	uint8_t namelen;
	uint8_t flag;
	uint8_t where;
	uint8_t priority;
};
extern struct output_struct info_words[COUNT_INFO + 1];
extern struct output_struct debug_words[COUNT_DEBUG + 1];

void parse_output_words(struct output_struct *words, short *levels,
    const char *str, int priority);
void set_output_verbosity(int level, int priority);
void limit_output_verbosity(int level);
void reset_output_levels(void);
void negate_output_levels(void);
// A newly allocated "--info=..." or "--debug=..." text, or nullptr.
char *make_output_option(struct output_struct *words, short *levels,
    uint8_t where);
[[noreturn]] void output_item_help(struct output_struct *words);
