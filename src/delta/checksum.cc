// Checksums of the delta engine.
#include "delta/checksum.h"

#include <cstring>
#include <fcntl.h>
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif
#include <unistd.h>

#include "delta/fileio.h"
#include "delta/md5.h"
#include "delta/digest_many.h"
#include "opts/options.h"

// Upper limit for vector code: get_checksum1 uses AVX2 from level 1 on, and the multi-block
// digests are handed the number as it is. At 0 get_checksum1 stays scalar.
constinit int delta_vector_level = 2;
constinit int csum_length = SHORT_SUM_LENGTH;
constinit char sender_file_sum[SUM_LENGTH] = {};

// The one digest behind sum_init, sum_update and sum_end, so only one file at a time can go
// through them. Interleaved files need a file_sum of their own.
static constinit struct file_sum running_sum = {};

// s1 is the sum of the bytes and s2 the sum of all values s1 takes on the way, starting from the
// values passed in. The bytes 1, 2, 3 from zero give s1 = 6 and s2 = 1 + 3 + 6 = 10, so the result
// is 0xa0006.
static uint32_t
checksum1_scalar(const int8_t *buf, int32_t len, uint32_t s1, uint32_t s2)
{
	int32_t i;

	// Four steps at once: the old s1 enters s2 four times, the first byte four times, the last
	// once. The bound leaves up to four bytes to the loop below, which handles short buffers
	// alone.
	for (i = 0; i < len - 4; i += 4) {
		s2 += 4 * (s1 + buf[i]) + 3 * buf[i + 1] + 2 * buf[i + 2] +
		    buf[i + 3];
		s1 += buf[i] + buf[i + 1] + buf[i + 2] + buf[i + 3];
	}
	for (; i < len; i++) {
		s1 += buf[i];
		s2 += s1;
	}
	return (s1 & 0xffff) | (s2 << 16);
}

#if defined(__x86_64__) && defined(__GNUC__)
// 32 bytes a step: per step s2 gains 32 * s1 plus the bytes weighted
// 32 down to 1, and s1 their sum; the multiply-adds of signed bytes by
// small unsigned weights cannot saturate (2 * 32 * 128 < 32768).
__attribute__((target("avx2"))) static uint32_t
checksum1_avx2(const int8_t *buf, int32_t len)
{
	const __m256i ones8 = _mm256_set1_epi8(1);
	const __m256i ones16 = _mm256_set1_epi16(1);
	const __m256i weights = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26,
	    25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9,
	    8, 7, 6, 5, 4, 3, 2, 1);
	__m256i vs1 = _mm256_setzero_si256(), vs2 = vs1, vprev = vs1;
	int32_t i = 0;

	for (; i + 32 <= len; i += 32) {
		__m256i x = _mm256_loadu_si256(
		    reinterpret_cast<const __m256i *>(buf + i));
		// Must come before vs1 is updated: vprev collects s1 as it stood at the start of each
		// step. The bytes of the current step enter s2 through the weights instead and would
		// otherwise be counted twice.
		vprev = _mm256_add_epi32(vprev, vs1);
		// maddubs takes its first operand as unsigned and its second as signed, so the data has to
		// be the second one.
		vs1 = _mm256_add_epi32(vs1, _mm256_madd_epi16(
		    _mm256_maddubs_epi16(ones8, x), ones16));
		vs2 = _mm256_add_epi32(vs2, _mm256_madd_epi16(
		    _mm256_maddubs_epi16(weights, x), ones16));
	}
	alignas(32) uint32_t a[8], b[8], c[8];
	_mm256_store_si256(reinterpret_cast<__m256i *>(a), vs1);
	_mm256_store_si256(reinterpret_cast<__m256i *>(b), vs2);
	_mm256_store_si256(reinterpret_cast<__m256i *>(c), vprev);
	uint32_t s1 = 0, s2 = 0, prev = 0;
	for (int j = 0; j < 8; j++) {
		s1 += a[j];
		s2 += b[j];
		prev += c[j];
	}
	// The factor 32 common to all steps is applied once here instead of in the loop. Sums may
	// wrap, since only the low 16 bits of s1 and s2 reach the result.
	s2 += 32 * prev;
	// The remaining 0 to 31 bytes continue from the sums so far, and the scalar code also packs
	// the result.
	return checksum1_scalar(buf + i, len - i, s1, s2);
}

static bool
have_avx2(void)
{
	static const bool yes = __builtin_cpu_supports("avx2");
	return yes;
}
#endif

uint32_t
get_checksum1(const char *buf1, int32_t len)
{
	// Peers sum the bytes as signed chars; unsigned bytes never match.
	const int8_t *buf = reinterpret_cast<const int8_t *>(buf1);
#if defined(__x86_64__) && defined(__GNUC__)
	// Both paths return the same value, so the level, the CPU and this threshold affect speed
	// only.
	if (len >= 64 && delta_vector_level >= 1 && have_avx2())
		return checksum1_avx2(buf, len);
#endif
	return checksum1_scalar(buf, len, 0, 0);
}

// Lowest byte first on every host, so 0x01020304 becomes 04 03 02 01 and both ends digest the same
// bytes.
static void
seed_bytes(int32_t seed, uint8_t out[4])
{
	uint32_t s = uint32_t(seed);
	out[0] = uint8_t(s);
	out[1] = uint8_t(s >> 8);
	out[2] = uint8_t(s >> 16);
	out[3] = uint8_t(s >> 24);
}

// MD4 of block plus seed, fed as whole units and one final update of the
// rest, which protocols below 27 leave out when nothing remains.  The
// block's own whole units are digested in place; only its tail and the
// seed are gathered, so no copy of the block is needed.
static void
block_checksum_md4(int32_t protocol, int32_t seed, const uint8_t *buf,
    int32_t len, uint8_t *sum)
{
	struct md_context md;
	// Holds less than one unit of the block plus four seed bytes, which can spill into a second
	// unit but no further.
	uint8_t tail[2 * CSUM_CHUNK];
	size_t head = size_t(len) - size_t(len) % CSUM_CHUNK;
	size_t tl = size_t(len) - head;

	mdfour_begin(&md, protocol < 27);
	if (head)
		mdfour_update(&md, buf, head);
	memcpy(tail, buf + head, tl);
	if (seed) {
		seed_bytes(seed, tail + tl);
		tl += 4;
	}
	// If CSUM_CHUNK is 64, a 700-byte block leaves a tail of 60. With the seed that is exactly one
	// whole unit and nothing remains, so protocols from 27 on still make an empty final update and
	// older ones make none.
	size_t whole = tl - tl % CSUM_CHUNK;
	if (whole)
		mdfour_update(&md, tail, whole);
	if (tl > whole || protocol >= 27)
		mdfour_update(&md, tail + whole, tl - whole);
	mdfour_result(&md, sum);
}

// The seed follows the block, and a zero seed adds no bytes at all. Protocols below 30 use MD4,
// later ones MD5; a negative length counts as an empty block.
void
block_checksum(int32_t protocol, int32_t seed, const char *buf, int32_t len,
    char sum[SUM_LENGTH])
{
	const uint8_t *p = reinterpret_cast<const uint8_t *>(buf);
	uint8_t *out = reinterpret_cast<uint8_t *>(sum);

	if (len < 0)
		len = 0;
	if (protocol < 30) {
		block_checksum_md4(protocol, seed, p, len, out);
		return;
	}
	struct md_context md;
	md5_begin(&md);
	md5_update(&md, p, size_t(len));
	if (seed) {
		uint8_t sb[4];
		seed_bytes(seed, sb);
		md5_update(&md, sb, 4);
	}
	md5_result(&md, out);
}

int
block_checksum_lanes(void)
{
	return digest_many_lanes(delta_vector_level);
}

// Does for count blocks of the same length what block_checksum does for one, with the same switch
// at protocol 30. The seed travels as a common suffix of four bytes, or of none when it is zero.
void
block_checksum_many(int32_t protocol, int32_t seed, const char *const blocks[],
    int count, int32_t len, char (*sums)[SUM_LENGTH])
{
	if (len < 0)
		len = 0;
	uint8_t sb[4];
	seed_bytes(seed, sb);
	// The sums are handed on as rows of digests by a cast, which holds only while these sizes
	// agree.
	static_assert(SUM_LENGTH == MD5_DIGEST_LEN);
	static_assert(SUM_LENGTH == MD4_DIGEST_LEN);
	const uint8_t *const *msg = reinterpret_cast<const uint8_t *const *>(
	    blocks);
	auto *out = reinterpret_cast<uint8_t(*)[SUM_LENGTH]>(sums);
	if (protocol >= 30)
		md5_many(msg, count, size_t(len), sb, seed ? 4 : 0, out,
		    delta_vector_level);
	else
		mdfour_many(msg, count, size_t(len), sb, seed ? 4 : 0, out,
		    protocol < 27, delta_vector_level);
}

void
get_checksum2(const char *buf, int32_t len, char *sum)
{
	block_checksum(protocol_version, checksum_seed, buf, len, sum);
}

// A file that cannot be opened yields an all-zero sum and no other sign of failure. The length
// comes from st, not from the opened file.
void
file_checksum(const char *fname, const struct stat *st, char *sum)
{
	memset(sum, 0, SUM_LENGTH);
	int fd = open(fname, O_RDONLY);
	if (fd < 0)
		return;
	file_checksum_fd(fd, st->st_size, sum);
	close(fd);
}

// Takes no seed, unlike the running digest below, so the two differ for the same file under
// protocols before 30.
void
file_checksum_fd(int fd, int64_t len, char *sum)
{
	memset(sum, 0, SUM_LENGTH);
	struct map_view *map = map_file(fd, len, MAX_MAP_SIZE, CSUM_CHUNK);
	struct md_context md;
	int md5 = protocol_version >= 30;
	if (md5)
		md5_begin(&md);
	else
		mdfour_begin(&md, protocol_version < 27);

	// Whole units in window-sized pieces, then the remainder.
	int64_t whole = len - len % CSUM_CHUNK;
	for (int64_t off = 0; off < whole; off += MAX_MAP_SIZE) {
		int32_t n = whole - off < MAX_MAP_SIZE ? int32_t(whole - off)
		    : MAX_MAP_SIZE;
		const uint8_t *p = reinterpret_cast<const uint8_t *>(
		    map_ptr(map, off, n));
		if (md5)
			md5_update(&md, p, size_t(n));
		else
			mdfour_update(&md, p, size_t(n));
	}
	int32_t rem = int32_t(len - whole);
	const uint8_t *p = reinterpret_cast<const uint8_t *>(
	    map_ptr(map, whole, rem));
	uint8_t *out = reinterpret_cast<uint8_t *>(sum);
	if (md5) {
		if (rem)
			md5_update(&md, p, size_t(rem));
		md5_result(&md, out);
	} else {
		// From protocol 27 on MD4 gets its closing update even when nothing remains. MD5 needs no
		// such call.
		if (rem || protocol_version >= 27)
			mdfour_update(&md, p, size_t(rem));
		mdfour_result(&md, out);
	}
	unmap_file(map);
}

// ---- running whole-file digest -------------------------------------------

void
file_sum_init(struct file_sum *fs, int32_t protocol, int32_t seed)
{
	// Protocol and residue must be set before the seed is added below, because file_sum_update
	// reads both.
	fs->protocol = protocol;
	fs->residue = 0;
	if (protocol >= 30) {
		md5_begin(&fs->md);
		return;
	}
	// Below 30 the seed, even a zero one, leads the file's bytes.
	mdfour_begin(&fs->md, protocol < 27);
	char sb[4];
	seed_bytes(seed, reinterpret_cast<uint8_t *>(sb));
	file_sum_update(fs, sb, 4);
}

// MD5 takes pieces of any size. For MD4 only whole units are passed on, and the rest, always less
// than CSUM_CHUNK, waits in md.buffer. With units of 64 and the 4 seed bytes waiting, 100 new
// bytes fill up one unit with 60 and leave 40 as the residue.
void
file_sum_update(struct file_sum *fs, const char *p1, int32_t len)
{
	const uint8_t *p = reinterpret_cast<const uint8_t *>(p1);

	if (len <= 0)
		return;
	if (fs->protocol >= 30) {
		md5_update(&fs->md, p, size_t(len));
		return;
	}
	if (len + fs->residue < CSUM_CHUNK) {
		memcpy(fs->md.buffer + fs->residue, p, size_t(len));
		fs->residue += len;
		return;
	}
	if (fs->residue) {
		int32_t take = CSUM_CHUNK - fs->residue;
		memcpy(fs->md.buffer + fs->residue, p, size_t(take));
		mdfour_update(&fs->md, fs->md.buffer, CSUM_CHUNK);
		p += take;
		len -= take;
	}
	int32_t whole = len - len % CSUM_CHUNK;
	if (whole)
		mdfour_update(&fs->md, p, size_t(whole));
	fs->residue = len - whole;
	memcpy(fs->md.buffer, p + whole, size_t(fs->residue));
}

// Flushes the waiting MD4 bytes as the final update, by the same protocol 27 rule as for blocks.
// The context is finished afterwards, so file_sum_init must precede the next file.
int
file_sum_end(struct file_sum *fs, char *sum)
{
	uint8_t *out = reinterpret_cast<uint8_t *>(sum);

	if (fs->protocol >= 30) {
		md5_result(&fs->md, out);
		return SUM_LENGTH;
	}
	if (fs->residue || fs->protocol >= 27)
		mdfour_update(&fs->md, fs->md.buffer, size_t(fs->residue));
	mdfour_result(&fs->md, out);
	return SUM_LENGTH;
}

void
file_sum_update_and_block(struct file_sum *fs, int32_t seed, const char *p,
    int32_t len, char sum[SUM_LENGTH])
{
	// The MD4 digests go separately: the file's stream starts with the seed, so its units need not
	// line up with the block's.
	if (fs->protocol < 30 || len <= 0) {
		block_checksum(fs->protocol, seed, p, len, sum);
		file_sum_update(fs, p, len);
		return;
	}
	struct md_context blk;
	md5_begin(&blk);
	// One walk over the data advances both digests. The seed added afterwards goes to the block's
	// digest only, as the file's digest must continue with the next block's bytes.
	md5_update_pair(&blk, &fs->md, reinterpret_cast<const uint8_t *>(p),
	    size_t(len));
	if (seed) {
		uint8_t sb[4];
		seed_bytes(seed, sb);
		md5_update(&blk, sb, 4);
	}
	md5_result(&blk, reinterpret_cast<uint8_t *>(sum));
}

// Fixes the protocol for the whole run; the later calls read it from running_sum and not from
// protocol_version.
void
sum_init(int32_t seed)
{
	file_sum_init(&running_sum, protocol_version, seed);
}

void
sum_update(const char *p, int32_t len)
{
	file_sum_update(&running_sum, p, len);
}

int
sum_end(char *sum)
{
	return file_sum_end(&running_sum, sum);
}
