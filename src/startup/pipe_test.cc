#include "startup/pipe.h"

#include <csignal>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "startup/cleanup.h"

// A core dump and a kill by a signal are told apart: the exit-code table
// gives them 15 and 16.
TEST(child_exit_code, follows_the_exit_code_table)
{
	struct {
		int status;
		int code;
	} cases[] = {
	    {W_EXITCODE(0, 0), 0},
	    {W_EXITCODE(30, 0), RERR_TIMEOUT},
	    {W_EXITCODE(255, 0), 255},
	    {W_EXITCODE(0, SIGKILL), RERR_TERMINATED},
	    {W_EXITCODE(0, SIGINT), RERR_TERMINATED},
	    {W_EXITCODE(0, SIGSEGV) | WCOREFLAG, RERR_CRASHED},
	    {W_STOPCODE(SIGSTOP), RERR_WAITCHILD},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(&c - cases);
		EXPECT_EQ(child_exit_code(c.status), c.code);
	}
}
