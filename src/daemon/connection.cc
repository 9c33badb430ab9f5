// Connection slots in a daemon module's lock file.
#include "daemon/connection.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

// Locks the 4 bytes of slot i without waiting; true when this process
// now holds them.
static bool
lock_slot(int fd, int i)
{
	struct flock lock = {};
	lock.l_type = F_WRLCK;
	lock.l_whence = SEEK_SET;
	lock.l_start = off_t(i) * 4;
	lock.l_len = 4;
	return fcntl(fd, F_SETLK, &lock) == 0;
}

bool
claim_connection(const char *lockfile, int max)
{
	if (max <= 0)
		return true;
	// The descriptor stays open (and the lock held) until the process
	// ends; commands the session runs need not inherit it.
	int fd = open(lockfile, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
	if (fd < 0)
		return false;
	for (int i = 0; i < max; i++) {
		if (lock_slot(fd, i))
			return true;
	}
	close(fd);
	errno = 0;
	return false;
}
