// The option variables (declared in opts/options.h) and their initial
// values; the option tables and parse_arguments, which set them from the
// command line and a daemon's arguments.
#include "opts/cmdline.h"

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <iterator>
#include <netinet/in.h>
#include <popt.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>

#include "filter/exclude.h"
#include "filter/wildmatch.h"
#include "lib/base.h"
#include "lib/path.h"
#include "opts/chmod.h"
#include "opts/log.h"
#include "opts/log_format.h"
#include "opts/options.h"
#include "wire/io.h"

constinit int am_server = 0;
constinit int am_daemon = 0;
constinit int am_sender = 0;
// Cleared at the end of finish_options or parse_daemon_arguments. A server that returns early to
// wait for its protected arguments still has 1 here.
constinit int am_starting_up = 1;
// 2 comes from --super, 0 from --no-super and -1 from --fake-super; finish_options rejects a
// negative value.
constinit int am_root = 0;
constinit int daemon_opt = 0;
constinit int module_id = -1;
constinit int sanitize_paths = 0;
constinit char *module_dir = nullptr;
constinit unsigned int module_dirlen = 0;
constinit int read_only = 0;

constinit int verbose = 0, quiet = 0, msgs2stderr = 0, output_motd = 1;
constinit int do_stats = 0;
// human_readable begins at 1, so one -h makes it 2; finish_options relies on that to recognise a
// lone "-h" as a call for help. --no-human-readable stores 0.
constinit int human_readable = 1, dry_run = 0, do_xfers = 1;
// recurse remembers who asked: 1 comes from -a and 2 from -r, and --files-from cancels just the 1.
// xfer_dirs is -1 while undecided, 2 for --dirs and 4 for --old-dirs; finish_options replaces both
// the -1 and the 4.
constinit int recurse = 0, allow_inc_recurse = 1, xfer_dirs = -1;
constinit int preserve_perms = 0, preserve_executability = 0;
constinit int preserve_acls = 0, preserve_xattrs = 0, preserve_times = 0;
constinit int omit_dir_times = 0, omit_link_times = 0;
// modify_window_set tells an explicit --modify-window=0 from the default 0.
constinit int modify_window = 0, modify_window_set = 0;
constinit int preserve_uid = 0, preserve_gid = 0, preserve_devices = 0;
constinit int preserve_specials = 0, preserve_links = 0, copy_links = 0;
constinit int copy_unsafe_links = 0, safe_symlinks = 0, munge_symlinks = 0;
constinit int copy_dirlinks = 0, keep_dirlinks = 0;
// relative_paths stays -1 until finish_options makes it 1 with --files-from and 0 without.
// Whenever it ends as 0, implied_dirs is cleared too.
constinit int preserve_hard_links = 0, relative_paths = -1, implied_dirs = 1;
constinit int ignore_times = 0, size_only = 0, one_file_system = 0;
constinit int update_only = 0, ignore_non_existing = 0, ignore_existing = 0;
constinit char *max_size_arg = nullptr, *min_size_arg = nullptr;
// -1 means that no limit was given. set_size_limit fails on negative results, so a limit of 0
// remains distinct from no limit.
constinit int64_t max_size = -1, min_size = -1;
constinit int sparse_files = 0, preallocate_files = 0, inplace = 0;
constinit int append_mode = 0;
constinit int delete_during = 0, delete_mode = 0, delete_before = 0;
// missing_args is a bit mask: 1 for --ignore-missing-args, 2 for --delete-missing-args.
// settle_delete reduces the combination 3 to 2.
constinit int delete_after = 0, delete_excluded = 0, missing_args = 0;
constinit int remove_source_files = 0, force_delete = 0, ignore_errors = 0;
// Marks "not given". Other negative numbers are accepted from the user and become 0 in
// finish_options, so -1 could not serve as the mark.
constinit int max_delete = INT32_MIN;
// whole_file is -1 while undecided. settle_partial objects to --append only when the value is
// positive, so the default does not conflict with it.
constinit int cvs_exclude = 0, whole_file = -1, always_checksum = 0;
constinit int64_t block_size = 0;
constinit int compare_dest = 0, copy_dest = 0, link_dest = 0;
constinit int fuzzy_basis = 0;
// -42 stands for "no level given", because -1 already means the library's default and 0 to 9 are
// real levels.
constinit int do_compression = 0, def_compress_level = -42;
constinit char *skip_compress = nullptr;
constinit int do_progress = 0, keep_partial = 0, delay_updates = 0;
constinit int prune_empty_dirs = 0;
constinit char *partial_dir = nullptr;
// A writable array and not a literal: settle_partial may point partial_dir here, and clean_fname
// then edits the path in place.
char tmp_partialdir[] = ".~tmp~";
constinit char *logfile_name = nullptr, *logfile_format = nullptr;
constinit char *stdout_format = nullptr;
constinit char *report_file = nullptr;
constinit int itemize_changes = 0;
constinit char *bwlimit_arg = nullptr;
// Counted in units of 1024 bytes, with 0 for no limit. finish_options derives bwlimit_writemax
// from it after the daemon's own limit has been applied.
constinit int bwlimit = 0;
constinit size_t bwlimit_writemax = 0;
constinit int make_backups = 0;
constinit char *backup_dir = nullptr, *backup_suffix = nullptr;
char backup_dir_buf[1024];
// backup_dir_len includes the trailing slash. It is -1 when --backup-dir names the destination
// itself; backup_dir is nullptr in that case, so the -1 is what still shows that the option was
// used.
constinit int backup_dir_len = 0, backup_suffix_len = 0;
constinit unsigned int backup_dir_remainder = 0;
constinit int list_only = 0;
constinit char *batch_name = nullptr;
// write_batch is 1 for --write-batch and -1 for --only-write-batch, so test it against 0 with
// care: "> 0" leaves out the second form. A dry run resets either to 0.
constinit int read_batch = 0, write_batch = 0;
constinit char *files_from = nullptr;
constinit char *filesfrom_host = nullptr;
// Remains -1 without --files-from and also when the list lies on a remote host; filesfrom_host is
// set in the latter case.
constinit int filesfrom_fd = -1;
// protect_args of -1 lets the environment decide on a client and becomes 0 on a server. A server
// that finds 1 here stops early in finish_options and expects a second parse.
constinit int eol_nulls = 0, protect_args = -1, numeric_ids = 0;
constinit char *usermap = nullptr, *groupmap = nullptr;
constinit int usermap_via_chown = 0, groupmap_via_chown = 0;
constinit int io_timeout = 0, connect_timeout = 0;
constinit char *shell_cmd = nullptr, *tmpdir = nullptr, *iconv_opt = nullptr;
static char dulvo_path_default[] = "dulvo";
constinit char *dulvo_path = dulvo_path_default;
constinit int default_af_hint = 0, allow_8bit_chars = 0, use_qsort = 0;
constinit char *bind_address = nullptr, *sockopts = nullptr;
constinit char *password_file = nullptr, *outbuf_mode = nullptr;
constinit int dulvo_port = 0, blocking_io = -1;
// What setup_protocol negotiates, defined here because --protocol stores
// into it before the negotiation lowers it (the option table below needs
// the record's definition to take a field's address at compile time).
constinit struct proto negotiated = {};
// These references share storage with the record, so a value that popt stores through the field's
// address is seen at once under the plain name, and a later change to the record is too.
constinit int &protocol_version = negotiated.protocol;
constinit int &compat_flags = negotiated.compat_flags;
constinit int &inc_recurse = negotiated.inc_recurse;
constinit int &use_safe_inc_flist = negotiated.safe_flist;
constinit int &want_xattr_optim = negotiated.xattr_optim;
constinit int &checksum_len = negotiated.checksum_len;
constinit int &checksum_seed = negotiated.checksum_seed;
constinit int F_option_cnt = 0;

// Slot 0 holds a placeholder, so the options themselves occupy indexes 1 to remote_option_cnt,
// followed by a nullptr.
constinit char **remote_options = nullptr;
constinit int remote_option_cnt = 0;

// The extra slot is zero from the start and add_basis_dir stops at MAX_BASIS_DIRS entries, so the
// array stays terminated by a nullptr.
constinit char *basis_dir[MAX_BASIS_DIRS + 1] = {};
constinit int basis_dir_cnt = 0;
constinit const char *dest_option = nullptr;

constinit int daemon_bwlimit = 0, no_detach = 0;
constinit char *config_file = nullptr;
constinit char **dparam_list = nullptr;
constinit int dparam_cnt = 0;

constinit int need_messages_from_generator = 0, need_unsorted_flist = 0;
constinit int sender_keeps_checksum = 0;
constinit int stdout_format_has_i = 0, stdout_format_has_o_or_i = 0;
constinit int logfile_format_has_i = 0, logfile_format_has_o_or_i = 0;
constinit int log_before_transfer = 0;

// Each of these is 0 or the refusal code of a table entry that a module turned off, ready to be
// handed to create_refuse_error. They exist because options such as -a, -P or --append switch on
// features whose own options may be refused, and the parser alone would not notice that.
constinit int refused_archive_part = 0, refused_compress = 0;
constinit int refused_delete = 0, refused_delete_before = 0;
constinit int refused_delete_during = 0, refused_partial = 0;
constinit int refused_progress = 0, refused_inplace = 0;
constinit int refused_no_iconv = 0;

constinit struct chmod_mode *chmod_modes = nullptr;
constinit struct chmod_mode *daemon_chmod_modes = nullptr;
constinit char *module_refuse_options = nullptr;
constinit char *module_charset = nullptr;

char err_buf[ERR_BUF_SIZE];

// Allocated slots of remote_options and dparam_list. They count the terminating nullptr, and for
// remote_options the placeholder as well, so they are not option counts.
static constinit int remote_option_alloc = 0;
static constinit int dparam_alloc = 0;

// ---- the option tables ---------------------------------------------------
//
// Each table is written once as data, one row per option, and turned into
// the parser's own table on first use.  The parser's copy is what the
// refusals of a daemon module edit, so it lives for the whole process.

// How the parser treats an option; the names follow popt's argument kinds.
enum class opt_kind : uint8_t {
	arg_none,   // no argument: target := 1, or reported when no target
	arg_val,    // target := value
	arg_or,     // target |= value
	arg_string, // target := a copy of the argument
	arg_int,    // target := the argument as a 32-bit integer
	arg_long,   // target := the argument as a 64-bit integer
};

// Codes of the options that parse_arguments acts on itself.  Refused
// options are reported as OPT_REFUSED_BASE plus their table position.
enum opt_code : int {
	OPT_HELP = 1000, OPT_VERSION, OPT_VERBOSE, OPT_INFO, OPT_DEBUG,
	OPT_QUIET, OPT_HUMAN_READABLE, OPT_ARCHIVE, OPT_ACLS, OPT_XATTRS,
	OPT_MODIFY_WINDOW, OPT_DEVICES_SPECIALS, OPT_NO_D, OPT_HARD_LINKS,
	OPT_CHMOD, OPT_ONE_FILE_SYSTEM, OPT_MAX_SIZE, OPT_MIN_SIZE, OPT_APPEND,
	OPT_FILTER_SHORTHAND, OPT_FILTER, OPT_EXCLUDE, OPT_INCLUDE,
	OPT_EXCLUDE_FROM, OPT_INCLUDE_FROM, OPT_COMPARE_DEST, OPT_COPY_DEST,
	OPT_LINK_DEST, OPT_FUZZY, OPT_COMPRESS, OPT_PARTIAL_PROGRESS,
	OPT_ITEMIZE, OPT_BWLIMIT, OPT_READ_BATCH, OPT_WRITE_BATCH,
	OPT_ONLY_WRITE_BATCH, OPT_USERMAP, OPT_GROUPMAP, OPT_CHOWN,
	OPT_NO_ICONV, OPT_REMOTE_OPTION, OPT_SERVER, OPT_SENDER, OPT_DAEMON,
	OPT_DPARAM,
	OPT_REFUSED_BASE = 9000,
};

struct opt_row {
	const char *long_name; // nullptr for a letter-only option
	char short_name;       // '\0' for none
	opt_kind kind;
	void *target;          // nullptr when parse_arguments acts itself
	int value;             // constant stored, or code reported
};

using enum opt_kind;

// popt writes an arg_long argument through a pointer to long, while block_size is an int64_t; were
// the types to differ, the store would go through the wrong pointer type.
static_assert(std::is_same_v<int64_t, long>, "arg_long stores a long");

// popt stores first and then reports a non-zero value, except that constants are stored silently.
// A row with a target and 0 therefore needs no code in handle_option, a row with a code alone is
// handled there, and a row with both, such as --max-size, has its text stored before the code
// arrives. A row's position also forms its refusal code.
static constexpr opt_row client_rows[] = {
	{"help", 0, arg_none, nullptr, OPT_HELP},
	{"version", 0, arg_none, nullptr, OPT_VERSION},
	{"verbose", 'v', arg_none, nullptr, OPT_VERBOSE},
	{"no-verbose", 0, arg_val, &verbose, 0},
	{"no-v", 0, arg_val, &verbose, 0},
	{"info", 0, arg_string, nullptr, OPT_INFO},
	{"debug", 0, arg_string, nullptr, OPT_DEBUG},
	{"msgs2stderr", 0, arg_none, &msgs2stderr, 0},
	{"quiet", 'q', arg_none, nullptr, OPT_QUIET},
	{"motd", 0, arg_val, &output_motd, 1},
	{"no-motd", 0, arg_val, &output_motd, 0},
	{"stats", 0, arg_none, &do_stats, 0},
	{"human-readable", 'h', arg_none, nullptr, OPT_HUMAN_READABLE},
	{"no-human-readable", 0, arg_val, &human_readable, 0},
	{"no-h", 0, arg_val, &human_readable, 0},
	{"dry-run", 'n', arg_none, &dry_run, 0},
	{"archive", 'a', arg_none, nullptr, OPT_ARCHIVE},
	{"recursive", 'r', arg_val, &recurse, 2},
	{"no-recursive", 0, arg_val, &recurse, 0},
	{"no-r", 0, arg_val, &recurse, 0},
	{"inc-recursive", 0, arg_val, &allow_inc_recurse, 1},
	{"i-r", 0, arg_val, &allow_inc_recurse, 1},
	{"no-inc-recursive", 0, arg_val, &allow_inc_recurse, 0},
	{"no-i-r", 0, arg_val, &allow_inc_recurse, 0},
	{"dirs", 'd', arg_val, &xfer_dirs, 2},
	{"no-dirs", 0, arg_val, &xfer_dirs, 0},
	{"no-d", 0, arg_val, &xfer_dirs, 0},
	{"old-dirs", 0, arg_val, &xfer_dirs, 4},
	{"old-d", 0, arg_val, &xfer_dirs, 4},
	{"perms", 'p', arg_val, &preserve_perms, 1},
	{"no-perms", 0, arg_val, &preserve_perms, 0},
	{"no-p", 0, arg_val, &preserve_perms, 0},
	{"executability", 'E', arg_none, &preserve_executability, 0},
	{"acls", 'A', arg_none, nullptr, OPT_ACLS},
	{"no-acls", 0, arg_val, &preserve_acls, 0},
	{"no-A", 0, arg_val, &preserve_acls, 0},
	{"xattrs", 'X', arg_none, nullptr, OPT_XATTRS},
	{"no-xattrs", 0, arg_val, &preserve_xattrs, 0},
	{"no-X", 0, arg_val, &preserve_xattrs, 0},
	{"times", 't', arg_val, &preserve_times, 1},
	{"no-times", 0, arg_val, &preserve_times, 0},
	{"no-t", 0, arg_val, &preserve_times, 0},
	{"omit-dir-times", 'O', arg_val, &omit_dir_times, 1},
	{"no-omit-dir-times", 0, arg_val, &omit_dir_times, 0},
	{"no-O", 0, arg_val, &omit_dir_times, 0},
	{"omit-link-times", 'J', arg_val, &omit_link_times, 1},
	{"no-omit-link-times", 0, arg_val, &omit_link_times, 0},
	{"no-J", 0, arg_val, &omit_link_times, 0},
	{"modify-window", 0, arg_int, &modify_window, OPT_MODIFY_WINDOW},
	{"super", 0, arg_val, &am_root, 2},
	{"no-super", 0, arg_val, &am_root, 0},
	{"fake-super", 0, arg_val, &am_root, -1},
	{"owner", 'o', arg_val, &preserve_uid, 1},
	{"no-owner", 0, arg_val, &preserve_uid, 0},
	{"no-o", 0, arg_val, &preserve_uid, 0},
	{"group", 'g', arg_val, &preserve_gid, 1},
	{"no-group", 0, arg_val, &preserve_gid, 0},
	{"no-g", 0, arg_val, &preserve_gid, 0},
	{nullptr, 'D', arg_none, nullptr, OPT_DEVICES_SPECIALS},
	{"no-D", 0, arg_none, nullptr, OPT_NO_D},
	{"devices", 0, arg_val, &preserve_devices, 1},
	{"no-devices", 0, arg_val, &preserve_devices, 0},
	{"specials", 0, arg_val, &preserve_specials, 1},
	{"no-specials", 0, arg_val, &preserve_specials, 0},
	{"links", 'l', arg_val, &preserve_links, 1},
	{"no-links", 0, arg_val, &preserve_links, 0},
	{"no-l", 0, arg_val, &preserve_links, 0},
	{"copy-links", 'L', arg_none, &copy_links, 0},
	{"copy-unsafe-links", 0, arg_none, &copy_unsafe_links, 0},
	{"safe-links", 0, arg_none, &safe_symlinks, 0},
	{"munge-links", 0, arg_val, &munge_symlinks, 1},
	{"no-munge-links", 0, arg_val, &munge_symlinks, 0},
	{"copy-dirlinks", 'k', arg_none, &copy_dirlinks, 0},
	{"keep-dirlinks", 'K', arg_none, &keep_dirlinks, 0},
	{"hard-links", 'H', arg_none, nullptr, OPT_HARD_LINKS},
	{"no-hard-links", 0, arg_val, &preserve_hard_links, 0},
	{"no-H", 0, arg_val, &preserve_hard_links, 0},
	{"relative", 'R', arg_val, &relative_paths, 1},
	{"no-relative", 0, arg_val, &relative_paths, 0},
	{"no-R", 0, arg_val, &relative_paths, 0},
	{"implied-dirs", 0, arg_val, &implied_dirs, 1},
	{"i-d", 0, arg_val, &implied_dirs, 1},
	{"no-implied-dirs", 0, arg_val, &implied_dirs, 0},
	{"no-i-d", 0, arg_val, &implied_dirs, 0},
	{"chmod", 0, arg_string, nullptr, OPT_CHMOD},
	{"ignore-times", 'I', arg_none, &ignore_times, 0},
	{"size-only", 0, arg_none, &size_only, 0},
	{"one-file-system", 'x', arg_none, nullptr, OPT_ONE_FILE_SYSTEM},
	{"no-one-file-system", 0, arg_val, &one_file_system, 0},
	{"no-x", 0, arg_val, &one_file_system, 0},
	{"update", 'u', arg_none, &update_only, 0},
	{"existing", 0, arg_none, &ignore_non_existing, 0},
	{"ignore-non-existing", 0, arg_none, &ignore_non_existing, 0},
	{"ignore-existing", 0, arg_none, &ignore_existing, 0},
	{"max-size", 0, arg_string, &max_size_arg, OPT_MAX_SIZE},
	{"min-size", 0, arg_string, &min_size_arg, OPT_MIN_SIZE},
	{"sparse", 'S', arg_val, &sparse_files, 1},
	{"no-sparse", 0, arg_val, &sparse_files, 0},
	{"no-S", 0, arg_val, &sparse_files, 0},
	{"preallocate", 0, arg_none, &preallocate_files, 0},
	{"inplace", 0, arg_val, &inplace, 1},
	{"no-inplace", 0, arg_val, &inplace, 0},
	{"append", 0, arg_none, nullptr, OPT_APPEND},
	{"append-verify", 0, arg_val, &append_mode, 2},
	{"no-append", 0, arg_val, &append_mode, 0},
	{"del", 0, arg_none, &delete_during, 0},
	{"delete", 0, arg_none, &delete_mode, 0},
	{"delete-before", 0, arg_none, &delete_before, 0},
	{"delete-during", 0, arg_val, &delete_during, 1},
	{"delete-delay", 0, arg_val, &delete_during, 2},
	{"delete-after", 0, arg_none, &delete_after, 0},
	{"delete-excluded", 0, arg_none, &delete_excluded, 0},
	{"delete-missing-args", 0, arg_or, &missing_args, 2},
	{"ignore-missing-args", 0, arg_or, &missing_args, 1},
	{"remove-source-files", 0, arg_val, &remove_source_files, 1},
	{"remove-sent-files", 0, arg_val, &remove_source_files, 2},
	{"force", 0, arg_val, &force_delete, 1},
	{"no-force", 0, arg_val, &force_delete, 0},
	{"ignore-errors", 0, arg_val, &ignore_errors, 1},
	{"no-ignore-errors", 0, arg_val, &ignore_errors, 0},
	{"max-delete", 0, arg_int, &max_delete, 0},
	{nullptr, 'F', arg_none, nullptr, OPT_FILTER_SHORTHAND},
	{"filter", 'f', arg_string, nullptr, OPT_FILTER},
	{"exclude", 0, arg_string, nullptr, OPT_EXCLUDE},
	{"include", 0, arg_string, nullptr, OPT_INCLUDE},
	{"exclude-from", 0, arg_string, nullptr, OPT_EXCLUDE_FROM},
	{"include-from", 0, arg_string, nullptr, OPT_INCLUDE_FROM},
	{"cvs-exclude", 'C', arg_none, &cvs_exclude, 0},
	{"whole-file", 'W', arg_val, &whole_file, 1},
	{"no-whole-file", 0, arg_val, &whole_file, 0},
	{"no-W", 0, arg_val, &whole_file, 0},
	{"checksum", 'c', arg_val, &always_checksum, 1},
	{"no-checksum", 0, arg_val, &always_checksum, 0},
	{"no-c", 0, arg_val, &always_checksum, 0},
	{"block-size", 'B', arg_long, &block_size, 0},
	{"compare-dest", 0, arg_string, nullptr, OPT_COMPARE_DEST},
	{"copy-dest", 0, arg_string, nullptr, OPT_COPY_DEST},
	{"link-dest", 0, arg_string, nullptr, OPT_LINK_DEST},
	{"fuzzy", 'y', arg_none, nullptr, OPT_FUZZY},
	{"no-fuzzy", 0, arg_val, &fuzzy_basis, 0},
	{"no-y", 0, arg_val, &fuzzy_basis, 0},
	{"compress", 'z', arg_none, nullptr, OPT_COMPRESS},
	{"old-compress", 0, arg_val, &do_compression, 1},
	{"new-compress", 0, arg_val, &do_compression, 2},
	{"no-compress", 0, arg_val, &do_compression, 0},
	{"no-z", 0, arg_val, &do_compression, 0},
	{"skip-compress", 0, arg_string, &skip_compress, 0},
	{"compress-level", 0, arg_int, &def_compress_level, 0},
	{nullptr, 'P', arg_none, nullptr, OPT_PARTIAL_PROGRESS},
	{"progress", 0, arg_val, &do_progress, 1},
	{"no-progress", 0, arg_val, &do_progress, 0},
	{"partial", 0, arg_val, &keep_partial, 1},
	{"no-partial", 0, arg_val, &keep_partial, 0},
	{"partial-dir", 0, arg_string, &partial_dir, 0},
	{"delay-updates", 0, arg_val, &delay_updates, 1},
	{"no-delay-updates", 0, arg_val, &delay_updates, 0},
	{"prune-empty-dirs", 'm', arg_val, &prune_empty_dirs, 1},
	{"no-prune-empty-dirs", 0, arg_val, &prune_empty_dirs, 0},
	{"no-m", 0, arg_val, &prune_empty_dirs, 0},
	{"log-file", 0, arg_string, &logfile_name, 0},
	{"log-file-format", 0, arg_string, &logfile_format, 0},
	{"out-format", 0, arg_string, &stdout_format, 0},
	{"log-format", 0, arg_string, &stdout_format, 0},
	{"report", 0, arg_string, &report_file, 0},
	{"itemize-changes", 'i', arg_none, nullptr, OPT_ITEMIZE},
	{"no-itemize-changes", 0, arg_val, &itemize_changes, 0},
	{"no-i", 0, arg_val, &itemize_changes, 0},
	{"bwlimit", 0, arg_string, &bwlimit_arg, OPT_BWLIMIT},
	{"no-bwlimit", 0, arg_val, &bwlimit, 0},
	{"backup", 'b', arg_val, &make_backups, 1},
	{"no-backup", 0, arg_val, &make_backups, 0},
	{"backup-dir", 0, arg_string, &backup_dir, 0},
	{"suffix", 0, arg_string, &backup_suffix, 0},
	{"list-only", 0, arg_val, &list_only, 2},
	{"read-batch", 0, arg_string, &batch_name, OPT_READ_BATCH},
	{"write-batch", 0, arg_string, &batch_name, OPT_WRITE_BATCH},
	{"only-write-batch", 0, arg_string, &batch_name, OPT_ONLY_WRITE_BATCH},
	{"files-from", 0, arg_string, &files_from, 0},
	{"from0", '0', arg_val, &eol_nulls, 1},
	{"no-from0", 0, arg_val, &eol_nulls, 0},
	{"protect-args", 's', arg_val, &protect_args, 1},
	{"no-protect-args", 0, arg_val, &protect_args, 0},
	{"no-s", 0, arg_val, &protect_args, 0},
	{"numeric-ids", 0, arg_val, &numeric_ids, 1},
	{"no-numeric-ids", 0, arg_val, &numeric_ids, 0},
	{"usermap", 0, arg_string, nullptr, OPT_USERMAP},
	{"groupmap", 0, arg_string, nullptr, OPT_GROUPMAP},
	{"chown", 0, arg_string, nullptr, OPT_CHOWN},
	{"timeout", 0, arg_int, &io_timeout, 0},
	{"no-timeout", 0, arg_val, &io_timeout, 0},
	{"contimeout", 0, arg_int, &connect_timeout, 0},
	{"no-contimeout", 0, arg_val, &connect_timeout, 0},
	{"rsh", 'e', arg_string, &shell_cmd, 0},
	{"dulvo-path", 0, arg_string, &dulvo_path, 0},
	{"temp-dir", 'T', arg_string, &tmpdir, 0},
	{"iconv", 0, arg_string, &iconv_opt, 0},
	{"no-iconv", 0, arg_none, nullptr, OPT_NO_ICONV},
	{"ipv4", '4', arg_val, &default_af_hint, AF_INET},
	{"ipv6", '6', arg_val, &default_af_hint, AF_INET6},
	{"8-bit-output", '8', arg_val, &allow_8bit_chars, 1},
	{"no-8-bit-output", 0, arg_val, &allow_8bit_chars, 0},
	{"no-8", 0, arg_val, &allow_8bit_chars, 0},
	{"qsort", 0, arg_none, &use_qsort, 0},
	{"address", 0, arg_string, &bind_address, 0},
	{"port", 0, arg_int, &dulvo_port, 0},
	{"sockopts", 0, arg_string, &sockopts, 0},
	{"password-file", 0, arg_string, &password_file, 0},
	{"blocking-io", 0, arg_val, &blocking_io, 1},
	{"no-blocking-io", 0, arg_val, &blocking_io, 0},
	{"outbuf", 0, arg_string, &outbuf_mode, 0},
	{"remote-option", 'M', arg_string, nullptr, OPT_REMOTE_OPTION},
	{"protocol", 0, arg_int, &negotiated.protocol, 0},
	{"checksum-seed", 0, arg_int, &negotiated.checksum_seed, 0},
	{"server", 0, arg_none, nullptr, OPT_SERVER},
	{"sender", 0, arg_none, nullptr, OPT_SENDER},
	// Any daemon option switches to the daemon table.
	{"config", 0, arg_string, nullptr, OPT_DAEMON},
	{"dparam", 0, arg_string, nullptr, OPT_DAEMON},
	{"daemon", 0, arg_none, nullptr, OPT_DAEMON},
	{"detach", 0, arg_none, nullptr, OPT_DAEMON},
	{"no-detach", 0, arg_none, nullptr, OPT_DAEMON},
};
// The design's 219 and --report, which only the client reads.
static_assert(std::size(client_rows) == 220);

// The same letter can mean something else here: -M is --dparam and not --remote-option, and -h is
// help and not --human-readable. --bwlimit is a plain integer that goes to daemon_bwlimit, which
// finish_options later uses as a ceiling. Module refusals edit the client table and leave this one
// alone.
static constexpr opt_row daemon_rows[] = {
	{"address", 0, arg_string, &bind_address, 0},
	{"bwlimit", 0, arg_int, &daemon_bwlimit, 0},
	{"config", 0, arg_string, &config_file, 0},
	{"daemon", 0, arg_none, &daemon_opt, 0},
	{"dparam", 'M', arg_string, nullptr, OPT_DPARAM},
	{"ipv4", '4', arg_val, &default_af_hint, AF_INET},
	{"ipv6", '6', arg_val, &default_af_hint, AF_INET6},
	{"detach", 0, arg_val, &no_detach, 0},
	{"no-detach", 0, arg_val, &no_detach, 1},
	{"log-file", 0, arg_string, &logfile_name, 0},
	{"log-file-format", 0, arg_string, &logfile_format, 0},
	{"port", 0, arg_int, &dulvo_port, 0},
	{"sockopts", 0, arg_string, &sockopts, 0},
	{"protocol", 0, arg_int, &negotiated.protocol, 0},
	{"server", 0, arg_none, &am_server, 0},
	{"temp-dir", 'T', arg_string, &tmpdir, 0},
	{"verbose", 'v', arg_none, nullptr, OPT_VERBOSE},
	{"no-verbose", 0, arg_val, &verbose, 0},
	{"no-v", 0, arg_val, &verbose, 0},
	{"help", 'h', arg_none, nullptr, OPT_HELP},
};
static_assert(std::size(daemon_rows) == 20);

// Every row must be reachable by a name and must either store somewhere
// or be reported, or it would silently do nothing.
static constexpr bool
rows_are_sound(const opt_row *rows, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		const opt_row &r = rows[i];
		if (!r.long_name && !r.short_name)
			return false;
		// popt does not report constants, so a code without a target would be lost for these two
		// kinds. The other kinds can do with either one.
		if (r.kind == arg_val || r.kind == arg_or) {
			if (!r.target)
				return false;
		} else if (!r.target && !r.value)
			return false;
		// Codes from OPT_REFUSED_BASE up are built from table positions; a row using one itself
		// would be taken for a refused option.
		if (r.value >= OPT_REFUSED_BASE)
			return false;
	}
	return true;
}
static_assert(rows_are_sound(client_rows, std::size(client_rows)));
static_assert(rows_are_sound(daemon_rows, std::size(daemon_rows)));

static constexpr bool
same_name(const char *a, const char *b)
{
	// Letter-only rows such as -D, -F and -P all have a null long name, which must not count as a
	// duplicate.
	if (!a || !b)
		return false;
	while (*a && *a == *b)
		a++, b++;
	// The loop stops at the first difference or at the end of a. The names are equal only if both
	// stand at their terminators here, so "del" does not equal "delete".
	return *a == *b;
}

// A name or letter given twice would make the parser ignore one row.
static constexpr bool
rows_are_unique(const opt_row *rows, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		for (size_t j = i + 1; j < n; j++) {
			if (same_name(rows[i].long_name, rows[j].long_name))
				return false;
			if (rows[i].short_name
			    && rows[i].short_name == rows[j].short_name)
				return false;
		}
	}
	return true;
}
static_assert(rows_are_unique(client_rows, std::size(client_rows)));
static_assert(rows_are_unique(daemon_rows, std::size(daemon_rows)));

static constexpr unsigned int
popt_arg_info(opt_kind kind)
{
	switch (kind) {
	case arg_none:
		return POPT_ARG_NONE;
	case arg_val:
		return POPT_ARG_VAL;
	case arg_or:
		// With the OR flag popt combines instead of overwriting: --ignore-missing-args (1)
		// followed by --delete-missing-args (2) leaves 3 in missing_args.
		return POPT_ARG_VAL | POPT_ARGFLAG_OR;
	case arg_string:
		return POPT_ARG_STRING;
	case arg_int:
		return POPT_ARG_INT;
	case arg_long:
		return POPT_ARG_LONG;
	}
	return POPT_ARG_NONE;
}

// The parser's tables, each ended by an empty entry.
static struct poptOption long_options[std::size(client_rows) + 1];
static struct poptOption long_daemon_options[std::size(daemon_rows) + 1];

static void
fill_popt_table(struct poptOption *out, const opt_row *rows, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		out[i] = {};
		out[i].longName = rows[i].long_name;
		out[i].shortName = rows[i].short_name;
		out[i].argInfo = popt_arg_info(rows[i].kind);
		out[i].arg = rows[i].target;
		out[i].val = rows[i].value;
	}
	// Both popt and refuse_word stop at an entry with neither a long name nor a letter, which is
	// why each table has one slot more than its rows.
	out[n] = {};
}

static void
init_option_tables(void)
{
	// Filling the tables a second time would wipe out the refusals written into them, and
	// parse_arguments can run more than once in a process.
	static constinit bool done = false;
	if (done)
		return;
	fill_popt_table(long_options, client_rows, std::size(client_rows));
	fill_popt_table(long_daemon_options, daemon_rows,
	    std::size(daemon_rows));
	done = true;
}

// ---- errors --------------------------------------------------------------

// Writes a message into err_buf (truncated to fit) and returns 0, the
// failure result of parse_arguments.
__attribute__((format(printf, 1, 2))) static int
opt_fail(const char *format, ...)
{
	va_list ap;
	va_start(ap, format);
	// Each call starts the buffer afresh, so the latest message is the one option_error prints.
	// The messages bring their own newline.
	vsnprintf(err_buf, sizeof err_buf, format, ap);
	va_end(ap);
	return 0;
}

// Reports a failed parse by printing what the failing step left in err_buf. An empty buffer means
// that no step explained itself, so a general text takes its place.
void
option_error(void)
{
	if (!err_buf[0]) {
		snprintf(err_buf, sizeof err_buf, "Error parsing options: "
		    "option may be supported on client but not on server?\n");
	}
	rprintf(LOG_ERROR, "dulvo: %s", err_buf);
	// Give the message time to reach a remote client before the caller
	// exits and the connection goes away.
	struct timespec ts = {0, 20 * 1000 * 1000};
	nanosleep(&ts, nullptr);
}

// ---- refusals ------------------------------------------------------------

static void
note_refusal(const struct poptOption *op)
{
	// These letters are parts of what -a brings with it. set_archive sets the variables directly
	// and would bypass a refusal of, say, -p, so one refused letter makes handle_option refuse the
	// whole of -a. With several, the last one recorded is named in the message.
	if (op->shortName && strchr("rdlptgoD", op->shortName)) {
		refused_archive_part = op->val;
		return;
	}
	if (op->shortName == 'z') {
		refused_compress = op->val;
		return;
	}
	// None of the names tracked below has a letter, so an entry with any other letter has nothing
	// to record.
	if (op->shortName || !op->longName)
		return;
	static constexpr struct {
		const char *name;
		int *code;
	} tracked[] = {
		{"delete", &refused_delete},
		{"delete-before", &refused_delete_before},
		{"delete-during", &refused_delete_during},
		{"partial", &refused_partial},
		{"progress", &refused_progress},
		{"inplace", &refused_inplace},
		{"no-iconv", &refused_no_iconv},
	};
	for (const auto &t : tracked) {
		if (strcmp(op->longName, t.name) == 0)
			*t.code = op->val;
	}
}

// Refuses every entry that word matches; returns whether one did.
static bool
refuse_word(const char *word)
{
	// Without a wildcard "delete" refuses that one option; "delete*" also takes --delete-before,
	// --delete-during and the others that begin so.
	bool is_wild = strpbrk(word, "*?[") != nullptr;
	bool found = false;
	// Both names are tested because an entry such as -D has no long name and would otherwise end
	// the walk too early.
	for (int i = 0; long_options[i].longName || long_options[i].shortName;
	    i++) {
		struct poptOption *op = &long_options[i];
		// wildmatch takes strings, so the letter is given a terminator of its own.
		char shortname[2] = {op->shortName, '\0'};
		bool hit = (op->longName && wildmatch(word, op->longName))
		    || (op->shortName && wildmatch(word, shortname));
		if (!hit)
			continue;
		// A constant stores silently; as a flag it is reported, and
		// every refused entry is reported by its refusal code.
		if ((op->argInfo & POPT_ARG_MASK) == POPT_ARG_VAL)
			op->argInfo = POPT_ARG_NONE;
		// The position makes the code reversible. --verbose is entry 2, so refusing "v" gives it
		// 9002, and create_refuse_error gets back to the entry by subtracting the base.
		op->val = OPT_REFUSED_BASE + i;
		note_refusal(op);
		found = true;
		// Names and letters are unique within the table, so a plain word has found its one entry;
		// a pattern must go on to the end.
		if (!is_wild)
			break;
	}
	return found;
}

// Turns a space-separated list of option names, letters and patterns into edits of the client
// table. It has to run before the options are read. The edits last for the whole process and add
// up over several calls; a word that matches nothing is logged and skipped.
void
set_refuse_options(const char *text)
{
	init_option_tables();
	while (*text) {
		while (*text == ' ')
			text++;
		size_t len = strcspn(text, " ");
		// Happens when trailing spaces ran up to the end of the text.
		if (len == 0)
			break;
		char word[256];
		if (len >= sizeof word) {
			// No option name is this long: it cannot match.
			rprintf(LOG_FILE_ONLY,
			    "No match for refuse-options string \"%.*s\"\n",
			    int(len), text);
		} else {
			memcpy(word, text, len);
			word[len] = '\0';
			if (!refuse_word(word)) {
				rprintf(LOG_FILE_ONLY, "No match for "
				    "refuse-options string \"%s\"\n", word);
			}
		}
		text += len;
	}
}

// Writes the message for a refusal code into err_buf and returns nothing; the caller still has to
// report the failure itself.
void
create_refuse_error(int which)
{
	// A code below the base wraps to a huge position, which is harmless because the test below
	// rejects such a code before the table is touched.
	size_t pos = size_t(which - OPT_REFUSED_BASE);
	if (which < OPT_REFUSED_BASE || pos >= std::size(client_rows)) {
		opt_fail("The server is configured to refuse an option\n");
		return;
	}
	const struct poptOption *op = &long_options[pos];
	if (!op->longName) {
		opt_fail("The server is configured to refuse -%c\n",
		    op->shortName);
		return;
	}
	int n = snprintf(err_buf, sizeof err_buf,
	    "The server is configured to refuse --%s\n", op->longName);
	// n counts the newline, so writing at n - 1 replaces it: "--verbose\n" becomes "--verbose
	// (-v)\n". A truncated first part is left as it is.
	if (op->shortName && n > 0 && size_t(n) < sizeof err_buf) {
		snprintf(err_buf + n - 1, sizeof err_buf - (n - 1),
		    " (-%c)\n", op->shortName);
	}
}

// ---- size arguments ------------------------------------------------------

int64_t
parse_size_arg(char **size_arg, char def_suf)
{
	// Reads a number with an optional fraction, a unit letter, an optional "b" or "ib", and an
	// optional "+1" or "-1"; other text yields -1. With "b" after the unit the base is 1000,
	// otherwise 1024: "1.5k" is 1536, "1kb" is 1000 and "2m-1" is 2097151. An empty text gives 0.
	const char *arg = *size_arg, *s = arg;
	while (isdigit((unsigned char)*s))
		s++;
	if (*s == '.') {
		s++;
		while (isdigit((unsigned char)*s))
			s++;
	}
	char suf = def_suf;
	// A sign directly after the number is kept for the adjustment below and the default unit
	// applies: with 'b' as default, "100+1" is 101.
	if (*s && *s != '+' && *s != '-')
		suf = *s++;
	int reps;
	switch (suf) {
	case 'b': case 'B':
		reps = 0;
		break;
	case 'k': case 'K':
		reps = 1;
		break;
	case 'm': case 'M':
		reps = 2;
		break;
	case 'g': case 'G':
		reps = 3;
		break;
	default:
		return -1;
	}
	bool make_compatible = false;
	double base;
	if (*s == 'b' || *s == 'B') {
		base = 1000;
		make_compatible = true;
		s++;
	} else if (!*s || *s == '+' || *s == '-')
		base = 1024;
	else if (strncasecmp(s, "ib", 2) == 0) {
		base = 1024;
		s += 2;
	} else
		return -1;
	double mult = 1;
	// For plain bytes reps is 0 and mult stays 1; for "g" the base is multiplied in three times.
	while (reps--)
		mult *= base;
	// strtod stops at the unit letter, as the scan above did. Forms that it would read further,
	// such as "1e5", have already failed because "e" is no unit.
	double value = strtod(arg, nullptr) * mult;
	// No count is negative, and beyond this a 64-bit count cannot hold
	// it (and the conversion would be undefined).
	if (!(value >= 0 && value < 9.2e18))
		return -1;
	int64_t size = int64_t(value);
	if ((*s == '+' || *s == '-') && s[1] == '1') {
		// Applied to the integer, after the multiplication, so "1m-1" is exactly 1048575.
		size += *s == '+' ? 1 : -1;
		make_compatible = true;
		s += 2;
	}
	if (*s || size < 0) // "-1" is no size either
		return -1;
	// Replaces the caller's text too, so "1kb" becomes "1000". This is limited to a default unit
	// of bytes: for --bwlimit, whose default is 'K', a bare "1000" would mean 1000 KiB.
	if (size > 0 && make_compatible && def_suf == 'b') {
		// The server may not understand the units: send bytes.
		char buf[32];
		snprintf(buf, sizeof buf, "%" PRId64, size);
		char *copy = strdup(buf);
		if (!copy)
			out_of_memory("parse_size_arg");
		free(*size_arg);
		*size_arg = copy;
	}
	return size;
}

// ---- the option loop -----------------------------------------------------

static constinit poptContext pc = nullptr;
// poptGetArgs returns nullptr when no argument is left over; this empty vector is handed out
// instead, so callers can walk argv without a null test.
static const char *no_args[] = {nullptr};

static int
count_args(const char **argv)
{
	int n = 0;
	while (argv && argv[n])
		n++;
	return n;
}

static void
new_context(int argc, const char **argv, const struct poptOption *table)
{
	// The vector from poptGetArgs belongs to its context. The argv that an earlier parse handed
	// back is therefore gone after this call, while the latest context is kept alive for the
	// current one.
	if (pc)
		poptFreeContext(pc);
	pc = poptGetContext("dulvo", argc, argv, table, 0);
	if (!pc)
		out_of_memory("parse_arguments");
}

// Replaces *strp, a string this process owns, by nullptr.
static void
drop_string(char **strp)
{
	free(*strp);
	*strp = nullptr;
}

// Whether the daemon's rules keep a client-named file or directory out of
// reach.  An empty name is refused outright.
static bool
daemon_refuses_name(const char *name, int is_dir)
{
	if (!*name)
		return true;
	// The daemon's rules see names relative to the module root.  Only a
	// name that really lies below the module directory loses it.
	if (*name == '/' && module_dirlen && module_dir
	    && strncmp(name, module_dir, module_dirlen) == 0)
		name += module_dirlen;
	char buf[MAXPATHLEN];
	// A shortened name could pass rules that the full one would not, so a name that does not fit
	// is refused.
	if (snprintf(buf, sizeof buf, "%s", name) >= int(sizeof buf))
		return true;
	// Rules must see the name that will really be reached: "a/../b" is judged as "b".
	clean_fname(buf, CFN_COLLAPSE_DOT_DOT_DIRS);
	return check_filter(&daemon_filter_list, LOG_FILE_ONLY, buf,
	    is_dir) < 0;
}

static int
reject_options(void)
{
	return opt_fail("Your options have been rejected by the server.\n");
}

// --exclude-from / --include-from.
static int
read_rule_file(char *name, bool include)
{
	// Takes over name and frees it on both ways out. The path is sanitized first and then put to
	// the daemon's rules, so the rules judge the same path that parse_filter_file goes on to read.
	if (sanitize_paths) {
		char *clean = sanitize_path(nullptr, name, nullptr, 0, 0);
		free(name);
		name = clean;
	}
	if (daemon_filter_list.head && daemon_refuses_name(name, 0)) {
		free(name);
		return reject_options();
	}
	parse_filter_file(&filter_list, name,
	    rule_template(include ? RULE_INCLUDE : 0),
	    PARSE_FATAL_ERRORS | PARSE_OLD_PREFIXES);
	free(name);
	return 1;
}

static void
add_remote_option(char *arg)
{
	// The new option goes to index count + 1 and the nullptr to count + 2, so the latter must be
	// below the allocation. With 16 slots and 13 options the writes land on 14 and 15; with 14
	// options the array grows first.
	if (remote_option_cnt + 2 >= remote_option_alloc) {
		remote_option_alloc += 16;
		char **p = static_cast<char **>(realloc(remote_options,
		    remote_option_alloc * sizeof *p));
		if (!p)
			out_of_memory("parse_arguments");
		// Done on the first allocation. The slot points to a literal, so it must not be freed like
		// the options after it.
		if (!remote_options)
			p[0] = const_cast<char *>("ARG0");
		remote_options = p;
	}
	remote_options[++remote_option_cnt] = arg;
	remote_options[remote_option_cnt + 1] = nullptr;
}

// --compare-dest, --copy-dest, --link-dest.
static int
add_basis_dir(int *which, const char *option, char *dir)
{
	*which = 1;
	dest_option = option;
	// Takes ownership of dir either way: stored in basis_dir on success, freed on failure. The
	// limit protects the last slot of the array, which has to stay nullptr.
	if (basis_dir_cnt >= MAX_BASIS_DIRS) {
		free(dir);
		return opt_fail("ERROR: at most %d %s args may be specified\n",
		    MAX_BASIS_DIRS, dest_option);
	}
	basis_dir[basis_dir_cnt++] = dir;
	return 1;
}

// Returns "*:" followed by len bytes of s, newly allocated.
static char *
all_ids_to(const char *s, size_t len)
{
	// Three more bytes: two for "*:" and one for the terminator.
	char *map = static_cast<char *>(malloc(len + 3));
	if (!map)
		out_of_memory("parse_arguments");
	memcpy(map, "*:", 2);
	memcpy(map + 2, s, len);
	map[len + 2] = '\0';
	return map;
}

static int
set_usermap(char *arg)
{
	// arg is kept on success and freed on failure. A second mapping is an error rather than a
	// replacement, and usermap_via_chown picks the message that names the option really used
	// before.
	if (usermap) {
		free(arg);
		if (usermap_via_chown) {
			return opt_fail(
			    "--usermap conflicts with prior --chown.\n");
		}
		return opt_fail("You can only specify --usermap once.\n");
	}
	usermap = arg;
	usermap_via_chown = 0;
	return 1;
}

static int
set_groupmap(char *arg)
{
	// Follows the same ownership and once-only rules as set_usermap, with groupmap_via_chown
	// choosing the message.
	if (groupmap) {
		free(arg);
		if (groupmap_via_chown) {
			return opt_fail(
			    "--groupmap conflicts with prior --chown.\n");
		}
		return opt_fail("You can only specify --groupmap once.\n");
	}
	groupmap = arg;
	groupmap_via_chown = 0;
	return 1;
}

// --chown=USER:GROUP is shorthand for mapping every user and/or group.
static int
set_chown(char *arg)
{
	const char *colon = strchr(arg, ':');
	// "web:www" sets usermap to "*:web" and groupmap to "*:www". "web" and "web:" leave groups
	// alone, and ":www" leaves users alone, so two --chown options can each supply one half.
	size_t user_len = colon ? size_t(colon - arg) : strlen(arg);
	int ok = 1;
	if (user_len) {
		if (usermap) {
			ok = usermap_via_chown
			    ? opt_fail("You can only specify a user-affecting "
				"--chown once.\n")
			    : opt_fail("--chown conflicts with prior "
				"--usermap.\n");
		} else {
			usermap = all_ids_to(arg, user_len);
			usermap_via_chown = 1;
		}
	}
	if (ok && colon && colon[1]) {
		if (groupmap) {
			// opt_fail returns 0 in both branches, so ok becomes 0 whichever message is chosen.
			// arg is freed below in every case, because the maps hold copies.
			ok = groupmap_via_chown
			    ? opt_fail("You can only specify a group-affecting "
				"--chown once.\n")
			    : opt_fail("--chown conflicts with prior "
				"--groupmap.\n");
		} else {
			groupmap = all_ids_to(colon + 1, strlen(colon + 1));
			groupmap_via_chown = 1;
		}
	}
	free(arg);
	return ok;
}

static int
set_bwlimit(void)
{
	int64_t size = parse_size_arg(&bwlimit_arg, 'K');
	// The upper bound keeps the rounded result within an int: INT_MAX * 1024 plus 512, divided by
	// 1024, is exactly INT_MAX.
	if (size < 0 || size > int64_t(INT_MAX) * 1024)
		return opt_fail("--bwlimit value is invalid: %s\n",
		    bwlimit_arg);
	// Rounds to the nearest 1024 bytes: "1.5k" is 1536 bytes and gives 2.
	bwlimit = int((size + 512) / 1024);
	// A limit of "100b" rounds to 0, which would mean no limit at all, so it is reported as an
	// error. An explicit 0 passes, since size is then 0 too.
	if (size && !bwlimit)
		return opt_fail("--bwlimit value is too small: %s\n",
		    bwlimit_arg);
	return 1;
}

static int
set_size_limit(int64_t *limit, char **arg, const char *option)
{
	*limit = parse_size_arg(arg, 'b');
	if (*limit < 0)
		return opt_fail("--%s value is invalid: %s\n", option, *arg);
	return 1;
}

static void
set_archive(void)
{
	if (!recurse) // an explicit -r (2) survives
		recurse = 1;
	// Plain assignments, made when -a is met, so order on the command line counts: "-a --no-perms"
	// drops permissions, while "--no-perms -a" keeps them.
	preserve_links = preserve_perms = preserve_times = 1;
	preserve_gid = preserve_uid = 1;
	preserve_devices = preserve_specials = 1;
}

// -F once reads each directory's .dulvo-filter; twice also hides them.
static void
add_filter_shorthand(void)
{
	// The count is raised first, so each rule is added once; a third -F adds nothing.
	switch (++F_option_cnt) {
	case 1:
		parse_filter_str(&filter_list, ": /.dulvo-filter",
		    rule_template(0), 0);
		break;
	case 2:
		parse_filter_str(&filter_list, "- .dulvo-filter",
		    rule_template(0), 0);
		break;
	}
}

// Acts on one option the parser reported that takes an argument.  Returns
// 0 (message in err_buf) to end the parse.
static int
handle_string_option(int opt, char *arg)
{
	// arg is heap memory that now belongs to this function. Cases that break are finished with it
	// and reach the free at the end; cases that return have freed it or passed it to a function
	// that keeps or frees it. A new case must follow one of the two ways.
	switch (opt) {
	case OPT_INFO:
		parse_output_words(info_words, info_levels, arg,
		    OUT_PRIO_EXPLICIT);
		break;
	case OPT_DEBUG:
		parse_output_words(debug_words, debug_levels, arg,
		    OUT_PRIO_EXPLICIT);
		break;
	case OPT_CHMOD:
		// A nullptr means a syntax error and leaves chmod_modes as it was. On success the clauses
		// are appended, so several --chmod options act in the order given.
		if (!parse_chmod(arg, &chmod_modes)) {
			opt_fail("Invalid argument passed to --chmod (%s)\n",
			    arg);
			free(arg);
			return 0;
		}
		break;
	case OPT_FILTER:
		parse_filter_str(&filter_list, arg, rule_template(0), 0);
		break;
	case OPT_EXCLUDE:
		parse_filter_str(&filter_list, arg, rule_template(0),
		    PARSE_OLD_PREFIXES);
		break;
	case OPT_INCLUDE:
		parse_filter_str(&filter_list, arg, rule_template(RULE_INCLUDE),
		    PARSE_OLD_PREFIXES);
		break;
	case OPT_EXCLUDE_FROM:
	case OPT_INCLUDE_FROM:
		return read_rule_file(arg, opt == OPT_INCLUDE_FROM);
	case OPT_COMPARE_DEST:
		return add_basis_dir(&compare_dest, "--compare-dest", arg);
	case OPT_COPY_DEST:
		return add_basis_dir(&copy_dest, "--copy-dest", arg);
	case OPT_LINK_DEST:
		return add_basis_dir(&link_dest, "--link-dest", arg);
	case OPT_USERMAP:
		return set_usermap(arg);
	case OPT_GROUPMAP:
		return set_groupmap(arg);
	case OPT_CHOWN:
		return set_chown(arg);
	case OPT_REMOTE_OPTION:
		if (*arg != '-') {
			opt_fail("Remote option must start with a dash: %s\n",
			    arg);
			free(arg);
			return 0;
		}
		add_remote_option(arg);
		return 1;
	}
	free(arg);
	return 1;
}

// next goes on to the following option, fail ends the parse with a message in err_buf, restart
// reads the same vector from the beginning, and daemon reads it again with the daemon table.
enum class loop_result : uint8_t { next, fail, restart, daemon };

// Acts on one option the parser reported.
static loop_result
handle_option(int opt)
{
	using enum loop_result;
	// Codes fall into four groups: those acted on in this switch, refusal codes from
	// OPT_REFUSED_BASE up, negative popt errors, and finally codes whose option carries an
	// argument. The switch must therefore handle every code without an argument, or it would end
	// in the "no argument" error at the bottom.
	switch (opt) {
	case OPT_HELP:
		usage(TO_INFO);
		exit_cleanup(0);
	case OPT_VERSION:
		print_dulvo_version(TO_INFO);
		exit_cleanup(0);
	case OPT_SERVER:
		// Drops a character set taken from the environment. As this happens at each --server, an
		// --iconv has to come after it to have an effect.
		drop_string(&iconv_opt);
		// Options before --server were read as a client's, and -z and --append count differently
		// on a server, so the first --server starts the parse over. In the second pass am_server
		// is already 1 and the parse simply continues, which keeps this from looping.
		if (!am_server) {
			am_server = 1;
			return restart;
		}
		return next;
	case OPT_SENDER:
		// --sender is accepted only once --server has been seen, so on the command line it must
		// stand after it.
		if (!am_server) {
			usage(TO_ERROR);
			exit_cleanup(RERR_SYNTAX);
		}
		am_sender = 1;
		return next;
	case OPT_DAEMON:
		// am_daemon is already set when a daemon reads the options of a client, and such a client
		// may not switch to the daemon table.
		if (am_daemon) {
			opt_fail("Attempt to hack dulvo thwarted!\n");
			return fail;
		}
		return daemon;
	case OPT_ARCHIVE:
		// set_archive writes the variables without passing through the single options, so their
		// refusal has to be checked here.
		if (refused_archive_part) {
			create_refuse_error(refused_archive_part);
			return fail;
		}
		set_archive();
		return next;
	case OPT_DEVICES_SPECIALS:
		preserve_devices = preserve_specials = 1;
		return next;
	case OPT_NO_D:
		preserve_devices = preserve_specials = 0;
		return next;
	case OPT_HUMAN_READABLE:
		human_readable++;
		return next;
	case OPT_HARD_LINKS:
		preserve_hard_links++;
		return next;
	case OPT_ITEMIZE:
		itemize_changes++;
		return next;
	case OPT_VERBOSE:
		verbose++;
		return next;
	case OPT_FUZZY:
		fuzzy_basis++;
		return next;
	case OPT_QUIET:
		quiet++;
		return next;
	case OPT_ONE_FILE_SYSTEM:
		one_file_system++;
		return next;
	case OPT_COMPRESS:
		// This build has one stream, the deflated one that -zz
		// names, and a client's -z (once or more) asks for it.  A
		// server counts the letter, so that a peer asking for the
		// old format with a lone z is refused, not misunderstood.
		if (am_server)
			do_compression++;
		else
			do_compression = 2;
		return next;
	case OPT_FILTER_SHORTHAND:
		add_filter_shorthand();
		return next;
	case OPT_PARTIAL_PROGRESS:
		// -P sets both variables directly, so a refusal of either --partial or --progress applies
		// to it; when both are refused, --partial is the one named.
		if (refused_partial || refused_progress) {
			create_refuse_error(refused_partial ? refused_partial
			    : refused_progress);
			return fail;
		}
		do_progress = keep_partial = 1;
		return next;
	case OPT_ACLS:
		preserve_acls = preserve_perms = 1;
		return next;
	case OPT_XATTRS:
		opt_fail("extended attributes are not supported on this %s\n",
		    am_server ? "server" : "client");
		return fail;
	case OPT_MODIFY_WINDOW:
		// popt has already stored the number in modify_window; this records just that it was
		// given.
		modify_window_set = 1;
		return next;
	case OPT_NO_ICONV:
		drop_string(&iconv_opt);
		return next;
	case OPT_ONLY_WRITE_BATCH:
		// popt has already put the file name into batch_name, which the three batch options share;
		// the code only has to record which of them was used.
		write_batch = -1;
		return next;
	case OPT_WRITE_BATCH:
		write_batch = 1;
		return next;
	case OPT_READ_BATCH:
		read_batch = 1;
		return next;
	case OPT_MAX_SIZE:
		return set_size_limit(&max_size, &max_size_arg, "max-size")
		    ? next : fail;
	case OPT_MIN_SIZE:
		return set_size_limit(&min_size, &min_size_arg, "min-size")
		    ? next : fail;
	case OPT_BWLIMIT:
		return set_bwlimit() ? next : fail;
	case OPT_APPEND:
		// A server counts: "--append" twice means verify.
		if (am_server)
			append_mode++;
		else
			append_mode = 1;
		return next;
	}
	// A refused option that takes an argument also arrives here, and must be turned away before
	// its argument is fetched and acted on.
	if (opt >= OPT_REFUSED_BASE) {
		create_refuse_error(opt);
		return fail;
	}
	if (opt < 0) {
		// NOALIAS makes popt name the option as it was typed, and not what an alias expanded it
		// to.
		opt_fail("%s%s: %s\n", am_server ? "on remote machine: " : "",
		    poptBadOption(pc, POPT_BADOPTION_NOALIAS),
		    poptStrerror(opt));
		return fail;
	}
	// poptGetOptArg hands over a string that the caller must free; handle_string_option takes it
	// from here.
	char *arg = poptGetOptArg(pc);
	if (!arg) {
		opt_fail("%s%s: %s\n", am_server ? "on remote machine: " : "",
		    poptBadOption(pc, POPT_BADOPTION_NOALIAS),
		    poptStrerror(POPT_ERROR_NOARG));
		return fail;
	}
	return handle_string_option(opt, arg) ? next : fail;
}

// ---- daemon parsing ------------------------------------------------------

[[noreturn]] static void
daemon_syntax_exit(void)
{
	fatal(RERR_SYNTAX, "(Type \"dulvo --daemon --help\" for assistance "
	    "with daemon mode.)\n");
}

static void
add_dparam(char *arg)
{
	// Needs room for the new entry and the nullptr after it: with 4 slots, the third entry still
	// fits and the fourth makes the array grow.
	if (dparam_cnt + 1 >= dparam_alloc) {
		dparam_alloc += 4;
		char **p = static_cast<char **>(realloc(dparam_list,
		    dparam_alloc * sizeof *p));
		if (!p)
			out_of_memory("parse_arguments");
		dparam_list = p;
	}
	dparam_list[dparam_cnt++] = arg;
	dparam_list[dparam_cnt] = nullptr;
}

// Parses the whole vector again over the daemon table.
static int
parse_daemon_arguments(int argc, const char **argv, int *argc_p,
    const char ***argv_p)
{
	// Undoes what the client pass may have left behind: a character set from the environment or an
	// earlier option, and a request for protected arguments.
	drop_string(&iconv_opt);
	protect_args = 0;
	new_context(argc, argv, long_daemon_options);
	int opt;
	while ((opt = poptGetNextOpt(pc)) != -1) {
		char *arg;
		switch (opt) {
		case OPT_HELP:
			daemon_usage(TO_INFO);
			exit_cleanup(0);
		case OPT_VERBOSE:
			verbose++;
			break;
		case OPT_DPARAM:
			arg = poptGetOptArg(pc);
			// popt cannot check the form of the argument, so the "=" between name and value is
			// required here.
			if (!arg || !strchr(arg, '=')) {
				rprintf(LOG_ERROR, "--dparam value is missing "
				    "an '=': %s\n", arg ? arg : "");
				daemon_syntax_exit();
			}
			add_dparam(arg);
			break;
		// Entries with the value 0 are stored without being reported, so what arrives here is a
		// popt error, such as an unknown option. It ends the process at once instead of going back
		// through err_buf.
		default:
			rprintf(LOG_ERROR, "dulvo: %s: %s (in daemon mode)\n",
			    poptBadOption(pc, POPT_BADOPTION_NOALIAS),
			    poptStrerror(opt));
			daemon_syntax_exit();
		}
	}
	// The names themselves are checked against the daemon's parameters
	// by the daemon's start-up (set_dparams in checking mode).
	if (tmpdir && strlen(tmpdir) >= MAXPATHLEN - 10)
		return opt_fail("the --temp-dir path is WAY too long.\n");
	// Options such as --config lead to this table on their own; popt sets daemon_opt only when
	// --daemon itself is present.
	if (!daemon_opt) {
		rprintf(LOG_ERROR, "Daemon option(s) used without --daemon.\n");
		daemon_syntax_exit();
	}
	const char **rest = poptGetArgs(pc);
	*argv_p = rest ? rest : no_args;
	*argc_p = count_args(*argv_p);
	am_starting_up = 0;
	// The flag has done its work as proof of --daemon; from here on am_daemon carries the meaning.
	daemon_opt = 0;
	am_daemon = 1;
	return 1;
}

// ---- after the option loop -----------------------------------------------

static char default_backup_suffix[] = "~";
// Arrays and not literals, because the option variables are of type char *. They are not heap
// memory, so a variable that may point to one of them must not go to free or drop_string.
static char empty_text[] = "";
static char itemize_format[] = "%i %n%L";
static char name_format[] = "%n%L";

// Resolves compression: level, refusal, and the old format this build
// lacks, which only --old-compress (or a server's lone z) still names.
static int
settle_compression(void)
{
	// A level alone is enough to ask for compression: --compress-level=6 gives 2 on a client and 1
	// on a server. Level 0 switches compression off even after -z.
	if (do_compression || def_compress_level != -42) {
		if (def_compress_level == -42)
			def_compress_level = -1; // the library's default
		else if (def_compress_level < -1 || def_compress_level > 9) {
			return opt_fail("--compress-level value is invalid: "
			    "%d\n", def_compress_level);
		} else if (def_compress_level == 0)
			do_compression = 0;
		else if (!do_compression)
			do_compression = am_server ? 1 : 2;
	}
	// Checked after the level has been settled, so -z together with level 0 is not refused.
	if (do_compression && refused_compress) {
		create_refuse_error(refused_compress);
		return 0;
	}
	if (do_compression == 1) {
		opt_fail("This dulvo lacks old-style --compress due to its "
		    "external zlib.  Try -zz.\n");
		if (am_server)
			return 0;
		// One line per call: the terminal writer escapes an inner
		// newline.
		rprintf(LOG_ERROR, "%s", err_buf);
		rprintf(LOG_ERROR, "Continuing without compression.\n");
		rprintf(LOG_ERROR, "\n");
		// A client goes on after this warning, so the text must not be left to look like the
		// reason for a later failure.
		err_buf[0] = '\0';
		do_compression = 0;
	}
	return 1;
}

// A time-out counts seconds of silence; a negative count would end the
// run at its first wait.  Applies --timeout to the I/O engine.
static int
settle_timeouts(void)
{
	// Both values are checked before set_io_timeout is called, so a failing parse leaves the I/O
	// engine untouched.
	if (io_timeout < 0)
		return opt_fail("--timeout value is invalid: %d\n", io_timeout);
	if (connect_timeout < 0) {
		return opt_fail("--contimeout value is invalid: %d\n",
		    connect_timeout);
	}
	set_io_timeout(io_timeout);
	return 1;
}

static int
settle_outbuf(void)
{
	if (!outbuf_mode || am_server)
		return 1;
	// Text already waiting in the buffer is written out before the buffering mode changes
	// underneath it.
	fflush(stdout);
	switch (toupper((unsigned char)*outbuf_mode)) {
	case 'N':
	case 'U':
		setvbuf(stdout, nullptr, _IONBF, 0);
		return 1;
	case 'L':
		setvbuf(stdout, nullptr, _IOLBF, 0);
		return 1;
	case 'B':
	case 'F':
		// With a null buffer and size 0 the C library chooses the buffer itself. Only the first
		// letter of the argument is looked at, in either case, so "block" and "B" are the same.
		setvbuf(stdout, nullptr, _IOFBF, 0);
		return 1;
	}
	return opt_fail("Invalid --outbuf setting -- specify N, L, or B.\n");
}

static int
settle_batch(void)
{
	if (write_batch && read_batch) {
		return opt_fail("--write-batch and --read-batch can not be "
		    "used together\n");
	}
	if (write_batch > 0 || read_batch) {
		if (am_server) {
			rprintf(LOG_INFO,
			    "ignoring --%s-batch option sent to server\n",
			    write_batch ? "write" : "read");
			// A server neither writes nor reads batch files.
			write_batch = read_batch = 0;
			drop_string(&batch_name);
		} else if (dry_run)
			write_batch = 0;
	} else if (write_batch < 0 && dry_run)
		write_batch = 0;
	// Comes after a server has reset read_batch, so an ignored batch option cannot cause one of
	// these conflicts.
	if (read_batch && files_from) {
		return opt_fail(
		    "--read-batch cannot be used with --files-from\n");
	}
	if (read_batch && remove_source_files) {
		return opt_fail("--read-batch cannot be used with "
		    "--remove-%s-files\n",
		    remove_source_files == 1 ? "source" : "sent");
	}
	if (batch_name && strlen(batch_name) > 256) {
		return opt_fail("the batch-file name must be %d characters or "
		    "less.\n", 256);
	}
	return 1;
}

// Picks the deletion timing, honouring a module's refusals.
static int
settle_delete(void)
{
	// delete_during is 2 for --delete-delay, so it is first reduced to 0 or 1. --delete-delay
	// alone then adds up to 1 and passes, while any two timings add up to 2.
	if (delete_before + !!delete_during + delete_after > 1) {
		return opt_fail(
		    "You may not combine multiple --delete-WHEN options.\n");
	}
	if (delete_before || delete_during || delete_after)
		delete_mode = 1;
	else if (delete_mode || delete_excluded) {
		// A plain --delete leaves the timing open. If the module refuses one of "before" and
		// "during", the other is chosen; if it refuses both, the request fails. With neither
		// refused both variables stay 0 and the timing remains undecided.
		if (refused_delete_before) {
			if (refused_delete_during) {
				create_refuse_error(refused_delete_before);
				return 0;
			}
			delete_during = 1;
		} else if (refused_delete_during)
			delete_before = 1;
		delete_mode = 1;
	}
	// Depends on the final xfer_dirs, so finish_options must have resolved -1 and the effect of
	// --recursive before calling this function.
	if (delete_mode && !xfer_dirs) {
		return opt_fail("--delete does not work without --recursive "
		    "(-r) or --dirs (-d).\n");
	}
	if (missing_args == 3) // both --delete- and --ignore-missing-args
		missing_args = 2;
	// Removing missing arguments at the destination is also a deletion, so a refusal of --delete
	// covers it; merely ignoring them (1) is allowed.
	if (refused_delete && (delete_mode || missing_args == 2)) {
		create_refuse_error(refused_delete);
		return 0;
	}
	if (remove_source_files) {
		// Removing sent files is a deletion the module may refuse.
		if (refused_delete && am_sender) {
			create_refuse_error(refused_delete);
			return 0;
		}
		need_messages_from_generator = 1;
	}
	return 1;
}

// Jails a path the client gave to the module, replacing *strp.
static void
sanitize_option_path(char **strp, const char *rootdir, int flags)
{
	// The old string is freed, so *strp must be heap memory and still point to its start.
	// settle_backups may move backup_dir forward or clear it, which is why the sanitizing comes
	// first.
	char *clean = sanitize_path(nullptr, *strp, rootdir, 0, flags);
	free(*strp);
	*strp = clean;
}

static int
settle_backups(void)
{
	// In a separate directory backups can keep their names, so the default suffix is empty there;
	// beside the originals it is "~".
	if (!backup_suffix)
		backup_suffix = backup_dir ? empty_text : default_backup_suffix;
	backup_suffix_len = int(strlen(backup_suffix));
	if (strchr(backup_suffix, '/')) {
		return opt_fail("--suffix cannot contain slashes: %s\n",
		    backup_suffix);
	}
	if (backup_dir) {
		// Strips leading "./" parts, so "././old" becomes "old" and "." becomes empty. The pointer
		// itself moves, so backup_dir can no longer be freed after this.
		while (backup_dir[0] == '.' && backup_dir[1] == '/')
			backup_dir += 2;
		if (backup_dir[0] == '.' && backup_dir[1] == '\0')
			backup_dir++;
		size_t len = strlen(backup_dir);
		// The limit is 1024 - 128 = 896 characters. Even with the slash added below, at least 127
		// bytes of the buffer remain for a file name behind the prefix.
		if (len > sizeof backup_dir_buf - 128)
			return opt_fail(
			    "the --backup-dir path is WAY too long.\n");
		memcpy(backup_dir_buf, backup_dir, len + 1);
		if (len == 0) {
			// Backups go into the destination directory itself.
			backup_dir_len = -1;
			backup_dir = nullptr;
		} else {
			// File names are later joined directly to this prefix, so it must end in exactly one
			// added slash if it has none; the length counts that slash.
			if (backup_dir_buf[len - 1] != '/') {
				backup_dir_buf[len++] = '/';
				backup_dir_buf[len] = '\0';
			}
			backup_dir_len = int(len);
			backup_dir_remainder =
			    unsigned(sizeof backup_dir_buf - len);
		}
	}
	if (backup_dir)
		return 1;
	// Without a directory or a suffix a backup would have the name of the file it is meant to
	// preserve. A sending server is let through.
	if (!*backup_suffix && !(am_server && am_sender)) {
		return opt_fail("--suffix cannot be empty %s\n",
		    backup_dir_len < 0
			? "when --backup-dir is the same as the dest dir"
			: "without a --backup-dir");
	}
	if (make_backups && delete_mode && !delete_excluded && !am_server) {
		// Keep --delete from removing the backups themselves.
		size_t len = strlen(backup_suffix) + 4;
		// "P *" takes three bytes and the terminator one, hence the 4 added above. For the suffix
		// "~" the rule reads "P *~".
		char *rule = static_cast<char *>(malloc(len));
		if (!rule)
			out_of_memory("parse_arguments");
		snprintf(rule, len, "P *%s", backup_suffix);
		parse_filter_str(&filter_list, rule, rule_template(0), 0);
		free(rule);
	}
	return 1;
}

static void
settle_formats(void)
{
	// stdout_format_has_i is 2 for an 'I' on a server. For an 'i' the "| 1" makes it non-zero even
	// without -i, while -ii still shows: 2 | 1 is 3. Without a format of its own, -i brings the
	// itemizing one.
	if (stdout_format) {
		if (am_server && log_format_has(stdout_format, 'I'))
			stdout_format_has_i = 2;
		else if (log_format_has(stdout_format, 'i'))
			stdout_format_has_i = itemize_changes | 1;
		if (!log_format_has(stdout_format, 'b')
		    && !log_format_has(stdout_format, 'c')
		    && !log_format_has(stdout_format, 'C'))
			log_before_transfer = !am_server;
	} else if (itemize_changes) {
		stdout_format = itemize_format;
		stdout_format_has_i = itemize_changes;
		log_before_transfer = !am_server;
	}
	if (do_progress && !am_server) {
		// Progress needs file names to go with it, so the name output is raised when it is off and
		// no line is logged ahead of the transfer.
		if (!log_before_transfer && INFO_EQ(NAME, 0)) {
			parse_output_words(info_words, info_levels, "name",
			    OUT_PRIO_VERBOSE);
		}
		parse_output_words(info_words, info_levels, "flist2,progress",
		    OUT_PRIO_VERBOSE);
	}
}

static void
settle_name_format_and_log(void)
{
	// Must follow settle_formats, which can raise the name level for --progress and may already
	// have supplied a format; this one is for runs that would print names but have none.
	if (INFO_GTE(NAME, 1) && !stdout_format) {
		stdout_format = name_format;
		log_before_transfer = !am_server;
	}
	if (stdout_format_has_i
	    || (stdout_format && log_format_has(stdout_format, 'o')))
		stdout_format_has_o_or_i = 1;
	// A client's log file falls back to the itemizing format. That format contains %i, so both
	// flags can be set without searching it. A daemon's log format is left alone here.
	if (logfile_name && !am_daemon) {
		if (!logfile_format) {
			logfile_format = itemize_format;
			logfile_format_has_i = logfile_format_has_o_or_i = 1;
		} else {
			if (log_format_has(logfile_format, 'i'))
				logfile_format_has_i = 1;
			if (logfile_format_has_i
			    || log_format_has(logfile_format, 'o'))
				logfile_format_has_o_or_i = 1;
		}
		log_init(0);
	} else if (!am_daemon)
		logfile_format = nullptr;
}

static int
settle_partial(void)
{
	if (sparse_files && inplace)
		return opt_fail("--sparse cannot be used with --inplace\n");
	// Appending writes into the existing file, so it implies --inplace and a module's refusal of
	// --inplace applies to it. Setting inplace here also sends --append through the
	// partial-directory checks below.
	if (append_mode) {
		if (whole_file > 0) {
			return opt_fail(
			    "--append cannot be used with --whole-file\n");
		}
		if (refused_inplace) {
			create_refuse_error(refused_inplace);
			return 0;
		}
		inplace = 1;
	}
	// Delayed updates need a place to wait in. Setting it before the next test lets one check
	// catch both --partial-dir and --delay-updates, and delay_updates then selects the name for
	// the message.
	if (delay_updates && !partial_dir)
		partial_dir = tmp_partialdir;
	if (inplace) {
		if (partial_dir) {
			return opt_fail("--%s cannot be used with --%s\n",
			    append_mode ? "append" : "inplace",
			    delay_updates ? "delay-updates" : "partial-dir");
		}
		if (refused_partial) {
			create_refuse_error(refused_partial);
			return 0;
		}
		keep_partial = 0;
		return 1;
	}
	// The environment supplies a directory for --partial on a client if none was named. It is
	// copied because clean_fname edits the string, and the environment's own must not be altered.
	if (keep_partial && !partial_dir && !am_server) {
		const char *env = getenv("DULVO_PARTIAL_DIR");
		if (env && *env) {
			partial_dir = strdup(env); // cleaned in place below
			if (!partial_dir)
				out_of_memory("parse_arguments");
		}
	}
	if (partial_dir) {
		if (*partial_dir)
			clean_fname(partial_dir, CFN_COLLAPSE_DOT_DOT_DIRS);
		// A path that collapses to "." means the destination directory itself, which counts as
		// having no separate directory. A module's refusal of --partial then applies.
		if (!*partial_dir || strcmp(partial_dir, ".") == 0)
			partial_dir = nullptr;
		if (!partial_dir && refused_partial) {
			create_refuse_error(refused_partial);
			return 0;
		}
		if (partial_dir)
			keep_partial = 1;
	}
	return 1;
}

static int
open_files_from(int argc)
{
	// The names come from the list, so at most a source and a destination may remain. One argument
	// alone is accepted from a server or daemon but is a usage error on a client.
	if (argc > 2 || (argc == 1 && !am_server && !am_daemon)) {
		usage(TO_ERROR);
		exit_cleanup(RERR_SYNTAX);
	}
	if (strcmp(files_from, "-") == 0) {
		filesfrom_fd = 0;
		if (am_server)
			filesfrom_host = empty_text; // names come from the peer
		return 1;
	}
	char *host = nullptr;
	int port = 0;
	// A non-null result means that the text named a host. The host string then belongs to this
	// function, which either frees it or keeps it in filesfrom_host.
	char *path = check_for_hostspec(files_from, &host, &port);
	if (path) {
		if (am_server) {
			free(host);
			return opt_fail("The --files-from sent to the server "
			    "cannot specify a host.\n");
		}
		files_from = path;
		filesfrom_host = host;
		if (strcmp(files_from, "-") == 0)
			return opt_fail(
			    "Invalid --files-from remote filename\n");
		return 1;
	}
	// The path is sanitized, then checked, then opened, so the rules are applied to the very name
	// that open receives.
	if (sanitize_paths)
		sanitize_option_path(&files_from, nullptr, 0);
	if (daemon_filter_list.head && daemon_refuses_name(files_from, 0))
		return reject_options();
	filesfrom_fd = open(files_from, O_RDONLY);
	if (filesfrom_fd < 0) {
		return opt_fail("failed to open files-from file %s: %s\n",
		    files_from, strerror(errno));
	}
	return 1;
}

// The checks and defaults that need the whole command line, in the order
// that makes later ones see the results of earlier ones.
static int
finish_options(int argc_given, int *argc_p, const char ***argv_p)
{
	if (protect_args < 0) {
		if (am_server)
			protect_args = 0;
		else {
			// A value that does not start with a non-zero number leaves protection off: both "0"
			// and "yes" do, since atoi gives 0 for them.
			const char *env = getenv("DULVO_PROTECT_ARGS");
			protect_args = env && *env && atoi(env) != 0;
		}
	}
	// argc_given counts the program name, so 2 means a single argument.
	if (human_readable > 1 && argc_given == 2 && !am_server) {
		// "-h" alone asks for help.
		usage(TO_INFO);
		exit_cleanup(0);
	}
	if (!settle_compression() || !settle_outbuf())
		return 0;
	if (msgs2stderr) {
		fflush(stderr);
		setvbuf(stderr, nullptr, _IOLBF, 0);
	}
	// Comes before the steps that add single output words or test a level, such as settle_formats,
	// so that they see the effect of -v.
	set_output_verbosity(verbose, OUT_PRIO_VERBOSE);
	if (do_stats) {
		parse_output_words(info_words, info_levels,
		    verbose > 1 ? "stats3" : "stats2", OUT_PRIO_VERBOSE);
	}
	// On a client "--iconv=-" switches conversion off. It thus counts as --no-iconv and falls
	// under the refusal of that option, which is useful to a module that insists on a character
	// set.
	if (iconv_opt && protect_args != 2) {
		if (!am_server && strcmp(iconv_opt, "-") == 0)
			drop_string(&iconv_opt);
		else
			need_unsorted_flist = 1;
		if (refused_no_iconv && !iconv_opt) {
			create_refuse_error(refused_no_iconv);
			return 0;
		}
	}
	// Has to wait for the end of the loop, when all basis directories are known. -yy with two of
	// them gives 3, and with none it falls back to 1.
	if (fuzzy_basis > 1)
		fuzzy_basis = basis_dir_cnt + 1;
	// The real arguments arrive later over the connection and are
	// parsed by a second call.
	if (am_server && protect_args == 1)
		return 1;

	const char **rest = poptGetArgs(pc);
	const char **argv = rest ? rest : no_args;
	int argc = count_args(argv);
	*argv_p = argv;
	*argc_p = argc;

	if (am_root < 0) {
		return opt_fail("--fake-super requires an dulvo with extended "
		    "attributes enabled\n");
	}
	// The unsigned conversion lets one test cover both ends, as a negative size turns into a huge
	// one: -1 is far above 131072.
	if (uint64_t(block_size) > 131072) {
		return opt_fail("--block-size=%lu is too large (max: %u)\n",
		    (unsigned long)block_size, 131072u);
	}
	if (!settle_batch())
		return 0;
	if (tmpdir && strlen(tmpdir) >= MAXPATHLEN - 10)
		return opt_fail("the --temp-dir path is WAY too long.\n");
	// INT32_MIN is the "not given" mark and must survive; any other negative count, such as -5,
	// becomes 0.
	if (max_delete < 0 && max_delete != INT32_MIN)
		max_delete = 0;
	// Each variable is 0 or 1 however often its option is repeated, so several --link-dest options
	// pass while a mixture adds up to 2.
	if (compare_dest + copy_dest + link_dest > 1) {
		return opt_fail("You may not mix --compare-dest, --copy-dest, "
		    "and --link-dest.\n");
	}
	// Has to come before the recursion and directory defaults are settled below, because it
	// changes both of their inputs.
	if (files_from) {
		if (recurse == 1) // implied by -a; an explicit -r stays
			recurse = 0;
		if (xfer_dirs < 0)
			xfer_dirs = 1;
	}
	// A lone path means that its contents are to be listed. The OR keeps the 2 of an explicit
	// --list-only, giving 3.
	if (argc < 2 && !read_batch && !am_server)
		list_only |= 1;
	if (xfer_dirs >= 4) {
		parse_filter_str(&filter_list, "- /*/*", rule_template(0), 0);
		recurse = xfer_dirs = 1;
	} else if (recurse)
		xfer_dirs = 1;
	else if (xfer_dirs < 0)
		xfer_dirs = list_only ? 1 : 0;
	if (relative_paths < 0)
		relative_paths = files_from ? 1 : 0;
	if (!relative_paths)
		implied_dirs = 0;
	if (!settle_delete())
		return 0;
	if (munge_symlinks && !am_daemon) {
		struct stat st;
		if (stat("/dulvod-munged", &st) == 0 && S_ISDIR(st.st_mode)) {
			fatal(RERR_UNSUPPORTED, "Symlink munging is unsafe "
			    "when a %s directory exists.\n", "/dulvod-munged");
		}
	}
	// Comes before the rule check, which must see the sanitized names, and before settle_backups,
	// which copies backup_dir into its buffer.
	if (sanitize_paths) {
		for (int i = argc - 1; i >= 0; i--) {
			argv[i] = sanitize_path(nullptr, argv[i], "", 0,
			    SP_KEEP_DOT_DIRS);
		}
		if (tmpdir)
			sanitize_option_path(&tmpdir, "", SP_KEEP_DOT_DIRS);
		if (backup_dir)
			sanitize_option_path(&backup_dir, "", SP_KEEP_DOT_DIRS);
	}
	// These directories are put to the daemon's rules as directories, and only on the receiving
	// side.
	if (daemon_filter_list.head && !am_sender) {
		if (tmpdir && daemon_refuses_name(tmpdir, 1))
			return reject_options();
		if (backup_dir && daemon_refuses_name(backup_dir, 1))
			return reject_options();
	}
	if (!settle_backups())
		return 0;
	// Bit 1 stands for times in general and bit 2 for those of directories: -t gives 3, and -t
	// with -O gives 1.
	if (preserve_times) {
		preserve_times = 1;
		if (!omit_dir_times)
			preserve_times |= 2;
	}
	if (make_backups && !backup_dir) {
		// Backups in the destination: directory times are not kept.
		omit_dir_times = 0;
		preserve_times &= ~2;
	}
	settle_formats();
	if (dry_run)
		do_xfers = 0;
	if (!settle_timeouts())
		return 0;
	settle_name_format_and_log();
	// The daemon's limit is a ceiling. With 100 set there, a client's 500 or no limit becomes 100,
	// while a client's 50 stays.
	if (daemon_bwlimit && (!bwlimit || bwlimit > daemon_bwlimit))
		bwlimit = daemon_bwlimit;
	if (bwlimit) {
		// One eighth of the limit in bytes: 100 gives 12800. Limits below 4 would give less than
		// 512, so they are raised to that floor.
		bwlimit_writemax = size_t(bwlimit) * 128;
		if (bwlimit_writemax < 512)
			bwlimit_writemax = 512;
	}
	if (!settle_partial())
		return 0;
	if (files_from && !open_files_from(argc))
		return 0;
	am_starting_up = 0;
	return 1;
}

int
parse_arguments(int *argc_p, const char ***argv_p)
{
	// Returns 1 on success and 0 with a message in err_buf. On success *argc_p and *argv_p
	// normally describe the arguments left after the options, without the program name, in memory
	// owned by the popt context. A server told to expect protected arguments returns 1 with both
	// unchanged.
	int argc = *argc_p;
	const char **argv = *argv_p;

	init_option_tables();
	// A daemon parsing a client's options refuses what it always
	// refuses and what the module refuses; --iconv only where the
	// module has a character set to convert to.
	if (am_daemon) {
		set_refuse_options("log-file*");
		if (!module_charset)
			set_refuse_options("iconv");
		if (module_refuse_options && *module_refuse_options)
			set_refuse_options(module_refuse_options);
	}
	// Read before the options, so the environment is just a default that --iconv replaces and
	// --no-iconv removes.
	if (!am_daemon && protect_args <= 0) {
		const char *env = getenv("DULVO_ICONV");
		if (env && *env) {
			free(iconv_opt);
			iconv_opt = strdup(env);
			if (!iconv_opt)
				out_of_memory("parse_arguments");
		}
	}
	new_context(argc, argv, long_options);
	// Loads the popt aliases configured on this machine. A server skips them, so that it reads the
	// options exactly as the peer sent them.
	if (!am_server)
		poptReadDefaultConfig(pc, 0);

	int opt;
	while ((opt = poptGetNextOpt(pc)) != -1) {
		switch (handle_option(opt)) {
		case loop_result::next:
			break;
		case loop_result::fail:
			return 0;
		case loop_result::restart:
			// Read everything again, now as a server.
			new_context(argc, argv, long_options);
			break;
		case loop_result::daemon:
			// Hands over the untouched vector, because options already read with the client table
			// must be read again with the meaning they have in the daemon table.
			return parse_daemon_arguments(argc, argv, argc_p,
			    argv_p);
		}
	}
	return finish_options(argc, argc_p, argv_p);
}
