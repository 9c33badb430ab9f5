// The multiplexed I/O engine.
#include "wire/io.h"

int
send_msg(enum msgcode code, const char *buf, size_t len, int convert)
{
	// Output is never framed yet, so the caller prints locally.
	(void)code, (void)buf, (void)len, (void)convert;
	return 0;
}
