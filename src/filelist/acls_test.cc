/*
 * Checks the ACL wire codec, the ACL cache and the helpers that condense, compare and sort ACLs,
 * and checks how decoding faults are reported. Encoded bytes come from acl_put or are written by
 * hand, then go through acl_get, with record_map as the id mapping callback. Sender and receiver
 * use separate caches, because an index on the wire means the same ACL only when both sides added
 * the same ACLs in the same order. Table-driven decoding tests build a new cache for each row, so
 * no row sees the entries of another.
 */
#include "filelist/acls.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "filelist/flist_wire.h"
#include "wire/bytes.h"
#include "wire/encode.h"

namespace {

using bytes = std::vector<uint8_t>;

// An ACL with the given objects and named entries.
struct acl_rec {
	std::vector<id_access> names;
	struct dulvo_acl acl;
	// acl borrows the buffer of names, so a record has to stay where it was built and its vector
	// must not grow. A copy would still point into the source's vector, which is why the tables
	// construct their records in place from braces.
	acl_rec(uint8_t u, uint8_t g, uint8_t m, uint8_t o,
	    std::vector<id_access> n = {})
	    : names(std::move(n))
	{
		acl = {names.empty() ? nullptr : names.data(),
		    uint32_t(names.size()), u, g, m, o};
	}
};

// Empties the cache before freeing its item array; in the reverse order the truncation would work
// on a dangling pointer.
struct cache_owner {
	struct acl_cache c = {{nullptr, 0, 0}, -1};
	~cache_owner()
	{
		acl_cache_truncate(&c, 0, nullptr);
		free(c.list.items);
	}
};

struct seen_name {
	uint32_t id;
	bool user;
	std::string name; // "-" for none
};

// ctx must point to a vector of seen_name. The shift by 1000 makes a mapped id differ from the one
// on the wire, so a result of 1005 proves that id 5 went through the callback.
uint32_t
record_map(void *ctx, uint32_t id, bool user, const char *name)
{
	static_cast<std::vector<seen_name> *>(ctx)->push_back(
	    {id, user, name ? name : "-"});
	return id + 1000; // the "local" id
}

bytes
vi(int32_t x)
{
	uint8_t b[MAX_VARINT_LEN];
	return bytes(b, b + put_varint(b, x));
}

bytes
cat(bytes a, const bytes &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

// Only user 5 gets a name; null makes an entry travel as a bare id, which lets one ACL cover both
// encodings.
const char *
name_some(void *, uint32_t id, bool user)
{
	return user && id == 5 ? "bob" : nullptr;
}

// Decodes one ACL from the start of in. left receives the number of unread bytes on failure as
// well as on success.
bool
decode(const bytes &in, struct acl_cache *c, const struct acl_recv_opts *o,
    int32_t *ndx, struct acl_fault_report *rep, size_t *left,
    std::vector<seen_name> *seen = nullptr)
{
	struct byte_source src = buffer_source(std::span<const uint8_t>(in));
	// record_map dereferences its context unconditionally, so it needs a vector even when the
	// caller wants no record.
	std::vector<seen_name> dummy;
	bool ok = acl_get(&src, c, o, record_map, seen ? seen : &dummy, ndx,
	    rep);
	*left = src.left;
	return ok;
}

} // namespace

TEST(acl_wire, exact_bytes_cache_reference_and_names)
{
	// The 0x80 marks the other entry as absent, so the flags byte expected below has no bit for
	// it.
	acl_rec full(6, 4, 7, 0x80, {{5, 7 | NAME_IS_USER}, {9, 5}});
	acl_rec plain(NO_ENTRY, NO_ENTRY, NO_ENTRY, NO_ENTRY);
	cache_owner send;
	bytes out;
	acl_put(&out, &send.c, &full.acl, name_some, nullptr);
	acl_put(&out, &send.c, &plain.acl, name_some, nullptr);
	acl_put(&out, &send.c, &full.acl, name_some, nullptr);
	// Flags 0x17 are user 1, group 2, mask 4 and the name list 0x10. A named entry's access is
	// shifted left by two to make room for bit 1, a user, and bit 0, a name follows: 7 << 2 | 2 |
	// 1 is 31, while group 9 without a name is just 5 << 2, or 20.
	EXPECT_EQ(out, (bytes{
	    0x00, 0x17, 6, 4, 7,       // new; user, group, mask; no other
	    2,                         // two named entries
	    5, 7 << 2 | 2 | 1, 3, 'b', 'o', 'b', // user 5 rwx with a name
	    9, 5 << 2,                 // group 9 r-x
	    0x00, 0x00,                // a new empty ACL: flags 0
	    0x01,                      // the first one again: index 0 + 1
	}));
	EXPECT_EQ(send.c.list.count, 2u);

	cache_owner recv;
	struct acl_recv_opts o = {false, false, 0644};
	std::vector<seen_name> seen;
	// One source serves all three calls, so each continues at the byte where the previous one
	// stopped.
	struct byte_source src = buffer_source(std::span<const uint8_t>(out));
	int32_t ndx[3];
	struct acl_fault_report rep;
	for (int i = 0; i < 3; i++) {
		ASSERT_TRUE(acl_get(&src, &recv.c, &o, record_map, &seen,
		    &ndx[i], &rep)) << i;
	}
	EXPECT_EQ(src.left, 0u);
	EXPECT_EQ(ndx[0], 0);
	EXPECT_EQ(ndx[1], 1);
	EXPECT_EQ(ndx[2], 0);
	// Three ACLs arrive but only two ids are mapped: the back reference carries no entries, so the
	// callback does not run again for it.
	ASSERT_EQ(seen.size(), 2u);
	EXPECT_EQ(seen[0].name, "bob");
	EXPECT_TRUE(seen[0].user);
	EXPECT_EQ(seen[1].name, "-");
	EXPECT_FALSE(seen[1].user);
	const struct dulvo_acl *got = &acl_cache_at(&recv.c, 0)->acl;
	acl_rec want(6, 4, 7, NO_ENTRY, {{1005, 7 | NAME_IS_USER}, {1009, 5}});
	EXPECT_TRUE(acl_equal(got, &want.acl));
}

TEST(acl_wire, every_short_prefix_fails_and_leaves_the_cache)
{
	// Ids 300 and 70000 do not fit in one byte, so some prefixes end in the middle of a number and
	// not just between fields.
	acl_rec full(6, 4, 7, 5, {{300, 6 | NAME_IS_USER}, {70000, 4}});
	cache_owner send;
	bytes whole;
	acl_put(&whole, &send.c, &full.acl, name_some, nullptr);
	for (size_t n = 0; n < whole.size(); n++) {
		cache_owner recv;
		struct acl_recv_opts o = {false, false, 0644};
		// No valid index is negative, so finding -7 afterwards shows that a failed call leaves the
		// output alone.
		int32_t ndx = -7;
		struct acl_fault_report rep;
		size_t left;
		bytes in(whole.begin(), whole.begin() + long(n));
		EXPECT_FALSE(decode(in, &recv.c, &o, &ndx, &rep, &left))
		    << "prefix " << n;
		EXPECT_EQ(rep.fault, acl_fault::truncated) << n;
		// A half-read ACL must not enter the cache, since it would shift the index of each ACL
		// added later.
		EXPECT_EQ(recv.c.list.count, 0u) << n;
		EXPECT_EQ(ndx, -7) << n;
	}
}

TEST(acl_wire, hostile_data_is_refused)
{
	// The row with count 8193 is meant to be one past the limit, so a changed limit has to fail
	// here first.
	ASSERT_EQ(ACL_NAMES_MAX, 8192);
	bytes names = {0x00, XMIT_NAME_LIST};
	// value is compared only for refused input. A bad index is reported as sent, so 0x02, meaning
	// index 1, gives 2 against a bound of 1; a bad access is reported after unshifting, so 8 << 2
	// gives 8. The same access values pass when fake_super is set.
	struct {
		bytes in;
		bool fake_super;
		enum acl_fault fault;
		int32_t value;
	} cases[] = {
	    {{0x02}, false, acl_fault::bad_index, 2}, // the cache holds 1
	    {vi(-1), false, acl_fault::bad_index, -1},
	    {{0x00, 0x01, 8}, false, acl_fault::bad_access, 8},
	    {{0x00, 0x01, 8}, true, acl_fault::none, 0},
	    {cat(names, {1, 3, 8 << 2}), false, acl_fault::bad_access, 8},
	    {cat(names, {1, 3, 8 << 2}), true, acl_fault::none, 0},
	    {{0x00, 0x20}, false, acl_fault::bad_flags, 0x20},
	    {{0x00, 0x90}, false, acl_fault::bad_flags, 0x90},
	    {cat(names, vi(8193)), false, acl_fault::bad_count, 8193},
	    {cat(names, vi(-1)), false, acl_fault::bad_count, -1},
	    {cat(names, {0xf8}), false, acl_fault::bad_varint, 0},
	};
	for (const auto &c : cases) {
		// c has to be a reference: the subtraction yields the row number only for an element of
		// the array itself.
		SCOPED_TRACE(&c - cases);
		cache_owner recv;
		acl_rec one(NO_ENTRY, NO_ENTRY, NO_ENTRY, NO_ENTRY);
		acl_cache_add(&recv.c, &one.acl);
		struct acl_recv_opts o = {c.fake_super, false, 0644};
		int32_t ndx;
		struct acl_fault_report rep;
		size_t left;
		bool ok = decode(c.in, &recv.c, &o, &ndx, &rep, &left);
		EXPECT_EQ(ok, c.fault == acl_fault::none);
		EXPECT_EQ(rep.fault, c.fault);
		if (!ok) {
			EXPECT_EQ(rep.value, c.value);
			EXPECT_EQ(recv.c.list.count, 1u);
		}
		if (c.fault == acl_fault::bad_index) {
			EXPECT_EQ(rep.bound, 1);
		}
	}
}

TEST(acl_wire, missing_mask_is_computed_as_the_kind_needs)
{
	// Named entries without a mask: an access ACL takes the mode's group
	// bits, a default ACL the OR of the entries and the owning group.
	bytes in = {0x00, 0x12, 1, 2, 7, 4 << 2 | 2, 8, 2 << 2};
	// Flags 0x12 announce an owning group with 1 and two names, user 7 with 4 and group 8 with 2.
	// Mode 0654 has group bits 5. The default row uses 0600, whose group bits are 0, so a mask of
	// 7 cannot have come from the mode.
	struct {
		bool is_default;
		mode_t mode;
		uint8_t mask;
	} cases[] = {
	    {false, 0654, 5},
	    {false, 0600, 0},
	    {true, 0600, 7}, // 4 | 2 | 1
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(&c - cases);
		cache_owner recv;
		struct acl_recv_opts o = {false, c.is_default, c.mode};
		int32_t ndx;
		struct acl_fault_report rep;
		size_t left;
		ASSERT_TRUE(decode(in, &recv.c, &o, &ndx, &rep, &left));
		EXPECT_EQ(left, 0u);
		EXPECT_EQ(acl_cache_at(&recv.c, 0)->acl.mask_obj, c.mask);
	}
}

TEST(acl_condense, leaves_out_what_the_mode_says)
{
	struct {
		acl_rec in;
		mode_t mode;
		acl_rec want;
	} cases[] = {
	    // Only the mode: nothing is left.
	    {{6, 4, NO_ENTRY, 4}, 0644, {NO_ENTRY, NO_ENTRY, NO_ENTRY,
		NO_ENTRY}},
	    // None read (a kind without ACLs): made from the mode first.
	    {{NO_ENTRY, NO_ENTRY, NO_ENTRY, NO_ENTRY}, 0751,
		{NO_ENTRY, NO_ENTRY, NO_ENTRY, NO_ENTRY}},
	    // With a mask the mode's group bits are the mask: the owning
	    // group stays unless it happens to equal them.
	    {{6, 4, 6, 4, {{1, 6 | NAME_IS_USER}}}, 0664,
		{NO_ENTRY, 4, 6, NO_ENTRY, {{1, 6 | NAME_IS_USER}}}},
	    {{6, 6, 6, 4, {{1, 6 | NAME_IS_USER}}}, 0664,
		{NO_ENTRY, NO_ENTRY, 6, NO_ENTRY, {{1, 6 | NAME_IS_USER}}}},
	};
	// Not const, because acl_condense edits the ACL in place.
	for (auto &c : cases) {
		SCOPED_TRACE(&c - cases);
		acl_condense(&c.in.acl, c.mode);
		EXPECT_TRUE(acl_equal(&c.in.acl, &c.want.acl));
	}
}

TEST(acl_access_matches, compares_what_applying_would_change)
{
	std::vector<id_access> bob = {{7, 6 | NAME_IS_USER}};
	// The first row matches although the item has 0644 and the new mode is 0600: plain permission
	// bits are not an ACL difference. Where the cached ACL omits the group, 0664 supplies 6, which
	// equals the item's group in one row and differs from its 4 in the next.
	struct {
		acl_rec cur, cached;
		mode_t mode;
		bool match;
	} cases[] = {
	    // Plain on both sides: the mode decides the rest.
	    {{6, 4, NO_ENTRY, 4}, {NO_ENTRY, NO_ENTRY, NO_ENTRY, NO_ENTRY},
		0600, true},
	    // The item has extra entries that the source lacks.
	    {{6, 4, 6, 4, bob}, {NO_ENTRY, NO_ENTRY, NO_ENTRY, NO_ENTRY},
		0644, false},
	    {{6, 4, 6, 4, bob}, {NO_ENTRY, 4, 6, NO_ENTRY, bob}, 0664, true},
	    // The owning group left out: the new mode's group bits count.
	    {{6, 6, 6, 4, bob}, {NO_ENTRY, NO_ENTRY, 6, NO_ENTRY, bob}, 0664,
		true},
	    {{6, 4, 6, 4, bob}, {NO_ENTRY, NO_ENTRY, 6, NO_ENTRY, bob}, 0664,
		false},
	    {{6, 4, 6, 4, bob}, {NO_ENTRY, 4, 6, NO_ENTRY,
		{{7, 4 | NAME_IS_USER}}}, 0664, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(&c - cases);
		EXPECT_EQ(acl_access_matches(&c.cur.acl, &c.cached.acl, c.mode),
		    c.match);
	}
}

TEST(acl_cache, searches_back_from_the_last_match_and_wraps)
{
	cache_owner co;
	acl_rec a(1, NO_ENTRY, NO_ENTRY, NO_ENTRY);
	acl_rec b(2, NO_ENTRY, NO_ENTRY, NO_ENTRY);
	acl_rec c(3, NO_ENTRY, NO_ENTRY, NO_ENTRY);
	acl_rec d(4, NO_ENTRY, NO_ENTRY, NO_ENTRY);
	EXPECT_EQ(acl_cache_find(&co.c, &a.acl), -1);
	for (auto *r : {&a, &b, &c})
		acl_cache_add(&co.c, &r->acl);
	EXPECT_EQ(acl_cache_find(&co.c, &b.acl), 1);
	EXPECT_EQ(co.c.last_match, 1);
	// The search starts at index 1, goes down to 0 and only then reaches 2.
	EXPECT_EQ(acl_cache_find(&co.c, &c.acl), 2); // wraps past 0
	EXPECT_EQ(acl_cache_find(&co.c, &d.acl), -1);
	// A complete miss also forgets the earlier match position.
	EXPECT_EQ(co.c.last_match, -1);
	acl_cache_truncate(&co.c, 1, nullptr);
	EXPECT_EQ(acl_cache_find(&co.c, &c.acl), -1);
	EXPECT_EQ(acl_cache_find(&co.c, &a.acl), 0);
}

TEST(acl_sort_names, users_first_then_ascending_ids)
{
	// All four names are out of place: both users must pass both groups, and each pair is in
	// descending order.
	acl_rec r(6, 4, 7, 0, {{9, 1}, {3, 2 | NAME_IS_USER}, {2, 4},
	    {1, 7 | NAME_IS_USER}});
	acl_sort_names(&r.acl);
	std::vector<uint32_t> ids;
	for (const auto &n : r.names)
		ids.push_back(n.id);
	EXPECT_EQ(ids, (std::vector<uint32_t>{1, 3, 2, 9}));
}

TEST(acl_fault_exit, reports_and_exits_with_code_12)
{
	struct {
		struct acl_fault_report rep;
		const char *msg;
	} cases[] = {
	    {{acl_fault::bad_index, 5, 1, false},
		"recv_acl_index: access ACL index 5 > 1"},
	    {{acl_fault::bad_index, 3, 0, true},
		"recv_acl_index: default ACL index 3 > 0"},
	    {{acl_fault::bad_access, 9, 0, false},
		"recv_acl_access: value out of range: 9"},
	    {{acl_fault::bad_flags, 0x40, 0, false},
		"unknown entry kind in access ACL flags 40"},
	    {{acl_fault::bad_count, 9000, 0, false},
		"entry count 9000 out of range"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(&c - cases);
		// The call runs in a child process, so its exit does not end the test run. The message is
		// a pattern searched for in the child's standard error, so a fragment of the line is
		// enough; flags print in hexadecimal, which turns 0x40 into 40.
		EXPECT_EXIT(acl_fault_exit(&c.rep),
		    ::testing::ExitedWithCode(12), c.msg);
	}
}
