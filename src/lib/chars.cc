// Character-class tests on unsigned bytes.
#include "lib/chars.h"

#include <cctype>

#include "lib/base.h"

// Like the other tests here, returns nonzero for a match, not necessarily 1, and follows the
// current C locale.
int
is_digit(const char *ptr)
{
	return isdigit(*reinterpret_cast<const unsigned char *>(ptr));
}

int
is_print(const char *ptr)
{
	return isprint(*reinterpret_cast<const unsigned char *>(ptr));
}

int
is_space(const char *ptr)
{
	return isspace(*reinterpret_cast<const unsigned char *>(ptr));
}

int
is_lower(const char *ptr)
{
	return islower(*reinterpret_cast<const unsigned char *>(ptr));
}

int
is_upper(const char *ptr)
{
	return isupper(*reinterpret_cast<const unsigned char *>(ptr));
}

// The result is the byte's unsigned value, so compare it with another converted result, not with a
// plain char.
int
to_lower(const char *ptr)
{
	return tolower(*reinterpret_cast<const unsigned char *>(ptr));
}

int
to_upper(const char *ptr)
{
	return toupper(*reinterpret_cast<const unsigned char *>(ptr));
}
