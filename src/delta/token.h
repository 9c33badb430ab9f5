// Token streams: how the sender describes one file to the receiver, as
// literal data and references to blocks of the basis, ended by an end
// marker (the whole-file digest follows as checksum_len raw bytes).
//
// Simple encoding (4-byte little-endian ints):
//	literal data: a length 1..32768, then the bytes;
//	a reference to block i: the int -(i + 1); end of file: the int 0.
// Deflated encoding (--new-compress, -zz), by first byte:
//	0x00		end of file
//	0x20 int	block i (absolute)
//	0x21 int u16	blocks i .. i + n (absolute run; n little-endian)
//	0x40+h l data	h * 256 + l (at most 16383) bytes of raw deflate
//	0x80+r		block last_run_end + r
//	0xC0+r u16	blocks last_run_end + r .. + n (relative run)
// last_run_end is the last block of the previous reference or run (0 at
// the start of each file).  Literal data goes through one raw deflate
// stream per file (window bits -15, memory level 8), sync-flushed before
// each reference and at the end, with the flush's closing 00 00 FF FF
// left out (the receiver puts it back).  Matched data never enters either
// side's deflate history.
//
// Values at the interface: send_token takes i >= 0 for block i, -1 for
// end of file and -2 for literal data alone; recv_token returns n > 0 for
// n literal bytes, 0 for end of file and -(i + 1) for block i.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wire/bytes.h"

struct map_view;
struct z_stream_s;

constexpr int32_t CHUNK_SIZE = 32 * 1024; // literal record / input piece
constexpr int32_t MAX_DATA_COUNT = 16383; // deflated chunk (14 bits)
constexpr int32_t AVAIL_OUT_SIZE = 32816; // receiver's inflate output

constexpr uint8_t END_FLAG = 0x00;
constexpr uint8_t TOKEN_LONG = 0x20;
constexpr uint8_t TOKENRUN_LONG = 0x21;
constexpr uint8_t DEFLATED_DATA = 0x40;
constexpr uint8_t TOKEN_REL = 0x80;
constexpr uint8_t TOKENRUN_REL = 0xc0;

// ---- sending -------------------------------------------------------------

// Sender state for one stream; zero-initialise, then set out, compress
// and level (level applies from the next file's first token).
struct token_writer {
	struct byte_sink out;
	int compress;  // 0 simple, else deflated
	int level;     // deflate level of the current file; -1 default
	int32_t last_token; // -1: no token yet in this file
	int32_t run_start;
	int32_t last_run_end;
	bool flush_pending; // literal data sent ahead awaits its flush
	bool started;       // last_token is meaningful
	struct z_stream_s *zs;
	char *obuf;         // 2 + MAX_DATA_COUNT bytes
};

// Sends n literal bytes at offset of map (none for n 0), then token.
// toklen is the referenced block's length (unused by these encodings).
// Exits on a compressor failure (code 2 at set-up, 12 otherwise).
void send_token_to(struct token_writer *tw, int32_t token,
    struct map_view *map, int64_t offset, int32_t n, int32_t toklen);
void token_writer_free(struct token_writer *tw);
// The process's writer on the connection f, at do_compression and
// compression_level.
struct token_writer *wire_token_writer(int f);
// send_token_to on wire_token_writer(f).
void send_token(int f, int32_t token, struct map_view *map, int64_t offset,
    int32_t n, int32_t toklen);

// ---- receiving -----------------------------------------------------------

enum token_fault : uint8_t {
	TOKEN_OK,
	TOKEN_SHORT,       // a buffer source ran out
	TOKEN_BAD_INDEX,   // a block index < 0 or >= the signature's count
	TOKEN_INIT,        // inflateInit2 failed
	TOKEN_INFLATE,     // inflate failed
	TOKEN_FLUSH,       // inflate failed while draining at a flag
	TOKEN_LOST_SYNC,   // no sync point where the sender flushed
};

enum class token_state : uint8_t { initial, idle, running, inflating,
	inflated };

// Receiver state for one stream; zero-initialise, then set in and
// compress.  After a fault the reader is spent (free it).
struct token_reader {
	struct byte_source in;
	int compress;
	// simple encoding
	int32_t residue;  // literal bytes still to deliver
	// deflated encoding
	enum token_state state;
	int64_t rx_token; // current block number
	int32_t rx_run;   // blocks left in the current run
	int saved_flag;   // flag byte read while draining, or -1
	struct z_stream_s *zs;
	char *cbuf;       // one compressed chunk
	char *dbuf;       // literal data handed out
	// details of the last fault
	int64_t bad_index;
	int zret;
	int zbytes;
};

// Reads the next token of the stream.  References must name a block
// below nblocks.  Returns TOKEN_OK with *result as at the interface and,
// for literal data, *data pointing at it (valid until the next call).
[[nodiscard]] enum token_fault token_read(struct token_reader *tr,
    int32_t nblocks, int32_t *result, const char **data);
void token_reader_free(struct token_reader *tr);
// Reports a fault of the stream from the peer and exits: a bad block
// index is a protocol error (code 2), a broken deflate stream a stream
// error (code 12).
[[noreturn]] void token_fail(const struct token_reader *tr,
    enum token_fault fault);
// token_read on the connection with do_compression; exits on a fault.
int32_t recv_token(int f, const char **data, int32_t nblocks);
// Receives every matched block's data; these encodings keep matched data
// out of the decompressor's history, so it does nothing.
void see_token(const char *data, int32_t toklen);

// ---- compression level per file ------------------------------------------

// Names not worth compressing: suffixes in a letter tree and patterns.
struct skip_compress {
	struct skip_node *nodes;
	int32_t nnodes, cap;
	int32_t root;       // first top-level node, -1 none
	char **patterns;    // lower-cased wildcard patterns
	int32_t npatterns;
	int default_level;  // level for names not skipped
};

// The default "dont compress" list of a daemon module.
constexpr const char DEFAULT_DONT_COMPRESS[] =
    "*.gz *.zip *.z *.rpm *.deb *.iso *.bz2 *.t[gb]z *.7z *.mp[34] *.mov "
    "*.avi *.ogg *.jpg *.jpeg *.png *.lzo *.rzip *.lzma *.rar *.ace *.gpg "
    "*.xz *.txz *.lz *.tlz";

// Builds the skip data from a --skip-compress list (suffixes separated by
// "/", or nullptr) and a "dont compress" list (words separated by blanks,
// or nullptr) for the configured level (-1 library default).
void skip_compress_init(struct skip_compress *sc, const char *suffixes,
    const char *patterns, int level);
// The level for the file fname: 0 when its name is skipped.
[[nodiscard]] int skip_compress_level(const struct skip_compress *sc,
    const char *fname);
void skip_compress_free(struct skip_compress *sc);

extern int compression_level;      // level of the next file sent
extern int per_file_default_level; // level of a file not skipped
// Sets compression_level for the file fname; nothing when not compressing.
void set_compression(const char *fname);
