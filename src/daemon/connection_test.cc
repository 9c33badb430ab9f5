// Connection slots: each process holds one free slot below the maximum.
#include "daemon/connection.h"

#include <cerrno>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "daemon/test_fixture.h"

class connection_test : public daemon_fixture {
protected:
	// What claim_connection gives another process: 1 a slot, 0 none
	// (errno 0), 2 a failure with errno set.
	int claim_elsewhere(const std::string &lock, int max)
	{
		pid_t pid = fork();
		if (pid == 0) {
			bool ok = claim_connection(lock.c_str(), max);
			_exit(ok ? 1 : errno ? 2 : 0);
		}
		int status = 0;
		waitpid(pid, &status, 0);
		return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	}
};

TEST_F(connection_test, slots_are_held_for_the_life_of_the_process)
{
	std::string lock = path("lock");
	EXPECT_TRUE(claim_connection(lock.c_str(), 0)); // no limit, no file
	EXPECT_EQ(access(lock.c_str(), F_OK), -1);
	ASSERT_TRUE(claim_connection(lock.c_str(), 1));
	struct stat st;
	ASSERT_EQ(stat(lock.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0600u);
	EXPECT_EQ(claim_elsewhere(lock, 1), 0); // slot 0 is ours
	EXPECT_EQ(claim_elsewhere(lock, 2), 1); // slot 1 is free
	EXPECT_EQ(claim_elsewhere(path("no/such/dir/lock"), 1), 2);
}
