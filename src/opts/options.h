// The option variables (one global per option) and the parsing of the
// info/debug output levels.  The variables are defined by the parser that
// sets them (opts/cmdline.cc, "declared low, defined high"), which also
// builds the server's argument vector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/types.h>

#include "lib/base.h"
#include "wire/proto.h"

// ---- start-up state (the role flags are in lib/base.h) -------------------
extern int daemon_opt;    // --daemon seen while parsing
// Facts of this process recorded at start-up (startup/main.cc, server.cc).
extern uid_t our_uid;
extern gid_t our_gid;
extern dev_t filesystem_dev; // device of the destination (or of a source)
// The daemon module state (module_dir, module_dirlen, read_only,
// module_id) and the options the support library obeys (dry_run,
// list_only, sanitize_paths, relative_paths, modify_window, preserve_times,
// preserve_perms, preserve_executability) are declared in lib/base.h.

// ---- option variables ----------------------------------------------------
extern int verbose, quiet, msgs2stderr, output_motd, do_stats;
extern int human_readable, do_xfers;
extern int recurse, allow_inc_recurse, xfer_dirs;
extern int preserve_acls;
extern int preserve_xattrs, omit_dir_times, omit_link_times;
extern int modify_window_set;
extern int preserve_uid, preserve_gid, preserve_devices, preserve_specials;
extern int preserve_links, copy_links, copy_unsafe_links, safe_symlinks;
extern int munge_symlinks, copy_dirlinks, keep_dirlinks;
extern int preserve_hard_links, implied_dirs;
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
// protocol_version and checksum_seed: wire/proto.h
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
// A daemon module's "charset", whose conversion the module opened (null
// outside a module or without one); without it a client's --iconv is
// refused.
extern char *module_charset;

// ---- command vectors -----------------------------------------------------
constexpr int MAX_ARGS = 1000; // entries of a command vector, null included

// ---- info and debug output levels ----------------------------------------
// The words, levels and INFO_GTE/DEBUG_GTE are declared in lib/base.h.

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
