// User and group ids: the sender's id lists and the receiving side's
// mapping by name.
#include "filelist/uidlist.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include "filelist/flist.h"
#include "filter/wildmatch.h"
#include "lib/alloc.h"
#include "lib/base.h"
#include "lib/chars.h"
#include "opts/log.h"
#include "opts/options.h"
#include "wire/io.h"

// A node of the id lists, or a map rule: then name is the pattern or the
// exact name (NFLAGS_ bits), or for a numeric rule (no NFLAGS_ bit) null
// with the ids id .. max_id.
struct idlist {
	struct idlist *next;
	const char *name; // owned; null when the id has none
	uint32_t id;      // the sender's id
	uint32_t id2;     // the local id it maps to (receiving side)
	uint32_t max_id;  // numeric map rules: the range's upper end
	uint16_t flags;   // FLAG_SKIP_GROUP, or NFLAGS_ for map rules
};

static constinit struct idlist *uidlist = nullptr, *gidlist = nullptr;
// The --usermap and --groupmap rules in command-line order.
static constinit struct idlist *uidmap = nullptr, *gidmap = nullptr;
// The nodes match_uid and match_gid found last.
static constinit struct idlist *last_uid = nullptr, *last_gid = nullptr;

// ---- name lookups --------------------------------------------------------

static char *
dup_name(const char *name)
{
	char *s = strdup(name);
	if (!s)
		out_of_memory("dup_name");
	return s;
}

char *
uid_to_user(uid_t uid)
{
	struct passwd *pw = getpwuid(uid);
	return pw && pw->pw_name ? dup_name(pw->pw_name) : nullptr;
}

char *
gid_to_group(gid_t gid)
{
	struct group *gr = getgrgid(gid);
	return gr && gr->gr_name ? dup_name(gr->gr_name) : nullptr;
}

// A name of digits only as a 32-bit id.
static bool
id_number(const char *name, uint32_t *id)
{
	const char *end = name + strlen(name);
	auto [p, ec] = std::from_chars(name, end, *id);
	return ec == std::errc() && p == end && is_digit(name);
}

bool
user_to_uid(const char *name, uid_t *uid_p, bool num_ok)
{
	if (!name || !*name)
		return false;
	uint32_t id;
	if (num_ok && id_number(name, &id)) {
		*uid_p = id;
		return true;
	}
	struct passwd *pw = getpwnam(name);
	if (!pw)
		return false;
	*uid_p = pw->pw_uid;
	return true;
}

bool
group_to_gid(const char *name, gid_t *gid_p, bool num_ok)
{
	if (!name || !*name)
		return false;
	uint32_t id;
	if (num_ok && id_number(name, &id)) {
		*gid_p = id;
		return true;
	}
	struct group *gr = getgrnam(name);
	if (!gr)
		return false;
	*gid_p = gr->gr_gid;
	return true;
}

bool
is_in_group(gid_t gid)
{
	static constinit gid_t *gidset = nullptr;
	static constinit int ngroups = -1;
	static constinit gid_t last_in = 0;
	static constinit bool last_out = false, asked = false;

	if (asked && gid == last_in)
		return last_out;
	if (ngroups < 0) {
		gid_t mine = getgid();
		int n = getgroups(0, nullptr);
		if (n < 0)
			n = 0;
		gidset = new_array(gid_t, size_t(n) + 1);
		if (!gidset)
			out_of_memory("is_in_group");
		if (n > 0 && getgroups(n, gidset) < 0)
			n = 0; // a failing query counts as none
		int i;
		for (i = 0; i < n && gidset[i] != mine; i++)
			;
		if (i == n)
			gidset[n++] = mine;
		ngroups = n;
		if (DEBUG_GTE(OWN, 2)) {
			rprintf(LOG_INFO, "process has %d gid%s: ", ngroups,
			    ngroups == 1 ? "" : "s");
			for (i = 0; i < ngroups; i++)
				rprintf(LOG_INFO, " %d", int(gidset[i]));
			rprintf(LOG_INFO, "\n");
		}
	}
	asked = true;
	last_in = gid;
	last_out = false;
	for (int i = 0; i < ngroups; i++) {
		if (gidset[i] == gid) {
			last_out = true;
			break;
		}
	}
	return last_out;
}

// ---- the sender ------------------------------------------------------------

static struct idlist *
add_to_list(struct idlist **root, uint32_t id, const char *name,
    uint32_t id2, uint16_t flags)
{
	struct idlist *node = new_array(struct idlist, 1);
	if (!node)
		out_of_memory("add_to_list");
	node->next = *root;
	node->name = name;
	node->id = id;
	node->id2 = id2;
	node->max_id = id;
	node->flags = flags;
	*root = node;
	return node;
}

static struct idlist *
find_id(struct idlist *list, uint32_t id)
{
	for (; list; list = list->next) {
		if (list->id == id)
			return list;
	}
	return nullptr;
}

const char *
add_uid(uid_t uid)
{
	if (uid == 0 || find_id(uidlist, uid))
		return nullptr;
	return add_to_list(&uidlist, uid, uid_to_user(uid), 0, 0)->name;
}

const char *
add_gid(gid_t gid)
{
	if (gid == 0 || find_id(gidlist, gid))
		return nullptr;
	return add_to_list(&gidlist, gid, gid_to_group(gid), 0, 0)->name;
}

static void
send_one_list(int f, const struct idlist *list)
{
	for (; list; list = list->next) {
		if (!list->name)
			continue;
		size_t len = strlen(list->name);
		write_varint30(f, static_cast<int32_t>(list->id));
		write_byte(f, static_cast<uint8_t>(len));
		write_buf(f, list->name, len);
	}
	write_varint30(f, 0);
}

void
send_id_list(int f)
{
	if (preserve_uid || preserve_acls)
		send_one_list(f, uidlist);
	if (preserve_gid || preserve_acls)
		send_one_list(f, gidlist);
}

// ---- the receiving side ----------------------------------------------------

// The target of the first map rule that matches the sender's id and name
// (empty when none).
static bool
map_rule_target(bool users, uint32_t id, const char *name, uint32_t *to)
{
	for (const struct idlist *r = users ? uidmap : gidmap; r; r = r->next) {
		bool hit;
		if (r->flags & NFLAGS_WILD_NAME_MATCH)
			hit = wildmatch(r->name, name);
		else if (r->flags & NFLAGS_NAME_MATCH)
			hit = strcmp(r->name, name) == 0;
		else
			hit = id >= r->id && id <= r->max_id;
		if (hit) {
			*to = r->id2;
			return true;
		}
	}
	return false;
}

// A decimal id of the len bytes at s; exits on anything else.
static uint32_t
parse_map_id(const char *s, size_t len)
{
	uint32_t id;
	auto [p, ec] = std::from_chars(s, s + len, id);
	if (len == 0 || ec != std::errc() || p != s + len) {
		fatal(RERR_SYNTAX, "Invalid ID number: %.*s\n", int(len), s);
	}
	return id;
}

// One FROM:TO item of a map; adds its rule at the head of the list.
static void
parse_map_item(char *item, bool users)
{
	const char *what = users ? "user" : "group";
	char *colon = strchr(item, ':');
	if (!colon) {
		fatal(RERR_SYNTAX, "No colon found in --%smap: %s\n", what,
		    item);
	}
	if (!colon[1]) {
		fatal(RERR_SYNTAX, "No name found after colon --%smap: %s\n",
		    what, item);
	}
	size_t from_len = size_t(colon - item);
	uint32_t low = 0, high = 0;
	uint16_t flags = 0;
	if (is_digit(item)) {
		const char *dash = static_cast<const char *>(
		    memchr(item, '-', from_len));
		size_t low_len = dash ? size_t(dash - item) : from_len;
		bool ok = strspn(item, "0123456789") == low_len
		    && (!dash || (dash + 1 < colon
			&& strspn(dash + 1, "0123456789")
			    == size_t(colon - dash - 1)));
		if (!ok) {
			fatal(RERR_SYNTAX, "Invalid number in --%smap: %s\n",
			    what, item);
		}
		low = high = parse_map_id(item, low_len);
		if (dash)
			high = parse_map_id(dash + 1, size_t(colon - dash - 1));
	} else if (strpbrk(item, "*[?") && strpbrk(item, "*[?") < colon) {
		flags = NFLAGS_WILD_NAME_MATCH;
	} else {
		flags = NFLAGS_NAME_MATCH;
	}

	const char *to_name = colon + 1;
	uint32_t to;
	bool known;
	if (users) {
		uid_t uid;
		known = user_to_uid(to_name, &uid, true);
		to = uid;
	} else {
		gid_t gid;
		known = group_to_gid(to_name, &gid, true);
		to = gid;
	}
	if (!known) {
		rprintf(LOG_ERROR, "Unknown --%smap name on receiver: %s\n",
		    what, to_name);
		return;
	}
	*colon = '\0';
	struct idlist *r = add_to_list(users ? &uidmap : &gidmap, low,
	    flags ? dup_name(item) : nullptr, to, flags);
	r->max_id = high;
}

void
parse_name_map(const char *map, bool users)
{
	char *copy = dup_name(map);
	// From the last item to the first: each rule goes to the head, so
	// the list ends up in command-line order.
	for (;;) {
		char *comma = strrchr(copy, ',');
		char *item = comma ? comma + 1 : copy;
		parse_map_item(item, users);
		if (!comma)
			break;
		*comma = '\0';
	}
	free(copy);

	// Id 0 never travels with its name: register it now so that the
	// rules see root's name for it.
	if (users) {
		char *name = numeric_ids ? nullptr : uid_to_user(0);
		recv_add_uid(0, name);
		free(name);
	} else {
		char *name = numeric_ids ? nullptr : gid_to_group(0);
		recv_add_gid(0, name, nullptr);
		free(name);
	}
}

// Registers a sender id; name (null: none) becomes the node's own copy.
static struct idlist *
recv_add_id(bool users, uint32_t id, const char *name)
{
	const char *match = name ? name : "";
	uint32_t id2;
	if (!map_rule_target(users, id, match, &id2)) {
		id2 = id;
		if (*match && id != 0) {
			if (users) {
				uid_t local;
				if (user_to_uid(match, &local, false))
					id2 = local;
			} else {
				gid_t local;
				if (group_to_gid(match, &local, false))
					id2 = local;
			}
		}
	}
	uint16_t flags = 0;
	if (!users && am_root <= 0 && !is_in_group(id2))
		flags |= FLAG_SKIP_GROUP;
	char *copy = *match ? dup_name(match) : nullptr;
	struct idlist *node = add_to_list(users ? &uidlist : &gidlist, id, copy,
	    id2, flags);
	if (DEBUG_GTE(OWN, 2)) {
		rprintf(LOG_INFO, "%sid %u(%s) maps to %u\n", users ? "u" : "g",
		    id, match, id2);
	}
	return node;
}

uint32_t
recv_add_uid(uint32_t id, const char *name)
{
	// A daemon module set to numeric ids drops the names it is sent.
	if (numeric_ids < 0)
		name = nullptr;
	return recv_add_id(true, id, name)->id2;
}

uint32_t
recv_add_gid(uint32_t id, const char *name, uint16_t *flags_ptr)
{
	if (numeric_ids < 0)
		name = nullptr;
	struct idlist *node = recv_add_id(false, id, name);
	if (flags_ptr)
		*flags_ptr |= node->flags;
	return node->id2;
}

// One byte length and the name, into a buffer the length always fits.
static void
read_id_name(int f, char *buf)
{
	uint8_t len = read_byte(f);
	read_sbuf(f, buf, len);
}

uint32_t
recv_user_name(int f, uint32_t uid)
{
	char name[256];
	read_id_name(f, name);
	return recv_add_uid(uid, name);
}

uint32_t
recv_group_name(int f, uint32_t gid, uint16_t *flags_ptr)
{
	char name[256];
	read_id_name(f, name);
	return recv_add_gid(gid, name, flags_ptr);
}

uint32_t
match_uid(uint32_t uid)
{
	if (last_uid && last_uid->id == uid)
		return last_uid->id2;
	struct idlist *node = find_id(uidlist, uid);
	last_uid = node ? node : recv_add_id(true, uid, nullptr);
	return last_uid->id2;
}

uint32_t
match_gid(uint32_t gid, uint16_t *flags_ptr)
{
	if (!last_gid || last_gid->id != gid) {
		struct idlist *node = find_id(gidlist, gid);
		last_gid = node ? node : recv_add_id(false, gid, nullptr);
	}
	if (flags_ptr)
		*flags_ptr |= last_gid->flags;
	return last_gid->id2;
}

void
recv_id_list(int f, struct file_list *flist)
{
	if ((preserve_uid || preserve_acls) && numeric_ids <= 0) {
		int32_t id;
		while ((id = read_varint30(f)) != 0)
			recv_user_name(f, static_cast<uint32_t>(id));
	}
	if ((preserve_gid || preserve_acls) && numeric_ids <= 0) {
		int32_t id;
		while ((id = read_varint30(f)) != 0)
			recv_group_name(f, static_cast<uint32_t>(id), nullptr);
	}
	// XXX: with ACLs kept, the ids inside cached ACLs are remapped here
	// (ACLs are not carried yet).
	bool map_users = am_root > 0 && preserve_uid &&
	    (numeric_ids <= 0 || usermap);
	bool map_groups = preserve_gid &&
	    (am_root <= 0 || numeric_ids <= 0 || groupmap);
	for (int i = 0; i < flist->used; i++) {
		struct file_entry *file = flist->items[i];
		if (map_users)
			F_OWNER(file) = match_uid(F_OWNER(file));
		if (map_groups) {
			uint16_t flags = 0;
			F_GROUP(file) = match_gid(F_GROUP(file), &flags);
			file->flags |= flags;
		}
	}
}

static void
free_list(struct idlist **root)
{
	while (*root) {
		struct idlist *next = (*root)->next;
		free(const_cast<char *>((*root)->name));
		free(*root);
		*root = next;
	}
}

void
uidlist_reset(void)
{
	free_list(&uidlist);
	free_list(&gidlist);
	free_list(&uidmap);
	free_list(&gidmap);
	last_uid = last_gid = nullptr;
}
