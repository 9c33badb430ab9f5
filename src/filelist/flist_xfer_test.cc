// The file list over a real connection: a forked sender scans a tree and
// sends its lists through the I/O engine to a forked receiver; each side
// writes what it holds, and the two must agree entry by entry.  Hostile
// senders are scripted byte by byte.
#include "filelist/flist.h"
#include "filelist/flist_xfer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "filelist/flist_wire.h"
#include "filter/exclude.h"
#include "opts/log_format.h"
#include "opts/options.h"
#include "startup/cleanup.h"
#include "wire/compat.h"
#include "wire/io.h"
#include "wire/test_peer.h"
#include "lib/path.h"
#include "lib/stat_x.h"
#include "lib/base.h"

namespace {

// ---- trees -----------------------------------------------------------------

std::string
make_tmpdir(const char *tag)
{
	std::string tmpl = std::string("/tmp/dulvo-") + tag + "-XXXXXX";
	std::vector<char> buf(tmpl.begin(), tmpl.end());
	buf.push_back('\0');
	EXPECT_NE(mkdtemp(buf.data()), nullptr);
	return buf.data();
}

void
rm_rf(const std::string &path)
{
	std::string cmd = "rm -rf '" + path + "'";
	EXPECT_EQ(system(cmd.c_str()), 0);
}

void
write_file(const std::string &path, const std::string &data)
{
	std::ofstream(path) << data;
}

void
set_mtime(const std::string &path, int64_t t)
{
	struct timespec ts[2] = {{time_t(t), 0}, {time_t(t), 0}};
	EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0)
	    << path;
}

void
make_sparse(const std::string &path, int64_t size)
{
	int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(ftruncate(fd, off_t(size)), 0);
	close(fd);
}

// A temporary directory that goes with its scope, also when an assertion
// ends the test early.
struct scratch {
	std::string path;
	explicit scratch(const char *tag) : path(make_tmpdir(tag)) {}
	~scratch() { rm_rf(path); }
};

bool
is_root(void)
{
	return geteuid() == 0;
}

// Every kind of entry: names that share long prefixes, a long name, big
// and 4 GiB files, old and far-future times, symlinks, devices, a FIFO, a
// socket, owners with and without names.
void
build_full_tree(const std::string &t)
{
	mkdir(t.c_str(), 0755);
	write_file(t + "/a", "a");
	write_file(t + "/ab", "ab");
	write_file(t + "/abc", "abc");
	std::string d1 = t + "/p" + std::string(120, 'x');
	std::string d2 = d1 + "/q" + std::string(120, 'y');
	mkdir(d1.c_str(), 0750);
	mkdir(d2.c_str(), 0700);
	write_file(d2 + "/f1", "1");
	write_file(d2 + "/f2", "22");
	write_file(t + "/" + std::string(250, 'L'), "long");
	make_sparse(t + "/big", 5 * (int64_t(1) << 30) + 3);
	make_sparse(t + "/four", int64_t(1) << 32);
	make_sparse(t + "/four-1", (int64_t(1) << 32) - 1);
	mkdir((t + "/empty").c_str(), 0755);
	mkdir((t + "/dir").c_str(), 0755);
	write_file(t + "/dir/old", "o");
	set_mtime(t + "/dir/old", -315619200); // 1960
	write_file(t + "/dir/y2037", "f");
	set_mtime(t + "/dir/y2037", 2145916800);
	write_file(t + "/dir/y2100", "f");
	set_mtime(t + "/dir/y2100", 4102444800LL);
	EXPECT_EQ(symlink("a", (t + "/link").c_str()), 0);
	EXPECT_EQ(symlink("no/such/target", (t + "/dangling").c_str()), 0);
	set_mtime(t + "/link", 1234567890);
	EXPECT_EQ(mkfifo((t + "/fifo").c_str(), 0640), 0);
	int s = socket(AF_UNIX, SOCK_STREAM, 0);
	struct sockaddr_un sa = {};
	sa.sun_family = AF_UNIX;
	std::string sp = t + "/sock";
	ASSERT_LT(sp.size(), sizeof sa.sun_path);
	memcpy(sa.sun_path, sp.c_str(), sp.size() + 1);
	EXPECT_EQ(bind(s, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa),
	    0);
	close(s);
	if (is_root()) {
		EXPECT_EQ(mknod((t + "/null").c_str(), S_IFCHR | 0666,
		    makedev(1, 3)), 0);
		EXPECT_EQ(mknod((t + "/blk").c_str(), S_IFBLK | 0660,
		    makedev(8, 300)), 0);
		chmod((t + "/null").c_str(), 0666); // past the umask

		EXPECT_EQ(lchown((t + "/ab").c_str(), 65534, 65534), 0);
		EXPECT_EQ(lchown((t + "/abc").c_str(), 4242, 4343), 0);
		EXPECT_EQ(lchown((t + "/link").c_str(), 65534, 0), 0);
	}
	set_mtime(d2, 1600000000);
}

// A tree of the given depth with fan directories and files per level.
void
build_deep_tree(const std::string &t, int depth, int fan, int files)
{
	mkdir(t.c_str(), 0755);
	for (int f = 0; f < files; f++)
		write_file(t + "/f" + std::to_string(f), std::to_string(f));
	if (depth == 0)
		return;
	for (int d = 0; d < fan; d++)
		build_deep_tree(t + "/d" + std::to_string(d), depth - 1, fan,
		    files);
}

// ---- the two sides ----------------------------------------------------------

struct run_opts {
	int proto = 31;
	bool inc = false;
	bool checksum = false;
	bool relative = false;
	bool ids = true;
	bool recurse = true;
	std::vector<std::string> args;
	std::string cwd;           // the sender starts here
	std::string files_from;    // a local --files-from file
	bool from0 = false;
	bool files_from_peer = false;
	int missing_args = 0;
	int copy_links = 0, copy_unsafe_links = 0, one_file_system = 0;
};

// A stand-in for the whole-file checksum: distinct per name and size,
// without reading (the big files are sparse).
void
test_checksum(const char *fname, const struct stat *st, char *sum)
{
	uint64_t h = 1469598103934665603ULL;
	for (const char *p = fname; *p; p++)
		h = (h ^ uint8_t(*p)) * 1099511628211ULL;
	memcpy(sum, &h, 8);
	int64_t size = st->st_size;
	memcpy(sum + 8, &size, 8);
}

void
set_options(const run_opts &o, bool sender)
{
	am_sender = sender;
	am_server = !sender;
	am_starting_up = 0;
	protocol_version = o.proto;
	recurse = o.recurse;
	xfer_dirs = 1;
	preserve_uid = preserve_gid = o.ids;
	preserve_devices = preserve_specials = 1;
	preserve_links = 1;
	always_checksum = o.checksum;
	flist_file_checksum = test_checksum;
	inc_recurse = o.inc;
	use_safe_inc_flist = o.proto >= 31 || o.inc;
	relative_paths = o.relative;
	implied_dirs = o.relative;
	missing_args = o.missing_args;
	eol_nulls = o.from0;
	if (sender) {
		// The receiving side never follows links.
		copy_links = o.copy_links;
		copy_unsafe_links = o.copy_unsafe_links;
	}
	one_file_system = o.one_file_system;
	am_root = is_root();
	msgs2stderr = 1; // diagnostics straight to the child's stderr
	flist_set_slots();
	init_flist();
}

// The engine on fd in both directions; framed from protocol 23.
void
engine_on(int fd)
{
	io_set_sock_fds(fd, fd);
	if (protocol_version >= 23) {
		io_start_multiplex_in(fd);
		io_start_multiplex_out(fd);
	} else {
		io_start_buffering_in(fd);
		io_start_buffering_out(fd);
	}
}

// One line per active entry of every list, in index order, with every
// field the receiving side keeps.
void
dump_lists(const std::string &path)
{
	FILE *fp = fopen(path.c_str(), "w");
	for (struct file_list *fl = first_flist; fl; fl = fl->next) {
		fprintf(fp, "-- list %d parent %d\n", fl->ndx_start,
		    fl->parent_dir_ndx);
		for (int i = fl->low; i <= fl->high; i++) {
			struct file_entry *f = fl->sorted_items[i];
			if (!f->basename[0])
				continue;
			int64_t t = f->modtime;
			if (protocol_version < 30)
				t = int32_t(t); // what an int carries
			fprintf(fp, "%d %s %o %lld %lld", fl->ndx_start + i,
			    f_name(f, nullptr), unsigned(f->mode),
			    (long long)F_LENGTH(f), (long long)t);
			if (uid_ndx)
				fprintf(fp, " u%u g%u", F_OWNER(f), F_GROUP(f));
			if (S_ISCHR(f->mode) || S_ISBLK(f->mode))
				fprintf(fp, " r%u,%u", F_RDEV_MAJOR(f),
				    F_RDEV_MINOR(f));
			if (S_ISLNK(f->mode))
				fprintf(fp, " -> %s", F_SYMLINK(f));
			if (S_ISDIR(f->mode))
				fprintf(fp, " top%d content%d implied%d",
				    !!(f->flags & FLAG_TOP_DIR),
				    !!(f->flags & FLAG_CONTENT_DIR),
				    !!(f->flags & FLAG_IMPLIED_DIR));
			if (f->flags & FLAG_LENGTH64)
				fprintf(fp, " L64");
			if (S_ISREG(f->mode) && always_checksum && !am_sender)
				fprintf(fp, " sum=%s", sum_as_hex(F_SUM(f)));
			fprintf(fp, "\n");
		}
	}
	fprintf(fp, "-- io_error %d\n", io_error);
	fclose(fp);
}

void
run_sender(int fd, const run_opts &o, const std::string &out)
{
	set_options(o, true);
	if (!o.cwd.empty() && !change_dir(o.cwd.c_str(), false))
		_exit(90);
	engine_on(fd);
	std::vector<char *> argv;
	for (const auto &a : o.args)
		argv.push_back(const_cast<char *>(a.c_str()));
	argv.push_back(nullptr);
	if (!o.files_from.empty()) {
		filesfrom_fd = open(o.files_from.c_str(), O_RDONLY);
		if (filesfrom_fd < 0)
			_exit(91);
	} else if (o.files_from_peer) {
		filesfrom_fd = fd;
		filesfrom_host = const_cast<char *>("");
	}
	send_file_list(fd, int(o.args.size()), argv.data());
	while (!flist_eof)
		send_extra_file_list(fd, -1);
	io_flush(FULL_FLUSH);
	dump_lists(out);
}

void
run_receiver(int fd, const run_opts &o, const std::string &out)
{
	set_options(o, false);
	engine_on(fd);
	recv_file_list(fd, -1);
	while (!flist_eof)
		recv_additional_file_list(fd);
	dump_lists(out);
}

std::string
slurp_file(const std::string &path)
{
	std::ifstream in(path);
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

struct transfer {
	child_exit sender, receiver;
	std::string sent, received; // the dumps
};

// Runs sender and receiver of one list exchange; peer_input, when given,
// is written to the sender by the test (names forwarded for
// --files-from) through a third descriptor pair.
transfer
run_transfer(const run_opts &o, const std::string &work)
{
	int sv[2];
	stream_pair(sv);
	set_nonblocking(sv[0]);
	std::string sent = work + "/sent.txt", received = work + "/recv.txt";
	test_child s = spawn_child([&] { run_sender(sv[0], o, sent); },
	    {sv[1]}, 120);
	test_child r = spawn_child([&] { run_receiver(sv[1], o, received); },
	    {sv[0]}, 120);
	close(sv[0]);
	close(sv[1]);
	transfer t;
	t.sender = reap_child(s);
	t.receiver = reap_child(r);
	t.sent = slurp_file(sent);
	t.received = slurp_file(received);
	return t;
}

std::vector<std::string>
lines(const std::string &s)
{
	std::vector<std::string> v;
	std::istringstream in(s);
	for (std::string l; std::getline(in, l);)
		v.push_back(l);
	return v;
}

// The entries of a dump without indexes and list boundaries.
std::multiset<std::string>
entry_set(const std::string &dump)
{
	std::multiset<std::string> set;
	for (const auto &l : lines(dump)) {
		if (l.rfind("--", 0) == 0)
			continue;
		set.insert(l.substr(l.find(' ') + 1));
	}
	return set;
}

bool
has_line_with(const std::string &dump, const std::string &part)
{
	for (const auto &l : lines(dump)) {
		if (l.find(part) != std::string::npos)
			return true;
	}
	return false;
}

} // namespace

// The same tree at every protocol the list encoding distinguishes, with
// and without incremental recursion: what arrives equals what was sent.
TEST(flist_xfer, a_full_tree_arrives_as_sent)
{
	scratch work_dir("flx");
	const std::string &work = work_dir.path;
	std::string tree = work + "/src";
	build_full_tree(tree);
	struct {
		int proto;
		bool inc, checksum;
	} runs[] = {
	    {31, true, true}, {31, false, false}, {30, true, false},
	    {30, false, true}, {29, false, false}, {28, false, true},
	    {27, false, false}, {26, false, false}, {20, false, true},
	};
	for (const auto &r : runs) {
		SCOPED_TRACE("protocol " + std::to_string(r.proto) +
		    (r.inc ? " incremental" : "") +
		    (r.checksum ? " checksum" : ""));
		run_opts o;
		o.proto = r.proto;
		o.inc = r.inc;
		o.checksum = r.checksum;
		o.args = {tree + "/"};
		transfer t = run_transfer(o, work);
		ASSERT_EQ(t.sender.code, 0) << t.sender.err;
		ASSERT_EQ(t.receiver.code, 0) << t.receiver.err;
		// The receiver also shows the sums, the sender does not
		// keep them: compare the rest, then the sums on their own.
		std::string received = t.received;
		size_t p;
		while ((p = received.find(" sum=")) != std::string::npos)
			received.erase(p, received.find('\n', p) - p);
		EXPECT_EQ(received, t.sent);

		// Spot checks against the tree itself.
		const std::string &d = t.received;
		EXPECT_TRUE(has_line_with(d, " . 40755 ")) << d;
		EXPECT_TRUE(has_line_with(d, " big 100644 5368709123 "));
		EXPECT_TRUE(has_line_with(d, " four 100644 4294967296 "));
		EXPECT_TRUE(has_line_with(d, " four-1 100644 4294967295 "));
		EXPECT_TRUE(has_line_with(d, " link 120777 1 1234567890"));
		EXPECT_TRUE(has_line_with(d, " -> no/such/target"));
		EXPECT_TRUE(has_line_with(d, " fifo 10640 0 "));
		EXPECT_TRUE(has_line_with(d, " sock 140"));
		EXPECT_TRUE(has_line_with(d, " dir/old 100644 1 -315619200"));
		EXPECT_TRUE(has_line_with(d, " dir/y2037 100644 1 2145916800"));
		if (r.proto >= 30) {
			EXPECT_TRUE(has_line_with(d,
			    " dir/y2100 100644 1 4102444800"));
		}
		EXPECT_TRUE(has_line_with(d, std::string(250, 'L') +
		    " 100644 4 "));
		EXPECT_TRUE(has_line_with(d, "/f2 100644 2 "));
		if (is_root()) {
			EXPECT_TRUE(has_line_with(d, " null 20666 0 "));
			EXPECT_TRUE(has_line_with(d, " r1,3"));
			EXPECT_TRUE(has_line_with(d, " r8,300"));
			EXPECT_TRUE(has_line_with(d, " ab 100644 2 "));
			EXPECT_TRUE(has_line_with(d, "u65534 g65534"));
			EXPECT_TRUE(has_line_with(d, "u4242 g4343"));
		}
		if (r.checksum) {
			// The stand-in's bytes for "ab", as many as travel.
			char sum[16];
			struct stat st = {};
			st.st_size = 2;
			test_checksum("ab", &st, sum);
			std::string hex;
			for (int i = 0; i < (r.proto < 21 ? 2 : 16); i++) {
				char h[3];
				snprintf(h, sizeof h, "%02x", uint8_t(sum[i]));
				hex += h;
			}
			EXPECT_TRUE(has_line_with(d, " sum=" + hex)) << d;
		}
		// A top "." makes the first list stand for its contents.
		if (r.inc) {
			EXPECT_EQ(lines(t.sent)[0], "-- list 1 parent 0");
		}
	}
}

// Incremental recursion delivers the same entries as one whole list, in
// one list per directory.
TEST(flist_xfer, incremental_lists_hold_the_same_entries_as_one_list)
{
	scratch work_dir("fld");
	const std::string &work = work_dir.path;
	std::string tree = work + "/deep";
	build_deep_tree(tree, 6, 2, 3);
	run_opts o;
	o.args = {tree};
	transfer whole = run_transfer(o, work);
	ASSERT_EQ(whole.receiver.code, 0) << whole.receiver.err;
	o.inc = true;
	transfer inc = run_transfer(o, work);
	ASSERT_EQ(inc.sender.code, 0) << inc.sender.err;
	ASSERT_EQ(inc.receiver.code, 0) << inc.receiver.err;
	EXPECT_EQ(inc.received, inc.sent);

	// 2^7 - 1 directories with 3 files each, and the one list.
	EXPECT_EQ(entry_set(whole.received).size(), size_t(127 * 4));
	EXPECT_EQ(entry_set(inc.received), entry_set(whole.received));
	int lists = 0;
	for (const auto &l : lines(inc.received))
		lists += l.rfind("-- list", 0) == 0;
	EXPECT_EQ(lists, 1 + 127); // the top level, then each directory
}

// Two arguments naming the same directory share one announced list, and
// the receiver keeps one copy of each name.
TEST(flist_xfer, duplicate_top_directories_share_one_list)
{
	scratch work_dir("flu");
	const std::string &work = work_dir.path;
	mkdir((work + "/x").c_str(), 0755);
	build_deep_tree(work + "/x/same", 1, 1, 2);
	run_opts o;
	o.inc = true;
	o.cwd = work;
	o.args = {"x/same", "x/same"};
	transfer t = run_transfer(o, work);
	ASSERT_EQ(t.receiver.code, 0) << t.receiver.err;
	EXPECT_EQ(t.sender.err, "");
	int f0 = 0, lists = 0;
	for (const auto &l : lines(t.received)) {
		f0 += l.find(" same/f0 ") != std::string::npos;
		lists += l.rfind("-- list", 0) == 0;
	}
	EXPECT_EQ(f0, 1);
	EXPECT_EQ(lists, 3); // top, same, same/d0
}

// --relative with implied directories: the path below "/./" is sent with
// each leading directory, and the same with incremental recursion.
TEST(flist_xfer, relative_paths_send_their_implied_directories)
{
	scratch work_dir("flr");
	const std::string &work = work_dir.path;
	for (const char *d : {"/base", "/base/a", "/base/a/b"})
		mkdir((work + d).c_str(), 0755);
	build_deep_tree(work + "/base/a/b/c", 1, 1, 1);
	for (bool inc : {false, true}) {
		SCOPED_TRACE(inc ? "incremental" : "one list");
		run_opts o;
		o.relative = true;
		o.inc = inc;
		o.args = {work + "/base/./a/b/c"};
		transfer t = run_transfer(o, work);
		ASSERT_EQ(t.receiver.code, 0) << t.receiver.err;
		EXPECT_EQ(t.sender.err, "");
		EXPECT_EQ(t.received, t.sent);
		const std::string &d = t.received;
		EXPECT_TRUE(has_line_with(d, " a 40755 ")) << d;
		EXPECT_TRUE(has_line_with(d, "top0 content0 implied1"));
		EXPECT_TRUE(has_line_with(d, " a/b 40755 "));
		EXPECT_TRUE(has_line_with(d, " a/b/c 40755 "));
		EXPECT_TRUE(has_line_with(d, " a/b/c/f0 100644 "));
		EXPECT_TRUE(has_line_with(d, " a/b/c/d0/f0 100644 "));
		EXPECT_FALSE(has_line_with(d, "base"));
	}
}

// Trailing slashes: dir/ sends the contents, dir the directory itself.
TEST(flist_xfer, trailing_slash_chooses_contents_or_the_directory)
{
	scratch work_dir("fls");
	const std::string &work = work_dir.path;
	build_deep_tree(work + "/src", 1, 1, 1);
	struct {
		std::string arg;
		std::vector<std::string> names;
	} cases[] = {
	    {"src/", {".", "f0", "d0", "d0/f0"}},
	    {"src", {"src", "src/f0", "src/d0", "src/d0/f0"}},
	    {"src/.", {".", "f0", "d0", "d0/f0"}},
	    {"src/d0/..", {".", "f0", "d0", "d0/f0"}},
	    {"src/d0", {"d0", "d0/f0"}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.arg);
		run_opts o;
		o.cwd = work;
		o.args = {c.arg};
		transfer t = run_transfer(o, work);
		ASSERT_EQ(t.receiver.code, 0) << t.receiver.err;
		std::vector<std::string> names;
		for (const auto &l : lines(t.received)) {
			if (l.rfind("--", 0) == 0)
				continue;
			std::istringstream in(l);
			std::string ndx, name;
			in >> ndx >> name;
			names.push_back(name);
		}
		EXPECT_EQ(names, c.names);
	}
}

// Per-item problems are reported and skipped; the list still ends well.
TEST(flist_xfer, missing_arguments_and_dot_dot_under_relative)
{
	scratch work_dir("flm");
	const std::string &work = work_dir.path;
	build_deep_tree(work + "/src", 0, 0, 1);
	run_opts o;
	o.cwd = work;
	o.args = {"src/f0", "nonexistent"};
	transfer t = run_transfer(o, work);
	EXPECT_EQ(t.sender.code, 0);
	EXPECT_NE(t.sender.err.find("link_stat \"" + work +
	    "/nonexistent\" failed: No such file or directory"),
	    std::string::npos) << t.sender.err;
	EXPECT_TRUE(has_line_with(t.received, " f0 100644 "));

	o.missing_args = 2; // --delete-missing-args: an entry of mode 0
	t = run_transfer(o, work);
	EXPECT_TRUE(has_line_with(t.received, " nonexistent 0 0 ")) <<
	    t.received;
	o.missing_args = 1; // --ignore-missing-args: silently dropped
	t = run_transfer(o, work);
	EXPECT_EQ(t.sender.err, "");
	EXPECT_FALSE(has_line_with(t.received, "nonexistent"));

	o.missing_args = 0;
	o.relative = true;
	o.args = {"src/../src/f0"};
	t = run_transfer(o, work);
	EXPECT_EQ(t.sender.code, RERR_SYNTAX);
	EXPECT_NE(t.sender.err.find("found \"..\" dir in relative path: "
	    "src/../src/f0"), std::string::npos) << t.sender.err;
}

// --files-from: comments and blank lines, missing names, ".." and
// absolute names kept below the base directory, --from0, and names that
// the peer forwards.
TEST(flist_xfer, files_from_sources)
{
	scratch work_dir("flf");
	const std::string &work = work_dir.path;
	mkdir((work + "/base").c_str(), 0755);
	build_deep_tree(work + "/base/sub", 0, 0, 2);
	write_file(work + "/base/top", "t");
	write_file(work + "/outside", "secret");
	std::string list = work + "/list";
	write_file(list, "# a comment\n\nsub/f0\n;another\nmissing\n"
	    "../outside\n/sub/f1\r\ntop");
	std::string list0 = work + "/list0";
	write_file(list0, std::string("sub/f0\0../top\0missing\0", 23));

	run_opts o;
	o.relative = true;
	o.recurse = false;
	o.args = {work + "/base"};
	o.files_from = list;
	transfer t = run_transfer(o, work);
	ASSERT_EQ(t.receiver.code, 0) << t.receiver.err;
	const std::string &d = t.received;
	EXPECT_TRUE(has_line_with(d, " sub 40755 ")) << d; // implied
	EXPECT_TRUE(has_line_with(d, " sub/f0 100644 "));
	EXPECT_TRUE(has_line_with(d, " sub/f1 100644 "));
	EXPECT_TRUE(has_line_with(d, " top 100644 "));
	// "../outside" stays below the base: it names base/outside.
	EXPECT_FALSE(has_line_with(d, "outside"));
	EXPECT_NE(t.sender.err.find("/base/outside\" failed"),
	    std::string::npos) << t.sender.err;
	EXPECT_NE(t.sender.err.find("/base/missing\" failed"),
	    std::string::npos);
	EXPECT_EQ(t.sender.err.find("comment"), std::string::npos);

	o.files_from = list0;
	o.from0 = true;
	t = run_transfer(o, work);
	ASSERT_EQ(t.receiver.code, 0) << t.receiver.err;
	EXPECT_TRUE(has_line_with(t.received, " sub/f0 100644 "));
	EXPECT_TRUE(has_line_with(t.received, " top 100644 "));
	EXPECT_NE(t.sender.err.find("/base/missing\" failed"),
	    std::string::npos);

	// From the peer: NUL-ended names on the connection, an empty name
	// last.  The test is the peer; the receiver's side is a child.
	o.files_from.clear();
	o.from0 = false;
	o.files_from_peer = true;
	o.proto = 31;
	int sv[2];
	stream_pair(sv);
	set_nonblocking(sv[0]);
	int rv[2];
	stream_pair(rv);
	set_nonblocking(rv[0]);
	std::string sent = work + "/sent.txt";
	test_child s = spawn_child([&] {
		// Names come in on sv[0], the list goes out on rv[0].
		run_opts so = o;
		set_options(so, true);
		io_set_sock_fds(sv[0], rv[0]);
		io_start_buffering_in(sv[0]);
		io_start_multiplex_out(rv[0]);
		filesfrom_fd = sv[0];
		filesfrom_host = const_cast<char *>("");
		char *argv[] = {const_cast<char *>(o.args[0].c_str()), nullptr};
		send_file_list(rv[0], 1, argv);
		io_flush(FULL_FLUSH);
		dump_lists(sent);
	}, {sv[1], rv[1]}, 60);
	std::string received = work + "/recv.txt";
	test_child r = spawn_child([&] {
		run_opts ro = o;
		set_options(ro, false);
		io_set_sock_fds(rv[1], rv[1]);
		io_start_multiplex_in(rv[1]);
		io_start_buffering_out(rv[1]);
		recv_file_list(rv[1], -1);
		dump_lists(received);
	}, {sv[0], sv[1], rv[0]}, 60);
	close(sv[0]);
	close(rv[0]);
	close(rv[1]);
	write_all(sv[1], bytes{'t', 'o', 'p', 0, '/', 's', 'u', 'b', '/', 'f',
	    '0', 0, 0});
	child_exit se = reap_child(s), re = reap_child(r);
	close(sv[1]);
	ASSERT_EQ(se.code, 0) << se.err;
	ASSERT_EQ(re.code, 0) << re.err;
	std::string got = slurp_file(received);
	EXPECT_EQ(got, slurp_file(sent));
	EXPECT_TRUE(has_line_with(got, " top 100644 ")) << got;
	EXPECT_TRUE(has_line_with(got, " sub/f0 100644 "));
}

// Links are followed or kept as the scan meets them.
TEST(flist_xfer, copy_links_and_copy_unsafe_links_decide_at_scan_time)
{
	scratch work_dir("fll");
	const std::string &work = work_dir.path;
	std::string t = work + "/src";
	mkdir(t.c_str(), 0755);
	write_file(t + "/file", "12345");
	write_file(work + "/outside", "123");
	mkdir((t + "/sub").c_str(), 0755);
	write_file(t + "/sub/inner", "1");
	EXPECT_EQ(symlink("file", (t + "/safe").c_str()), 0);
	EXPECT_EQ(symlink("../outside", (t + "/unsafe").c_str()), 0);
	EXPECT_EQ(symlink("sub", (t + "/dirlink").c_str()), 0);
	EXPECT_EQ(symlink("gone", (t + "/dangling").c_str()), 0);
	struct {
		const char *what;
		int copy, unsafe;
		std::vector<std::string> present, absent;
		const char *err;
	} cases[] = {
	    {"links kept", 0, 0, {" safe 120777 4 ", " unsafe 120777 10 ",
		" dirlink 120777 3 ", " dangling 120777 4 "}, {"dirlink/"},
		nullptr},
	    {"--copy-links", 1, 0, {" safe 100644 5 ", " unsafe 100644 3 ",
		" dirlink 40755 ", " dirlink/inner 100644 1 "},
		{" dangling "}, "symlink has no referent: "},
	    {"--copy-unsafe-links", 0, 1, {" safe 120777 4 ",
		" unsafe 100644 3 ", " dirlink 120777 3 ",
		" dangling 120777 4 "}, {"dirlink/"}, nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		run_opts o;
		o.args = {t + "/"};
		o.copy_links = c.copy;
		o.copy_unsafe_links = c.unsafe;
		transfer x = run_transfer(o, work);
		ASSERT_EQ(x.receiver.code, 0) << x.receiver.err;
		EXPECT_EQ(x.received, x.sent);
		for (const auto &p : c.present)
			EXPECT_TRUE(has_line_with(x.received, p)) << p <<
			    "\n" << x.received;
		for (const auto &a : c.absent)
			EXPECT_FALSE(has_line_with(x.received, a)) << a;
		if (c.err) {
			EXPECT_NE(x.sender.err.find(std::string(c.err) + "\"" +
			    t + "/dangling\""), std::string::npos) <<
			    x.sender.err;
			// The end marker carried the error to the receiver.
			EXPECT_TRUE(has_line_with(x.received, "-- io_error 1"));
		} else {
			EXPECT_EQ(x.sender.err, "");
			EXPECT_TRUE(has_line_with(x.received, "-- io_error 0"));
		}
	}
}

// --one-file-system: another file system's directory is sent but not
// scanned; given twice, it is left out.
TEST(flist_xfer, one_file_system_stops_at_mount_points)
{
	struct stat top, shm;
	if (stat("/dev", &top) != 0 || stat("/dev/shm", &shm) != 0 ||
	    top.st_dev == shm.st_dev)
		GTEST_SKIP() << "/dev/shm is not a mount point here";
	scratch work_dir("flx1");
	const std::string &work = work_dir.path;
	for (int x : {1, 2}) {
		SCOPED_TRACE(x);
		run_opts o;
		o.args = {"/dev/"};
		o.one_file_system = x;
		o.ids = false;
		transfer t = run_transfer(o, work);
		ASSERT_EQ(t.receiver.code, 0) << t.receiver.err;
		EXPECT_EQ(t.received, t.sent);
		EXPECT_EQ(has_line_with(t.received, " shm 41777 "), x == 1) <<
		    t.received;
		EXPECT_FALSE(has_line_with(t.received, " shm/"));
		if (x == 1) {
			EXPECT_TRUE(has_line_with(t.received,
			    "top0 content0 implied0"));
		}
	}
}

TEST(flist_xfer, get_dirlist_lists_one_directory_sorted)
{
	scratch work_dir("flg");
	const std::string &work = work_dir.path;
	build_deep_tree(work + "/d", 1, 2, 2);
	test_child c = spawn_child([&] {
		run_opts o;
		set_options(o, false);
		change_dir(work.c_str(), false);
		char name[MAXPATHLEN] = "d";
		struct file_list *fl = get_dirlist(name, 1, 0);
		for (int i = fl->low; i <= fl->high; i++)
			printf("%s\n", f_name(fl->sorted_items[i], nullptr));
	}, {}, 30);
	child_exit r = reap_child(c);
	ASSERT_EQ(r.code, 0) << r.err;
	EXPECT_EQ(r.out, "d/f0\nd/f1\nd/d0\nd/d1\n");
}

// ---- hostile senders --------------------------------------------------------

namespace {

// One entry at protocol 31 without owners: every field in full.
bytes
raw_entry(int xflags, const std::string &name, uint32_t mode, int64_t len)
{
	bytes b;
	if (xflags & 0xFF00 || xflags == 0) {
		b.push_back(uint8_t(xflags | XFLAG_EXTENDED));
		b.push_back(uint8_t(xflags >> 8));
	} else
		b.push_back(uint8_t(xflags));
	b.push_back(uint8_t(name.size()));
	b.insert(b.end(), name.begin(), name.end());
	uint8_t v[MAX_VARLONG_LEN];
	b.insert(b.end(), v, v + put_varlong(v, len, 3));
	b.insert(b.end(), v, v + put_varlong(v, 1700000000, 4));
	b.insert(b.end(), v, v + put_int(v, int32_t(mode)));
	return b;
}

bytes
file_entry_bytes(const std::string &name)
{
	return raw_entry(XFLAG_TOP_DIR, name, S_IFREG | 0644, 1);
}

struct hostile_result {
	child_exit r;
	bool dest_empty;
};

// A receiver at protocol 31 (unframed input) reads to_child in an empty
// destination directory.
hostile_result
receive_hostile(const bytes &to_child, bool relative, bool inc, bool safe,
    int proto = 31)
{
	std::string dest = make_tmpdir("flh");
	int sv[2];
	stream_pair(sv);
	test_child c = spawn_child([&] {
		run_opts o;
		o.proto = proto;
		o.ids = false;
		o.relative = relative;
		o.inc = inc;
		set_options(o, false);
		use_safe_inc_flist = safe;
		msgs2stderr = 1;
		change_dir(dest.c_str(), false);
		io_set_sock_fds(sv[1], sv[1]);
		io_start_buffering_in(sv[1]);
		recv_file_list(sv[1], -1);
		while (inc && !flist_eof)
			recv_additional_file_list(sv[1]);
		for (struct file_list *fl = first_flist; fl; fl = fl->next) {
			for (int i = fl->low; i <= fl->high; i++)
				printf("%s\n", f_name(fl->sorted_items[i],
				    nullptr));
		}
	}, {sv[0]}, 30);
	close(sv[1]);
	write_all(sv[0], to_child);
	close(sv[0]);
	hostile_result h;
	h.r = reap_child(c);
	DIR *d = opendir(dest.c_str());
	int n = 0;
	while (struct dirent *de = readdir(d))
		n += strcmp(de->d_name, ".") && strcmp(de->d_name, "..");
	closedir(d);
	h.dest_empty = n == 0;
	rm_rf(dest);
	return h;
}

} // namespace

TEST(flist_xfer, hostile_lists_end_with_the_designed_error)
{
	uint8_t v[MAX_NDX_LEN];
	struct ndx_history h = NDX_HISTORY_INIT;
	bytes bad_dir(v, v + put_ndx(v, &h, NDX_FLIST_OFFSET - 5));
	bytes over_long = raw_entry(XFLAG_TOP_DIR | XFLAG_LONG_NAME, "", 0, 0);
	over_long.resize(1); // the flags, then a varint length of 1024
	over_long.push_back(0x84);
	over_long.push_back(0x00);
	// A symlink whose target length, plus one, does not fit 32 bits.
	bytes huge_link = raw_entry(XFLAG_TOP_DIR, "l", S_IFLNK | 0777, 0);
	huge_link.insert(huge_link.end(), v, v + put_varint(v, INT32_MAX));
	struct {
		const char *what;
		bytes in;
		bool relative, inc, safe;
		int code;
		std::string msg;
	} cases[] = {
	    {"a name climbing out", cat({file_entry_bytes("../etc/passwd"),
		{0}}), false, false, true, RERR_PROTOCOL,
		"ABORTING due to unsafe pathname from sender: ../etc/passwd"},
	    {"a climb inside the name", cat({file_entry_bytes("a/../../b"),
		{0}}), false, false, true, RERR_PROTOCOL,
		"ABORTING due to unsafe pathname from sender: a/../../b"},
	    {"an absolute name without --relative",
		cat({file_entry_bytes("/etc/passwd"), {0}}), false, false, true,
		RERR_PROTOCOL,
		"ABORTING due to unsafe pathname from sender: /etc/passwd"},
	    {"a NUL inside a name", cat({file_entry_bytes(std::string(
		"ok\0/../x", 8)), {0}}), false, false, true, RERR_PROTOCOL,
		"ABORTING due to unsafe pathname from sender: ok"},
	    {"a name of a whole path buffer", over_long, false, false, true,
		RERR_MALLOC, "overflow: xflags=0x41 l1=0 l2=1024 lastname="},
	    {"a symlink target of INT32_MAX bytes", huge_link, false, false,
		true, RERR_MALLOC, "overflow: linkname_len=2147483648\n"},
	    {"a truncated entry", bytes{1, 5, 'a', 'b'}, false, false, true,
		RERR_STREAMIO, "connection unexpectedly closed"},
	    {"a truncated list", file_entry_bytes("a"), false, false, true,
		RERR_STREAMIO, "connection unexpectedly closed"},
	    {"an error marker without safe lists",
		bytes{0x04, 0x10, 1}, false, false, false, RERR_PROTOCOL,
		"Invalid flist flag: 1004"},
	    {"a negative length", cat({raw_entry(XFLAG_TOP_DIR, "neg",
		S_IFREG | 0644, -4), {0}}), false, false, true,
		RERR_UNSUPPORTED, "Offset underflow: file-length is negative"},
	    {"a hard-linked directory", cat({raw_entry(XFLAG_HLINKED |
		XFLAG_HLINK_FIRST, "d", S_IFDIR | 0755, 0), {0}}), false, false,
		true, RERR_PROTOCOL, "Invalid flist flag: 1204"},
	    {"a hard link to a directory", cat({raw_entry(0, "d",
		S_IFDIR | 0755, 0), {0x04, 0x02, 1, 'x', 0, 0}}), false, false,
		true, RERR_PROTOCOL, "hard-link reference out of range: 0 (1)"},
	    {"an announcement of a directory that does not exist",
		cat({file_entry_bytes("f"), {0}, bad_dir}), false, true, true,
		RERR_PROTOCOL, "Invalid dir index: -106 (-101 - -100)"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		hostile_result h = receive_hostile(c.in, c.relative, c.inc,
		    c.safe);
		EXPECT_EQ(h.r.signal, 0);
		EXPECT_EQ(h.r.code, c.code) << h.r.err;
		EXPECT_NE(h.r.err.find(c.msg), std::string::npos) << h.r.err;
		EXPECT_EQ(h.r.out, ""); // no list was taken
		EXPECT_TRUE(h.dest_empty);
	}
}

TEST(flist_xfer, received_names_are_cleaned_and_absolute_ones_need_relative)
{
	bytes in = cat({file_entry_bytes("/abs/x"),
	    file_entry_bytes("a//b/./c"), {0}});
	hostile_result h = receive_hostile(in, true, false, true);
	ASSERT_EQ(h.r.code, 0) << h.r.err;
	// The root is stripped once the list is sorted, as the sender sorted
	// it: "/abs" still sorts first.
	EXPECT_EQ(h.r.out, "abs/x\na/b/c\n");
	EXPECT_TRUE(h.dest_empty);

	// An error marker with safe lists ends the list and is kept.
	in = cat({file_entry_bytes("f"), {0x04, 0x10, 2}});
	h = receive_hostile(in, false, false, true);
	EXPECT_EQ(h.r.code, 0) << h.r.err;
	EXPECT_EQ(h.r.out, "f\n");
}
