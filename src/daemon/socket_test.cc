/*
 * Checks the pure text functions of the TCP side against tables of cases, then applies option
 * texts to real sockets and tells sockets from pipes. No connection is made; descriptors come from
 * socket, socketpair and pipe. Table loops put the input in SCOPED_TRACE, so a failure names its
 * case. Errors raised while options are applied travel through log_terminal_hook into one string
 * shared at file level, which is therefore cleared before each case, and the hook is taken out
 * again at the end.
 */
#include "daemon/socket.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include "opts/log.h"

TEST(proxy_setting, splits_or_names_the_fault)
{
	// The colons are read from both ends: in "joe:se:cret@proxy:3128" the first one ends the user,
	// while in "::1:8080" the last one starts the port, which leaves "::1" as the host.
	struct {
		const char *spec;
		proxy_setting_fault fault;
		const char *user, *pass, *host, *port;
	} cases[] = {
	    {"proxy:3128", proxy_setting_fault::ok, "", "", "proxy", "3128"},
	    {"joe:se:cret@proxy:3128", proxy_setting_fault::ok, "joe", "se:cret",
		"proxy", "3128"},
	    // The last "@" splits, so a password may hold one.
	    {"joe:a@b@proxy:1", proxy_setting_fault::ok, "joe", "a@b", "proxy",
		"1"},
	    {"::1:8080", proxy_setting_fault::ok, "", "", "::1", "8080"},
	    {":@h:1", proxy_setting_fault::ok, "", "", "h", "1"},
	    {"proxy", proxy_setting_fault::host_port, "", "", "", ""},
	    {"joe@proxy:3128", proxy_setting_fault::user_pass, "", "", "", ""},
	    {"joe:x@proxy", proxy_setting_fault::host_port, "", "", "", ""},
	    {"proxy:", proxy_setting_fault::host_port, "", "", "", ""},
	    {":3128", proxy_setting_fault::host_port, "", "", "", ""},
	    {"proxy:123456789", proxy_setting_fault::ok, "", "", "proxy",
		"123456789"},
	    {"proxy:1234567890", proxy_setting_fault::host_port, "", "", "", ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.spec);
		struct proxy_setting p = {};
		ASSERT_EQ(parse_proxy_setting(c.spec, &p), c.fault);
		if (c.fault != proxy_setting_fault::ok) {
			// p starts out zeroed, so a host that is still empty shows that a fault left the
			// output alone.
			EXPECT_TRUE(p.host.empty());
			continue;
		}
		// For ":@h:1" both user and password are empty although credentials were given, so only
		// has_auth can tell that case from a plain "h:1".
		EXPECT_EQ(p.has_auth, strchr(c.spec, '@') != nullptr);
		EXPECT_EQ(p.user, c.user);
		EXPECT_EQ(p.pass, c.pass);
		EXPECT_EQ(p.host, c.host);
		EXPECT_EQ(p.port, c.port);
	}
}

TEST(proxy_status, accepts_only_a_2xx_http_status)
{
	struct {
		const char *line;
		bool ok;
	} cases[] = {
	    {"HTTP/1.0 200 Connection established", true},
	    {"HTTP/1.1 204", true},
	    {"HTTP/2 200", true},
	    {"HTTP/1.1    299 odd", true},
	    {"HTTP/1.1 407 Proxy Authentication Required", false},
	    {"HTTP/1.1 403 Forbidden", false},
	    {"HTTP/1.1", false},
	    {"HTTP/1.1 ", false},
	    {"http/1.1 200", false},
	    {"HTTP/1.x 200", false},
	    {"SSH-2.0-x 200", false},
	    {"", false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		EXPECT_EQ(proxy_status_ok(c.line), c.ok);
	}
}

TEST(proxy_request, exact_bytes_with_and_without_credentials)
{
	std::string req;
	ASSERT_TRUE(proxy_request("daemon.example", 873, nullptr, &req));
	EXPECT_EQ(req, "CONNECT daemon.example:873 HTTP/1.0\r\n\r\n");

	struct proxy_setting spec = {};
	ASSERT_EQ(parse_proxy_setting("Aladdin:open sesame@p:1", &spec),
	    proxy_setting_fault::ok);
	ASSERT_TRUE(proxy_request("h", 8730, &spec, &req));
	EXPECT_EQ(req, "CONNECT h:8730 HTTP/1.0\r\nProxy-Authorization: Basic "
	    "QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n");

	// 765 bytes encode to exactly 1020 characters; one more is too long.
	std::string user(763, 'u'), pass = "p";
	// spec holds views into these strings, so both must outlive the calls. The encoded text is
	// user, colon and password: 763 + 1 + 1 = 765 bytes, and 765 / 3 * 4 = 1020.
	spec.user = user;
	spec.pass = pass;
	EXPECT_TRUE(proxy_request("h", 1, &spec, &req));
	user += 'u';
	// Growing user may move its storage and does not lengthen the old view, so the view is taken
	// again.
	spec.user = user;
	EXPECT_FALSE(proxy_request("h", 1, &spec, &req));
	// req still held the request from the successful call, so this shows that a refusal clears it.
	EXPECT_TRUE(req.empty());
}

TEST(connect_prog, substitutes_host_and_percent)
{
	// Pairs are consumed from the left. "%%%H" is "%%" followed by "%H" and gives "%host.x", while
	// "%%H" is "%%" followed by a plain "H" and counts as no use of the host.
	struct {
		const char *prog;
		const char *out;
		bool used;
	} cases[] = {
	    {"ssh %H nc %H 873", "ssh host.x nc host.x 873", true},
	    {"echo 100%%", "echo 100%", false},
	    {"%%H is literal", "%H is literal", false},
	    {"keep %x and %", "keep %x and %", false},
	    {"%%%H", "%host.x", true},
	    {"", "", false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.prog);
		// Starts at the opposite of the expected answer, so a call that stored nothing would fail.
		bool used = !c.used;
		EXPECT_EQ(expand_connect_prog(c.prog, "host.x", &used), c.out);
		EXPECT_EQ(used, c.used);
	}
}

TEST(connect_prog, host_with_shell_syntax_is_unsafe)
{
	for (const char *host : {"h.example", "user@h-1_2", "[::1]", "fe80::1",
	    "127.0.0.1"})
		EXPECT_TRUE(host_is_shell_safe(host)) << host;
	for (const char *host : {"", "a;b", "a b", "$(x)", "a`b`", "a|b", "a&b",
	    "a>b", "a'b", "a\"b", "a\\b", "a\nb", "~x", "a*"})
		EXPECT_FALSE(host_is_shell_safe(host)) << host;
}

TEST(sockopt_words, split_at_spaces_tabs_and_commas)
{
	// The doubled comma and the blanks at both ends must not yield empty words, and "X=abc" must
	// come out as 0 with has_value set, unlike a bare name, which counts as 1.
	std::string_view text = " SO_SNDBUF=65536,\tTCP_NODELAY,,X=abc Y=-2 ";
	struct sockopt_word w;
	std::vector<std::string> seen;
	while (next_sockopt_word(&text, &w)) {
		seen.push_back(std::string(w.name) + "|" + std::to_string(w.value)
		    + (w.has_value ? "=" : ""));
	}
	EXPECT_EQ(seen, (std::vector<std::string>{"SO_SNDBUF|65536=",
	    "TCP_NODELAY|1", "X|0=", "Y|-2="}));
	EXPECT_TRUE(text.empty());
}

TEST(sockopt_table, names_levels_and_kinds)
{
	const struct sockopt_row *r = find_socket_option("TCP_NODELAY");
	ASSERT_NE(r, nullptr);
	EXPECT_EQ(r->level, IPPROTO_TCP);
	EXPECT_EQ(r->kind, sockopt_kind::flag);
	r = find_socket_option("SO_RCVBUF");
	ASSERT_NE(r, nullptr);
	EXPECT_EQ(r->level, SOL_SOCKET);
	EXPECT_EQ(r->kind, sockopt_kind::integer);
	// Names match in full and with case, so neither a lower-case spelling nor a longer name finds
	// the row.
	EXPECT_EQ(find_socket_option("so_rcvbuf"), nullptr);
	EXPECT_EQ(find_socket_option("SO_RCVBUFX"), nullptr);
}

// Errors reported while applying options, collected.
static std::string reported;

// Appends, so that several reports within one case are all kept for the comparison.
static void
collect_error(enum logcode, const char *buf, size_t len)
{
	reported.append(buf, len);
}

static int
int_option(int fd, int level, int option)
{
	// EXPECT_EQ does not stop the test, so after a failed getsockopt the caller gets this -1.
	int v = -1;
	socklen_t len = sizeof v;
	EXPECT_EQ(getsockopt(fd, level, option, &v, &len), 0);
	return v;
}

TEST(set_socket_options, sets_known_options_and_reports_the_rest)
{
	struct {
		const char *text;
		int sndbuf_min;     // SO_SNDBUF at least (the kernel doubles it)
		bool nodelay;
		int rcvtimeo;       // seconds
		const char *report; // "" for none
	} cases[] = {
	    {"SO_SNDBUF=65536,TCP_NODELAY", 65536, true, 0, ""},
	    {"NOSUCH SO_SNDBUF=65536 TCP_NODELAY", 65536, true, 0,
		"Unknown socket option NOSUCH\n"},
	    {"TCP_NODELAY=0,SO_RCVTIMEO=7", 0, false, 7, ""},
	    {"", 0, false, 0, ""},
	};
	log_terminal_hook = collect_error;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		reported.clear();
		int fd = socket(AF_INET, SOCK_STREAM, 0);
		ASSERT_GE(fd, 0);
		// The default buffer size differs between systems, so cases that leave SO_SNDBUF alone are
		// compared with the value read here, not with a constant.
		int before = int_option(fd, SOL_SOCKET, SO_SNDBUF);
		set_socket_options(fd, c.text);
		int sndbuf = int_option(fd, SOL_SOCKET, SO_SNDBUF);
		if (c.sndbuf_min)
			EXPECT_GE(sndbuf, c.sndbuf_min);
		else
			EXPECT_EQ(sndbuf, before);
		// Only zero or nonzero matters, since a system may report a set flag as a value other than
		// 1.
		EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_NODELAY) != 0,
		    c.nodelay);
		struct timeval tv = {};
		socklen_t len = sizeof tv;
		ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
		EXPECT_EQ(tv.tv_sec, c.rcvtimeo);
		EXPECT_NE(reported.find(c.report), std::string::npos) << reported;
		// Searching for an empty text succeeds in any string, so the check above proves nothing
		// for cases without a report; these need the exact comparison.
		if (!*c.report) {
			EXPECT_EQ(reported, "");
		}
		close(fd);
	}
	log_terminal_hook = nullptr;
}

TEST(is_a_socket, tells_sockets_from_pipes)
{
	int sv[2], pv[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
	ASSERT_EQ(pipe(pv), 0);
	EXPECT_TRUE(is_a_socket(sv[0]));
	EXPECT_FALSE(is_a_socket(pv[0]));
	EXPECT_FALSE(is_a_socket(-1));
	for (int fd : {sv[0], sv[1], pv[0], pv[1]})
		close(fd);
}
