// Fuzz target for the daemon's configuration reader: any file text must
// load or be rejected without crashing, and a loaded file's values must
// read back through the accessors.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "daemon/config.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static std::string path;
	if (path.empty()) {
		char tmpl[] = "/tmp/dulvo-config-fuzz-XXXXXX";
		int fd = mkstemp(tmpl);
		if (fd < 0)
			abort();
		close(fd);
		path = tmpl;
	}
	FILE *fp = fopen(path.c_str(), "w");
	if (!fp)
		abort();
	fwrite(data, 1, size, fp);
	fclose(fp);

	for (bool globals_only : {true, false}) {
		bool ok = lp_load(path.c_str(), globals_only);
		if (!ok && lp_num_modules() != 0)
			abort(); // a rejected file leaves nothing behind
		if (globals_only && lp_num_modules() != 0)
			abort();
		(void)lp_motd_file().size();
		for (int i = -1; i < lp_num_modules(); i++) {
			if (i >= 0 && lp_number(lp_name(i).c_str()) < i)
				abort(); // the last module of a name is found
			(void)lp_path(i).size();
			(void)lp_comment(i).size();
			(void)lp_read_only(i);
		}
	}
	return 0;
}
