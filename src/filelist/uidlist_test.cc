/*
 * Checks which ids and names the sender puts on the wire, how received ids map to local ones, and
 * how map rules are parsed and applied. The id lists and options are process-wide, and a malformed
 * map exits, so the cases that change them run in a child process whose output, exit code or
 * socket bytes are compared with a table. The expected values rely on the system's databases: root
 * is 0, nobody and nogroup are 65534, and 4242 and 4343 have no name.
 */
#include "filelist/uidlist.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "filelist/flist.h"
#include "opts/options.h"
#include "wire/io.h"
#include "wire/test_peer.h"

namespace {

bytes
varint(int32_t v)
{
	uint8_t b[MAX_VARINT_LEN];
	return bytes(b, b + put_varint(b, v));
}

bytes
id_name(int32_t id, const std::string &name)
{
	bytes b = varint(id);
	// The length travels in one byte, so a name here may have at most 255 bytes.
	b.push_back(uint8_t(name.size()));
	b.insert(b.end(), name.begin(), name.end());
	return b;
}

} // namespace

TEST(uidlist, names_are_sent_once_for_new_named_ids)
{
	struct {
		int proto;
		bytes want;
	} cases[] = {
	    // Most recently added first; 0 and nameless ids never travel.
	    {31, cat({id_name(65534, "nobody"), {0}, {0}})},
	    {29, cat({int_bytes(65534), {6}, {'n', 'o', 'b', 'o', 'd', 'y'},
		int_bytes(0), int_bytes(0)})},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.proto);
		int sv[2];
		stream_pair(sv);
		test_child ch = spawn_child([&] {
			protocol_version = c.proto;
			preserve_uid = preserve_gid = 1;
			printf("%s|", add_uid(0) ? "named" : "-");
			// An id without a name is still registered, but send_one_list skips it, so 4242 is
			// missing from the expected bytes.
			printf("%s|", add_uid(4242) ? "named" : "-");
			const char *n = add_uid(65534);
			printf("%s|", n ? n : "-");
			printf("%s|", add_uid(65534) ? "again" : "-");
			printf("%s\n", add_gid(0) ? "named" : "-");
			send_id_list(sv[1]);
		}, {sv[0]}, 20);
		// The parent's copy of the child's end must be closed, or read_to_eof would never see the
		// end of the stream.
		close(sv[1]);
		bytes got = read_to_eof(sv[0]);
		close(sv[0]);
		child_exit r = reap_child(ch);
		ASSERT_EQ(r.code, 0) << r.err;
		EXPECT_EQ(r.out, "-|-|nobody|-|-\n");
		EXPECT_EQ(got, c.want);
	}
}

// The receiving side maps each sender id by its name, keeps the number of
// an id without a (local) name, and flags groups it cannot apply.
TEST(uidlist, received_ids_map_by_name_or_keep_their_number)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs ids that map to root";
	struct {
		const char *what;
		int numeric;
		int root;
		std::string want;
	} cases[] = {
	    {"by name, as root", 0, 1,
		"0 65534 4242 555 | 0 4343(skip=0) 0(skip=0)\n"},
	    {"not root: groups it is not in are skipped", 0, 0,
		"777 65534 4242 555 | 0 4343(skip=1) 0(skip=0)\n"},
	    {"a daemon module with numeric ids drops the names", -1, 1,
		"777 65534 4242 555 | 777 4343(skip=0) 777(skip=0)\n"},
	};
	// The first zero ends the users, the second the groups. With numeric ids -1 both lists are
	// still read and only their names are dropped.
	bytes in = cat({id_name(777, "root"), id_name(65534, "nobody"),
	    id_name(4242, "no-such-user-here"), {0}, id_name(777, "root"),
	    {0}});
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		int sv[2];
		stream_pair(sv);
		test_child ch = spawn_child([&] {
			protocol_version = 31;
			am_sender = 0;
			preserve_uid = preserve_gid = 1;
			numeric_ids = c.numeric;
			am_root = c.root;
			flist_set_slots();
			struct file_list *fl = flist_new(0, "test");
			// Owner 555 and group 4343 are in no list, so match_uid and match_gid register them
			// without a name and they keep their numbers.
			uint32_t owners[] = {777, 65534, 4242, 555};
			uint32_t groups[] = {777, 4343, 777, 777};
			for (int i = 0; i < 4; i++) {
				struct file_entry *f = file_entry_alloc(fl, 0,
				    2, "test");
				f->basename[0] = char('a' + i);
				f->mode = S_IFREG | 0644;
				F_OWNER(f) = owners[i];
				F_GROUP(f) = groups[i];
				flist_expand(fl, 1);
				fl->items[fl->used++] = f;
			}
			recv_id_list(sv[1], fl);
			for (int i = 0; i < 4; i++)
				printf("%s%u", i ? " " : "",
				    F_OWNER(fl->items[i]));
			printf(" |");
			for (int i = 0; i < 3; i++) {
				struct file_entry *f = fl->items[i];
				printf(" %u", F_GROUP(f));
				if (i)
					printf("(skip=%d)", !!(f->flags &
					    FLAG_SKIP_GROUP));
			}
			printf("\n");
		}, {sv[0]}, 20);
		close(sv[1]);
		// recv_id_list stops at the two zero ids, not at end of file, so this end can stay open
		// until the child is reaped.
		write_all(sv[0], in);
		child_exit r = reap_child(ch);
		close(sv[0]);
		ASSERT_EQ(r.code, 0) << r.err;
		EXPECT_EQ(r.out, c.want);
	}
}

TEST(uidlist, name_lookups)
{
	// Starting from 1 shows that the lookup really stored root's 0.
	uid_t uid = 1;
	EXPECT_TRUE(user_to_uid("root", &uid, false));
	EXPECT_EQ(uid, 0u);
	EXPECT_FALSE(user_to_uid("123", &uid, false)); // not a name
	EXPECT_TRUE(user_to_uid("123", &uid, true));
	EXPECT_EQ(uid, 123u);
	EXPECT_FALSE(user_to_uid("12x", &uid, true));
	EXPECT_FALSE(user_to_uid("", &uid, true));
	EXPECT_FALSE(user_to_uid(nullptr, &uid, true));
	EXPECT_FALSE(user_to_uid("99999999999", &uid, true)); // overflows
	gid_t gid = 1;
	EXPECT_TRUE(group_to_gid("root", &gid, false));
	EXPECT_EQ(gid, 0u);
	char *name = uid_to_user(0);
	ASSERT_NE(name, nullptr);
	EXPECT_STREQ(name, "root");
	free(name);
	EXPECT_EQ(gid_to_group(4343), nullptr);
	// The process's own group counts even when getgroups does not list it.
	EXPECT_TRUE(is_in_group(getgid()));
}

// The first rule that matches a sender id (by wildcard, exact name, id or
// id range) gives its local id; unmatched ids map by name as before, and
// id 0 goes through the rules under root's name.
TEST(uidlist, map_rules_in_command_line_order)
{
	// In the first case id 0 misses 1-15 but matches * as root, giving 5; 10 and 15 fall in the
	// range and give 7; 20 and the nameless 99 fall through to *, which also matches an empty
	// name. Swapping the two rules makes * win for every id.
	struct {
		const char *map;
		bool users;
		std::string want; // ids 0, 10(nobody), 15(x), 20(y), 99
	} cases[] = {
	    {"1-15:7,*:5", true, "5 7 7 5 5"},
	    {"*:5,1-15:7", true, "5 5 5 5 5"},
	    {"nobody:3,x:4,20:6", true, "0 3 4 6 99"},
	    {"[xy]:8,roo?:9", true, "9 65534 8 8 99"},
	    {"99:nogroup,10-20:root", false, "0 0 0 0 65534"},
	    {"root:nogroup", false, "65534 65534 15 20 99"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.map);
		child_exit r = spawn_and_wait([&] {
			am_root = 1;
			numeric_ids = 0;
			parse_name_map(c.map, c.users);
			struct {
				uint32_t id;
				const char *name;
			} ids[] = {{0, nullptr}, {10, c.users ? "nobody"
			    : "nogroup"}, {15, "x"}, {20, "y"}, {99, nullptr}};
			for (const auto &i : ids) {
				// Id 0 is never sent with a name.
				uint32_t to;
				// parse_name_map has already registered id 0 under root's name, and match_uid or
				// match_gid finds that node. Adding it again with a null name would hide "root"
				// from the name rules.
				if (i.id == 0)
					to = c.users ? match_uid(0)
					    : match_gid(0, nullptr);
				else if (c.users)
					to = recv_add_uid(i.id, i.name);
				else
					to = recv_add_gid(i.id, i.name,
					    nullptr);
				printf("%s%u", i.id ? " " : "", to);
			}
			printf("\n");
		});
		ASSERT_EQ(r.code, 0) << r.err;
		EXPECT_EQ(r.out, c.want + "\n");
	}
}

TEST(uidlist, malformed_maps_exit_with_a_syntax_error)
{
	// Items are parsed from last to first, so "a:1,b:" stops at "b:" before "a:1" is looked at.
	// 99999999999 passes the digit check and fails only on conversion to 32 bits, hence its
	// different message.
	struct {
		const char *map;
		int code;
		const char *msg;
	} cases[] = {
	    {"nocolon", 1, "No colon found in --usermap: nocolon\n"},
	    {"a:1,b:", 1, "No name found after colon --usermap: b:\n"},
	    {"12-:x", 1, "Invalid number in --usermap: 12-:x\n"},
	    {"1-2-3:x", 1, "Invalid number in --usermap: 1-2-3:x\n"},
	    {"1x:root", 1, "Invalid number in --usermap: 1x:root\n"},
	    {"99999999999:root", 1, "Invalid ID number: 99999999999\n"},
	    // An unknown target is reported and its rule left out.
	    {"*:no-such-user-here,5:7", 0,
		"Unknown --usermap name on receiver: no-such-user-here\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.map);
		child_exit r = spawn_and_wait([&] {
			parse_name_map(c.map, true);
			// The order in which the two arguments are evaluated does not matter, since each call
			// registers a different id. In the surviving case 5 follows the rule 5:7 and 6 keeps
			// its number.
			printf("%u %u\n", recv_add_uid(5, "a"),
			    recv_add_uid(6, "b"));
		});
		EXPECT_EQ(r.code, c.code);
		EXPECT_NE(r.err.find(c.msg), std::string::npos) << r.err;
		if (c.code == 0) {
			EXPECT_EQ(r.out, "7 6\n");
		}
	}
}
