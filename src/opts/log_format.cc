// The per-file reports: expansion of --out-format and --log-file-format
// escapes for one file entry and the reports of transferred and deleted
// entries.  The lines go to rwrite.
#include "opts/log_format.h"

#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "filelist/flist.h"
#include "generate/itemize.h"
#include "lib/base.h"
#include "lib/chars.h"
#include "lib/files.h"
#include "lib/path.h"
#include "lib/permstring.h"
#include "opts/log.h"
#include "opts/options.h"
#include "wire/io.h"

// XXX: state owned by a module that is still being written: the delta
// engine's whole-file digest.  This weak fallback keeps the formatter
// linkable on its own; the owner's own definition wins once it is linked
// in, and then this should go.
[[gnu::weak]] char sender_file_sum[16];

constinit log_item_hook_fn *log_item_hook = nullptr;
constinit log_delete_hook_fn *log_delete_hook = nullptr;

constexpr size_t FORMAT_MAX = 1024;     // longest --out-format accepted
constexpr size_t FORMAT_LINE_SIZE = 2048; // an expanded line and its NUL
constexpr int MAX_WIDTH_DIGITS = 23;

const char *
sum_as_hex(const char *sum)
{
	static char buf[32 * 2 + 1];
	static constexpr char hexdigits[] = "0123456789abcdef";
	int len = checksum_len;
	if (len > 32)
		len = 32;
	if (len < 0)
		len = 0;
	for (int i = 0; i < len; i++) {
		unsigned char c = static_cast<unsigned char>(sum[i]);
		buf[i * 2] = hexdigits[c >> 4];
		buf[i * 2 + 1] = hexdigits[c & 0xF];
	}
	buf[len * 2] = '\0';
	return buf;
}

// ---- format escapes --------------------------------------------------------

// The parts of an escape before its letter: apostrophes (number
// formatting level), '-' and a width of up to MAX_WIDTH_DIGITS digits.
// Returns a pointer to the letter (which may be the NUL at the end).
static const char *
parse_escape_flags(const char *p, int *humanize, bool *left, bool *has_width,
    size_t *width)
{
	*humanize = 0;
	*left = *has_width = false;
	*width = 0;
	while (*p == '\'') {
		++*humanize;
		p++;
	}
	if (*p == '-') {
		*left = *has_width = true;
		p++;
	}
	for (int digits = 0; digits < MAX_WIDTH_DIGITS && is_digit(p);
	    digits++, p++) {
		*has_width = true;
		// Anything this wide overflows the line anyway.
		if (*width < FORMAT_LINE_SIZE)
			*width = *width * 10 + (size_t)(*p - '0');
	}
	while (*p == '\'') {
		++*humanize;
		p++;
	}
	return p;
}

int
log_format_has(const char *format, char esc)
{
	if (!format)
		return 0;
	for (const char *p = format; (p = strchr(p, '%')) != nullptr; p++) {
		int humanize;
		bool left, has_width;
		size_t width;
		p = parse_escape_flags(p + 1, &humanize, &left, &has_width,
		    &width);
		if (!*p)
			break;
		if (*p == esc)
			return 1;
	}
	return 0;
}

// What one escape expands to, for log_formatted.
struct escape_ctx {
	struct file_entry *file;
	const char *name; // the explicit name or the entry's path
	const char *fname; // the explicit name only
	const char *op;
	int iflags;
	const char *hlink;
};

// The value of %f: the name below its transfer root (the sender's source
// directory, a daemon's module), cleaned, without a leading slash.
static const char *
full_name_value(const struct escape_ctx *x, char *buf, size_t size)
{
	const char *source_dir = am_sender ? F_SOURCE_DIR(x->file) : nullptr;
	if (source_dir) {
		pathjoin(buf, size, source_dir, x->name);
	} else if (am_daemon && *x->name != '/') {
		unsigned int skip = module_dirlen;
		if (skip > curr_dir_len)
			skip = curr_dir_len;
		pathjoin(buf, size, curr_dir + skip, x->name);
	} else {
		snprintf(buf, size, "%s", x->name);
	}
	clean_fname(buf, 0);
	return *buf == '/' ? buf + 1 : buf;
}

// Sets *prefix (%L's arrow, else "") and returns the escape's value, or
// null for an escape that stays in the text as written.  buf (of size
// bytes) holds a value that needs building.
static const char *
escape_value(char letter, int humanize, bool has_width,
    const struct escape_ctx *x, const char **prefix, char *buf, size_t size)
{
	struct file_entry *file = x->file;
	*prefix = "";
	switch (letter) {
	case 'a':
		if (!am_daemon)
			return nullptr;
		return daemon_log.client_addr ? daemon_log.client_addr : "";
	case 'b':
	case 'c': {
		// The data direction is what this side writes when sending,
		// reads when receiving; %c is the other (block checksums).
		int64_t b = 0;
		if (x->iflags & ITEM_XFER) {
			if ((letter == 'b') == (am_sender != 0))
				b = total_data_written - initial_data_written;
			else
				b = total_data_read - initial_data_read;
		}
		return do_big_num(b, humanize, nullptr);
	}
	case 'B':
		permstring(buf, file->mode);
		return buf + 1;
	case 'C': {
		if (protocol_version >= 30 && (x->iflags & ITEM_XFER
		    || (always_checksum && S_ISREG(file->mode)))) {
			return sum_as_hex(x->iflags & ITEM_XFER
			    ? sender_file_sum : F_SUM(file));
		}
		int n = checksum_len < 0 ? 0 : checksum_len > 16 ? 16
		    : checksum_len;
		memset(buf, ' ', (size_t)n * 2);
		buf[n * 2] = '\0';
		return buf;
	}
	case 'f':
		return full_name_value(x, buf, size);
	case 'G':
		if (!preserve_gid || !gid_ndx || file->flags & FLAG_SKIP_GROUP)
			return "DEFAULT";
		snprintf(buf, size, "%u", F_GROUP(file));
		return buf;
	case 'h':
		if (!am_daemon)
			return nullptr;
		if (!daemon_log.reverse_lookup)
			return "UNDETERMINED";
		return daemon_log.client_host ? daemon_log.client_host : "";
	case 'i':
		return log_iflags_string(buf, x->iflags, file->mode, x->op);
	case 'l':
		return do_big_num(F_LENGTH(file), humanize, nullptr);
	case 'L':
		if (x->hlink && *x->hlink) {
			*prefix = " => ";
			return x->hlink;
		}
		if (S_ISLNK(file->mode) && !x->fname) {
			*prefix = " -> ";
			return F_SYMLINK(file);
		}
		// Keeps columns aligned with the lines that have an arrow.
		if (has_width)
			*prefix = "    ";
		return "";
	case 'm':
		return curr_module_name ? curr_module_name : "";
	case 'M': {
		snprintf(buf, size, "%s", timestring(file->modtime));
		for (char *s = buf; *s; s++) {
			if (*s == ' ')
				*s = '-';
		}
		return buf;
	}
	case 'n':
		if (!S_ISDIR(file->mode))
			return x->name;
		snprintf(buf, size, "%s/", x->name);
		return buf;
	case 'o':
		return x->op;
	case 'p':
		snprintf(buf, size, "%d", (int)getpid());
		return buf;
	case 'P':
		return daemon_log.module_path ? daemon_log.module_path : "";
	case 't':
		return timestring(time(nullptr));
	case 'u':
		return daemon_log.auth_user ? daemon_log.auth_user : "";
	case 'U':
		snprintf(buf, size, "%u",
		    preserve_uid && uid_ndx ? F_OWNER(file) : 0u);
		return buf;
	default:
		return nullptr;
	}
}

void
log_formatted(enum logcode code, const char *format, const char *op,
    struct file_entry *file, const char *fname, int iflags,
    const char *hlink)
{
	char line[FORMAT_LINE_SIZE];
	char value_buf[2 * MAXPATHLEN];

	size_t total = strlen(format);
	if (total > FORMAT_MAX) {
		fatal(RERR_MESSAGEIO, "log-format string is WAY too long!\n");
	}
	memcpy(line, format, total);
	line[total++] = '\n';
	line[total] = '\0';

	struct escape_ctx x = {file, fname, fname, op, iflags, hlink};
	if (!x.name)
		x.name = f_name(file, nullptr);
	if (!x.name)
		x.name = "";

	for (char *p = line; (p = strchr(p, '%')) != nullptr;) {
		char *s = p;
		int humanize;
		bool left, has_width;
		size_t width;
		p = const_cast<char *>(parse_escape_flags(p + 1, &humanize,
		    &left, &has_width, &width));
		if (!*p)
			break;
		const char *prefix;
		const char *value = escape_value(*p, humanize, has_width, &x,
		    &prefix, value_buf, sizeof value_buf);
		if (!value) {
			p++;
			continue;
		}

		size_t plen = strlen(prefix), vlen = strlen(value);
		size_t padded = width > vlen ? width : vlen;
		size_t esc_len = (size_t)(p + 1 - s);
		if (total - esc_len + plen + padded > LOG_LINE_MAX) {
			fatal(RERR_MESSAGEIO, "buffer overflow expanding %%%c "
			    "-- exiting\n", *p);
		}
		size_t tail = total - (size_t)(p + 1 - line);
		memmove(s + plen + padded, p + 1, tail + 1);
		memcpy(s, prefix, plen);
		char *v = s + plen;
		size_t pad = padded - vlen;
		if (left) {
			memcpy(v, value, vlen);
			memset(v + vlen, ' ', pad);
		} else {
			memset(v, ' ', pad);
			memcpy(v + pad, value, vlen);
		}
		total = total - esc_len + plen + padded;
		p = v + padded;
	}
	rwrite(code, line, (int)total, 0);
}

// ---- per-file reports ------------------------------------------------------

void
log_item(enum logcode code, struct file_entry *file, int iflags,
    const char *hlink)
{
	const char *op = am_sender ? "send" : "recv";
	if (code != LOG_FILE_ONLY && stdout_format && !am_server) {
		log_formatted(LOG_CLIENT_ONLY, stdout_format, op, file, nullptr,
		    iflags, hlink);
	}
	if (code != LOG_CLIENT_ONLY && logfile_format && *logfile_format) {
		log_formatted(LOG_FILE_ONLY, logfile_format, op, file, nullptr,
		    iflags, hlink);
	}
}

void
maybe_log_item(struct file_entry *file, int iflags, int itemizing,
    const char *buf)
{
	int significant = iflags & ITEM_SIGNIFICANT_MASK;
	bool has_hlink = buf && *buf;
	bool see_item = itemizing && (significant || has_hlink
	    || stdout_format_has_i > 1
	    || (INFO_GTE(NAME, 2) && stdout_format_has_i));
	bool local_change = (iflags & ITEM_LOCAL) && significant;

	if (am_server) {
		if (logfile_name && !dry_run && see_item
		    && (significant || logfile_format_has_i))
			log_item(LOG_FILE_ONLY, file, iflags, buf);
		return;
	}
	if (log_item_hook)
		log_item_hook(file, iflags, buf);
	if (see_item || local_change || has_hlink
	    || (S_ISDIR(file->mode) && significant)) {
		log_item(significant || logfile_format_has_i ? LOG_INFO
		    : LOG_CLIENT_ONLY, file, iflags, buf);
	}
}

// A zeroed stand-in entry for deletions, which have a name and a mode but
// no entry: every slot in front reads as zero (no source directory, owner
// or group), whatever slot layout this process uses.
static struct file_entry *
deletion_entry(unsigned int mode)
{
	constexpr size_t slots_room = 64 * EXTRA_LEN;
	alignas(8) static constinit char
	    space[slots_room + FILE_STRUCT_LEN + 8] = {};
	static constinit struct file_entry *entry = nullptr;
	if (!entry)
		entry = new (space + slots_room) file_entry{};
	entry->mode = (uint16_t)mode;
	return entry;
}

void
log_delete(const char *fname, int mode)
{
	size_t len = strlen(fname);
	struct file_entry *file = deletion_entry((unsigned int)mode);

	if (log_delete_hook)
		log_delete_hook(fname, mode);
	if (am_server && protocol_version >= 29 && len < MAXPATHLEN) {
		// A directory's name travels with its NUL.
		if (S_ISDIR(mode))
			len++;
		send_msg(MSG_DELETED, fname, len, am_generator);
	} else if (INFO_GTE(DEL, 1) || stdout_format) {
		const char *fmt = stdout_format && stdout_format_has_o_or_i
		    ? stdout_format : "deleting %n";
		log_formatted(LOG_CLIENT_ONLY, fmt, "del.", file, fname,
		    (int)ITEM_DELETION, nullptr);
	}

	if (!logfile_name || dry_run || !logfile_format)
		return;
	const char *fmt = logfile_format_has_o_or_i ? logfile_format
	    : "deleting %n";
	log_formatted(LOG_FILE_ONLY, fmt, "del.", file, fname,
	    (int)ITEM_DELETION, nullptr);
}
