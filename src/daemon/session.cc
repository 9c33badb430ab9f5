// The daemon's side of one connection: greeting, request, listing, and
// the start-up of a module (access, slot, authentication, identity, path,
// filters, commands, chroot, privileges), then the server roles.
#include "daemon/session.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "daemon/access.h"
#include "daemon/authenticate.h"
#include "daemon/config.h"
#include "daemon/connection.h"
#include "daemon/listener.h"
#include "daemon/socket.h"
#include "filter/exclude.h"
#include "lib/base.h"
#include "lib/chars.h"
#include "lib/glob.h"
#include "lib/path.h"
#include "lib/syscall.h"
#include "opts/chmod.h"
#include "opts/cmdline.h"
#include "opts/log.h"
#include "opts/log_format.h"
#include "opts/options.h"
#include "startup/cleanup.h"
#include "startup/pipe.h"
#include "wire/charset.h"
#include "wire/compat.h"
#include "wire/io.h"

static constexpr int MAX_GID_LIST = 32;
static constexpr size_t PRE_EXEC_OUTPUT_MAX = 5119;
static constexpr char MUNGE_DIR[] = "/dulvod-munged";

// The state of one connection, owned by start_daemon.
struct session {
	int f_in, f_out;
	int module;
	std::string name;    // the module's name
	std::string addr;    // the client's address
	std::string host;    // its name, or "UNDETERMINED"
	std::string user;    // the authenticated user, "" without
	bool chroot;         // "use chroot"
	std::string chroot_dir;
	std::string full_path; // the module's path as configured, normalised
	bool set_uid;
	uid_t uid;
	gid_t gids[MAX_GID_LIST];
	int gid_count;
	bool all_groups;     // "gid = *"
	std::string group_user; // whose groups "*" takes, looked up early
	pid_t pre_exec_pid;
	int pre_exec_arg_fd, pre_exec_out_fd;
	bool log_file_given; // --log-file overrides every "log file"
};

// Sends "@ERROR: " and the text to the client; returns -1.
__attribute__((format(printf, 2, 3))) static int
refuse(const struct session *s, const char *fmt, ...)
{
	char buf[DAEMON_LINE_MAX];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(buf, sizeof buf, fmt, ap);
	va_end(ap);
	io_printf(s->f_out, "@ERROR: %s", buf);
	return -1;
}

// ---- listing -------------------------------------------------------------------

static void
send_listing(int f_out)
{
	for (int i = 0; i < lp_num_modules(); i++) {
		if (lp_list(i)) {
			io_printf(f_out, "%-15s\t%s\n", lp_name(i).c_str(),
			    lp_comment(i).c_str());
		}
	}
	if (protocol_version >= 25)
		io_printf(f_out, "@DULVOD: EXIT\n");
}

// ---- identity ------------------------------------------------------------------

// A decimal user or group id; false for anything else.
static bool
numeric_id(const char *name, unsigned int *id)
{
	char *end;
	errno = 0;
	unsigned long v = strtoul(name, &end, 10);
	if (!*name || *end || errno || v > UINT_MAX - 1)
		return false;
	*id = (unsigned int)v;
	return true;
}

static bool
user_to_uid(const char *name, uid_t *uid)
{
	struct passwd *pw = getpwnam(name);
	if (pw)
		*uid = pw->pw_uid;
	return pw || numeric_id(name, uid);
}

static bool
group_to_gid(const char *name, gid_t *gid)
{
	struct group *gr = getgrnam(name);
	if (gr)
		*gid = gr->gr_gid;
	return gr || numeric_id(name, gid);
}

// "uid" and "gid" into the session's identity.
static int
module_identity(struct session *s)
{
	std::string uid = lp_uid(s->module);
	bool root = geteuid() == 0;
	if (uid.empty() && root)
		uid = "nobody";
	if (!uid.empty()) {
		if (!user_to_uid(uid.c_str(), &s->uid)) {
			rprintf(LOG_FILE_ONLY, "Invalid uid %s\n", uid.c_str());
			return refuse(s, "invalid uid %s\n", uid.c_str());
		}
		s->set_uid = true;
	}
	std::string gid = lp_gid(s->module);
	if (gid.empty() && root)
		gid = "nobody";
	std::string_view rest = gid;
	std::string_view word;
	while (!(word = next_word(&rest, ", ")).empty()) {
		std::string item(word);
		if (s->all_groups) {
			rprintf(LOG_FILE_ONLY, "This dulvo cannot add groups "
			    "after \"*\".\n");
			return refuse(s, "invalid gid setting.\n");
		}
		if (s->gid_count == MAX_GID_LIST) {
			rprintf(LOG_FILE_ONLY, "Too many groups specified via "
			    "gid parameter.\n");
			return refuse(s, "too many groups\n");
		}
		if (item == "*" && s->gid_count == 0) {
			struct passwd *pw = getpwuid(s->set_uid ? s->uid
			    : geteuid());
			if (!pw) {
				rsyserr(LOG_FILE_ONLY, errno, "getpwuid failed");
				return refuse(s, "getpwuid failed\n");
			}
			s->gids[s->gid_count++] = pw->pw_gid;
			s->group_user = pw->pw_name;
			s->all_groups = true;
			continue;
		}
		if (!group_to_gid(item.c_str(), &s->gids[s->gid_count])) {
			rprintf(LOG_FILE_ONLY, "Invalid gid %s\n", item.c_str());
			return refuse(s, "invalid gid %s\n", item.c_str());
		}
		s->gid_count++;
	}
	return 0;
}

// Takes the groups and the user; am_root follows the new identity.
static int
switch_identity(struct session *s)
{
	if (s->gid_count) {
		if (setgid(s->gids[0]) < 0) {
			rsyserr(LOG_FILE_ONLY, errno, "setgid %ld failed",
			    (long)s->gids[0]);
			return refuse(s, "setgid failed\n");
		}
		if (setgroups(size_t(s->gid_count), s->gids) < 0) {
			rsyserr(LOG_FILE_ONLY, errno, "setgroups failed");
			return refuse(s, "setgroups failed\n");
		}
		// The name was looked up before a chroot hid the database.
		if (s->all_groups
		    && initgroups(s->group_user.c_str(), s->gids[0]) < 0) {
			rsyserr(LOG_FILE_ONLY, errno, "initgroups failed");
			return refuse(s, "initgroups failed\n");
		}
		our_gid = s->gids[0];
	}
	if (s->set_uid) {
		if (setuid(s->uid) < 0 || seteuid(s->uid) < 0) {
			rsyserr(LOG_FILE_ONLY, errno, "setuid %ld failed",
			    (long)s->uid);
			return refuse(s, "setuid failed\n");
		}
		our_uid = s->uid;
	}
	am_root = geteuid() == 0;
	return 0;
}

// ---- the module's path -----------------------------------------------------------

// Normalises path (a copy); false when it cannot be.
static bool
normalized(const std::string &path, std::string *out, unsigned int *len)
{
	std::vector<char> buf(path.begin(), path.end());
	buf.push_back('\0');
	char *p = normalize_path(buf.data(), true, len);
	if (!p)
		return false;
	*out = p;
	free(p);
	return true;
}

static int
module_path(struct session *s)
{
	std::string path = lp_path(s->module);
	if (path.empty()) {
		rprintf(LOG_FILE_ONLY, "No path specified for module %s\n",
		    s->name.c_str());
		return refuse(s, "no path setting.\n");
	}
	std::string dir;
	unsigned int dirlen = 0;
	bool ok;
	size_t inner = s->chroot ? path.find("/./") : std::string::npos;
	if (inner != std::string::npos) {
		unsigned int ignored;
		ok = normalized(path.substr(0, inner), &s->chroot_dir, &ignored)
		    && normalized(path.substr(inner + 2), &dir, &dirlen);
		if (ok && !normalized(path, &s->full_path, &ignored))
			s->full_path = path;
	} else if (s->chroot) {
		ok = normalized(path, &s->chroot_dir, &dirlen);
		s->full_path = s->chroot_dir;
		dir = "/";
		dirlen = 1;
	} else {
		ok = normalized(path, &dir, &dirlen);
		s->full_path = dir;
	}
	if (!ok) {
		rprintf(LOG_FILE_ONLY, "normalize_path(%s) failed\n",
		    path.c_str());
		return refuse(s, "chdir failed\n");
	}
	setenv("DULVO_MODULE_PATH", s->full_path.c_str(), 1);
	module_dir = strdup(dir.c_str());
	if (!module_dir)
		out_of_memory("dulvo_module");
	module_dirlen = dirlen == 1 ? 0 : dirlen;
	set_filter_dir(dirlen == 1 ? "/" : module_dir,
	    dirlen == 1 ? 1 : dirlen);
	return 0;
}

// The module's own rules, in the order the daemon reads them.
static void
module_filters(int i)
{
	uint32_t split = RULE_WORD_SPLIT;
	int abs = PARSE_DIR_TO_WILD3 | PARSE_ABS_IF_SLASH;
	int old = abs | PARSE_OLD_PREFIXES;
	parse_filter_str(&daemon_filter_list, lp_filter(i).c_str(),
	    rule_template(split), abs);
	parse_filter_file(&daemon_filter_list, lp_include_from(i).c_str(),
	    rule_template(RULE_INCLUDE), old | PARSE_FATAL_ERRORS);
	parse_filter_str(&daemon_filter_list, lp_include(i).c_str(),
	    rule_template(RULE_INCLUDE | split), old);
	parse_filter_file(&daemon_filter_list, lp_exclude_from(i).c_str(),
	    rule_template(0), old | PARSE_FATAL_ERRORS);
	parse_filter_str(&daemon_filter_list, lp_exclude(i).c_str(),
	    rule_template(split), old);
}

// ---- pre- and post-transfer commands ------------------------------------------------

// The session goes on in a child; this process waits for it and then
// runs the post-transfer command with its status.
static int
start_post_exec(struct session *s, const std::string &cmd)
{
	fflush(nullptr);
	pid_t pid = fork();
	if (pid < 0) {
		rsyserr(LOG_FILE_ONLY, errno, "fork failed");
		return refuse(s, "fork failed\n");
	}
	if (pid == 0)
		return 0;
	close(s->f_in);
	if (s->f_out != s->f_in)
		close(s->f_out);
	char num[32];
	snprintf(num, sizeof num, "%ld", (long)pid);
	setenv("DULVO_PID", num, 1);
	int status;
	if (wait_process(pid, &status, 0) < 0)
		status = -1;
	int code = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status)
	    : -1;
	snprintf(num, sizeof num, "%d", status);
	setenv("DULVO_RAW_STATUS", num, 1);
	snprintf(num, sizeof num, "%d", code);
	setenv("DULVO_EXIT_STATUS", num, 1);
	int shell = system(cmd.c_str());
	_exit(shell == -1 ? -1 : code);
}

// Reads one NUL-ended string of at most 5120 bytes; false on an error.
static bool
read_nul_string(int fd, std::string *out)
{
	out->clear();
	for (;;) {
		char c;
		ssize_t n = read(fd, &c, 1);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		if (c == '\0')
			return true;
		if (out->size() >= CLIENT_LINE_MAX)
			return false;
		out->push_back(c);
	}
}

// The pre-transfer command's process: the request and the argument words
// arrive on arg_fd, its output leaves on out_fd.
[[noreturn]] static void
pre_exec_child(const std::string &cmd, int arg_fd, int out_fd)
{
	std::string word;
	if (!read_nul_string(arg_fd, &word) || word.empty())
		_exit(1);
	setenv("DULVO_REQUEST", word.c_str(), 1);
	for (int j = 0;; j++) {
		if (!read_nul_string(arg_fd, &word))
			_exit(1);
		if (word.empty())
			break;
		char name[32];
		snprintf(name, sizeof name, "DULVO_ARG%d", j);
		setenv(name, word.c_str(), 1);
	}
	close(arg_fd);
	close(STDIN_FILENO);
	dup2(out_fd, STDOUT_FILENO);
	close(out_fd);
	int status = system(cmd.c_str());
	_exit(status == -1 || WIFSIGNALED(status) ? 1 : WEXITSTATUS(status));
}

static int
start_pre_exec(struct session *s, const std::string &cmd)
{
	char num[32];
	snprintf(num, sizeof num, "%ld", (long)getpid());
	setenv("DULVO_PID", num, 1);
	int arg_pipe[2], out_pipe[2];
	if (pipe(arg_pipe) < 0 || pipe(out_pipe) < 0) {
		rsyserr(LOG_FILE_ONLY, errno, "pre-xfer exec preparation failed");
		return refuse(s, "pre-xfer exec preparation failed\n");
	}
	fflush(nullptr);
	pid_t pid = fork();
	if (pid < 0) {
		rsyserr(LOG_FILE_ONLY, errno, "pre-xfer exec preparation failed");
		return refuse(s, "pre-xfer exec preparation failed\n");
	}
	if (pid == 0) {
		close(arg_pipe[1]);
		close(out_pipe[0]);
		close(s->f_in);
		if (s->f_out != s->f_in)
			close(s->f_out);
		set_blocking(arg_pipe[0]);
		set_blocking(out_pipe[1]);
		pre_exec_child(cmd, arg_pipe[0], out_pipe[1]);
	}
	close(arg_pipe[0]);
	close(out_pipe[1]);
	set_blocking(arg_pipe[1]);
	set_blocking(out_pipe[0]);
	s->pre_exec_pid = pid;
	s->pre_exec_arg_fd = arg_pipe[1];
	s->pre_exec_out_fd = out_pipe[0];
	return 0;
}

static void
write_nul_string(int fd, const char *str)
{
	size_t len = strlen(str) + 1;
	while (len) {
		ssize_t n = write(fd, str, len);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return;
		str += n;
		len -= size_t(n);
	}
}

// Hands the command the request and the words, collects its output and
// waits for it.  Returns the error text for the client, or "" on success.
static std::string
finish_pre_exec(struct session *s, const char *request, char **argv)
{
	write_nul_string(s->pre_exec_arg_fd, request ? request : "(NONE)");
	for (int j = 0; argv[j]; j++)
		write_nul_string(s->pre_exec_arg_fd, argv[j]);
	write_nul_string(s->pre_exec_arg_fd, "");
	close(s->pre_exec_arg_fd);

	std::string out;
	char buf[1024];
	for (;;) {
		ssize_t n = read(s->pre_exec_out_fd, buf, sizeof buf);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		size_t room = PRE_EXEC_OUTPUT_MAX - out.size();
		out.append(buf, std::min(size_t(n), room));
		if (out.size() >= 2 && out.compare(out.size() - 2, 2, "\r\n") == 0)
			out.replace(out.size() - 2, 2, "\n");
	}
	close(s->pre_exec_out_fd);
	int status;
	pid_t got = wait_process(s->pre_exec_pid, &status, 0);
	int wait_errno = got < 0 ? errno : 0;
	if (got < 0)
		status = -1;
	if (got >= 0 && status == 0)
		return "";
	char head[256];
	snprintf(head, sizeof head, "pre-xfer exec returned failure (%d)%s%s%s\n",
	    status, wait_errno ? ": " : "", wait_errno ? strerror(wait_errno)
	    : "", out.empty() ? "" : ":");
	return head + out;
}

// ---- the client's options ------------------------------------------------------------

// Sends the text as error lines through the now multiplexed stream.
static void
send_error_lines(const std::string &text)
{
	size_t start = 0;
	while (start < text.size()) {
		size_t nl = text.find('\n', start);
		std::string line = nl == std::string::npos
		    ? text.substr(start) + "\n" : text.substr(start, nl - start + 1);
		rwrite(LOG_ERROR, line.data(), int(line.size()), 0);
		start = nl == std::string::npos ? text.size() : nl + 1;
	}
}

// After an options or pre-transfer failure: start the protocol so that the
// error reaches the client, send it, and end with code 4.
[[noreturn]] static void
fail_after_ok(struct session *s, const std::string &pre_error, char **argv)
{
	if (protocol_version >= 23) {
		setup_protocol(s->f_out, s->f_in);
		bool names_follow = files_from != nullptr;
		for (int j = 0; argv && argv[j] && !names_follow; j++)
			names_follow = strncmp(argv[j], "--files-from", 12) == 0;
		if (!am_sender && names_follow)
			write_byte(s->f_out, 0);
		io_start_multiplex_out(s->f_out);
	}
	if (!pre_error.empty())
		send_error_lines(pre_error);
	else
		option_error();
	io_flush(FULL_FLUSH);
	usleep(400 * 1000);
	exit_cleanup(RERR_UNSUPPORTED);
}

// The module's chmod rules for the direction of this transfer.
static void
module_chmod(int i)
{
	std::string rules = am_sender ? lp_outgoing_chmod(i)
	    : lp_incoming_chmod(i);
	if (rules.empty())
		return;
	struct chmod_mode *first = parse_chmod(rules.c_str(), &chmod_modes);
	if (!first) {
		rprintf(LOG_FILE_ONLY, "Invalid \"%sing chmod\" directive: %s\n",
		    am_sender ? "outgo" : "incom", rules.c_str());
		return;
	}
	daemon_chmod_modes = first;
}

// Reads and parses the client's words; returns the error for the client
// (empty on success) and leaves the arguments in *argc_p / *argv_p.
static std::string
read_module_args(struct session *s, int *argc_p, char ***argv_p,
    char **request, bool *parsed)
{
	std::vector<char> buf(CLIENT_LINE_MAX);
	read_args(s->f_in, s->name.c_str(), buf.data(), buf.size(), rl_nulls,
	    argv_p, argc_p, request);
	char **words = *argv_p;
	reset_output_levels();
	int keep_munge = munge_symlinks;
	module_refuse_options = strdup(lp_refuse_options(s->module).c_str());
	const char **args = (const char **)*argv_p;
	*parsed = parse_arguments(argc_p, &args);
	if (*parsed && protect_args) {
		protect_args = 2;
		read_args(s->f_in, s->name.c_str(), buf.data(), buf.size(), 1,
		    argv_p, argc_p, nullptr);
		args = (const char **)*argv_p;
		*parsed = parse_arguments(argc_p, &args);
	}
	munge_symlinks = keep_munge;
	std::string pre_error;
	if (s->pre_exec_pid > 0)
		pre_error = finish_pre_exec(s, *request, words);
	*argv_p = (char **)args;
	return pre_error;
}

// ---- module start-up --------------------------------------------------------------

// Steps before "@DULVOD: OK": access, slot, authentication and the log.
static int
module_admit(struct session *s)
{
	int i = s->module;
	if (!allow_access(s->addr.c_str(), &s->host, i)) {
		rprintf(LOG_FILE_ONLY, "dulvo denied on module %s from %s (%s)\n",
		    s->name.c_str(), s->host.c_str(), s->addr.c_str());
		if (!lp_list(i))
			return refuse(s, "Unknown module '%s'\n", s->name.c_str());
		return refuse(s, "access denied to %s from %s (%s)\n",
		    s->name.c_str(), s->host.c_str(), s->addr.c_str());
	}
	// A host-name entry confirmed by a forward lookup may have named a
	// client that was "UNDETERMINED"; the commands see that name too.
	setenv("DULVO_HOST_NAME", s->host.c_str(), 1);
	if (am_server) {
		rprintf(LOG_FILE_ONLY, "dulvo allowed access on module %s from "
		    "%s (%s)\n", s->name.c_str(), s->host.c_str(),
		    s->addr.c_str());
	}
	int max = lp_max_connections(i);
	if (!claim_connection(lp_lock_file(i).c_str(), max)) {
		if (errno) {
			rsyserr(LOG_FILE_ONLY, errno, "failed to open lock file "
			    "%s", lp_lock_file(i).c_str());
			return refuse(s, "failed to open lock file\n");
		}
		rprintf(LOG_FILE_ONLY, "max connections (%d) reached\n", max);
		return refuse(s, "max connections (%d) reached -- try again "
		    "later\n", max);
	}
	read_only = lp_read_only(i);
	auth_access access;
	if (!auth_server(s->f_in, s->f_out, i, s->host.c_str(),
	    s->addr.c_str(), "@DULVOD: AUTHREQD ", protocol_version, &s->user,
	    &access))
		return refuse(s, "auth failed on module %s\n", s->name.c_str());
	if (access == auth_access::read_only)
		read_only = 1;
	else if (access == auth_access::read_write)
		read_only = 0;
	setenv("DULVO_USER_NAME", s->user.c_str(), 1);
	module_id = i;
	if (lp_transfer_logging(i) && !logfile_format)
		logfile_format = strdup(lp_log_format(i).c_str());
	if (log_format_has(logfile_format, 'i'))
		logfile_format_has_i = 1;
	if (logfile_format_has_i || log_format_has(logfile_format, 'o'))
		logfile_format_has_o_or_i = 1;
	return 0;
}

// The module's log settings, for log_init's restart.
static void
module_log(struct session *s)
{
	int i = s->module;
	daemon_log.log_file = s->log_file_given ? logfile_name
	    : strdup(lp_log_file(i).c_str());
	daemon_log.syslog_facility = lp_syslog_facility(i);
	daemon_log.global_syslog_facility = lp_syslog_facility(-1);
	daemon_log.module_path = strdup(s->full_path.c_str());
	daemon_log.client_addr = strdup(s->addr.c_str());
	daemon_log.client_host = strdup(s->host.c_str());
	daemon_log.reverse_lookup = lp_reverse_lookup(i);
	daemon_log.auth_user = s->user.empty() ? nullptr
	    : strdup(s->user.c_str());
	log_init(1);
}

// Changes root and directory, and decides path sanitising and symlink
// munging.
static int
enter_module(struct session *s)
{
	if (s->chroot) {
		if (chroot(s->chroot_dir.c_str()) < 0) {
			rsyserr(LOG_FILE_ONLY, errno, "chroot %s failed",
			    s->chroot_dir.c_str());
			return refuse(s, "chroot failed\n");
		}
		// The starting directory is now the new root.
		change_dir("/", true);
	}
	if (!change_dir(module_dir, false)) {
		rsyserr(LOG_FILE_ONLY, errno, "chdir %s failed\n", module_dir);
		return refuse(s, "chdir failed\n");
	}
	sanitize_paths = module_dirlen || !s->chroot;
	int munge = lp_munge_symlinks(s->module);
	if (munge < 0)
		munge = !s->chroot || module_dirlen;
	munge_symlinks = munge;
	if (munge_symlinks) {
		struct stat st;
		if (stat(MUNGE_DIR, &st) == 0 && S_ISDIR(st.st_mode)) {
			rprintf(LOG_FILE_ONLY, "Symlink munging is unsafe when a "
			    "%s directory exists.\n", MUNGE_DIR);
			io_printf(s->f_out, "@ERROR: daemon security issue -- "
			    "contact admin\n");
			exit_cleanup(RERR_UNSUPPORTED);
		}
	}
	return 0;
}

// Every step up to "@DULVOD: OK".
static int
module_prepare(struct session *s)
{
	int i = s->module;
	if (module_admit(s) < 0 || module_identity(s) < 0)
		return -1;
	s->chroot = lp_use_chroot(i);
	if (module_path(s) < 0)
		return -1;
	module_filters(i);
	module_log(s);
	std::string post = lp_postxfer_exec(i), pre = lp_prexfer_exec(i);
	if (!post.empty() && start_post_exec(s, post) < 0)
		return -1;
	if (!pre.empty() && start_pre_exec(s, pre) < 0)
		return -1;
	if (enter_module(s) < 0 || switch_identity(s) < 0)
		return -1;
	std::string tmp = lp_temp_dir(i);
	if (tmp.size() > 1013) {
		rprintf(LOG_FILE_ONLY, "the 'temp dir' value for %s is WAY too "
		    "long -- ignoring.\n", s->name.c_str());
	} else if (!tmp.empty())
		tmpdir = strdup(tmp.c_str());
	return 0;
}

// After the client's words: the session's own settings win.
static void
settle_session(struct session *s, const char *request)
{
	int i = s->module;
	am_server = 1;
	quiet = 0;
	if (lp_ignore_errors(i))
		ignore_errors = 1;
	if (write_batch < 0)
		dry_run = 1;
	if (lp_fake_super(i))
		am_root = -1;
	else if (am_root < 0)
		am_root = 2;
	if (files_from && strcmp(files_from, "-") == 0)
		filesfrom_fd = s->f_in;
	const char *dir = am_sender ? "on" : "to";
	const char *req = request ? request : "";
	if (!s->user.empty()) {
		rprintf(LOG_FILE_ONLY, "dulvo %s %s from %s@%s (%s)\n", dir, req,
		    s->user.c_str(), s->host.c_str(), s->addr.c_str());
	} else {
		rprintf(LOG_FILE_ONLY, "dulvo %s %s from %s (%s)\n", dir, req,
		    s->host.c_str(), s->addr.c_str());
	}
	limit_output_verbosity(lp_max_verbosity(i));
	if (!numeric_ids) {
		int n = lp_numeric_ids(i);
		if (n > 0 || (n < 0 && s->chroot))
			numeric_ids = -1;
	}
	int timeout = lp_timeout(i);
	if (timeout && (!io_timeout || timeout < io_timeout))
		set_io_timeout(timeout);
	module_chmod(i);
}

// A module's "charset" opens the conversion before the client's words
// arrive, so that its protected arguments are read in the module's set;
// the client's --iconv value then only says that it converts too.  An
// unknown set ends the session with code 4.
static void
module_iconv(int i)
{
	std::string charset = lp_charset(i);
	if (charset.empty())
		return;
	module_charset = strdup(charset.c_str());
	if (!module_charset)
		out_of_memory("dulvo_module");
	iconv_opt = module_charset;
	setup_iconv();
	iconv_opt = nullptr;
}

[[noreturn]] static void
dulvo_module(struct session *s)
{
	setenv("DULVO_MODULE_NAME", s->name.c_str(), 1);
	curr_module_name = strdup(s->name.c_str());
	module_iconv(s->module);
	if (s->host == "UNDETERMINED" && lp_reverse_lookup(s->module))
		s->host = client_name(s->f_in);
	setenv("DULVO_HOST_NAME", s->host.c_str(), 1);
	setenv("DULVO_HOST_ADDR", s->addr.c_str(), 1);
	if (module_prepare(s) < 0)
		exit_cleanup(RERR_STARTCLIENT);
	io_printf(s->f_out, "@DULVOD: OK\n");

	int argc;
	char **argv;
	char *request = nullptr;
	bool parsed;
	std::string pre_error = read_module_args(s, &argc, &argv, &request,
	    &parsed);
	settle_session(s, request);
	if (protocol_version < 23 && (protocol_version == 22 || am_sender))
		io_start_multiplex_out(s->f_out);
	if (!parsed || !pre_error.empty())
		fail_after_ok(s, pre_error, argv);
	// A client that does not convert gets the names as they are.
	if (!iconv_opt)
		drop_iconv();
	session_roles_in_use->start_server(s->f_in, s->f_out, argc, argv);
	exit_cleanup(0); // not reached: the server roles exit
}

// ---- one connection ---------------------------------------------------------------

// The configuration for this connection: --config, else "dulvod.conf" for a
// server that is not root, else the system's file.
static bool
load_config(bool globals_only)
{
	const char *file = config_file;
	if (!file)
		file = am_server && geteuid() != 0 ? "dulvod.conf"
		    : "/usr/local/etc/dulvod.conf";
	return lp_load(file, globals_only);
}

int
start_daemon(int f_in, int f_out)
{
	struct session s = {};
	s.f_in = f_in;
	s.f_out = f_out;
	s.module = -1;
	io_set_sock_fds(f_in, f_out);
	if (!load_config(false))
		exit_cleanup(RERR_SYNTAX);
	daemon_log.global_syslog_facility = lp_syslog_facility(-1);
	daemon_log.syslog_facility = daemon_log.global_syslog_facility;
	s.log_file_given = logfile_name != nullptr;
	if (!logfile_name) {
		std::string lf = lp_log_file(-1);
		if (!lf.empty())
			logfile_name = strdup(lf.c_str());
	}
	s.addr = client_addr(f_in);
	s.host = lp_reverse_lookup(-1) ? client_name(f_in) : "UNDETERMINED";
	rprintf(LOG_FILE_ONLY, "connect from %s (%s)\n", s.host.c_str(),
	    s.addr.c_str());
	if (!am_server && is_a_socket(f_in)) {
		set_socket_options(f_in, "SO_KEEPALIVE");
		set_nonblocking(f_in);
	}

	char line[DAEMON_LINE_MAX];
	if (exchange_protocols(f_in, f_out, line, sizeof line, false) < 0)
		return -1;
	bool whole = read_line_old(f_in, line, sizeof line, 0);
	if (!whole && !*line)
		return -1;
	if (!*line || strcmp(line, "#list") == 0) {
		rprintf(LOG_FILE_ONLY, "module-list request from %s (%s)\n",
		    s.host.c_str(), s.addr.c_str());
		send_listing(f_out);
		return -1;
	}
	if (*line == '#') {
		refuse(&s, "Unknown command '%s'\n", line);
		return -1;
	}
	s.module = lp_number(line);
	if (s.module < 0) {
		rprintf(LOG_FILE_ONLY, "unknown module '%s' tried from %s (%s)\n",
		    line, s.host.c_str(), s.addr.c_str());
		refuse(&s, "Unknown module '%s'\n", line);
		return -1;
	}
	s.name = lp_name(s.module);
	dulvo_module(&s);
}

int
daemon_main(void)
{
	if (is_a_socket(STDIN_FILENO)) {
		// One connection from an inetd-style launcher: standard
		// output and error must not reach the client's stream.
		int null_fd = open("/dev/null", O_RDWR);
		if (null_fd >= 0) {
			dup2(null_fd, STDERR_FILENO);
			if (null_fd != STDERR_FILENO)
				close(null_fd);
		}
		int out = dup(STDIN_FILENO);
		if (out < 0)
			exit_cleanup(RERR_SOCKETIO);
		dup2(STDERR_FILENO, STDOUT_FILENO);
		start_daemon(STDIN_FILENO, out);
		return 0;
	}
	if (!load_config(true)) {
		rterminal(LOG_ERROR, "Failed to parse config file: %s\n",
		    config_file ? config_file : "/usr/local/etc/dulvod.conf");
		exit_cleanup(RERR_SYNTAX);
	}
	daemon_listen(start_daemon);
}
