// The command line and a daemon's arguments parsed into the option
// variables (opts/options.h) with popt, the refusals of a daemon module,
// the server's argument vector and the help and version screens.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- remote arguments (defined with the client start-up, startup/main.cc)

extern int daemon_over_rsh; // 0 none, -1 TCP daemon, 1 daemon over a shell
// Parses a host spec: host:path (port_ptr null) or the URL grammar
// host[:port]/path.  Returns a new string (user part with its @, then the
// host without IPv6 brackets) with *path_start_ptr at the path, or nullptr
// when str is no host spec.
char *parse_hostspec(char *str, char **path_start_ptr, int *port_ptr);
// Returns the path part of a remote argument (host and port through the
// pointers), or nullptr for a local argument.
char *check_for_hostspec(char *s, char **host_ptr, int *port_ptr);

// ---- parsing ---------------------------------------------------------------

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
// Appends the server's option words to args from *ac_p on and updates it.
void server_options(char **args, int *ac_p);
// Output stream codes for the screens: informational or error.
enum screen_to : uint8_t { TO_INFO = 0, TO_ERROR = 1 };
void usage(enum screen_to f);
void daemon_usage(enum screen_to f);
void print_dulvo_version(enum screen_to f);
