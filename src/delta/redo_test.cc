#include "delta/redo.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "delta/checksum.h"
#include "opts/options.h"

namespace {

// Every variable that any role's redo pass may touch, and some it must
// not, listed here independently of the module's tables.
struct var {
	const char *name;
	int *i;
	int64_t *l;
	int64_t start; // distinct, so that a value put back wrongly shows
};

const std::vector<var> all_vars = {
    {"csum_length", &csum_length, nullptr, SHORT_SUM_LENGTH},
    {"max_size", nullptr, &max_size, 1 << 20},
    {"min_size", nullptr, &min_size, 2},
    {"ignore_existing", &ignore_existing, nullptr, 3},
    {"ignore_non_existing", &ignore_non_existing, nullptr, 4},
    {"update_only", &update_only, nullptr, 5},
    {"always_checksum", &always_checksum, nullptr, 6},
    {"size_only", &size_only, nullptr, 7},
    {"append_mode", &append_mode, nullptr, 0}, // set by each case
    {"make_backups", &make_backups, nullptr, 9},
    {"ignore_times", &ignore_times, nullptr, 10},
    {"sparse_files", &sparse_files, nullptr, 12},
    {"keep_partial", &keep_partial, nullptr, 1},
    {"inplace", &inplace, nullptr, 13},
};

int64_t
value(const var &v)
{
	return v.i ? *v.i : *v.l;
}

void
set(const var &v, int64_t x)
{
	if (v.i)
		*v.i = int(x);
	else
		*v.l = x;
}

} // namespace

// Each role changes exactly its own variables on entering, and leaving
// puts every variable back, whatever the starting values.
TEST(redo_mode, each_role_changes_its_set_and_leaving_restores_all)
{
	struct {
		enum redo_role role;
		bool partial_dir; // --partial-dir given
		int append;       // append_mode before entering
		// name and the value it holds inside the pass; all others
		// keep theirs.
		std::vector<std::pair<std::string, int64_t>> inside;
	} cases[] = {
	    {redo_role::generator, false, 1,
		{{"csum_length", SUM_LENGTH}, {"max_size", -1},
		    {"min_size", -1}, {"ignore_existing", -3},
		    {"ignore_non_existing", -4}, {"update_only", -5},
		    {"always_checksum", -6}, {"size_only", -7},
		    {"append_mode", -1}, {"make_backups", -9},
		    {"ignore_times", 11}}},
	    {redo_role::sender, false, 2,
		{{"csum_length", SUM_LENGTH}, {"append_mode", -2},
		    {"make_backups", -9}}},
	    // --partial in place and appending: backups and sparse writing
	    // change too.
	    {redo_role::receiver, false, 1,
		{{"csum_length", SUM_LENGTH}, {"append_mode", -1},
		    {"make_backups", -9}, {"sparse_files", -12}}},
	    // A partial-dir and no append keep both.
	    {redo_role::receiver, true, 0,
		{{"csum_length", SUM_LENGTH}}},
	};
	char pdir[] = "part";
	char *saved_partial_dir = partial_dir;
	std::vector<int64_t> saved;
	for (const auto &v : all_vars)
		saved.push_back(value(v));
	for (const auto &c : cases) {
		SCOPED_TRACE(&c - cases);
		std::vector<int64_t> before;
		for (const auto &v : all_vars)
			set(v, v.start);
		append_mode = c.append;
		partial_dir = c.partial_dir ? pdir : nullptr;
		for (const auto &v : all_vars)
			before.push_back(value(v));

		ASSERT_FALSE(redo_mode_active());
		redo_mode_enter(c.role);
		EXPECT_TRUE(redo_mode_active());
		redo_mode_enter(c.role); // a second enter changes nothing
		for (size_t i = 0; i < all_vars.size(); i++) {
			int64_t want = before[i];
			for (const auto &[name, inside] : c.inside)
				if (name == all_vars[i].name)
					want = inside;
			EXPECT_EQ(value(all_vars[i]), want) << all_vars[i].name;
		}
		redo_mode_leave();
		EXPECT_FALSE(redo_mode_active());
		for (size_t i = 0; i < all_vars.size(); i++)
			EXPECT_EQ(value(all_vars[i]), before[i])
			    << all_vars[i].name;
		redo_mode_leave(); // leaving twice changes nothing
		for (size_t i = 0; i < all_vars.size(); i++)
			EXPECT_EQ(value(all_vars[i]), before[i])
			    << all_vars[i].name;
	}
	for (size_t i = 0; i < all_vars.size(); i++)
		set(all_vars[i], saved[i]);
	partial_dir = saved_partial_dir;
}

// The sender and the receiver follow the file in hand: a sent file enters
// the pass, the next unsent one leaves it.
TEST(redo_mode, follow_enters_and_leaves_with_the_file)
{
	int saved = csum_length;
	csum_length = SHORT_SUM_LENGTH;
	redo_mode_follow(redo_role::sender, false);
	EXPECT_FALSE(redo_mode_active());
	redo_mode_follow(redo_role::sender, true);
	EXPECT_TRUE(redo_mode_active());
	EXPECT_EQ(csum_length, SUM_LENGTH);
	redo_mode_follow(redo_role::sender, true);
	EXPECT_EQ(csum_length, SUM_LENGTH);
	redo_mode_follow(redo_role::sender, false);
	EXPECT_FALSE(redo_mode_active());
	EXPECT_EQ(csum_length, SHORT_SUM_LENGTH);
	csum_length = saved;
}
