#include "delta/fileio.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "delta/test_util.h"
#include "lib/base.h"
#include "startup/cleanup.h"

// Checks map_ptr against the bytes for a walk of requests that moves
// forward (the window slides and keeps what it has), jumps back, and
// asks for more than the window.
static void
walk_map(struct map_view *map, const std::vector<uint8_t> &data)
{
	int64_t len = int64_t(data.size());
	struct {
		int64_t off;
		int32_t n;
	} reqs[] = {
	    {0, 1}, {100, 5000}, {4000, 30000}, {70000, 20000},
	    {90000, 700}, {5, 9}, {200000, 100000}, {len - 1, 1},
	    {len - 70000, 70000}, {0, int32_t(len)},
	};
	for (const auto &r : reqs) {
		SCOPED_TRACE(testing::Message() << r.off << "+" << r.n);
		const char *p = map_ptr(map, r.off, r.n);
		ASSERT_NE(p, nullptr);
		EXPECT_EQ(memcmp(p, data.data() + r.off, size_t(r.n)), 0);
	}
	EXPECT_EQ(map_ptr(map, 10, 0), nullptr);
	EXPECT_EQ(map->status, 0);
}

TEST(map_view, file_and_buffer_maps_return_the_bytes)
{
	std::mt19937 rng(1);
	std::vector<uint8_t> data = random_bytes(rng, 400000);
	temp_file f(data);
	int fd = open(f.path.c_str(), O_RDONLY);
	ASSERT_GE(fd, 0);
	struct map_view *map = map_file(fd, int64_t(data.size()), 65536, 700);
	// 65536 up to a multiple of 700, then of 1024.
	EXPECT_EQ(map->win_default, 66560);
	walk_map(map, data);
	EXPECT_EQ(unmap_file(map), 0);
	close(fd);

	map = map_buffer(reinterpret_cast<const char *>(data.data()),
	    int64_t(data.size()), int64_t(data.size()), 65536, 700);
	walk_map(map, data);
	EXPECT_EQ(unmap_file(map), 0);
}

TEST(map_view, past_the_end_reads_zeros_and_records_enodata)
{
	std::vector<uint8_t> data(3000, 'x');
	temp_file f(data);
	int fd = open(f.path.c_str(), O_RDWR);
	ASSERT_GE(fd, 0);

	// A request beyond file_size still gets its full length.
	struct map_view *map = map_file(fd, 3000, 4096, 0);
	const char *p = map_ptr(map, 2000, 5000);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(std::string(p, 1000), std::string(1000, 'x'));
	EXPECT_EQ(std::string(p + 1000, 4000), std::string(4000, '\0'));
	EXPECT_EQ(unmap_file(map), ENODATA);

	// A file that became shorter than its stat said.
	ASSERT_EQ(ftruncate(fd, 1000), 0);
	map = map_file(fd, 3000, 4096, 0);
	p = map_ptr(map, 0, 3000);
	EXPECT_EQ(std::string(p, 1000), std::string(1000, 'x'));
	EXPECT_EQ(std::string(p + 1000, 2000), std::string(2000, '\0'));
	EXPECT_EQ(unmap_file(map), ENODATA);
	close(fd);

	// A read error (a directory) is kept as it is, data zero.
	int dfd = open(testing::TempDir().c_str(), O_RDONLY);
	ASSERT_GE(dfd, 0);
	map = map_file(dfd, 100, 4096, 0);
	p = map_ptr(map, 0, 100);
	EXPECT_EQ(std::string(p, 100), std::string(100, '\0'));
	EXPECT_EQ(unmap_file(map), EISDIR);
	close(dfd);
}

TEST(map_view, bad_requests_end_with_file_io_error)
{
	static const char mem[10] = {};
	EXPECT_EXIT({
		struct map_view *map = map_buffer(mem, 10, 10, 1024, 0);
		map_ptr(map, 0, -1);
	}, testing::ExitedWithCode(RERR_FILEIO),
	    "invalid len passed to map_ptr: -1");
	EXPECT_EXIT({
		struct map_view *map = map_buffer(mem, 10, 10, 1024, 0);
		map_ptr(map, -5000, 10);
	}, testing::ExitedWithCode(RERR_FILEIO),
	    "lseek returned -1, not -5120");
}

// A pipe shows exactly what reached the descriptor: a seek on it fails
// (sparse mode ignores that), and only written bytes can be read back.
struct pipe_pair {
	int fds[2] = {-1, -1};
	pipe_pair()
	{
		EXPECT_EQ(pipe(fds), 0);
		fcntl(fds[0], F_SETFL, O_NONBLOCK);
	}
	~pipe_pair()
	{
		close(fds[0]);
		close(fds[1]);
	}
	std::string drain()
	{
		std::string s;
		char buf[65536];
		ssize_t n;
		while ((n = read(fds[0], buf, sizeof buf)) > 0)
			s.append(buf, size_t(n));
		return s;
	}
};

struct sparse_guard {
	int old = sparse_files;
	explicit sparse_guard(int v) { sparse_files = v; }
	~sparse_guard() { sparse_files = old; }
};

TEST(write_file, buffered_until_full_or_flushed)
{
	sparse_guard g(0);
	pipe_pair pp;
	std::string data(1000, 'a');
	EXPECT_EQ(write_file(pp.fds[1], data.data(), 1000), 1000);
	EXPECT_EQ(pp.drain(), "");
	EXPECT_EQ(flush_write_file(pp.fds[1]), 1000);
	EXPECT_EQ(pp.drain(), data);
	EXPECT_EQ(flush_write_file(pp.fds[1]), 0) << "nothing buffered";
}

TEST(write_file, sparse_pieces_write_only_their_non_zero_middle)
{
	sparse_guard g(1);
	pipe_pair pp;
	std::string piece(1024, '\0');
	piece[500] = 'z';
	EXPECT_EQ(write_file(pp.fds[1], piece.data(), 1024), 1024);
	EXPECT_EQ(pp.drain(), "z");

	// Zeros only: nothing at all reaches the descriptor.
	std::string zeros(1 << 20, '\0');
	EXPECT_EQ(write_file(pp.fds[1], zeros.data(), int(zeros.size())),
	    int(zeros.size()));
	EXPECT_EQ(pp.drain(), "");

	// Runs of non-zero bytes across piece boundaries stay whole.
	std::string mixed = std::string(1500, 'q') + std::string(3000, '\0') +
	    "end";
	EXPECT_EQ(write_file(pp.fds[1], mixed.data(), int(mixed.size())),
	    int(mixed.size()));
	EXPECT_EQ(pp.drain(), std::string(1500, 'q') + "end");
	EXPECT_EQ(sparse_end(pp.fds[1], 0), 0) << "no hole pending";
}

TEST(write_file, sparse_file_of_zeros_becomes_one_hole)
{
	sparse_guard g(1);
	std::string path = testing::TempDir() + "sparse_XXXXXX";
	int fd = mkstemp(path.data());
	ASSERT_GE(fd, 0);
	std::string data(1 << 20, '\0');
	data[300000] = 'm';
	EXPECT_EQ(write_file(fd, data.data(), int(data.size())),
	    int(data.size()));
	EXPECT_EQ(sparse_end(fd, int64_t(data.size())), 0);

	struct stat st;
	ASSERT_EQ(fstat(fd, &st), 0);
	EXPECT_EQ(st.st_size, int64_t(data.size()));
	// At most the block holding the one byte is allocated.
	EXPECT_LE(int64_t(st.st_blocks) * 512, 64 * 1024);
	std::string back(data.size(), 'x');
	ASSERT_EQ(pread(fd, back.data(), back.size(), 0),
	    ssize_t(back.size()));
	EXPECT_TRUE(back == data);
	close(fd);
	unlink(path.c_str());
}

// User signal 1 runs the exit routine from its handler, and that flushes
// the write buffer as well.  Here the handler's flush comes while the
// main flush is blocked writing into a full pipe: it must find nothing to
// write (the bytes are the main flush's), and the pipe must get them once.
static constinit int handler_pipe_r = -1;
static constinit int handler_out = -1;
static constinit int handler_flushed = -2;

static void
flush_from_handler(int)
{
	handler_flushed = flush_write_file(handler_out);
	char sink[4096];
	while (read(handler_pipe_r, sink, sizeof sink) > 0) {
	}
}

TEST(write_file, flush_interrupted_by_an_exit_writes_once)
{
	sparse_guard g(0);
	pipe_pair pp, other;
	int fl = fcntl(pp.fds[1], F_GETFL);
	ASSERT_EQ(fcntl(pp.fds[1], F_SETFL, fl | O_NONBLOCK), 0);
	std::string junk(4096, 'j');
	while (write(pp.fds[1], junk.data(), junk.size()) > 0) {
	}
	ASSERT_EQ(errno, EAGAIN);
	ASSERT_EQ(fcntl(pp.fds[1], F_SETFL, fl), 0);

	handler_pipe_r = pp.fds[0];
	handler_out = other.fds[1];
	struct sigaction sa = {}, old_sa;
	sa.sa_handler = flush_from_handler; // no SA_RESTART: write sees EINTR
	ASSERT_EQ(sigaction(SIGALRM, &sa, &old_sa), 0);
	std::string data(5000, 'd');
	ASSERT_EQ(write_file(pp.fds[1], data.data(), 5000), 5000);
	struct itimerval t = {};
	t.it_value.tv_usec = 50 * 1000;
	ASSERT_EQ(setitimer(ITIMER_REAL, &t, nullptr), 0);
	int ret = flush_write_file(pp.fds[1]);
	sigaction(SIGALRM, &old_sa, nullptr);

	EXPECT_EQ(ret, 5000);
	EXPECT_EQ(handler_flushed, 0);
	EXPECT_EQ(other.drain(), "");
	EXPECT_EQ(pp.drain(), data);
}
