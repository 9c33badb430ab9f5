// User and group ids: the ids the sender has seen with their local names,
// the lists of those names sent after the file list, and the receiving
// side's mapping of each sender id to a local id (by name, else by
// number).
//
// An id list (send_id_list), once for users and once for groups:
//   for each id that has a name, most recently added first:
//     varint30 id, byte name length, the name's bytes
//   varint30 0
// Id 0 never travels in a list: it maps to itself unless a rule says
// otherwise.
#pragma once

#include <cstdint>
#include <sys/types.h>

struct file_list;

// NFLAGS_ of map rules; nodes of the lists may also carry FLAG_SKIP_GROUP.
constexpr uint16_t NFLAGS_WILD_NAME_MATCH = 1;
constexpr uint16_t NFLAGS_NAME_MATCH = 2;

// ---- name lookups --------------------------------------------------------

// A new copy of the system's name for the id, or null when it has none.
char *uid_to_user(uid_t uid);
char *gid_to_group(gid_t gid);
// The id of a local name: false for an empty or null name, or one the
// system does not know.  With num_ok a name of digits only is the number.
bool user_to_uid(const char *name, uid_t *uid_p, bool num_ok);
bool group_to_gid(const char *name, gid_t *gid_p, bool num_ok);
// Whether the process may give files this group (its own group or a
// supplementary one); the last answer is remembered.
bool is_in_group(gid_t gid);

// ---- the sender ------------------------------------------------------------

// Registers an id the file list carries.  Returns its name when the id
// is new, not 0 and has a name (it then travels once, inline under
// incremental recursion or in the id list); null otherwise.
const char *add_uid(uid_t uid);
const char *add_gid(gid_t gid);
// The id lists after the first list: users when owners (or ACLs) are
// kept, then groups when groups (or ACLs) are kept.
void send_id_list(int f);

// ---- the receiving side ----------------------------------------------------

// Registers a sender id with its name (null: none) and returns the local
// id it maps to; the group variant adds FLAG_SKIP_GROUP to *flags_ptr when
// the process cannot apply the group.
uint32_t recv_add_uid(uint32_t id, const char *name);
uint32_t recv_add_gid(uint32_t id, const char *name, uint16_t *flags_ptr);
// Read one byte length and the name from f, then as recv_add_uid.
uint32_t recv_user_name(int f, uint32_t uid);
uint32_t recv_group_name(int f, uint32_t gid, uint16_t *flags_ptr);
// The local id of a sender id, registering an unseen one without a name.
uint32_t match_uid(uint32_t uid);
uint32_t match_gid(uint32_t gid, uint16_t *flags_ptr);
// Parses a --usermap (users) or --groupmap value: comma-separated FROM:TO
// items, FROM a name, a wildcard pattern, an id or an id range LOW-HIGH,
// TO a local name or id.  The first matching rule maps a sender id.  A
// malformed item exits with RERR_SYNTAX; an unknown TO is reported and
// its item ignored.  Call once, before the first list arrives.
void parse_name_map(const char *map, bool users);
// Reads the id lists sent after the first list and maps the owners and
// groups of every entry of flist.
void recv_id_list(int f, struct file_list *flist);

// Forgets every id (a new run; tests).
void uidlist_reset(void);
