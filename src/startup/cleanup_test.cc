/*
 * Checks the number formatters, the exit-code texts and the messages of fatal exits against exact
 * strings. The formatter tests compare returned text in this process, while the exit tests match a
 * child's status and error output.
 */
#include "startup/cleanup.h"

#include <cinttypes>
#include <string>

#include <gtest/gtest.h>

#include "lib/base.h"
#include "opts/options.h"

TEST(number_format, levels_and_separators)
{
	// Level 1 separates thousands, level 2 scales by 1000 and level 3 by 1024: 1234567 / 1024 /
	// 1024 is about 1.177, hence 1.18M. INT64_MIN is listed because its magnitude does not fit in
	// int64_t.
	struct {
		int64_t num;
		int level;
		const char *want;
	} cases[] = {
	    {0, 0, "0"},
	    {-1234567, 0, "-1234567"},
	    {-1234567, 1, "-1,234,567"},
	    {1234567, 1, "1,234,567"},
	    {999, 1, "999"},
	    {1000, 1, "1,000"},
	    {999, 2, "999"},
	    {1000, 2, "1.00K"},
	    {1500000, 2, "1.50M"},
	    {1234567, 2, "1.23M"},
	    {1023, 3, "1,023"}, // below the unit: plain form, separated
	    {1024, 3, "1.00K"},
	    {1234567, 3, "1.18M"},
	    {-2000, 2, "-2.00K"},
	    {INT64_MIN, 0, "-9223372036854775808"},
	    {INT64_MIN, 1, "-9,223,372,036,854,775,808"},
	};
	for (const auto &c : cases) {
		// All rows fail at the same line, so the traces tell which one did.
		SCOPED_TRACE(c.num);
		SCOPED_TRACE(c.level);
		EXPECT_STREQ(do_big_num(c.num, c.level, nullptr), c.want);
	}
	// Units stop at T however large the number.
	EXPECT_STREQ(do_big_num(int64_t(5) * 1000 * 1000 * 1000 * 1000 * 1000, 2,
	    nullptr), "5000.00T");
	EXPECT_STREQ(do_big_num(12, 0, " bytes"), "12 bytes");
}

TEST(number_format, four_results_live_at_once)
{
	const char *a = do_big_num(1, 0, nullptr);
	const char *b = do_big_num(2, 0, nullptr);
	const char *c = do_big_num(3, 0, nullptr);
	const char *d = do_big_num(4, 0, nullptr);
	// Read only after the fourth call: a single shared buffer would give "4444".
	EXPECT_EQ(std::string(a) + b + c + d, "1234");
}

TEST(number_format, reals)
{
	// The last argument counts decimals; the value is rounded to them, or padded with zeros as in
	// 999.50.
	EXPECT_STREQ(do_big_dnum(1234.5678, 1, 3), "1,234.568");
	EXPECT_STREQ(do_big_dnum(999.5, 1, 2), "999.50");
	EXPECT_STREQ(do_big_dnum(1234.5, 0, 2), "1234.50");
}

TEST(exit_codes, texts)
{
	EXPECT_STREQ(rerr_name(RERR_DEL_LIMIT),
	    "the --max-delete limit stopped deletions");
	EXPECT_STREQ(rerr_name(RERR_CMD_NOTFOUND), "remote command not found");
	// A code without a text yields null, so callers must check before printing.
	EXPECT_EQ(rerr_name(7), nullptr);
}

// The place of a fatal exit is named relative to src/, never by the path
// of the machine that built the program.
TEST(exit_codes, name_the_source_relative_to_src)
{
	EXPECT_EXIT(exit_cleanup(RERR_FILEIO), testing::ExitedWithCode(11),
	    "dulvo error: error in file IO \\(code 11\\) "
	    "at startup/cleanup_test\\.cc\\([0-9]+\\) \\[");
	// The place reported is the helper's own source file; only the argument identifies the caller.
	EXPECT_EXIT(out_of_memory("here"), testing::ExitedWithCode(22),
	    "ERROR: out of memory in here .*\n"
	    "dulvo error: .* at lib/alloc\\.cc\\([0-9]+\\) \\[");
	EXPECT_EXIT(overflow_exit("here"), testing::ExitedWithCode(22),
	    "ERROR: buffer overflow in here .*\n"
	    "dulvo error: .* at lib/alloc\\.cc\\([0-9]+\\) \\[");
}
