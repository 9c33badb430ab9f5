// File mapping and the receiver's file writing.
#include "delta/fileio.h"

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "lib/base.h"
#include "opts/log.h"
#include "opts/options.h"

constexpr int64_t MAP_ALIGN = 1024;

// ---- map_view ------------------------------------------------------------

static struct map_view *
map_new(int64_t len, int32_t read_size, int32_t blk_size)
{
	struct map_view *map =
	    static_cast<struct map_view *>(calloc(1, sizeof *map));
	if (!map)
		out_of_memory("map_file");

	int64_t size = read_size > 0 ? read_size : 1;
	if (blk_size > 0 && size % blk_size)
		size += blk_size - size % blk_size;
	if (size % MAP_ALIGN)
		size += MAP_ALIGN - size % MAP_ALIGN;
	if (size > INT32_MAX - MAP_ALIGN)
		size = (INT32_MAX - MAP_ALIGN) & ~(MAP_ALIGN - 1);
	map->win_default = int32_t(size);
	map->file_size = len;
	map->fd = -1;
	return map;
}

struct map_view *
map_file(int fd, int64_t len, int32_t read_size, int32_t blk_size)
{
	struct map_view *map = map_new(len, read_size, blk_size);
	map->fd = fd;
	// Unknown: the first read seeks, so a descriptor that was read
	// before still maps from the start.
	map->fd_pos = -1;
	return map;
}

struct map_view *
map_buffer(const char *mem, int64_t mem_len, int64_t len, int32_t read_size,
    int32_t blk_size)
{
	struct map_view *map = map_new(len, read_size, blk_size);
	map->mem = mem;
	map->mem_len = mem_len;
	return map;
}

// Positions the source at pos: a seek for a descriptor, a check for a
// buffer map.  Returns the new position or -1.
static int64_t
map_seek(struct map_view *map, int64_t pos)
{
	if (map->fd >= 0)
		return lseek(map->fd, pos, SEEK_SET);
	if (pos < 0) {
		errno = EINVAL;
		return -1;
	}
	return pos;
}

// One read of at most n bytes at the source's position.
static ssize_t
map_read(struct map_view *map, char *buf, size_t n)
{
	if (map->fd >= 0)
		return read(map->fd, buf, n);
	if (map->fd_pos >= map->mem_len)
		return 0;
	size_t avail = size_t(map->mem_len - map->fd_pos);
	if (n > avail)
		n = avail;
	memcpy(buf, map->mem + map->fd_pos, n);
	return ssize_t(n);
}

// Fills n bytes at buf + off from the source's position; the first short
// read or error leaves zeros for the rest and is kept in status.
static void
map_fill(struct map_view *map, int64_t off, int64_t n)
{
	while (n > 0) {
		ssize_t got = map_read(map, map->buf + off, size_t(n));
		if (got <= 0) {
			if (!map->status)
				map->status = got == 0 ? ENODATA : errno;
			memset(map->buf + off, 0, size_t(n));
			return;
		}
		map->fd_pos += got;
		off += got;
		n -= got;
	}
}

const char *
map_ptr(struct map_view *map, int64_t offset, int32_t len)
{
	if (len == 0)
		return nullptr;
	if (len < 0) {
		fatal(RERR_FILEIO, "invalid len passed to map_ptr: %ld\n",
		    long(len));
	}
	if (offset >= map->win_start &&
	    offset + len <= map->win_start + map->win_len)
		return map->buf + (offset - map->win_start);

	// Floor division keeps the fudge in 0..1023 for any offset, so a
	// bad one reaches the seek (and its error) without a wild pointer.
	int64_t window_start = offset - (offset % MAP_ALIGN + MAP_ALIGN) %
	    MAP_ALIGN;
	int64_t fudge = offset - window_start;
	int64_t window_size = map->win_default;
	if (window_start + window_size > map->file_size)
		window_size = map->file_size - window_start;
	if (window_size < len + fudge) {
		// Rounded up, but a request that ends inside the file must not
		// read past its end: that would record ENODATA for a file read
		// without fault.
		window_size = (len + fudge + MAP_ALIGN - 1) & ~(MAP_ALIGN - 1);
		if (window_start + window_size > map->file_size)
			window_size = map->file_size - window_start;
		if (window_size < len + fudge)
			window_size = len + fudge;
	}
	if (window_size > INT32_MAX)
		out_of_memory("map_ptr");

	if (window_size > map->buf_size) {
		char *nb = static_cast<char *>(realloc(map->buf,
		    size_t(window_size)));
		if (!nb)
			out_of_memory("map_ptr");
		map->buf = nb;
		map->buf_size = int32_t(window_size);
	}

	int64_t old_end = map->win_start + map->win_len;
	int64_t read_start, read_offset;
	if (map->win_len && window_start >= map->win_start &&
	    window_start <= old_end && window_start + window_size >= old_end) {
		read_start = old_end;
		read_offset = old_end - window_start;
		memmove(map->buf, map->buf + (window_start - map->win_start),
		    size_t(read_offset));
	} else {
		read_start = window_start;
		read_offset = 0;
	}
	int64_t read_size = window_size - read_offset;
	if (read_size <= 0) {
		fatal(RERR_FILEIO, "invalid read_size of %ld in map_ptr\n",
		    long(read_size));
	}

	if (map->fd_pos != read_start) {
		int64_t ret = map_seek(map, read_start);
		if (ret != read_start) {
			fatal_sys(RERR_FILEIO, errno, "lseek returned %s, not "
			    "%s", big_num(ret), big_num(read_start));
		}
		map->fd_pos = ret;
	}

	map->win_start = window_start;
	map->win_len = int32_t(window_size);
	map_fill(map, read_offset, read_size);
	return map->buf + fudge;
}

int
unmap_file(struct map_view *map)
{
	int status = map->status;
	free(map->buf);
	memset(map, 0, sizeof *map);
	free(map);
	return status;
}

// ---- writing -------------------------------------------------------------

static constinit char *wf_buf = nullptr;
static constinit int32_t wf_cnt = 0;
static constinit int64_t sparse_seek = 0;

// Writes one piece of at most SPARSE_WRITE_SIZE bytes, seeking over its
// zero bytes: the leading ones join the pending hole, the trailing ones
// start the next.
static int
write_sparse(int f, const char *buf, int len)
{
	int l1 = 0, l2 = 0;

	while (l1 < len && buf[l1] == 0)
		l1++;
	while (l2 < len - l1 && buf[len - (l2 + 1)] == 0)
		l2++;
	sparse_seek += l1;
	if (l1 == len)
		return len;
	if (sparse_seek)
		(void)lseek(f, sparse_seek, SEEK_CUR);
	sparse_seek = l2;

	const char *p = buf + l1;
	size_t n = size_t(len - (l1 + l2));
	ssize_t ret;
	while ((ret = write(f, p, n)) != ssize_t(n)) {
		if (ret < 0 && errno == EINTR)
			continue;
		sparse_seek = 0;
		return ret <= 0 ? int(ret) : l1 + int(ret);
	}
	return len;
}

// The buffer counts as empty while its bytes are being written: user
// signal 1 runs the exit routine from its handler, and that flushes the
// buffer too; seen full, bytes already written would be written again
// after themselves.
int
flush_write_file(int f)
{
	int ret = 0;

	while (wf_cnt > 0) {
		int32_t cnt = wf_cnt;
		wf_cnt = 0;
		ssize_t n = write(f, wf_buf, size_t(cnt));
		if (n < 0 && errno == EINTR) {
			wf_cnt = cnt;
			continue;
		}
		if (n <= 0) {
			// A write that makes no progress would loop for ever.
			if (n == 0)
				errno = ENOSPC;
			return -1;
		}
		ret = int(n);
		if (n < cnt) {
			memmove(wf_buf, wf_buf + n, size_t(cnt - n));
			wf_cnt = cnt - int32_t(n);
		}
	}
	return ret;
}

int
write_file(int f, const char *buf, int len)
{
	int ret = 0;

	while (len > 0) {
		int r1;
		if (sparse_files > 0) {
			int len1 = len < SPARSE_WRITE_SIZE ? len
			    : SPARSE_WRITE_SIZE;
			r1 = write_sparse(f, buf, len1);
		} else {
			if (!wf_buf && !(wf_buf = static_cast<char *>(
			    malloc(WRITE_SIZE))))
				out_of_memory("write_file");
			r1 = WRITE_SIZE - wf_cnt;
			if (r1 > len)
				r1 = len;
			memcpy(wf_buf + wf_cnt, buf, size_t(r1));
			wf_cnt += r1;
			if (wf_cnt == WRITE_SIZE && flush_write_file(f) < 0)
				return -1;
		}
		if (r1 <= 0)
			return ret > 0 ? ret : r1;
		len -= r1;
		buf += r1;
		ret += r1;
	}
	return ret;
}

int
sparse_end(int f, int64_t size)
{
	if (!sparse_seek)
		return 0;
	sparse_seek = 0;
	int ret;
	while ((ret = ftruncate(f, size)) < 0 && errno == EINTR) {
	}
	return ret;
}
