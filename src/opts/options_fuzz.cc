// Fuzz target for the option texts a daemon takes from its clients: size
// arguments and --chmod rules.  Neither may crash, read past the text or
// leak, whatever the bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "opts/chmod.h"
#include "opts/cmdline.h"
#include "opts/options.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	char *text = static_cast<char *>(malloc(size + 1));
	if (!text)
		return 0;
	memcpy(text, data, size);
	text[size] = '\0';

	char *arg = strdup(text);
	if (arg) {
		int64_t n = parse_size_arg(&arg, 'b');
		if (n < -1)
			abort(); // failure is exactly -1
		free(arg);
	}

	struct chmod_mode *list = nullptr;
	if (parse_chmod(text, &list)) {
		mode_t m = tweak_mode(0100644, list);
		if ((m & ~mode_t(07777)) != 0100000)
			abort(); // the file type never changes
	} else if (list)
		abort(); // a failed parse adds nothing
	free_chmod_mode(list);
	free(text);
	return 0;
}
