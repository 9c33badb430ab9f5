// Outgoing connections, listening sockets and the accept loop.
#include "daemon/socket.h"

#include <cerrno>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "daemon/config.h"
#include "lib/base.h"
#include "lib/syscall.h"
#include "opts/log.h"
#include "opts/options.h"
#include "startup/pipe.h"

// ---- socket options -------------------------------------------------------

void
set_socket_options(int fd, const char *options)
{
	if (!options || !*options)
		return;
	std::string_view text = options;
	struct sockopt_word w;
	while (next_sockopt_word(&text, &w)) {
		std::string name(w.name);
		const struct sockopt_row *row = find_socket_option(w.name);
		if (!row) {
			rprintf(LOG_ERROR, "Unknown socket option %s\n",
			    name.c_str());
			continue;
		}
		int value = w.value;
		if (row->kind == sockopt_kind::always_on) {
			if (w.has_value) {
				rprintf(LOG_ERROR, "syntax error -- %s does not "
				    "take a value\n", name.c_str());
			}
			value = row->fixed;
		}
		int r;
		if (row->seconds) {
			// The kernel takes a time-out as a timeval.
			struct timeval tv = {value, 0};
			r = setsockopt(fd, row->level, row->option, &tv,
			    sizeof tv);
		} else {
			r = setsockopt(fd, row->level, row->option, &value,
			    sizeof value);
		}
		if (r < 0) {
			rsyserr(LOG_ERROR, errno, "failed to set socket option "
			    "%s", name.c_str());
		}
	}
}

bool
is_a_socket(int fd)
{
	struct stat st;
	return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

// ---- outgoing connections -------------------------------------------------

// The numeric form of an address, or the resolver's complaint.
static std::string
numeric_addr(const struct addrinfo *ai)
{
	char buf[NI_MAXHOST];
	int err = getnameinfo(ai->ai_addr, ai->ai_addrlen, buf, sizeof buf,
	    nullptr, 0, NI_NUMERICHOST);
	if (err != 0)
		return std::string("*getnameinfo failure: ") + gai_strerror(err)
		    + "*";
	return buf;
}

// Binds fd to the first address of bind_addr that accepts.  0 or -1.
static int
try_bind_local(int fd, int family, int socktype, const char *bind_addr)
{
	struct addrinfo hints = {};
	hints.ai_family = family;
	hints.ai_socktype = socktype;
	hints.ai_flags = AI_PASSIVE;
	struct addrinfo *res;
	int err = getaddrinfo(bind_addr, nullptr, &hints, &res);
	if (err != 0) {
		rprintf(LOG_ERROR, "dulvo: getaddrinfo %s: %s\n", bind_addr,
		    gai_strerror(err));
		return -1;
	}
	int ret = -1;
	for (struct addrinfo *ai = res; ai && ret < 0; ai = ai->ai_next) {
		if (bind(fd, ai->ai_addr, ai->ai_addrlen) == 0)
			ret = 0;
	}
	freeaddrinfo(res);
	return ret;
}

// Milliseconds left until deadline (a CLOCK_MONOTONIC time), at least 0.
static int
ms_left(const struct timespec *deadline)
{
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	long long ms = (long long)(deadline->tv_sec - now.tv_sec) * 1000
	    + (deadline->tv_nsec - now.tv_nsec) / 1000000;
	return ms < 0 ? 0 : ms > INT32_MAX ? INT32_MAX : int(ms);
}

// Connects fd to ai within timeout seconds (0: no limit).  Returns 0, or
// -1 with errno; an expired time-out exits with RERR_CONTIMEOUT.  The
// connect runs non-blocking under poll, so no signal is needed to end it.
static int
connect_within(int fd, const struct addrinfo *ai, int timeout)
{
	struct timespec deadline;
	clock_gettime(CLOCK_MONOTONIC, &deadline);
	deadline.tv_sec += timeout;
	if (set_nonblocking(fd) < 0)
		return -1;
	if (connect(fd, ai->ai_addr, ai->ai_addrlen) < 0) {
		if (errno != EINPROGRESS && errno != EINTR)
			return -1;
		struct pollfd pfd = {fd, POLLOUT, 0};
		int n;
		do {
			n = poll(&pfd, 1, timeout ? ms_left(&deadline) : -1);
		} while (n < 0 && errno == EINTR);
		if (n < 0)
			return -1;
		if (n == 0)
			exit_cleanup(RERR_CONTIMEOUT);
		int err = 0;
		socklen_t len = sizeof err;
		if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0)
			return -1;
		if (err) {
			errno = err;
			return -1;
		}
	}
	return set_blocking(fd);
}

// One failed address, for the report at the end.
struct connect_failure {
	std::string addr;
	int err;
};

static void
report_connect_failures(const char *host,
    const std::vector<connect_failure> &failed)
{
	for (const connect_failure &f : failed) {
		rsyserr(LOG_ERROR, f.err, "failed to connect to %s (%s)", host,
		    f.addr.c_str());
	}
}

// DULVO_PROXY, split; false after reporting a malformed one.
static bool
proxy_from_env(struct proxy_setting *spec, bool *via_proxy)
{
	const char *env = getenv("DULVO_PROXY");
	*via_proxy = env && *env;
	if (!*via_proxy)
		return true;
	switch (parse_proxy_setting(env, spec)) {
	case proxy_setting_fault::ok:
		return true;
	case proxy_setting_fault::user_pass:
		rprintf(LOG_ERROR, "invalid DULVO_PROXY setting: should be "
		    "USER:PASS@HOST:PORT\n");
		return false;
	case proxy_setting_fault::host_port:
		break;
	}
	rprintf(LOG_ERROR, "invalid DULVO_PROXY setting: should be "
	    "HOST:PORT\n");
	return false;
}

// Opens, binds and connects one socket to ai; -1 with errno.
static int
connect_one(const struct addrinfo *ai, const char *bind_addr)
{
	int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC,
	    ai->ai_protocol);
	if (fd < 0)
		return -1;
	if (bind_addr && try_bind_local(fd, ai->ai_family, ai->ai_socktype,
	    bind_addr) < 0) {
		int err = errno;
		close(fd);
		errno = err;
		return -1;
	}
	set_socket_options(fd, sockopts);
	if (connect_within(fd, ai, connect_timeout) < 0) {
		int err = errno;
		close(fd);
		errno = err;
		return -1;
	}
	return fd;
}

int
open_socket_out(const char *host, int port, const char *bind_addr,
    int af_hint)
{
	struct proxy_setting proxy;
	bool via_proxy;
	if (!proxy_from_env(&proxy, &via_proxy))
		return -1;
	std::string h = host, p = std::to_string(port);
	if (via_proxy) {
		h = proxy.host;
		p = proxy.port;
		if (DEBUG_GTE(CONNECT, 1)) {
			rprintf(LOG_INFO, "connection via http proxy %s port "
			    "%s\n", h.c_str(), p.c_str());
		}
	}
	struct addrinfo hints = {};
	hints.ai_family = af_hint;
	hints.ai_socktype = SOCK_STREAM;
	struct addrinfo *res;
	int err = getaddrinfo(h.c_str(), p.c_str(), &hints, &res);
	if (err != 0) {
		rprintf(LOG_ERROR, "dulvo: getaddrinfo: %s %s: %s\n", h.c_str(),
		    p.c_str(), gai_strerror(err));
		return -1;
	}
	std::vector<connect_failure> failed;
	int fd = -1;
	for (struct addrinfo *ai = res; ai && fd < 0; ai = ai->ai_next) {
		fd = connect_one(ai, bind_addr);
		if (fd < 0) {
			failed.push_back({numeric_addr(ai), errno});
			continue;
		}
		if (via_proxy && establish_proxy_connection(fd, host, port,
		    &proxy) < 0) {
			close(fd);
			fd = -1;
			continue;
		}
		if (DEBUG_GTE(CONNECT, 2)) {
			rprintf(LOG_INFO, "Connected to %s (%s)\n", h.c_str(),
			    numeric_addr(ai).c_str());
		}
	}
	freeaddrinfo(res);
	if (fd < 0 || DEBUG_GTE(CONNECT, 2))
		report_connect_failures(h.c_str(), failed);
	return fd;
}

// ---- the proxy ------------------------------------------------------------

// Reads one reply line byte by byte (the daemon's greeting follows the
// headers and must stay unread), without its CR LF or LF; a longer line
// keeps its first bufsiz - 1 bytes.  Returns false at end of input or on
// a read error.
static bool
read_proxy_line(int fd, char *buf, size_t bufsiz)
{
	size_t len = 0;
	for (;;) {
		char c;
		ssize_t n = read(fd, &c, 1);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			if (n == 0)
				errno = 0;
			return false;
		}
		if (c == '\n')
			break;
		if (len + 1 < bufsiz)
			buf[len++] = c;
	}
	if (len && buf[len - 1] == '\r')
		len--;
	buf[len] = '\0';
	return true;
}

static int
proxy_read_failed(void)
{
	if (errno)
		rsyserr(LOG_ERROR, errno, "failed to read from proxy");
	else
		rprintf(LOG_ERROR, "failed to read from proxy\n");
	return -1;
}

int
establish_proxy_connection(int fd, const char *host, int port,
    const struct proxy_setting *spec)
{
	std::string req;
	if (!proxy_request(host, port, spec, &req)) {
		rprintf(LOG_ERROR, "authentication information is too long\n");
		return -1;
	}
	ssize_t n;
	do {
		n = write(fd, req.data(), req.size());
	} while (n < 0 && errno == EINTR);
	if (n != ssize_t(req.size())) {
		rsyserr(LOG_ERROR, n < 0 ? errno : 0, "failed to write to proxy");
		return -1;
	}
	char line[PROXY_LINE_MAX];
	if (!read_proxy_line(fd, line, sizeof line))
		return proxy_read_failed();
	if (!proxy_status_ok(line)) {
		rprintf(LOG_ERROR, "bad response from proxy -- %s\n", line);
		return -1;
	}
	do {
		if (!read_proxy_line(fd, line, sizeof line))
			return proxy_read_failed();
	} while (*line);
	return 0;
}

// ---- a connect program ----------------------------------------------------

// A connected pair of loopback TCP sockets in fds; 0, or -1 with errno
// and nothing left open.
static int
socketpair_tcp(int fds[2])
{
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof sin;
	int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	int conn = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	int acc = -1;
	bool ok = listener >= 0 && conn >= 0
	    && bind(listener, (struct sockaddr *)&sin, sizeof sin) == 0
	    && getsockname(listener, (struct sockaddr *)&sin, &len) == 0
	    && listen(listener, 1) == 0 && set_nonblocking(conn) == 0;
	if (ok && connect(conn, (struct sockaddr *)&sin, sizeof sin) < 0
	    && errno != EINPROGRESS)
		ok = false;
	if (ok)
		acc = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
	ok = ok && acc >= 0 && set_blocking(conn) == 0;
	// The accept has happened, so a second connect returns at once.
	if (ok && connect(conn, (struct sockaddr *)&sin, sizeof sin) < 0
	    && errno != EISCONN)
		ok = false;
	int err = errno;
	if (listener >= 0)
		close(listener);
	if (ok) {
		fds[0] = conn;
		fds[1] = acc;
		return 0;
	}
	if (conn >= 0)
		close(conn);
	if (acc >= 0)
		close(acc);
	errno = err;
	return -1;
}

int
sock_exec(const char *command)
{
	int fds[2];
	if (socketpair_tcp(fds) < 0) {
		rsyserr(LOG_ERROR, errno, "socketpair_tcp failed");
		return -1;
	}
	if (DEBUG_GTE(CMD, 1))
		rprintf(LOG_INFO, "Running socket program: \"%s\"\n", command);
	fflush(nullptr);
	pid_t pid = fork();
	if (pid < 0)
		fatal_sys(RERR_IPC, errno, "fork");
	if (pid == 0) {
		close(fds[0]);
		if (dup2(fds[1], STDIN_FILENO) < 0
		    || dup2(fds[1], STDOUT_FILENO) < 0) {
			rprintf(LOG_ERROR, "Failed to run \"%s\"\n", command);
			_exit(1);
		}
		execl("/bin/sh", "sh", "-c", command, (char *)nullptr);
		rsyserr(LOG_ERROR, errno, "Failed to run \"%s\"", command);
		_exit(127);
	}
	close(fds[1]);
	return fds[0];
}

int
open_socket_out_wrapped(const char *host, int port, const char *bind_addr,
    int af_hint)
{
	const char *prog = getenv("DULVO_CONNECT_PROG");
	if (DEBUG_GTE(CONNECT, 1)) {
		rprintf(LOG_INFO, "%sopening tcp connection to %s port %d\n",
		    prog && *prog ? "Using DULVO_CONNECT_PROG instead of " : "",
		    host, port);
	}
	if (!prog || !*prog)
		return open_socket_out(host, port, bind_addr, af_hint);
	bool host_used;
	std::string cmd = expand_connect_prog(prog, host, &host_used);
	// The host comes from the command line and goes to the shell
	// unquoted: a name with shell syntax in it is refused.
	if (host_used && !host_is_shell_safe(host)) {
		rprintf(LOG_ERROR, "refusing to pass host \"%s\" to "
		    "DULVO_CONNECT_PROG: only letters, digits and \".-_:[]@\" "
		    "are allowed\n", host);
		return -1;
	}
	return sock_exec(cmd.c_str());
}

// ---- listening ------------------------------------------------------------

// A socket bound to ai with address reuse and opts; -1 after adding the
// reason to *errs.
static int
bind_one(const struct addrinfo *ai, const std::string &opts, bool v6only,
    std::vector<std::string> *errs)
{
	char buf[256];
	int s = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC,
	    ai->ai_protocol);
	if (s < 0) {
		snprintf(buf, sizeof buf, "socket(%d,%d,%d) failed: %s\n",
		    ai->ai_family, ai->ai_socktype, ai->ai_protocol,
		    strerror(errno));
		errs->push_back(buf);
		return -1;
	}
	int on = 1;
	setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
	if (v6only)
		setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
	set_socket_options(s, opts.c_str());
	if (bind(s, ai->ai_addr, ai->ai_addrlen) < 0) {
		snprintf(buf, sizeof buf, "bind() failed: %s (address-family "
		    "%d)\n", strerror(errno), ai->ai_family);
		errs->push_back(buf);
		close(s);
		return -1;
	}
	return s;
}

bool
open_socket_in(int type, int port, const char *bind_addr, int af_hint,
    std::vector<int> *socks)
{
	struct addrinfo hints = {};
	hints.ai_family = af_hint;
	hints.ai_socktype = type;
	hints.ai_flags = AI_PASSIVE;
	std::string p = std::to_string(port);
	struct addrinfo *res;
	int err = getaddrinfo(bind_addr, p.c_str(), &hints, &res);
	if (err != 0) {
		rprintf(LOG_ERROR, "dulvo: getaddrinfo: bind address %s: %s\n",
		    bind_addr ? bind_addr : "*", gai_strerror(err));
		return false;
	}
	std::string opts = sockopts ? sockopts : lp_socket_options();
	bool v4 = false, v6 = false;
	for (struct addrinfo *ai = res; ai; ai = ai->ai_next) {
		v4 |= ai->ai_family == AF_INET;
		v6 |= ai->ai_family == AF_INET6;
	}
	std::vector<std::string> errs;
	for (struct addrinfo *ai = res; ai; ai = ai->ai_next) {
		// With a socket of each family, the IPv6 one must leave IPv4
		// to the other (else its listen finds the port in use); alone
		// it serves IPv4 clients too, as mapped addresses.
		bool v6only = ai->ai_family == AF_INET6 && v4 && v6;
		int s = bind_one(ai, opts, v6only, &errs);
		if (s >= 0)
			socks->push_back(s);
	}
	freeaddrinfo(res);
	if (socks->empty() || DEBUG_GTE(BIND, 1)) {
		for (const std::string &e : errs)
			rprintf(LOG_FILE_ONLY, "%s", e.c_str());
	}
	if (socks->empty()) {
		rprintf(LOG_ERROR, "unable to bind any inbound sockets on port "
		    "%d\n", port);
		return false;
	}
	return true;
}

// ---- the accept loop ------------------------------------------------------

static constinit volatile sig_atomic_t listener_signal = 0;

static void
listener_sig(int sig)
{
	listener_signal = sig;
}

// Reaps every finished session; the listener waits for none of them.
static void
reap_sessions(int)
{
	int saved_errno = errno;
	while (waitpid(-1, nullptr, WNOHANG) > 0) {
	}
	errno = saved_errno;
}

static constexpr int listener_signals[] = {SIGCHLD, SIGINT, SIGHUP, SIGTERM};

// The signal set-up a session gets back: the handlers and mask the
// listener replaced.
struct saved_signals {
	struct sigaction act[std::size(listener_signals)];
	sigset_t mask;
};

// Reaps sessions and turns the ending signals into a flag; the four
// signals stay blocked except inside the wait, where they end it.
static void
listener_signals_on(struct saved_signals *saved, sigset_t *wait_mask)
{
	sigset_t block;
	sigemptyset(&block);
	for (size_t i = 0; i < std::size(listener_signals); i++) {
		struct sigaction sa = {};
		sa.sa_handler = listener_signals[i] == SIGCHLD ? reap_sessions
		    : listener_sig;
		sa.sa_flags = listener_signals[i] == SIGCHLD
		    ? SA_NOCLDSTOP | SA_RESTART : 0;
		sigemptyset(&sa.sa_mask);
		sigaction(listener_signals[i], &sa, &saved->act[i]);
		sigaddset(&block, listener_signals[i]);
	}
	sigprocmask(SIG_BLOCK, &block, &saved->mask);
	// The start-up may hold the ending signals back until now; the
	// sessions get them unblocked, as the program starts with them.
	for (int sig : listener_signals)
		sigdelset(&saved->mask, sig);
	*wait_mask = saved->mask;
}

static void
listener_signals_off(const struct saved_signals *saved)
{
	for (size_t i = 0; i < std::size(listener_signals); i++)
		sigaction(listener_signals[i], &saved->act[i], nullptr);
	sigprocmask(SIG_SETMASK, &saved->mask, nullptr);
}

// The listener ends for a signal: terminate is a normal stop.
[[noreturn]] static void
listener_exit(int sig)
{
	rprintf(LOG_FILE_ONLY, "dulvod stopping on signal %d\n", sig);
	exit_cleanup(sig == SIGTERM ? 0 : RERR_SIGNAL);
}

// The listening sockets for port, listening; failures exit.
static std::vector<int>
listen_on(int port)
{
	std::vector<int> socks;
	if (!open_socket_in(SOCK_STREAM, port, bind_address, default_af_hint,
	    &socks))
		exit_cleanup(RERR_SOCKETIO);
	int backlog = lp_listen_backlog();
	for (size_t i = 0; i < socks.size(); i++) {
		if (listen(socks[i], backlog) == 0)
			continue;
		int err = errno;
		rsyserr(LOG_ERROR, err, "listen() on socket failed");
		if (err == EADDRINUSE && i > 0) {
			rprintf(LOG_ERROR, "Try using --ipv4 or --ipv6 to avoid "
			    "this listen() error.\n");
		}
		exit_cleanup(RERR_SOCKETIO);
	}
	return socks;
}

// The session's process: no listener state, the log reopened.
[[noreturn]] static void
run_session(int fd, const std::vector<int> &socks,
    const struct saved_signals *saved, int (*fn)(int, int))
{
	listener_signals_off(saved);
	for (int s : socks)
		close(s);
	logfile_reopen();
	int ret = fn(fd, fd);
	close_all();
	_exit(ret);
}

void
start_accept_loop(int port, int (*fn)(int f_in, int f_out))
{
	struct saved_signals saved;
	sigset_t wait_mask;
	listener_signals_on(&saved, &wait_mask);
	std::vector<int> socks = listen_on(port);
	std::vector<struct pollfd> pfds;
	for (int s : socks)
		pfds.push_back({s, POLLIN, 0});
	for (;;) {
		// Between connections the log may be rotated; the next line
		// reopens it.
		logfile_close();
		int n = ppoll(pfds.data(), pfds.size(), nullptr, &wait_mask);
		if (listener_signal)
			listener_exit(listener_signal);
		if (n <= 0)
			continue;
		int lfd = -1;
		for (const struct pollfd &p : pfds) {
			if (p.revents & POLLIN) {
				lfd = p.fd;
				break;
			}
		}
		if (lfd < 0)
			continue;
		int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
		if (fd < 0)
			continue;
		fflush(nullptr);
		pid_t pid = fork();
		if (pid == 0)
			run_session(fd, socks, &saved, fn);
		if (pid < 0) {
			rsyserr(LOG_ERROR, errno, "could not create child server "
			    "process");
			close(fd);
			sleep(2);
			continue;
		}
		close(fd);
	}
}
