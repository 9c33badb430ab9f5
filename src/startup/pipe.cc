// Starting the other side as a child process and waiting for children.
#include "startup/pipe.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

#include "filelist/flist.h"
#include "lib/base.h"
#include "lib/syscall.h"
#include "opts/cmdline.h"
#include "opts/log.h"
#include "opts/options.h"
#include "wire/charset.h"
#include "wire/io.h"

// ---- child pid table -----------------------------------------------------

constexpr int MAXCHILDPROCS = 7;
static constinit pid_t all_pids[MAXCHILDPROCS];
static constinit int num_pids = 0;
constinit pid_t cleanup_child_pid = -1;

// The child starts with no children of its own: the table and the child
// to reap that it inherits belong to its parent, and an error exit of the
// child must not signal or reap them (a remote shell the parent still
// waits for would die of the signal and hide its real status).
pid_t
do_fork(void)
{
	fflush(stdout);
	fflush(stderr);
	pid_t pid = fork();
	if (pid == 0) {
		num_pids = 0;
		cleanup_child_pid = -1;
	} else if (pid > 0 && num_pids < MAXCHILDPROCS) {
		all_pids[num_pids++] = pid;
	}
	return pid;
}

void
kill_all(int sig)
{
	pid_t me = getpid();
	for (int i = 0; i < num_pids; i++) {
		if (all_pids[i] > 0 && all_pids[i] != me)
			kill(all_pids[i], sig);
	}
}

void
close_all(void)
{
}

// Makes the two socket pairs, forks, and in the child joins its standard
// input to the first pair and its standard output to the second.
static pid_t
fork_joined_child(int *f_in_p, int *f_out_p)
{
	int to_child[2], from_child[2];

	if (fd_pair(to_child) < 0 || fd_pair(from_child) < 0) {
		fatal_sys(RERR_IPC, errno, "pipe");
	}
	pid_t pid = do_fork();
	if (pid == -1) {
		fatal_sys(RERR_IPC, errno, "fork");
	}
	if (pid == 0) {
		if (dup2(to_child[0], STDIN_FILENO) < 0
		    || close(to_child[1]) < 0 || close(from_child[0]) < 0
		    || dup2(from_child[1], STDOUT_FILENO) < 0) {
			fatal_sys(RERR_IPC, errno, "Failed to dup/close");
		}
		if (to_child[0] != STDIN_FILENO)
			close(to_child[0]);
		if (from_child[1] != STDOUT_FILENO)
			close(from_child[1]);
		set_blocking(STDIN_FILENO);
		if (blocking_io > 0)
			set_blocking(STDOUT_FILENO);
		return 0;
	}
	if (close(from_child[1]) < 0 || close(to_child[0]) < 0) {
		fatal_sys(RERR_IPC, errno, "Failed to close");
	}
	*f_in_p = from_child[0];
	*f_out_p = to_child[1];
	return pid;
}

pid_t
piped_child(char **command, int *f_in_p, int *f_out_p)
{
	if (DEBUG_GTE(CMD, 1))
		print_child_argv("opening connection using:", command);

	pid_t pid = fork_joined_child(f_in_p, f_out_p);
	// Room for the shell to run ahead of us in both directions: its
	// send buffer toward us, ours toward it.
	if (pid == 0) {
		widen_stream_buffer(STDOUT_FILENO, STREAM_BUFFER_SIZE);
		execvp(command[0], command);
		fatal_sys(RERR_IPC, errno, "Failed to exec %s", command[0]);
	}
	widen_stream_buffer(*f_out_p, STREAM_BUFFER_SIZE);
	return pid;
}

pid_t
local_child(int argc, char **argv, int *f_in_p, int *f_out_p,
    int (*child_fn)(int, char *[]))
{
	if (!am_sender) {
		fatal_role(RERR_UNSUPPORTED, "internal: only a sender forks "
		    "a local child");
	}

	pid_t pid = fork_joined_child(f_in_p, f_out_p);
	if (pid == 0) {
		am_sender = 0;
		am_server = 1;
		filesfrom_fd = -1;
		munge_symlinks = 0;
		chmod_modes = nullptr;
		if (logfile_name) {
			logfile_close();
			logfile_name = nullptr;
		}
		if (remote_option_cnt) {
			int rc = remote_option_cnt + 1;
			const char **rv = (const char **)remote_options;
			if (!parse_arguments(&rc, &rv)) {
				option_error();
				exit_cleanup(RERR_SYNTAX);
			}
		}
		setup_iconv(); // the server's part of the value
		child_fn(argc, argv);
		exit_cleanup(0);
	}
	return pid;
}

// ---- waiting for children ------------------------------------------------


struct pid_status {
	pid_t pid;
	int status;
};
static volatile pid_status pid_stat_table[MAXCHILDPROCS];

void
remember_children(int)
{
	int saved_errno = errno;
	int status;
	pid_t pid;

	while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
		for (int i = 0; i < MAXCHILDPROCS; i++) {
			if (pid_stat_table[i].pid == 0) {
				pid_stat_table[i].pid = pid;
				pid_stat_table[i].status = status;
				break;
			}
		}
	}
	errno = saved_errno;
}

pid_t
wait_process(pid_t pid, int *status_ptr, int flags)
{
	pid_t waited;

	do {
		waited = waitpid(pid, status_ptr, flags);
	} while (waited == -1 && errno == EINTR);

	if (waited == -1 && errno == ECHILD) {
		// The child-exit handler may have reaped it already.
		for (int i = 0; i < MAXCHILDPROCS; i++) {
			if (pid_stat_table[i].pid == pid) {
				*status_ptr = pid_stat_table[i].status;
				pid_stat_table[i].pid = 0;
				return pid;
			}
		}
	}
	return waited;
}

void
wait_process_with_flush(pid_t pid, int *exit_code_ptr)
{
	pid_t waited;
	int status;

	// Output still queued for the child goes out first: it may be
	// waiting for it.  Once it has gone nothing else can queue more,
	// so the wait blocks until the child exits instead of polling.
	waited = wait_process(pid, &status, WNOHANG);
	if (waited == 0) {
		io_flush(FULL_FLUSH);
		waited = wait_process(pid, &status, 0);
	}

	if (waited < 0) {
		fatal_sys(RERR_WAITCHILD, errno, "waitpid");
	}
	*exit_code_ptr = child_exit_code(status);
}

int
child_exit_code(int status)
{
	if (WIFEXITED(status))
		return WEXITSTATUS(status);
	if (WIFSIGNALED(status))
		return WCOREDUMP(status) ? RERR_CRASHED : RERR_TERMINATED;
	return RERR_WAITCHILD;
}
