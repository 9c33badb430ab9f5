// The receiver's side of a batch replay: the batch holds the data of every
// file the recording run sent, and the generator (which writes each index
// it wants, a plain int, to batch_gen_fd) decides which of them this
// destination still needs.  Files the generator wanted but the batch does
// not hold are reported as transfer errors.
#pragma once

#include <cstdint>

// True when the generator wants index ndx of list list_num; indexes it
// wanted that come before ndx are reported as missing.  With incremental
// recursion the search stops at the end of that list's requests.
bool gen_wants_ndx(int32_t ndx, int32_t list_num);
// The same for the redo pass, against the indexes remembered by
// replay_redo_later.
bool we_want_redo(int32_t ndx);
// A file whose recorded data failed verification: wanted again in the
// redo pass.
void replay_redo_later(int32_t ndx);
// The redo pass is over: every remembered index the batch did not resend
// is reported as missing.
void replay_redo_done(void);
