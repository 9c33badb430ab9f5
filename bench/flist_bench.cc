// Building, sorting and searching a file list of one million entries, laid
// out as on a receiving side that preserves owners and groups (depth,
// owner and group slots): 10,000 directories of 100 files each.  Arrival
// order is a directory at a time with each directory's names shuffled, as
// a scan of unsorted directories sends them; a second case shuffles
// everything.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "filelist/flist.h"
#include "opts/options.h"

constexpr int DIRS = 10000, FILES_PER_DIR = 99; // plus the directory itself
constexpr int ENTRIES = DIRS * (FILES_PER_DIR + 1);

struct bench_name {
	std::string dir;  // dirname, shared per directory
	std::string base;
	bool is_dir;
	int dir_id; // one number per distinct dirname
};

static std::vector<bench_name>
make_names(bool full_shuffle)
{
	std::mt19937 rng(42);
	std::vector<bench_name> names;
	names.reserve(ENTRIES);
	for (int d = 0; d < DIRS; d++) {
		char dir[64], sub[64];
		snprintf(dir, sizeof dir, "top/group%03d", d / 100);
		snprintf(sub, sizeof sub, "dir%05d", d);
		size_t first = names.size();
		names.push_back({dir, sub, true, d / 100});
		std::string path = std::string(dir) + "/" + sub;
		for (int f = 0; f < FILES_PER_DIR; f++) {
			char base[64];
			snprintf(base, sizeof base, "file-%05d.%s",
			    static_cast<int>(rng() % 100000),
			    f % 3 ? "dat" : "txt");
			names.push_back({path, base, false, DIRS + d});
		}
		std::shuffle(names.begin() + static_cast<long>(first),
		    names.end(), rng);
	}
	if (full_shuffle)
		std::shuffle(names.begin(), names.end(), rng);
	return names;
}

static void
bench_setup(void)
{
	protocol_version = 31;
	am_sender = 0;
	inc_recurse = 0;
	file_extra_cnt = 3;
	uid_ndx = 2;
	gid_ndx = 3;
}

// What a list receiver does per entry: one shared dirname string per run
// of one directory, a pool block for the record and its name.
static struct file_list *
build_list(const std::vector<bench_name> &names)
{
	struct file_list *flist = flist_new(0, "bench");
	int last_dir = -1;
	const char *dirname = nullptr;
	for (const auto &n : names) {
		if (n.dir_id != last_dir) {
			char *s = static_cast<char *>(pool_alloc(flist->pool,
			    n.dir.size() + 1, "bench"));
			memcpy(s, n.dir.c_str(), n.dir.size() + 1);
			dirname = s;
			last_dir = n.dir_id;
		}
		unsigned mode = n.is_dir ? (S_IFDIR | 0755) : (S_IFREG | 0644);
		struct file_entry *f = file_entry_alloc(flist,
		    file_opt_extra_cnt(mode, 0), n.base.size() + 1, "bench");
		f->dirname = dirname;
		memcpy(f->basename, n.base.c_str(), n.base.size() + 1);
		f->mode = static_cast<uint16_t>(mode);
		f->modtime = 1700000000;
		f->size_low = 4096;
		F_DEPTH(f) = n.is_dir ? 3 : 4;
		F_OWNER(f) = 1000;
		F_GROUP(f) = 1000;
		flist_expand(flist, 1);
		flist->items[flist->used++] = f;
	}
	flist->sorted_items = flist->items;
	return flist;
}

static void
report_memory(benchmark::State &state, struct file_list *flist,
    const std::vector<bench_name> &names)
{
	double n = flist->used;
	size_t name_bytes = 0;
	for (const auto &e : names)
		name_bytes += e.base.size() + 1;
	alloc_pool_t pool = flist->pool;
	size_t extent_bytes = pool->e_created * (pool->size + 32);
	size_t array_bytes = static_cast<size_t>(flist->capacity) *
	    sizeof(struct file_entry *);
	state.counters["entries"] = n;
	state.counters["record_B"] = static_cast<double>(
	    (file_extra_cnt * EXTRA_LEN + 7) / 8 * 8 + FILE_STRUCT_LEN);
	state.counters["name_B"] = static_cast<double>(name_bytes) / n;
	state.counters["pool_B"] = static_cast<double>(pool->b_allocated) / n;
	state.counters["total_B"] =
	    static_cast<double>(extent_bytes + array_bytes) / n;
}

static void
BM_build_and_sort(benchmark::State &state)
{
	bench_setup();
	std::vector<bench_name> names = make_names(state.range(0) != 0);
	struct file_list *flist = nullptr;
	for (auto _ : state) {
		flist = build_list(names);
		flist_sort_and_clean(flist, 0);
		benchmark::DoNotOptimize(flist->high);
		state.PauseTiming();
		if (flist->high != ENTRIES - 1)
			state.SkipWithError("entries lost in sort-and-clean");
		report_memory(state, flist, names);
		flist_free(flist);
		state.ResumeTiming();
	}
	state.SetItemsProcessed(state.iterations() * ENTRIES);
}
BENCHMARK(BM_build_and_sort)->Arg(0)->Arg(1)->ArgName("shuffled")
    ->Unit(benchmark::kMillisecond);

static void
BM_build_only(benchmark::State &state)
{
	bench_setup();
	std::vector<bench_name> names = make_names(false);
	for (auto _ : state) {
		struct file_list *flist = build_list(names);
		benchmark::DoNotOptimize(flist->used);
		state.PauseTiming();
		flist_free(flist);
		state.ResumeTiming();
	}
	state.SetItemsProcessed(state.iterations() * ENTRIES);
}
BENCHMARK(BM_build_only)->Unit(benchmark::kMillisecond);

// One million lookups by name, in random order, of entries that are all
// present.
static void
BM_find(benchmark::State &state)
{
	bench_setup();
	std::vector<bench_name> names = make_names(false);
	struct file_list *flist = build_list(names);
	flist_sort_and_clean(flist, 0);
	struct file_list *probe = flist_new(FLIST_TEMP, "bench");
	std::vector<bench_name> shuffled = names;
	std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(9));
	struct file_list *probes = build_list(shuffled);
	int misses = 0;
	for (auto _ : state) {
		for (int i = 0; i < probes->used; i++)
			misses += flist_find(flist, probes->items[i]) < 0;
	}
	if (misses)
		state.SkipWithError("lookup missed an entry");
	state.SetItemsProcessed(state.iterations() * probes->used);
	flist_free(probes);
	flist_free(probe);
	flist_free(flist);
}
BENCHMARK(BM_find)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
