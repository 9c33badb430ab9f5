// The text of the TCP side: the proxy setting, request and status
// line, the socket option table and its words, and the connect command.
#include "daemon/socket.h"

#include <charconv>
#include <cstdint>
#include <iterator>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "daemon/authenticate.h"

// Works on a local copy and stores it only after the last check, so a fault leaves *out untouched.
// The parts are views into the caller's text, which must live as long as they are used.
proxy_setting_fault
parse_proxy_setting(std::string_view spec, struct proxy_setting *out)
{
	struct proxy_setting p = {};
	size_t at = spec.rfind('@');
	if (at != std::string_view::npos) {
		std::string_view auth = spec.substr(0, at);
		// The first colon ends the user, so a password may contain colons but a user name may not:
		// "joe:se:cret" gives "joe" and "se:cret".
		size_t colon = auth.find(':');
		if (colon == std::string_view::npos)
			return proxy_setting_fault::user_pass;
		p.user = auth.substr(0, colon);
		p.pass = auth.substr(colon + 1);
		p.has_auth = true;
		spec.remove_prefix(at + 1);
	}
	size_t colon = spec.rfind(':');
	if (colon == std::string_view::npos)
		return proxy_setting_fault::host_port;
	p.host = spec.substr(0, colon);
	p.port = spec.substr(colon + 1);
	if (p.host.empty() || p.port.empty() || p.port.size() > PROXY_PORT_MAX)
		return proxy_setting_fault::host_port;
	*out = p;
	return proxy_setting_fault::ok;
}

// For "HTTP/1.1 200" the first loop stops at index 8, the second at 9, and the "2" there decides.
// In "HTTP/1.x 200" the first loop stops at the "x", no space follows, and the "x" fails the last
// test.
bool
proxy_status_ok(std::string_view line)
{
	constexpr std::string_view http = "HTTP/";
	if (line.substr(0, http.size()) != http)
		return false;
	size_t i = http.size();
	while (i < line.size() && ((line[i] >= '0' && line[i] <= '9')
	    || line[i] == '.'))
		i++;
	while (i < line.size() && line[i] == ' ')
		i++;
	// The bound is tested first because a line may end right after the version or its spaces.
	return i < line.size() && line[i] == '2';
}

bool
proxy_request(std::string_view host, int port, const struct proxy_setting *spec,
    std::string *out)
{
	out->clear();
	std::string auth;
	if (spec && spec->has_auth) {
		std::string plain;
		plain.append(spec->user).append(":").append(spec->pass);
		// Padded Base64 is 4 characters per 3 bytes, rounded up.
		if ((plain.size() + 2) / 3 * 4 > PROXY_AUTH_B64_MAX)
			return false;
		// The length check has to come before the encoding, since this buffer is fixed. 765 bytes
		// need 255 * 4 = 1020 characters and fit; 766 need 1024 and were refused. The extra byte
		// is for the terminating zero that the append below relies on.
		char b64[PROXY_AUTH_B64_MAX + 1];
		base64_encode(reinterpret_cast<const uint8_t *>(plain.data()),
		    plain.size(), b64, true);
		// Begins with a line end and carries none at its tail, so the same closing "\r\n\r\n" fits
		// with or without credentials.
		auth = "\r\nProxy-Authorization: Basic ";
		auth += b64;
	}
	out->append("CONNECT ").append(host).append(":");
	out->append(std::to_string(port)).append(" HTTP/1.0");
	out->append(auth).append("\r\n\r\n");
	return true;
}

std::string
expand_connect_prog(std::string_view prog, std::string_view host,
    bool *host_used)
{
	std::string out;
	*host_used = false;
	// One pass from the left; the inserted host is not scanned again, so a "%" inside it stays as
	// it is.
	for (size_t i = 0; i < prog.size(); i++) {
		if (prog[i] == '%' && i + 1 < prog.size()) {
			if (prog[i + 1] == 'H') {
				out.append(host);
				*host_used = true;
				i++;
				continue;
			}
			if (prog[i + 1] == '%') {
				out += '%';
				i++;
				continue;
			}
		}
		out += prog[i];
	}
	return out;
}

bool
host_is_shell_safe(std::string_view host)
{
	if (host.empty())
		return false;
	// Compares against plain ASCII ranges, so the locale has no influence on which letters pass.
	for (char c : host) {
		bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')
		    || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_'
		    || c == ':' || c == '[' || c == ']' || c == '@';
		if (!ok)
			return false;
	}
	return true;
}

// ---- socket options -------------------------------------------------------

static constexpr sockopt_kind FLAG = sockopt_kind::flag;
static constexpr sockopt_kind INT = sockopt_kind::integer;

// No row here is always_on, so the fixed column is 0 throughout. The last column is true for the
// two timeouts, which setsockopt expects as a struct timeval.
static constexpr sockopt_row socket_options_table[] = {
	{"SO_KEEPALIVE", SOL_SOCKET, SO_KEEPALIVE, FLAG, 0, false},
	{"SO_REUSEADDR", SOL_SOCKET, SO_REUSEADDR, FLAG, 0, false},
	{"SO_BROADCAST", SOL_SOCKET, SO_BROADCAST, FLAG, 0, false},
	{"TCP_NODELAY", IPPROTO_TCP, TCP_NODELAY, FLAG, 0, false},
	{"SO_SNDBUF", SOL_SOCKET, SO_SNDBUF, INT, 0, false},
	{"SO_RCVBUF", SOL_SOCKET, SO_RCVBUF, INT, 0, false},
	{"SO_SNDLOWAT", SOL_SOCKET, SO_SNDLOWAT, INT, 0, false},
	{"SO_RCVLOWAT", SOL_SOCKET, SO_RCVLOWAT, INT, 0, false},
	{"SO_SNDTIMEO", SOL_SOCKET, SO_SNDTIMEO, INT, 0, true},
	{"SO_RCVTIMEO", SOL_SOCKET, SO_RCVTIMEO, INT, 0, true},
};
static_assert(std::size(socket_options_table) == 10);

const struct sockopt_row *
find_socket_option(std::string_view name)
{
	for (const sockopt_row &row : socket_options_table) {
		if (name == row.name)
			return &row;
	}
	return nullptr;
}

static bool
is_sockopt_separator(char c)
{
	return c == ' ' || c == '\t' || c == ',';
}

bool
next_sockopt_word(std::string_view *text, struct sockopt_word *word)
{
	size_t start = 0;
	while (start < text->size() && is_sockopt_separator((*text)[start]))
		start++;
	size_t end = start;
	while (end < text->size() && !is_sockopt_separator((*text)[end]))
		end++;
	// Only separators were left. Emptying the text makes further calls return false too.
	if (start == end) {
		*text = {};
		return false;
	}
	std::string_view w = text->substr(start, end - start);
	// The separator after the word stays in the text and is skipped by the next call. The word
	// itself remains valid, being a view of the characters and not of *text.
	text->remove_prefix(end);
	*word = {w, 1, false};
	size_t eq = w.find('=');
	if (eq == std::string_view::npos)
		return true;
	word->name = w.substr(0, eq);
	word->has_value = true;
	// A value that is no number counts as 0, as a C library's atoi would.
	int v = 0;
	// Parsing stops at the first character that is no digit, so "12k" gives 12. An empty or
	// out-of-range number is an error and gives 0.
	std::string_view num = w.substr(eq + 1);
	if (std::from_chars(num.data(), num.data() + num.size(), v).ec
	    != std::errc())
		v = 0;
	word->value = v;
	return true;
}
