// Permission-change rules: the symbolic or octal clauses of --chmod and of
// a daemon module's "incoming chmod" / "outgoing chmod", compiled into a
// list of AND/OR masks that are applied to the modes of transferred files.
//
// Syntax: clauses separated by ","; each is [D|F][ugoa...](+|-|=)[rwxXst...]
// or [D|F] and an octal number up to 7777.  "D" limits a clause to
// directories, "F" to everything else.
#pragma once

#include <cstdint>
#include <sys/types.h>

// The umask found at start-up (set in startup/main.cc); also the
// permissions new items get when they are not preserved.
extern mode_t orig_umask;

constexpr uint8_t CHMOD_X_KEEP = 1;     // the clause used "X"
constexpr uint8_t CHMOD_DIRS_ONLY = 2;  // "D"
constexpr uint8_t CHMOD_FILES_ONLY = 4; // "F"

// One compiled clause.
struct chmod_mode {
	struct chmod_mode *next;
	uint16_t mode_and; // permission bits kept
	uint16_t mode_or;  // permission bits then set
	uint8_t flags;     // CHMOD_ bits
};

// Compiles text and appends its clauses to the list at *root_p.  Returns
// the first new clause, or nullptr on a syntax error (the list is then
// unchanged).  Clauses without a who letter take orig_umask into account.
[[nodiscard]] struct chmod_mode *parse_chmod(const char *text,
    struct chmod_mode **root_p);

// Returns mode changed by every clause of list in order; the file-type bits
// are kept.
[[nodiscard]] mode_t tweak_mode(mode_t mode, const struct chmod_mode *list);

// Frees every clause of list.
void free_chmod_mode(struct chmod_mode *list);
