// The modes of files when permissions are not kept.
#include "generate/attrs.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "opts/options.h"

namespace {

TEST(dest_mode, existing_items_keep_their_bits_new_ones_the_defaults)
{
	// With executability on, an existing regular file gains execute bits only where it can be
	// read, so 0640 against an entry of 0755 becomes 0750. A new item is masked by the 0755 passed
	// below, which strips setuid, setgid and extra write bits.
	struct {
		mode_t entry, existing;
		int exists, executability;
		mode_t want;
	} cases[] = {
	    {S_IFREG | 0644, S_IFREG | 0600, 1, 0, S_IFREG | 0600},
	    {S_IFREG | 0755, S_IFREG | 0644, 1, 1, S_IFREG | 0755},
	    {S_IFREG | 0644, S_IFREG | 0755, 1, 1, S_IFREG | 0644},
	    {S_IFREG | 0755, S_IFREG | 0640, 1, 1, S_IFREG | 0750},
	    {S_IFDIR | 0700, S_IFDIR | 0755, 1, 1, S_IFDIR | 0755},
	    {S_IFREG | 04777, 0, 0, 0, S_IFREG | 0755},
	    {S_IFDIR | 02775, 0, 0, 0, S_IFDIR | 0755},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(&c - cases);
		preserve_executability = c.executability;
		EXPECT_EQ(dest_mode(c.entry, c.existing, 0755, c.exists),
		    c.want);
	}
	// The option is global and would leak into later tests.
	preserve_executability = 0;
}

} // namespace
