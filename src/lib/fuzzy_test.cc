#include "lib/fuzzy.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

// ---- fuzzy scoring --------------------------------------------------------

TEST(find_filename_suffix, table)
{
	struct {
		const char *name, *want;
	} cases[] = {
	    {"foo.tar.gz", ".gz"}, {"foo.c.orig", ".c"}, {"foo.1", ".1"},
	    {"foo.tar.1", ".tar"}, {"foo.txt~", ".txt"}, {"foo.c.~1~", ".c"},
	    {".bashrc", ""}, {"foo.bak", ""}, {"foo.old.c", ".c"},
	    {"foo", ""}, {"foo.", "."},
	    // Each backup test reads to the end of the name: only the last
	    // suffix can be skipped as a backup one.
	    {"a.b.bak.old", ".bak"},
	};
	for (const auto &c : cases) {
		int len;
		const char *s = find_filename_suffix(c.name,
		    static_cast<int>(strlen(c.name)), &len);
		EXPECT_EQ(std::string(s, static_cast<size_t>(len)), c.want)
		    << c.name;
	}
}

TEST(fuzzy_distance, table)
{
	struct {
		const char *a, *b;
		uint32_t want;
	} cases[] = {
	    {"abc", "abc", 0},
	    {"a", "b", 65537},
	    {"", "ab", 2 * 65536 + 'a' + 'b'},
	    {"ab", "", 2 * 65536 + 'a' + 'b'},
	    {"", "", 0},
	};
	for (const auto &c : cases) {
		unsigned la = static_cast<unsigned>(strlen(c.a));
		unsigned lb = static_cast<unsigned>(strlen(c.b));
		EXPECT_EQ(fuzzy_distance(c.a, la, c.b, lb), c.want)
		    << c.a << " / " << c.b;
	}
	// One edit costs less than two; the score is symmetric in length.
	uint32_t one = fuzzy_distance("report.txt", 10, "report.tx", 9);
	uint32_t two = fuzzy_distance("report.txt", 10, "repor.tx", 8);
	EXPECT_LT(one, two);
	EXPECT_GE(one, FUZZY_UNIT);
}
