// Memory: array allocation with the support library's limit on one array,
// and the new-handler that turns exhaustion into the out-of-memory exit
// (out_of_memory and overflow_exit are declared in lib/base.h).
#pragma once

#include <cstddef>
#include <cstdint>

// Makes a failing operator new end the program as out_of_memory("new")
// does, so that new and the containers never throw; call it first in main.
void install_new_handler(void);

// No single array may reach 1 GiB.  Returns whether count elements of size
// bytes stay below it; a count taken from a peer is checked with this
// before anything is allocated or read for it.
constexpr size_t MALLOC_MAX = 0x40000000;
constexpr bool
array_fits(uint64_t count, size_t size)
{
	return count < MALLOC_MAX / (size ? size : 1);
}

// Array allocation refusing (nullptr, errno ENOMEM) when count * size would
// reach 1 GiB; zeroed when asked.  realloc_array_sized accepts a null ptr.
void *new_array_sized(size_t count, size_t size, int zeroed);
void *realloc_array_sized(void *ptr, size_t size, size_t count);
#define new_array(type, num) \
	static_cast<type *>(new_array_sized((num), sizeof(type), 0))
#define new_array0(type, num) \
	static_cast<type *>(new_array_sized((num), sizeof(type), 1))
#define realloc_array(ptr, type, num) \
	static_cast<type *>(realloc_array_sized((ptr), sizeof(type), (num)))
