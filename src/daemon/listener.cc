// The listening daemon's start-up.
#include "daemon/listener.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "daemon/config.h"
#include "daemon/socket.h"
#include "lib/base.h"
#include "opts/log.h"
#include "opts/options.h"
#include "startup/cleanup.h"

using session_fn_t = int (*)(int, int);
static constinit session_fn_t session_fn = nullptr;
static constinit bool log_file_given = false;

// Forgets the pid file, reports why it could not be written and exits.
[[noreturn]] static void
pid_file_failed(const char *name, int err)
{
	cleanup_set_pid(0);
	rterminal(LOG_ERROR, "failed to create pid file %s: %s\n", name,
	    strerror(err));
	rsyserr(LOG_FILE_ONLY, err, "failed to create pid file %s", name);
	exit_cleanup(RERR_FILEIO);
}

void
create_pid_file(void)
{
	std::string name = lp_pid_file();
	if (name.empty())
		return;
	pid_t pid = getpid();
	cleanup_set_pid(pid);
	// Not writable by others: an administrator's kill of the pid it
	// holds must not be steered at another process.
	int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
	    0644);
	if (fd < 0)
		pid_file_failed(name.c_str(), errno);
	char buf[32];
	int len = snprintf(buf, sizeof buf, "%d\n", (int)pid);
	ssize_t n = write(fd, buf, size_t(len));
	int err = n < 0 ? errno : EIO;
	if (close(fd) < 0 && n == len) {
		err = errno;
		n = -1;
	}
	if (n != len) {
		// The file is ours (it was created exclusively): a pid file
		// without the pid would only mislead.
		unlink(name.c_str());
		pid_file_failed(name.c_str(), err);
	}
}

void
become_daemon(void)
{
	fflush(nullptr);
	pid_t pid = fork();
	if (pid < 0) {
		rterminal(LOG_ERROR, "failed to fork: %s\n", strerror(errno));
		exit_cleanup(RERR_FILEIO);
	}
	if (pid > 0)
		_exit(0);
	create_pid_file();
	setsid();
	int fd = open("/dev/null", O_RDWR);
	if (fd < 0)
		return;
	for (int i = 0; i < 3; i++)
		dup2(fd, i);
	if (fd > 2)
		close(fd);
}

// A connection's process: its session takes the log file from the
// configuration it loads, unless --log-file named one.
static int
serve_connection(int f_in, int f_out)
{
	if (!log_file_given)
		logfile_name = nullptr;
	return session_fn(f_in, f_out);
}

void
daemon_listen(int (*serve)(int f_in, int f_out))
{
	session_fn = serve;
	log_file_given = logfile_name != nullptr;
	// An ending signal waits for the accept loop, which leaves through
	// the exit routine and so removes the pid file written before it.
	sigset_t ending;
	sigemptyset(&ending);
	for (int sig : {SIGINT, SIGHUP, SIGTERM})
		sigaddset(&ending, sig);
	sigprocmask(SIG_BLOCK, &ending, nullptr);
	if (no_detach)
		create_pid_file();
	else
		become_daemon();
	int port = dulvo_port ? dulvo_port
	    : lp_dulvo_port() ? lp_dulvo_port() : DULVO_DEFAULT_PORT;
	std::string addr = lp_bind_address();
	if (!bind_address && !addr.empty())
		bind_address = strdup(addr.c_str());
	std::string lf = lp_log_file(-1);
	if (!logfile_name && !lf.empty())
		logfile_name = strdup(lf.c_str());
	daemon_log.global_syslog_facility = lp_syslog_facility(-1);
	daemon_log.syslog_facility = daemon_log.global_syslog_facility;
	log_init(0);
	rprintf(LOG_INFO, "dulvod version %s starting, listening on port %d\n",
	    DULVO_VERSION, port);
	start_accept_loop(port, serve_connection);
}
