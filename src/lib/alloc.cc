// The memory exits, the new-handler and array allocation.
#include "lib/alloc.h"

#include <cerrno>
#include <cstdlib>
#include <new>

#include "lib/base.h"

void
out_of_memory(const char *name)
{
	fatal_role(RERR_MALLOC, "ERROR: out of memory in %s", name);
}

void
overflow_exit(const char *name)
{
	fatal_role(RERR_MALLOC, "ERROR: buffer overflow in %s", name);
}

static void
new_failed(void)
{
	out_of_memory("new");
}

void
install_new_handler(void)
{
	std::set_new_handler(new_failed);
}

// The byte count of an array of count items of size bytes, a zero of
// either taken as one; 0 with errno ENOMEM past the allocation limit.
static size_t
array_bytes(size_t count, size_t size)
{
	if (size == 0)
		size = 1;
	if (!array_fits(count, size)) {
		errno = ENOMEM;
		return 0;
	}
	return (count ? count : 1) * size;
}

void *
new_array_sized(size_t count, size_t size, int zeroed)
{
	size_t bytes = array_bytes(count, size);
	if (bytes == 0)
		return nullptr;
	return zeroed ? calloc(1, bytes) : malloc(bytes);
}

void *
realloc_array_sized(void *ptr, size_t size, size_t count)
{
	size_t bytes = array_bytes(count, size);
	if (bytes == 0)
		return nullptr;
	return realloc(ptr, bytes); // a null ptr makes it a malloc
}
