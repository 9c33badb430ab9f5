// The system log, kept behind this header because <syslog.h> defines
// LOG_INFO and LOG_WARNING as macros that would clash with the log
// categories of opts/log.h.  Only syslog_glue.cc includes <syslog.h>.
#pragma once

// Priorities and facility codes as the platform's syslog interface numbers
// them (checked against <syslog.h> in syslog_glue.cc).
constexpr int SYSLOG_PRIO_WARNING = 4;
constexpr int SYSLOG_PRIO_INFO = 6;
constexpr int SYSLOG_FACILITY_DAEMON = 3 << 3;

// Opens the system log with identity "dulvod", the process id in every
// line and the connection opened at once, under the given facility.
void syslog_open(int facility);
void syslog_close(void);
// Sends one line at the given priority; the text is data, never a format.
void syslog_line(int priority, const char *line);

// The facility code of a "syslog facility" name (auth, cron, daemon, kern,
// lpr, mail, news, security, syslog, user, uucp, local0 .. local7; case
// ignored), or -1 for an unknown name.
int syslog_facility_code(const char *name);
