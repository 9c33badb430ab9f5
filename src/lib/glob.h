// Wildcard expansion of path arguments (glob.cc), and the argument lists
// a server reads from its peer, whose paths it expands.
#pragma once

#include <cstddef>

// Appends the expansions of one path argument to the caller's growable
// argv (*argc_p used of *maxargs_p slots, realloc-owned; both updated).
// The argument is jailed with sanitize_path under --sanitize-paths, else
// cleaned (dot dirs and a trailing slash kept, "x/.." collapsed); each
// component with "*", "?" or "[" is matched against the entries of the
// directory built so far ("." and ".." never match).  Matches through a
// wildcard or with components after them must exist (as directories when
// more follows) and pass the daemon's rules.  Without any match the
// cleaned argument itself is appended.  A free slot always follows the
// last argument.  A null arg frees the expansion buffers.
void glob_expand(const char *arg, char ***argv_p, size_t *argc_p,
    size_t *maxargs_p);

// As glob_expand for a daemon module's argument: a leading module name
// component is dropped; with protected arguments arg is one pattern,
// otherwise several paths separated by " MODULE/", each expanded in turn.
// An empty arg adds nothing.
void glob_expand_module(const char *module, const char *arg, char ***argv_p,
    size_t *argc_p, size_t *maxargs_p);

// Reads an argument list, one argument a line (NUL-terminated with
// rl_nulls), up to an empty line, into a new null-terminated vector
// (*argv_p, *argc_p).  With mod_name (a daemon module) and no protected
// arguments the vector starts with "dulvod".  Arguments after the first
// "." are paths, each glob-expanded (glob_expand); with request_p they are
// also joined, as sent, by spaces into *request_p (nullptr when there are
// none) while it is shorter than 1024.
void read_args(int f_in, const char *mod_name, char *buf, size_t bufsiz,
    int rl_nulls, char ***argv_p, int *argc_p, char **request_p);
