/*
 * Checks that the memory exits end with code 22 and name their caller, and that array allocation
 * refuses sizes at or past the limit. The exits run as death tests, so the test process itself
 * survives them.
 */
#include "lib/alloc.h"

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

// ---- fatal helpers --------------------------------------------------------

TEST(fatal_exits, messages_and_code)
{
	EXPECT_EXIT(out_of_memory("some_caller"), ::testing::ExitedWithCode(22),
	    "ERROR: out of memory in some_caller \\[");
	EXPECT_EXIT(overflow_exit("other"), ::testing::ExitedWithCode(22),
	    "ERROR: buffer overflow in other \\[");
	// (ASan fails huge news itself, so the handler is called directly.)
	EXPECT_EXIT(
	    {
		    install_new_handler();
		    std::get_new_handler()();
	    },
	    ::testing::ExitedWithCode(22), "ERROR: out of memory in new \\[");
	errno = 0;
	// 134217728 elements of 8 bytes make exactly 1 GiB, which is already refused.
	EXPECT_EQ(new_array_sized(0x40000000 / 8, 8, 0), nullptr);
	EXPECT_EQ(errno, ENOMEM);
	// The product would wrap around; array_fits divides the limit instead of multiplying, so such
	// counts are caught.
	EXPECT_EQ(new_array_sized(SIZE_MAX / 2, 4, 1), nullptr);
	EXPECT_EQ(realloc_array_sized(nullptr, 16, SIZE_MAX / 8), nullptr);
	void *p = new_array_sized(0x40000000 / 8 - 1, 1, 0);
	EXPECT_NE(p, nullptr);
	free(p);
}
