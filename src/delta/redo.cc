// The option changes of the redo pass, one table per role.
#include "delta/redo.h"

#include <cstddef>
#include <iterator>

#include "delta/checksum.h"
#include "opts/options.h"

namespace {

// negate keeps the magnitude: an append_mode of 2 becomes -2, which a test for a positive value
// takes as off, and 0 stays 0.
enum class change : uint8_t { set, negate, bump };

// One variable a role changes: an int or an int64_t, how, and (for set)
// to what; when, if given, decides on entering whether it changes at all.
struct redo_var {
	// Exactly one of var and var64 is set in a row; get and put choose by testing var.
	int *var;
	int64_t *var64;
	enum change how;
	int value;
	bool (*when)(void);
};

bool
appending(void)
{
	return append_mode != 0;
}

bool
partial_in_place(void)
{
	return keep_partial && !partial_dir;
}

using enum change;

// Rows hold addresses, not values, so the options are read when the pass is entered.
constexpr struct redo_var generator_vars[] = {
    {&csum_length, nullptr, set, SUM_LENGTH, nullptr},
    {nullptr, &max_size, set, -1, nullptr},
    {nullptr, &min_size, set, -1, nullptr},
    {&ignore_existing, nullptr, negate, 0, nullptr},
    {&ignore_non_existing, nullptr, negate, 0, nullptr},
    {&update_only, nullptr, negate, 0, nullptr},
    {&always_checksum, nullptr, negate, 0, nullptr},
    {&size_only, nullptr, negate, 0, nullptr},
    {&append_mode, nullptr, negate, 0, nullptr},
    {&make_backups, nullptr, negate, 0, nullptr},
    {&ignore_times, nullptr, bump, 0, nullptr},
};

constexpr struct redo_var sender_vars[] = {
    {&csum_length, nullptr, set, SUM_LENGTH, nullptr},
    {&append_mode, nullptr, negate, 0, nullptr},
    {&make_backups, nullptr, negate, 0, nullptr},
};

// sparse_files before append_mode: its condition reads append_mode.
constexpr struct redo_var receiver_vars[] = {
    {&csum_length, nullptr, set, SUM_LENGTH, nullptr},
    {&make_backups, nullptr, negate, 0, partial_in_place},
    {&sparse_files, nullptr, negate, 0, appending},
    {&append_mode, nullptr, negate, 0, nullptr},
};

// The generator's table is the longest, so its size fits every role's state; the assertions stop
// the build if another table outgrows it.
constexpr size_t MAX_REDO_VARS = std::size(generator_vars);
static_assert(std::size(sender_vars) <= MAX_REDO_VARS);
static_assert(std::size(receiver_vars) <= MAX_REDO_VARS);

// The entered pass: its table and what each changed row held before.
struct redo_state {
	// Doubles as the entered flag: null means that no pass is active.
	const struct redo_var *vars;
	size_t n;
	bool changed[MAX_REDO_VARS];
	int64_t saved[MAX_REDO_VARS];
};

constinit struct redo_state cur = {};

void
table_of(enum redo_role role, const struct redo_var **vars, size_t *n)
{
	// Every role has a case; any other value would leave the outputs untouched.
	switch (role) {
	case redo_role::generator:
		*vars = generator_vars;
		*n = std::size(generator_vars);
		return;
	case redo_role::sender:
		*vars = sender_vars;
		*n = std::size(sender_vars);
		return;
	case redo_role::receiver:
		*vars = receiver_vars;
		*n = std::size(receiver_vars);
		return;
	}
}

int64_t
get(const struct redo_var *v)
{
	return v->var ? *v->var : *v->var64;
}

void
put(const struct redo_var *v, int64_t x)
{
	if (v->var)
		*v->var = int(x);
	else
		*v->var64 = x;
}

} // namespace

void
redo_mode_enter(enum redo_role role)
{
	// Entering twice would save the changed values as the originals: append_mode 2, now -2, would
	// be saved as -2 and flipped back to 2.
	if (cur.vars)
		return;
	table_of(role, &cur.vars, &cur.n);
	for (size_t i = 0; i < cur.n; i++) {
		const struct redo_var *v = &cur.vars[i];
		// Conditions are evaluated row by row, after the rows above have taken effect, and the
		// decision is kept for leaving.
		cur.changed[i] = !v->when || v->when();
		if (!cur.changed[i])
			continue;
		int64_t old = get(v);
		cur.saved[i] = old;
		switch (v->how) {
		case set:
			put(v, v->value);
			break;
		case negate:
			put(v, -old);
			break;
		case bump:
			put(v, old + 1);
			break;
		}
	}
}

void
redo_mode_leave(void)
{
	if (!cur.vars)
		return;
	for (size_t i = 0; i < cur.n; i++) {
		// A skipped row has no saved value, only the initial 0, so putting it back would clear the
		// option.
		if (cur.changed[i])
			put(&cur.vars[i], cur.saved[i]);
	}
	// Clearing the state marks the pass as left, so another role or file can enter afresh.
	cur = {};
}

bool
redo_mode_active(void)
{
	return cur.vars != nullptr;
}

void
redo_mode_follow(enum redo_role role, bool redo)
{
	// Repeated calls with the same redo do nothing, so this can run for every file.
	if (redo)
		redo_mode_enter(role);
	else
		redo_mode_leave();
}
