// Checksums of the delta engine: the rolling weak block sum, the strong
// block sum, the whole-file digest of a file on disk and the running
// whole-file digest of a file being sent or rebuilt.
//
// The digest is MD5 from protocol 30 on and MD4 below.  Below protocol 27
// MD4 is finished the legacy way: a message whose length is a multiple of
// 64 bytes (the empty one too) is never padded, and the padding carries
// only the low 32 bits of the bit count.  A seed is always mixed in as 4
// bytes, least significant first: after the data of a block sum, before
// the data of an MD4 running digest, never into a file's digest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/stat.h>

#include "delta/mdfour.h"

constexpr int SUM_LENGTH = 16;      // bytes of a digest
constexpr int SHORT_SUM_LENGTH = 2; // strong-sum length of the first pass

// The widest vector instructions the delta engine may use where the
// processor has them: 2 AVX-512, 1 AVX2, 0 none.  Results never depend
// on it; tests and benchmarks lower it to compare the forms.
extern int delta_vector_level;

extern int csum_length;   // strong-sum length of this pass: 2, or 16 redoing
extern char sender_file_sum[SUM_LENGTH];

// Rolling checksum of len bytes, each byte taken as signed: the low 16
// bits hold the plain sum, the high 16 bits the position-weighted sum.
uint32_t get_checksum1(const char *buf, int32_t len);

// Strong block sum of len bytes at protocol_version and checksum_seed.
void get_checksum2(const char *buf, int32_t len, char *sum);
// The same for an explicit protocol and seed.
void block_checksum(int32_t protocol, int32_t seed, const char *buf,
    int32_t len, char sum[SUM_LENGTH]);

// Strong block sums of count blocks of len bytes each at blocks[i], as
// block_checksum gives them; several blocks at once where the protocol's
// digest and the processor allow (see block_checksum_lanes).
void block_checksum_many(int32_t protocol, int32_t seed,
    const char *const blocks[], int count, int32_t len,
    char (*sums)[SUM_LENGTH]);
// Returns how many blocks block_checksum_many digests side by side on
// this processor at delta_vector_level; 1 means one at a time.
int block_checksum_lanes(void);

// Whole-file digest of the file at fname, read through a map of the size
// in st (the file is not examined again).  Leaves all zeros in sum when the
// file cannot be opened; read errors digest as zero bytes.
void file_checksum(const char *fname, const struct stat *st, char *sum);
// The same digest of len bytes of the file open on fd (left open).
void file_checksum_fd(int fd, int64_t len, char *sum);

// A running whole-file digest.  Plain data: copy it to keep a state.
struct file_sum {
	struct md_context md;
	int32_t protocol;
	int32_t residue; // MD4: bytes held in md.buffer
};
void file_sum_init(struct file_sum *fs, int32_t protocol, int32_t seed);
void file_sum_update(struct file_sum *fs, const char *p, int32_t len);
// Returns the digest length, always SUM_LENGTH.
int file_sum_end(struct file_sum *fs, char *sum);
// Feeds len bytes to fs and stores in sum the block sum of the same bytes
// (as block_checksum at fs's protocol with seed), reading them once.
void file_sum_update_and_block(struct file_sum *fs, int32_t seed,
    const char *p, int32_t len, char sum[SUM_LENGTH]);

// The process's running digest at protocol_version (one file at a time).
void sum_init(int32_t seed);
void sum_update(const char *p, int32_t len);
int sum_end(char *sum);
