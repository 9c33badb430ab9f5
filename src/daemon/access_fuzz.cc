// Fuzz target for the host-list matchers: any list text, client address
// and host name must be decided without crashing, the decision must follow
// from the two lists' matches, and a host name may change only from
// "UNDETERMINED" to a listed word.
//
// Input: address "\n" host name "\n" allow list "\n" deny list (missing
// parts are empty).  Listed names are "resolved" by a stand-in that knows
// every name of the form "h<digit>.test" as 10.0.0.<digit>.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "daemon/access.h"

static bool
fake_name_has_addr(const char *name, const char *addr)
{
	if (strlen(name) != 7 || name[0] != 'h' || strcmp(name + 2, ".test"))
		return false;
	char want[16] = "10.0.0.";
	want[7] = name[1];
	return strcmp(addr, want) == 0;
}

// The next "\n"-ended part of text from *at ("" past the end).
static std::string
next_part(const std::string &text, size_t *at)
{
	if (*at >= text.size())
		return "";
	size_t end = text.find('\n', *at);
	if (end == std::string::npos)
		end = text.size();
	std::string part = text.substr(*at, end - *at);
	*at = end + 1;
	return part;
}

static void
check_host_change(const std::string &before, const std::string &after,
    const std::string &lists)
{
	if (after == before)
		return;
	if (before != "UNDETERMINED" || after.empty())
		abort();
	for (char c : after) {
		if (c >= 'A' && c <= 'Z')
			abort();
	}
	std::string lower = lists;
	for (char &c : lower)
		c = (char)tolower((unsigned char)c);
	if (lower.find(after) == std::string::npos)
		abort();
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string text(reinterpret_cast<const char *>(data), size);
	text = text.substr(0, strlen(text.c_str()));
	size_t at = 0;
	std::string addr = next_part(text, &at), host = next_part(text, &at);
	std::string allow = next_part(text, &at), deny = next_part(text, &at);
	const struct access_opts opts = {true, fake_name_has_addr};

	std::string h1 = host, h2 = host, h3 = host;
	bool in_allow = access_match(allow.c_str(), addr.c_str(), &h1, &opts);
	bool in_deny = access_match(deny.c_str(), addr.c_str(), &h2, &opts);
	bool allowed = hosts_allowed(allow.c_str(), deny.c_str(), addr.c_str(),
	    &h3, &opts);
	check_host_change(host, h1, allow);
	check_host_change(host, h2, deny);
	check_host_change(host, h3, allow + " " + deny);

	// The decision follows from the two matches (the deny list is
	// consulted only when the allow list, which alone may rename the
	// client, did not match).
	bool want;
	if (!allow.empty() && in_allow)
		want = true;
	else if (!allow.empty() && deny.empty())
		want = false;
	else
		want = deny.empty() || !in_deny;
	if (allowed != want)
		abort();

	// Each word alone, as an address entry.
	(void)match_address(addr.c_str(), allow.c_str());
	std::string h4 = host;
	(void)match_hostname(&h4, addr.c_str(), deny.c_str(), &opts);
	return 0;
}
