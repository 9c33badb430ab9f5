/*
 * Compares the lines of the run report with expected JSON byte for byte, which fixes the field
 * order, the number formats and the escapes together. The string escaper is tried on its own
 * first, since names, messages and links in the later tests all pass through it. The item,
 * deletion, message and end lines follow, each built from a record or plain arguments. No report
 * is opened here, so the tests need no descriptor, hook or shared statistics.
 */
#include "opts/report.h"

#include <gtest/gtest.h>
#include <limits>
#include <sys/stat.h>

#include "startup/cleanup.h"

// json_put_string appends to its argument, so each call gets a fresh string and returns the quoted
// text alone.
static std::string
json(std::string_view s)
{
	std::string out;
	json_put_string(out, s);
	return out;
}

TEST(json_put_string, keeps_utf8_and_escapes_everything_else)
{
	// Inputs are string_views so that a case can give its length: as a plain literal, the one with
	// a NUL byte would end after "n".
	struct {
		std::string_view in;
		const char *out;
	} cases[] = {
	    {"plain/name", R"("plain/name")"},
	    {"", R"("")"},
	    {"q\"b\\s", R"("q\"b\\s")"},
	    {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
	    {std::string_view("\x01\x1f\x7f", 3), R"("\u0001\u001f\u007f")"},
	    {std::string_view("n\0l", 3), R"("n\u0000l")"},
	    {"\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
		"\"\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
	    // Bytes outside UTF-8 become \#ooo (a JSON backslash, escaped).
	    {"\xff", R"("\\#377")"},
	    {"\xc3", R"("\\#303")"},              // cut at the end
	    {"\xc3(", R"("\\#303(")"},            // bad continuation
	    {"\x80x", R"("\\#200x")"},            // stray continuation
	    {"\xc0\xaf", R"("\\#300\\#257")"},    // overlong '/'
	    {"\xe0\x80\xaf", R"("\\#340\\#200\\#257")"}, // overlong
	    {"\xed\xa0\x80", R"("\\#355\\#240\\#200")"}, // surrogate
	    {"\xf4\x90\x80\x80", R"("\\#364\\#220\\#200\\#200")"}, // > U+10FFFF
	    {"\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""}, // U+10FFFF itself
	    // A name that looks like an escape has its backslash escaped.
	    {"\\#377", R"("\\#134#377")"},
	    {"\\#37", R"("\\#37")"},
	};
	for (const auto &c : cases) {
		// The index identifies a failing case, because many of the inputs hold bytes that do not
		// print.
		SCOPED_TRACE(&c - cases);
		EXPECT_EQ(json(c.in), c.out);
	}
}

TEST(report_lines, item_and_deletion_have_their_fields)
{
	std::string out;
	// The last byte of the name, 0xFF, cannot occur in UTF-8 and becomes #377, octal for 255,
	// after an escaped backslash. The null link must come out as the bare word null, not as a
	// string.
	struct report_item_rec r = {"dir/a\xff", S_IFREG | 0644,
	    ">f.st......", 1234, 56, 7, nullptr};
	report_item_line(out, r);
	EXPECT_EQ(out, "{\"type\":\"item\",\"name\":\"dir/a\\\\#377\","
	    "\"kind\":\"file\",\"itemize\":\">f.st......\",\"size\":1234,"
	    "\"sent\":56,\"received\":7,\"link\":null}\n");

	// out still holds the previous line, so the exact match below also shows that the builder
	// replaces its contents.
	r = {"l", S_IFLNK | 0777, "cL+++++++++", 3, 0, 0, "t\"x"};
	report_item_line(out, r);
	EXPECT_EQ(out, "{\"type\":\"item\",\"name\":\"l\",\"kind\":\"symlink\","
	    "\"itemize\":\"cL+++++++++\",\"size\":3,\"sent\":0,"
	    "\"received\":0,\"link\":\"t\\\"x\"}\n");

	// Only the type bits are set, as permissions have no say in the kind. Character and block
	// devices share one word, while FIFOs and sockets get the fallback.
	struct {
		unsigned int mode;
		const char *kind;
	} kinds[] = {{S_IFDIR, "dir"}, {S_IFCHR, "device"},
	    {S_IFBLK, "device"}, {S_IFIFO, "special"}, {S_IFSOCK, "special"}};
	for (const auto &k : kinds) {
		report_deletion_line(out, "gone", k.mode);
		EXPECT_EQ(out, std::string("{\"type\":\"deletion\",\"name\":"
		    "\"gone\",\"kind\":\"") + k.kind + "\"}\n");
	}
}

TEST(report_lines, messages_give_code_and_quoted_file)
{
	// A code needs ": " somewhere before a final " (N)" made of digits alone. "(0 bytes)" fails
	// because parsing stops after the 0, and "(-1)" because of its sign. The name search ends
	// where the system text starts, so the quotes around "bad" do not stretch the file name.
	struct {
		enum logcode code;
		const char *text;
		const char *out; // null: not reported
	} cases[] = {
	    {LOG_ERROR_XFER,
		"dulvo: send_files failed to open \"/s/x\": Permission denied "
		"(13)\n",
		"{\"type\":\"error\",\"code\":13,\"message\":\"dulvo: "
		"send_files failed to open \\\"/s/x\\\": Permission denied (13)\","
		"\"file\":\"/s/x\"}\n"},
	    // A quote inside the name, a quote in the system text.
	    {LOG_ERROR, "dulvo: rename \"a\"b\" failed: It's \"bad\" (5)",
		"{\"type\":\"error\",\"code\":5,\"message\":\"dulvo: rename "
		"\\\"a\\\"b\\\" failed: It's \\\"bad\\\" (5)\","
		"\"file\":\"a\\\"b\"}\n"},
	    {LOG_WARNING, "file has vanished: \"/d/v\"\n",
		"{\"type\":\"warning\",\"code\":null,\"message\":\"file has "
		"vanished: \\\"/d/v\\\"\",\"file\":\"/d/v\"}\n"},
	    {LOG_ERROR_SOCKET, "connection unexpectedly closed (0 bytes)\n",
		"{\"type\":\"error\",\"code\":null,\"message\":\"connection "
		"unexpectedly closed (0 bytes)\",\"file\":null}\n"},
	    {LOG_ERROR_UTF8, "bad: (x) (-1)\n",
		"{\"type\":\"error\",\"code\":null,\"message\":\"bad: (x) "
		"(-1)\",\"file\":null}\n"},
	    {LOG_INFO, "sent 1 bytes\n", nullptr},
	    {LOG_CLIENT_ONLY, ">f+++++++++ a\n", nullptr},
	    {LOG_FILE_ONLY, "x\n", nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(&c - cases);
		// The preset value shows whether a refused category really leaves out alone.
		std::string out = "untouched";
		EXPECT_EQ(report_message_line(out, c.code, c.text), c.out
		    != nullptr);
		EXPECT_EQ(out, c.out ? c.out : "untouched");
	}
}

TEST(report_lines, end_line_with_and_without_statistics)
{
	std::string out;
	// Three decimals turn 1.23456 into 1.235. With a null st the two rates that follow it do not
	// appear at all.
	struct report_end_rec r = {12, "error in dulvo protocol data stream",
	    1.23456, false, nullptr, 0, 0};
	report_end_line(out, r);
	EXPECT_EQ(out, "{\"type\":\"end\",\"exit_code\":12,\"exit_text\":"
	    "\"error in dulvo protocol data stream\",\"elapsed\":1.235,"
	    "\"dry_run\":false,\"stats\":null}\n");

	struct stats st = {};
	// 2 to the power 40 needs more than 32 bits, so a value cut short on its way to the text would
	// show.
	st.total_size = 1LL << 40;
	st.num_files = 3;
	st.deleted_specials = 2;
	st.xferred_files = 1;
	st.total_read = 9;
	// JSON has no infinity, so the speed-up must be printed as 0.00. The rate keeps two decimals:
	// 12.3456 gives 12.35.
	r = {0, "", 0.5, true, &st, 12.3456,
	    std::numeric_limits<double>::infinity()};
	report_end_line(out, r);
	EXPECT_EQ(out, "{\"type\":\"end\",\"exit_code\":0,\"exit_text\":\"\","
	    "\"elapsed\":0.500,\"dry_run\":true,\"stats\":{\"num_files\":3,"
	    "\"num_dirs\":0,\"num_symlinks\":0,\"num_devices\":0,"
	    "\"num_specials\":0,\"created_files\":0,\"created_dirs\":0,"
	    "\"created_symlinks\":0,\"created_devices\":0,"
	    "\"created_specials\":0,\"deleted_files\":0,\"deleted_dirs\":0,"
	    "\"deleted_symlinks\":0,\"deleted_devices\":0,"
	    "\"deleted_specials\":2,\"xferred_files\":1,"
	    "\"total_size\":1099511627776,\"total_transferred_size\":0,"
	    "\"literal_data\":0,\"matched_data\":0,\"flist_size\":0,"
	    "\"flist_buildtime\":0,\"flist_xfertime\":0,\"total_written\":0,"
	    "\"total_read\":9,\"bytes_per_sec\":12.35,\"speedup\":0.00}}\n");
}
