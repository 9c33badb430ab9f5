// Fuzz target for the TCP side's outside input: a DULVO_PROXY value, a
// socket option text and a connect command (the first line of the input,
// each way), and a proxy's reply (the whole input) read through the real
// handshake over a socket pair.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

#include "daemon/socket.h"

static void
fuzz_texts(std::string_view text)
{
	struct proxy_setting spec = {};
	if (parse_proxy_setting(text, &spec) == proxy_setting_fault::ok) {
		if (spec.host.empty() || spec.port.empty()
		    || spec.port.size() > PROXY_PORT_MAX)
			abort();
		std::string req;
		if (proxy_request(spec.host, 873, &spec, &req)
		    && req.compare(0, 8, "CONNECT ") != 0)
			abort();
	}
	(void)proxy_status_ok(text);
	struct sockopt_word w;
	std::string_view rest = text;
	size_t words = 0;
	while (next_sockopt_word(&rest, &w)) {
		if (w.name.empty() && !w.has_value)
			abort();
		(void)find_socket_option(w.name);
		if (++words > text.size())
			abort(); // every word consumes input
	}
	bool used;
	std::string cmd = expand_connect_prog(text, "h", &used);
	if (!used && cmd.size() > text.size())
		abort();
	(void)host_is_shell_safe(text);
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 1 << 16)
		return 0;
	std::string_view all(reinterpret_cast<const char *>(data), size);
	fuzz_texts(all.substr(0, all.find('\n')));

	int sv[2];
	if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) < 0)
		abort();
	int big = 1 << 18;
	setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
	setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
	if (write(sv[1], data, size) != ssize_t(size))
		abort();
	shutdown(sv[1], SHUT_WR);
	int r = establish_proxy_connection(sv[0], "daemon", 873, nullptr);
	if (r != 0 && r != -1)
		abort();
	close(sv[0]);
	close(sv[1]);
	return 0;
}
