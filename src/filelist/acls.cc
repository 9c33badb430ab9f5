// ACL records, their caches and their wire form.
#include "filelist/acls.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <span>

#include "filelist/flist_wire.h"
#include "lib/alloc.h"
#include "lib/base.h"
#include "wire/encode.h"

// Turns ACLs into a compact wire form and back, and keeps the caches that let a repeated ACL
// travel as a bare index. acl_put looks an ACL up and, on a miss, adds it to the cache and writes
// it in full; acl_get mirrors this and adds what it decoded. Both caches must grow in the same
// order, or an index would name different ACLs on the two sides. Decoding faults pass up as false
// with a filled report, and an ACL joins the cache only once it was read completely.
constexpr int ACL_LIST_GROWTH = 1000;
constexpr uint8_t XMIT_KNOWN = XMIT_USER_OBJ | XMIT_GROUP_OBJ |
    XMIT_MASK_OBJ | XMIT_OTHER_OBJ | XMIT_NAME_LIST;

void
acl_clear(struct dulvo_acl *acl)
{
	// names must be null or come from the heap. The reset that follows drops the stale pointer, so
	// a second clear frees only null.
	free(acl->names);
	*acl = EMPTY_ACL;
}

bool
acl_equal(const struct dulvo_acl *a, const struct dulvo_acl *b)
{
	if (a->user_obj != b->user_obj || a->group_obj != b->group_obj ||
	    a->mask_obj != b->mask_obj || a->other_obj != b->other_obj ||
	    a->count != b->count)
		return false;
	for (uint32_t i = 0; i < a->count; i++) {
		if (a->names[i].id != b->names[i].id ||
		    a->names[i].access != b->names[i].access)
			return false;
	}
	return true;
}

void
acl_sort_names(struct dulvo_acl *acl)
{
	// The comparisons below go position by position, so equal sets of entries match only when both
	// are in this one order.
	std::sort(acl->names, acl->names + acl->count,
	    [](const id_access &x, const id_access &y) {
		bool xu = x.access & NAME_IS_USER, yu = y.access & NAME_IS_USER;
		if (xu != yu)
			return xu;
		return x.id < y.id;
	});
}

void
acl_from_mode(struct dulvo_acl *acl, mode_t mode)
{
	acl->user_obj = uint8_t((mode >> 6) & 7);
	acl->group_obj = uint8_t((mode >> 3) & 7);
	acl->other_obj = uint8_t(mode & 7);
}

void
acl_condense(struct dulvo_acl *acl, mode_t mode)
{
	// Without a user_obj the three objects are first filled from mode; group_obj then equals the
	// mode's group bits and drops out below.
	if (acl->user_obj == NO_ENTRY)
		acl_from_mode(acl, mode);
	acl->user_obj = acl->other_obj = NO_ENTRY;
	// Beside a mask, group_obj is kept only when it differs from the mode's group bits: with mode
	// 0640 a group_obj of 4 is dropped and one of 6 stays.
	if (acl->mask_obj == NO_ENTRY ||
	    acl->group_obj == ((mode >> 3) & 7))
		acl->group_obj = NO_ENTRY;
}

static bool
names_equal(const struct dulvo_acl *a, const struct dulvo_acl *b)
{
	if (a->count != b->count)
		return false;
	// The count test keeps null arrays away from memcmp. An id_access is two 32-bit fields without
	// padding, so equal bytes mean equal entries.
	return a->count == 0 || memcmp(a->names, b->names,
	    a->count * sizeof a->names[0]) == 0;
}

bool
acl_access_matches(const struct dulvo_acl *cur,
    const struct dulvo_acl *cached, mode_t new_mode)
{
	if ((cur->mask_obj == NO_ENTRY) != (cached->mask_obj == NO_ENTRY))
		return false;
	if (cached->mask_obj != NO_ENTRY) {
		// A condensed ACL lacks group_obj when the mode already said it, so new_mode fills the
		// gap: 0750 asks for 5.
		uint8_t want = cached->group_obj != NO_ENTRY
		    ? cached->group_obj : uint8_t((new_mode >> 3) & 7);
		if (cur->group_obj != want)
			return false;
	}
	return names_equal(cur, cached);
}

// ---- caches ----------------------------------------------------------------

int32_t
acl_cache_find(struct acl_cache *c, const struct dulvo_acl *acl)
{
	int32_t n = int32_t(c->list.count);
	if (n == 0)
		return -1;
	int32_t start = c->last_match >= 0 ? c->last_match : n - 1;
	// With three items and a last match of 1, the order of search is 1, 0, 2.
	for (int32_t k = 0, i = start; k < n; k++) {
		if (acl_equal(&acl_cache_at(c, size_t(i))->acl, acl)) {
			c->last_match = i;
			return i;
		}
		if (--i < 0)
			i = n - 1;
	}
	c->last_match = -1;
	return -1;
}

int32_t
acl_cache_add(struct acl_cache *c, const struct dulvo_acl *acl)
{
	struct acl_cache_item *it = EXPAND_ITEM_LIST(&c->list,
	    struct acl_cache_item, ACL_LIST_GROWTH);
	// This copies the caller's names pointer too. It is replaced below by an array of the item's
	// own, since acl_get clears its ACL right after adding it.
	it->acl = *acl;
	it->sys = nullptr;
	if (acl->count) {
		it->acl.names = new_array(struct id_access, acl->count);
		if (!it->acl.names)
			out_of_memory("acl_cache_add");
		memcpy(it->acl.names, acl->names,
		    acl->count * sizeof acl->names[0]);
	} else
		it->acl.names = nullptr;
	return int32_t(c->list.count - 1);
}

void
acl_cache_truncate(struct acl_cache *c, size_t keep, void (*free_sys)(void *))
{
	for (size_t i = keep; i < c->list.count; i++) {
		struct acl_cache_item *it = acl_cache_at(c, i);
		acl_clear(&it->acl);
		if (it->sys && free_sys)
			free_sys(it->sys);
		it->sys = nullptr;
	}
	if (keep < c->list.count)
		c->list.count = keep;
	// A position at or past the cut would start the next search outside the list: with keep 4, a
	// last match of 4 is forgotten and 3 stays.
	if (c->last_match >= int32_t(keep))
		c->last_match = -1;
}

// ---- the wire form ---------------------------------------------------------

static void
put_varint_to(std::vector<uint8_t> *out, int32_t x)
{
	uint8_t b[MAX_VARINT_LEN];
	size_t n = put_varint(b, x);
	out->insert(out->end(), b, b + n);
}

static void
put_names(std::vector<uint8_t> *out, const struct dulvo_acl *acl,
    acl_name_fn name_for, void *ctx)
{
	put_varint_to(out, int32_t(acl->count));
	for (uint32_t i = 0; i < acl->count; i++) {
		const struct id_access *ida = &acl->names[i];
		bool user = ida->access & NAME_IS_USER;
		const char *name = name_for ? name_for(ctx, ida->id, user)
		    : nullptr;
		size_t len = name ? strlen(name) : 0;
		// The length travels in one byte, so a longer name is left out and the entry goes by id
		// alone. This has to happen before the access value is written, as its lowest bit
		// announces the name.
		if (len > 255)
			name = nullptr, len = 0;
		put_varint_to(out, int32_t(ida->id));
		// A named user with permissions 6 gives 6 << 2 | 2 | 1 = 27; a group with 4 and no name
		// gives 16. The mask by 7 keeps NAME_IS_USER out of the shifted value.
		put_varint_to(out, int32_t((ida->access & 7) << 2 |
		    (user ? 2 : 0) | (name ? 1 : 0)));
		if (name) {
			out->push_back(uint8_t(len));
			out->insert(out->end(), name, name + len);
		}
	}
}

void
acl_put(std::vector<uint8_t> *out, struct acl_cache *c,
    const struct dulvo_acl *acl, acl_name_fn name_for, void *ctx)
{
	int32_t ndx = acl_cache_find(c, acl);
	// A miss is -1 and travels as 0; index 4 travels as 5.
	put_varint_to(out, ndx + 1);
	if (ndx >= 0)
		return;
	acl_cache_add(c, acl);
	uint8_t flags = 0;
	if (acl->user_obj != NO_ENTRY)
		flags |= XMIT_USER_OBJ;
	if (acl->group_obj != NO_ENTRY)
		flags |= XMIT_GROUP_OBJ;
	if (acl->mask_obj != NO_ENTRY)
		flags |= XMIT_MASK_OBJ;
	if (acl->other_obj != NO_ENTRY)
		flags |= XMIT_OTHER_OBJ;
	if (acl->count)
		flags |= XMIT_NAME_LIST;
	out->push_back(flags);
	// The order follows the flag bits 0x01 to 0x08, so 1 << i belongs to objs[i]. get_new_acl
	// relies on the same order.
	const uint8_t objs[] = {acl->user_obj, acl->group_obj, acl->mask_obj,
	    acl->other_obj};
	for (size_t i = 0; i < 4; i++) {
		if (flags & (1 << i))
			put_varint_to(out, objs[i]);
	}
	if (flags & XMIT_NAME_LIST)
		put_names(out, acl, name_for, ctx);
}

static bool
fail(struct acl_fault_report *rep, enum acl_fault f, int32_t value)
{
	rep->fault = f;
	rep->value = value;
	return false;
}

static enum acl_fault
from_flist(enum flist_fault f)
{
	return f == flist_fault::bad_varint ? acl_fault::bad_varint
	    : acl_fault::truncated;
}

// One varint; false after filling *rep.
static bool
get_acl_varint(struct byte_source *src, int32_t *x, struct acl_fault_report *rep)
{
	enum flist_fault f = flist_get_varint(src, x);
	if (f != flist_fault::none)
		return fail(rep, from_flist(f), 0);
	return true;
}

static bool
get_perm(struct byte_source *src, const struct acl_recv_opts *o, uint8_t *perm,
    struct acl_fault_report *rep)
{
	int32_t x;
	if (!get_acl_varint(src, &x, rep))
		return false;
	// A negative x has high bits set, so this test refuses it along with values above 7.
	if ((x & ~7) && !o->fake_super)
		return fail(rep, acl_fault::bad_access, x);
	*perm = uint8_t(x);
	return true;
}

// The named entries of a new ACL; *perms_or gets the OR of their
// permissions.
static bool
get_names(struct byte_source *src, const struct acl_recv_opts *o,
    acl_map_fn map, void *ctx, struct dulvo_acl *acl, uint32_t *perms_or,
    struct acl_fault_report *rep)
{
	int32_t count;
	if (!get_acl_varint(src, &count, rep))
		return false;
	// A negative count must stop here, because the conversion to size_t below would make it huge.
	if (count < 0 || count > ACL_NAMES_MAX)
		return fail(rep, acl_fault::bad_count, count);
	if (count == 0)
		return true;
	acl->names = new_array(struct id_access, size_t(count));
	if (!acl->names)
		out_of_memory("get_names");
	for (int32_t i = 0; i < count; i++) {
		int32_t id, access;
		if (!get_acl_varint(src, &id, rep) ||
		    !get_acl_varint(src, &access, rep))
			return false;
		bool user = access & 2;
		// The unsigned shift leaves the top two bits zero, so perms cannot run into NAME_IS_USER
		// even when fake_super admits large values.
		uint32_t perms = uint32_t(access) >> 2;
		if (perms & ~7u && !o->fake_super)
			return fail(rep, acl_fault::bad_access, int32_t(perms));
		// Room for the longest name a length byte can announce, 255, and its terminator.
		char name[256];
		bool has_name = access & 1;
		if (has_name) {
			uint8_t len;
			if (flist_get_bytes(src, &len, 1) != flist_fault::none ||
			    flist_get_bytes(src, reinterpret_cast<uint8_t *>(
			    name), len) != flist_fault::none)
				return fail(rep, acl_fault::truncated, 0);
			name[len] = '\0';
		}
		uint32_t mapped = map ? map(ctx, uint32_t(id), user,
		    has_name ? name : nullptr) : uint32_t(id);
		acl->names[i].id = mapped;
		acl->names[i].access = perms | (user ? NAME_IS_USER : 0);
		// count grows only after an entry is filled, so it never covers unset ones. On an early
		// return the caller's acl_clear frees the array whatever count says.
		acl->count = uint32_t(i + 1);
		*perms_or |= perms;
	}
	return true;
}

// A new ACL after its zero index: flags, objects, named entries.
static bool
get_new_acl(struct byte_source *src, const struct acl_recv_opts *o,
    acl_map_fn map, void *ctx, struct dulvo_acl *acl,
    struct acl_fault_report *rep)
{
	uint8_t flags;
	if (flist_get_bytes(src, &flags, 1) != flist_fault::none)
		return fail(rep, acl_fault::truncated, 0);
	if (flags & ~XMIT_KNOWN)
		return fail(rep, acl_fault::bad_flags, flags);
	uint8_t *objs[] = {&acl->user_obj, &acl->group_obj, &acl->mask_obj,
	    &acl->other_obj};
	for (size_t i = 0; i < 4; i++) {
		if (flags & (1 << i) && !get_perm(src, o, objs[i], rep))
			return false;
	}
	uint32_t perms_or = 0;
	if (flags & XMIT_NAME_LIST &&
	    !get_names(src, o, map, ctx, acl, &perms_or, rep))
		return false;
	// Named entries need a mask. An access ACL takes the mode's group bits; a default ACL takes
	// the union of what it grants, so named permissions 4 and 2 with a group_obj of 1 give 7.
	if (acl->count && acl->mask_obj == NO_ENTRY) {
		if (!o->is_default)
			acl->mask_obj = uint8_t((o->mode >> 3) & 7);
		else {
			uint32_t m = perms_or;
			if (acl->group_obj != NO_ENTRY)
				m |= acl->group_obj;
			acl->mask_obj = uint8_t(m & 7);
		}
	}
	return true;
}

bool
acl_get(struct byte_source *src, struct acl_cache *c,
    const struct acl_recv_opts *o, acl_map_fn map, void *ctx, int32_t *ndx,
    struct acl_fault_report *rep)
{
	*rep = {};
	int32_t n;
	if (!get_acl_varint(src, &n, rep))
		return false;
	int32_t len = int32_t(c->list.count);
	// n is an index plus one, so n equal to len is still valid: a cache of 3 accepts 0 to 3.
	if (n < 0 || n > len) {
		// fail sets only the fault and the value, so the bound stored here survives it.
		rep->bound = len;
		return fail(rep, acl_fault::bad_index, n);
	}
	if (n > 0) {
		*ndx = n - 1;
		return true;
	}
	struct dulvo_acl acl = EMPTY_ACL;
	if (!get_new_acl(src, o, map, ctx, &acl, rep)) {
		// A fault can come after names was allocated, so the partly read ACL is freed here; the
		// cache has not been touched yet.
		acl_clear(&acl);
		return false;
	}
	*ndx = acl_cache_add(c, &acl);
	// The cache holds its own copy of the names by now, so this frees only the decoder's array.
	acl_clear(&acl);
	return true;
}
