// The server's entry, its sender and receiver roles, the destination
// side's fork into generator and receiver, and the end-of-run goodbye.
#include "startup/main.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "daemon/config.h"
#include "delta/receiver.h"
#include "delta/sender.h"
#include "filelist/flist.h"
#include "filelist/flist_xfer.h"
#include "filelist/hlink.h"
#include "filter/exclude.h"
#include "generate/dest_path.h"
#include "generate/generator.h"
#include "generate/request.h"
#include "lib/base.h"
#include "lib/files.h"
#include "lib/path.h"
#include "lib/syscall.h"
#include "opts/log.h"
#include "opts/options.h"
#include "startup/cleanup.h"
#include "startup/pipe.h"
#include "wire/batch.h"
#include "wire/compat.h"
#include "wire/io.h"

constinit dev_t filesystem_dev = 0;
// Set only when a dry run would have created the directory. It borrows the argument string, and
// check_alt_basis_dirs resolves relative names against it.
static constinit char *dest_path = nullptr; // a would-be destination (-n)

void
setup_transfer(int f_out, int f_in)
{
	setup_protocol(f_out, f_in);
	// The entry record has no extended-attribute slot: this program
	// does not carry extended attributes.
	flist_set_slots();
	exclude_partial_dir();
}

// Does not return to its caller: both roles end the process through exit_cleanup.
void
start_server(int f_in, int f_out, int argc, char *argv[])
{
	set_nonblocking(f_in);
	set_nonblocking(f_out);
	// A remote shell's pipes get room to run ahead; a local server's
	// socket pair keeps the size the client's sender is timed against.
	if (!local_server) {
		widen_stream_buffer(f_in, STREAM_BUFFER_SIZE);
		widen_stream_buffer(f_out, STREAM_BUFFER_SIZE);
	}
	io_set_sock_fds(f_in, f_out);
	// The receiver handlers also serve the shared start of the destination side; do_recv gives the
	// generator its own set after the fork.
	io_set_handlers(am_sender ? &sender_io_handlers
	    : &receiver_io_handlers);
	setup_transfer(f_out, f_in);

	if (protocol_version >= 23)
		io_start_multiplex_out(f_out);
	// This message needs the framed output opened just above, which protocol 31 implies.
	if (am_daemon && io_timeout && protocol_version >= 31)
		send_msg_int(MSG_IO_TIMEOUT, io_timeout);

	if (am_sender) {
		keep_dirlinks = 0;
		// The input mode must be settled before recv_filter_list reads the first bytes. Input is
		// framed only if the generator will send messages along with its requests.
		if (need_messages_from_generator)
			io_start_multiplex_in(f_in);
		else
			io_start_buffering_in(f_in);
		recv_filter_list(f_in);
		do_server_sender(f_in, f_out, argc, argv);
	} else {
		do_server_recv(f_in, f_out, argc, argv);
	}
	exit_cleanup(0);
}

// argv[0] is the directory to start in and the remaining words are the names to send. The order on
// the wire is file list, file data, statistics, then the goodbye.
void
do_server_sender(int f_in, int f_out, int argc, char *argv[])
{
	static char dot[] = ".";
	static char *dotarg[] = {dot, nullptr};

	if (DEBUG_GTE(SEND, 1))
		rprintf(LOG_INFO, "server_sender starting pid=%d\n", (int)getpid());
	if (am_daemon && lp_write_only(module_id)) {
		rprintf(LOG_ERROR, "ERROR: module is write only\n");
		exit_cleanup(RERR_SYNTAX);
	}
	// Removing source files would change the module, so a read-only one refuses it before anything
	// is sent.
	if (am_daemon && read_only && remove_source_files) {
		rprintf(LOG_ERROR, "ERROR: --remove-%s-files cannot be used "
		    "with a read-only module\n",
		    remove_source_files == 1 ? "source" : "sent");
		exit_cleanup(RERR_SYNTAX);
	}

	if (!relative_paths && argc > 0) {
		if (!change_dir(argv[0], false)) {
			fatal_sys(RERR_FILESELECT, errno, "change_dir#3 %s "
			    "failed", full_fname(argv[0]));
		}
	}
	argc--;
	argv++;
	// With no names left, a listing or directory transfer covers the start directory itself: the
	// single word "src" with recursion enters src and sends ".".
	if (argc <= 0 && (recurse || xfer_dirs || list_only)) {
		argc = 1;
		argv = dotarg;
	}

	sender_remember_start_dir(filesfrom_fd >= 0 && argc > 0 ? argv[0]
	    : nullptr);
	struct file_list *flist = send_file_list(f_out, argc, argv);
	// An empty list is not an error: the run ends with status 0, skipping the data, statistics and
	// goodbye.
	if (!flist || flist->used == 0) {
		io_end_buffering_in(IOBUF_KEEP_BUFS);
		exit_cleanup(0);
	}

	io_start_buffering_in(f_in);
	send_files(f_in, f_out);
	io_flush(FULL_FLUSH);
	handle_stats(f_out);
	// From protocol 31 the goodbye also writes an answer to f_out, so a second flush follows it.
	if (protocol_version >= 24)
		read_final_goodbye(f_in, f_out);
	io_flush(FULL_FLUSH);
	exit_cleanup(0);
}

// Whether the module's rules exclude dir, as a directory.
static bool
module_excludes_dir(const char *dir)
{
	// Rules see names as rooted at the module: with module_dir "/srv/mod" and module_dirlen 8,
	// "/srv/mod/old" is checked as "/old". A negative filter result means excluded.
	if (*dir == '/' && module_dirlen
	    && strncmp(dir, module_dir, module_dirlen) == 0)
		dir += module_dirlen;
	return check_filter(&daemon_filter_list, LOG_FILE_ONLY, dir, 1) < 0;
}

// The basis and partial directories a client named stay inside the module
// and out of what the module's rules exclude.
static void
confine_module_dirs(void)
{
	// Names are cleaned before the rules are checked, so the rules judge the names that will be
	// used.
	if (sanitize_paths) {
		for (int i = 0; i < basis_dir_cnt; i++) {
			char *clean = sanitize_path(nullptr, basis_dir[i], nullptr,
			    curr_dir_depth, 0);
			free(basis_dir[i]);
			basis_dir[i] = clean;
		}
		// The comparison is by address, so only the tmp_partialdir string itself is left as it is;
		// equal text from elsewhere is still cleaned.
		if (partial_dir && partial_dir != tmp_partialdir) {
			partial_dir = sanitize_path(nullptr, partial_dir, nullptr,
			    curr_dir_depth, 0);
		}
	}
	if (!daemon_filter_list.head)
		return;
	// Only an absolute partial directory is checked here, whereas each basis directory is checked
	// until one is rejected.
	bool rejected = partial_dir && *partial_dir == '/'
	    && check_filter(&daemon_filter_list, LOG_FILE_ONLY, partial_dir, 1)
		< 0;
	for (int i = 0; i < basis_dir_cnt && !rejected; i++)
		rejected = module_excludes_dir(basis_dir[i]);
	if (rejected) {
		rprintf(LOG_ERROR,
		    "Your options have been rejected by the server.\n");
		exit_cleanup(RERR_SYNTAX);
	}
}

// argv[0] is the start directory and argv[1], if present, the destination. Filter rules and the
// file list are read before the destination is settled, because that choice depends on how many
// entries arrive.
void
do_server_recv(int f_in, int f_out, int argc, char *argv[])
{
	char *local_name = nullptr;
	int negated_levels = 0;

	if (filesfrom_fd >= 0 && !msgs2stderr && protocol_version < 31) {
		// Nothing may be printed into the unframed stream while the
		// names still travel in it.
		negate_output_levels();
		// Remembered in a flag because filesfrom_fd is reset to -1 further down, so the condition
		// could not be tested again when the levels are flipped back.
		negated_levels = 1;
	}

	if (DEBUG_GTE(RECV, 1)) {
		rprintf(LOG_INFO, "server_recv(%d) starting pid=%d\n", argc,
		    (int)getpid());
	}
	if (am_daemon && read_only) {
		rprintf(LOG_ERROR, "ERROR: module is read only\n");
		exit_cleanup(RERR_SYNTAX);
	}

	if (argc > 0) {
		char *dir = argv[0];
		argc--;
		argv++;
		if (!am_daemon && !change_dir(dir, false)) {
			fatal_sys(RERR_FILESELECT, errno, "change_dir#4 %s "
			    "failed", full_fname(dir));
		}
	}

	if (protocol_version >= 30)
		io_start_multiplex_in(f_in);
	else
		io_start_buffering_in(f_in);
	recv_filter_list(f_in);

	// Forwarding starts before the wait for the file list, since the sender builds that list from
	// these names; waiting first would leave both sides stuck.
	if (filesfrom_fd >= 0) {
		start_filesfrom_forwarding(filesfrom_fd, filesfrom_convert);
		filesfrom_fd = -1;
	}

	struct file_list *flist = recv_file_list(f_in, -1);
	if (!flist) {
		fatal(RERR_FILESELECT, "server_recv: recv_file_list error\n");
	}
	// get_local_name decides by file_total. A single entry may be just the start of an incremental
	// list, so one more list is read before that decision.
	if (inc_recurse && file_total == 1)
		recv_additional_file_list(f_in);

	if (negated_levels)
		negate_output_levels();

	if (argc > 0)
		local_name = get_local_name(flist, argv[0]);

	// Runs once get_local_name has entered the destination, and before check_alt_basis_dirs, which
	// then looks at the cleaned names.
	confine_module_dirs();
	check_alt_basis_dirs();

	exit_cleanup(do_recv(f_in, f_out, local_name));
}

// ---- the destination name --------------------------------------------------

char *
get_local_name(struct file_list *flist, char *dest_path_arg)
{
	// Returns null when files go under the destination directory, or the name to give a single
	// file in the current directory. That name points into dest_path_arg, which may be cut at a
	// slash, so the string must be writable and outlive the result.
	struct stat st;
	char *cp;

	if (DEBUG_GTE(RECV, 1)) {
		rprintf(LOG_INFO, "get_local_name count=%d %s\n", file_total,
		    dest_path_arg ? dest_path_arg : "<NULL>");
	}
	if (!dest_path_arg || list_only)
		return nullptr;
	if (!*dest_path_arg)
		dest_path_arg = (char *)".";

	if (daemon_filter_list.head) {
		char *slash = strrchr(dest_path_arg, '/');
		char *trimmed = nullptr;
		// Both "dir/" and "dir/." are checked as "dir", so a trailing slash or dot does not keep a
		// rule from matching. The name is tried as a file and as a directory.
		if (slash && (slash[1] == '\0'
		    || (slash[1] == '.' && slash[2] == '\0'))) {
			trimmed = strdup(dest_path_arg);
			if (!trimmed)
				out_of_memory("get_local_name");
			trimmed[slash - dest_path_arg] = '\0';
		}
		const char *check = trimmed ? trimmed : dest_path_arg;
		if (strcmp(dest_path_arg, ".") != 0 && *check
		    && (check_filter(&daemon_filter_list, LOG_FILE_ONLY, check, 0)
			< 0
			|| check_filter(&daemon_filter_list, LOG_FILE_ONLY,
			    check, 1) < 0)) {
			fatal(RERR_FILESELECT, "ERROR: daemon has excluded "
			    "destination \"%s\"\n", dest_path_arg);
		}
		free(trimmed);
	}

	// Inside a module whose names are confined by sanitizing, a
	// destination reached through a link could lie outside the module.
	if (module_id >= 0 && sanitize_paths
	    && path_through_symlink(dest_path_arg, true)) {
		rprintf(LOG_ERROR, "ERROR: the destination %s goes through a "
		    "symbolic link\n", full_fname(dest_path_arg));
		exit_cleanup(RERR_FILESELECT);
	}

	if (do_stat(dest_path_arg, &st) == 0) {
		if (S_ISDIR(st.st_mode)) {
			if (!change_dir(dest_path_arg, false)) {
				fatal_sys(RERR_FILESELECT, errno,
				    "change_dir#1 %s failed",
				    full_fname(dest_path_arg));
			}
			filesystem_dev = st.st_dev;
			return nullptr;
		}
		// An existing non-directory can only be replaced by one file, so several entries or a lone
		// directory are refused.
		if (file_total > 1) {
			fatal(RERR_FILESELECT, "ERROR: destination must be a "
			    "directory when copying more than 1 file\n");
		}
		if (file_total == 1 && S_ISDIR(flist->sorted_items[0]->mode)) {
			fatal(RERR_FILESELECT, "ERROR: cannot overwrite "
			    "non-directory with a directory\n");
		}
	} else if (errno != ENOENT) {
		// Only a missing destination may be created; after another error its type is unknown.
		fatal_sys(RERR_FILESELECT, errno, "ERROR: cannot stat "
		    "destination %s", full_fname(dest_path_arg));
	}

	cp = strrchr(dest_path_arg, '/');

	// A single file to a name not ending in a slash gets that name.
	if (file_total <= 1 && !(cp && !cp[1])) {
		if (!cp)
			return dest_path_arg;
		// For "/new" the parent must be switched to "/" before the slash is overwritten, or it
		// would be an empty string. For "out/new" the parent is "out" and the result "new".
		if (cp == dest_path_arg)
			dest_path_arg = (char *)"/";
		*cp = '\0';
		if (!change_dir(dest_path_arg, false)) {
			fatal_sys(RERR_FILESELECT, errno, "change_dir#3 %s "
			    "failed", full_fname(dest_path_arg));
		}
		filesystem_dev = st.st_dev;
		return cp + 1;
	}

	// Otherwise the destination must become a directory.
	if (cp && !cp[1] && cp != dest_path_arg)
		*cp = '\0';
	if (do_stat(dest_path_arg, &st) == 0) {
		fatal(RERR_SYNTAX, "ERROR: destination path is not a "
		    "directory\n");
	}
	if (do_mkdir(dest_path_arg, ACCESSPERMS) != 0) {
		fatal_sys(RERR_FILEIO, errno, "mkdir %s failed",
		    full_fname(dest_path_arg));
	}
	// A first entry named "." is the directory just made, and the flag records that on the entry.
	if (flist->used > 0 && flist->sorted_items[0]->basename[0] == '.'
	    && flist->sorted_items[0]->basename[1] == '\0')
		flist->sorted_items[0]->flags |= FLAG_DIR_CREATED;
	if (INFO_GTE(NAME, 1))
		rprintf(LOG_INFO, "created directory %s\n", dest_path_arg);

	if (dry_run) {
		// A value above 1 tells check_alt_basis_dirs that the destination does not exist. There is
		// nothing to enter, so the directory change is skipped.
		dry_run++;
		dest_path = dest_path_arg;
		return nullptr;
	}
	if (!change_dir(dest_path_arg, false)) {
		fatal_sys(RERR_FILESELECT, errno, "change_dir#2 %s failed",
		    full_fname(dest_path_arg));
	}
	return nullptr;
}

// Problems with a basis directory only give warnings; the transfer goes on.
void
check_alt_basis_dirs(void)
{
	struct stat st;
	char buf[MAXPATHLEN];

	for (int j = 0; j < basis_dir_cnt; j++) {
		char *bdir = basis_dir[j];
		size_t bd_len = strlen(bdir);
		// The length test keeps "/" itself intact.
		if (bd_len > 1 && bdir[bd_len - 1] == '/')
			bdir[--bd_len] = '\0';
		if (dry_run > 1 && *bdir != '/' && dest_path) {
			// The destination was not created: resolve against
			// where it would be.
			if (strncmp(bdir, "../", 3) == 0) {
				// For a destination "/tmp/new", "../old" becomes "/tmp/old", while plain "old"
				// becomes "/tmp/new/old". A destination without a slash has "." as its parent.
				char parent[MAXPATHLEN];
				snprintf(parent, sizeof parent, "%s", dest_path);
				char *slash = strrchr(parent, '/');
				if (slash)
					*slash = '\0';
				else
					snprintf(parent, sizeof parent, ".");
				pathjoin(buf, sizeof buf, parent, bdir + 3);
			} else {
				pathjoin(buf, sizeof buf, dest_path, bdir);
			}
			bdir = basis_dir[j] = strdup(buf);
			if (!bdir)
				out_of_memory("check_alt_basis_dirs");
		}
		if (do_stat(bdir, &st) != 0) {
			rprintf(LOG_WARNING, "%s arg does not exist: %s\n",
			    dest_option, bdir);
		} else if (!S_ISDIR(st.st_mode)) {
			rprintf(LOG_WARNING, "%s arg is not a dir: %s\n",
			    dest_option, bdir);
		}
	}
}

// ---- generator and receiver ------------------------------------------------

int
do_recv(int f_in, int f_out, char *local_name)
{
	// Splits into two processes: the child receives file data from f_in, and the parent generates
	// requests on f_out. The child reports to the parent through error_pipe, writing end 1 while
	// the parent reads end 0. Only the parent returns, with the child's exit code.
	int error_pipe[2];
	int exit_code = 0;

	// Links are never followed on the receiving side.
	copy_links = copy_dirlinks = copy_unsafe_links = 0;
	// A complete list is matched before the fork so that both processes inherit the result.
	// Incremental lists are matched later, in the generator.
	if (preserve_hard_links && !inc_recurse)
		hlink_match_list(first_flist);

	// Names from the peer are walked from here without following links;
	// the user's own --temp-dir and basis directories are taken as they
	// are (what lies below them is walked).
	dest_root_open();
	dest_trust_dir(tmpdir);
	for (int j = 0; j < basis_dir_cnt; j++)
		dest_trust_dir(basis_dir[j]);

	if (fd_pair(error_pipe) < 0) {
		fatal_sys(RERR_IPC, errno, "pipe failed in do_recv");
	}

	if (backup_dir) {
		struct stat st;
		int ret = do_stat(backup_dir_buf, &st);
		if (ret != 0 && errno == ENOENT) {
			if (make_path(backup_dir_buf, MKP_DROP_NAME) < 0)
				exit_cleanup(RERR_SYNTAX);
			rprintf(LOG_INFO, "Created backup_dir %s\n",
			    backup_dir_buf);
		} else if (INFO_GTE(BACKUP, 1)) {
			rprintf(LOG_INFO, "backup_dir is %s\n", backup_dir_buf);
		}
		dest_trust_dir(backup_dir);
	}

	// Output still queued at the fork would exist in both processes and could be sent twice.
	io_flush(FULL_FLUSH);
	pid_t pid = do_fork();
	if (pid == -1) {
		fatal_sys(RERR_IPC, errno, "fork failed in do_recv");
	}

	if (pid == 0) {
		am_receiver = 1;
		// The child gives up f_out, so a server's messages have to reach the client through the
		// generator.
		send_msgs_to_gen = am_server;

		close(error_pipe[0]);
		io_end_multiplex_out(IOBUF_KEEP_BUFS);
		// With one socket for both directions, closing f_out would also cut off the input.
		if (f_in != f_out)
			close(f_out);
		sock_f_out = -1;
		io_start_multiplex_out(error_pipe[1]);
		// A generator killed outright must not leave us waiting for
		// a sender that waits for it.
		io_watch_output_hangup();
		// The receiver now writes only to the local pipe, which needs no bandwidth limit.
		bwlimit = 0;
		if (read_batch)
			io_start_buffering_in(f_in);

		int r = recv_files(f_in, error_pipe[1], local_name);
		io_flush(FULL_FLUSH);
		handle_stats(f_in);
		if (output_needs_newline) {
			fputc('\n', stdout);
			output_needs_newline = 0;
		}

		// Tells the generator that receiving is over and passes on the byte count, which after the
		// fork exists only in this process.
		write_int(error_pipe[1], NDX_DONE);
		send_msg(MSG_STATS, (const char *)&stats.total_read,
		    sizeof stats.total_read, 0);
		io_flush(FULL_FLUSH);

		if (protocol_version >= 29) {
			kluge_around_eof = -1;
			// The generator's user signal 2 ends us while we wait.
			read_final_goodbye(f_in, error_pipe[1]);
			fatal_role(RERR_PROTOCOL, "Invalid packet at end of "
			    "run");
		}
		(void)r;
		// Older protocols have no goodbye to read here, so the child idles until the parent's
		// SIGUSR2.
		for (;;)
			msleep(20);
	}

	am_generator = 1;
	io_set_handlers(&generator_io_handlers);
	flist_receiving_enabled = 1;
	io_end_multiplex_in(IOBUF_KEEP_BUFS);
	stop_write_batch(); // the receiver records from now on

	// A write end left open here would keep the generator from seeing end of file if the receiver
	// died.
	close(error_pipe[1]);
	if (f_in != f_out)
		close(f_in);
	sock_f_in = -1;
	io_start_multiplex_in(error_pipe[0]);
	if (preserve_hard_links && inc_recurse) {
		for (struct file_list *fl = first_flist; fl; fl = fl->next)
			hlink_match_list(fl);
	}

	generate_files(f_out, local_name);

	handle_stats(-1);
	io_flush(FULL_FLUSH);
	shutting_down = 1;
	if (protocol_version >= 24)
		write_ndx(f_out, NDX_DONE);
	io_flush(FULL_FLUSH);

	// Sent only after the goodbye is flushed; the receiver has been waiting for this signal, and
	// its exit status becomes the result.
	kill(pid, SIGUSR2);
	wait_process_with_flush(pid, &exit_code);
	return exit_code;
}

// Used by the sender and by the receiver child. For the child, f_out is the pipe to its generator,
// not the peer.
void
read_final_goodbye(int f_in, int f_out)
{
	int32_t i;

	shutting_down = 1;
	if (protocol_version < 29)
		i = read_int(f_in);
	else
		i = read_ndx_and_attrs(f_in, f_out, nullptr, nullptr, nullptr,
		    nullptr);

	// From protocol 31 the goodbye has two rounds: the first NDX_DONE is answered, then a second
	// one is read and tested below.
	if (protocol_version >= 31 && i == NDX_DONE) {
		if (am_sender) {
			write_ndx(f_out, NDX_DONE);
		} else {
			// A replay's generator wrote its deletion statistics
			// last; the receiver takes them from there.
			if (batch_gen_fd >= 0) {
				while (read_int(batch_gen_fd) != NDX_DEL_STATS) {
				}
				read_del_stats(batch_gen_fd);
			}
			write_int(f_out, NDX_DONE);
		}
		if (protocol_version < 29)
			i = read_int(f_in);
		else
			i = read_ndx_and_attrs(f_in, f_out, nullptr, nullptr,
			    nullptr, nullptr);
	}

	if (i != NDX_DONE) {
		fatal_role(RERR_PROTOCOL, "Invalid packet at end of run (%d)",
		    i);
	}
}
