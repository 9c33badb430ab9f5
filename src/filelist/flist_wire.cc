// One file-list entry on the wire: the sender's flag computation and
// encoder, and the receiver's decoder over a byte source.
#include "filelist/flist_wire.h"

#include <cstring>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "filelist/flist.h"
#include "lib/base.h"
#include "lib/stat_x.h"
#include "wire/encode.h"
#include "wire/proto.h"

// ---- helpers shared by both directions -------------------------------------

static inline int
protocol(const struct flist_wire_opts *c)
{
	return c->proto->protocol;
}

static inline bool
is_device(uint32_t mode)
{
	return S_ISCHR(mode) || S_ISBLK(mode);
}

static inline bool
is_special(uint32_t mode)
{
	return S_ISFIFO(mode) || S_ISSOCK(mode);
}

// Whether the entry carries device numbers at all (rows 14-16).
static inline bool
carries_rdev(const struct flist_wire_opts *c, uint32_t mode)
{
	// The encoder and the decoder both ask this about the same mode, and their answers must agree.
	// Otherwise one side would skip bytes that the other wrote, and the rest of the stream would
	// be misread.
	if (is_device(mode))
		return c->devices;
	return is_special(mode) && c->specials && protocol(c) < 31;
}

// The whole device number of the protocols before 28: what the platform
// makes of the pair, cut to the 32 bits the int carries.
static inline int32_t
old_rdev(uint32_t major_num, uint32_t minor_num)
{
	return static_cast<int32_t>(makedev(major_num, minor_num));
}

// ---- encoding --------------------------------------------------------------

namespace {
// Write position in the caller's buffer. It moves past each value written and knows no end, so the
// caller must provide room for a whole entry.
struct out_buf {
	uint8_t *p;
};
} // namespace

static inline void
put_u8(struct out_buf *o, uint8_t c)
{
	*o->p++ = c;
}

static inline void
put_bytes(struct out_buf *o, const void *b, size_t n)
{
	memcpy(o->p, b, n);
	o->p += n;
}

static inline void
put_int32(struct out_buf *o, int32_t x)
{
	o->p += put_int(o->p, x);
}

static inline void
put_varint32(struct out_buf *o, int32_t x)
{
	o->p += put_varint(o->p, x);
}

static inline void
put_varint30(const struct flist_wire_opts *c, struct out_buf *o, int32_t x)
{
	// Before 30 these numbers are a fixed four bytes; from 30 on they take as few bytes as the
	// value needs.
	if (protocol(c) < 30)
		put_int32(o, x);
	else
		put_varint32(o, x);
}

// A varlong with minimum 3 or 4 never needs more lead bits than exist, so
// put_varlong cannot refuse it.
static inline void
put_varlong30(const struct flist_wire_opts *c, struct out_buf *o, int64_t x,
    int min_bytes)
{
	if (protocol(c) < 30)
		o->p += put_longint(o->p, x);
	else
		o->p += put_varlong(o->p, x, min_bytes);
}

// Leading bytes shared with the last name, at most 255.
static uint32_t
shared_prefix(const struct flist_wire_state *st, const char *name,
    uint32_t len)
{
	uint32_t max = st->lastname_len < len ? st->lastname_len : len;
	// The count travels in a single byte. Example: after "dir/file1", the name "dir/file22" shares
	// 8 bytes, so only "22" follows. Identical names leave nothing to send but the count.
	if (max > 255)
		max = 255;
	uint32_t l1 = 0;
	while (l1 < max && st->lastname[l1] == name[l1])
		l1++;
	return l1;
}

// Steps 1 and 3 of the flag computation: directory flags and the device
// numbers, which also move the previous rdev on.
static int
dir_and_rdev_flags(const struct flist_wire_opts *c, struct flist_wire_state *st,
    const struct flist_wire_entry *e)
{
	int xflags = 0;
	uint32_t mode = e->mode;
	if (S_ISDIR(mode)) {
		// Before 30 the wire only tells top directories apart. From 30 on two bits carry four
		// cases: with content, XFLAG_TOP_DIR means a top directory; with XFLAG_NO_CONTENT_DIR set,
		// the same bit means an implied one. A reader must therefore look at both bits together.
		if (protocol(c) < 30) {
			if (e->flags & FLAG_TOP_DIR)
				xflags |= XFLAG_TOP_DIR;
		} else if (e->flags & FLAG_CONTENT_DIR) {
			if (e->flags & FLAG_TOP_DIR)
				xflags |= XFLAG_TOP_DIR;
		} else {
			xflags |= XFLAG_NO_CONTENT_DIR;
			if (e->flags & FLAG_IMPLIED_DIR)
				xflags |= XFLAG_TOP_DIR;
		}
	}
	// The state moves on here, before the mode is written. From this point the flag alone records
	// whether the mode has to be sent, as comparing with st->mode again would always find them
	// equal.
	if (mode == st->mode)
		xflags |= XFLAG_SAME_MODE;
	else
		st->mode = mode;

	if (is_device(mode) && c->devices) {
		// Before 28 one flag covers the whole number, so major and minor must both match. An entry
		// without a device number sets the pair back to 0/0, and the decoder does the same to stay
		// in step.
		if (protocol(c) < 28) {
			if (e->rdev_major == st->rdev_major &&
			    e->rdev_minor == st->rdev_minor)
				xflags |= XFLAG_SAME_RDEV_OLD;
			else {
				st->rdev_major = e->rdev_major;
				st->rdev_minor = e->rdev_minor;
			}
		} else {
			st->rdev_major = e->rdev_major;
			st->rdev_minor = e->rdev_minor;
			// From 28 on the major is compared with its own memory, st->major, which entries
			// without device numbers leave alone. Two devices of one major can thus save the major
			// even with regular files between them.
			if (e->rdev_major == st->major)
				xflags |= XFLAG_SAME_RDEV_MAJOR;
			else
				st->major = e->rdev_major;
			// Protocols 28 and 29 have a one-byte form for minors up to 255. From 30 on the minor
			// is a varint, which is short for small values without a flag.
			if (protocol(c) < 30 && e->rdev_minor <= 0xFF)
				xflags |= XFLAG_RDEV_MINOR_8_OLD;
		}
	} else if (is_special(mode) && c->specials &&
	    protocol(c) < 31) {
		// The old receivers read a device number for these too: send
		// the cheapest one, a zero minor under the last major.
		if (protocol(c) < 28)
			xflags |= XFLAG_SAME_RDEV_OLD;
		else {
			// The flag claims the last major, so the state has to hold that major and a zero
			// minor, as the receiver will after reading the entry.
			st->rdev_major = st->major;
			st->rdev_minor = 0;
			xflags |= XFLAG_SAME_RDEV_MAJOR;
			if (protocol(c) < 30)
				xflags |= XFLAG_RDEV_MINOR_8_OLD;
		}
	} else if (protocol(c) < 28)
		st->rdev_major = st->rdev_minor = 0;
	return xflags;
}

// Steps 4 to 7: owner, group, time, nanoseconds and hard links.
static int
attr_flags(const struct flist_wire_opts *c, struct flist_wire_state *st,
    const struct flist_wire_entry *e)
{
	int xflags = 0;
	// The same-owner bit also covers an owner that is not sent because the option is off. The
	// previous uid stays in the state, ready for the next entry that is compared.
	if (!c->uid || !flist_sends_uid(st, e->uid))
		xflags |= XFLAG_SAME_UID;
	else {
		st->uid = e->uid;
		// A name goes along only when the owner itself is sent, so a run of entries with one owner
		// carries it once.
		if (e->user_name && c->proto->inc_recurse)
			xflags |= XFLAG_USER_NAME_FOLLOWS;
	}
	if (!c->gid || !flist_sends_gid(st, e->gid))
		xflags |= XFLAG_SAME_GID;
	else {
		st->gid = e->gid;
		if (e->group_name && c->proto->inc_recurse)
			xflags |= XFLAG_GROUP_NAME_FOLLOWS;
	}
	if (e->modtime == st->modtime)
		xflags |= XFLAG_SAME_TIME;
	else
		st->modtime = e->modtime;
	// The nanoseconds need both an entry that has them and a protocol that knows them; an older
	// peer gets whole seconds.
	if (e->flags & FLAG_MOD_NSEC && protocol(c) >= 31)
		xflags |= XFLAG_MOD_NSEC;

	if (e->hlinked) {
		// From 30 on a group is named by the index of its first member, and a negative first marks
		// that member itself. Before 30 the device and inode pair identifies the group.
		if (protocol(c) >= 30) {
			if (e->first < 0)
				xflags |= XFLAG_HLINK_FIRST;
		} else if (e->has_pair) {
			// Below 28 the flag is not used, so the device is written with each pair.
			if (e->dev == st->dev && protocol(c) >= 28)
				xflags |= XFLAG_SAME_DEV_OLD;
			else
				st->dev = e->dev;
		}
		xflags |= XFLAG_HLINKED;
	}
	return xflags;
}

// Step 9: the flags are never 0 on the wire, which would end the list.
static void
put_flags(const struct flist_wire_opts *c, struct out_buf *o, int *xflags,
    bool is_dir)
{
	int x = *xflags;
	// Before 28 only the low byte is sent, so that byte alone must be nonzero. A directory gets
	// XFLAG_LONG_NAME, which merely widens the length field, because XFLAG_TOP_DIR would change
	// its meaning. For anything else XFLAG_TOP_DIR has no effect.
	if (protocol(c) < 28) {
		if ((x & 0xFF) == 0)
			x |= is_dir ? XFLAG_LONG_NAME : XFLAG_TOP_DIR;
		// The dropped high bits vanish from the caller's copy too, so later steps act on exactly
		// what the receiver sees.
		x &= 0xFF;
		put_u8(o, static_cast<uint8_t>(x));
	} else {
		if (x == 0 && !is_dir)
			x |= XFLAG_TOP_DIR;
		// A directory with no flags goes as two bytes with just XFLAG_EXTENDED set. The first byte
		// is then nonzero and the receiver does not take it for the end of the list.
		if (x == 0 || x & 0xFF00) {
			x |= XFLAG_EXTENDED;
			o->p += put_shortint(o->p, static_cast<uint16_t>(x));
		} else
			put_u8(o, static_cast<uint8_t>(x));
	}
	*xflags = x;
}

static void
put_id_name(struct out_buf *o, const char *name)
{
	size_t len = strlen(name);
	// The length is one byte; entry_fits() has already refused names longer than 255.
	put_u8(o, static_cast<uint8_t>(len));
	put_bytes(o, name, len);
}

// Rows 14-16.
static void
put_rdev(const struct flist_wire_opts *c, struct out_buf *o, int xflags,
    const struct flist_wire_entry *e)
{
	bool dev = is_device(e->mode);
	// A special goes with minor 0, whatever the entry holds. Its major is never written, since
	// dir_and_rdev_flags() always marks it as the same for a special.
	uint32_t minor_num = dev ? e->rdev_minor : 0;
	if (protocol(c) < 28) {
		if (!(xflags & XFLAG_SAME_RDEV_OLD))
			put_int32(o, old_rdev(e->rdev_major, minor_num));
		return;
	}
	if (!(xflags & XFLAG_SAME_RDEV_MAJOR))
		put_varint30(c, o, static_cast<int32_t>(e->rdev_major));
	if (protocol(c) >= 30)
		put_varint32(o, static_cast<int32_t>(minor_num));
	else if (xflags & XFLAG_RDEV_MINOR_8_OLD)
		put_u8(o, static_cast<uint8_t>(minor_num));
	else
		put_int32(o, static_cast<int32_t>(minor_num));
}

// Rows 18-19: the device goes as its number + 1.
static void
put_old_pair(const struct flist_wire_opts *c, struct out_buf *o, int xflags,
    const struct flist_wire_entry *e)
{
	// Protocols before 26 have room for 32 bits of each number and no way to leave out the device.
	if (protocol(c) < 26) {
		put_int32(o, static_cast<int32_t>(e->dev + 1));
		put_int32(o, static_cast<int32_t>(e->ino));
		return;
	}
	if (!(xflags & XFLAG_SAME_DEV_OLD))
		o->p += put_longint(o->p, e->dev + 1);
	o->p += put_longint(o->p, e->ino);
}

static bool
entry_fits(const struct flist_wire_entry *e)
{
	// The path must leave room for the NUL that is stored after it in lastname. The decoder
	// refuses names and link targets at the same limits, so an entry that passes here is not
	// turned down for its length there.
	if (e->name_len >= MAXPATHLEN)
		return false;
	if (e->link && e->link_len >= MAXPATHLEN)
		return false;
	if (e->user_name && strlen(e->user_name) > 255)
		return false;
	return !e->group_name || strlen(e->group_name) <= 255;
}

// Writes one entry as its difference from the one before and returns the bytes used, or 0 if it
// does not fit the format. Each call moves st on, so entries must be sent in the order they were
// encoded, and one state serves one stream.
size_t
flist_put_entry(uint8_t *out, const struct flist_wire_opts *c,
    struct flist_wire_state *st, struct flist_wire_entry *e)
{
	// Checked before st is touched: a refused entry leaves no trace, and the next one is still
	// encoded against what the receiver last saw.
	if (!entry_fits(e))
		return 0;
	struct out_buf o = {out};
	bool is_dir = S_ISDIR(e->mode);
	int xflags = dir_and_rdev_flags(c, st, e);
	xflags |= attr_flags(c, st, e);

	// Must come before lastname is overwritten below, since the prefix is measured against the
	// previous name.
	uint32_t l1 = shared_prefix(st, e->name, e->name_len);
	uint32_t l2 = e->name_len - l1;
	if (l1 > 0)
		xflags |= XFLAG_SAME_NAME;
	if (l2 > 255)
		xflags |= XFLAG_LONG_NAME;
	// Runs after the name bits are known and before the name is written, because it may add
	// XFLAG_LONG_NAME, which decides how the length that follows is sent.
	put_flags(c, &o, &xflags, is_dir);
	// Keeps the flags as they went out, including any bit put_flags() added or dropped.
	e->xflags = xflags;

	if (xflags & XFLAG_SAME_NAME)
		put_u8(&o, static_cast<uint8_t>(l1));
	if (xflags & XFLAG_LONG_NAME)
		put_varint30(c, &o, static_cast<int32_t>(l2));
	else
		put_u8(&o, static_cast<uint8_t>(l2));
	put_bytes(&o, e->name + l1, l2);
	// The name may overlap lastname only in its shared prefix.
	memmove(st->lastname + l1, e->name + l1, l2);
	st->lastname[e->name_len] = '\0';
	st->lastname_len = e->name_len;

	// Example with ndx_start 100: a first member 120 lies in this same list, so the entry ends
	// after its index. A first member 40 belongs to an earlier list, and the attributes are sent
	// in full.
	if (protocol(c) >= 30 && xflags & XFLAG_HLINKED &&
	    !(xflags & XFLAG_HLINK_FIRST)) {
		put_varint32(&o, e->first);
		// The receiver copies the rest from the first member.
		if (e->first >= e->ndx_start)
			return static_cast<size_t>(o.p - out);
	}

	put_varlong30(c, &o, e->length, 3);
	if (!(xflags & XFLAG_SAME_TIME)) {
		if (protocol(c) >= 30)
			o.p += put_varlong(o.p, e->modtime, 4);
		else
			put_int32(&o, static_cast<int32_t>(e->modtime));
	}
	if (xflags & XFLAG_MOD_NSEC)
		put_varint32(&o, static_cast<int32_t>(e->mod_nsec));
	// The mode is converted to a common form, as the file type bits may differ between platforms;
	// from_wire_mode() undoes this on the other side.
	if (!(xflags & XFLAG_SAME_MODE))
		put_int32(&o, static_cast<int32_t>(to_wire_mode(e->mode)));
	if (c->uid && !(xflags & XFLAG_SAME_UID)) {
		if (protocol(c) < 30)
			put_int32(&o, static_cast<int32_t>(e->uid));
		else
			put_varint32(&o, static_cast<int32_t>(e->uid));
		// The bit means something else before 30.
		if (protocol(c) >= 30 && xflags & XFLAG_USER_NAME_FOLLOWS)
			put_id_name(&o, e->user_name);
	}
	if (c->gid && !(xflags & XFLAG_SAME_GID)) {
		if (protocol(c) < 30)
			put_int32(&o, static_cast<int32_t>(e->gid));
		else
			put_varint32(&o, static_cast<int32_t>(e->gid));
		// The bit means something else before 30.
		if (protocol(c) >= 30 && xflags & XFLAG_GROUP_NAME_FOLLOWS)
			put_id_name(&o, e->group_name);
	}
	if (carries_rdev(c, e->mode))
		put_rdev(c, &o, xflags, e);
	// A symlink without a target still sends a length of 0, because the decoder reads the length
	// for each symlink while links are kept.
	if (c->links && S_ISLNK(e->mode)) {
		uint32_t len = e->link ? e->link_len : 0;
		put_varint30(c, &o, static_cast<int32_t>(len));
		if (len)
			put_bytes(&o, e->link, len);
	}
	// Tests the entry and not the flag, which may have been cut off below 28. There the decoder
	// expects a pair for each regular file while hard links are kept, so the caller must set
	// hlinked and has_pair on all of those.
	if (protocol(c) < 30 && e->hlinked && e->has_pair)
		put_old_pair(c, &o, xflags, e);
	// Before 28 each entry has a checksum field, even a directory, and zeros fill it when there is
	// no sum. From 28 on the field exists for regular files alone.
	if (c->checksum && (S_ISREG(e->mode) || protocol(c) < 28)) {
		size_t n = static_cast<size_t>(c->proto->checksum_len);
		if (e->sum && S_ISREG(e->mode))
			put_bytes(&o, e->sum, n);
		else {
			memset(o.p, 0, n);
			o.p += n;
		}
	}
	return static_cast<size_t>(o.p - out);
}

size_t
flist_put_end(uint8_t *out, int io_err)
{
	// Without an error the list ends with a single zero byte. Otherwise a reserved flag pair takes
	// its place and the error code follows as a varint, which flist_get_flags() reads back.
	if (!io_err) {
		out[0] = 0;
		return 1;
	}
	size_t n = put_shortint(out, static_cast<uint16_t>(XFLAG_IO_ERROR_END));
	return n + put_varint(out + n, io_err);
}

// ---- decoding --------------------------------------------------------------

// Each reader returns none or the fault that stopped it.
static inline enum flist_fault
get_raw(struct byte_source *src, void *buf, size_t n)
{
	// A read of zero bytes succeeds without asking the source, which covers an empty name suffix,
	// an empty link target and an encoding with no further bytes.
	if (n && !source_read(src, static_cast<char *>(buf), n))
		return flist_fault::truncated;
	return flist_fault::none;
}

static enum flist_fault
get_u8(struct byte_source *src, uint32_t *x)
{
	uint8_t c;
	enum flist_fault f = get_raw(src, &c, 1);
	*x = c;
	return f;
}

static enum flist_fault
get_int32(struct byte_source *src, int32_t *x)
{
	uint8_t b[4];
	if (get_raw(src, b, 4) != flist_fault::none)
		return flist_fault::truncated;
	std::span<const uint8_t> in(b);
	return get_int(in, x) == WIRE_OK ? flist_fault::none
	    : flist_fault::truncated;
}

// The lead byte says how many bytes follow; one that announces more than
// the value can hold is refused before anything more is read.
static enum flist_fault
get_varint32(struct byte_source *src, int32_t *x)
{
	uint8_t b[MAX_VARINT_LEN];
	if (get_raw(src, b, 1) != flist_fault::none)
		return flist_fault::truncated;
	// The length includes the lead byte already read, so len - 1 bytes remain. A length of 0 is
	// how a bad lead byte is reported.
	size_t len = varint_len(b[0]);
	if (len == 0)
		return flist_fault::bad_varint;
	if (get_raw(src, b + 1, len - 1) != flist_fault::none)
		return flist_fault::truncated;
	std::span<const uint8_t> in(b, len);
	return get_varint(in, x) == WIRE_OK ? flist_fault::none
	    : flist_fault::bad_varint;
}

static enum flist_fault
get_varint30(const struct flist_wire_opts *c, struct byte_source *src,
    int32_t *x)
{
	return protocol(c) < 30 ? get_int32(src, x)
	    : get_varint32(src, x);
}

static enum flist_fault
get_longint64(struct byte_source *src, int64_t *x)
{
	uint8_t b[MAX_LONGINT_LEN];
	if (get_raw(src, b, 4) != flist_fault::none)
		return flist_fault::truncated;
	size_t n = 4;
	// Four 0xFF bytes are not a value but an escape: the real one follows in 8 more bytes, 12 in
	// total. Any other four bytes are the whole number.
	if (b[0] == 0xFF && b[1] == 0xFF && b[2] == 0xFF && b[3] == 0xFF) {
		if (get_raw(src, b + 4, 8) != flist_fault::none)
			return flist_fault::truncated;
		n = 12;
	}
	std::span<const uint8_t> in(b, n);
	return get_longint(in, x) == WIRE_OK ? flist_fault::none
	    : flist_fault::truncated;
}

static enum flist_fault
get_varlong64(struct byte_source *src, int min_bytes, int64_t *x)
{
	uint8_t b[MAX_VARLONG_LEN];
	// The encoding is never shorter than min_bytes, so that many can be read at once. If the lead
	// byte then announces 5 bytes with a minimum of 3, two more are fetched.
	if (get_raw(src, b, size_t(min_bytes)) != flist_fault::none)
		return flist_fault::truncated;
	size_t len = varlong_len(b[0], min_bytes);
	if (len == 0)
		return flist_fault::bad_varlong;
	if (get_raw(src, b + min_bytes, len - size_t(min_bytes)) !=
	    flist_fault::none)
		return flist_fault::truncated;
	std::span<const uint8_t> in(b, len);
	return get_varlong(in, min_bytes, x) == WIRE_OK ? flist_fault::none
	    : flist_fault::bad_varlong;
}

static enum flist_fault
get_varlong30(const struct flist_wire_opts *c, struct byte_source *src,
    int min_bytes, int64_t *x)
{
	return protocol(c) < 30 ? get_longint64(src, x)
	    : get_varlong64(src, min_bytes, x);
}

// Reads into *var and returns from the caller on a fault.
#define GET(call) \
	do { \
		enum flist_fault get_fault_ = (call); \
		if (get_fault_ != flist_fault::none) \
			return get_fault_; \
	} while (0)

// Reads what starts each entry. Zero in *xflags tells the caller that the list has ended, and
// *io_err is nonzero only when the end marker carried an error.
enum flist_fault
flist_get_flags(struct byte_source *src, const struct flist_wire_opts *c,
    int *xflags, int *io_err)
{
	uint32_t lo, hi = 0;
	*io_err = 0;
	GET(get_u8(src, &lo));
	// The second byte holds the high bits. A pair with nothing but XFLAG_EXTENDED set still gives
	// a nonzero result, so a directory without flags is not taken for the end.
	if (lo != 0 && protocol(c) >= 28 && lo & XFLAG_EXTENDED)
		GET(get_u8(src, &hi));
	*xflags = static_cast<int>(lo | hi << 8);
	// The whole value must match; an entry that merely has some of these bits set is read as an
	// ordinary entry.
	if (*xflags == XFLAG_IO_ERROR_END) {
		int32_t err;
		GET(get_varint32(src, &err));
		*io_err = err;
	}
	return flist_fault::none;
}

// Rows 1-4: the name, which becomes the new last name.
static enum flist_fault
get_name(struct byte_source *src, const struct flist_wire_opts *c,
    struct flist_wire_state *st, int xflags, struct flist_wire_entry *e)
{
	uint32_t l1 = 0, l2;
	if (xflags & XFLAG_SAME_NAME)
		GET(get_u8(src, &l1));
	if (xflags & XFLAG_LONG_NAME) {
		int32_t n;
		GET(get_varint30(c, src, &n));
		// A negative length becomes the largest unsigned value, so the one range check below
		// refuses it together with those that are too long.
		l2 = n < 0 ? UINT32_MAX : static_cast<uint32_t>(n);
	} else
		GET(get_u8(src, &l2));
	// Stored before the check so that a caller can report the lengths that were refused. The
	// subtraction in the check cannot wrap, as l1 comes from a single byte.
	e->l1 = l1;
	e->l2 = l2;
	// The prefix must come from a name that was there, and the whole
	// name must fit a path buffer with its NUL.
	if (l1 > st->lastname_len || l2 >= MAXPATHLEN - l1)
		return flist_fault::name_overflow;
	// The suffix is read straight over the old name behind the shared prefix, so the prefix needs
	// no copying.
	GET(get_raw(src, st->lastname + l1, l2));
	st->lastname[l1 + l2] = '\0';
	st->lastname_len = l1 + l2;
	// The name is borrowed from the state and changes with the next entry; a caller that keeps it
	// must copy it first.
	e->name = st->lastname;
	e->name_len = l1 + l2;
	// A NUL inside would make the C string shorter than name_len, and code using one or the other
	// would see two different names.
	if (memchr(st->lastname, '\0', e->name_len) != nullptr)
		return flist_fault::name_nul;
	return flist_fault::none;
}

static enum flist_fault
get_id(struct byte_source *src, const struct flist_wire_opts *c, uint32_t *id)
{
	int32_t x;
	if (protocol(c) < 30)
		GET(get_int32(src, &x));
	else
		GET(get_varint32(src, &x));
	*id = static_cast<uint32_t>(x);
	return flist_fault::none;
}

static enum flist_fault
get_id_name(struct byte_source *src, char *buf, const char **name)
{
	uint32_t len;
	// The length is at most 255, so the buffer needs 256 bytes with the NUL.
	GET(get_u8(src, &len));
	GET(get_raw(src, buf, len));
	buf[len] = '\0';
	*name = buf;
	return flist_fault::none;
}

// Rows 14-16; a special's numbers are read and dropped.
static enum flist_fault
get_rdev(struct byte_source *src, const struct flist_wire_opts *c,
    struct flist_wire_state *st, int xflags, struct flist_wire_entry *e)
{
	if (protocol(c) < 28) {
		if (!(xflags & XFLAG_SAME_RDEV_OLD)) {
			int32_t x;
			GET(get_int32(src, &x));
			// Going through uint32_t keeps the upper half of a wider dev_t zero. A plain
			// conversion of a negative int would fill it with ones and change the major and minor
			// taken from it.
			dev_t rdev = static_cast<uint32_t>(x);
			st->rdev_major = major(rdev);
			st->rdev_minor = minor(rdev);
		}
		e->rdev_major = st->rdev_major;
		e->rdev_minor = st->rdev_minor;
		return flist_fault::none;
	}
	if (!(xflags & XFLAG_SAME_RDEV_MAJOR)) {
		int32_t x;
		GET(get_varint30(c, src, &x));
		// Remembered apart from the pair, as on the encoding side, so a later entry can refer to
		// this major across entries that have none.
		st->major = static_cast<uint32_t>(x);
	}
	uint32_t minor_num;
	if (protocol(c) >= 30) {
		int32_t x;
		GET(get_varint32(src, &x));
		minor_num = static_cast<uint32_t>(x);
	} else if (xflags & XFLAG_RDEV_MINOR_8_OLD)
		GET(get_u8(src, &minor_num));
	else {
		int32_t x;
		GET(get_int32(src, &x));
		minor_num = static_cast<uint32_t>(x);
	}
	e->rdev_major = st->rdev_major = st->major;
	e->rdev_minor = st->rdev_minor = minor_num;
	return flist_fault::none;
}

static enum flist_fault
get_link(struct byte_source *src, const struct flist_wire_opts *c,
    struct flist_wire_entry *e, struct flist_wire_bufs *bufs)
{
	int32_t len;
	GET(get_varint30(c, src, &len));
	// Keeps the length as it was read, so a refused one can be reported; -1 shows as 4294967295.
	e->link_len = static_cast<uint32_t>(len);
	if (len < 0 || len >= MAXPATHLEN)
		return flist_fault::link_overflow;
	GET(get_raw(src, bufs->link, static_cast<size_t>(len)));
	bufs->link[len] = '\0';
	e->link = bufs->link;
	e->link_len = static_cast<uint32_t>(len);
	return flist_fault::none;
}

static enum flist_fault
get_old_pair(struct byte_source *src, const struct flist_wire_opts *c,
    struct flist_wire_state *st, int xflags, struct flist_wire_entry *e)
{
	if (protocol(c) < 26) {
		int32_t dev, ino;
		GET(get_int32(src, &dev));
		GET(get_int32(src, &ino));
		// Undoes the + 1 of put_old_pair(). The result is kept in the state, since a later entry
		// with XFLAG_SAME_DEV_OLD sends only its inode.
		st->dev = static_cast<int64_t>(dev) - 1;
		e->ino = ino;
	} else {
		if (!(xflags & XFLAG_SAME_DEV_OLD)) {
			int64_t dev;
			GET(get_longint64(src, &dev));
			st->dev = dev - 1;
		}
		GET(get_longint64(src, &e->ino));
	}
	e->dev = st->dev;
	e->has_pair = true;
	return flist_fault::none;
}

// Rows 6-13: length, time, mode, owner and group.
static enum flist_fault
get_attrs(struct byte_source *src, const struct flist_wire_opts *c,
    struct flist_wire_state *st, int xflags, struct flist_wire_entry *e,
    struct flist_wire_bufs *bufs)
{
	// The order of the reads follows flist_put_entry() field by field. A value whose "same" bit is
	// set is taken from the state, which therefore has to be updated with each value that does
	// arrive.
	GET(get_varlong30(c, src, 3, &e->length));
	if (!(xflags & XFLAG_SAME_TIME)) {
		if (protocol(c) >= 30)
			GET(get_varlong64(src, 4, &st->modtime));
		else {
			int32_t t;
			GET(get_int32(src, &t));
			// A 32-bit time is widened with its sign, so times before 1970 stay negative.
			st->modtime = t;
		}
	}
	e->modtime = st->modtime;
	if (xflags & XFLAG_MOD_NSEC) {
		int32_t ns;
		GET(get_varint32(src, &ns));
		e->mod_nsec = static_cast<uint32_t>(ns);
	}
	if (!(xflags & XFLAG_SAME_MODE)) {
		int32_t m;
		GET(get_int32(src, &m));
		// The mode must be known before the later fields, because it decides whether device
		// numbers, a link target or a checksum follow.
		st->mode = static_cast<uint32_t>(from_wire_mode(m));
	}
	e->mode = st->mode;
	if (c->uid && !(xflags & XFLAG_SAME_UID)) {
		GET(get_id(src, c, &st->uid));
		if (protocol(c) >= 30 && xflags & XFLAG_USER_NAME_FOLLOWS)
			GET(get_id_name(src, bufs->user_name, &e->user_name));
	}
	e->uid = st->uid;
	if (c->gid && !(xflags & XFLAG_SAME_GID)) {
		GET(get_id(src, c, &st->gid));
		if (protocol(c) >= 30 && xflags & XFLAG_GROUP_NAME_FOLLOWS)
			GET(get_id_name(src, bufs->group_name, &e->group_name));
	}
	e->gid = st->gid;
	return flist_fault::none;
}

// Whether this entry is a member of a hard-link group as the receiver
// sees it: before 28 every regular file is while hard links are kept.
static inline bool
entry_hlinked(const struct flist_wire_opts *c, int xflags, uint32_t mode)
{
	if (protocol(c) < 28)
		return c->hard_links && S_ISREG(mode);
	return xflags & XFLAG_HLINKED;
}

// Reads the rest of an entry whose flags flist_get_flags() has returned. The strings and the
// checksum in e point into st and bufs and last until those are reused. After a fault the source
// and st may stand in the middle of an entry, so decoding cannot go on from there.
enum flist_fault
flist_get_entry(struct byte_source *src, const struct flist_wire_opts *c,
    struct flist_wire_state *st, int xflags, int32_t list_end,
    struct flist_wire_entry *e, struct flist_wire_bufs *bufs)
{
	// ndx_start is the one input in *e and has to survive the reset. The reset matters because
	// optional fields that do not arrive are left untouched and must read as zero or null.
	int32_t ndx_start = e->ndx_start;
	*e = {};
	e->ndx_start = ndx_start;
	e->xflags = xflags;
	e->first = -1;
	GET(get_name(src, c, st, xflags, e));

	if (protocol(c) >= 30 && xflags & XFLAG_HLINKED) {
		if (!(xflags & XFLAG_HLINK_FIRST)) {
			GET(get_varint32(src, &e->first));
			// list_end is exclusive. With ndx_start 100 and list_end 150, a first member 40 means
			// that the attributes follow, 120 gives an abbreviated entry, and 150 or a negative
			// index is refused.
			if (e->first < 0 || e->first >= list_end)
				return flist_fault::hlink_range;
			if (e->first >= ndx_start) {
				// The record builder copies the attributes.
				e->abbreviated = true;
				e->hlinked = true;
				return flist_fault::none;
			}
		}
	}
	GET(get_attrs(src, c, st, xflags, e, bufs));
	// Can only be settled after the attributes, since before 28 membership depends on the mode.
	e->hlinked = entry_hlinked(c, xflags, e->mode);
	// A directory has no hard-link slots to hold a group.
	if (e->hlinked && S_ISDIR(e->mode))
		return flist_fault::bad_flags;

	if (carries_rdev(c, e->mode))
		GET(get_rdev(src, c, st, xflags, e));
	else if (protocol(c) < 28)
		st->rdev_major = st->rdev_minor = 0;
	if (c->links && S_ISLNK(e->mode))
		GET(get_link(src, c, e, bufs));
	if (protocol(c) < 30 && c->hard_links && e->hlinked)
		GET(get_old_pair(src, c, st, xflags, e));
	if (c->checksum && (S_ISREG(e->mode) || protocol(c) < 28)) {
		size_t n = static_cast<size_t>(c->proto->checksum_len);
		// The bytes are read even when the entry is not a regular file, as the older format sends
		// them regardless. The sum is then left null.
		GET(get_raw(src, bufs->sum, n));
		if (S_ISREG(e->mode))
			e->sum = bufs->sum;
	}
	// Tested after the last field, when the entry's bytes have been consumed and e is filled in
	// for a report.
	if (e->length < 0)
		return flist_fault::negative_length;
	return flist_fault::none;
}
