// The lines of the run report: JSON text built from plain records.
#include "opts/report.h"

#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "lib/base.h"

// The length of the valid UTF-8 sequence at the front of s, or 0 when
// its first byte does not start one (a stray continuation byte, an
// overlong form, a surrogate, a value past U+10FFFF or a cut sequence).
static size_t
utf8_seq_len(std::string_view s)
{
	auto b = [&](size_t i) { return (unsigned char)s[i]; };
	unsigned char c = b(0);
	size_t n;
	unsigned char lo = 0x80, hi = 0xBF; // range of the second byte
	if (c < 0x80)
		return 1;
	if (c >= 0xC2 && c <= 0xDF)
		n = 2;
	else if (c >= 0xE0 && c <= 0xEF)
		n = 3;
	else if (c >= 0xF0 && c <= 0xF4)
		n = 4;
	else
		return 0;
	if (c == 0xE0)
		lo = 0xA0;
	else if (c == 0xED)
		hi = 0x9F;
	else if (c == 0xF0)
		lo = 0x90;
	else if (c == 0xF4)
		hi = 0x8F;
	if (s.size() < n || b(1) < lo || b(1) > hi)
		return 0;
	for (size_t i = 2; i < n; i++) {
		if (b(i) < 0x80 || b(i) > 0xBF)
			return 0;
	}
	return n;
}

// Whether s starts with a backslash, '#' and three digits: the shape of
// an escape, which a literal backslash must not be mistaken for.
static bool
looks_like_escape(std::string_view s)
{
	auto digit = [](char c) { return c >= '0' && c <= '9'; };
	return s.size() >= 5 && s[0] == '\\' && s[1] == '#' && digit(s[2])
	    && digit(s[3]) && digit(s[4]);
}

static void
put_byte_escape(std::string &out, unsigned char c)
{
	char buf[8];
	snprintf(buf, sizeof buf, "\\\\#%03o", c);
	out += buf;
}

void
json_put_string(std::string &out, std::string_view s)
{
	out += '"';
	while (!s.empty()) {
		unsigned char c = (unsigned char)s[0];
		size_t n = utf8_seq_len(s);
		if (n == 0 || looks_like_escape(s)) {
			put_byte_escape(out, c);
			n = 1;
		} else if (c == '"' || c == '\\') {
			out += '\\';
			out += (char)c;
		} else if (c == '\n') {
			out += "\\n";
		} else if (c == '\t') {
			out += "\\t";
		} else if (c == '\r') {
			out += "\\r";
		} else if (c < 0x20 || c == 0x7F) {
			char buf[8];
			snprintf(buf, sizeof buf, "\\u%04x", c);
			out += buf;
		} else {
			out.append(s.data(), n);
		}
		s.remove_prefix(n);
	}
	out += '"';
}

// ---- fields ----------------------------------------------------------------

static void
put_key(std::string &out, const char *key)
{
	out += out.back() == '{' ? "\"" : ",\"";
	out += key;
	out += "\":";
}

static void
put_str(std::string &out, const char *key, std::string_view value)
{
	put_key(out, key);
	json_put_string(out, value);
}

static void
put_null(std::string &out, const char *key)
{
	put_key(out, key);
	out += "null";
}

static void
put_int(std::string &out, const char *key, int64_t value)
{
	char buf[24];
	snprintf(buf, sizeof buf, "%" PRId64, value);
	put_key(out, key);
	out += buf;
}

// A real number with the given decimals; never "nan" or "inf", which
// JSON has no words for.
static void
put_real(std::string &out, const char *key, double value, int decimals)
{
	char buf[64];
	if (!(value > -1e300 && value < 1e300))
		value = 0;
	snprintf(buf, sizeof buf, "%.*f", decimals, value);
	put_key(out, key);
	out += buf;
}

static void
put_bool(std::string &out, const char *key, bool value)
{
	put_key(out, key);
	out += value ? "true" : "false";
}

static const char *
kind_name(unsigned int mode)
{
	if (S_ISREG(mode))
		return "file";
	if (S_ISDIR(mode))
		return "dir";
	if (S_ISLNK(mode))
		return "symlink";
	if (S_ISCHR(mode) || S_ISBLK(mode))
		return "device";
	return "special";
}

static void
line_start(std::string &out, const char *type)
{
	out.assign("{");
	put_str(out, "type", type);
}

static void
line_end(std::string &out)
{
	out += "}\n";
}

// ---- lines -----------------------------------------------------------------

void
report_item_line(std::string &out, const struct report_item_rec &r)
{
	line_start(out, "item");
	put_str(out, "name", r.name);
	put_str(out, "kind", kind_name(r.mode));
	put_str(out, "itemize", r.itemize);
	put_int(out, "size", r.size);
	put_int(out, "sent", r.sent);
	put_int(out, "received", r.received);
	if (r.link)
		put_str(out, "link", r.link);
	else
		put_null(out, "link");
	line_end(out);
}

void
report_deletion_line(std::string &out, std::string_view name,
    unsigned int mode)
{
	line_start(out, "deletion");
	put_str(out, "name", name);
	put_str(out, "kind", kind_name(mode));
	line_end(out);
}

// The system error number at the end of an rsyserr text, ": ... (N)",
// or -1; *end is where the ": " of that suffix starts.
static int
trailing_errno(std::string_view text, size_t *end)
{
	*end = text.size();
	size_t open = text.rfind(" (");
	if (text.empty() || text.back() != ')'
	    || open == std::string_view::npos)
		return -1;
	std::string_view digits = text.substr(open + 2, text.size() - open - 3);
	int num = -1;
	auto [ptr, ec] = std::from_chars(digits.data(),
	    digits.data() + digits.size(), num);
	if (ec != std::errc() || ptr != digits.data() + digits.size()
	    || digits.empty() || digits[0] == '-')
		return -1;
	size_t colon = text.rfind(": ", open);
	if (colon == std::string_view::npos)
		return -1;
	*end = colon;
	return num;
}

bool
report_message_line(std::string &out, enum logcode code,
    std::string_view text)
{
	const char *type;
	switch (code) {
	case LOG_ERROR_XFER:
	case LOG_ERROR:
	case LOG_ERROR_SOCKET:
	case LOG_ERROR_UTF8:
		type = "error";
		break;
	case LOG_WARNING:
		type = "warning";
		break;
	default:
		return false;
	}
	while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
		text.remove_suffix(1);

	size_t head_end;
	int err = trailing_errno(text, &head_end);
	// The quoted name of full_fname: from the first quote to the last
	// one before the system error text, so a name may hold quotes.
	std::string_view head = text.substr(0, head_end);
	size_t q1 = head.find('"'), q2 = head.rfind('"');

	line_start(out, type);
	if (err >= 0)
		put_int(out, "code", err);
	else
		put_null(out, "code");
	put_str(out, "message", text);
	if (q1 != std::string_view::npos && q2 > q1)
		put_str(out, "file", head.substr(q1 + 1, q2 - q1 - 1));
	else
		put_null(out, "file");
	line_end(out);
	return true;
}

static void
put_stats(std::string &out, const struct stats &st)
{
	struct {
		const char *key;
		int64_t value;
	} fields[] = {
	    {"num_files", st.num_files},
	    {"num_dirs", st.num_dirs},
	    {"num_symlinks", st.num_symlinks},
	    {"num_devices", st.num_devices},
	    {"num_specials", st.num_specials},
	    {"created_files", st.created_files},
	    {"created_dirs", st.created_dirs},
	    {"created_symlinks", st.created_symlinks},
	    {"created_devices", st.created_devices},
	    {"created_specials", st.created_specials},
	    {"deleted_files", st.deleted_files},
	    {"deleted_dirs", st.deleted_dirs},
	    {"deleted_symlinks", st.deleted_symlinks},
	    {"deleted_devices", st.deleted_devices},
	    {"deleted_specials", st.deleted_specials},
	    {"xferred_files", st.xferred_files},
	    {"total_size", st.total_size},
	    {"total_transferred_size", st.total_transferred_size},
	    {"literal_data", st.literal_data},
	    {"matched_data", st.matched_data},
	    {"flist_size", st.flist_size},
	    {"flist_buildtime", st.flist_buildtime},
	    {"flist_xfertime", st.flist_xfertime},
	    {"total_written", st.total_written},
	    {"total_read", st.total_read},
	};
	out += '{';
	for (const auto &f : fields)
		put_int(out, f.key, f.value);
}

void
report_end_line(std::string &out, const struct report_end_rec &r)
{
	line_start(out, "end");
	put_int(out, "exit_code", r.exit_code);
	put_str(out, "exit_text", r.exit_text ? r.exit_text : "");
	put_real(out, "elapsed", r.elapsed, 3);
	put_bool(out, "dry_run", r.dry_run);
	if (!r.st) {
		put_null(out, "stats");
	} else {
		put_key(out, "stats");
		put_stats(out, *r.st);
		put_real(out, "bytes_per_sec", r.bytes_per_sec, 2);
		put_real(out, "speedup", r.speedup, 2);
		out += '}';
	}
	line_end(out);
}
