// Host access control of daemon modules: who the client is (its numeric
// address and a host name confirmed by a forward lookup), and the matching
// of a module's "hosts allow" and "hosts deny" lists against them.
//
// A list is words separated by spaces, commas or tabs, compared without
// regard to case.  A word matches the client when it is
//   - a wildcard pattern matching the host name ("*.example.com"), or, with
//     "forward lookup" on, a plain host name one of whose IPv4 addresses is
//     the client's;
//   - a numeric address ("10.1.2.3", "fe80::1%eth0"), optionally followed
//     by "/" and a mask: a bit count ("/24", "/64") or an address of the
//     same family ("/255.255.255.0"); the client matches when it agrees
//     with the address in every bit the mask sets.
// Problems with an entry are logged and count as no match; they never
// refuse by themselves.
#pragma once

#include <cstddef>
#include <string>
#include <sys/socket.h>

constexpr size_t CLIENT_TEXT_MAX = 99; // an address or name, without NUL

// Whether name, looked up as an IPv4 host name, has an address whose
// dotted form is addr.
using forward_match_fn = bool (*)(const char *name, const char *addr);

// What the matchers take besides the list and the client.
struct access_opts {
	bool allow_forward_dns;     // the module's "forward lookup"
	forward_match_fn name_has_addr; // the resolver for a listed name
};

// The system resolver's answer for name_has_addr (getaddrinfo, IPv4).
bool forward_lookup_ipv4(const char *name, const char *addr);

// ---- the matchers (no I/O but the resolver in opts) -------------------------

// Whether the client passes the lists: an empty list counts as absent; a
// client matching the allow list passes; with an allow list and no deny
// list everyone else is refused; otherwise a client matching the deny list
// is refused and everyone else passes.  *host may be replaced as
// match_hostname says.
[[nodiscard]] bool hosts_allowed(const char *allow, const char *deny,
    const char *addr, std::string *host, const struct access_opts *opts);
// Whether any word of list matches the client by name or by address.
[[nodiscard]] bool access_match(const char *list, const char *addr,
    std::string *host, const struct access_opts *opts);
// Whether entry tok (in lower case) matches the host name *host: as a
// wildcard pattern, or through a forward lookup of tok when opts allows
// it, tok is a name (not digits and dots only, none of ":/*?[") and one of
// its addresses is addr.  A match by lookup replaces an *host of
// "UNDETERMINED" by tok.  An empty *host never matches.
[[nodiscard]] bool match_hostname(std::string *host, const char *addr,
    const char *tok, const struct access_opts *opts);
// Whether entry tok matches the numeric address addr.  Both are resolved
// numerically only; an IPv4-mapped IPv6 client counts as its IPv4
// address.  A bad entry address logs "error matching address %s: %s" and
// a bad mask "malformed mask in %s"; both are no match.
[[nodiscard]] bool match_address(const char *addr, const char *tok);

// The socket address of the numeric address text (no name lookups) into
// *ss.  Returns 0, or the resolver's error code (for gai_strerror).
[[nodiscard]] int numeric_sockaddr(const char *text,
    struct sockaddr_storage *ss, socklen_t *len);
// Turns an IPv4 address mapped into IPv6 (80 zero bits, 16 one bits, the
// IPv4 address) into the plain IPv4 address with the same port, in place;
// leaves every other address alone.
void sockaddr_unmap_ipv4(struct sockaddr_storage *ss, socklen_t *len);

// ---- the client -------------------------------------------------------------

// The peer of the connection fd, an IPv4-mapped address made IPv4.  Exits
// with code 10 when there is no peer ("getpeername on fd%d failed").
void client_sockaddr(int fd, struct sockaddr_storage *ss, socklen_t *len);
// The client's numeric address, computed once per process: over TCP the
// peer's; started over a remote shell (am_server), the first word of the
// first non-empty of REMOTE_HOST, SSH_CONNECTION, SSH_CLIENT and
// SSH2_CLIENT; "0.0.0.0" when unknown (also for a peer that is neither
// IPv4 nor IPv6, such as a local socket).
const char *client_addr(int fd);
// The client's host name by reverse lookup, confirmed by a forward lookup
// that gives the client's address back; "UNKNOWN" when either fails (the
// reason goes to the log).  Computed once per process.  Exits with code 10
// for an address of a family other than IPv4 or IPv6.
const char *client_name(int fd);

// Whether the client may use module i, by the module's "hosts allow",
// "hosts deny" and "forward lookup"; *host may be replaced as
// match_hostname says.
[[nodiscard]] bool allow_access(const char *addr, std::string *host, int i);
