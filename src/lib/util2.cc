// Memory and fatal helpers shared by every module.
#include "lib/util.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "filelist/flist.h"
#include "opts/log.h"
#include "startup/cleanup.h"
#include "startup/main.h"

void
out_of_memory(const char *name)
{
	rprintf(LOG_ERROR, "ERROR: out of memory in %s [%s]\n", name,
	    who_am_i());
	exit_cleanup(RERR_MALLOC);
}

void
overflow_exit(const char *name)
{
	rprintf(LOG_ERROR, "ERROR: buffer overflow in %s [%s]\n", name,
	    who_am_i());
	exit_cleanup(RERR_MALLOC);
}

// No single array may reach 1 GiB: a count taken from the peer that would
// overflow the multiplication is refused before it is made.
constexpr size_t MALLOC_MAX = 0x40000000;

void *
_new_array(size_t count, size_t size, int zeroed)
{
	if (size == 0)
		size = 1;
	if (count >= MALLOC_MAX / size) {
		errno = ENOMEM;
		return nullptr;
	}
	if (count == 0)
		count = 1;
	return zeroed ? calloc(count, size) : malloc(count * size);
}

void *
_realloc_array(void *ptr, size_t size, size_t count)
{
	if (size == 0)
		size = 1;
	if (count >= MALLOC_MAX / size) {
		errno = ENOMEM;
		return nullptr;
	}
	if (count == 0)
		count = 1;
	if (!ptr)
		return malloc(count * size);
	return realloc(ptr, count * size);
}

const char *
sum_as_hex(const char *sum)
{
	static char buf[32 * 2 + 1];
	static constexpr char hexdigits[] = "0123456789abcdef";
	int len = checksum_len;
	if (len > 32)
		len = 32;
	if (len < 0)
		len = 0;
	for (int i = 0; i < len; i++) {
		unsigned char c = static_cast<unsigned char>(sum[i]);
		buf[i * 2] = hexdigits[c >> 4];
		buf[i * 2 + 1] = hexdigits[c & 0xF];
	}
	buf[len * 2] = '\0';
	return buf;
}
