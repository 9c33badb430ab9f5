// Throughput of the I/O engine: data frames pumped from one process to
// another over a socket pair, against a plain read/write copy over the
// same kind of pair, measured in the same run.  Prints the ratio.
#include <benchmark/benchmark.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "wire/io.h"

namespace {

constexpr size_t TOTAL = size_t(4) << 30; // 4 GiB a run
constexpr size_t APP_BUF = 1 << 20;       // what a caller hands the engine

using side_fn = void (*)(int fd);

// The plain copy runs with the engine's output ring size, with the
// callers' size, and with the engine's own mix (ring-sized writes, large
// reads); the ratio is taken against the fastest.
size_t plain_write_size, plain_read_size;

void
plain_writer(int fd)
{
	static char buf[APP_BUF];
	memset(buf, 'x', sizeof buf);
	size_t bs = plain_write_size;
	for (size_t left = TOTAL; left;) {
		ssize_t n = write(fd, buf, left < bs ? left : bs);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			_exit(1);
		left -= size_t(n);
	}
}

void
plain_reader(int fd)
{
	static char buf[APP_BUF];
	for (size_t left = TOTAL; left;) {
		ssize_t n = read(fd, buf, plain_read_size);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			_exit(1);
		left -= size_t(n);
	}
}

void
engine_writer(int fd)
{
	static char buf[APP_BUF];
	memset(buf, 'x', sizeof buf);
	fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
	io_set_sock_fds(fd, fd);
	io_start_multiplex_out(fd);
	for (size_t left = TOTAL; left; left -= APP_BUF)
		write_bigbuf(fd, buf, APP_BUF);
	io_flush(FULL_FLUSH);
}

void
engine_reader(int fd)
{
	static char buf[APP_BUF];
	fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
	io_set_sock_fds(fd, fd);
	io_start_multiplex_in(fd);
	for (size_t left = TOTAL; left; left -= APP_BUF)
		read_buf(fd, buf, APP_BUF);
}

pid_t
run_side(side_fn fn, int fd, int other)
{
	fflush(nullptr);
	pid_t pid = fork();
	if (pid == 0) {
		close(other);
		fn(fd);
		_exit(0);
	}
	return pid;
}

// Writer and reader each in their own process, as in a transfer.
bool
pump(side_fn writer, side_fn reader)
{
	int sv[2];
	if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) < 0)
		return false;
	pid_t w = run_side(writer, sv[0], sv[1]);
	pid_t r = run_side(reader, sv[1], sv[0]);
	close(sv[0]);
	close(sv[1]);
	int ws = 0, rs = 0;
	waitpid(w, &ws, 0);
	waitpid(r, &rs, 0);
	return WIFEXITED(ws) && !WEXITSTATUS(ws) && WIFEXITED(rs) &&
	    !WEXITSTATUS(rs);
}

double plain_rate, engine_rate;

double
now_seconds(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The rate of the last run goes to *rate for the ratio printed at the end.
void
bm_copy(benchmark::State &state, side_fn writer, side_fn reader,
    double *rate)
{
	double start = now_seconds();
	for (auto _ : state) {
		if (!pump(writer, reader))
			state.SkipWithError("a side failed");
	}
	double secs = now_seconds() - start;
	state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(TOTAL));
	*rate = double(state.iterations()) * double(TOTAL) / secs;
}

void
bm_plain_copy(benchmark::State &state)
{
	double rate;
	plain_write_size = size_t(state.range(0));
	plain_read_size = size_t(state.range(1));
	bm_copy(state, plain_writer, plain_reader, &rate);
	if (rate > plain_rate)
		plain_rate = rate;
}

void
bm_engine_copy(benchmark::State &state)
{
	bm_copy(state, engine_writer, engine_reader, &engine_rate);
}

BENCHMARK(bm_plain_copy)->Args({64 * 1024, 64 * 1024})
    ->Args({APP_BUF, APP_BUF})->Args({64 * 1024, APP_BUF})->Iterations(3)
    ->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(bm_engine_copy)->Iterations(3)->UseRealTime()->Unit(
    benchmark::kMillisecond);

} // namespace

int
main(int argc, char **argv)
{
	signal(SIGPIPE, SIG_IGN);
	benchmark::Initialize(&argc, argv);
	benchmark::RunSpecifiedBenchmarks();
	if (plain_rate > 0 && engine_rate > 0) {
		printf("engine / plain copy throughput: %.2f (%.0f MiB/s vs "
		    "%.0f MiB/s)\n", engine_rate / plain_rate,
		    engine_rate / (1 << 20), plain_rate / (1 << 20));
	}
	benchmark::Shutdown();
	return 0;
}
