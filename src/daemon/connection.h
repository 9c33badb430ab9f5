// Connection limits of a daemon module: a lock file of 4-byte slots, slot
// i at offset 4 * i; a session holds a write lock on one free slot below
// the module's "max connections" for as long as its process lives.
#pragma once

// Takes a slot of lockfile for this process.  A max of 0 always succeeds.
// Returns true when a slot was taken; false with errno set when the file
// could not be opened, false with errno 0 when every slot is held.
[[nodiscard]] bool claim_connection(const char *lockfile, int max);
