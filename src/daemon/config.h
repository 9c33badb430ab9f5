// The daemon's configuration file ("dulvod.conf"): global parameters, then
// one section per module.  The syntax reader (config_syntax.cc) hands
// section names and "name = value" lines to a pair of handlers; the
// parameter table and the loaded values (config.cc) are read by the rest of
// the daemon only through the lp_ accessors below.  Nothing writes the
// values after lp_load.
//
// Syntax: a line is empty, a comment ("#" or ";" first), a section header
// "[name]", a directive "&include PATH" or "&merge PATH", or "label = value".
// Labels compare ignoring case and all whitespace.  A value ending in a
// backslash continues on the next line.  "&include" reads a file (or the
// sorted "*.conf" files of a directory) with the global values saved and
// restored around it; "&merge" reads a file (or the "*.inc" files) as if
// it stood in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <string>

// ---- the syntax reader -------------------------------------------------------

// A section handler gets the section's name ("]push", "]pop" and "]reset"
// for the saves of an include); a parameter handler gets a label and its
// value.  Each returns false to reject the file.
using pm_section_fn = bool (*)(const char *name);
using pm_param_fn = bool (*)(const char *label, const char *value);

// Reads the file fname.  Returns 1 when the whole file was read, 2 when
// sfunc is null and a section header stopped the reading, 0 when the file
// was rejected (reason logged).  Nested includes are limited to
// PM_INCLUDE_DEPTH_MAX levels.
constexpr int PM_INCLUDE_DEPTH_MAX = 16;
[[nodiscard]] int pm_process(const char *fname, pm_section_fn sfunc,
    pm_param_fn pfunc);

// ---- the parameter table -----------------------------------------------------

enum class parm_kind : uint8_t {
	PARM_BOOL,
	PARM_BOOL_INVERTED, // stored inverted
	PARM_CHAR,          // first character
	PARM_INTEGER,       // decimal
	PARM_OCTAL,
	PARM_PATH,          // a string with trailing slashes removed
	PARM_STRING,
	PARM_ENUM,          // a name of a list, or a positive number
};
enum class parm_class : uint8_t { PARM_GLOBAL, PARM_MODULE };

// One row of the table, for readers of the table (tests, documentation):
// the label, its kind and class, and its default as text (nullptr: none)
// or as a number.
struct daemon_param_info {
	const char *label;
	enum parm_kind kind;
	enum parm_class cls;
	const char *def_text;
	int def_num;
};
// The number of parameters, and the row at position i of the table
// (nullptr past its end).
size_t daemon_param_count(void);
const struct daemon_param_info *daemon_param_at(size_t i);

// ---- loading -----------------------------------------------------------------

// Resets every value to its default, forgets all modules and reads fname;
// with globals_only the reading stops at the first section header.
// Returns true on success; on failure (reason logged) the values are the
// defaults again and there are no modules.
[[nodiscard]] bool lp_load(const char *fname, bool globals_only);
// Applies the --dparam entries of dparam_list as global-section lines, or
// with checking only checks that each names a parameter ("Unknown
// parameter" printed as an error for the first that does not).  Returns
// false for a failed check.
[[nodiscard]] bool set_dparams(bool checking);

int lp_num_modules(void);
// The index of the module named exactly name, searched from the last, or -1.
int lp_number(const char *name);

// Expands %NAME% references (environment variables; "%%" is one "%").
// A result more than 2048 bytes longer than text ends the program with
// code 22.
std::string expand_vars(std::string_view text);

// ---- accessors ---------------------------------------------------------------
// String accessors return the expanded value, "" when unset; a module
// accessor given -1 or an unknown index reads the global section's default
// for modules.  Numbers are returned as stored.

std::string lp_bind_address(void);
int lp_listen_backlog(void);
std::string lp_motd_file(void);
std::string lp_pid_file(void);
int lp_dulvo_port(void);
std::string lp_socket_options(void);

std::string lp_auth_users(int module);
std::string lp_charset(int module);
std::string lp_comment(int module);
std::string lp_dont_compress(int module);
std::string lp_exclude_from(int module);
std::string lp_exclude(int module);
int lp_fake_super(int module);
std::string lp_filter(int module);
int lp_forward_lookup(int module);
std::string lp_gid(int module);
std::string lp_hosts_allow(int module);
std::string lp_hosts_deny(int module);
int lp_ignore_errors(int module);
int lp_ignore_nonreadable(int module);
std::string lp_include_from(int module);
std::string lp_include(int module);
std::string lp_incoming_chmod(int module);
int lp_list(int module);
std::string lp_lock_file(int module);
std::string lp_log_file(int module);
std::string lp_log_format(int module);
int lp_max_connections(int module);
int lp_max_verbosity(int module);
int lp_munge_symlinks(int module);
std::string lp_name(int module);
int lp_numeric_ids(int module);
std::string lp_outgoing_chmod(int module);
std::string lp_path(int module);
std::string lp_postxfer_exec(int module);
std::string lp_prexfer_exec(int module);
int lp_read_only(int module);
std::string lp_refuse_options(int module);
int lp_reverse_lookup(int module);
std::string lp_secrets_file(int module);
int lp_strict_modes(int module);
int lp_syslog_facility(int module);
std::string lp_temp_dir(int module);
int lp_timeout(int module);
int lp_transfer_logging(int module);
std::string lp_uid(int module);
int lp_use_chroot(int module);
int lp_write_only(int module);
