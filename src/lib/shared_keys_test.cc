// Keys added on either side of a fork are found on the other.
#include "lib/shared_keys.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

namespace {

// Runs body in a child and returns its exit status (body's result).
template <typename F>
int
in_child(F body)
{
	pid_t pid = fork();
	if (pid == 0)
		_exit(body());
	int status = -1;
	EXPECT_EQ(waitpid(pid, &status, 0), pid);
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(shared_keys, keys_cross_the_fork_both_ways)
{
	struct shared_keys *sk = shared_keys_open();
	shared_keys_add(sk, 11);
	// The child finds the parent's key, not one nobody added, and adds
	// its own after the fork.
	EXPECT_EQ(in_child([sk] {
		int ok = shared_keys_has(sk, 11) && !shared_keys_has(sk, 12);
		shared_keys_add(sk, 13);
		shared_keys_add(sk, -14);
		return ok ? 0 : 1;
	}), 0);
	EXPECT_TRUE(shared_keys_has(sk, 13));
	EXPECT_TRUE(shared_keys_has(sk, -14));
	EXPECT_FALSE(shared_keys_has(sk, 12));
	// A later child sees what the earlier one added.
	EXPECT_EQ(in_child([sk] { return shared_keys_has(sk, 13) ? 0 : 1; }),
	    0);
	shared_keys_close(sk);
}

// A process that finds every log taken cannot publish: from then on the
// others answer yes for any key rather than miss one of its.
TEST(shared_keys, a_key_that_cannot_be_published_makes_every_lookup_yes)
{
	struct shared_keys *sk = shared_keys_open();
	shared_keys_add(sk, 1);
	for (int64_t k = 2; k <= 4; k++) {
		EXPECT_EQ(in_child([sk, k] {
			shared_keys_add(sk, k);
			return 0;
		}), 0);
	}
	EXPECT_FALSE(shared_keys_has(sk, 99));
	EXPECT_EQ(in_child([sk] {
		shared_keys_add(sk, 5);
		return 0;
	}), 0);
	EXPECT_TRUE(shared_keys_has(sk, 99));
	shared_keys_close(sk);
}

} // namespace
