#include "opts/progress.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

TEST(progress, lines_units_times_and_percentages)
{
	struct {
		const char *text;
		int64_t offset, size;
		double rate;
		int64_t secs;
		const char *end, *want;
	} cases[] = {
	    {"0", 0, 0, 0.0, 0, "  ",
		"\r              0 100%    0.00kB/s    0:00:00  "},
	    {"512", 512, 1024, 1024.0, 3725, "  ",
		"\r            512  50% 1024.00kB/s    1:02:05  "},
	    {"512", 512, 1024, 1024.5, 59, "  ",
		"\r            512  50%    1.00MB/s    0:00:59  "},
	    {"1", 1, 3, 1048577.0, -1, "  ",
		"\r              1  33%    1.00GB/s   ??:??:??  "},
	    // The peer's lengths: no overflow, and nothing past a 0 size.
	    {"9.22E", INT64_MAX - 1, INT64_MAX, 0.0, 0, "",
		"\r          9.22E  99%    0.00kB/s    0:00:00"},
	    {"5", 5, 0, 0.0, 0, "",
		"\r              5 100%    0.00kB/s    0:00:00"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.want);
		char buf[256];
		size_t n = progress_format(buf, sizeof buf, c.text, c.offset,
		    c.size, c.rate, c.secs, c.end);
		EXPECT_EQ(std::string(buf, n), c.want);
	}
}

TEST(progress, end_text_ends_a_file_line_or_pads_the_whole_line)
{
	char buf[128];
	size_t longest = 0;
	progress_end_text(buf, sizeof buf, 3, true, 7, 10, false, &longest);
	EXPECT_STREQ(buf, " (xfr#3, to-chk=7/10)\n");
	EXPECT_EQ(longest, 0u);

	progress_end_text(buf, sizeof buf, 12, false, 100, 1000, true,
	    &longest);
	EXPECT_STREQ(buf, " (xfr#12, ir-chk=100/1000)");
	EXPECT_EQ(longest, 26u);
	// A shorter text erases the rest of the longer one.
	progress_end_text(buf, sizeof buf, 13, true, 0, 1000, true, &longest);
	EXPECT_STREQ(buf, " (xfr#13, to-chk=0/1000)  ");
}

TEST(progress, samples_at_most_once_a_second_rate_over_the_oldest)
{
	struct progress_history ph = {};
	double rate;
	int64_t secs;

	// The first update of a file is due at once.
	ASSERT_TRUE(progress_sample_take(&ph, 10000, 0));
	EXPECT_FALSE(progress_sample_take(&ph, 10999, 500));
	// 1 KiB a second for 10 seconds: the rate window is the last 4.
	for (int i = 1; i <= 10; i++)
		ASSERT_TRUE(progress_sample_take(&ph, 10000 + 1000 * i,
		    1024 * i)) << i;
	progress_measure(&ph, 20000, 10240, 20480, false, &rate, &secs);
	EXPECT_DOUBLE_EQ(rate, 1.0);
	EXPECT_EQ(secs, 10); // 10240 bytes left at 1 kB/s
	// A burst in the newest sample moves the rate only by its share.
	ASSERT_TRUE(progress_sample_take(&ph, 21000, 10240 + 5 * 1024));
	progress_measure(&ph, 21000, 10240 + 5 * 1024, 20480, false, &rate,
	    &secs);
	EXPECT_DOUBLE_EQ(rate, 2.0); // 8 KiB over the last 4 seconds
	// The final line measures from the start and shows elapsed time.
	progress_measure(&ph, 22500, 20480, 20480, true, &rate, &secs);
	EXPECT_DOUBLE_EQ(rate, 20480.0 * 1000 / 12500 / 1024);
	EXPECT_EQ(secs, 12);
}

TEST(progress, a_file_right_after_another_continues_its_clock)
{
	struct progress_history ph = {};
	ASSERT_TRUE(progress_sample_take(&ph, 5000, 0));
	ASSERT_TRUE(progress_sample_take(&ph, 6000, 4096));
	ph.start.time_ms = 0; // end_progress of a per-file line
	ASSERT_TRUE(progress_sample_take(&ph, 7400, 100));
	EXPECT_EQ(ph.start.time_ms, 6000);
	EXPECT_EQ(ph.start.offset, 0);

	ph.start.time_ms = 0;
	ASSERT_TRUE(progress_sample_take(&ph, 7600, 100)); // 1600 ms later
	EXPECT_EQ(ph.start.time_ms, 7600);
	EXPECT_EQ(ph.start.offset, 100);

	// Nothing measured yet: no made-up rate.
	struct progress_history none = {};
	double rate = -1;
	int64_t secs = -1;
	progress_measure(&none, 9000, 4096, 4096, true, &rate, &secs);
	EXPECT_EQ(rate, 0.0);
	EXPECT_EQ(secs, 0);
}
