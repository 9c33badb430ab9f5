// The host-list matchers: words of "hosts allow" / "hosts deny" against
// the client's address and name.  No descriptors here; names are looked up
// only through the resolver the caller passes.
#include "daemon/access.h"

#include <cctype>
#include <charconv>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>

#include "filter/wildmatch.h"
#include "lib/base.h"

// Decides whether a client passes an allow and a deny list. hosts_allowed runs access_match over
// each list it needs, and access_match cuts a lower-cased copy into words, trying each as a name
// and then as an address. match_address turns both sides into socket addresses through
// numeric_sockaddr, unmaps the client's, and compares the raw bytes under a mask. The host string
// is in/out: a forward match may rename it, and the caller keeps the new name.
void
sockaddr_unmap_ipv4(struct sockaddr_storage *ss, socklen_t *len)
{
	if (ss->ss_family != AF_INET6 || *len < sizeof(struct sockaddr_in6))
		return;
	const struct sockaddr_in6 *sin6 = (const struct sockaddr_in6 *)ss;
	if (!IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr))
		return;
	// Built in a local because sin6 points into *ss, which is cleared before the copy.
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_port = sin6->sin6_port;
	memcpy(&sin.sin_addr, sin6->sin6_addr.s6_addr + 12, 4);
	memset(ss, 0, sizeof *ss);
	memcpy(ss, &sin, sizeof sin);
	*len = sizeof sin;
}

// ---- address entries --------------------------------------------------------

int
numeric_sockaddr(const char *text, struct sockaddr_storage *ss,
    socklen_t *len)
{
	struct addrinfo hints = {}, *res;
	hints.ai_flags = AI_NUMERICHOST;
	// One socket type keeps getaddrinfo from repeating the address per type; only the first result
	// is used.
	hints.ai_socktype = SOCK_STREAM;
	int err = getaddrinfo(text, nullptr, &hints, &res);
	if (err != 0)
		return err;
	if (res->ai_addrlen > sizeof *ss) {
		freeaddrinfo(res);
		return EAI_FAMILY;
	}
	memset(ss, 0, sizeof *ss);
	memcpy(ss, res->ai_addr, res->ai_addrlen);
	*len = res->ai_addrlen;
	freeaddrinfo(res);
	return 0;
}

// The address bytes of an IPv4 or IPv6 socket address, and their count
// (0 for another family).
static const uint8_t *
addr_bytes(const struct sockaddr_storage *ss, size_t *n)
{
	if (ss->ss_family == AF_INET) {
		*n = 4;
		const struct sockaddr_in *sin = (const struct sockaddr_in *)ss;
		return (const uint8_t *)&sin->sin_addr;
	}
	if (ss->ss_family == AF_INET6) {
		*n = 16;
		return ((const struct sockaddr_in6 *)ss)->sin6_addr.s6_addr;
	}
	*n = 0;
	return nullptr;
}

// Also true for an empty string.
static bool
digits_and_dots(const char *s)
{
	return s[strspn(s, "0123456789.")] == '\0';
}

// The mask of text for addresses of n bytes into mask.  A mask of digits
// only is a bit count (first, so that "24" is not read as the address
// 0.0.0.24); any other is an address of the family.  False for a
// malformed mask.
static bool
parse_mask(const char *text, int family, uint8_t *mask, size_t n)
{
	if (*text && text[strspn(text, "0123456789")] == '\0') {
		unsigned bits;
		const char *end = text + strlen(text);
		auto [p, ec] = std::from_chars(text, end, bits);
		// Too many digits for an unsigned fail in from_chars; a count that fits is still refused
		// above 32 for IPv4 or 128 for IPv6.
		if (ec != std::errc() || p != end || bits > 8 * n)
			return false;
		for (size_t i = 0; i < n; i++) {
			// Each byte takes up to 8 of the remaining bits: /20 gives b = 8, 8, 4, 0 and so ff,
			// ff, f0, 00.
			unsigned b = bits > 8 ? 8 : bits;
			mask[i] = (uint8_t)(0xff00 >> b);
			bits -= b;
		}
		return true;
	}
	struct sockaddr_storage ms;
	socklen_t mlen;
	size_t mn;
	// The family check also ensures that addr_bytes yields the n bytes copied below.
	if (!*text || numeric_sockaddr(text, &ms, &mlen) != 0
	    || ms.ss_family != family)
		return false;
	memcpy(mask, addr_bytes(&ms, &mn), n);
	return true;
}

bool
match_address(const char *addr, const char *tok)
{
	if (!addr || !*addr)
		return false;
	const char *slash = strchr(tok, '/');
	std::string entry(tok, slash ? size_t(slash - tok) : strlen(tok));
	// A plain name or pattern is no address entry, so it fails here without a log line; "foo/8"
	// goes on and is logged.
	if (!slash && !digits_and_dots(tok) && !strchr(tok, ':'))
		return false;
	struct sockaddr_storage cs, es;
	socklen_t clen, elen;
	if (numeric_sockaddr(addr, &cs, &clen) != 0)
		return false;
	// Only the client is unmapped, so an entry such as "::ffff:0:0/96" stays IPv6 and does not
	// match a mapped client.
	sockaddr_unmap_ipv4(&cs, &clen);
	int err = numeric_sockaddr(entry.c_str(), &es, &elen);
	if (err != 0) {
		rprintf(LOG_FILE_ONLY, "error matching address %s: %s\n", tok,
		    gai_strerror(err));
		return false;
	}
	if (cs.ss_family != es.ss_family)
		return false;
	if (es.ss_family == AF_INET6) {
		const struct sockaddr_in6 *e6 = (struct sockaddr_in6 *)&es;
		const struct sockaddr_in6 *c6 = (struct sockaddr_in6 *)&cs;
		// An entry without a scope id accepts the address on any interface.
		if (e6->sin6_scope_id && e6->sin6_scope_id != c6->sin6_scope_id)
			return false;
	}
	size_t n;
	const uint8_t *a = addr_bytes(&cs, &n), *e = addr_bytes(&es, &n);
	if (!n)
		return false;
	uint8_t mask[16];
	// Without a slash every bit must agree.
	memset(mask, 0xff, sizeof mask);
	if (slash && !parse_mask(slash + 1, es.ss_family, mask, n)) {
		rprintf(LOG_FILE_ONLY, "malformed mask in %s\n", tok);
		return false;
	}
	for (size_t i = 0; i < n; i++) {
		if ((a[i] ^ e[i]) & mask[i])
			return false;
	}
	return true;
}

// ---- name entries -----------------------------------------------------------

bool
match_hostname(std::string *host, const char *addr, const char *tok,
    const struct access_opts *opts)
{
	if (host->empty())
		return false;
	if (iwildmatch(tok, host->c_str()))
		return true;
	if (!opts->allow_forward_dns || !opts->name_has_addr || !addr || !*addr
	    || digits_and_dots(tok) || strpbrk(tok, ":/*?["))
		return false;
	if (!opts->name_has_addr(tok, addr))
		return false;
	// "UNKNOWN" is kept even on a match. The assignment copies tok, which points into
	// access_match's temporary buffer.
	if (*host == "UNDETERMINED")
		*host = tok;
	return true;
}

// ---- lists ------------------------------------------------------------------

bool
access_match(const char *list, const char *addr, std::string *host,
    const struct access_opts *opts)
{
	std::string words(list);
	for (char &c : words)
		c = (char)tolower((unsigned char)c);
	static constexpr char SEP[] = " ,\t";
	char *p = words.data();
	while (*(p += strspn(p, SEP))) {
		char *end = p + strcspn(p, SEP);
		// Must be read before the separator is overwritten with NUL; otherwise the last word could
		// not be told apart and p would step past the buffer's end.
		bool last = *end == '\0';
		*end = '\0';
		if (match_hostname(host, addr, p, opts)
		    || match_address(addr, p))
			return true;
		p = last ? end : end + 1;
	}
	return false;
}

bool
hosts_allowed(const char *allow, const char *deny, const char *addr,
    std::string *host, const struct access_opts *opts)
{
	bool have_allow = allow && *allow, have_deny = deny && *deny;
	if (have_allow && access_match(allow, addr, host, opts))
		return true;
	if (have_allow && !have_deny)
		return false;
	return !have_deny || !access_match(deny, addr, host, opts);
}
