// Item flags on the wire.
#include "generate/request.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/stat.h>

#include "filelist/flist.h"
#include "generate/itemize.h"
#include "opts/options.h"
#include "wire/encode.h"
#include "wire/io.h"
#include "wire/test_peer.h"

namespace {

// A list of three entries (a directory, a file, a symlink) at indexes 0
// to 2, as the receiving side holds it.
void
three_entry_list(void)
{
	// At protocol 31 the item flags travel after the index, and the reader's keep-alive exception
	// for an index one past the list does not apply.
	protocol_version = 31;
	file_extra_cnt = 1;
	struct file_list *fl = flist_new(0, "test");
	const char *names[] = {"d", "f", "l"};
	unsigned modes[] = {S_IFDIR | 0755, S_IFREG | 0644, S_IFLNK | 0777};
	for (int i = 0; i < 3; i++) {
		struct file_entry *f = file_entry_alloc(fl,
		    file_opt_extra_cnt(modes[i], 0), 4, "test");
		memcpy(f->basename, names[i], 2);
		f->mode = static_cast<uint16_t>(modes[i]);
		flist_expand(fl, 1);
		fl->items[fl->used++] = f;
	}
	fl->sorted_items = fl->items;
	cur_flist = fl;
}

TEST(ndx_and_attrs, round_trip_of_each_form)
{
	// The cases with ITEM_XFER all use index 1, the regular file, because the reader refuses that
	// flag for the directory at 0 and the symlink at 2.
	struct {
		int ndx, iflags;
		unsigned char type;
		const char *alt;
	} cases[] = {
	    {1, ITEM_XFER, BASIS_DEST, ""},
	    {1, ITEM_XFER | ITEM_BASIS_FOLLOWS, BASIS_PARTIAL, ""},
	    {1, ITEM_XFER | ITEM_BASIS_FOLLOWS | ITEM_ALTNAME_FOLLOWS,
		BASIS_FUZZY, "similar.txt"},
	    {0, ITEM_LOCAL | ITEM_NEW, BASIS_DEST, ""},
	    {2, ITEM_SHOW_TIME | ITEM_SHOW_TIME_FAIL, BASIS_DEST, ""},
	};
	int sv[2];
	stream_pair(sv);
	// One process plays both ends: all items are written before the first is read, so the stream
	// has to hold them all unread. The cases are few and short for that reason.
	child_exit r = spawn_and_wait([&] {
		three_entry_list();
		for (const auto &c : cases) {
			write_ndx_and_attrs(sv[0], c.ndx, c.iflags, nullptr,
			    nullptr, c.type, c.alt, int(strlen(c.alt)));
		}
		write_ndx(sv[0], NDX_DONE);
		for (const auto &c : cases) {
			int iflags, len;
			unsigned char type;
			// The reader may store up to MAXPATHLEN (1024) bytes here, whatever the length of the
			// names in the cases.
			char buf[1024];
			int ndx = read_ndx_and_attrs(sv[1], -1, &iflags, &type,
			    buf, &len);
			// Without an announced name the reader reports length -1, not 0, and leaves buf empty.
			bool alt = c.iflags & ITEM_ALTNAME_FOLLOWS;
			printf("%d %d %d %d %s|", ndx == c.ndx,
			    iflags == c.iflags, type == c.type,
			    len == (alt ? int(strlen(c.alt)) : -1),
			    alt ? buf : "");
		}
		// NDX_DONE returns before any flags are read, so it is written as a bare index and shows
		// up as the final -1 in the expected output.
		printf("%d", read_ndx_and_attrs(sv[1], -1, nullptr, nullptr,
		    nullptr, nullptr));
	});
	close(sv[0]);
	close(sv[1]);
	EXPECT_EQ(r.code, 0) << r.err;
	EXPECT_EQ(r.out, "1 1 1 1 |1 1 1 1 |1 1 1 1 similar.txt|1 1 1 1 |"
	    "1 1 1 1 |-1");
}

TEST(ndx_and_attrs, hostile_requests_end_with_a_protocol_error)
{
	// With incremental recursion the three entries double as the
	// directory list: directories 0 to 2 are announced as -101 to -103.
	struct {
		const char *name;
		int ndx, iflags;
		bool inc, sender;
		// The directory number is NDX_FLIST_OFFSET (-101) minus the index. So -7 gives -94 and -4
		// gives -97, both below 0, while -104 gives 3, one past the last of three directories. The
		// range in the message ends at -101 + 1 - 3 = -103.
		const char *text;
	} cases[] = {
	    {"a directory to transfer", 0, ITEM_XFER, false, false,
		"received request to transfer non-regular file: 0"},
	    {"a symlink to transfer", 2, ITEM_XFER, false, false,
		"received request to transfer non-regular file: 2"},
	    {"an index past the list", 7, 0, false, false,
		"File-list index 7 not in"},
	    {"a list announcement without incremental recursion",
		NDX_FLIST_OFFSET, 0, false, false,
		"Invalid file index: -101 (-1 - 2)"},
	    {"a list announcement to the sender", NDX_FLIST_OFFSET, 0, true,
		true, "Invalid file index: -101 (-1 - 2)"},
	    {"an index between the markers and the announcements", -7, 0,
		true, false, "Invalid dir index: -7 (-101 - -103)"},
	    {"the first index past the marker", -4, 0, true, false,
		"Invalid dir index: -4 (-101 - -103)"},
	    {"an announcement past the directory list", NDX_FLIST_OFFSET - 3,
		0, true, false, "Invalid dir index: -104 (-101 - -103)"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		int sv[2];
		stream_pair(sv);
		child_exit r = spawn_and_wait([&] {
			three_entry_list();
			inc_recurse = c.inc;
			am_sender = c.sender;
			dir_flist = c.inc ? cur_flist : nullptr;
			write_ndx(sv[0], c.ndx);
			// The reader takes flags only after an index of 0 or more; a negative one stands
			// alone.
			if (c.ndx >= 0)
				write_shortint(sv[0], uint16_t(c.iflags));
			read_ndx_and_attrs(sv[1], -1, nullptr, nullptr, nullptr,
			    nullptr);
		});
		close(sv[0]);
		close(sv[1]);
		// Code 2 is RERR_PROTOCOL. The text is searched for as a part, since fatal_role adds the
		// role name after it.
		EXPECT_EQ(r.code, 2) << r.err;
		EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
	}
}

} // namespace
