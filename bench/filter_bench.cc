// Cost of deciding a tree's names against a typical rule list: a hundred
// thousand paths checked against fifty rules of every shape (plain names,
// suffix wildcards, anchored paths, "**" paths, directory rules), next to
// the same paths checked against an empty list.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "filter/exclude.h"

namespace {

// Both benchmarks go through check_all, which builds the paths, loads the rules if asked, times
// the check_filter calls alone and then empties the list. The rules live in the global
// filter_list, so each call has to leave it empty for the next.
std::vector<std::string>
make_paths(void)
{
	static const char *const exts[] = {".c", ".h", ".o", ".txt", ".png",
	    ".tmp", "", ".orig"};
	std::vector<std::string> v;
	v.reserve(100000);
	for (int i = 0; v.size() < 100000; i++) {
		// For example, i = 100 gives src/mod3/sub9/file100.png. As 97 and 13 share no factor, the
		// paths spread over 1261 directories.
		std::string dir = "src/mod" + std::to_string(i % 97) + "/sub" +
		    std::to_string(i % 13);
		v.push_back(dir + "/file" + std::to_string(i) + exts[i % 8]);
	}
	return v;
}

void
add_fifty_rules(void)
{
	const char *rules[] = {"- *.o", "- *.tmp", "- *~", "- core",
	    "- .git/", "- /build/", "+ */", "- **/cache/**", "- *.orig",
	    "- /src/mod1/sub1/", "- src/mod2/*.png", "- [#]*", "- .*.swp",
	    "- *.bak", "- /tmp", "- *.pyc", "- __pycache__/", "- node_modules/",
	    "- *.class", "- target/", "- *.log", "- /dist/", "- *.a",
	    "- *.so", "- *.dll", "- *.exe", "- Thumbs.db", "- .DS_Store",
	    "- **/gen/*.c", "- mod9*/sub[0-3]/*.txt", "- *.rej", "- *.old",
	    "- /src/mod50/", "- sub12/file1*", "- *.elc", "- *.obj",
	    "- *.Z", "- *.ln", "- RCS/", "- CVS/", "- .svn/", "- .hg/",
	    "- /README.tmp", "- **/*.swo", "- x/y/z", "- *.lock", "- *.pid",
	    "- *.sock", "- *.err", "- *.out"};
	// Keeps the number in the function and benchmark names true when rules are edited.
	static_assert(sizeof rules / sizeof rules[0] == 50);
	for (const char *r : rules)
		parse_filter_str(&filter_list, r, rule_template(0), 0);
}

void
check_all(benchmark::State &state, bool with_rules)
{
	std::vector<std::string> paths = make_paths();
	if (with_rules)
		add_fifty_rules();
	long excluded = 0;
	for (auto _ : state) {
		// A negative result means excluded. Counting these gives the loop a result that
		// DoNotOptimize can keep alive.
		for (const auto &p : paths)
			excluded += check_filter(&filter_list, LOG_INFO,
			    p.c_str(), 0) < 0;
	}
	benchmark::DoNotOptimize(excluded);
	state.SetItemsProcessed(state.iterations() *
	    static_cast<int64_t>(paths.size()));
	// The library may call a benchmark several times; without this, the rules would pile up to
	// 100, then 150.
	clear_filter_list(&filter_list);
}

void
BM_check_filter_no_rules(benchmark::State &state)
{
	check_all(state, false);
}

void
BM_check_filter_fifty_rules(benchmark::State &state)
{
	check_all(state, true);
}

BENCHMARK(BM_check_filter_no_rules)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_check_filter_fifty_rules)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
