// Throughput of the delta engine's hot paths.
//
// First the in-memory micro benchmarks (MB/s): the rolling checksum, MD4,
// MD5 and its paired form, the strong block sums, and the matcher over a
// large buffer.  Then, over files on disk (1 GiB by default;
// DULVO_BENCH_MB sets the size, TMPDIR the place), each measured against
// md5sum over the same file in the same run, best of three:
//   MD5 of a file                     target >= 0.9 of md5sum's speed
//   rolling search, no match          target >= 1.5 of md5sum's speed
//   matching, scattered small edits   target <= 1.3 of md5sum's time
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "delta/checksum.h"
#include "delta/fileio.h"
#include "delta/match.h"
#include "delta/md5.h"
#include "delta/mdfour.h"
#include "delta/sums.h"
#include "delta/token.h"
#include "opts/options.h"
#include "startup/cleanup.h"

// Times the delta code over repeatable pseudo-random buffers and edited copies of them, with the
// output discarded so that no writing is counted. A signature is made from a basis, serialised and
// parsed back into a sum_head, which the matcher then runs against new data held in memory or
// mapped from a file. The registered benchmarks run first, then file_comparisons sets the same
// work against a spawned md5sum. Some benchmarks change the globals protocol_version and
// delta_vector_level, and must put them back for those that follow.
extern char **environ;

using bytes = std::vector<uint8_t>;

// Fills n bytes from a 64-bit xorshift generator, so a given length and seed yield the same data
// in each run and timings stay comparable.
static bytes
noise(size_t n, uint64_t seed)
{
	bytes v(n);
	// The multiplication spreads small seeds such as 1 and 3 over the whole word. The state must
	// not be zero, because the shifts and xors below would keep it zero.
	uint64_t x = seed * 0x9e3779b97f4a7c15ull + 1;
	size_t i = 0;
	for (; i + 8 <= n; i += 8) {
		x ^= x << 13;
		x ^= x >> 7;
		x ^= x << 17;
		memcpy(v.data() + i, &x, 8);
	}
	// The up to seven bytes left over reuse the last word, lowest byte first: with n = 10, bytes 8
	// and 9 take bits 0-7 and 8-15 of the word stored at offset 0.
	for (; i < n; i++)
		v[i] = uint8_t(x >> (8 * (i % 8)));
	return v;
}

// Small edits (replace, insert or delete 1..32 bytes) at random places.
static bytes
scatter_edits(const bytes &base, int edits, uint64_t seed)
{
	bytes extra = noise(size_t(edits) * 32, seed);
	std::vector<size_t> at(static_cast<size_t>(edits), 0);
	uint64_t x = seed | 1;
	for (auto &a : at) {
		x ^= x << 13;
		x ^= x >> 7;
		x ^= x << 17;
		// The base must not be empty, since its size is the divisor. Positions may repeat.
		a = size_t(x % base.size());
	}
	// Ascending order lets the loop below build the result in one forward pass, copying the
	// untouched stretch between from and each edit.
	std::sort(at.begin(), at.end());
	bytes v;
	v.reserve(base.size() + extra.size());
	size_t from = 0;
	for (size_t e = 0; e < at.size(); e++) {
		// This position lies in bytes that an earlier edit replaced or deleted. Going on would
		// copy a range whose end comes before its start.
		if (at[e] < from)
			continue;
		v.insert(v.end(), base.begin() + long(from),
		    base.begin() + long(at[e]));
		// Length and kind follow from the index: e = 4 inserts 5 bytes, e = 33 replaces 2. Each
		// edit owns 32 bytes of extra, so p + n stays within its slice.
		size_t n = 1 + e % 32;
		const uint8_t *p = extra.data() + 32 * e;
		switch (e % 3) {
		case 0: // replace
			v.insert(v.end(), p, p + n);
			// An edit near the end may reach past the base; the clamp keeps from usable as the
			// start of the final copy.
			from = std::min(base.size(), at[e] + n);
			break;
		case 1: // insert
			v.insert(v.end(), p, p + n);
			// An insert uses up none of the base, so copying resumes at the same position and a
			// second edit there is still accepted.
			from = at[e];
			break;
		default: // delete
			from = std::min(base.size(), at[e] + n);
			break;
		}
	}
	v.insert(v.end(), base.begin() + long(from), base.end());
	return v;
}

static void
discard_write(struct byte_sink *, const char *, size_t)
{
}

// The matcher's options of a plain run (no --append).
static constexpr struct match_opts NO_APPEND = {};

// Generates the block sums of data into a byte vector and reads them back, so the matcher gets a
// sum_head built the way a received one is. Both directions use the same negotiated values and sum
// options, which keeps the two formats in step. The caller releases the result with free_sums.
static struct sum_head *
signature(const char *data, int64_t len)
{
	struct sum_head sizes = {};
	sum_sizes_sqroot(&sizes, len);
	bytes sig;
	struct byte_sink sink = buffer_sink(&sig);
	struct map_view *map = map_buffer(data, len, len, MAX_MAP_SIZE,
	    sizes.blength);
	const struct sum_opts o = {.csum_len = csum_length};
	generate_sums_to(&sink, &negotiated, &o, &sizes, map, -1);
	unmap_file(map);
	struct byte_source in = buffer_source(sig);
	enum sum_head_fault fault;
	return receive_sums_from(&in, &negotiated, &o, &fault);
}

// Runs one complete match of newf against s, with a fresh map and token writer for each call. The
// signature is left to the caller, so one can serve many passes.
static void
match_buffer(struct sum_head *s, const bytes &newf)
{
	struct token_writer tw = {};
	tw.out = {discard_write, -1, nullptr};
	int64_t len = int64_t(newf.size());
	struct map_view *map = map_buffer(
	    reinterpret_cast<const char *>(newf.data()), len, len,
	    std::max(3 * s->blength, MAX_MAP_SIZE), s->blength);
	match_sums_to(&tw, &negotiated, &NO_APPEND, s, map, len);
	unmap_file(map);
	token_writer_free(&tw);
}

// ---- in-memory micro benchmarks ------------------------------------------

constexpr size_t BUF = 64 << 20;

// The buffer is built on the first call and then shared. Callers fetch it before their timed loop,
// so generating it is not measured.
static const bytes &
buf64()
{
	static const bytes b = noise(BUF, 1);
	return b;
}

static void
BM_rolling_checksum(benchmark::State &state)
{
	const char *p = reinterpret_cast<const char *>(buf64().data());
	int32_t blk = int32_t(state.range(0));
	for (auto _ : state) {
		uint32_t acc = 0;
		// Only whole blocks are summed. With 700-byte blocks the last 564 bytes of the 64 MiB are
		// left out, though the byte count below includes them; 32768 divides it exactly.
		for (size_t off = 0; off + size_t(blk) <= BUF;
		    off += size_t(blk))
			acc += get_checksum1(p + off, blk);
		benchmark::DoNotOptimize(acc);
	}
	state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(BUF));
}
BENCHMARK(BM_rolling_checksum)->Arg(700)->Arg(32768);

static void
BM_md4(benchmark::State &state)
{
	const uint8_t *p = buf64().data();
	for (auto _ : state) {
		struct md_context md;
		uint8_t d[16];
		mdfour_begin(&md, 0);
		mdfour_update(&md, p, BUF);
		mdfour_result(&md, d);
		benchmark::DoNotOptimize(d);
	}
	state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(BUF));
}
BENCHMARK(BM_md4);

static void
BM_md5(benchmark::State &state)
{
	const uint8_t *p = buf64().data();
	for (auto _ : state) {
		struct md_context md;
		uint8_t d[16];
		md5_begin(&md);
		md5_update(&md, p, BUF);
		md5_result(&md, d);
		benchmark::DoNotOptimize(d);
	}
	state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(BUF));
}
BENCHMARK(BM_md5);

// Two digests of the same bytes in one pass (bytes counted once).
static void
BM_md5_pair(benchmark::State &state)
{
	const uint8_t *p = buf64().data();
	for (auto _ : state) {
		struct md_context a, b;
		uint8_t d[16];
		md5_begin(&a);
		md5_begin(&b);
		// Five bytes ahead put b out of step with a, so the two contexts reach their 64-byte block
		// boundaries at different places in the shared input.
		md5_update(&b, p, 5);
		md5_update_pair(&a, &b, p, BUF);
		md5_result(&a, d);
		md5_result(&b, d);
		benchmark::DoNotOptimize(d);
	}
	state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(BUF));
}
BENCHMARK(BM_md5_pair);

// Strong block sums as the generator makes them, per protocol.
static void
BM_block_sums(benchmark::State &state)
{
	protocol_version = int(state.range(0));
	const char *p = reinterpret_cast<const char *>(buf64().data());
	for (auto _ : state) {
		char sum[SUM_LENGTH];
		for (size_t off = 0; off + 8192 <= BUF; off += 8192)
			get_checksum2(p + off, 8192, sum);
		benchmark::DoNotOptimize(sum);
	}
	// Later benchmarks read this global too, so the last protocol tested must not stay in force.
	protocol_version = 31;
	state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(BUF));
}
BENCHMARK(BM_block_sums)->Arg(26)->Arg(29)->Arg(31);

// A generator's whole signature of 64 MiB (weak and strong sums of each
// block, written to a discarding sink) at protocols 29 (MD4) and 31
// (MD5), with the blocks digested one at a time (vector level 0) and
// side by side (level 2): the ratio of the two rows is the gain.
static void
BM_signature(benchmark::State &state)
{
	const struct proto pr = {.protocol = int(state.range(0))};
	const struct sum_opts o = {.csum_len = SUM_LENGTH};
	// The level is a global, unlike the protocol, which is passed through pr. It is set back to 2
	// after the loop.
	delta_vector_level = int(state.range(1));
	const char *p = reinterpret_cast<const char *>(buf64().data());
	struct sum_head sizes = {};
	sum_sizes(&sizes, int64_t(BUF), pr.protocol, o.csum_len, 0);
	for (auto _ : state) {
		struct byte_sink sink = {discard_write, -1, nullptr};
		struct map_view *map = map_buffer(p, int64_t(BUF),
		    int64_t(BUF), MAX_MAP_SIZE, sizes.blength);
		generate_sums_to(&sink, &pr, &o, &sizes, map, -1);
		unmap_file(map);
	}
	delta_vector_level = 2;
	state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(BUF));
}
BENCHMARK(BM_signature)->Args({29, 0})->Args({29, 2})->Args({31, 0})
    ->Args({31, 2});

// The whole sender's matching over a 64 MiB buffer: against itself,
// against a basis with scattered edits, against an unrelated basis.
static void
BM_match(benchmark::State &state)
{
	const bytes &base = buf64();
	// Static, because the library may call this function several times while it settles on an
	// iteration count; the edited and unrelated buffers are then built just once.
	static const bytes edited = scatter_edits(buf64(), 200, 7);
	static const bytes other = noise(BUF, 99);
	const bytes &newf = state.range(0) == 0 ? base
	    : state.range(0) == 1 ? edited : other;
	struct sum_head *s = signature(
	    reinterpret_cast<const char *>(base.data()), int64_t(BUF));
	for (auto _ : state)
		match_buffer(s, newf);
	free_sums(s);
	state.SetBytesProcessed(int64_t(state.iterations()) *
	    int64_t(newf.size()));
	state.SetLabel(state.range(0) == 0 ? "identical"
	    : state.range(0) == 1 ? "scattered edits" : "no match");
}
BENCHMARK(BM_match)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// The search's rolling scan alone over a buffer that matches nothing.
static void
BM_match_scan(benchmark::State &state)
{
	static const bytes other = noise(BUF, 99);
	struct sum_head *s = signature(
	    reinterpret_cast<const char *>(buf64().data()), int64_t(BUF));
	// Built ahead of the loop, so this measures the scan alone; the file comparison below includes
	// the table in its time.
	build_hash_table(s);
	struct map_view *map = map_buffer(
	    reinterpret_cast<const char *>(other.data()), int64_t(BUF),
	    int64_t(BUF), std::max(3 * s->blength, MAX_MAP_SIZE), s->blength);
	int64_t stops = 0;
	for (auto _ : state)
		stops = match_scan(s, map, int64_t(BUF));
	unmap_file(map);
	free_sums(s);
	state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(BUF));
	// Each pass overwrites stops, so the counter shows the figure for one pass, not a sum over the
	// iterations.
	state.counters["stops"] = double(stops);
}
BENCHMARK(BM_match_scan)->Unit(benchmark::kMillisecond);

// ---- files on disk, against md5sum ---------------------------------------

static double
seconds_since(std::chrono::steady_clock::time_point t0)
{
	return std::chrono::duration<double>(
	    std::chrono::steady_clock::now() - t0).count();
}

// Wall time of "md5sum path", output discarded.
static double
time_md5sum(const std::string &path)
{
	posix_spawn_file_actions_t fa;
	posix_spawn_file_actions_init(&fa);
	posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
	char arg0[] = "md5sum";
	std::string p = path;
	char *argv[] = {arg0, p.data(), nullptr};
	// The clock starts before the spawn, so process start-up and exit count towards md5sum's time.
	auto t0 = std::chrono::steady_clock::now();
	pid_t pid;
	if (posix_spawnp(&pid, "md5sum", &fa, nullptr, argv, environ) != 0) {
		posix_spawn_file_actions_destroy(&fa);
		return -1;
	}
	int status;
	waitpid(pid, &status, 0);
	posix_spawn_file_actions_destroy(&fa);
	// A child that was killed or exited non-zero gives no usable time; the negative result makes
	// report print "not measured".
	if (!WIFEXITED(status) || WEXITSTATUS(status))
		return -1;
	return seconds_since(t0);
}

// Returns the shortest of three runs, which is the one least disturbed by other load. One negative
// time gives up at once and makes the whole result -1.
template <typename F>
static double
best_of_3(F f)
{
	double best = 1e30;
	for (int i = 0; i < 3; i++) {
		double t = f();
		if (t < 0)
			return -1;
		best = std::min(best, t);
	}
	return best;
}

// Continues after short writes until all data is out, and returns true only if every byte was
// written and close succeeded.
static bool
write_whole(const std::string &path, const bytes &data)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
	if (fd < 0)
		return false;
	size_t off = 0;
	while (off < data.size()) {
		ssize_t w = write(fd, data.data() + off, data.size() - off);
		if (w <= 0)
			break;
		off += size_t(w);
	}
	// close comes first in the condition so that the descriptor is released even after a failed
	// write.
	return close(fd) == 0 && off == data.size();
}

static double
time_file_md5(const std::string &path)
{
	struct stat st;
	if (stat(path.c_str(), &st) != 0)
		return -1;
	char sum[SUM_LENGTH];
	auto t0 = std::chrono::steady_clock::now();
	file_checksum(path.c_str(), &st, sum);
	return seconds_since(t0);
}

// Opens path and runs f on a sender's map of it.
template <typename F>
static double
time_mapped(const std::string &path, int32_t blength, F f)
{
	// Opening, mapping and closing are all inside the measured time, as they are for md5sum.
	auto t0 = std::chrono::steady_clock::now();
	int fd = open(path.c_str(), O_RDONLY);
	if (fd < 0)
		return -1;
	struct stat st;
	fstat(fd, &st);
	struct map_view *map = map_file(fd, st.st_size,
	    std::max(3 * blength, MAX_MAP_SIZE), blength);
	f(map, int64_t(st.st_size));
	unmap_file(map);
	close(fd);
	return seconds_since(t0);
}

static void
report(const char *what, double ours, double md5sum, bool time_ratio,
    double target)
{
	if (ours <= 0 || md5sum <= 0) {
		printf("%-40s not measured\n", what);
		return;
	}
	// Both ratios compare the same two times, but in opposite directions. With ours 2.2 s and
	// md5sum 2.0 s, the speed ratio is 0.91, which meets a target of 0.9, and the time ratio is
	// 1.10, which meets 1.3.
	double ratio = time_ratio ? ours / md5sum : md5sum / ours;
	bool met = time_ratio ? ratio <= target : ratio >= target;
	printf("%-40s %7.3f s  md5sum %7.3f s  %s %.2f (target %s %.2f) %s\n",
	    what, ours, md5sum, time_ratio ? "time ratio" : "speed ratio",
	    ratio, time_ratio ? "<=" : ">=", target, met ? "met" : "MISSED");
}

static void
file_comparisons(void)
{
	const char *mb_env = getenv("DULVO_BENCH_MB");
	// A value of 0, or text that atol cannot read as a number, skips the file comparisons.
	size_t mb = mb_env ? size_t(atol(mb_env)) : 1024;
	if (mb == 0)
		return;
	const char *tmp = getenv("TMPDIR");
	std::string dir = tmp && *tmp ? tmp : "/tmp";
	std::string basis_path = dir + "/dulvo_bench_basis";
	std::string new_path = dir + "/dulvo_bench_new";
	size_t len = mb << 20;

	printf("\nFiles of %zu MiB in %s\n", mb, dir.c_str());
	struct sum_head *with_edits, *unrelated;
	{
		// The inner blocks free these buffers, each about the size of the file, before timing
		// starts, leaving memory for the page cache.
		bytes basis = noise(len, 3);
		with_edits = signature(reinterpret_cast<const char *>(
		    basis.data()), int64_t(len));
		bytes newf = scatter_edits(basis, 2000, 11);
		if (!write_whole(basis_path, basis) ||
		    !write_whole(new_path, newf)) {
			printf("cannot write the files\n");
			unlink(basis_path.c_str());
			unlink(new_path.c_str());
			return;
		}
	}
	{
		bytes other = noise(len, 5);
		unrelated = signature(reinterpret_cast<const char *>(
		    other.data()), int64_t(len));
	}

	time_md5sum(new_path); // into the page cache
	double md5sum = best_of_3([&] { return time_md5sum(new_path); });
	double md5 = best_of_3([&] { return time_file_md5(new_path); });
	int64_t stops = 0;
	double scan = best_of_3([&] {
		return time_mapped(new_path, unrelated->blength,
		    [&](struct map_view *map, int64_t flen) {
			// match_scan needs the hash table, so each of the three runs builds it again and pays
			// for it.
			build_hash_table(unrelated);
			stops = match_scan(unrelated, map, flen);
		});
	});
	double match = best_of_3([&] {
		return time_mapped(new_path, with_edits->blength,
		    [&](struct map_view *map, int64_t flen) {
			struct token_writer tw = {};
			tw.out = {discard_write, -1, nullptr};
			match_sums_to(&tw, &negotiated, &NO_APPEND,
			    with_edits, map, flen);
			token_writer_free(&tw);
		});
	});
	// literal_data keeps adding up over matches, and the three timed runs have already raised it.
	// One more untimed pass from this mark gives the count for a single match.
	int64_t lit0 = stats.literal_data;
	time_mapped(new_path, with_edits->blength,
	    [&](struct map_view *map, int64_t flen) {
		struct token_writer tw = {};
		tw.out = {discard_write, -1, nullptr};
		match_sums_to(&tw, &negotiated, &NO_APPEND, with_edits,
		    map, flen);
		token_writer_free(&tw);
	});

	report("MD5 of the file (file_checksum)", md5, md5sum, false, 0.9);
	report("rolling search, no match", scan, md5sum, false, 1.5);
	printf("%-40s %lld stops for a closer look in %zu MiB\n", "",
	    (long long)stops, mb);
	report("matching, scattered small edits", match, md5sum, true, 1.3);
	printf("%-40s %s literal bytes of %s, blength %d\n", "",
	    std::to_string(stats.literal_data - lit0).c_str(),
	    std::to_string(len).c_str(), with_edits->blength);

	free_sums(with_edits);
	free_sums(unrelated);
	unlink(basis_path.c_str());
	unlink(new_path.c_str());
}

int
main(int argc, char **argv)
{
	// Must be set before any benchmark runs; BM_block_sums returns to this same value.
	protocol_version = 31;
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	// Benchmark filters given on the command line do not affect this part; only DULVO_BENCH_MB can
	// turn it off.
	file_comparisons();
	return 0;
}
