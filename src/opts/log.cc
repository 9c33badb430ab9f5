// Routing of diagnostics and per-file reports, the log file and system
// log.  The per-file formats are expanded in log_format.cc.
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

#include "lib/base.h"
#include "lib/chars.h"
#include "lib/files.h"
#include "opts/options.h"
#include "opts/syslog_glue.h"
#include "wire/io.h"

constinit int got_xfer_error = 0;
constinit int output_needs_newline = 0;
constinit int send_msgs_to_gen = 0;
constinit int log_initialised = 0;
constinit int logfile_was_closed = 0;
constinit log_hook_fn *log_terminal_hook = nullptr;
constinit FILE *logfile_fp = nullptr;
constinit int64_t initial_data_read = 0, initial_data_written = 0;

constinit struct daemon_log_info daemon_log = {
	nullptr, SYSLOG_FACILITY_DAEMON, SYSLOG_FACILITY_DAEMON, nullptr,
	nullptr, nullptr, 1, nullptr,
};

// XXX: state owned by modules that are still being written: the I/O
// engine's byte counters and the character-set handles.  These
// weak fallbacks keep the logger linkable on its own; the owners' own
// definitions win once they are linked in, and then these should go.
[[gnu::weak]] int64_t total_data_read = 0;
[[gnu::weak]] int64_t total_data_written = 0;
[[gnu::weak]] iconv_t ic_chck = reinterpret_cast<iconv_t>(-1);
[[gnu::weak]] iconv_t ic_recv = reinterpret_cast<iconv_t>(-1);

constexpr size_t MSG_BUF_SIZE = 5120;   // rprintf's text, like a message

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
			escape = end - s > 4 && s[1] == '#' && is_digit(s + 2)
			    && is_digit(s + 3) && is_digit(s + 4);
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
	if (log_terminal_hook)
		log_terminal_hook(code, buf, len);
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

static void
vrprintf(enum logcode code, const char *format, va_list ap)
{
	char buf[MSG_BUF_SIZE];
	int len = format_message(buf, format, ap);
	rwrite(code, buf, len, 0);
}

void
rprintf(enum logcode code, const char *format, ...)
{
	va_list ap;
	va_start(ap, format);
	vrprintf(code, format, ap);
	va_end(ap);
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

static void
vrsyserr(enum logcode code, int errcode, const char *format, va_list ap)
{
	char buf[MSG_BUF_SIZE];
	size_t len = (size_t)snprintf(buf, sizeof buf, "dulvo: ");
	int n = vsnprintf(buf + len, sizeof buf - len, format, ap);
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
rsyserr(enum logcode code, int errcode, const char *format, ...)
{
	va_list ap;
	va_start(ap, format);
	vrsyserr(code, errcode, format, ap);
	va_end(ap);
}

// ---- the fatal exit --------------------------------------------------------

void
fatal_at(const char *file, int line, int code, const char *format, ...)
{
	va_list ap;
	va_start(ap, format);
	vrprintf(LOG_ERROR, format, ap);
	va_end(ap);
	_exit_cleanup(code, file, line);
}

void
fatal_role_at(const char *file, int line, int code, const char *format, ...)
{
	char buf[MSG_BUF_SIZE];
	va_list ap;
	va_start(ap, format);
	int len = vsnprintf(buf, sizeof buf, format, ap);
	va_end(ap);
	if (len < 0)
		_exit_cleanup(RERR_MESSAGEIO, file, line);
	rprintf(LOG_ERROR, "%s [%s]\n", buf, who_am_i());
	_exit_cleanup(code, file, line);
}

void
fatal_sys_at(const char *file, int line, int code, int errcode,
    const char *format, ...)
{
	va_list ap;
	va_start(ap, format);
	vrsyserr(LOG_ERROR, errcode, format, ap);
	va_end(ap);
	_exit_cleanup(code, file, line);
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
