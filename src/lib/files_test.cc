/*
 * Tests the time comparison and the renaming of busy executables without touching any real file.
 * The first runs a table of times under different values of the global modify_window. The second
 * passes robust_unlink_with a set of fake calls, which read the taken names from one static vector
 * and record the renames in another.
 */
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
	// modify_window is global, so it is put back for the tests that follow.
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

// A busy executable is moved aside to the first free ".dulvoNNN" name of
// its directory; the counter goes on from there and wraps below 1000.
static std::vector<std::string> busy_taken, busy_renamed;

static int
busy_unlink(const char *)
{
	// Only ETXTBSY leads to the rename; another errno would make robust_unlink_with return -1 at
	// once.
	errno = ETXTBSY;
	return -1;
}

static int
busy_probe(const char *name, struct stat *)
{
	for (const auto &t : busy_taken) {
		if (t == name)
			return 0;
	}
	errno = ENOENT;
	return -1;
}

static int
busy_rename(const char *from, const char *to)
{
	busy_renamed.push_back(std::string(from) + ">" + to);
	return 0;
}

TEST(robust_unlink, busy_file_moves_to_the_first_free_name)
{
	static constexpr struct unlink_ops ops = {busy_unlink, busy_probe,
	    busy_rename};
	busy_taken = {"d/.dulvo001", "d/.dulvo002", "d/.dulvo999"};
	busy_renamed.clear();
	int counter = 1;
	EXPECT_EQ(robust_unlink_with("d/prog", &ops, &counter), 0);
	// 001 and 002 are taken and 003 is free; the counter has already moved past the name it
	// produced.
	EXPECT_EQ(counter, 4);
	counter = 999;
	EXPECT_EQ(robust_unlink_with("d/prog", &ops, &counter), 0);
	EXPECT_EQ(counter, 4); // 999, then 001 and 002 taken after the wrap
	// Both calls choose 003 because busy_rename only records the move and does not add the new
	// name to busy_taken.
	EXPECT_EQ(busy_renamed, (std::vector<std::string>{
	    "d/prog>d/.dulvo003", "d/prog>d/.dulvo003"}));
}
