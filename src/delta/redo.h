// The redo pass: a file whose rebuilt copy failed its whole-file digest is
// asked for once more, with full-length strong sums and with the options
// that would skip it or back it up again turned off.  This module owns
// those option changes.  Each role (generator, sender, receiver) changes
// its own set, listed in one table per role in redo.cc; entering saves
// every variable it changes and leaving puts each saved value back, so no
// role flips an option by hand.
//
//   generator  csum_length 16, max_size and min_size -1, ignore_times + 1,
//              and negated: ignore_existing, ignore_non_existing,
//              update_only, always_checksum, size_only, append_mode,
//              make_backups
//   sender     csum_length 16, negated: append_mode, make_backups
//   receiver   csum_length 16, negated: append_mode, sparse_files (while
//              appending), make_backups (--partial without a partial-dir)
#pragma once

#include <cstdint>

enum class redo_role : uint8_t { generator, sender, receiver };

// Enters the redo pass for role; does nothing when it is already entered.
void redo_mode_enter(enum redo_role role);
// Puts back every variable that entering changed; does nothing when the
// pass is not entered.
void redo_mode_leave(void);
// Whether the redo pass is entered.
bool redo_mode_active(void);
// Enters (redo true) or leaves the pass so that it matches redo: the
// sender and the receiver follow the file in hand this way.
void redo_mode_follow(enum redo_role role, bool redo);
