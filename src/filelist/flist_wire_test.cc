/*
 * Runs the file-list entry codec against itself and against fixed bytes, entirely in memory.
 * Sample entries become flist_wire_entry records, flist_put_entry turns them into one buffer, and
 * flist_get_flags followed by flist_get_entry reads them back for a field-by-field comparison.
 * Encoder and decoder each carry their own flist_wire_state, which starts zeroed and must see the
 * entries in the same order, because fields are sent relative to the entry before. Further tests
 * pin exact bytes, name compression, the end marker, the encoder's refusals, the fault for each
 * malformed input, and truncation at each possible length.
 */
#include "filelist/flist_wire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <vector>

#include "filelist/flist.h"
#include "lib/base.h"
#include "startup/cleanup.h"
#include "wire/encode.h"

namespace {

using bytes = std::vector<uint8_t>;

// One row of options.  The negotiated record and the codec's options are
// made from it: no process-wide variable is read or set.
struct wire_opts {
	// Some rows fill these fields by position, and six of them are bools, so reordering them would
	// silently switch on different options in the round-trip and truncation tests.
	int protocol = PROTOCOL_VERSION;
	bool ids = false, devices = false, links = false, checksum = false;
	bool hlinks = false, inc = false;
};

// Used both to set up the codec and to cut the expected sum, so the two agree: protocol 20 carries
// 2 bytes of checksum, protocol 21 carries 16.
int
digest_len(const wire_opts &o)
{
	return o.protocol < 21 ? 2 : 16;
}

// The codec's view of row o; p holds the record it points to.
struct flist_wire_opts
codec_for(const wire_opts &o, struct proto *p)
{
	*p = {};
	p->protocol = o.protocol;
	p->inc_recurse = o.inc;
	p->checksum_len = digest_len(o);
	// The result keeps the pointer p, so the caller's record must outlive the options. That is why
	// callers declare it just before them in the same scope.
	return {.proto = p, .uid = o.ids, .gid = o.ids, .devices = o.devices,
	    .specials = o.devices, .links = o.links, .hard_links = o.hlinks,
	    .checksum = o.checksum};
}

// The user and group strings are set only on entries whose id differs from the previous entry's.
// Where an id changes and the string is null, as for "dir", the id must travel without a name.
struct sample {
	std::string name;
	uint32_t mode;
	int64_t length;
	int64_t modtime;
	uint32_t uid, gid;
	const char *user, *group; // names of new ids
	uint32_t major_num, minor_num;
	std::string link;
	int flags;
	// Hard links: from protocol 30 the first member's index (-1: this is
	// a first member); before it a device/inode pair.
	bool hlinked;
	int32_t first;
};

// 5 * GIB + 7 is 5368709127, more than 32 bits hold, so the two "big" entries show that a length
// is not cut at any protocol.
constexpr int64_t GIB = int64_t(1) << 30;

// A list of every kind of entry; the index of entry i is 1 + i (the list
// starts at 1, as under incremental recursion), so a first member below 1
// lies in an earlier list.
std::vector<sample>
samples(int proto)
{
	// 304 bytes. After "dir/sub" it shares 4 bytes and leaves a suffix of 300, too long for a
	// length byte. The next name, one byte longer, shares 304 bytes but may count only 255,
	// leaving a suffix of 50.
	std::string longname = "dir/" + std::string(300, 'x');
	// Times beyond 32 bits need the protocol-30 encoding.
	int64_t future = proto >= 30 ? int64_t(1) << 33 : 0x7FFFFFF0;
	// About five years before 1970, so the sign of a time has to survive both the int and the
	// varlong form.
	int64_t old = -5 * 365 * 86400LL;
	uint32_t dir = S_IFDIR | 0755, reg = S_IFREG | 0644;
	// Order matters: neighbours repeat or change mode, time, ids and device numbers so that both
	// the "same" flags and the full fields occur. "dev/sda300" repeats major 8 but has minor 300,
	// which does not fit the one-byte minor of protocols 28 and 29. "big.2" names index 2, which
	// is "big" (1 + 1), while the long name gives index 0, before this list.
	return {
	    {".", dir, 4096, 1700000000, 0, 0, nullptr, nullptr, 0, 0, "",
		FLAG_TOP_DIR | FLAG_CONTENT_DIR, false, -1},
	    {"big", reg, 5 * GIB + 7, 1700000000, 1000, 1000, "alice", "staff",
		0, 0, "", 0, true, -1},
	    {"big.2", reg, 5 * GIB + 7, 1700000000, 1000, 1000, nullptr,
		nullptr, 0, 0, "", 0, true, 2},
	    {"old", S_IFREG | 0600, 0, old, 1000, 100, nullptr, "users", 0, 0,
		"", 0, false, -1},
	    {"dir", dir, 512, 1700000001, 0, 0, nullptr, nullptr, 0, 0, "",
		FLAG_CONTENT_DIR, false, -1},
	    {"dir/sub", S_IFDIR | 0700, 512, 1700000001, 0, 0, nullptr,
		nullptr, 0, 0, "", FLAG_IMPLIED_DIR, false, -1},
	    {longname, reg, 255, future, 65534, 65534, "nobody", "nogroup", 0,
		0, "", 0, true, 0},
	    {longname + "y", reg, 256, future, 65534, 65534, nullptr, nullptr,
		0, 0, "", 0, false, -1},
	    {"dev/null", S_IFCHR | 0666, 0, 1, 0, 0, nullptr, nullptr, 1, 3,
		"", 0, false, -1},
	    {"dev/sda", S_IFBLK | 0660, 0, 1, 0, 6, nullptr, "disk", 8, 0, "",
		0, false, -1},
	    {"dev/sda300", S_IFBLK | 0660, 0, 1, 0, 6, nullptr, nullptr, 8, 300,
		"", 0, false, -1},
	    {"fifo", S_IFIFO | 0644, 0, 2, 0, 0, nullptr, nullptr, 0, 0, "", 0,
		false, -1},
	    {"sock", S_IFSOCK | 0755, 0, 2, 0, 0, nullptr, nullptr, 0, 0, "",
		0, false, -1},
	    {"link", S_IFLNK | 0777, 8, 3, 1000, 1000, nullptr, nullptr, 0, 0,
		"target/x", 0, false, -1},
	    {"missing", 0, 0, 0, 0, 0, nullptr, nullptr, 0, 0, "", 0, false,
		-1},
	};
}

// Whether the sender may mark this entry: before 28 every regular file
// carries its pair when hard links are kept.
bool
hlinked_at(const sample &s, int proto, bool hlinks)
{
	// entry_for and expect_same both ask this function, so what is sent and what is expected
	// cannot drift apart. At protocol 27, for example, "old" carries a pair although its sample is
	// not marked as linked.
	if (!hlinks)
		return false;
	if (proto < 28)
		return S_ISREG(s.mode);
	return s.hlinked;
}

struct flist_wire_entry
entry_for(const sample &s, int proto, bool hlinks, const char *sum)
{
	// The entry borrows its strings from s and its checksum from sum, so both must stay alive and
	// unchanged until flist_put_entry has returned.
	struct flist_wire_entry e = {};
	e.flags = s.flags;
	e.name = s.name.c_str();
	e.name_len = uint32_t(s.name.size());
	e.mode = s.mode;
	e.length = s.length;
	e.modtime = s.modtime;
	e.uid = s.uid;
	e.gid = s.gid;
	e.user_name = s.user;
	e.group_name = s.group;
	e.rdev_major = s.major_num;
	e.rdev_minor = s.minor_num;
	if (S_ISLNK(s.mode)) {
		e.link = s.link.c_str();
		e.link_len = uint32_t(s.link.size());
	}
	e.sum = sum;
	// Matches the numbering of samples(). The encoder compares first with it: 2 is in this list
	// and shortens the entry, 0 is in an earlier one and leaves it whole.
	e.ndx_start = 1;
	e.first = -1;
	if (hlinked_at(s, proto, hlinks)) {
		e.hlinked = true;
		e.first = proto >= 30 ? s.first : -1;
		e.has_pair = proto < 30;
		e.dev = 3;
		// Derived from the name length so that expect_same can compute it again without a table:
		// "big" gets 103 and "big.2" gets 105. The device is the same for all linked entries.
		e.ino = 100 + int64_t(s.name.size());
	}
	return e;
}

std::string
sum_of(const sample &s)
{
	std::string sum(16, '\0');
	// A pattern that can be rebuilt from the sample alone. For "big" the bytes run 21, 22, up to
	// 36; larger values wrap to a byte.
	for (size_t i = 0; i < 16; i++)
		sum[i] = char(s.name.size() * 7 + i);
	return sum;
}

bytes
encode_list(const std::vector<sample> &list, const wire_opts &o)
{
	bytes out;
	struct proto p;
	struct flist_wire_opts c = codec_for(o, &p);
	// One state for the whole list, since each call encodes against what the previous call left in
	// it. A fresh state per entry would lose the relative encoding that the decoder expects.
	struct flist_wire_state st = {};
	for (const auto &s : list) {
		std::string sum = sum_of(s);
		struct flist_wire_entry e = entry_for(s, o.protocol, o.hlinks,
		    sum.data());
		uint8_t buf[FLIST_ENTRY_MAX];
		size_t n = flist_put_entry(buf, &c, &st, &e);
		// A count of 0 means the encoder refused the entry and wrote nothing, which would shift
		// all later comparisons by one entry.
		EXPECT_GT(n, 0u) << s.name;
		out.insert(out.end(), buf, buf + n);
	}
	uint8_t end[8];
	size_t n = flist_put_end(end, 0);
	out.insert(out.end(), end, end + n);
	return out;
}

// Checks one decoded entry against what was sent, field by field.
void
expect_same(const sample &s, const struct flist_wire_entry &e,
    const wire_opts &o)
{
	SCOPED_TRACE(s.name);
	// A failed ASSERT here leaves only this function; the caller's loop goes on with the next
	// entry.
	ASSERT_EQ(std::string(e.name, e.name_len), s.name);
	bool hl = hlinked_at(s, o.protocol, o.hlinks);
	if (o.protocol >= 30 && hl && s.first >= 1) {
		// Its first member is in this list: nothing else travels.
		EXPECT_TRUE(e.abbreviated);
		EXPECT_EQ(e.first, s.first);
		return;
	}
	EXPECT_FALSE(e.abbreviated);
	EXPECT_EQ(e.mode, s.mode);
	EXPECT_EQ(e.length, s.length);
	EXPECT_EQ(e.modtime, s.modtime);
	if (o.ids) {
		EXPECT_EQ(e.uid, s.uid);
		EXPECT_EQ(e.gid, s.gid);
		// Names travel inline only under incremental recursion.
		bool names = o.inc && o.protocol >= 30;
		EXPECT_STREQ(e.user_name, names ? s.user : nullptr);
		EXPECT_STREQ(e.group_name, names ? s.group : nullptr);
	}
	// Fifos and sockets are left out, so their device numbers are not compared at any protocol.
	if (o.devices && (S_ISCHR(s.mode) || S_ISBLK(s.mode))) {
		EXPECT_EQ(e.rdev_major, s.major_num);
		EXPECT_EQ(e.rdev_minor, s.minor_num);
	}
	if (o.links && S_ISLNK(s.mode))
		EXPECT_EQ(std::string(e.link, e.link_len), s.link);
	else
		EXPECT_EQ(e.link, nullptr);
	if (o.checksum && S_ISREG(s.mode)) {
		ASSERT_NE(e.sum, nullptr);
		// Only the bytes that travelled are compared, 2 at protocol 20. The sum is raw data
		// without a terminator, hence the explicit length.
		EXPECT_EQ(std::string(e.sum, size_t(digest_len(o))),
		    sum_of(s).substr(0, size_t(digest_len(o))));
	}
	EXPECT_EQ(e.hlinked, hl);
	if (o.protocol >= 30 && hl) {
		// Either -1 for a first member or an index below 1, such as the long name's 0, whose group
		// began in an earlier list and whose fields therefore all travel.
		EXPECT_EQ(e.first, s.first);
	}
	if (o.protocol < 30 && hl) {
		EXPECT_TRUE(e.has_pair);
		EXPECT_EQ(e.dev, 3);
		EXPECT_EQ(e.ino, 100 + int64_t(s.name.size()));
	}
	if (S_ISDIR(s.mode)) {
		int x = e.xflags;
		if (o.protocol >= 30) {
			// From 30 XFLAG_TOP_DIR has two meanings, chosen by XFLAG_NO_CONTENT_DIR. With content
			// it means a top directory, as for "."; without content it means an implied one, so
			// "dir/sub" must have both bits set and "dir" neither.
			bool content = !(x & XFLAG_NO_CONTENT_DIR);
			EXPECT_EQ(content, (s.flags & FLAG_CONTENT_DIR) != 0);
			bool top = x & XFLAG_TOP_DIR;
			EXPECT_EQ(top, (s.flags & (content ? FLAG_TOP_DIR
			    : FLAG_IMPLIED_DIR)) != 0);
		} else {
			// Before 30 there is no way to mark an implied directory, so "dir/sub" must arrive
			// with the bit clear.
			EXPECT_EQ((x & XFLAG_TOP_DIR) != 0,
			    (s.flags & FLAG_TOP_DIR) != 0);
		}
	}
}

} // namespace

TEST(flist_wire, every_kind_of_entry_round_trips_at_every_protocol)
{
	// Protocols 20 to 29 run three option rows and 30 and 31 run four, 38 lists in all.
	// Incremental recursion is tried only from 30, where names of ids travel inline.
	for (int proto = 20; proto <= 31; proto++) {
		std::vector<wire_opts> configs = {
		    {proto, false, false, false, false, false, false},
		    {proto, true, true, true, true, false, false},
		    {proto, true, true, true, true, true, false},
		};
		if (proto >= 30)
			configs.push_back({proto, true, true, true, true, false,
			    true});
		for (const auto &o : configs) {
			SCOPED_TRACE("protocol " + std::to_string(proto) +
			    " ids " + std::to_string(o.ids) + " hlinks " +
			    std::to_string(o.hlinks) + " inc " +
			    std::to_string(o.inc));
			struct proto p;
			struct flist_wire_opts c = codec_for(o, &p);
			std::vector<sample> list = samples(proto);
			bytes wire = encode_list(list, o);

			struct byte_source src = buffer_source(wire);
			struct flist_wire_state st = {};
			struct flist_wire_bufs bufs;
			size_t i = 0;
			for (;; i++) {
				int xflags, err;
				ASSERT_EQ(flist_get_flags(&src, &c, &xflags,
				    &err), flist_fault::none);
				if (xflags == 0)
					break;
				ASSERT_LT(i, list.size());
				// Left uninitialised except for ndx_start, so flist_get_entry itself must set what
				// expect_same reads, including a null link and a false hlinked for entries that
				// have neither.
				struct flist_wire_entry e;
				e.ndx_start = 1;
				// The bound is the number of the entry being read, so a link can only point
				// backwards. "big.2" is i = 2, the bound is 3, and its first member 2 is accepted.
				ASSERT_EQ(flist_get_entry(&src, &c, &st, xflags,
				    1 + int32_t(i), &e, &bufs),
				    flist_fault::none) << list[i].name;
				expect_same(list[i], e, o);
			}
			// The end byte must come right after the last sample, and the next check shows that no
			// byte was left unread.
			EXPECT_EQ(i, list.size());
			EXPECT_EQ(src.left, 0u);
		}
	}
}

TEST(flist_wire, exact_bytes_of_small_entries)
{
	// A first directory with nothing in common with anything before it
	// has no flag at all, which from 28 on travels as the shortint 4.
	struct {
		int proto;
		// At 31 the bytes after the flags are name length 1 and "d", length 5 as 0 5 0, time 10000
		// (0x2710) as 0 10 27 0, mode 0x41ED as a little-endian int, uid 1000 (0x3E8) as 83 E8 and
		// gid 100 in one byte. At 29 the length, time and ids are four-byte ints instead.
		bytes want;
	} cases[] = {
	    {29, {0x04, 0x00, 1, 'd', 5, 0, 0, 0, 0x10, 0x27, 0, 0, 0xED,
		0x41, 0, 0, 0xE8, 3, 0, 0, 100, 0, 0, 0}},
	    {31, {0x04, 0x00, 1, 'd', 0, 5, 0, 0, 0x10, 0x27, 0, 0xED, 0x41, 0,
		0, 0x83, 0xE8, 100}},
	    // Before 28 a directory gets XFLAG_LONG_NAME instead, and its
	    // name length becomes an int.
	    {27, {0x40, 1, 0, 0, 0, 'd', 5, 0, 0, 0, 0x10, 0x27, 0, 0, 0xED,
		0x41, 0, 0, 0xE8, 3, 0, 0, 100, 0, 0, 0}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.proto);
		struct proto p;
		struct flist_wire_opts wc =
		    codec_for({.protocol = c.proto, .ids = true}, &p);
		struct flist_wire_state st = {};
		struct flist_wire_entry e = {};
		e.name = "d";
		e.name_len = 1;
		// From 30 a directory without it is XFLAG_NO_CONTENT_DIR.
		e.flags = FLAG_CONTENT_DIR;
		e.mode = S_IFDIR | 0755;
		e.length = 5;
		e.modtime = 10000;
		e.uid = 1000;
		e.gid = 100;
		// Zero-initialising leaves 0, which is a valid index; -1 is the value for an entry that is
		// not linked.
		e.first = -1;
		uint8_t buf[FLIST_ENTRY_MAX];
		size_t n = flist_put_entry(buf, &wc, &st, &e);
		EXPECT_EQ(bytes(buf, buf + n), c.want);
	}
}

TEST(flist_wire, name_compression_limits)
{
	struct proto p;
	struct flist_wire_opts wc = codec_for({.protocol = 31}, &p);
	std::string base(300, 'a');
	struct {
		std::string prev, name;
		// The expected split of the name. For the 301-byte case 300 bytes match, 255 are counted
		// and 46 are sent again. The suffix pair 255 and 256 marks the edge where XFLAG_LONG_NAME
		// becomes necessary.
		uint32_t l1, l2;
		bool long_name;
	} cases[] = {
	    {"", "abc", 0, 3, false},
	    {"abc", "abd", 2, 1, false},
	    // At most 255 shared bytes are counted.
	    {base, base + "b", 255, 46, false},
	    {"x", "x" + std::string(255, 'y'), 1, 255, false},
	    {"x", "x" + std::string(256, 'y'), 1, 256, true},
	    {"abc", "ab", 2, 0, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name.substr(0, 20));
		// The encoder and decoder states must be separate: decoding starts after both names are
		// encoded, when st already holds the second one.
		struct flist_wire_state st = {}, rst = {};
		struct flist_wire_entry e = {};
		uint8_t buf[FLIST_ENTRY_MAX];
		bytes all;
		for (const std::string *nm : {&c.prev, &c.name}) {
			// An empty prev is not sent, so the name meets a zeroed state. The decoding loop
			// starts at k = 1 in that case to read just one entry.
			if (nm->empty())
				continue;
			e.name = nm->c_str();
			e.name_len = uint32_t(nm->size());
			e.mode = S_IFREG | 0644;
			e.first = -1;
			size_t n = flist_put_entry(buf, &wc, &st, &e);
			all.insert(all.end(), buf, buf + n);
		}
		// e is reused for both names, so these flags belong to the second, the one under test.
		EXPECT_EQ((e.xflags & XFLAG_LONG_NAME) != 0, c.long_name);
		EXPECT_EQ((e.xflags & XFLAG_SAME_NAME) != 0, c.l1 > 0);
		struct byte_source src = buffer_source(all);
		struct flist_wire_bufs bufs;
		struct flist_wire_entry d;
		for (int k = c.prev.empty() ? 1 : 0; k < 2; k++) {
			int xflags, err;
			ASSERT_EQ(flist_get_flags(&src, &wc, &xflags, &err),
			    flist_fault::none);
			d.ndx_start = 0;
			ASSERT_EQ(flist_get_entry(&src, &wc, &rst, xflags, 0,
			    &d, &bufs), flist_fault::none);
		}
		EXPECT_EQ(d.l1, c.l1);
		EXPECT_EQ(d.l2, c.l2);
		EXPECT_EQ(std::string(d.name, d.name_len), c.name);
	}
}

TEST(flist_wire, the_end_marker_and_the_error_value)
{
	struct proto p;
	struct flist_wire_opts c = codec_for({.protocol = 31}, &p);
	uint8_t buf[8];
	ASSERT_EQ(flist_put_end(buf, 0), 1u);
	EXPECT_EQ(buf[0], 0);
	size_t n = flist_put_end(buf, IOERR_GENERAL | IOERR_VANISHED);
	// The marker 0x1004 goes out low byte first as 04 10, followed by the error bits 3 as a
	// one-byte varint.
	EXPECT_EQ(bytes(buf, buf + n), (bytes{0x04, 0x10, 3}));

	struct byte_source src =
	    buffer_source(std::span<const uint8_t>(buf, n));
	int xflags, err;
	ASSERT_EQ(flist_get_flags(&src, &c, &xflags, &err), flist_fault::none);
	// The marker comes back as flags with no fault, so a reader has to compare with
	// XFLAG_IO_ERROR_END as well as with 0 before it decodes an entry.
	EXPECT_EQ(xflags, XFLAG_IO_ERROR_END);
	EXPECT_EQ(err, 3);
	EXPECT_EQ(src.left, 0u);
}

TEST(flist_wire, encoder_refuses_what_the_decoder_would)
{
	struct proto p;
	struct flist_wire_opts c =
	    codec_for({.protocol = 31, .ids = true, .links = true}, &p);
	std::string huge(MAXPATHLEN, 'n'), longid(256, 'u');
	struct flist_wire_state st = {};
	uint8_t buf[FLIST_ENTRY_MAX];
	struct flist_wire_entry e = {};
	e.name = huge.c_str();
	e.name_len = uint32_t(huge.size());
	e.mode = S_IFREG;
	EXPECT_EQ(flist_put_entry(buf, &c, &st, &e), 0u);
	// The name is now acceptable, so this refusal can only come from the target of MAXPATHLEN
	// bytes.
	e.name = "ok";
	e.name_len = 2;
	e.mode = S_IFLNK;
	e.link = huge.c_str();
	e.link_len = uint32_t(huge.size());
	EXPECT_EQ(flist_put_entry(buf, &c, &st, &e), 0u);
	e.link = nullptr;
	e.user_name = longid.c_str();
	EXPECT_EQ(flist_put_entry(buf, &c, &st, &e), 0u);
	// After three refusals the state is still that of an unused direction, so a caller can go on
	// encoding with it.
	EXPECT_EQ(st.lastname_len, 0u); // nothing moved on
}

// Hostile entries: each ends in its fault, never reading past the input.
TEST(flist_wire, hostile_entries_end_in_their_fault)
{
	auto varint = [](int32_t v) {
		uint8_t b[MAX_VARINT_LEN];
		return bytes(b, b + put_varint(b, v));
	};
	auto varlong = [](int64_t v, int min) {
		uint8_t b[MAX_VARLONG_LEN];
		return bytes(b, b + put_varlong(b, v, min));
	};
	auto cat = [](std::initializer_list<bytes> parts) {
		bytes all;
		for (const auto &p : parts)
			all.insert(all.end(), p.begin(), p.end());
		return all;
	};
	// A regular file "ab" at protocol 31 with links kept: name, length,
	// time, mode.
	bytes mode_reg = {0xA4, 0x81, 0, 0}, mode_dir = {0xED, 0x41, 0, 0};
	bytes mode_lnk = {0xFF, 0xA1, 0, 0};
	// In a varlong the lead byte counts towards the minimum size, so three bytes hold the length 1
	// and four bytes hold the time 1.
	bytes len3 = {0, 1, 0}, time4 = {0, 1, 0, 0};
	std::string over(MAXPATHLEN, 'x');
	struct {
		const char *what;
		int xflags;
		// The input begins after the flags, which are passed separately. Several inputs stop right
		// after a bad length: MAXPATHLEN with no name bytes behind it must give name_overflow, not
		// truncated, so lengths have to be checked before their bytes are read.
		bytes in;
		enum flist_fault want;
	} cases[] = {
	    {"a shared prefix longer than the last name", XFLAG_SAME_NAME,
		{3, 1, 'a'}, flist_fault::name_overflow},
	    {"a suffix that does not fit a path buffer", XFLAG_LONG_NAME,
		varint(MAXPATHLEN), flist_fault::name_overflow},
	    {"a negative suffix length", XFLAG_LONG_NAME, varint(-1),
		flist_fault::name_overflow},
	    {"a NUL inside the name", 0, {3, 'a', 0, 'b'},
		flist_fault::name_nul},
	    {"a length below zero", 0,
		cat({{2, 'a', 'b'}, varlong(-1, 3), time4, mode_reg}),
		flist_fault::negative_length},
	    {"a varint announcing six bytes", XFLAG_LONG_NAME, {0xFC, 0, 0},
		flist_fault::bad_varint},
	    {"a time announcing more bytes than it has", 0,
		cat({{2, 'a', 'b'}, len3, {0xFE, 0, 0, 0}}),
		flist_fault::bad_varlong},
	    {"a target of a whole path buffer", 0,
		cat({{2, 'a', 'b'}, len3, time4, mode_lnk,
		    varint(MAXPATHLEN)}), flist_fault::link_overflow},
	    {"a negative target length", 0,
		cat({{2, 'a', 'b'}, len3, time4, mode_lnk, varint(-5)}),
		flist_fault::link_overflow},
	    {"a first link beyond the list", XFLAG_HLINKED | XFLAG_EXTENDED,
		cat({{2, 'a', 'b'}, varint(7)}), flist_fault::hlink_range},
	    {"a negative first link", XFLAG_HLINKED | XFLAG_EXTENDED,
		cat({{2, 'a', 'b'}, varint(-1)}), flist_fault::hlink_range},
	    {"a hard-linked directory",
		XFLAG_HLINKED | XFLAG_HLINK_FIRST | XFLAG_EXTENDED,
		cat({{2, 'a', 'b'}, len3, time4, mode_dir}),
		flist_fault::bad_flags},
	    {"a name cut short", 0, {5, 'a', 'b'}, flist_fault::truncated},
	    {"nothing after the flags", 0, {}, flist_fault::truncated},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		struct proto p;
		struct flist_wire_opts wc =
		    codec_for({.protocol = 31, .links = true}, &p);
		struct flist_wire_state st = {};
		// Copies the terminator too. With a last name of one byte, the first row's shared length
		// of 3 is out of range.
		memcpy(st.lastname, "a", 2);
		st.lastname_len = 1;
		struct byte_source src = buffer_source(c.in);
		struct flist_wire_entry e;
		struct flist_wire_bufs bufs;
		// The current list starts at 5 and the bound passed below is 7, so the row with first link
		// 7 tests the lowest index that is too high.
		e.ndx_start = 5;
		EXPECT_EQ(flist_get_entry(&src, &wc, &st, c.xflags, 7, &e,
		    &bufs), c.want);
	}
}

TEST(flist_wire, every_short_prefix_of_a_list_is_truncated)
{
	// All options are on, so that cuts fall inside as many kinds of field as protocol 30 offers.
	wire_opts o = {30, true, true, true, true, true, true};
	struct proto p;
	struct flist_wire_opts c = codec_for(o, &p);
	std::vector<sample> list = samples(30);
	bytes wire = encode_list(list, o);
	// The full length is left out because it would decode without a fault. A cut exactly between
	// two entries counts as truncated too, as the next flags are missing.
	for (size_t cut = 0; cut < wire.size(); cut++) {
		struct byte_source src =
		    buffer_source(std::span<const uint8_t>(wire.data(), cut));
		struct flist_wire_state st = {};
		struct flist_wire_bufs bufs;
		enum flist_fault f = flist_fault::none;
		for (int32_t i = 0; f == flist_fault::none; i++) {
			int xflags, err;
			f = flist_get_flags(&src, &c, &xflags, &err);
			if (f != flist_fault::none)
				break;
			// The end byte is the last byte of the list and no prefix contains it, so flags of 0
			// here would mean the decoder had lost its place.
			ASSERT_NE(xflags, 0) << "cut " << cut;
			struct flist_wire_entry e;
			e.ndx_start = 1;
			f = flist_get_entry(&src, &c, &st, xflags, 1 + i, &e,
			    &bufs);
		}
		// No other fault will do: a valid list that merely stops early must not be reported as
		// malformed.
		EXPECT_EQ(f, flist_fault::truncated) << "cut " << cut;
	}
}
