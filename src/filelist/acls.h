// Access control lists (--acls): each non-symlink entry of a file list is
// followed by its access ACL and, for a directory, its default ACL.  An
// ACL travels condensed (what the permission bits already say is left
// out) and is cached by index on both sides, so one sent before costs a
// varint.
//
// One ACL reference on the wire:
//   varint  index + 1 into this kind's cache; 0: a new ACL follows
//   byte    flags: 0x01 user_obj, 0x02 group_obj, 0x04 mask_obj,
//           0x08 other_obj present, 0x10 named entries follow
//   varint  each present object's permissions (0-7), in that order
//   with named entries:
//     varint  count
//     per entry:
//       varint  id
//       varint  permissions << 2 | 2 (a user entry) | 1 (a name follows)
//       [byte length, name]  when a name follows
//
// The access ACL refers to access_acl_list, the default ACL to
// default_acl_list; a new ACL joins the end of its list on both sides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <vector>

#include "lib/item_list.h"

struct file_entry;
struct byte_source;
struct stat_x;

constexpr uint8_t NO_ENTRY = 0x80;              // an absent object
constexpr uint32_t NAME_IS_USER = 0x80000000u;  // in id_access.access

constexpr uint8_t XMIT_USER_OBJ = 0x01;
constexpr uint8_t XMIT_GROUP_OBJ = 0x02;
constexpr uint8_t XMIT_MASK_OBJ = 0x04;
constexpr uint8_t XMIT_OTHER_OBJ = 0x08;
constexpr uint8_t XMIT_NAME_LIST = 0x10;

// More named entries than any file system keeps in one ACL; a peer that
// announces more is refused before anything is allocated.
constexpr int32_t ACL_NAMES_MAX = 8192;

struct id_access {
	uint32_t id;
	uint32_t access; // permissions in bits 0-2, NAME_IS_USER for a user
};

struct dulvo_acl {
	struct id_access *names; // users first, then groups; ascending ids
	uint32_t count;
	uint8_t user_obj, group_obj, mask_obj, other_obj;
};

// An empty ACL: no names, every object absent.
constexpr struct dulvo_acl EMPTY_ACL = {nullptr, 0, NO_ENTRY, NO_ENTRY,
    NO_ENTRY, NO_ENTRY};

// Frees the named entries and empties the ACL.
void acl_clear(struct dulvo_acl *acl);
// Whether two ACLs are the same: all four objects and the named entries
// in order.
bool acl_equal(const struct dulvo_acl *a, const struct dulvo_acl *b);
// Sorts the named entries: users before groups, ascending ids.
void acl_sort_names(struct dulvo_acl *acl);
// The ACL that the permission bits of mode alone say.
void acl_from_mode(struct dulvo_acl *acl, mode_t mode);
// Leaves out of an access ACL what mode already says: user_obj and
// other_obj always, group_obj without a mask or when it equals the
// mode's group bits.
void acl_condense(struct dulvo_acl *acl, mode_t mode);
// Whether applying cached (an access ACL as received) to an item whose
// ACL is now cur, with the new mode, would leave it as it is.
bool acl_access_matches(const struct dulvo_acl *cur,
    const struct dulvo_acl *cached, mode_t new_mode);

// ---- caches ----------------------------------------------------------------

// One cached ACL; on the receiving side with the system ACL built from it
// (null until first needed).
struct acl_cache_item {
	struct dulvo_acl acl;
	void *sys;
};

// A cache: an item_list of acl_cache_item in first-sent order and, for
// the sender, the position of the last match (-1: none).
struct acl_cache {
	struct item_list list;
	int32_t last_match;
};

inline struct acl_cache_item *
acl_cache_at(const struct acl_cache *c, size_t i)
{
	return static_cast<struct acl_cache_item *>(c->list.items) + i;
}

// The index of an ACL equal to acl, searched backwards from the last match
// (or the end) with wrap-around; -1 when there is none.  Remembers a hit,
// forgets the position on a miss.
int32_t acl_cache_find(struct acl_cache *c, const struct dulvo_acl *acl);
// Appends a copy of acl (the cache owns it from then on); returns its
// index.
int32_t acl_cache_add(struct acl_cache *c, const struct dulvo_acl *acl);
// Drops the items from index keep on (their system ACLs through
// free_sys when not null).
void acl_cache_truncate(struct acl_cache *c, size_t keep,
    void (*free_sys)(void *));

// ---- the wire form ---------------------------------------------------------

// What to send for a named entry: its name the first time, under
// incremental recursion, or null.
typedef const char *(*acl_name_fn)(void *ctx, uint32_t id, bool user);

// Appends a reference to acl against c to out: the index of an equal ACL
// sent before, or 0 and the ACL itself (which then joins c).
void acl_put(std::vector<uint8_t> *out, struct acl_cache *c,
    const struct dulvo_acl *acl, acl_name_fn name_for, void *ctx);

// Maps a received named entry's id (with the name that followed it, or
// null) to the local id.
typedef uint32_t (*acl_map_fn)(void *ctx, uint32_t id, bool user,
    const char *name);

enum class acl_fault : uint8_t {
	none,
	truncated,  // the input ended inside the ACL
	bad_varint, // a varint announcing more bytes than it can have
	bad_index,  // a cache index outside the cache
	bad_access, // an object or entry permission above 7
	bad_flags,  // an unknown kind of entry in the flags byte
	bad_count,  // more named entries than ACL_NAMES_MAX, or negative
};

// What a fault reports.
struct acl_fault_report {
	enum acl_fault fault;
	int32_t value; // the index, permission, flags or count refused
	int32_t bound; // the cache's length for bad_index
	bool is_default; // in the default ACL
};

// What decoding depends on.
struct acl_recv_opts {
	bool fake_super; // any permission value is kept as it is
	bool is_default; // the mask rule of a default ACL
	mode_t mode;     // the entry's mode, for an access ACL's mask
};

// Reads one ACL reference against c from src; *ndx gets the cache index
// (a new ACL is decoded, completed with its mask and appended).  On a
// fault fills *rep and returns false; c is then unchanged.
[[nodiscard]] bool acl_get(struct byte_source *src, struct acl_cache *c,
    const struct acl_recv_opts *o, acl_map_fn map, void *ctx, int32_t *ndx,
    struct acl_fault_report *rep);

// ---- the transfer ----------------------------------------------------------

// The receiving side's caches; the sender's own.
extern struct acl_cache access_acl_list, default_acl_list;
extern struct acl_cache sender_access_acls, sender_default_acls;

// Reads the access ACL (and for a directory the default ACL) of fname
// into sx, as the options select which kinds carry ACLs (others get an
// empty one); sx->st must hold the item's stat.  Returns 0, or -1 after
// reporting a failure (sx then holds none).  The ACLs sit in the module's
// own storage until another item's are read.
int get_acl(const char *fname, struct stat_x *sx);
// Sends the entry's ACLs read by get_acl (after its file-list entry).
void send_acl(int f, struct stat_x *sx);
// Reads an entry's ACL references from src and stores the cache indexes
// in it.  On malformed data fills *rep and returns false.
[[nodiscard]] bool receive_acl(struct byte_source *src,
    struct file_entry *file, struct acl_fault_report *rep);
// Reports a receive fault ("recv_acl_index: ..." and the like) and exits
// with code 12.
[[noreturn]] void acl_fault_exit(const struct acl_fault_report *rep);
// Applies the entry's ACLs to fname, given the mode the item will get,
// comparing with the item's ACLs in sx (read with get_acl first unless
// sx holds them already); *cur_mode (the item's mode) then follows the
// permission bits set, while sx stays as the item was.  Under --dry-run
// only compares.  Returns 0 (unchanged), 1 (changed) or -1 (failed,
// reported).
int set_acl(const char *fname, struct file_entry *file, struct stat_x *sx,
    mode_t new_mode, mode_t *cur_mode);
// Whether set_acl would change anything (1), not (0), or -1 when the
// item's ACLs cannot be read (reported).  sx keeps what was read, so a
// later comparison still sees the item as it was before set_acl.
int acl_differs(const char *fname, struct file_entry *file,
    struct stat_x *sx, mode_t new_mode);
// The permissions a new item inside dir (null: ".") gets: with ACLs kept
// and a default ACL there, its owner, mask (or group) and other bits;
// else octal 777 less the umask the process started with.
int default_perms_for_dir(const char *dir, mode_t start_umask);
// Maps the ids of every cached received ACL's named entries (after the
// id lists).
void match_acl_ids(void);
// Adds the ACLs of a local item, read into sx by get_acl, to the
// receiving side's caches and points file (a receiving-side entry of the
// item's type) at them, so that set_acl can give them to another item;
// the caches' lengths before the first such call are remembered.  An
// absent ACL leaves index -1.
void cache_tmp_acl(struct file_entry *file, const struct stat_x *sx);
// Drops every ACL that cache_tmp_acl added since the lengths were
// remembered; the entries that pointed at them must not be applied again.
void uncache_tmp_acls(void);
// Forgets both sides' caches (tests).
void acls_reset(void);
