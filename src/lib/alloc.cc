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

void *
new_array_sized(size_t count, size_t size, int zeroed)
{
	if (size == 0)
		size = 1;
	if (!array_fits(count, size)) {
		errno = ENOMEM;
		return nullptr;
	}
	if (count == 0)
		count = 1;
	return zeroed ? calloc(count, size) : malloc(count * size);
}

void *
realloc_array_sized(void *ptr, size_t size, size_t count)
{
	if (size == 0)
		size = 1;
	if (!array_fits(count, size)) {
		errno = ENOMEM;
		return nullptr;
	}
	if (count == 0)
		count = 1;
	if (!ptr)
		return malloc(count * size);
	return realloc(ptr, count * size);
}
