// Block matching on the sender: the new file is walked with the rolling
// checksum, each window looked up in a hash table of the basis blocks and
// confirmed with the strong checksum, and the file goes out as a token
// stream of literal data and block references followed by its whole-file
// digest.  Consecutive matches prefer consecutive blocks (the deflated
// encoding codes those as runs); when the receiver rebuilds the file in
// place, a block lying before the current offset is never referenced
// unless it was found at its own offset.
#pragma once

#include <cstdint>

#include "wire/proto.h"

struct map_view;
struct sum_head;
struct token_writer;

extern int updating_basis_file; // the receiver updates the basis in place

// Run totals, reported by match_report.
extern int32_t total_hash_hits, total_false_alarms, total_matches;
extern int64_t total_data_transfer; // literal bytes

// What the matcher depends on besides the signature, the file and the
// file in progress (updating_basis_file).
struct match_opts {
	int append = 0; // 1 --append, 2 --append-verify (digest what is there)
};

// Fills the hash table and the chains of s's blocks.
void build_hash_table(struct sum_head *s);
// Describes the len bytes read through buf (nullptr for an empty file)
// against s as a token stream to tw, then sends the whole-file digest (of
// p's checksum_len bytes, seeded with p's seed), which is spoiled when buf
// met a read error.  Adds to stats.
void match_sums_to(struct token_writer *tw, const struct proto *p,
    const struct match_opts *o, struct sum_head *s, struct map_view *buf,
    int64_t len);
// The same to the connection f, at the process's record and --append.
void match_sums(int f, struct sum_head *s, struct map_view *buf, int64_t len);
// Logs the run totals (debug DELTASUM 1).
void match_report(void);

// The search's rolling scan alone, for benchmarks: rolls a window of k
// bytes over the len bytes of buf against the table of the last
// build_hash_table (of s) and returns how many offsets it had to stop at
// because some block may have their weak sum.  Sends and digests nothing.
int64_t match_scan(struct sum_head *s, struct map_view *buf, int64_t len);
