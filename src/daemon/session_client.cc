// The greeting both sides of a daemon connection exchange, and the
// client's half of the text exchange that follows it.
#include "daemon/session.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "daemon/authenticate.h"
#include "daemon/config.h"
#include "daemon/socket.h"
#include "lib/base.h"
#include "lib/syscall.h"
#include "opts/cmdline.h"
#include "opts/log.h"
#include "opts/options.h"
#include "startup/cleanup.h"
#include "wire/charset.h"
#include "wire/compat.h"
#include "wire/io.h"

// Takes a daemon connection through the text exchange that precedes the transfer. For a TCP
// client, start_socket_client connects and calls start_inband_exchange, which greets the daemon,
// names the module, answers authentication and sends the argument words; client_run then continues
// on the same socket. exchange_protocols serves both sides and settles protocol_version, which the
// later steps read, so it has to come first. The roles must be registered before any step that
// calls through them.
constinit int rl_nulls = 0;
constinit const struct session_roles *session_roles_in_use = nullptr;

void
session_set_roles(const struct session_roles *roles)
{
	// Keeps the pointer, not a copy, so the struct must outlive every session.
	session_roles_in_use = roles;
}

static constexpr char GREETING[] = "@DULVOD: ";
static constexpr char AUTHREQD[] = "@DULVOD: AUTHREQD ";

// Digits at *s as a number (saturating); false without a digit.
static bool
take_number(const char **s, int *out)
{
	const char *p = *s;
	long v = 0;
	if (*p < '0' || *p > '9')
		return false;
	for (; *p >= '0' && *p <= '9'; p++) {
		// Growth stops once v reaches 1000000, so the largest result is 9999999 (from 999999 and
		// one more 9), which fits an int. Further digits are still skipped, leaving *s after the
		// whole number.
		if (v < 1000000)
			v = v * 10 + (*p - '0');
	}
	*out = int(v);
	*s = p;
	return true;
}

bool
parse_greeting(const char *line, int *protocol, int *sub)
{
	size_t len = strlen(GREETING);
	if (strncmp(line, GREETING, len) != 0)
		return false;
	const char *p = line + len;
	if (!take_number(&p, protocol))
		return false;
	*sub = -1;
	if (*p == '.') {
		p++;
		if (!take_number(&p, sub))
			*sub = -1;
	}
	// Text after the numbers is not checked: "31.0 abc" gives 31 and 0.
	return true;
}

int
agree_protocol(int ours, int peer, int peer_sub)
{
	if (peer_sub < 0) {
		if (peer == 30)
			return -1;
		peer_sub = 0;
	}
	// A nonzero sub-protocol marks a pre-release, which counts as the version before it: with ours
	// at 31, a peer at 30.2 gives 29 and one at 31.1 gives 30. A newer peer gives 31 whatever its
	// sub-protocol.
	if (peer < ours)
		return peer_sub ? peer - 1 : peer;
	if (peer == ours && peer_sub != 0)
		return ours - 1;
	return ours;
}

// The daemon's message of the day, then one "\n".
static void
send_motd(int f_out, char *buf, size_t bufsiz)
{
	std::string motd = lp_motd_file();
	if (!motd.empty()) {
		// A file that cannot be opened is skipped silently; the client still gets the closing
		// newline.
		FILE *fp = fopen(motd.c_str(), "r");
		if (fp) {
			size_t n;
			while ((n = fread(buf, 1, bufsiz - 1, fp)) > 0)
				write_buf(f_out, buf, n);
			fclose(fp);
		}
	}
	write_sbuf(f_out, "\n");
}

int
exchange_protocols(int f_in, int f_out, char *buf, size_t bufsiz,
    bool am_client)
{
	// Each side sends before it reads, so neither waits for the other. protocol_version is still
	// our own number here.
	io_printf(f_out, "%s%d.%d\n", GREETING, protocol_version, 0);
	if (!am_client)
		send_motd(f_out, buf, bufsiz);
	bool whole = read_line_old(f_in, buf, bufsiz, 0);
	if (!*buf && !whole) {
		if (am_client)
			rprintf(LOG_ERROR, "dulvo: did not see server greeting\n");
		return -1;
	}
	int peer, sub;
	// A line cut short is refused even if it would parse, since "@DULVOD: 3" may be the start of
	// 31.
	if (!whole || !parse_greeting(buf, &peer, &sub)) {
		if (am_client) {
			rprintf(LOG_ERROR, "dulvo: server sent \"%s\" rather than "
			    "greeting\n", buf);
		} else
			io_printf(f_out, "@ERROR: protocol startup error\n");
		return -1;
	}
	int agreed = agree_protocol(protocol_version, peer, sub);
	if (agreed < 0) {
		if (am_client) {
			rprintf(LOG_ERROR, "dulvo: server is speaking an "
			    "incompatible beta of protocol 30\n");
		} else {
			io_printf(f_out, "@ERROR: your client is speaking an "
			    "incompatible beta of protocol 30\n");
		}
		return -1;
	}
	// Keeps the number the peer announced, which can differ from the agreed one: 30.2 against our
	// 31 leaves 30 here and 29 in protocol_version.
	remote_protocol = peer;
	protocol_version = agreed;
	if (protocol_version >= 30)
		rl_nulls = 1;
	return 0;
}

// ---- the client ------------------------------------------------------------

[[noreturn]] static void
daemon_args_overflow(void)
{
	rprintf(LOG_ERROR, "internal: args[] overflowed in do_cmd()\n");
	exit_cleanup(RERR_SYNTAX);
}

// The words sent after "@DULVOD: OK": the server options, ".", and the
// remote paths (a bare module name gains a "/", a leading "-" a "./").
static int
build_daemon_args(char **args, int argc, char *argv[], const char *modname,
    size_t modlen)
{
	int ac = 0;
	daemon_over_rsh = 0;
	server_options(args, &ac);
	if (ac >= MAX_ARGS - 3)
		daemon_args_overflow();
	args[ac++] = (char *)".";
	for (int i = 0; i < argc; i++) {
		// The last word lands at index MAX_ARGS - 3 at most, which leaves room for the closing
		// null.
		if (ac >= MAX_ARGS - 2)
			daemon_args_overflow();
		const char *p = argv[i];
		std::string word;
		// Only the bare name matches: with module "mod", "mod" becomes "mod/" while "mod/dir" is
		// passed on unchanged.
		if (strncmp(p, modname, modlen) == 0 && p[modlen] == '\0')
			word = std::string(p) + "/";
		else if (*p == '-')
			word = std::string("./") + p;
		else {
			args[ac++] = argv[i];
			continue;
		}
		// word ends with this iteration, so the array needs its own copy; unchanged paths are
		// borrowed from argv.
		args[ac] = strdup(word.c_str());
		if (!args[ac++])
			out_of_memory("start_inband_exchange");
	}
	args[ac] = nullptr;
	return ac;
}

// Sends the words up to the first null entry, then the protected ones.
static void
send_daemon_args(int f_out, char **args)
{
	char term = protocol_version >= 30 ? '\0' : '\n';
	int i;
	for (i = 0; args[i]; i++) {
		write_buf(f_out, args[i], strlen(args[i]));
		write_buf(f_out, &term, 1);
	}
	write_buf(f_out, &term, 1);
	if (protect_args)
		session_roles_in_use->send_protected_args(f_out, args);
}

int
start_inband_exchange(int f_in, int f_out, const char *user, int argc,
    char *argv[])
{
	if (argc == 0 || *argv[0] == '/') {
		rprintf(LOG_ERROR, "ERROR: The remote path must start with a "
		    "module name\n");
		return -1;
	}
	const char *slash = strchr(argv[0], '/');
	size_t modlen = slash ? size_t(slash - argv[0]) : strlen(argv[0]);
	std::string modname(argv[0], modlen);
	if (!user || !*user)
		user = getenv("USER");
	if (!user || !*user)
		user = getenv("LOGNAME");

	std::vector<char> line(CLIENT_LINE_MAX);
	if (exchange_protocols(f_in, f_out, line.data(), line.size(), true) < 0)
		return -1;

	static char *args[MAX_ARGS];
	// Built before the module is requested, so an overflow ends the client without a request. The
	// words are sent only after the daemon's OK.
	int ac = build_daemon_args(args, argc, argv, modname.c_str(), modlen);
	if (DEBUG_GTE(CMD, 1))
		print_child_argv("sending daemon args:", args);
	io_printf(f_out, "%.*s\n", int(modlen), modname.c_str());
	(void)ac;

	if (list_only && protocol_version < 25)
		kluge_around_eof = 1;
	for (;;) {
		bool whole = read_line_old(f_in, line.data(), line.size(), 0);
		char *l = line.data();
		if (!whole && !*l) {
			rprintf(LOG_ERROR, "dulvo: didn't get server startup "
			    "line\n");
			return -1;
		}
		// Goes back to reading after the answer, because the verdict arrives as a later line.
		if (strncmp(l, AUTHREQD, strlen(AUTHREQD)) == 0) {
			auth_client(f_out, user, l + strlen(AUTHREQD),
			    protocol_version);
			continue;
		}
		if (strcmp(l, "@DULVOD: OK") == 0)
			break;
		if (strcmp(l, "@DULVOD: EXIT") == 0)
			exit_cleanup(0);
		if (strncmp(l, "@ERROR", 6) == 0) {
			rprintf(LOG_ERROR, "%s\n", l);
			return -1;
		}
		// Module listing lines end up here as well as the message of the day, so a cleared
		// output_motd hides both.
		if (output_motd)
			rprintf(LOG_INFO, "%s\n", l);
	}
	kluge_around_eof = 0;
	send_daemon_args(f_out, args);
	// At protocol 22 this applies in both directions, at 21 and below only when receiving.
	if (protocol_version < 23 && (protocol_version == 22 || !am_sender))
		io_start_multiplex_in(f_in);
	return 0;
}

int
start_socket_client(char *host, int remote_argc, char *remote_argv[],
    int argc, char *argv[])
{
	if (remote_argc > 0 && *remote_argv[0] == '/') {
		rprintf(LOG_ERROR, "ERROR: The remote path must start with a "
		    "module name not a /\n");
		return -1;
	}
	char *user = nullptr;
	// Splits at the last "@", so "a@b@host" gives user "a@b". The caller's string is cut in place
	// and user points into it.
	char *at = strrchr(host, '@');
	if (at) {
		*at = '\0';
		user = host;
		host = at + 1;
	}
	int fd = open_socket_out_wrapped(host, dulvo_port, bind_address,
	    default_af_hint);
	if (fd < 0)
		exit_cleanup(RERR_SOCKETIO);
	setup_iconv();
	if (start_inband_exchange(fd, fd, user, remote_argc, remote_argv) < 0)
		return -1;
	// One socket serves both directions, and -1 stands in for a child process, as none was started
	// here.
	return session_roles_in_use->client_run(fd, fd, -1, argc, argv);
}
