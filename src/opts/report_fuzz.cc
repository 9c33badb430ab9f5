// Any bytes as a name or a message: the report line is valid UTF-8 with
// no raw control character, and a JSON string whose quotes all pair up.
#include "opts/report.h"

#include <cstdint>
#include <cstdlib>

static void
must(bool cond)
{
	if (!cond)
		abort();
}

// Checks UTF-8 well-formedness loosely (lead and continuation shape),
// which is all a JSON reader needs to accept the line.
static void
check_line(const std::string &s)
{
	bool in_string = false;
	for (size_t i = 0; i < s.size(); i++) {
		unsigned char c = (unsigned char)s[i];
		must(c >= 0x20 || (c == '\n' && i + 1 == s.size()));
		if (c >= 0x80) {
			size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
			must(c >= 0xC2 && c <= 0xF4 && i + n <= s.size());
			for (size_t k = 1; k < n; k++)
				must(((unsigned char)s[i + k] & 0xC0) == 0x80);
			i += n - 1;
		} else if (c == '\\') {
			must(in_string && i + 1 < s.size());
			i++;
		} else if (c == '"') {
			in_string = !in_string;
		}
	}
	must(!in_string);
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string_view in(reinterpret_cast<const char *>(data), size);
	std::string out;
	json_put_string(out, in);
	check_line(out);
	must(out.size() >= 2 && out.front() == '"' && out.back() == '"');
	if (report_message_line(out, LOG_ERROR, in))
		check_line(out);
	report_deletion_line(out, in, 0100644);
	check_line(out);
	return 0;
}
