// Routing of diagnostics and per-file reports, the log file and system
// log, and the expansion of the output and log-file formats.
#include "opts/log.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "filelist/flist.h"
#include "generate/itemize.h"
#include "lib/permstring.h"
#include "lib/util.h"
#include "opts/options.h"
#include "opts/report.h"
#include "opts/syslog_glue.h"
#include "startup/cleanup.h"
#include "startup/main.h"
#include "wire/io.h"

constinit int got_xfer_error = 0;
constinit int output_needs_newline = 0;
constinit int send_msgs_to_gen = 0;
constinit int log_initialised = 0;
constinit int logfile_was_closed = 0;
constinit FILE *logfile_fp = nullptr;
constinit int64_t initial_data_read = 0, initial_data_written = 0;

constinit struct daemon_log_info daemon_log = {
	nullptr, SYSLOG_FACILITY_DAEMON, SYSLOG_FACILITY_DAEMON, nullptr,
	nullptr, nullptr, 1, nullptr,
};

// XXX: state owned by modules that are still being written: the I/O
// engine's byte counters, the delta engine's whole-file digest, the
// negotiated link-time capability and the character-set handles.  These
// weak fallbacks keep the logger linkable on its own; the owners' own
// definitions win once they are linked in, and then these should go.
[[gnu::weak]] int64_t total_data_read = 0;
[[gnu::weak]] int64_t total_data_written = 0;
[[gnu::weak]] char sender_file_sum[16];
[[gnu::weak]] int receiver_symlink_times = 0;
[[gnu::weak]] iconv_t ic_chck = reinterpret_cast<iconv_t>(-1);
[[gnu::weak]] iconv_t ic_recv = reinterpret_cast<iconv_t>(-1);

constexpr size_t MSG_BUF_SIZE = 5120;   // rprintf's text, like a message
constexpr size_t LOG_LINE_MAX = 2047;   // one log-file or system-log line
constexpr size_t FORMAT_MAX = 1024;     // longest --out-format accepted
constexpr size_t FORMAT_LINE_SIZE = 2048; // an expanded line and its NUL
constexpr int MAX_WIDTH_DIGITS = 23;

static const iconv_t ICONV_NONE = reinterpret_cast<iconv_t>(-1);
static char empty_name[] = "";

// ---- terminal output -------------------------------------------------------

static void
write_or_die(FILE *f, const char *buf, size_t len)
{
	if (len && fwrite(buf, 1, len, f) != len)
		exit_cleanup(RERR_MESSAGEIO);
}

static void
putc_or_die(int c, FILE *f)
{
	if (fputc(c, f) == EOF)
		exit_cleanup(RERR_MESSAGEIO);
}

static void
write_escape(FILE *f, unsigned char c)
{
	if (fprintf(f, "\\#%03o", c) < 0)
		exit_cleanup(RERR_MESSAGEIO);
}

static bool
is_digit(char c)
{
	return c >= '0' && c <= '9';
}

// Writes text with every control character but tab (and, with
// use_isprint, every byte the locale cannot print) as \#ooo.  A backslash
// that already starts "\#" and three digits is escaped too, so that the
// reader can always tell an escape from a name that merely looks like one.
static void
filtered_fwrite(FILE *f, const char *buf, size_t len, bool use_isprint)
{
	const char *start = buf, *end = buf + len;
	for (const char *s = buf; s < end; s++) {
		unsigned char c = (unsigned char)*s;
		bool escape;
		if (c == '\\') {
			escape = end - s > 4 && s[1] == '#' && is_digit(s[2])
			    && is_digit(s[3]) && is_digit(s[4]);
		} else {
			escape = c != '\t'
			    && (c < ' ' || (use_isprint && !isprint(c)));
		}
		if (!escape)
			continue;
		write_or_die(f, start, (size_t)(s - start));
		write_escape(f, c);
		start = s + 1;
	}
	write_or_die(f, start, (size_t)(end - start));
}

// Writes text through a conversion (wire to local, or the local set onto
// itself as a printable check); a byte that cannot be converted is written
// as an escape and the conversion goes on after it.
static void
iconv_fwrite(FILE *f, iconv_t ic, const char *buf, size_t len)
{
	char out[1024];
	char *in = const_cast<char *>(buf);
	size_t in_left = len;

	iconv(ic, nullptr, nullptr, nullptr, nullptr);
	while (in_left) {
		char *op = out;
		size_t out_left = sizeof out;
		size_t r = iconv(ic, &in, &in_left, &op, &out_left);
		int err = errno;
		filtered_fwrite(f, out, (size_t)(op - out), false);
		if (r != (size_t)-1)
			break;
		if (err == E2BIG && op != out)
			continue;
		// EILSEQ, or EINVAL for a sequence cut off at the end.
		write_escape(f, (unsigned char)*in);
		in++;
		in_left--;
	}
	char *op = out;
	size_t out_left = sizeof out;
	if (iconv(ic, nullptr, nullptr, &op, &out_left) != (size_t)-1)
		filtered_fwrite(f, out, (size_t)(op - out), false);
}

// The terminal half of rwrite: a pending progress line gets its newline
// first; a final CR or LF is held back and written last with a flush, so
// that a progress update ending in CR stays on its line.
static void
terminal_write(FILE *f, const char *buf, size_t len, int is_utf8)
{
	// An unbuffered stderr would put a message's text and its newline in
	// separate writes, and two processes of one run writing at once would
	// then mix their lines: a line buffer makes each line one write.
	static constinit char stderr_buf[4096];
	static constinit bool stderr_line_buffered = false;
	if (f == stderr && !stderr_line_buffered) {
		fflush(stderr);
		setvbuf(stderr, stderr_buf, _IOLBF, sizeof stderr_buf);
		stderr_line_buffered = true;
	}
	if (output_needs_newline) {
		putc_or_die('\n', f);
		output_needs_newline = 0;
	}
	char trailing = 0;
	if (len && (buf[len - 1] == '\n' || buf[len - 1] == '\r'))
		trailing = buf[--len];
	if (len && buf[0] == '\r') {
		putc_or_die('\r', f);
		buf++;
		len--;
	}
	iconv_t ic = is_utf8 ? ic_recv : ic_chck;
	if (ic != ICONV_NONE)
		iconv_fwrite(f, ic, buf, len);
	else
		filtered_fwrite(f, buf, len, !allow_8bit_chars);
	if (trailing) {
		putc_or_die(trailing, f);
		fflush(f);
	}
}

// Chooses the stream by category and writes there.
static void
log_to_terminal(enum logcode code, const char *buf, size_t len, int is_utf8)
{
	FILE *f;
	report_message(code, buf, len);
	switch (code) {
	case LOG_ERROR_XFER:
		got_xfer_error = 1;
		[[fallthrough]];
	case LOG_ERROR:
	case LOG_WARNING:
	case LOG_ERROR_SOCKET:
	case LOG_ERROR_UTF8:
		f = stderr;
		break;
	case LOG_INFO:
	case LOG_FILE_ONLY:
	case LOG_CLIENT_ONLY:
		f = msgs2stderr ? stderr : stdout;
		break;
	default:
		fprintf(stderr, "Unknown logcode in rwrite(): %d [%s]\n",
		    (int)code, who_am_i());
		exit_cleanup(RERR_MESSAGEIO);
	}
	terminal_write(f, buf, len, is_utf8 || code == LOG_ERROR_UTF8);
}

// Copies the text (at most LOG_LINE_MAX bytes) into the log.  Returns false
// when called again from inside its own logging (a failing log file
// reporting itself), which the caller then drops.
static bool
log_to_file(enum logcode code, const char *buf, size_t len)
{
	static constinit bool in_block = false;
	if (in_block)
		return false;
	in_block = true;
	if (!log_initialised)
		log_init(0);
	char line[LOG_LINE_MAX + 1];
	if (len > LOG_LINE_MAX)
		len = LOG_LINE_MAX;
	memcpy(line, buf, len);
	line[len] = '\0';
	logit(code == LOG_INFO || code == LOG_FILE_ONLY ? SYSLOG_PRIO_INFO
	    : SYSLOG_PRIO_WARNING, line);
	in_block = false;
	return true;
}

void
rwrite(enum logcode code, const char *buf, int len, int is_utf8)
{
	if (len < 0)
		exit_cleanup(RERR_MESSAGEIO);
	size_t n = (size_t)len;

	if (msgs2stderr) {
		// A daemon whose connection broke still wants the reason in
		// its log; anything else writes straight to standard error.
		if (!am_daemon) {
			if (code != LOG_FILE_ONLY)
				log_to_terminal(code, buf, n, is_utf8);
			return;
		}
		if (code == LOG_CLIENT_ONLY)
			return;
		code = LOG_FILE_ONLY;
	} else if (send_msgs_to_gen) {
		// The generator converts and routes for us.
		if (send_msg((enum msgcode)code, buf, n, 0))
			return;
	}

	if (code == LOG_ERROR_SOCKET) {
		code = LOG_ERROR;
	} else if (code == LOG_ERROR_UTF8) {
		code = LOG_ERROR;
		is_utf8 = 1;
	}

	if (code == LOG_CLIENT_ONLY) {
		code = LOG_INFO;
	} else if (am_daemon || logfile_name) {
		if (!log_to_file(code, buf, n))
			return;
		if (code == LOG_FILE_ONLY || (am_daemon && !am_server))
			return;
	} else if (code == LOG_FILE_ONLY) {
		return;
	}

	if (quiet && code == LOG_INFO)
		return;

	if (am_server) {
		// Peers below protocol 30 know only the first four codes and
		// take an error as ending the transfer unless it is XFER.
		enum msgcode msg = (enum msgcode)code;
		if (protocol_version < 30) {
			if (code == LOG_ERROR)
				msg = MSG_ERROR_XFER;
			else if (code == LOG_WARNING)
				msg = MSG_INFO;
		}
		if (send_msg(msg, buf, n, !is_utf8))
			return;
		if (am_daemon)
			return;
		terminal_write(stderr, buf, n, is_utf8);
		return;
	}
	log_to_terminal(code, buf, n, is_utf8);
}

// Formats a message into buf (MSG_BUF_SIZE bytes); a longer one is cut,
// marked and keeps the newline the caller meant.  Returns the length.
__attribute__((format(printf, 2, 0))) static int
format_message(char *buf, const char *format, va_list ap)
{
	int len = vsnprintf(buf, MSG_BUF_SIZE, format, ap);
	if (len < 0)
		exit_cleanup(RERR_MESSAGEIO);
	if ((size_t)len >= MSG_BUF_SIZE) {
		size_t flen = strlen(format);
		len = (int)(MSG_BUF_SIZE - 7);
		memcpy(buf + len, "[...]", 5);
		len += 5;
		if (flen && format[flen - 1] == '\n')
			buf[len++] = '\n';
	}
	return len;
}

void
rprintf(enum logcode code, const char *format, ...)
{
	char buf[MSG_BUF_SIZE];
	va_list ap;
	va_start(ap, format);
	int len = format_message(buf, format, ap);
	va_end(ap);
	rwrite(code, buf, len, 0);
}

void
rterminal(enum logcode code, const char *format, ...)
{
	char buf[MSG_BUF_SIZE];
	va_list ap;
	va_start(ap, format);
	int len = format_message(buf, format, ap);
	va_end(ap);
	log_to_terminal(code, buf, size_t(len), 0);
}

void
rsyserr(enum logcode code, int errcode, const char *format, ...)
{
	char buf[MSG_BUF_SIZE];
	size_t len = (size_t)snprintf(buf, sizeof buf, "dulvo: ");
	va_list ap;
	va_start(ap, format);
	int n = vsnprintf(buf + len, sizeof buf - len, format, ap);
	va_end(ap);
	if (n > 0)
		len += (size_t)n;
	if (len >= sizeof buf)
		len = sizeof buf - 1;
	n = snprintf(buf + len, sizeof buf - len, ": %s (%d)\n",
	    strerror(errcode), errcode);
	if (n > 0)
		len += (size_t)n;
	if (len >= sizeof buf)
		len = sizeof buf - 1;
	rwrite(code, buf, (int)len, 0);
}

void
rflush(enum logcode code)
{
	if (am_daemon || code == LOG_FILE_ONLY)
		return;
	if (am_server || (code != LOG_INFO && code != LOG_CLIENT_ONLY))
		fflush(stderr);
	else
		fflush(stdout);
}

// ---- log file and system log -----------------------------------------------

void
logit(int priority, const char *line)
{
	if (logfile_was_closed)
		logfile_reopen();
	if (logfile_fp) {
		fprintf(logfile_fp, "%s [%d] %s", timestring(time(nullptr)),
		    (int)getpid(), line);
		fflush(logfile_fp);
	} else {
		syslog_line(priority, line);
	}
}

// The first call opens the log; a restart (a daemon entering a module)
// reopens it only when the module's settings differ from those in use.
void
log_init(int restart)
{
	if (log_initialised) {
		if (!restart)
			return;
		const char *mod = daemon_log.log_file ? daemon_log.log_file
		    : "";
		const char *cur = logfile_name ? logfile_name : "";
		if (strcmp(cur, mod) != 0) {
			if (logfile_fp) {
				fclose(logfile_fp);
				logfile_fp = nullptr;
			} else {
				syslog_close();
			}
			logfile_name = nullptr;
		} else if (*cur) {
			return;
		} else if (daemon_log.syslog_facility
		    == daemon_log.global_syslog_facility) {
			return;
		} else {
			syslog_close();
		}
	}

	log_initialised = 1;
	// Formatting a time once loads the time-zone data while it can
	// still be read (before a daemon module's chroot).
	(void)timestring(time(nullptr));
	if (am_daemon && !logfile_name)
		logfile_name = daemon_log.log_file;
	if (logfile_name && *logfile_name)
		logfile_open();
	else
		syslog_open(daemon_log.syslog_facility);
}

void
logfile_open(void)
{
	mode_t old_umask = umask(0);
	umask(old_umask | 022);
	logfile_fp = fopen(logfile_name, "a");
	umask(old_umask);
	if (logfile_fp)
		return;
	int fopen_errno = errno;
	// Fall back on the system log and stop naming the file, so that the
	// messages below (and every later line) have somewhere to go.
	syslog_open(daemon_log.syslog_facility);
	const char *failed = logfile_name;
	logfile_name = empty_name;
	rsyserr(LOG_ERROR, fopen_errno, "failed to open log-file %s", failed);
	rprintf(LOG_INFO, "Ignoring \"log file\" setting.\n");
}

void
logfile_close(void)
{
	if (!logfile_fp)
		return;
	logfile_was_closed = 1;
	fclose(logfile_fp);
	logfile_fp = nullptr;
}

void
logfile_reopen(void)
{
	if (!logfile_was_closed)
		return;
	logfile_was_closed = 0;
	logfile_open();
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
	for (int digits = 0; digits < MAX_WIDTH_DIGITS && is_digit(*p);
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

char *
log_iflags_string(char *buf, int iflags, unsigned int mode, const char *op)
{
	uint32_t fl = (uint32_t)iflags;
	if (fl & ITEM_DELETION) {
		memcpy(buf, "*deleting  ", 12);
		return buf;
	}
	char *c = buf;
	if (fl & ITEM_LOCAL)
		c[0] = fl & ITEM_ALTNAME_FOLLOWS ? 'h' : 'c';
	else if (!(fl & ITEM_XFER))
		c[0] = '.';
	else
		c[0] = !local_server && *op == 's' ? '<' : '>';
	if (S_ISLNK(mode)) {
		c[1] = 'L';
		c[3] = '.';
		c[4] = !(fl & ITEM_SHOW_TIME) ? '.'
		    : !preserve_times || !receiver_symlink_times
			|| (fl & ITEM_SHOW_TIME_FAIL) ? 'T' : 't';
	} else {
		c[1] = S_ISDIR(mode) ? 'd'
		    : S_ISSOCK(mode) || S_ISFIFO(mode) ? 'S'
		    : S_ISCHR(mode) || S_ISBLK(mode) ? 'D'
		    : 'f';
		c[3] = fl & ITEM_SHOW_SIZE ? 's' : '.';
		c[4] = !(fl & ITEM_SHOW_TIME) ? '.'
		    : !preserve_times ? 'T' : 't';
	}
	c[2] = fl & ITEM_SHOW_CHANGE ? 'c' : '.';
	c[5] = fl & ITEM_SHOW_PERMS ? 'p' : '.';
	c[6] = fl & ITEM_SHOW_OWNER ? 'o' : '.';
	c[7] = fl & ITEM_SHOW_GROUP ? 'g' : '.';
	c[8] = fl & 1 ? 'u' : '.';
	c[9] = fl & ITEM_SHOW_ACL ? 'a' : '.';
	c[10] = fl & ITEM_SHOW_XATTR ? 'x' : '.';
	c[11] = '\0';

	if (fl & (ITEM_NEW | ITEM_NO_DATA)) {
		memset(c + 2, fl & ITEM_NEW ? '+' : '?', 9);
	} else if (c[0] == '.' || c[0] == 'h' || c[0] == 'c') {
		int i = 2;
		while (c[i] == '.')
			i++;
		if (!c[i])
			memset(c + 2, ' ', 9);
	}
	return buf;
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
		rprintf(LOG_ERROR, "log-format string is WAY too long!\n");
		exit_cleanup(RERR_MESSAGEIO);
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
			rprintf(LOG_ERROR,
			    "buffer overflow expanding %%%c -- exiting\n", *p);
			exit_cleanup(RERR_MESSAGEIO);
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
	report_item(file, iflags, buf);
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

	report_deletion(fname, mode);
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

void
log_exit(int code, const char *file, int line)
{
	if (code == 0) {
		rprintf(LOG_FILE_ONLY,
		    "sent %s bytes  received %s bytes  total size %s\n",
		    big_num(stats.total_written), big_num(stats.total_read),
		    big_num(stats.total_size));
		return;
	}
	// A server that ended normally has told its client already.
	if (am_server == 2)
		return;
	const char *name = rerr_name(code);
	if (!name)
		name = "unexplained error";
	if (code == RERR_VANISHED) {
		rprintf(LOG_WARNING,
		    "dulvo warning: %s (code %d) at %s(%d) [%s=%s]\n", name,
		    code, file, line, who_am_i(), DULVO_VERSION);
	} else {
		rprintf(LOG_ERROR,
		    "dulvo error: %s (code %d) at %s(%d) [%s=%s]\n", name,
		    code, file, line, who_am_i(), DULVO_VERSION);
	}
}

void
remember_initial_stats(void)
{
	initial_data_read = total_data_read;
	initial_data_written = total_data_written;
}
