// The TCP side: outgoing connections to a daemon (direct, through an HTTP
// proxy, or through a connect program), the daemon's listening sockets and
// its accept loop, and socket options given as text.
//
// The proxy handshake, as bytes:
//	client: "CONNECT <host>:<port> HTTP/1.0"
//	        ["\r\nProxy-Authorization: Basic <base64 of user:pass, padded>"]
//	        "\r\n\r\n"
//	proxy:  "HTTP/<digits and dots> <status>..." CR LF (or LF alone),
//	        header lines, then an empty line; a status starting with "2"
//	        accepts the tunnel.
// DULVO_PROXY is "[user:password@]host:port"; DULVO_CONNECT_PROG is a shell
// command in which "%H" stands for the host and "%%" for "%".
//
// The text parts (proxy setting, status line, request, option words, connect
// command) are pure functions below; the rest owns descriptors.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

constexpr int DULVO_DEFAULT_PORT = 873;
constexpr size_t PROXY_LINE_MAX = 1024;   // one line of the proxy's reply
constexpr size_t PROXY_AUTH_B64_MAX = 1020; // encoded "user:password"
constexpr size_t PROXY_PORT_MAX = 9;      // characters of the port text

// ---- text ----------------------------------------------------------------

// A DULVO_PROXY value split into its parts (views into the value).
struct proxy_setting {
	std::string_view user, pass; // empty without "user:password@"
	std::string_view host, port;
	bool has_auth;
};
enum class proxy_setting_fault : unsigned char {
	ok,
	user_pass, // text before the last "@" has no ":"
	host_port, // no ":" after it, or an empty host or port, or a long port
};
// Splits spec at its last "@" and the last ":" after it.  Returns the
// fault; *out is filled only on ok.
[[nodiscard]] proxy_setting_fault parse_proxy_setting(std::string_view spec,
    struct proxy_setting *out);

// Whether a proxy's status line (without its line end) accepts the
// tunnel: "HTTP/", version digits and dots, spaces, a status starting 2.
[[nodiscard]] bool proxy_status_ok(std::string_view line);

// The CONNECT request for host and port, with Basic credentials when
// spec->has_auth.  Returns false (and leaves *out empty) when the
// credentials encode to more than PROXY_AUTH_B64_MAX characters.
[[nodiscard]] bool proxy_request(std::string_view host, int port,
    const struct proxy_setting *spec, std::string *out);

// DULVO_CONNECT_PROG with every "%H" replaced by host and every "%%" by
// "%"; any other "%" is copied as it is.  *host_used tells whether a
// "%H" was replaced.
std::string expand_connect_prog(std::string_view prog, std::string_view host,
    bool *host_used);
// Whether host may be put into a shell command unquoted: letters, digits
// and ".-_:[]@" only, and not empty.
[[nodiscard]] bool host_is_shell_safe(std::string_view host);

// Socket options by name (the "socket options" setting and --sockopts).
enum class sockopt_kind : unsigned char { flag, integer, always_on };
struct sockopt_row {
	const char *name;
	int level, option;
	sockopt_kind kind;
	int fixed;    // the value an always_on option is set to
	bool seconds; // an integer the kernel takes as a timeval
};
// The row named name, or nullptr.
const struct sockopt_row *find_socket_option(std::string_view name);

// One word of an option text.
struct sockopt_word {
	std::string_view name;
	int value;      // 1 without "="
	bool has_value; // "=" was given
};
// Takes the next word from *text (words are split at spaces, tabs and
// commas; "NAME" or "NAME=DECIMAL").  Returns false when no word is left.
[[nodiscard]] bool next_sockopt_word(std::string_view *text,
    struct sockopt_word *word);

// ---- descriptors -----------------------------------------------------------

// Applies an option text to fd: unknown names and failing options are
// reported (nothing is fatal) and the rest still applied.
void set_socket_options(int fd, const char *options);
// Whether fd is a socket.
[[nodiscard]] bool is_a_socket(int fd);

// A connection to host:port: through DULVO_CONNECT_PROG when it is set,
// else open_socket_out.  Returns the descriptor, or -1 after reporting.
// A connect program that cannot be forked exits with RERR_IPC.
int open_socket_out_wrapped(const char *host, int port,
    const char *bind_addr, int af_hint);
// A TCP connection to host:port (through DULVO_PROXY when it is set),
// bound to bind_addr when given, with --sockopts applied.  Each address
// is tried in turn; returns the descriptor, or -1 after reporting each
// failure.  An expired --contimeout exits with RERR_CONTIMEOUT.
int open_socket_out(const char *host, int port, const char *bind_addr,
    int af_hint);
// The proxy handshake over fd for host:port.  0 on success, -1 after
// reporting.
int establish_proxy_connection(int fd, const char *host, int port,
    const struct proxy_setting *spec);
// Runs command by /bin/sh with its standard input and output on one end of
// a loopback TCP pair; returns the other end, or -1 when the pair cannot
// be made.  A failed fork exits with RERR_IPC.
int sock_exec(const char *command);

// Appends to *socks the bound (not yet listening) sockets of type for port
// on bind_addr (null: every address), with address reuse and --sockopts
// (else the "socket options" setting).  Returns false after logging when
// none could be bound.
[[nodiscard]] bool open_socket_in(int type, int port, const char *bind_addr,
    int af_hint, std::vector<int> *socks);
// Listens on port (on bind_address, for default_af_hint) and serves each
// connection in a child process that runs fn(fd, fd) and exits with its
// result.  Interrupt, hang-up and terminate (also when they arrived while
// the caller held them blocked) end the listener through the exit
// routine, terminate with code 0; running sessions are left to finish.
// A failure to listen exits with RERR_SOCKETIO.  Never returns.
[[noreturn]] void start_accept_loop(int port, int (*fn)(int f_in, int f_out));
