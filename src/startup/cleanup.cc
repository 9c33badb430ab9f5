// The exit routine, the exit-code table, the child pid table and the
// number formatting used by every report.
#include "startup/cleanup.h"

#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "daemon/config.h"
#include "filelist/flist.h"
#include "lib/base.h"
#include "lib/syscall.h"
#include "opts/log.h"
#include "opts/options.h"
#include "opts/report.h"
#include "startup/pipe.h"
#include "wire/batch.h"
#include "wire/io.h"

// Ends the process through a staged routine that settles one exit code, and formats the numbers
// and statistics shown in the closing summary. _exit_cleanup reaps the child, runs the registered
// finishers, flushes, logs, informs the peer and exits; its progress lives in file-level statics,
// so a nested call carries on with the next stage instead of repeating one. handle_stats has to
// run before output_summary, because it sets endtime and, on a client that is not the sender,
// takes the totals from the other end. The formatters return pointers into a few rotating buffers
// that later calls overwrite.
constinit int io_error = 0;
constinit struct stats stats = {};

// Zero means no pid was recorded, and then remove_pid_file leaves the file alone.
static constinit pid_t cleanup_pid = 0;
// Only the pointer is kept, so the structure must stay valid until the process exits.
static constinit const struct exit_finishers *finishers = nullptr;

struct rerr_text {
	int code;
	const char *name;
};

// The entry with a null name ends the table. Its code is 0, so rerr_name returns null for success
// as well as for an unknown code.
static constexpr rerr_text rerr_names[] = {
	{RERR_SYNTAX, "syntax or usage error"},
	{RERR_PROTOCOL, "protocol incompatibility"},
	{RERR_FILESELECT, "errors selecting input/output files, dirs"},
	{RERR_UNSUPPORTED, "requested action not supported"},
	{RERR_STARTCLIENT, "error starting client-server protocol"},
	{RERR_SOCKETIO, "error in socket IO"},
	{RERR_FILEIO, "error in file IO"},
	{RERR_STREAMIO, "error in dulvo protocol data stream"},
	{RERR_MESSAGEIO, "errors with program diagnostics"},
	{RERR_IPC, "error in IPC code"},
	{RERR_CRASHED, "sibling process crashed"},
	{RERR_TERMINATED, "sibling process terminated abnormally"},
	{RERR_SIGNAL1, "received SIGUSR1"},
	{RERR_SIGNAL, "received SIGINT, SIGTERM, or SIGHUP"},
	{RERR_WAITCHILD, "waitpid() failed"},
	{RERR_MALLOC, "error allocating core memory buffers"},
	{RERR_PARTIAL,
	    "some files/attrs were not transferred (see previous errors)"},
	{RERR_VANISHED, "some files vanished before they could be transferred"},
	{RERR_DEL_LIMIT, "the --max-delete limit stopped deletions"},
	{RERR_TIMEOUT, "timeout in data send/receive"},
	{RERR_CONTIMEOUT, "timeout waiting for daemon connection"},
	{RERR_CMD_FAILED, "remote shell failed"},
	{RERR_CMD_KILLED, "remote shell killed"},
	{RERR_CMD_RUN, "remote command could not be run"},
	{RERR_CMD_NOTFOUND, "remote command not found"},
	{0, nullptr},
};

const char *
rerr_name(int code)
{
	for (const rerr_text *r = rerr_names; r->name; r++) {
		if (r->code == code)
			return r->name;
	}
	return nullptr;
}

void
exit_set_finishers(const struct exit_finishers *f)
{
	finishers = f;
}

void
cleanup_set_pid(pid_t pid)
{
	cleanup_pid = pid;
}

// The listener that wrote the pid file removes it; its forked sessions,
// which hold the same record, do not.
static void
remove_pid_file(void)
{
	if (cleanup_pid == 0 || cleanup_pid != getpid())
		return;
	std::string name = lp_pid_file();
	if (!name.empty())
		unlink(name.c_str());
}

// ---- the exit routine ----------------------------------------------------

static constinit int exit_step = 0;
// Zero means nothing has failed yet. Once a nonzero code is stored, later calls cannot replace it;
// only a larger child status can.
static constinit int exit_code_recorded = 0;
static constinit const char *exit_file = nullptr;
static constinit int exit_line = 0;

// A remote shell in our process group gets the interrupt we got, and ssh
// then exits with 255 (a shell killed by it is 16, below 20 anyway): when
// the run ends for our own signal, that status says nothing new.
static bool
is_signal_echo(int child_code)
{
	return exit_code_recorded == RERR_SIGNAL && term_signal_received
	    && child_code == 255;
}

void
_exit_cleanup(int code, const char *file, int line)
{
	int this_code = code;
	int unmodified_line = line;

	// Ignored before anything else, so that a user signal arriving during shutdown cannot break
	// into the steps below.
	signal(SIGUSR1, SIG_IGN);
	signal(SIGUSR2, SIG_IGN);
	if (exit_code_recorded == 0) {
		exit_code_recorded = code;
		exit_file = file;
		// A negative line is a caller's mark for a quieter exit: the magnitude is kept for
		// reports, while the sign, tested later through unmodified_line, holds back MSG_ERROR_EXIT
		// and, unless another condition asks for it, the exit log line.
		exit_line = line < 0 ? -line : line;
		if (code == 0 && am_server)
			am_server = 2;
	}

	// Each case advances exit_step before doing its work. If finish() fails in case 2 and calls
	// back here, exit_step is already 3, so the nested call resumes at the flush and the failing
	// step is not run twice. New work belongs after the increment of its case.
	switch (exit_step) {
	case 0:
		exit_step++;
		if (output_needs_newline) {
			fputc('\n', stdout);
			output_needs_newline = 0;
		}
		if (DEBUG_GTE(EXIT, 2)) {
			rprintf(LOG_INFO,
			    "[%s] _exit_cleanup(code=%d, file=%s, line=%d): "
			    "entered\n", who_am_i(), code, file, line);
		}
		[[fallthrough]];
	case 1:
		exit_step++;
		if (cleanup_child_pid > 0) {
			int status;
			pid_t pid = wait_process(cleanup_child_pid, &status,
			    WNOHANG);
			// A child that closed the stream is usually exiting:
			// give its status a moment to arrive.
			for (int i = 0; pid == 0 && (code == RERR_STREAMIO
			    || code == RERR_SOCKETIO)
			    && i < 50; i++) {
				// At most 50 rounds of 10 ms, so a child that stays alive delays the exit by about
				// half a second.
				msleep(10);
				pid = wait_process(cleanup_child_pid, &status,
				    WNOHANG);
			}
			if (pid == cleanup_child_pid) {
				int child_code = child_exit_code(status);
				// The larger code wins. With 0 recorded, a child that failed turns a clean exit
				// into a failure, and the later steps then treat the run as failed.
				if (child_code > exit_code_recorded
				    && !is_signal_echo(child_code))
					exit_code_recorded = child_code;
			}
		}
		[[fallthrough]];
	case 2:
		exit_step++;
		if (finishers && finishers->finish)
			finishers->finish();
		[[fallthrough]];
	case 3:
		exit_step++;
		if (flush_ok_after_signal) {
			flush_ok_after_signal = 0;
			if (code == RERR_SIGNAL)
				io_flush(FULL_FLUSH);
		}
		// Both codes are tested because the child's status may have replaced a recorded 0 while
		// this call still carries code 0; such a run does not flush here.
		if (!exit_code_recorded && !code)
			io_flush(FULL_FLUSH);
		[[fallthrough]];
	case 4:
		exit_step++;
		if (finishers && finishers->remove)
			finishers->remove();
		if (exit_code_recorded)
			kill_all(SIGUSR1);
		remove_pid_file();
		// Reached with 0 only when neither a caller nor the child reported a failure. The later
		// tests override the earlier ones: with both IOERR_DEL_LIMIT and IOERR_VANISHED set the
		// result is RERR_VANISHED, and a general or transfer error outranks both.
		if (exit_code_recorded == 0) {
			exit_code_recorded = this_code;
			if (io_error & IOERR_DEL_LIMIT)
				exit_code_recorded = RERR_DEL_LIMIT;
			if (io_error & IOERR_VANISHED)
				exit_code_recorded = RERR_VANISHED;
			if (io_error & IOERR_GENERAL || got_xfer_error)
				exit_code_recorded = RERR_PARTIAL;
		}
		// A failure is logged unless its line was negative. A daemon logs every exit that gets
		// here, and a log file adds clean exits when this side is a server or prints no
		// statistics.
		if ((exit_code_recorded && unmodified_line > 0) || am_daemon
		    || (logfile_name && (am_server || !do_stats)))
			log_exit(exit_code_recorded, exit_file, exit_line);
		report_exit(exit_code_recorded);
		[[fallthrough]];
	case 5:
		exit_step++;
		if (DEBUG_GTE(EXIT, 1)) {
			rprintf(LOG_INFO,
			    "[%s] _exit_cleanup(code=%d, file=%s, line=%d): "
			    "about to call exit(%d)\n", who_am_i(), this_code,
			    exit_file, exit_line, exit_code_recorded);
		}
		[[fallthrough]];
	case 6:
		exit_step++;
		// Socket, stream, SIGUSR1 and timeout failures skip both branches, as does a shutdown
		// already under way, so nothing more is sent to the peer from this step.
		if (exit_code_recorded && exit_code_recorded != RERR_SOCKETIO
		    && exit_code_recorded != RERR_STREAMIO
		    && exit_code_recorded != RERR_SIGNAL1
		    && exit_code_recorded != RERR_TIMEOUT && !shutting_down
		    && protocol_version < 31 && !am_receiver && am_server) {
			// An older peer gets no error-exit message, but the
			// error messages already queued for it must still go
			// out, or it learns only that the stream closed.
			io_flush(FULL_FLUSH);
		} else if (exit_code_recorded
		    && exit_code_recorded != RERR_SOCKETIO
		    && exit_code_recorded != RERR_STREAMIO
		    && exit_code_recorded != RERR_SIGNAL1
		    && exit_code_recorded != RERR_TIMEOUT && !shutting_down
		    && (protocol_version >= 31 || am_receiver)) {
			if (unmodified_line > 0) {
				if (DEBUG_GTE(EXIT, 3)) {
					rprintf(LOG_INFO, "[%s] sending "
					    "MSG_ERROR_EXIT with exit_code "
					    "%d\n", who_am_i(),
					    exit_code_recorded);
				}
				send_msg_int(MSG_ERROR_EXIT,
				    exit_code_recorded);
			}
			// A server that ends before reading anything still
			// owes the peer its queued messages.
			io_flush(FULL_FLUSH);
			noop_io_until_death();
		}
		[[fallthrough]];
	case 7:
		exit_step++;
		if (am_server && exit_code_recorded)
			usleep(100000);
		close_all();
		[[fallthrough]];
	// A call that arrives after the last step has begun lands here and exits with the recorded
	// code.
	default:
		break;
	}
	fflush(stdout);
	fflush(stderr);
	exit(exit_code_recorded);
}

// ---- number formatting ---------------------------------------------------

static char
number_separator(void)
{
	static constinit char sep = 0;
	if (!sep) {
		char buf[32];
		// The locale decides the decimal point: "3.140000" selects a comma for grouping,
		// "3,140000" a dot. The answer is cached, so a later locale change has no effect.
		snprintf(buf, sizeof buf, "%f", 3.14);
		sep = strchr(buf, '.') ? ',' : '.';
	}
	return sep;
}

// Four slots are reused in turn, so a result stays valid for the next three requests and the
// fourth overwrites it. This limits how many formatted numbers one print call can hold. The static
// state is not protected against use from several threads.
static char *
next_num_buf(void)
{
	static char bufs[4][128];
	static constinit unsigned int n = 0;
	return bufs[n++ % 4];
}

// Level 0 gives plain digits, 1 groups by thousands, 2 scales by 1000 and anything higher by 1024.
// 1234567 becomes 1234567, 1,234,567, 1.23M and 1.18M in turn, with a comma as separator. The
// suffix is appended only to unscaled output.
const char *
do_big_num(int64_t num, int level, const char *suffix)
{
	char *buf = next_num_buf();

	if (level >= 2) {
		double mult = level == 2 ? 1000.0 : 1024.0;
		double d = (double)num;
		double mag = d < 0 ? -d : d;
		if (mag >= mult) {
			static constexpr char units[] = "KMGT";
			int u = 0;
			d /= mult;
			mag /= mult;
			// Scaling stops at T, the last unit, so larger values just get more digits: 5e15 at
			// level 2 prints as 5000.00T.
			while (mag >= mult && u < 3) {
				d /= mult;
				mag /= mult;
				u++;
			}
			snprintf(buf, 128, "%.2f%c", d, units[u]);
			return buf;
		}
	}

	char sep = level > 0 ? number_separator() : 0;
	// Negating as unsigned also works for the smallest int64_t, whose magnitude does not fit the
	// signed type.
	uint64_t mag = num < 0 ? uint64_t(0) - uint64_t(num) : uint64_t(num);
	char digits[32];
	int nd = 0;
	// Digits come out lowest first and are reversed below. The test sits at the end so that 0
	// still yields one digit.
	do {
		digits[nd++] = char('0' + mag % 10);
		mag /= 10;
	} while (mag);

	size_t pos = 0;
	if (num < 0)
		buf[pos++] = '-';
	for (int i = nd - 1; i >= 0; i--) {
		buf[pos++] = digits[i];
		// Here i is the number of digits still to come. In 1234567 the separators follow the
		// digits at i = 6 and i = 3.
		if (sep && i > 0 && i % 3 == 0)
			buf[pos++] = sep;
	}
	buf[pos] = '\0';
	if (suffix)
		snprintf(buf + pos, 128 - pos, "%s", suffix);
	return buf;
}

const char *
do_big_dnum(double dnum, int level, int decimal_digits)
{
	char *buf = next_num_buf();
	snprintf(buf, 128, "%.*f", decimal_digits, dnum);
	double mag = dnum < 0 ? -dnum : dnum;
	if (level > 0 && mag >= 1000) {
		// The fraction, decimal point included, travels as the suffix behind the grouped integer
		// part: 1234.5 with two decimals gives ".50" and then 1,234.50. At level 2 the suffix is
		// dropped and the result is 1.23K. This path uses two number buffers, since the suffix
		// still points into the first.
		const char *dot = strpbrk(buf, ".,");
		return do_big_num((int64_t)dnum, level, dot ? dot : "");
	}
	return buf;
}

const char *
big_num(int64_t num)
{
	return do_big_num(num, 0, nullptr);
}

const char *
comma_num(int64_t num)
{
	// The comparison reduces any nonzero setting to level 1, so this variant groups digits but
	// never scales to units.
	return do_big_num(num, human_readable != 0, nullptr);
}

const char *
human_num(int64_t num)
{
	return do_big_num(num, human_readable, nullptr);
}

const char *
big_dnum(double dnum, int decimal_digits)
{
	return do_big_dnum(dnum, 0, decimal_digits);
}

const char *
comma_dnum(double dnum, int decimal_digits)
{
	return do_big_dnum(dnum, human_readable != 0, decimal_digits);
}

const char *
human_dnum(double dnum, int decimal_digits)
{
	return do_big_dnum(dnum, human_readable, decimal_digits);
}

// ---- the summary ------------------------------------------------------------

constinit time_t endtime = 0;

void
output_itemized_counts(const char *prefix, const int32_t *counts)
{
	static constexpr const char *labels[] = {
	    "reg", "dir", "link", "dev", "special"};
	int32_t kinds[5];
	char buf[1024];
	int pos = 0;

	// counts[0] is the total over all kinds and the other entries are parts of it, so regular
	// files are what remains. {10, 3, 1, 0, 0} prints as "10 (reg: 6, dir: 3, link: 1)".
	kinds[0] = counts[0];
	for (int j = 1; j < 5; j++) {
		kinds[j] = counts[j];
		kinds[0] -= counts[j];
	}
	pos = snprintf(buf, sizeof buf, "%s: %s", prefix, comma_num(counts[0]));
	if (counts[0]) {
		// The first kind printed opens the parenthesis and later ones follow a comma; kinds with a
		// zero count are left out.
		const char *sep = " (";
		for (int j = 0; j < 5; j++) {
			if (!kinds[j])
				continue;
			pos += snprintf(buf + pos, sizeof buf - pos, "%s%s: %s",
			    sep, labels[j], comma_num(kinds[j]));
			sep = ", ";
		}
		pos += snprintf(buf + pos, sizeof buf - pos, ")");
	}
	rprintf(LOG_INFO, "%s\n", buf);
}

void
output_summary(void)
{
	int64_t total_written = stats.total_written;
	int64_t total_read = stats.total_read;
	int64_t moved = total_written + total_read;
	// The extra half second keeps the divisor above zero when start and end fall in the same
	// second: 1000000 bytes then show as 2000000 bytes/sec.
	double rate = (double)moved / (0.5 + (double)(endtime - starttime));
	// Total file size over bytes moved in both directions; 100 MB of files for 1 MB of traffic is
	// a speedup of 100. No traffic gives 0 instead of a division by zero.
	double speedup = moved ? (double)stats.total_size / (double)moved
	    : 0.0;
	report_stats(rate, speedup);

	if (INFO_GTE(STATS, 2)) {
		rprintf(LOG_CLIENT_ONLY, "\n");
		const int32_t num[5] = {stats.num_files, stats.num_dirs,
		    stats.num_symlinks, stats.num_devices, stats.num_specials};
		const int32_t created[5] = {stats.created_files,
		    stats.created_dirs, stats.created_symlinks,
		    stats.created_devices, stats.created_specials};
		const int32_t deleted[5] = {stats.deleted_files,
		    stats.deleted_dirs, stats.deleted_symlinks,
		    stats.deleted_devices, stats.deleted_specials};
		output_itemized_counts("Number of files", num);
		if (protocol_version >= 29)
			output_itemized_counts("Number of created files",
			    created);
		if (protocol_version >= 31)
			output_itemized_counts("Number of deleted files",
			    deleted);
		rprintf(LOG_INFO, "Number of regular files transferred: %s\n",
		    comma_num(stats.xferred_files));
		rprintf(LOG_INFO, "Total file size: %s bytes\n",
		    human_num(stats.total_size));
		rprintf(LOG_INFO, "Total transferred file size: %s bytes\n",
		    human_num(stats.total_transferred_size));
		rprintf(LOG_INFO, "Literal data: %s bytes\n",
		    human_num(stats.literal_data));
		rprintf(LOG_INFO, "Matched data: %s bytes\n",
		    human_num(stats.matched_data));
		rprintf(LOG_INFO, "File list size: %s\n",
		    human_num(stats.flist_size));
		// Both times are kept in thousandths of a second, so 1500 prints as 1.500. A zero build
		// time hides the transfer time too.
		if (stats.flist_buildtime) {
			rprintf(LOG_INFO,
			    "File list generation time: %s seconds\n",
			    comma_dnum(stats.flist_buildtime / 1000.0, 3));
			rprintf(LOG_INFO,
			    "File list transfer time: %s seconds\n",
			    comma_dnum(stats.flist_xfertime / 1000.0, 3));
		}
		rprintf(LOG_INFO, "Total bytes sent: %s\n",
		    human_num(total_written));
		rprintf(LOG_INFO, "Total bytes received: %s\n",
		    human_num(total_read));
	}

	if (INFO_GTE(STATS, 1)) {
		rprintf(LOG_CLIENT_ONLY, "\n");
		// The three numbers can take all four buffers, because human_dnum may use two. One more
		// formatted number in this call could overwrite the first.
		rprintf(LOG_INFO,
		    "sent %s bytes  received %s bytes  %s bytes/sec\n",
		    human_num(total_written), human_num(total_read),
		    human_dnum(rate, 2));
		// A negative write_batch takes precedence over dry_run when both are set.
		rprintf(LOG_INFO, "total size is %s  speedup is %s%s\n",
		    human_num(stats.total_size), comma_dnum(speedup, 2),
		    write_batch < 0 ? " (BATCH ONLY)"
		    : dry_run ? " (DRY RUN)" : "");
	}
	fflush(stdout);
	fflush(stderr);
}

// ---- the statistics exchange ------------------------------------------------

static constinit int64_t summary_total_read = 0, summary_total_written = 0;

// What a sender reports: its bytes read and written, the total size and,
// from protocol 29, the list's build and transfer times.
static void
write_stats_values(int f)
{
	// The order, the width argument 3 and the version test must match the reads in handle_stats,
	// since the values carry no labels.
	write_varlong30(f, summary_total_read, 3);
	write_varlong30(f, summary_total_written, 3);
	write_varlong30(f, stats.total_size, 3);
	if (protocol_version >= 29) {
		write_varlong30(f, stats.flist_buildtime, 3);
		write_varlong30(f, stats.flist_xfertime, 3);
	}
}

void
handle_stats(int f)
{
	endtime = time(nullptr);
	// Copied before anything is sent, so the reported totals stay fixed even if sending them moves
	// the live counters.
	summary_total_read = stats.total_read;
	summary_total_written = stats.total_written;

	if (am_generator)
		return;
	// A daemon goes on only as a sender with a usable descriptor; otherwise it has just recorded
	// the end time and its totals.
	if (am_daemon && !(am_sender && f >= 0))
		return;

	// A server's part ends here, and only a sending one has values to give. The code below runs on
	// the client.
	if (am_server) {
		if (am_sender)
			write_stats_values(f);
		return;
	}
	if (am_sender && write_batch && batch_fd >= 0) {
		// The replay reads what a server sender would have sent.
		write_stats_values(batch_fd);
	}

	// With a negative f nothing is read and the client keeps its own counts.
	if (!am_sender && f >= 0) {
		// The directions swap between the two ends.
		stats.total_written = read_varlong30(f, 3);
		stats.total_read = read_varlong30(f, 3);
		stats.total_size = read_varlong30(f, 3);
		if (protocol_version >= 29) {
			stats.flist_buildtime = read_varlong30(f, 3);
			stats.flist_xfertime = read_varlong30(f, 3);
		}
	}
}
