// Block signatures: the description of a basis file that the generator
// sends and the sender matches against.
//
// Wire form (4-byte little-endian integers):
//	count, blength, s2length (protocol 27 and later only), remainder
//	then, unless count is 0 or the transfer appends, per block in order:
//	sum1 (int), then s2length bytes of the strong sum.
// Below protocol 27 both sides take s2length from csum_length.  A null
// header (no usable basis: send everything as literal data) is all zeros.
#pragma once

#include <cstddef>
#include <cstdint>

#include "delta/checksum.h"
#include "wire/bytes.h"
#include "wire/proto.h"

struct map_view;

constexpr int32_t BLOCK_SIZE = 700;                 // default block length
constexpr int32_t MAX_BLOCK_SIZE = 1 << 17;         // protocol 30 and later
constexpr int32_t OLD_MAX_BLOCK_SIZE = 1 << 29;     // below 30
constexpr uint16_t SUMBLOCK_SAME_OFFSET = 0x1;      // matched at its offset

struct sum_block {
	int64_t offset;     // in the basis file
	int32_t len;        // blength, or remainder for a short last block
	uint32_t sum1;      // rolling checksum
	int32_t chain_next; // next block in the same hash bucket, -1 ends
	uint16_t flags;     // SUMBLOCK_
	char sum2[SUM_LENGTH]; // strong sum; s2length bytes are meaningful
};

struct sum_head {
	int64_t flength;          // basis length described (never sent)
	struct sum_block *blocks; // count entries, or none
	int32_t count;            // blocks; -1: the file is too large
	int32_t blength;
	int32_t remainder;        // length of a short last block, or 0
	int32_t s2length;         // strong-sum bytes per block (0..16)
};

// The largest block length a peer at this protocol may use.
constexpr int32_t
max_block_length(int32_t protocol)
{
	return protocol < 30 ? OLD_MAX_BLOCK_SIZE : MAX_BLOCK_SIZE;
}

// Block length, strong-sum length, remainder and count for a basis of len
// bytes; block_len 0 chooses the length.  A negative len, or a count that
// does not fit 32 bits, gives count -1.
void sum_sizes(struct sum_head *sum, int64_t len, int32_t protocol,
    int32_t csum_len, int64_t block_len);

// What read_sum_head refuses, in the order it checks.
enum sum_head_fault : uint8_t {
	SUM_HEAD_OK,
	SUM_HEAD_COUNT,     // count < 0
	SUM_HEAD_BLENGTH,   // < 0, > the maximum, or 0 with blocks
	SUM_HEAD_S2LENGTH,  // < 0 or > 16
	SUM_HEAD_REMAINDER, // < 0 or > blength
	SUM_HEAD_SHORT,     // a buffer source ran out
	SUM_HEAD_TOO_MANY,  // receive_sums_from: blocks past the array limit
};

// Checks a received header.  A block length of 0 with a non-zero count is
// refused too: the matcher would never advance through such a signature.
[[nodiscard]] enum sum_head_fault sum_head_check(const struct sum_head *sum,
    int32_t protocol);
// What a signature's bytes depend on besides the negotiated record.
struct sum_opts {
	int32_t csum_len = SHORT_SUM_LENGTH; // strong-sum bytes below 27
	bool append = false;                 // --append: the header only
};

// Reads header fields from in and checks them (blocks untouched).
[[nodiscard]] enum sum_head_fault read_sum_head_from(struct byte_source *in,
    const struct proto *p, const struct sum_opts *o, struct sum_head *sum);
// Reads a header and, unless appending, its blocks into a new sum_head;
// the blocks get their offsets and lengths.  A count whose array would
// pass the support library's limit is SUM_HEAD_TOO_MANY before any block
// is read; below it the array grows with the blocks actually read, so a
// count the peer does not honour costs no memory before its data arrives.
// Sets *fault; on a fault the result holds the header as far as it was
// read, without blocks.  free_sums releases it.
struct sum_head *receive_sums_from(struct byte_source *in,
    const struct proto *p, const struct sum_opts *o,
    enum sum_head_fault *fault);
void free_sums(struct sum_head *sum);
// Reports a refused header as the protocol error it is and exits; too
// many blocks end the process as out of memory in "receive_sums" (22).
[[noreturn]] void sum_head_fail(enum sum_head_fault fault,
    const struct sum_head *sum);

// Writes the header for sum, or a null header for nullptr.
void write_sum_head_to(struct byte_sink *out, const struct proto *p,
    const struct sum_head *sum);
// Writes the signature whose sizes sum holds (from sum_sizes, count not
// negative) of the basis read through map (nullptr for an empty one): the
// header, then the blocks unless appending without a copy_fd.  Every
// block read is also written to copy_fd when it is not -1; appending then
// sends no blocks.  The strong sums are seeded with p's checksum seed.
void generate_sums_to(struct byte_sink *out, const struct proto *p,
    const struct sum_opts *o, const struct sum_head *sum,
    struct map_view *map, int copy_fd);

// ---- over the connection (delta/sums_io.cc) -------------------------------
// These take the negotiated record and csum_length, --append and
// --block-size as the process has them.
// sum_sizes for a basis of len bytes.
void sum_sizes_sqroot(struct sum_head *sum, int64_t len);
// Each ends the process with a protocol error (code 2) on a bad header.
void write_sum_head(int f, const struct sum_head *sum);
void read_sum_head(int f, struct sum_head *sum);
// Returns the signature read from f (free_sums releases it).
struct sum_head *receive_sums(int f);
// Maps fd (len bytes) and sends its signature to f_out; see
// generate_sums_to.
int generate_and_send_sums(int fd, int64_t len, int f_out, int f_copy);
