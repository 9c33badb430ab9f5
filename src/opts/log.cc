// Routing of diagnostics and per-file reports.
#include "opts/log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "opts/options.h"
#include "startup/cleanup.h"
#include "startup/main.h"

constinit int got_xfer_error = 0;
constinit int output_needs_newline = 0;
constinit int send_msgs_to_gen = 0;
constinit int log_initialised = 0;
constinit int logfile_was_closed = 0;
constinit FILE *logfile_fp = nullptr;
constinit int64_t initial_data_read = 0, initial_data_written = 0;

void
rwrite(enum logcode code, const char *buf, int len, int is_utf8)
{
	(void)is_utf8;
	if (len < 0)
		exit_cleanup(RERR_MESSAGEIO);
	if (code == LOG_FILE_ONLY)
		return;
	if (quiet && code == LOG_INFO)
		return;
	if (code == LOG_ERROR_XFER)
		got_xfer_error = 1;
	FILE *f = (code == LOG_INFO || code == LOG_CLIENT_ONLY) && !msgs2stderr
	    ? stdout : stderr;
	fwrite(buf, 1, len, f);
	if (len && (buf[len - 1] == '\n' || buf[len - 1] == '\r'))
		fflush(f);
}

void
rprintf(enum logcode code, const char *format, ...)
{
	char buf[5120];
	va_list ap;
	va_start(ap, format);
	int len = vsnprintf(buf, sizeof buf, format, ap);
	va_end(ap);
	if (len < 0)
		exit_cleanup(RERR_MESSAGEIO);
	if ((size_t)len >= sizeof buf) {
		size_t flen = strlen(format);
		const char *tail = flen && format[flen - 1] == '\n'
		    ? "[...]\n" : "[...]";
		snprintf(buf + 5113, sizeof buf - 5113, "%s", tail);
		len = (int)strlen(buf);
	}
	rwrite(code, buf, len, 0);
}

void
rsyserr(enum logcode code, int errcode, const char *format, ...)
{
	char buf[5120];
	int len = snprintf(buf, sizeof buf, "dulvo: ");
	va_list ap;
	va_start(ap, format);
	len += vsnprintf(buf + len, sizeof buf - len, format, ap);
	va_end(ap);
	if ((size_t)len < sizeof buf) {
		len += snprintf(buf + len, sizeof buf - len, ": %s (%d)\n",
		    strerror(errcode), errcode);
	}
	if ((size_t)len >= sizeof buf)
		len = sizeof buf - 1;
	rwrite(code, buf, len, 0);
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

void
log_exit(int code, const char *file, int line)
{
	if (code == 0 || (am_server == 2))
		return;
	const char *name = rerr_name(code);
	if (!name)
		name = "unexplained error";
	rprintf(code == RERR_VANISHED ? LOG_WARNING : LOG_ERROR,
	    "dulvo %s: %s (code %d) at %s(%d) [%s=%s]\n",
	    code == RERR_VANISHED ? "warning" : "error", name, code, file, line,
	    who_am_i(), DULVO_VERSION);
}
