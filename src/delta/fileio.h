// File mapping and the receiver's file writing.
//
// A map_view is a sliding read window over an open descriptor (or over a
// caller's buffer, read the same way): files are never read whole.  The
// window is aligned to 1024 bytes and refilled with plain reads; moving it
// forward keeps the bytes it already holds.  A read error or a file that
// became shorter does not fail the map: the missing bytes read as zeros
// and the first such error is kept in status (ENODATA for end of file).
//
// The writer buffers the receiver's output in 256 KiB, or with --sparse
// turns runs of zero bytes into holes by seeking instead of writing.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int32_t MAX_MAP_SIZE = 256 * 1024; // default read window
constexpr int32_t WRITE_SIZE = 256 * 1024;   // receiver's write buffer
constexpr int32_t SPARSE_WRITE_SIZE = 1024;  // sparse pieces

struct map_view {
	int64_t file_size;   // length given by the caller
	int64_t win_start;   // file offset of buf[0]
	int64_t fd_pos;      // offset of the descriptor
	char *buf;           // window storage
	int32_t buf_size;    // allocated size of buf
	int32_t win_len;     // valid bytes in buf
	int32_t win_default; // default window length
	int fd;              // not owned; -1 for a buffer map
	int status;          // first read error, 0 if none
	const char *mem;     // buffer map: the bytes standing for the file
	int64_t mem_len;     // buffer map: bytes of mem (reads end there)
};

// A map of the file open on fd, of length len, with a window of read_size
// rounded up to a multiple of blk_size and then of 1024.  Reads nothing.
struct map_view *map_file(int fd, int64_t len, int32_t read_size,
    int32_t blk_size);
// A map that reads mem (mem_len bytes) as a file of length len would be
// read: for tests, fuzzing and benchmarks of the code that maps files.
struct map_view *map_buffer(const char *mem, int64_t mem_len, int64_t len,
    int32_t read_size, int32_t blk_size);
// Returns len bytes of the file at offset, valid until the next map_ptr
// or unmap_file on this map; nullptr for len 0.  Bytes beyond the end of
// the file read as zeros.  Exits (RERR_FILEIO) on a negative len, an
// impossible window or a failed seek.
const char *map_ptr(struct map_view *map, int64_t offset, int32_t len);
// Frees the map; returns its status (0, or the first read error).
int unmap_file(struct map_view *map);

// Writes len bytes to f through the write buffer (or sparsely with
// --sparse).  Returns the bytes accepted, or a value <= 0 on an error
// (errno set) when nothing was accepted.
int write_file(int f, const char *buf, int len);
// Writes out the buffered bytes.  Returns the last write result, negative
// on an error (errno set; the buffered bytes are dropped then).
int flush_write_file(int f);
// Ends a sparse file whose last bytes were a hole by truncating it to
// size.  Returns 0, or the failed truncation's result.
int sparse_end(int f, int64_t size);
