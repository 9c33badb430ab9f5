/*
 * Compares permstring with exact strings for octal modes, covering the file type letters and the
 * set-id and sticky bits.
 */
#include "lib/permstring.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

TEST(permstring, table)
{
	// The execute bit decides the letter's case: 042755 shows "s" for the group, while 042745
	// lacks group execute and shows "S".
	struct {
		mode_t mode;
		const char *want;
	} cases[] = {
	    {0100755, "-rwxr-xr-x"}, {041777, "drwxrwxrwt"},
	    {0104644, "-rwSr--r--"}, {0104755, "-rwsr-xr-x"},
	    {042755, "drwxr-sr-x"}, {042745, "drwxr-Sr-x"},
	    {0120777, "lrwxrwxrwx"}, {010644, "prw-r--r--"},
	    {0140755, "srwxr-xr-x"}, {020600, "crw-------"},
	    {060660, "brw-rw----"}, {0101644, "-rw-r--r-T"},
	};
	for (const auto &c : cases) {
		char buf[PERMSTRING_SIZE];
		permstring(buf, c.mode);
		EXPECT_STREQ(buf, c.want) << std::oct << c.mode;
	}
}
