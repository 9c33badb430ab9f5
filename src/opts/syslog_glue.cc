// The system log: the only file that includes <syslog.h>.
#include "opts/syslog_glue.h"

#include <strings.h>
#include <syslog.h>

// Hands log lines to the platform's syslog and turns facility names into the codes that
// syslog_open takes. The compile-time checks tie the header's own numbers to the platform's
// macros, so callers can pass those numbers straight through without including the system header.
static_assert(SYSLOG_PRIO_WARNING == LOG_WARNING);
static_assert(SYSLOG_PRIO_INFO == LOG_INFO);
static_assert(SYSLOG_FACILITY_DAEMON == LOG_DAEMON);

struct syslog_facility {
	const char *name;
	int code;
};

// "security" is an alias that shares the code of "auth", so a code does not map back to one name.
static constexpr syslog_facility syslog_facilities[] = {
	{"auth", LOG_AUTH},
	{"cron", LOG_CRON},
	{"daemon", LOG_DAEMON},
	{"kern", LOG_KERN},
	{"lpr", LOG_LPR},
	{"mail", LOG_MAIL},
	{"news", LOG_NEWS},
	{"security", LOG_AUTH},
	{"syslog", LOG_SYSLOG},
	{"user", LOG_USER},
	{"uucp", LOG_UUCP},
	{"local0", LOG_LOCAL0},
	{"local1", LOG_LOCAL1},
	{"local2", LOG_LOCAL2},
	{"local3", LOG_LOCAL3},
	{"local4", LOG_LOCAL4},
	{"local5", LOG_LOCAL5},
	{"local6", LOG_LOCAL6},
	{"local7", LOG_LOCAL7},
};
static_assert(sizeof syslog_facilities / sizeof syslog_facilities[0] == 19);

void
syslog_open(int facility)
{
	openlog("dulvod", LOG_PID | LOG_NDELAY, facility);
}

void
syslog_close(void)
{
	closelog();
}

void
syslog_line(int priority, const char *line)
{
	syslog(priority, "%s", line);
}

int
syslog_facility_code(const char *name)
{
	for (const syslog_facility &f : syslog_facilities) {
		if (strcasecmp(f.name, name) == 0)
			return f.code;
	}
	// Zero is a real code, LOG_KERN, so a miss needs a negative value.
	return -1;
}
