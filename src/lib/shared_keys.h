// A set of non-zero 64-bit keys shared by the processes forked after it
// was opened: what one of them adds, the others find.  Each process
// appends its keys to a log of its own (claimed by pid at its first add)
// in an anonymous shared mapping and keeps every key it knows in a
// private hash table; a lookup that misses there first reads what the
// other logs gained since the last look.  A key is visible to the others
// once shared_keys_add returns.
//
// The set only ever errs towards holding a key: when a process's log is
// full, or no log is left for a process, every lookup in the others
// answers yes from then on.
#pragma once

#include <cstdint>

struct shared_keys;

// A new empty set; a mapping that cannot be made ends the program with
// exit code 22 (out of memory).
struct shared_keys *shared_keys_open(void);
// Releases this process's view (the others keep theirs); null is ignored.
void shared_keys_close(struct shared_keys *sk);
// Adds key (not 0) for every process sharing the set.
void shared_keys_add(struct shared_keys *sk, int64_t key);
// Whether this process or another sharing the set added key, or the set
// lost a key somewhere (see above).
bool shared_keys_has(struct shared_keys *sk, int64_t key);
