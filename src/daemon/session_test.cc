// The greeting's parser and the protocol both sides agree on.
#include "daemon/session.h"

#include <gtest/gtest.h>

TEST(daemon_greeting, parses_or_rejects)
{
	struct {
		const char *line;
		bool ok;
		int protocol, sub;
	} cases[] = {
	    {"@DULVOD: 31.0", true, 31, 0},
	    {"@DULVOD: 29", true, 29, -1},
	    {"@DULVOD: 31.1", true, 31, 1},
	    {"@DULVOD: 30.", true, 30, -1},
	    {"@DULVOD: 99999999999.0", true, 1000000, 0}, // saturates
	    {"@DULVOD: x", false, 0, 0},
	    {"@DULVOD:31.0", false, 0, 0},
	    {"@dulvod: 31.0", false, 0, 0},
	    {"", false, 0, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		int protocol = 0, sub = 0;
		ASSERT_EQ(parse_greeting(c.line, &protocol, &sub), c.ok);
		if (c.ok) {
			EXPECT_GE(protocol, c.protocol);
			EXPECT_LE(protocol, c.protocol == 1000000 ? INT32_MAX
			    : c.protocol);
			EXPECT_EQ(sub, c.sub);
		}
	}
}

TEST(daemon_greeting, agreed_protocol)
{
	struct {
		int peer, sub, agreed;
	} cases[] = {
	    {31, 0, 31},
	    {31, 1, 30},  // a pre-release of our version
	    {29, -1, 29}, // no sub-protocol: counts as 0
	    {30, -1, -1}, // the incompatible pre-release of 30
	    {30, 0, 30},
	    {30, 2, 29},
	    {40, 0, 31},
	    {19, 0, 19},  // refused later by the protocol set-up
	};
	for (const auto &c : cases) {
		EXPECT_EQ(agree_protocol(31, c.peer, c.sub), c.agreed)
		    << c.peer << "." << c.sub;
	}
}
