// Building and sending the file list of a large tree, against find.
//
// Generates a tree under /tmp (kept between runs, rebuilt when its entry
// count differs), then in one run: a forked sender scans it and sends the
// list through the I/O engine to a forked receiver that reads it back, as
// one list and with incremental recursion (where both sides free each
// list once it is done, as the transfer would); and
// find TREE -printf '%s %T@ %m\n' > /dev/null on the same tree.  Reports
// entries per second, the peak memory (VmHWM) of both sides, and the ratio
// to find's time.
//
//   flist_send_bench [ENTRIES [FILES_PER_DIR [GROUPS]]]
//
// ENTRIES defaults to 200000 (a million takes a while to create); files
// are empty, FILES_PER_DIR (default 100) per directory, 100 directories
// per group directory.  With GROUPS, that many pairs of files are hard
// links of each other (a second tree), and each mode runs without and
// with --hard-links (the receiver matching the groups as the generator
// does): the time ratio and the extra peak bytes per linked entry.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "filelist/flist.h"
#include "filelist/flist_xfer.h"
#include "filelist/hlink.h"
#include "lib/alloc.h"
#include "lib/base.h"
#include "lib/path.h"
#include "opts/options.h"
#include "startup/cleanup.h"
#include "wire/compat.h"
#include "wire/io.h"

static double
now_sec(void)
{
	struct timeval tv;
	gettimeofday(&tv, nullptr);
	return double(tv.tv_sec) + double(tv.tv_usec) / 1e6;
}

// ---- the tree ---------------------------------------------------------------

static long
tree_entries(long files, int per_dir)
{
	long dirs = (files + per_dir - 1) / per_dir;
	long groups = (dirs + 99) / 100;
	return 1 + groups + dirs + files;
}

static void
make_tree(const std::string &top, long files, int per_dir, long groups)
{
	std::string stamp = top + "/.entries";
	long want = tree_entries(files, per_dir);
	FILE *fp = fopen(stamp.c_str(), "r");
	long have = -1;
	if (fp) {
		if (fscanf(fp, "%ld", &have) != 1)
			have = -1;
		fclose(fp);
	}
	if (have == want)
		return;
	std::string cmd = "rm -rf '" + top + "'";
	if (system(cmd.c_str()) != 0)
		exit(1);
	fprintf(stderr, "creating %ld entries under %s ...\n", want,
	    top.c_str());
	mkdir(top.c_str(), 0755);
	char path[MAXPATHLEN];
	long made = 0;
	for (long d = 0; made < files; d++) {
		snprintf(path, sizeof path, "%s/g%04ld", top.c_str(), d / 100);
		if (d % 100 == 0)
			mkdir(path, 0755);
		size_t plen = strlen(path);
		snprintf(path + plen, sizeof path - plen, "/dir%06ld", d);
		mkdir(path, 0755);
		plen = strlen(path);
		for (int f = 0; f < per_dir && made < files; f++, made++) {
			snprintf(path + plen, sizeof path - plen,
			    "/file-%05d.dat", f);
			if (f % 2 && made / 2 < groups) {
				// A link of the file before it.
				char prev[MAXPATHLEN];
				snprintf(prev, sizeof prev,
				    "%.*s/file-%05d.dat", int(plen), path,
				    f - 1);
				if (link(prev, path) != 0) {
					perror(path);
					exit(1);
				}
				continue;
			}
			int fd = open(path, O_CREAT | O_WRONLY, 0644);
			if (fd < 0) {
				perror(path);
				exit(1);
			}
			close(fd);
		}
	}
	fp = fopen(stamp.c_str(), "w");
	fprintf(fp, "%ld\n", want + 1); // the stamp file counts too
	fclose(fp);
}

// ---- the two sides ----------------------------------------------------------

static long
peak_kib(void)
{
	FILE *fp = fopen("/proc/self/status", "r");
	char line[256];
	long kib = -1;
	while (fp && fgets(line, sizeof line, fp)) {
		if (strncmp(line, "VmHWM:", 6) == 0)
			kib = strtol(line + 6, nullptr, 10);
	}
	if (fp)
		fclose(fp);
	return kib;
}

static constinit int bench_hlinks = 0;

static void
set_options(bool sender, bool inc)
{
	preserve_hard_links = bench_hlinks;
	am_sender = sender;
	am_server = !sender;
	am_starting_up = 0;
	protocol_version = 31;
	recurse = 1;
	xfer_dirs = 1;
	preserve_uid = preserve_gid = 1;
	preserve_links = preserve_devices = preserve_specials = 1;
	preserve_times = preserve_perms = 1;
	inc_recurse = inc;
	use_safe_inc_flist = 1;
	relative_paths = 0;
	msgs2stderr = 1;
	am_root = geteuid() == 0;
	flist_set_slots();
	init_flist();
}

static void
engine_on(int fd)
{
	io_set_sock_fds(fd, fd);
	io_start_multiplex_in(fd);
	io_start_multiplex_out(fd);
}

// Drops every list but the newest: the transfer is done with them.
static void
free_done_lists(void)
{
	while (flist_cnt > 1) {
		file_old_total += first_flist->used;
		flist_free(first_flist);
	}
}

struct side_result {
	long entries;
	long peak_kib;
	double secs;
};

static void
report(int pipe_fd, long entries, double start)
{
	struct side_result r = {entries, peak_kib(), now_sec() - start};
	if (write(pipe_fd, &r, sizeof r) != sizeof r)
		_exit(2);
}

[[noreturn]] static void
sender_main(int fd, int report_fd, const std::string &top, bool inc)
{
	set_options(true, inc);
	engine_on(fd);
	double start = now_sec();
	std::string arg = top + "/";
	char *argv[] = {arg.data(), nullptr};
	struct file_list *flist = send_file_list(fd, 1, argv);
	long entries = flist->used;
	while (!flist_eof) {
		send_extra_file_list(fd, -1);
		entries += first_flist->prev->used;
		free_done_lists();
	}
	io_flush(FULL_FLUSH);
	report(report_fd, entries, start);
	_exit(0);
}

[[noreturn]] static void
receiver_main(int fd, int report_fd)
{
	set_options(false, inc_recurse);
	engine_on(fd);
	double start = now_sec();
	struct file_list *flist = recv_file_list(fd, -1);
	if (preserve_hard_links)
		hlink_match_list(flist);
	long entries = flist->used;
	while (!flist_eof) {
		recv_additional_file_list(fd);
		if (!flist_eof) {
			entries += first_flist->prev->used;
			if (preserve_hard_links)
				hlink_match_list(first_flist->prev);
		}
		free_done_lists();
	}
	report(report_fd, entries, start);
	_exit(0);
}

static pid_t
fork_side(const std::function<void()> &fn)
{
	fflush(nullptr);
	pid_t pid = fork();
	if (pid == 0)
		fn();
	return pid;
}

struct run_result {
	double secs;
	struct side_result sender, receiver;
};

static struct side_result
read_report(int fd, int status, const char *who)
{
	struct side_result r;
	if (status != 0 || read(fd, &r, sizeof r) != sizeof r) {
		fprintf(stderr, "the %s failed (status %d)\n", who, status);
		exit(1);
	}
	close(fd);
	return r;
}

static struct run_result
run_list(const std::string &top, bool inc)
{
	int sv[2], rs[2], rr[2];
	if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0 || pipe(rs) != 0 ||
	    pipe(rr) != 0) {
		perror("socketpair");
		exit(1);
	}
	for (int fd : sv)
		fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
	double start = now_sec();
	pid_t s = fork_side([&] {
		close(sv[1]);
		sender_main(sv[0], rs[1], top, inc);
	});
	pid_t r = fork_side([&] {
		close(sv[0]);
		inc_recurse = inc;
		receiver_main(sv[1], rr[1]);
	});
	close(sv[0]);
	close(sv[1]);
	close(rs[1]);
	close(rr[1]);
	int st_s, st_r;
	waitpid(s, &st_s, 0);
	waitpid(r, &st_r, 0);
	struct run_result res;
	res.secs = now_sec() - start;
	res.sender = read_report(rs[0], st_s, "sender");
	res.receiver = read_report(rr[0], st_r, "receiver");
	return res;
}

static double
time_find(const std::string &top)
{
	std::string cmd = "find '" + top + "' -printf '%s %T@ %m\\n' > "
	    "/dev/null";
	double start = now_sec();
	if (system(cmd.c_str()) != 0)
		exit(1);
	return now_sec() - start;
}

// Each mode without and with --hard-links, best of three runs each.
static int
compare_hlinks(const std::string &top, long groups)
{
	time_find(top);
	for (bool inc : {false, true}) {
		struct run_result best[2];
		for (int h = 0; h < 2; h++) {
			bench_hlinks = h;
			for (int i = 0; i < 3; i++) {
				struct run_result r = run_list(top, inc);
				if (i == 0 || r.secs < best[h].secs)
					best[h] = r;
			}
		}
		long linked = 2 * groups;
		auto extra = [&](long a, long b) {
			return double(b - a) * 1024 / double(linked);
		};
		printf("%-12s %ld entries, %ld groups: without -H %.3f s, "
		    "with -H %.3f s: %.2fx time; peak +%.1f bytes per linked "
		    "entry on the sender, +%.1f on the receiver\n",
		    inc ? "incremental" : "one list",
		    best[0].receiver.entries, groups, best[0].secs,
		    best[1].secs, best[1].secs / best[0].secs,
		    extra(best[0].sender.peak_kib, best[1].sender.peak_kib),
		    extra(best[0].receiver.peak_kib,
			best[1].receiver.peak_kib));
	}
	return 0;
}

int
main(int argc, char *argv[])
{
	long files = argc > 1 ? strtol(argv[1], nullptr, 10) : 200000;
	int per_dir = argc > 2 ? atoi(argv[2]) : 100;
	long groups = argc > 3 ? strtol(argv[3], nullptr, 10) : 0;
	if (files <= 0 || per_dir <= 0 || groups < 0 || per_dir % 2) {
		fprintf(stderr, "usage: %s [ENTRIES [FILES_PER_DIR (even) "
		    "[GROUPS]]]\n", argv[0]);
		return 1;
	}
	install_new_handler();
	std::string top = "/tmp/dulvo-flist-bench";
	if (groups)
		top += "-hlinks" + std::to_string(groups);
	make_tree(top, files, per_dir, groups);
	change_dir(nullptr, false);
	if (groups)
		return compare_hlinks(top, groups);

	time_find(top); // warm the caches for everyone
	double find1 = time_find(top);
	struct run_result whole = run_list(top, false);
	struct run_result inc = run_list(top, true);
	double find2 = time_find(top);
	double find = find1 < find2 ? find1 : find2;

	long n = whole.receiver.entries;
	printf("tree: %ld entries, %d files per directory\n", n, per_dir);
	printf("find -printf:        %8.3f s  %10.0f entries/s\n", find,
	    double(n) / find);
	struct {
		const char *name;
		struct run_result *r;
	} rows[] = {{"one list", &whole}, {"incremental", &inc}};
	for (const auto &row : rows) {
		struct run_result *r = row.r;
		printf("%-20s %8.3f s  %10.0f entries/s  %.2fx find  "
		    "sender peak %ld KiB  receiver peak %ld KiB "
		    "(%ld entries)\n",
		    row.name, r->secs, double(r->receiver.entries) / r->secs,
		    r->secs / find, r->sender.peak_kib, r->receiver.peak_kib,
		    r->receiver.entries);
	}
	return 0;
}
