// One file-list entry on the wire, as pure code: an entry's fields in, its
// bytes out, and back.  No descriptors and no exits here; the list code
// (filelist/flist.h) runs these over the connection and turns a refusal
// into the protocol error.  The encoding follows the negotiated record
// and the options that both peers share, both given in a flist_wire_opts
// (the list code binds it to the process's values, flist_wire_opts_now).
//
// An entry, after its flags (a byte; from protocol 28 a shortint when
// XFLAG_EXTENDED is set; never 0, which ends the list):
//   l1         byte                     with XFLAG_SAME_NAME
//   l2         varint30 (XFLAG_LONG_NAME) or byte
//   suffix     l2 bytes; the name is l1 bytes of the last name + suffix
//   first      varint                   protocol 30+, XFLAG_HLINKED and
//                                       not XFLAG_HLINK_FIRST
//   -- when first lies in the current list the entry ends here --
//   length     varlong30, minimum 3 bytes
//   modtime    varlong min 4 (30+) or int     not XFLAG_SAME_TIME
//   nsec       varint                   XFLAG_MOD_NSEC
//   mode       int                      not XFLAG_SAME_MODE
//   uid        varint (30+) or int      owners kept, not XFLAG_SAME_UID
//   user name  byte length + bytes      XFLAG_USER_NAME_FOLLOWS
//   gid, group name                     the same for groups
//   rdev major varint30                 28+, device (special before 31),
//                                       not XFLAG_SAME_RDEV_MAJOR
//   rdev minor varint (30+), byte (XFLAG_RDEV_MINOR_8_OLD) or int
//   rdev       int (whole number)       before 28, not XFLAG_SAME_RDEV_OLD
//   link       varint30 length + bytes  symlinks while links are kept
//   dev, ino   longint (26-29) / int (< 26), dev sent + 1; dev omitted
//              with XFLAG_SAME_DEV_OLD  before 30, a hard-link pair
//   checksum   checksum_len bytes       --checksum: regular files, or any
//                                       entry before 28 (zeros)
// Mode, time, owner, group, rdev and name are relative to the previous
// entry of the same direction (flist_wire_state), never reset in a run.
//
// End of a list: a 0 byte; with safe file lists and errors to report, the
// shortint 0x1004 (XFLAG_IO_ERROR_ENDLIST | XFLAG_EXTENDED) and a varint
// of the error bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "lib/base.h"
#include "wire/bytes.h"
#include "wire/proto.h"

// Transmit flags; several bits mean something else by protocol or type.
constexpr int XFLAG_TOP_DIR = 1 << 0;
constexpr int XFLAG_SAME_MODE = 1 << 1;
constexpr int XFLAG_EXTENDED = 1 << 2;        // 28+
constexpr int XFLAG_SAME_RDEV_OLD = 1 << 2;   // before 28
constexpr int XFLAG_SAME_UID = 1 << 3;
constexpr int XFLAG_SAME_GID = 1 << 4;
constexpr int XFLAG_SAME_NAME = 1 << 5;
constexpr int XFLAG_LONG_NAME = 1 << 6;
constexpr int XFLAG_SAME_TIME = 1 << 7;
constexpr int XFLAG_SAME_RDEV_MAJOR = 1 << 8; // devices (specials < 31)
constexpr int XFLAG_NO_CONTENT_DIR = 1 << 8;  // directories, 30+
constexpr int XFLAG_HLINKED = 1 << 9;
constexpr int XFLAG_SAME_DEV_OLD = 1 << 10;       // 28-29
constexpr int XFLAG_USER_NAME_FOLLOWS = 1 << 10;  // 30+
constexpr int XFLAG_RDEV_MINOR_8_OLD = 1 << 11;   // 28-29
constexpr int XFLAG_GROUP_NAME_FOLLOWS = 1 << 11; // 30+
constexpr int XFLAG_HLINK_FIRST = 1 << 12;        // 30+
constexpr int XFLAG_IO_ERROR_ENDLIST = 1 << 12;   // only in the end marker
constexpr int XFLAG_MOD_NSEC = 1 << 13;           // 31+
constexpr int XFLAG_IO_ERROR_END = XFLAG_IO_ERROR_ENDLIST | XFLAG_EXTENDED;

// The longest entry flist_put_entry writes: flags, name lengths and name,
// link index, length, time, nanoseconds, mode, two ids with names, rdev,
// link target, hard-link pair, checksum.
constexpr size_t FLIST_ENTRY_MAX = 2 + 1 + 5 + MAXPATHLEN + 5 + 9 + 9 + 5 +
    4 + 2 * (5 + 1 + 255) + 5 + 5 + 5 + MAXPATHLEN + 2 * 12 + 16;

// What an entry's encoding depends on besides the entry: what was
// negotiated, and the options that decide which fields travel.
struct flist_wire_opts {
	const struct proto *proto;
	bool uid, gid;          // --owner, --group
	bool devices, specials; // --devices, --specials
	bool links;             // --links
	bool hard_links;        // --hard-links
	bool checksum;          // --checksum
};

// The previous entry of one direction.
struct flist_wire_state {
	char lastname[MAXPATHLEN]; // as sent: not cleaned, not converted
	uint32_t lastname_len;
	uint32_t mode;
	int64_t modtime;
	uint32_t uid, gid;
	uint32_t rdev_major, rdev_minor; // the previous device number
	uint32_t major;                  // the previous major (28+)
	int64_t dev;                     // hard-link device (before 30)
};

// One entry's wire fields.  The encoder reads everything but the outputs
// marked; the decoder fills what the flags and options say is present and
// points name, link, user_name, group_name and sum into its state or bufs.
struct flist_wire_entry {
	int xflags;                // encoder: the flags sent (output)
	int flags;                 // FLAG_TOP_DIR, FLAG_CONTENT_DIR,
	                           // FLAG_IMPLIED_DIR, FLAG_MOD_NSEC (encoder)
	const char *name;
	uint32_t name_len;
	uint32_t l1, l2;           // decoder: the name's two parts
	int64_t length;
	int64_t modtime;
	uint32_t mod_nsec;
	uint32_t mode;
	uint32_t uid, gid;
	const char *user_name;     // a name to send with a new id, or null
	const char *group_name;
	uint32_t rdev_major, rdev_minor;
	const char *link;          // symlink target, or null
	uint32_t link_len;
	const char *sum;           // checksum_len bytes; null sends zeros
	// Hard links.  first: the global index of the group's first member,
	// -1 when this entry is the first (or not linked).  ndx_start: the
	// current list's first global index; a first member at or above it
	// abbreviates the entry.
	bool hlinked;
	int32_t first;
	int32_t ndx_start;
	bool abbreviated;          // decoder: rows after first were omitted
	bool has_pair;             // before 30: dev and ino travel
	int64_t dev, ino;
};

// Storage the decoder points into.
struct flist_wire_bufs {
	char link[MAXPATHLEN];
	char user_name[256];
	char group_name[256];
	char sum[16];
};

// Whether the sender writes the id of the next entry, so that the caller
// looks up the id's name (add_uid) only then.
inline bool
flist_sends_uid(const struct flist_wire_state *st, uint32_t uid)
{
	return uid != st->uid || st->lastname_len == 0;
}

inline bool
flist_sends_gid(const struct flist_wire_state *st, uint32_t gid)
{
	return gid != st->gid || st->lastname_len == 0;
}

// Encodes e against st into out (FLIST_ENTRY_MAX bytes), sets e->xflags
// and moves st on.  Returns the byte count, or 0 (nothing written, st
// unchanged) for a name or target of MAXPATHLEN bytes or more, or an id
// name longer than 255 bytes.
size_t flist_put_entry(uint8_t *out, const struct flist_wire_opts *c,
    struct flist_wire_state *st, struct flist_wire_entry *e);
// The end of a list: one 0 byte, or with io_err (nonzero) the marker and
// the error bits.  Returns 1 or up to 2 + MAX_VARINT_LEN.
size_t flist_put_end(uint8_t *out, int io_err);

// Why a decode stopped.
enum class flist_fault : uint8_t {
	none,
	truncated,       // the input ended inside the entry
	bad_varint,      // a varint announces more bytes than it can have
	bad_varlong,
	name_overflow,   // l1 beyond the last name, or l1 + l2 >= MAXPATHLEN
	name_nul,        // a NUL inside the name
	hlink_range,     // a first-link index outside the lists so far
	link_overflow,   // a symlink target of MAXPATHLEN bytes or more
	negative_length,
	bad_flags,       // flags this entry cannot carry
	unsafe_name,     // (record builder) ".." or absolute without -R
};

// The flags of the next entry, 0 at the end of the list, or the end marker
// XFLAG_IO_ERROR_END with its error bits in *io_err.
[[nodiscard]] enum flist_fault flist_get_flags(struct byte_source *src,
    const struct flist_wire_opts *c, int *xflags, int *io_err);

// Decodes the rest of an entry with these flags against st into e,
// pointing into st->lastname and bufs; list_end is the current list's
// ndx_start + used, the bound for a first-link index (whose list start is
// e->ndx_start, set by the caller).  On a fault e and st are partly
// updated and must not be used again.
[[nodiscard]] enum flist_fault flist_get_entry(struct byte_source *src,
    const struct flist_wire_opts *c, struct flist_wire_state *st, int xflags,
    int32_t list_end, struct flist_wire_entry *e,
    struct flist_wire_bufs *bufs);
