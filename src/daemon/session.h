// Daemon sessions: the line-based exchange that comes before the binary
// protocol, on both sides, over any pair of descriptors (a socket from an
// inetd-style launcher on standard input, or a remote shell's pipes).
//
//   both:    "@DULVOD: <protocol>.<sub>\n"   (the daemon then sends its
//            message of the day and one "\n")
//   client:  "<module>\n", or "#list\n" / "\n" for the module list
//   daemon:  listing lines "%-15s\t%s\n" then "@DULVOD: EXIT\n"; or
//            "@DULVOD: AUTHREQD <challenge>\n" (answered by the client),
//            then "@DULVOD: OK\n" or "@ERROR: <reason>\n"
//   client:  its option words, ".", the paths, each ended by NUL (protocol
//            30 on) or "\n", and one more terminator.
// Then the ordinary transfer runs with the daemon as the server.
#pragma once

#include <cstddef>
#include <sys/types.h>

extern int rl_nulls; // arguments are NUL-separated (protocol 30 on)

constexpr size_t DAEMON_LINE_MAX = 1024;  // the daemon's greeting and request
constexpr size_t CLIENT_LINE_MAX = 5120;  // the client's reply lines

// Parses a greeting line.  Returns false when it is not one; otherwise
// the peer's protocol and sub-protocol (-1 when absent).
[[nodiscard]] bool parse_greeting(const char *line, int *protocol, int *sub);
// The protocol both sides run with, from ours (our sub-protocol 0) and
// the peer's; -1 for a peer speaking the incompatible pre-release of 30.
[[nodiscard]] int agree_protocol(int ours, int peer, int peer_sub);

// The greeting both ways.  Returns 0 with protocol_version and
// remote_protocol agreed (and rl_nulls from protocol 30), or -1 after
// reporting why (the daemon also tells the client).
int exchange_protocols(int f_in, int f_out, char *buf, size_t bufsiz,
    bool am_client);

// What a session needs from the start-up beside it, registered before a
// session runs: the server roles (never return), the sending of the
// protected arguments and the client's half of a transfer (its exit code).
struct session_roles {
	void (*start_server)(int f_in, int f_out, int argc, char *argv[]);
	void (*send_protected_args)(int fd, char *args[]);
	int (*client_run)(int f_in, int f_out, pid_t pid, int argc,
	    char *argv[]);
};
void session_set_roles(const struct session_roles *roles);
extern const struct session_roles *session_roles_in_use;

// The daemon's side of one connection; returns -1 when the connection
// ends without a transfer (a listing, a refusal), else never.
int start_daemon(int f_in, int f_out);
// `dulvo --daemon` without --server: an inetd-launched connection on
// standard input, else the listener.  Returns the exit code.
int daemon_main(void);

// The client's side after the connection exists: greeting, module choice,
// authentication and the argument words.  Returns 0 when the transfer can
// start, -1 after a refusal was printed.  Exits with code 0 after a
// module listing.
int start_inband_exchange(int f_in, int f_out, const char *user,
    int argc, char *argv[]);
// The client of a daemon over TCP: connects to host ("[user@]host") on
// dulvo_port, runs the exchange and then the transfer over the one socket.
// Returns the transfer's exit code, or -1 after a refusal was printed; a
// failed connection exits with RERR_SOCKETIO.
int start_socket_client(char *host, int remote_argc, char *remote_argv[],
    int argc, char *argv[]);
