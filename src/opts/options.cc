// Option variables and their initial values; the option tables and
// parse_arguments.
#include "opts/options.h"

#include <cstdint>

// Holds the program's option state as plain globals, each with the value it has before an argument
// is parsed. The parser overwrites them and the rest of the program reads them, so a parse builds
// on whatever the previous one left behind. Where 0 is itself a possible setting, a negative start
// value lets the parser tell "not given" from "given as 0". constinit makes the compiler reject a
// start value that would need code at run time, so no static constructor can see a variable before
// it is set.
constinit int am_server = 0;
constinit int am_daemon = 0;
constinit int am_sender = 0;
// Starts at 1 and drops to 0 when parsing is finished; a server given -s keeps it at 1, since its
// real arguments are still to come.
constinit int am_starting_up = 1;
constinit int am_root = 0;
constinit int daemon_opt = 0;
constinit int module_id = -1;
constinit int sanitize_paths = 0;
constinit char *module_dir = nullptr;
constinit unsigned int module_dirlen = 0;
constinit int read_only = 0;

constinit int verbose = 0, quiet = 0, msgs2stderr = 0, output_motd = 1;
constinit int do_stats = 0;
// human_readable starts at 1, so one -h makes it 2 and --no-h makes it 0. -n also clears do_xfers.
constinit int human_readable = 1, dry_run = 0, do_xfers = 1;
constinit int recurse = 0, allow_inc_recurse = 1, xfer_dirs = -1;
constinit int preserve_perms = 0, preserve_executability = 0;
constinit int preserve_acls = 0, preserve_xattrs = 0, preserve_times = 0;
constinit int omit_dir_times = 0, omit_link_times = 0;
constinit int modify_window = 0, modify_window_set = 0;
constinit int preserve_uid = 0, preserve_gid = 0, preserve_devices = 0;
constinit int preserve_specials = 0, preserve_links = 0, copy_links = 0;
constinit int copy_unsafe_links = 0, safe_symlinks = 0, munge_symlinks = 0;
constinit int copy_dirlinks = 0, keep_dirlinks = 0;
// With relative_paths at -1, --files-from can turn it on while an explicit --no-R stays 0.
constinit int preserve_hard_links = 0, relative_paths = -1, implied_dirs = 1;
constinit int ignore_times = 0, size_only = 0, one_file_system = 0;
constinit int update_only = 0, ignore_non_existing = 0, ignore_existing = 0;
constinit char *max_size_arg = nullptr, *min_size_arg = nullptr;
// parse_size_arg returns -1 for failure, so no accepted size can equal this start value, and 0
// remains a usable limit.
constinit int64_t max_size = -1, min_size = -1;
constinit int sparse_files = 0, preallocate_files = 0, inplace = 0;
constinit int append_mode = 0;
constinit int delete_during = 0, delete_mode = 0, delete_before = 0;
constinit int delete_after = 0, delete_excluded = 0, missing_args = 0;
constinit int remove_source_files = 0, force_delete = 0, ignore_errors = 0;
// Negative arguments are accepted and end up as 0 (-5 gives 0), so the start value has to be one
// nobody would plausibly pass.
constinit int max_delete = INT32_MIN;
constinit int cvs_exclude = 0, whole_file = -1, always_checksum = 0;
constinit int64_t block_size = 0;
constinit int compare_dest = 0, copy_dest = 0, link_dest = 0;
constinit int fuzzy_basis = 0;
// -1 cannot mark an unset level, because a plain -z ends with exactly that.
constinit int do_compression = 0, def_compress_level = -42;
constinit char *skip_compress = nullptr;
constinit int do_progress = 0, keep_partial = 0, delay_updates = 0;
constinit int prune_empty_dirs = 0;
constinit char *partial_dir = nullptr;
char tmp_partialdir[] = ".~tmp~";
constinit char *logfile_name = nullptr, *logfile_format = nullptr;
constinit char *stdout_format = nullptr;
constinit int itemize_changes = 0;
constinit char *bwlimit_arg = nullptr;
constinit int bwlimit = 0;
constinit size_t bwlimit_writemax = 0;
constinit int make_backups = 0;
constinit char *backup_dir = nullptr, *backup_suffix = nullptr;
char backup_dir_buf[1024];
constinit int backup_dir_len = 0, backup_suffix_len = 0;
constinit unsigned int backup_dir_remainder = 0;
constinit int list_only = 0;
constinit char *batch_name = nullptr;
constinit int read_batch = 0, write_batch = 0;
constinit char *files_from = nullptr;
constinit char *filesfrom_host = nullptr;
// 0 is a valid descriptor, hence -1 for none.
constinit int filesfrom_fd = -1;
constinit int eol_nulls = 0, protect_args = -1, numeric_ids = 0;
constinit char *usermap = nullptr, *groupmap = nullptr;
constinit int usermap_via_chown = 0, groupmap_via_chown = 0;
constinit int io_timeout = 0, connect_timeout = 0;
constinit char *shell_cmd = nullptr, *tmpdir = nullptr, *iconv_opt = nullptr;
// A writable array, because dulvo_path is a char * and C++ does not let that point at a string
// literal.
static char dulvo_path_default[] = "dulvo";
constinit char *dulvo_path = dulvo_path_default;
constinit int default_af_hint = 0, allow_8bit_chars = 0, use_qsort = 0;
constinit char *bind_address = nullptr, *sockopts = nullptr;
constinit char *password_file = nullptr, *outbuf_mode = nullptr;
constinit int dulvo_port = 0, blocking_io = -1;
constinit int protocol_version = 31, checksum_seed = 0;
constinit int F_option_cnt = 0;

constinit char **remote_options = nullptr;
constinit int remote_option_cnt = 0;

// The extra slot keeps a null after the last entry even when all 20 directories are used.
constinit char *basis_dir[MAX_BASIS_DIRS + 1] = {};
constinit int basis_dir_cnt = 0;
constinit const char *dest_option = nullptr;

constinit int daemon_bwlimit = 0, no_detach = 0;
constinit char *config_file = nullptr;
constinit char **dparam_list = nullptr;
constinit int dparam_cnt = 0;

constinit int need_messages_from_generator = 0, need_unsorted_flist = 0;
constinit int sender_keeps_checksum = 0;
constinit int inc_recurse = 0;
constinit int stdout_format_has_i = 0, stdout_format_has_o_or_i = 0;
constinit int logfile_format_has_i = 0, logfile_format_has_o_or_i = 0;
constinit int log_before_transfer = 0;

constinit int refused_archive_part = 0, refused_compress = 0;
constinit int refused_delete = 0, refused_delete_before = 0;
constinit int refused_delete_during = 0, refused_partial = 0;
constinit int refused_progress = 0, refused_inplace = 0;
constinit int refused_no_iconv = 0;

constinit struct chmod_mode_struct *chmod_modes = nullptr;

char err_buf[ERR_BUF_SIZE];
