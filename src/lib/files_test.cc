#include "lib/files.h"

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

#include "lib/base.h"

// ---- time -----------------------------------------------------------------

TEST(cmp_time, window_and_extremes)
{
	int saved = modify_window;
	struct {
		int window;
		time_t a, b;
		int want;
	} cases[] = {
	    {0, 1, 2, -1}, {0, 2, 1, 1}, {0, 5, 5, 0},
	    {2, 1, 3, 0}, {2, 3, 1, 0}, {2, 1, 4, -1}, {2, 4, 1, 1},
	    {1, INT64_MIN, INT64_MAX, -1}, {1, INT64_MAX, INT64_MIN, 1},
	    {INT_MAX, INT64_MIN, INT64_MAX, -1},
	    {INT_MAX, INT64_MAX - 5, INT64_MAX, 0},
	};
	for (const auto &c : cases) {
		modify_window = c.window;
		EXPECT_EQ(cmp_time(c.a, c.b), c.want)
		    << c.a << " " << c.b << " w " << c.window;
	}
	modify_window = saved;
}
