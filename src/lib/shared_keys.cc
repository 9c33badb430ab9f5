// Keys shared across fork through per-process logs in one shared mapping.
#include "lib/shared_keys.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

#include "lib/alloc.h"
#include "lib/base.h"
#include "lib/hashtable.h"

// Room for the processes of one destination side (generator, receiver)
// and a few more; a million keys each.  The mapping is reserved, not
// committed: only the pages a log has reached are ever touched.
static constexpr int SK_LOGS = 4;
static constexpr uint64_t SK_LOG_KEYS = uint64_t(1) << 20;

// One log: its owner's pid (0 while free), a full flag and the count of
// keys published.  A key is written before the count that covers it is
// stored (release), and read only below a count loaded (acquire).
struct sk_head {
	int32_t owner;
	uint32_t full;
	uint64_t count;
};

struct sk_shared {
	struct sk_head head[SK_LOGS];
	uint32_t homeless; // a process found no free log
	int64_t keys[SK_LOGS][SK_LOG_KEYS];
};

// This process's view: every key it knows, how far it has read each
// log, and the log it writes (claimed for mine_pid; a forked child
// claims its own).
struct shared_keys {
	struct sk_shared *shm;
	struct hashtable *known;
	uint64_t seen[SK_LOGS];
	int mine;
	pid_t mine_pid;
};

struct shared_keys *
shared_keys_open(void)
{
	void *p = mmap(nullptr, sizeof(struct sk_shared), PROT_READ
	    | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	if (p == MAP_FAILED)
		out_of_memory("shared_keys_open");
	struct shared_keys *sk = new_array0(struct shared_keys, 1);
	if (!sk)
		out_of_memory("shared_keys_open");
	sk->shm = static_cast<struct sk_shared *>(p);
	sk->known = hashtable_create(64, 1);
	sk->mine = -1;
	return sk;
}

void
shared_keys_close(struct shared_keys *sk)
{
	if (!sk)
		return;
	munmap(sk->shm, sizeof(struct sk_shared));
	hashtable_destroy(sk->known);
	free(sk);
}

// The log this process writes, claimed at its first use; -1 when every
// log belongs to another process.
static int
sk_my_log(struct shared_keys *sk)
{
	pid_t me = getpid();
	if (sk->mine >= 0 && sk->mine_pid == me)
		return sk->mine;
	sk->mine = -1;
	for (int i = 0; i < SK_LOGS; i++) {
		std::atomic_ref<int32_t> owner(sk->shm->head[i].owner);
		int32_t expect = 0;
		if (owner.load() == me || owner.compare_exchange_strong(expect,
		    me)) {
			sk->mine = i;
			sk->mine_pid = me;
			break;
		}
	}
	return sk->mine;
}

void
shared_keys_add(struct shared_keys *sk, int64_t key)
{
	hashtable_find(sk->known, key, 1);
	int i = sk_my_log(sk);
	if (i < 0) {
		std::atomic_ref<uint32_t>(sk->shm->homeless).store(1);
		return;
	}
	struct sk_head *h = &sk->shm->head[i];
	std::atomic_ref<uint64_t> count(h->count);
	uint64_t n = count.load(std::memory_order_relaxed);
	if (n == SK_LOG_KEYS) {
		std::atomic_ref<uint32_t>(h->full).store(1);
		return;
	}
	sk->shm->keys[i][n] = key;
	count.store(n + 1, std::memory_order_release);
}

// Takes in what the other logs gained; returns false when one of them
// lost a key.
static bool
sk_catch_up(struct shared_keys *sk)
{
	pid_t me = getpid();
	bool complete = !std::atomic_ref<uint32_t>(sk->shm->homeless).load();
	for (int i = 0; i < SK_LOGS; i++) {
		struct sk_head *h = &sk->shm->head[i];
		if (std::atomic_ref<int32_t>(h->owner).load() == me)
			continue;
		uint64_t n = std::atomic_ref<uint64_t>(h->count).load(
		    std::memory_order_acquire);
		for (uint64_t j = sk->seen[i]; j < n; j++)
			hashtable_find(sk->known, sk->shm->keys[i][j], 1);
		sk->seen[i] = n;
		if (std::atomic_ref<uint32_t>(h->full).load())
			complete = false;
	}
	return complete;
}

bool
shared_keys_has(struct shared_keys *sk, int64_t key)
{
	if (hashtable_find(sk->known, key, 0))
		return true;
	if (!sk_catch_up(sk))
		return true;
	return hashtable_find(sk->known, key, 0) != nullptr;
}
