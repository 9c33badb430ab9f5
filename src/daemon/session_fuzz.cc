// Fuzz target for what a daemon reads from a client before the transfer:
// the greeting line, and the path arguments a module expands (which must
// stay relative and free of ".." however they are written).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "daemon/session.h"
#include "lib/base.h"
#include "lib/glob.h"
#include "opts/options.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string text(reinterpret_cast<const char *>(data), size);
	text = text.substr(0, strlen(text.c_str()));

	int protocol, sub;
	if (parse_greeting(text.c_str(), &protocol, &sub)) {
		if (protocol < 0 || sub < -1)
			abort();
		int agreed = agree_protocol(31, protocol, sub);
		if (agreed > 31 || agreed < -1)
			abort();
	}

	// The module's paths, jailed as a daemon without chroot jails them;
	// the module directory is one that surely has no such names.
	static char root[] = "/nonexistent-fuzz-module";
	module_dir = root;
	module_dirlen = sizeof root - 1;
	sanitize_paths = 1;
	size_t argc = 0, maxargs = 8;
	char **argv = static_cast<char **>(calloc(maxargs, sizeof *argv));
	if (!argv)
		return 0;
	glob_expand_module("mod", text.c_str(), &argv, &argc, &maxargs);
	for (size_t i = 0; i < argc; i++) {
		const char *a = argv[i];
		if (*a == '/')
			abort();
		for (const char *p = a; *p; p = strchr(p, '/') ? strchr(p, '/') + 1
		    : p + strlen(p)) {
			if (p[0] == '.' && p[1] == '.' && (!p[2] || p[2] == '/'))
				abort();
		}
		free(argv[i]);
	}
	free(argv);
	glob_expand(nullptr, nullptr, nullptr, nullptr);
	sanitize_paths = 0;
	module_dir = nullptr;
	module_dirlen = 0;
	return 0;
}
