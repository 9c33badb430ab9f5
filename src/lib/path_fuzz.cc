// Peer-supplied names through the cleaner and the jail: no crash, no
// overflow, and a jailed name never climbs out of its root.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lib/path.h"
#include "lib/base.h"


// Looks for ".." only where a component starts and only when a slash or the NUL follows, so "a.."
// and "..b" pass.
static bool
has_dot_dot(const char *s)
{
	for (const char *p = s; *p;) {
		if (p[0] == '.' && p[1] == '.' && (p[2] == '/' || !p[2]))
			return true;
		const char *slash = strchr(p, '/');
		if (!slash)
			break;
		p = slash + 1;
	}
	return false;
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	char in[MAXPATHLEN], buf[MAXPATHLEN];
	if (size >= sizeof in)
		size = sizeof in - 1;
	memcpy(in, data, size);
	in[size] = '\0';

	char *r = sanitize_path(buf, in, "/mod", 0, 0);
	if (r) {
		// A leading slash in the input must turn into the root prefix, while a relative name must
		// stay relative.
		if (in[0] == '/' ? strncmp(r, "/mod/", 5) != 0 : r[0] == '/')
			abort();
		if (has_dot_dot(r))
			abort();
	}
	memcpy(buf, in, size + 1);
	sanitize_path(buf, buf, nullptr, 0, 0);
	if (buf[0] == '/' || has_dot_dot(buf))
		abort();

	// Runs through each combination of the five CFN_ flag bits.
	for (int flags = 0; flags < 32; flags++) {
		memcpy(buf, in, size + 1);
		int len = clean_fname(buf, flags);
		if (len >= 0 && static_cast<size_t>(len) != strlen(buf))
			abort();
		// Cleaning may only shorten a name, except that the empty one grows to ".".
		if (len > static_cast<int>(size) && !(size == 0 && len == 1))
			abort();
	}
	return 0;
}
