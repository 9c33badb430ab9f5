// The client of a daemon connection: its address and verified name, found
// once per process, and the module's host lists applied to them.
#include "daemon/access.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>

#include "daemon/config.h"
#include "lib/base.h"

static char addr_cache[CLIENT_TEXT_MAX + 1];
static char name_cache[CLIENT_TEXT_MAX + 1];

void
client_sockaddr(int fd, struct sockaddr_storage *ss, socklen_t *len)
{
	memset(ss, 0, sizeof *ss);
	*len = sizeof *ss;
	if (getpeername(fd, (struct sockaddr *)ss, len) != 0) {
		rsyserr(LOG_FILE_ONLY, errno, "getpeername on fd%d failed", fd);
		exit_cleanup(RERR_SOCKETIO);
	}
	sockaddr_unmap_ipv4(ss, len);
}

// The first word of the first non-empty variable a remote shell sets for
// the client, or "0.0.0.0".  An empty variable is passed over: it names
// no address.
static void
shell_client_addr(char *buf, size_t size)
{
	static const char *const vars[] = {"REMOTE_HOST", "SSH_CONNECTION",
	    "SSH_CLIENT", "SSH2_CLIENT"};
	for (const char *var : vars) {
		const char *env = getenv(var);
		size_t n = env ? strcspn(env, " ") : 0;
		if (n == 0)
			continue;
		// A longer word is no address; better none than a cut one.
		if (n >= size)
			break;
		memcpy(buf, env, n);
		buf[n] = '\0';
		return;
	}
	snprintf(buf, size, "0.0.0.0");
}

const char *
client_addr(int fd)
{
	if (*addr_cache)
		return addr_cache;
	if (am_server) {
		shell_client_addr(addr_cache, sizeof addr_cache);
		return addr_cache;
	}
	struct sockaddr_storage ss;
	socklen_t len;
	client_sockaddr(fd, &ss, &len);
	if ((ss.ss_family != AF_INET && ss.ss_family != AF_INET6)
	    || getnameinfo((struct sockaddr *)&ss, len, addr_cache,
		sizeof addr_cache, nullptr, 0, NI_NUMERICHOST) != 0)
		snprintf(addr_cache, sizeof addr_cache, "0.0.0.0");
	return addr_cache;
}

// Whether res, one answer of the forward lookup of name, is the client's
// address ss.
static bool
same_address(const char *name, const struct addrinfo *res,
    const struct sockaddr_storage *ss)
{
	if (res->ai_family != ss->ss_family) {
		rprintf(LOG_FILE_ONLY, "%s: response family %d != %d\n", name,
		    res->ai_family, ss->ss_family);
		return false;
	}
	if (ss->ss_family == AF_INET) {
		const struct sockaddr_in *a = (const struct sockaddr_in *)ss;
		const struct sockaddr_in *b =
		    (const struct sockaddr_in *)res->ai_addr;
		return res->ai_addrlen >= sizeof *b
		    && memcmp(&a->sin_addr, &b->sin_addr, 4) == 0;
	}
	if (res->ai_addrlen < sizeof(struct sockaddr_in6)) {
		rprintf(LOG_FILE_ONLY,
		    "%s: too short sockaddr_in6; length=%d\n", name,
		    (int)res->ai_addrlen);
		return false;
	}
	const struct sockaddr_in6 *a = (const struct sockaddr_in6 *)ss;
	const struct sockaddr_in6 *b =
	    (const struct sockaddr_in6 *)res->ai_addr;
	return memcmp(&a->sin6_addr, &b->sin6_addr, 16) == 0
	    && a->sin6_scope_id == b->sin6_scope_id;
}

// Whether the name from the reverse lookup of ss (address text addr)
// resolves back to it; a name that does not is taken to be spoofed.
static bool
confirm_name(const char *name, const char *addr,
    const struct sockaddr_storage *ss)
{
	struct addrinfo hints = {}, *res;
	hints.ai_family = ss->ss_family;
	hints.ai_socktype = SOCK_STREAM;
	int err = getaddrinfo(name, nullptr, &hints, &res);
	if (err != 0) {
		rprintf(LOG_FILE_ONLY,
		    "forward name lookup for %s failed: %s\n", name,
		    gai_strerror(err));
		return false;
	}
	bool found = false;
	for (const struct addrinfo *r = res; r && !found; r = r->ai_next)
		found = same_address(name, r, ss);
	if (!res) {
		rprintf(LOG_FILE_ONLY, "no known address for \"%s\": spoofed "
		    "address?\n", name);
	} else if (!found) {
		rprintf(LOG_FILE_ONLY, "%s is not a known address for \"%s\": "
		    "spoofed address?\n", addr, name);
	}
	freeaddrinfo(res);
	return found;
}

// The client's socket address for the name lookup; false when there is
// none to look up (the name stays "UNKNOWN").
static bool
lookup_sockaddr(int fd, struct sockaddr_storage *ss, socklen_t *len)
{
	if (!am_server) {
		client_sockaddr(fd, ss, len);
		return ss->ss_family == AF_INET || ss->ss_family == AF_INET6;
	}
	const char *addr = client_addr(fd);
	if (strcmp(addr, "0.0.0.0") == 0)
		return false;
	int err = numeric_sockaddr(addr, ss, len);
	if (err != 0) {
		rprintf(LOG_FILE_ONLY, "malformed address %s: %s\n", addr,
		    gai_strerror(err));
		return false;
	}
	if (ss->ss_family != AF_INET && ss->ss_family != AF_INET6) {
		rprintf(LOG_ERROR, "unknown address family %d for %s\n",
		    ss->ss_family, addr);
		exit_cleanup(RERR_SOCKETIO);
	}
	return true;
}

const char *
client_name(int fd)
{
	if (*name_cache)
		return name_cache;
	snprintf(name_cache, sizeof name_cache, "UNKNOWN");
	struct sockaddr_storage ss;
	socklen_t len;
	if (!lookup_sockaddr(fd, &ss, &len))
		return name_cache;
	const char *addr = client_addr(fd);
	char name[NI_MAXHOST];
	int err = getnameinfo((struct sockaddr *)&ss, len, name, sizeof name,
	    nullptr, 0, NI_NAMEREQD);
	if (err != 0) {
		rprintf(LOG_FILE_ONLY, "name lookup failed for %s: %s\n", addr,
		    gai_strerror(err));
		return name_cache;
	}
	if (strlen(name) > CLIENT_TEXT_MAX) {
		rprintf(LOG_FILE_ONLY, "name lookup failed for %s: name too "
		    "long\n", addr);
		return name_cache;
	}
	if (confirm_name(name, addr, &ss))
		memcpy(name_cache, name, strlen(name) + 1);
	return name_cache;
}

bool
forward_lookup_ipv4(const char *name, const char *addr)
{
	struct addrinfo hints = {}, *res;
	hints.ai_family = AF_INET;
	hints.ai_socktype = SOCK_STREAM;
	if (getaddrinfo(name, nullptr, &hints, &res) != 0)
		return false;
	bool found = false;
	for (const struct addrinfo *r = res; r && !found; r = r->ai_next) {
		char text[INET_ADDRSTRLEN];
		const struct sockaddr_in *sin =
		    (const struct sockaddr_in *)r->ai_addr;
		found = r->ai_family == AF_INET
		    && inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)
		    && strcmp(text, addr) == 0;
	}
	freeaddrinfo(res);
	return found;
}

bool
allow_access(const char *addr, std::string *host, int i)
{
	struct access_opts opts = {};
	opts.allow_forward_dns = lp_forward_lookup(i) != 0;
	opts.name_has_addr = forward_lookup_ipv4;
	return hosts_allowed(lp_hosts_allow(i).c_str(),
	    lp_hosts_deny(i).c_str(), addr, host, &opts);
}
