// Host access lists: the decision over both lists, address entries with
// masks, name entries with wildcards and forward lookups (through a fake
// resolver), the module's parameters, and the peer address of a real
// loopback connection.
#include "daemon/access.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/config.h"
#include "daemon/test_fixture.h"

class access_test : public daemon_fixture {};

// The fake resolver: "trusted.example.com" is 10.1.2.3 and 10.1.2.4,
// "files.example.com" is 192.168.1.1; it records every name asked for.
static std::vector<std::string> asked;

static bool
fake_name_has_addr(const char *name, const char *addr)
{
	asked.push_back(name);
	std::string n(name), a(addr);
	return (n == "trusted.example.com" && (a == "10.1.2.3"
	    || a == "10.1.2.4")) || (n == "files.example.com"
	    && a == "192.168.1.1");
}

static const struct access_opts fwd_on = {true, fake_name_has_addr};
static const struct access_opts fwd_off = {false, fake_name_has_addr};

TEST_F(access_test, match_address_masks_families_and_scopes)
{
	struct {
		const char *addr, *tok;
		bool match;
		const char *log; // a text the log must then hold, or nullptr
	} cases[] = {
	    {"10.1.2.3", "10.0.0.0/8", true, nullptr},
	    {"192.168.1.1", "10.0.0.0/8", false, nullptr},
	    {"10.1.2.3", "10.1.2.3", true, nullptr},
	    {"10.1.2.4", "10.1.2.3", false, nullptr},
	    {"10.1.2.3", "10.1.2.3/32", true, nullptr},
	    {"10.1.2.3", "10.1.2.0/30", true, nullptr},
	    {"10.1.2.4", "10.1.2.0/30", false, nullptr},
	    // "24" is a bit count, not the address 0.0.0.24.
	    {"10.1.2.200", "10.1.2.0/24", true, nullptr},
	    {"192.168.1.0", "10.1.2.0/24", false, nullptr},
	    // A dotted mask is the bit mask itself.
	    {"192.168.1.200", "192.168.1.0/255.255.255.0", true, nullptr},
	    {"192.168.2.200", "192.168.1.0/255.255.255.0", false, nullptr},
	    {"10.9.1.9", "10.0.1.0/255.0.255.0", true, nullptr},
	    {"10.9.2.9", "10.0.1.0/255.0.255.0", false, nullptr},
	    // /0 matches every address of the family, and only that family.
	    {"1.2.3.4", "0.0.0.0/0", true, nullptr},
	    {"255.255.255.255", "10.0.0.0/0", true, nullptr},
	    {"::1", "0.0.0.0/0", false, nullptr},
	    {"10.1.2.3", "::/0", false, nullptr},
	    {"::1", "::/0", true, nullptr},
	    {"2001:db8::1", "2001:db8::/32", true, nullptr},
	    {"2001:db9::1", "2001:db8::/32", false, nullptr},
	    {"2001:db8:0:1::5", "2001:db8::/63", true, nullptr},
	    {"2001:db8:0:2::5", "2001:db8::/63", false, nullptr},
	    {"2001:db8::1", "2001:db8::1/128", true, nullptr},
	    {"2001:db8::2", "2001:db8::1/128", false, nullptr},
	    {"2001:db8::1", "2001:db8::/ffff:ffff::", true, nullptr},
	    {"::1", "::1", true, nullptr},
	    // The entry's scope id, when it has one, must be the client's.
	    {"fe80::1%1", "fe80::1%1", true, nullptr},
	    {"fe80::1%2", "fe80::1%1", false, nullptr},
	    {"fe80::1", "fe80::1%1", false, nullptr},
	    {"fe80::1%2", "fe80::/64", true, nullptr},
	    // An IPv4 client mapped into IPv6 is an IPv4 client.
	    {"::ffff:10.1.2.3", "10.0.0.0/8", true, nullptr},
	    {"::ffff:10.1.2.3", "10.1.2.3", true, nullptr},
	    {"::ffff:192.168.1.1", "10.0.0.0/8", false, nullptr},
	    {"::ffff:10.1.2.3", "::ffff:0:0/96", false, nullptr},
	    // Malformed masks are no match, even for the very address.
	    {"10.0.0.0", "10.0.0.0/", false, "malformed mask in 10.0.0.0/\n"},
	    {"10.0.0.0", "10.0.0.0/abc", false,
		"malformed mask in 10.0.0.0/abc"},
	    {"10.0.0.0", "10.0.0.0/-1", false, "malformed mask in 10.0.0.0/-1"},
	    {"10.0.0.0", "10.0.0.0/33", false, "malformed mask in 10.0.0.0/33"},
	    {"10.0.0.0", "10.0.0.0/8x", false, "malformed mask in 10.0.0.0/8x"},
	    {"10.0.0.0", "10.0.0.0/99999999999999999999", false,
		"malformed mask in 10.0.0.0/9999"},
	    {"::", "::/129", false, "malformed mask in ::/129"},
	    {"::", "::/255.0.0.0", false, "malformed mask in ::/255.0.0.0"},
	    // Not address entries, or bad ones.
	    {"10.1.2.3", "*", false, nullptr},
	    {"10.1.2.3", "host.example.com", false, nullptr},
	    {"10.1.2.3", "foo/8", false, "error matching address foo/8: "},
	    {"10.1.2.3", "10.1.2.300", false,
		"error matching address 10.1.2.300: "},
	    {"10.1.2.3", "/8", false, "error matching address /8: "},
	    {"", "0.0.0.0/0", false, nullptr},
	    {"not-an-address", "0.0.0.0/0", false, nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.addr) + " against " + c.tok);
		EXPECT_EQ(match_address(c.addr, c.tok), c.match);
		if (c.log) {
			EXPECT_NE(log_text().find(c.log), std::string::npos);
		}
	}
	EXPECT_EQ(log_text().find("error matching address host.example.com"),
	    std::string::npos);
}

TEST_F(access_test, match_hostname_wildcards_and_forward_lookups)
{
	struct {
		const char *host, *addr, *tok;
		const struct access_opts *opts;
		bool match;
		const char *host_after;
		bool resolver_asked;
	} cases[] = {
	    {"files.example.com", "1.1.1.1", "*.example.com", &fwd_off, true,
		"files.example.com", false},
	    {"FILES.Example.COM", "1.1.1.1", "*.example.com", &fwd_off, true,
		"FILES.Example.COM", false},
	    {"example.com", "1.1.1.1", "*.example.com", &fwd_off, false,
		"example.com", false},
	    {"evil-example.com", "1.1.1.1", "*.example.com", &fwd_off, false,
		"evil-example.com", false},
	    {"files.example.com.evil.org", "1.1.1.1", "*.example.com",
		&fwd_off, false, "files.example.com.evil.org", false},
	    {"", "1.1.1.1", "*", &fwd_on, false, "", false},
	    // A listed name resolved forward; it names an undetermined client.
	    {"UNDETERMINED", "10.1.2.3", "trusted.example.com", &fwd_on, true,
		"trusted.example.com", true},
	    {"UNKNOWN", "10.1.2.4", "trusted.example.com", &fwd_on, true,
		"UNKNOWN", true},
	    {"UNDETERMINED", "10.1.2.5", "trusted.example.com", &fwd_on, false,
		"UNDETERMINED", true},
	    {"UNDETERMINED", "10.1.2.3", "trusted.example.com", &fwd_off, false,
		"UNDETERMINED", false},
	    // Addresses and patterns are never looked up.
	    {"UNDETERMINED", "10.1.2.3", "10.1.2.3", &fwd_on, false,
		"UNDETERMINED", false},
	    {"UNDETERMINED", "10.1.2.3", "trusted.*", &fwd_on, false,
		"UNDETERMINED", false},
	    {"UNDETERMINED", "10.1.2.3", "trusted.example.co?", &fwd_on, false,
		"UNDETERMINED", false},
	    {"UNDETERMINED", "10.1.2.3", "[t]rusted.example.com", &fwd_on,
		false, "UNDETERMINED", false},
	    {"UNDETERMINED", "::1", "::1", &fwd_on, false, "UNDETERMINED",
		false},
	    {"UNDETERMINED", "10.1.2.3", "trusted.example.com/8", &fwd_on,
		false, "UNDETERMINED", false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.host) + " against " + c.tok);
		asked.clear();
		std::string host = c.host;
		EXPECT_EQ(match_hostname(&host, c.addr, c.tok, c.opts),
		    c.match);
		EXPECT_EQ(host, c.host_after);
		EXPECT_EQ(!asked.empty(), c.resolver_asked);
	}
}

TEST_F(access_test, hosts_allowed_over_both_lists)
{
	struct {
		const char *allow, *deny, *addr, *host;
		bool allowed;
		const char *host_after;
	} cases[] = {
	    {"10.0.0.0/8", "*", "10.1.2.3", "UNKNOWN", true, "UNKNOWN"},
	    {"10.0.0.0/8", "*", "192.168.1.1", "UNKNOWN", false, "UNKNOWN"},
	    {"10.0.0.0/8", "*", "192.168.1.1", "UNDETERMINED", false,
		"UNDETERMINED"},
	    // Listed in both: allowed; the deny list still refuses others.
	    {"10.1.2.3", "10.0.0.0/8", "10.1.2.3", "UNKNOWN", true, "UNKNOWN"},
	    {"10.1.2.3", "10.0.0.0/8", "10.1.2.4", "UNKNOWN", false, "UNKNOWN"},
	    {"10.1.2.3", "10.0.0.0/8", "192.168.1.1", "UNKNOWN", true,
		"UNKNOWN"},
	    // Only an allow list: everyone else is refused.
	    {"10.0.0.0/8", "", "10.9.9.9", "UNKNOWN", true, "UNKNOWN"},
	    {"10.0.0.0/8", "", "192.168.1.1", "UNKNOWN", false, "UNKNOWN"},
	    // Only a deny list.
	    {"", "192.168.0.0/16", "192.168.1.1", "UNKNOWN", false, "UNKNOWN"},
	    {"", "192.168.0.0/16", "10.1.2.3", "UNKNOWN", true, "UNKNOWN"},
	    {"", "", "192.168.1.1", "UNKNOWN", true, "UNKNOWN"},
	    // Words split at spaces, commas and tabs; any case.
	    {"192.168.1.1,10.0.0.0/8\t::1", "*", "::1", "UNKNOWN", true,
		"UNKNOWN"},
	    {"192.168.1.1,10.0.0.0/8\t::1", "*", "10.2.2.2", "UNKNOWN", true,
		"UNKNOWN"},
	    {"192.168.1.1,10.0.0.0/8\t::1", "*", "::2", "UNKNOWN", false,
		"UNKNOWN"},
	    {"*.EXAMPLE.com", "*", "192.168.7.7", "Files.Example.Com", true,
		"Files.Example.Com"},
	    {"*.example.com", "*", "192.168.7.7", "files.example.org", false,
		"files.example.org"},
	    {"", "*.Example.COM", "192.168.7.7", "files.example.com", false,
		"files.example.com"},
	    // A mapped client meets IPv4 entries in both lists.
	    {"10.0.0.0/8", "*", "::ffff:10.1.2.3", "UNKNOWN", true, "UNKNOWN"},
	    {"", "10.0.0.0/8", "::ffff:10.1.2.3", "UNKNOWN", false, "UNKNOWN"},
	    // A bad entry is skipped, the next still counts.
	    {"10.0.0.0/33 10.0.0.0/8", "*", "10.1.2.3", "UNKNOWN", true,
		"UNKNOWN"},
	    {"", "10.0.0.0/33 10.0.0.0/99", "10.1.2.3", "UNKNOWN", true,
		"UNKNOWN"},
	    // A forward lookup names the client for the rest of the session.
	    {"Trusted.Example.Com", "*", "10.1.2.3", "UNDETERMINED", true,
		"trusted.example.com"},
	    {"trusted.example.com", "*", "10.9.9.9", "UNDETERMINED", false,
		"UNDETERMINED"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string("allow \"") + c.allow + "\" deny \""
		    + c.deny + "\" client " + c.addr + " " + c.host);
		std::string host = c.host;
		EXPECT_EQ(hosts_allowed(c.allow, c.deny, c.addr, &host,
		    &fwd_on), c.allowed);
		EXPECT_EQ(host, c.host_after);
	}
}

// allow_access reads the module's lists and its "forward lookup", with the
// system resolver (which knows localhost as 127.0.0.1 nearly everywhere).
TEST_F(access_test, allow_access_takes_the_module_parameters)
{
	if (!forward_lookup_ipv4("localhost", "127.0.0.1"))
		GTEST_SKIP() << "localhost does not resolve to 127.0.0.1 here";
	std::string conf = write("dulvod.conf",
	    "[open]\npath = /tmp\n"
	    "[lookup]\npath = /tmp\nhosts allow = localhost\n"
	    "[nolookup]\npath = /tmp\nhosts allow = localhost\n"
	    "forward lookup = no\n"
	    "[net]\npath = /tmp\nhosts allow = 10.0.0.0/8\nhosts deny = *\n");
	ASSERT_TRUE(lp_load(conf.c_str(), false));
	struct {
		const char *module, *addr;
		bool allowed;
		const char *host_after;
	} cases[] = {
	    {"open", "192.168.1.1", true, "UNDETERMINED"},
	    {"lookup", "127.0.0.1", true, "localhost"},
	    {"lookup", "127.0.0.2", false, "UNDETERMINED"},
	    {"nolookup", "127.0.0.1", false, "UNDETERMINED"},
	    {"net", "10.1.2.3", true, "UNDETERMINED"},
	    {"net", "192.168.1.1", false, "UNDETERMINED"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.module) + " from " + c.addr);
		int i = lp_number(c.module);
		ASSERT_GE(i, 0);
		std::string host = "UNDETERMINED";
		EXPECT_EQ(allow_access(c.addr, &host, i), c.allowed);
		EXPECT_EQ(host, c.host_after);
	}
}

// A listener on the IPv4-mapped loopback address sees an IPv4 client as
// ::ffff:127.0.0.1; client_sockaddr gives it back as plain IPv4 with its
// port.  A plain IPv6 peer stays IPv6.
TEST(client_sockaddr, maps_ipv4_peers_of_an_ipv6_listener)
{
	struct {
		const char *listen, *connect;
		int family;
	} cases[] = {
	    {"::ffff:127.0.0.1", "127.0.0.1", AF_INET},
	    {"::1", "::1", AF_INET6},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.listen);
		int lfd = socket(AF_INET6, SOCK_STREAM, 0);
		ASSERT_GE(lfd, 0);
		int off = 0;
		setsockopt(lfd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
		struct sockaddr_in6 la = {};
		la.sin6_family = AF_INET6;
		ASSERT_EQ(inet_pton(AF_INET6, c.listen, &la.sin6_addr), 1);
		if (bind(lfd, (struct sockaddr *)&la, sizeof la) != 0) {
			close(lfd);
			GTEST_SKIP() << "cannot bind " << c.listen;
		}
		socklen_t llen = sizeof la;
		ASSERT_EQ(getsockname(lfd, (struct sockaddr *)&la, &llen), 0);
		ASSERT_EQ(listen(lfd, 1), 0);

		struct sockaddr_storage to = {};
		socklen_t tolen;
		if (c.family == AF_INET) {
			auto *sin = (struct sockaddr_in *)&to;
			sin->sin_family = AF_INET;
			sin->sin_port = la.sin6_port;
			inet_pton(AF_INET, c.connect, &sin->sin_addr);
			tolen = sizeof *sin;
		} else {
			auto *sin6 = (struct sockaddr_in6 *)&to;
			sin6->sin6_family = AF_INET6;
			sin6->sin6_port = la.sin6_port;
			inet_pton(AF_INET6, c.connect, &sin6->sin6_addr);
			tolen = sizeof *sin6;
		}
		int cfd = socket(c.family, SOCK_STREAM, 0);
		ASSERT_GE(cfd, 0);
		ASSERT_EQ(connect(cfd, (struct sockaddr *)&to, tolen), 0);
		int afd = accept(lfd, nullptr, nullptr);
		ASSERT_GE(afd, 0);
		struct sockaddr_storage mine = {};
		socklen_t mlen = sizeof mine;
		ASSERT_EQ(getsockname(cfd, (struct sockaddr *)&mine, &mlen), 0);

		struct sockaddr_storage peer;
		socklen_t plen;
		client_sockaddr(afd, &peer, &plen);
		EXPECT_EQ(peer.ss_family, c.family);
		EXPECT_EQ(plen, mlen);
		EXPECT_EQ(memcmp(&peer, &mine, mlen), 0);
		close(afd);
		close(cfd);
		close(lfd);
	}
}
