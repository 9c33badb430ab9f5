// Temporary and partial names of the receiver.
#include "delta/receiver.h"

#include <gtest/gtest.h>

#include <string>

#include "opts/options.h"

namespace {

// Each case sets the global tmpdir itself, and the test resets it at the end because later tests
// in the same binary see the same variable.
TEST(get_tmpname, names_beside_the_destination_or_in_the_temp_dir)
{
	// With 245 bytes in front, the two-byte character fills bytes 246 and 247. A cut after 246
	// would keep only its first byte, so the expected name holds 245.
	std::string a245(245, 'a');
	std::string long255(255, 'n');
	struct {
		const char *tmp;
		std::string fname;
		std::string want;
	} cases[] = {
	    {nullptr, "f", ".f.XXXXXX"},
	    {nullptr, "d/e/f", "d/e/.f.XXXXXX"},
	    {nullptr, ".hidden", ".hidden.XXXXXX"},  // one leading dot
	    {nullptr, "dots.", ".dots.XXXXXX"},      // a trailing dot goes
	    {"/tmp/T", "d/f", "/tmp/T/.f.XXXXXX"},
	    // 255 bytes: a dot, the first 246 and the suffix make 254.
	    {nullptr, long255, "." + std::string(246, 'n') + ".XXXXXX"},
	    // Cut inside a two-byte character: the partial byte goes too.
	    {nullptr, a245 + "\xc3\xa9" "bbb", "." + a245 + ".XXXXXX"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.fname);
		tmpdir = const_cast<char *>(c.tmp);
		char buf[1024];
		// Without make_unique the suffix stays a literal ".XXXXXX", so the whole name can be
		// compared.
		ASSERT_EQ(get_tmpname(buf, c.fname.c_str(), false), 1);
		EXPECT_EQ(std::string(buf), c.want);
	}
	tmpdir = nullptr;
}

TEST(get_tmpname, a_unique_name_ends_in_a_free_number)
{
	char buf[1024];
	ASSERT_EQ(get_tmpname(buf, "/nonexistent-dir/x", true), 1);
	std::string s(buf);
	// rfind with position 0 can match only at the start, which makes this a prefix check.
	ASSERT_EQ(s.rfind("/nonexistent-dir/.x.", 0), 0u) << s;
	std::string num = s.substr(strlen("/nonexistent-dir/.x."));
	ASSERT_FALSE(num.empty());
	// The number itself is left open; only its digits are checked.
	EXPECT_EQ(num.find_first_not_of("0123456789"), std::string::npos);
}

TEST(partial_dir_fname, relative_dirs_go_beside_the_file)
{
	struct {
		const char *pdir;
		const char *fname;
		const char *want;
	} cases[] = {
	    {".~tmp~", "f", ".~tmp~/f"},
	    {".~tmp~", "a/b/f", "a/b/.~tmp~/f"},
	    {"/var/partial", "a/b/f", "/var/partial/f"},
	};
	for (const auto &c : cases) {
		partial_dir = const_cast<char *>(c.pdir);
		const char *p = partial_dir_fname(c.fname);
		ASSERT_NE(p, nullptr);
		// The result lies in a static buffer, so it is compared before the next call.
		EXPECT_STREQ(p, c.want);
	}
	std::string huge(1100, 'x');
	partial_dir = const_cast<char *>(".p");
	EXPECT_EQ(partial_dir_fname(huge.c_str()), nullptr);
	partial_dir = nullptr;
}

} // namespace
