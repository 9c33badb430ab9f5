// Program entry and client start-up: classify the path arguments, start
// the other side (a forked local server, a remote-shell child or a daemon
// connection) and run the client's half of the transfer.
#include "startup/main.h"

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "daemon/config.h"
#include "daemon/session.h"
#include "daemon/socket.h"
#include "delta/checksum.h"
#include "delta/receiver.h"
#include "delta/sender.h"
#include "filelist/flist.h"
#include "filelist/flist_xfer.h"
#include "filter/exclude.h"
#include "lib/base.h"
#include "lib/glob.h"
#include "lib/path.h"
#include "lib/syscall.h"
#include "opts/cmdline.h"
#include "opts/log.h"
#include "opts/log_format.h"
#include "opts/options.h"
#include "opts/report.h"
#include "startup/batch_setup.h"
#include "startup/cleanup.h"
#include "startup/pipe.h"
#include "wire/batch.h"
#include "wire/charset.h"
#include "wire/compat.h"
#include "wire/io.h"

constinit int am_generator = 0;
constinit int am_receiver = 0;
constinit int local_server = 0;
constinit int daemon_over_rsh = 0;
constinit int shutting_down = 0;
constinit time_t starttime = 0;
constinit uid_t our_uid = 0;
constinit gid_t our_gid = 0;
constinit mode_t orig_umask = 0;
constinit volatile sig_atomic_t term_signal_received = 0;

static constexpr char URL_PREFIX[] = "dulvo://";

// Limits of the remote command vector: the shell's own words may not reach
// SHELL_WORDS_MAX, the server options may not reach OPTIONS_MAX, and each
// path needs the count below PATHS_MAX.
static constexpr int SHELL_WORDS_MAX = 860;
static constexpr int OPTIONS_MAX = 998;
static constexpr int PATHS_MAX = 999;

const char *
who_am_i(void)
{
	if (am_starting_up)
		return am_server ? "server" : "client";
	return am_sender ? "sender"
	    : am_generator ? "generator"
	    : am_receiver ? "receiver"
	    : "Receiver";
}

// ---- argument classification ---------------------------------------------

char *
parse_hostspec(char *str, char **path_start_ptr, int *port_ptr)
{
	char *s = str, *host_start = str;
	size_t hostlen = 0, userlen = 0;
	bool hostlen_known = false;

	for (;; s++) {
		if (*s == '\0') {
			// Running out of string is only fine for the URL form.
			if (!port_ptr)
				return nullptr;
			if (!hostlen_known)
				hostlen = s - host_start;
			break;
		}
		if (*s == ':' || *s == '/') {
			if (!hostlen_known)
				hostlen = s - host_start;
			char c = *s++;
			if (c == '/') {
				if (!port_ptr)
					return nullptr;
				break;
			}
			if (!port_ptr)
				break;
			long port = 0;
			for (; *s >= '0' && *s <= '9'; s++) {
				if (port < 100000)
					port = port * 10 + (*s - '0');
			}
			*port_ptr = (int)port;
			if (*s == '/')
				s++;
			else if (*s != '\0')
				return nullptr;
			break;
		}
		if (*s == '@') {
			userlen = s - str + 1;
			host_start = s + 1;
		} else if (*s == '[') {
			if (s != host_start)
				return nullptr;
			char *t = s + 1;
			while (*t && *t != ']' && *t != '/')
				t++;
			if (*t != ']' || t == s + 1)
				return nullptr;
			if (t[1] != '\0' && t[1] != '/' && t[1] != ':')
				return nullptr;
			host_start = s + 1;
			hostlen = t - host_start;
			hostlen_known = true;
			s = t;
		}
	}

	*path_start_ptr = s;
	char *ret = (char *)malloc(userlen + hostlen + 1);
	if (!ret)
		out_of_memory("parse_hostspec");
	memcpy(ret, str, userlen);
	memcpy(ret + userlen, host_start, hostlen);
	ret[userlen + hostlen] = '\0';
	return ret;
}

char *
check_for_hostspec(char *s, char **host_ptr, int *port_ptr)
{
	char *path;

	if (port_ptr && strncasecmp(s, URL_PREFIX, sizeof URL_PREFIX - 1) == 0) {
		*host_ptr = parse_hostspec(s + sizeof URL_PREFIX - 1, &path,
		    port_ptr);
		if (*host_ptr) {
			if (!*port_ptr)
				*port_ptr = DULVO_DEFAULT_PORT;
			return path;
		}
	}

	*host_ptr = parse_hostspec(s, &path, nullptr);
	if (!*host_ptr)
		return nullptr;
	if (*path == ':') {
		if (port_ptr && !*port_ptr)
			*port_ptr = DULVO_DEFAULT_PORT;
		return path + 1;
	}
	if (port_ptr)
		*port_ptr = 0;
	return path;
}

// Replaces every argument string by a private copy.
static int
copy_argv(char *argv[])
{
	for (int i = 0; argv[i]; i++) {
		argv[i] = strdup(argv[i]);
		if (!argv[i]) {
			rprintf(LOG_ERROR, "out of memory at %s(%d)\n", __FILE__,
			    __LINE__);
			return RERR_MALLOC;
		}
	}
	return 0;
}

// ---- the remote command ----------------------------------------------------

[[noreturn]] static void
args_overflow(void)
{
	fatal(RERR_SYNTAX, "internal: args[] overflowed in do_cmd()\n");
}

int
split_shell_cmd(char *cmd, char **args, int max_words)
{
	int argc = 0;
	char *t = cmd, *f = cmd;

	while (*f) {
		while (*f == ' ')
			f++;
		if (!*f)
			break;
		if (argc >= max_words - 1)
			return -1;
		args[argc++] = t;
		char in_quote = 0;
		for (; *f; f++) {
			if (in_quote) {
				if (*f == in_quote) {
					// A doubled closing quote is one literal.
					if (f[1] != in_quote) {
						in_quote = 0;
						continue;
					}
					f++;
				}
			} else if (*f == ' ') {
				break;
			} else if (*f == '\'' || *f == '"') {
				in_quote = *f;
				continue;
			}
			*t++ = *f;
		}
		if (in_quote) {
			fatal(RERR_SYNTAX, "Missing trailing-%c in "
			    "remote-shell command.\n", in_quote);
		}
		if (*f)
			f++;
		*t++ = '\0';
	}
	return argc;
}

static int
has_dash_l_user(char **args, int argc)
{
	for (int i = 0; i + 1 < argc; i++) {
		if (strcmp(args[i], "-l") == 0 && args[i + 1][0] != '-')
			return 1;
	}
	return 0;
}

static const char *
last_path_component(const char *s)
{
	const char *slash = strrchr(s, '/');
	return slash ? slash + 1 : s;
}

// Builds the command vector of a remote-shell transfer (or the short
// vector of a local child), starts the other side and returns its pid
// (-1 for none) with the descriptors to read from and write to.
static pid_t
do_cmd(char *cmd, char *machine, char *user, char **remote_argv,
    int remote_argc, int *f_in_p, int *f_out_p)
{
	static char *args[MAX_ARGS];
	int argc = 0;
	pid_t pid;

	if (!read_batch && !local_server) {
		if (!cmd)
			cmd = getenv("DULVO_RSH");
		if (!cmd)
			cmd = (char *)"ssh";
		cmd = strdup(cmd);
		if (!cmd)
			out_of_memory("do_cmd");

		argc = split_shell_cmd(cmd, args, SHELL_WORDS_MAX);
		if (argc < 0)
			args_overflow();
		int dash_l_set = has_dash_l_user(args, argc);

		if (argc + 4 >= SHELL_WORDS_MAX)
			args_overflow();
		args[argc++] = machine;
		if (user && !(daemon_over_rsh && dash_l_set)) {
			args[argc++] = (char *)"-l";
			args[argc++] = user;
		}
		args[argc++] = dulvo_path;

		if (blocking_io < 0 && argc > 0) {
			const char *prog = last_path_component(args[0]);
			if (strcmp(prog, "rsh") == 0
			    || strcmp(prog, "remsh") == 0)
				blocking_io = 1;
		}

		if (daemon_over_rsh > 0) {
			args[argc++] = (char *)"--server";
			args[argc++] = (char *)"--daemon";
		} else {
			server_options(args, &argc);
		}
		if (argc >= OPTIONS_MAX)
			args_overflow();
	}

	args[argc++] = (char *)".";
	if (!daemon_over_rsh) {
		for (int i = 0; i < remote_argc; i++) {
			if (argc >= PATHS_MAX)
				args_overflow();
			char *p = remote_argv[i];
			if (*p == '-') {
				size_t len = strlen(p) + 3;
				char *q = (char *)malloc(len);
				if (!q)
					out_of_memory("do_cmd");
				snprintf(q, len, "./%s", p);
				p = q;
			}
			args[argc++] = p;
		}
	}
	args[argc] = nullptr;

	if (DEBUG_GTE(CMD, 2)) {
		for (int i = 0; i < argc; i++) {
			rprintf(LOG_CLIENT_ONLY, "cmd[%d]=%s ", i,
			    args[i] ? args[i] : "<NULL>");
		}
		rprintf(LOG_CLIENT_ONLY, "\n");
	}

	// Before the other side starts: a set that cannot be opened ends
	// the run here, once.  A local server opens its own part again.
	setup_iconv();
	if (read_batch) {
		// The generator's requests go into a socket pair whose other
		// end the receiver reads; the data comes from the batch file.
		int gen_pair[2];
		set_allow_inc_recurse();
		if (fd_pair(gen_pair) < 0) {
			rsyserr(LOG_ERROR, errno, "pipe");
			exit_cleanup(RERR_IPC);
		}
		batch_gen_fd = gen_pair[0];
		*f_out_p = gen_pair[1];
		*f_in_p = batch_fd;
		pid = -1;
	} else if (local_server) {
		if (whole_file < 0 && !write_batch)
			whole_file = 1;
		set_allow_inc_recurse();
		pid = local_child(argc, args, f_in_p, f_out_p, child_main);
	} else
		pid = piped_child(args, f_in_p, f_out_p);
	if (!local_server && protect_args && !daemon_over_rsh)
		send_protected_args(*f_out_p, args);
	return pid;
}

// One protected argument and its NUL, in the wire's character set when
// there is a conversion.
static void
write_protected_arg(int fd, const char *s)
{
	if (ic_send == ICONV_NONE) {
		write_buf(fd, s, strlen(s) + 1);
		return;
	}
	static constinit struct xbuf out = {};
	if (!out.size)
		alloc_xbuf(&out, 1024);
	struct xbuf in = {const_cast<char *>(s), 0, strlen(s),
	    XBUF_SIZE_UNKNOWN};
	out.len = 0;
	(void)iconvbufs(ic_send, &in, &out, ICB_EXPAND_OUT | ICB_INCLUDE_BAD
	    | ICB_INCLUDE_INCOMPLETE | ICB_INIT);
	out.buf[out.len] = '\0';
	write_buf(fd, out.buf, out.len + 1);
}

void
send_protected_args(int fd, char *args[])
{
	int i = 0;
	while (args[i])
		i++;
	// The null that server_options left marks the protected part.
	args[i] = (char *)"dulvo";
	if (DEBUG_GTE(CMD, 1))
		print_child_argv("protected args:", args + i + 1);
	for (; args[i]; i++) {
		const char *s = *args[i] ? args[i] : ".";
		write_protected_arg(fd, s);
	}
	write_byte(fd, 0);
}

int
child_main(int argc, char *argv[])
{
	start_server(STDIN_FILENO, STDOUT_FILENO, argc, argv);
	return 0;
}

// ---- the client's half of the transfer -------------------------------------

// The client's half as the sender: filter rules, the file list, the
// files, the statistics and the goodbye; exits.
[[noreturn]] static void
client_run_sender(int f_in, int f_out, pid_t pid, int argc, char *argv[])
{
	int exit_code = 0;

	io_set_handlers(&sender_io_handlers);
	keep_dirlinks = 0;
	if (always_checksum && (log_format_has(stdout_format, 'C')
	    || log_format_has(logfile_format, 'C')))
		sender_keeps_checksum = 1;
	if (protocol_version < 30)
		io_start_buffering_out(f_out);
	else
		io_start_multiplex_out(f_out);
	if (protocol_version >= 31
	    || (protocol_version >= 23 && !filesfrom_host))
		io_start_multiplex_in(f_in);
	else
		io_start_buffering_in(f_in);

	send_filter_list(read_batch ? -1 : f_out);
	if (filesfrom_host)
		filesfrom_fd = f_in;
	if (write_batch && !am_server)
		start_write_batch(f_out);

	sender_remember_start_dir(filesfrom_fd >= 0 && argc > 0 ? argv[0]
	    : nullptr);
	send_file_list(f_out, argc, argv);
	if (DEBUG_GTE(FLIST, 3))
		rprintf(LOG_INFO, "file list sent\n");
	if (protocol_version >= 23 && protocol_version < 31 && filesfrom_host)
		io_start_multiplex_in(f_in);

	io_flush(NORMAL_FLUSH);
	send_files(f_in, f_out);
	io_flush(FULL_FLUSH);
	handle_stats(-1);
	if (protocol_version >= 24)
		read_final_goodbye(f_in, f_out);
	if (pid != -1) {
		if (DEBUG_GTE(EXIT, 2))
			rprintf(LOG_INFO, "client_run waiting on %d\n",
			    (int)pid);
		io_flush(FULL_FLUSH);
		wait_process_with_flush(pid, &exit_code);
	}
	output_summary();
	io_flush(FULL_FLUSH);
	exit_cleanup(exit_code);
}

// The client's half as the receiver: the file list, then generator and
// receiver.  Returns the larger of their code and the child's.
static int
client_run_receiver(int f_in, int f_out, pid_t pid, int argc, char *argv[])
{
	int exit_code = 0, exit_code2 = 0;

	io_set_handlers(&receiver_io_handlers);
	if (!read_batch) {
		// Below 23 the sender's output is plain, but the input is
		// still the engine's: only its wait loop writes the buffered
		// filter rules out while we wait for the file list.
		if (protocol_version >= 23)
			io_start_multiplex_in(f_in);
		else
			io_start_buffering_in(f_in);
		if (need_messages_from_generator)
			io_start_multiplex_out(f_out);
		else
			io_start_buffering_out(f_out);
	}
	send_filter_list(read_batch ? -1 : f_out);
	if (filesfrom_fd >= 0) {
		start_filesfrom_forwarding(filesfrom_fd, filesfrom_convert);
		filesfrom_fd = -1;
	}
	if (write_batch && !am_server)
		start_write_batch(f_in);

	struct file_list *flist = recv_file_list(f_in, -1);
	if (inc_recurse && file_total == 1)
		recv_additional_file_list(f_in);

	if (flist && flist->used > 0) {
		char *local_name = get_local_name(flist, argc ? argv[0]
		    : nullptr);
		check_alt_basis_dirs();
		exit_code2 = do_recv(f_in, f_out, local_name);
	} else {
		handle_stats(-1);
		output_summary();
	}

	if (pid != -1) {
		if (DEBUG_GTE(RECV, 1))
			rprintf(LOG_INFO, "client_run2 waiting on %d\n",
			    (int)pid);
		io_flush(FULL_FLUSH);
		wait_process_with_flush(pid, &exit_code);
	}
	return exit_code > exit_code2 ? exit_code : exit_code2;
}

static int
client_run(int f_in, int f_out, pid_t pid, int argc, char *argv[])
{
	cleanup_child_pid = pid;
	if (!read_batch) {
		set_nonblocking(f_in);
		set_nonblocking(f_out);
	}
	io_set_sock_fds(f_in, f_out);
	setup_transfer(f_out, f_in);
	set_blocking(STDERR_FILENO);

	if (am_sender)
		client_run_sender(f_in, f_out, pid, argc, argv);
	return client_run_receiver(f_in, f_out, pid, argc, argv);
}

static int
start_client(int argc, char *argv[])
{
	char *shell_machine = nullptr, *shell_user = nullptr;
	char **remote_argv;
	int remote_argc;
	char *path;
	int ret;

	if ((ret = copy_argv(argv)) != 0)
		return ret;

	if (read_batch) {
		local_server = 1;
		int dummy_port = dulvo_port;
		char *dummy_host;
		if (check_for_hostspec(argv[argc - 1], &dummy_host,
		    &dummy_port)) {
			fatal(RERR_SYNTAX, "remote destination is not "
			    "allowed with --read-batch\n");
		}
		remote_argv = argv += argc - 1;
		remote_argc = argc = 1;
	} else if ((path = check_for_hostspec(argv[0], &shell_machine,
	    &dulvo_port)) != nullptr) {
		// The source is remote: this client receives.
		argv[0] = path;
		remote_argv = argv;
		remote_argc = argc;
		argv += argc - 1;
		if (argc == 1 || **argv == ':') {
			argc = 0; // a listing: no local destination
		} else {
			char *dummy_host;
			int dummy_port = 0;
			if (check_for_hostspec(*argv, &dummy_host,
			    &dummy_port)) {
				fatal(RERR_SYNTAX, "The source and "
				    "destination cannot both be remote.\n");
			}
			remote_argc--;
			argc = 1;
		}
		if (filesfrom_host && *filesfrom_host
		    && strcmp(filesfrom_host, shell_machine) != 0) {
			fatal(RERR_SYNTAX, "--files-from hostname is not the "
			    "same as the transfer hostname\n");
		}
		if (dulvo_port)
			daemon_over_rsh = shell_cmd ? 1 : -1;
	} else {
		// The source is local: this client sends.
		static char dot[] = ".";
		static char *dotarg[] = {dot, nullptr};
		char *dest;
		am_sender = 1;
		if (argc > 1) {
			dest = argv[--argc];
			remote_argv = argv + argc;
		} else {
			dest = dot;
			remote_argv = dotarg;
		}
		remote_argc = 1;
		path = check_for_hostspec(dest, &shell_machine, &dulvo_port);
		if (path) {
			if (filesfrom_host && *filesfrom_host
			    && strcmp(filesfrom_host, shell_machine) != 0) {
				fatal(RERR_SYNTAX, "--files-from hostname is "
				    "not the same as the transfer hostname\n");
			}
			remote_argv[0] = path;
			if (dulvo_port)
				daemon_over_rsh = shell_cmd ? 1 : -1;
		} else {
			local_server = 1;
			if (filesfrom_host) {
				fatal(RERR_SYNTAX, "--files-from cannot be "
				    "remote when the transfer is local\n");
			}
			shell_machine = nullptr;
			dulvo_port = 0;
		}
	}

	if (!dulvo_port && remote_argc && !**remote_argv)
		remote_argv[0] = (char *)".";

	if (am_sender) {
		for (int i = 0; i < argc; i++) {
			char *dummy_host;
			int dummy_port = dulvo_port;
			if (check_for_hostspec(argv[i], &dummy_host,
			    &dummy_port)) {
				fatal(RERR_SYNTAX, "Unexpected remote arg: "
				    "%s\n", argv[i]);
			}
		}
	} else {
		for (int i = 1; i < remote_argc; i++) {
			char *host;
			int port = dulvo_port;
			char *p = check_for_hostspec(remote_argv[i], &host,
			    &port);
			if (!p) {
				rprintf(LOG_ERROR, "Unexpected local arg: %s\n",
				    remote_argv[i]);
				fatal(RERR_SYNTAX, "If arg is a remote "
				    "file/dir, prefix it with a colon (:).\n");
			}
			if (*host && strcmp(host, shell_machine) != 0) {
				fatal(RERR_SYNTAX, "All source args must "
				    "come from the same machine.\n");
			}
			if (port != dulvo_port) {
				fatal(RERR_SYNTAX, port && dulvo_port
				    ? "All source args must use the same port "
				      "number.\n"
				    : "All source args must use the same "
				      "hostspec format.\n");
			}
			free(host);
			if (!dulvo_port && !*p)
				p = (char *)".";
			remote_argv[i] = p;
		}
	}

	if (daemon_over_rsh < 0) {
		return start_socket_client(shell_machine, remote_argc,
		    remote_argv, argc, argv);
	}

	if (password_file && !daemon_over_rsh) {
		fatal(RERR_SYNTAX, "The --password-file option may only be "
		    "used when accessing an dulvo daemon.\n");
	}
	if (connect_timeout) {
		fatal(RERR_SYNTAX, "The --contimeout option may only be used "
		    "when connecting to an dulvo daemon.\n");
	}

	if (shell_machine) {
		char *at = strrchr(shell_machine, '@');
		if (at) {
			*at = '\0';
			shell_user = shell_machine;
			shell_machine = at + 1;
		}
	}

	if (DEBUG_GTE(CMD, 2)) {
		rprintf(LOG_INFO, "cmd=%s machine=%s user=%s path=%s\n",
		    shell_cmd ? shell_cmd : "<NULL>",
		    shell_machine ? shell_machine : "<NULL>",
		    shell_user ? shell_user : "<NULL>",
		    remote_argv ? remote_argv[0] : "<NULL>");
	}

	// A daemon's path names its module first; no shell is started for
	// one that cannot.
	if (daemon_over_rsh > 0 && (!remote_argc || *remote_argv[0] == '/')) {
		rprintf(LOG_ERROR, "ERROR: The remote path must start with a "
		    "module name\n");
		return -1;
	}

	int f_in, f_out;
	pid_t pid = do_cmd(shell_cmd, shell_machine, shell_user, remote_argv,
	    remote_argc, &f_in, &f_out);

	if (daemon_over_rsh > 0 && start_inband_exchange(f_in, f_out,
	    shell_user, remote_argc, remote_argv) < 0)
		return -1;

	ret = client_run(f_in, f_out, pid, argc, argv);
	fflush(stdout);
	fflush(stderr);
	return ret;
}

// ---- signals ----------------------------------------------------------------

// Returns the interrupt, hang-up or terminate signal that reached this
// process, or 0.  Delivered together with a later signal, its handler's
// frame lies below the later one's and has not yet run a line: the signal
// then shows as blocked (nothing else blocks it), or as still pending.
static int
term_signal_arrived(void)
{
	static constexpr int term_signals[] = {SIGINT, SIGHUP, SIGTERM};
	sigset_t blocked, pending;

	if (term_signal_received)
		return term_signal_received;
	sigprocmask(SIG_BLOCK, nullptr, &blocked);
	sigpending(&pending);
	for (int sig : term_signals) {
		if (sigismember(&blocked, sig) || sigismember(&pending, sig))
			return sig;
	}
	return 0;
}

// A parent ending for the interrupt that reached this process too (as
// Ctrl-C reaches the whole process group) signals it on its way out: this
// process then ends for the interrupt, with its code.
static void
sigusr1_handler(int)
{
	int sig = term_signal_arrived();
	if (sig) {
		term_signal_received = sig;
		exit_cleanup(RERR_SIGNAL);
	}
	exit_cleanup(RERR_SIGNAL1);
}

static void
sigusr2_handler(int)
{
	if (!am_server)
		output_summary();
	close_all();
	_exit(got_xfer_error ? RERR_PARTIAL : 0);
}

static void
sig_int(int sig_num)
{
	term_signal_received = sig_num;
	// Give a child that received the same signal time to go first.
	usleep(400 * 1000);
	if (am_daemon && !am_server && sig_num == SIGTERM)
		_exit(0);
	if (got_kill_signal == 0 && (am_server || am_receiver)) {
		got_kill_signal = sig_num;
		return;
	}
	exit_cleanup(RERR_SIGNAL);
}

static void
install_signal(int sig, void (*handler)(int), sigset_t *unblock)
{
	struct sigaction sa = {};
	sa.sa_handler = handler;
	sa.sa_flags = SA_NOCLDSTOP;
	sigemptyset(&sa.sa_mask);
	sigaction(sig, &sa, nullptr);
	sigaddset(unblock, sig);
}

// ---- main -------------------------------------------------------------------

int
dulvo_main(int argc, char *argv[])
{
	int orig_argc = argc;
	char **orig_argv = argv;
	sigset_t sigmask;
	sigemptyset(&sigmask);
	install_signal(SIGUSR1, sigusr1_handler, &sigmask);
	install_signal(SIGUSR2, sigusr2_handler, &sigmask);
	install_signal(SIGCHLD, remember_children, &sigmask);

	starttime = time(nullptr);
	our_uid = geteuid();
	our_gid = getegid();
	am_root = our_uid == 0;
	stats = {};

	if (argc < 2) {
		usage(TO_ERROR);
		exit_cleanup(RERR_SYNTAX);
	}

	orig_umask = umask(0);
	umask(orig_umask);
	setlocale(LC_CTYPE, "");

	const char **args = (const char **)argv;
	if (!parse_arguments(&argc, &args)) {
		option_error();
		exit_cleanup(RERR_SYNTAX);
	}
	argv = (char **)args;
	if (report_file && !am_server && report_open(report_file) < 0) {
		fatal_sys(RERR_FILEIO, errno, "failed to open report file "
		    "\"%s\"", report_file);
	}

	install_signal(SIGINT, sig_int, &sigmask);
	install_signal(SIGHUP, sig_int, &sigmask);
	install_signal(SIGTERM, sig_int, &sigmask);
	sigprocmask(SIG_UNBLOCK, &sigmask, nullptr);
	signal(SIGPIPE, SIG_IGN);
	signal(SIGXFSZ, SIG_IGN);

	change_dir(nullptr, false);
	init_flist();
	flist_file_checksum = file_checksum;

	if ((write_batch || read_batch) && !am_server)
		open_batch_files(orig_argc, orig_argv, argc);
	if (write_batch < 0)
		dry_run = 1;

	static constexpr struct session_roles roles = {start_server,
	    send_protected_args, client_run};
	session_set_roles(&roles);
	// The --dparam names must be the daemon's parameters.
	if (am_daemon && !set_dparams(true))
		exit_cleanup(RERR_SYNTAX);
	if (am_daemon && !am_server)
		exit_cleanup(daemon_main());

	if (am_server)
		setup_iconv();
	if (am_server && protect_args) {
		char buf[MAXPATHLEN];
		protect_args = 2;
		read_args(STDIN_FILENO, nullptr, buf, sizeof buf, 1, &argv,
		    &argc, nullptr);
		args = (const char **)argv;
		if (!parse_arguments(&argc, &args)) {
			option_error();
			exit_cleanup(RERR_SYNTAX);
		}
		argv = (char **)args;
	}

	if (argc < 1) {
		usage(TO_ERROR);
		exit_cleanup(RERR_SYNTAX);
	}

	if (am_server) {
		set_nonblocking(STDIN_FILENO);
		set_nonblocking(STDOUT_FILENO);
		if (am_daemon) {
			start_daemon(STDIN_FILENO, STDOUT_FILENO);
			exit_cleanup(0);
		}
		start_server(STDIN_FILENO, STDOUT_FILENO, argc, argv);
	}

	int ret = start_client(argc, argv);
	if (ret == -1)
		exit_cleanup(RERR_STARTCLIENT);
	exit_cleanup(ret);
}
