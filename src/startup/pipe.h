// Starting the other side of a transfer as a child process, and waiting
// for children.
#pragma once

#include <sys/types.h>

// Runs command (a null-ended vector) with its standard input and output
// joined to this process; returns its pid with the descriptors to read
// from and write to.  Failures exit with RERR_IPC.
pid_t piped_child(char **command, int *f_in_p, int *f_out_p);
// Forks this process as the local server, which runs child_main(argc,
// argv) on its standard input and output.  Only a sending client forks a
// local child.
pid_t local_child(int argc, char **argv, int *f_in_p, int *f_out_p,
    int (*child_main)(int, char *[]));

// Child-exit handler: reaps finished children into a small status table.
void remember_children(int sig);
// waitpid that also finds children the handler has already reaped.
pid_t wait_process(pid_t pid, int *status_ptr, int flags);
// Flushes the output queued for pid, then blocks until it exits (no
// polling: its exit ends the wait at once); *exit_code_ptr gets its
// exit status (15 core dump, 16 killed by a signal, 21 otherwise).
void wait_process_with_flush(pid_t pid, int *exit_code_ptr);

// Pid table of the children this process forked (a child starts with an
// empty one): do_fork flushes stdio, forks and records the child;
// kill_all(sig) signals each one.
pid_t do_fork(void);
// The child the exit routine reaps (the remote shell or local server),
// -1 for none; set by the client start-up.
extern pid_t cleanup_child_pid;
void kill_all(int sig);
void close_all(void);

// Returns the exit code a child's wait status stands for: its exit status,
// 15 for a core dump, 16 for a kill by a signal, 21 for anything else.
int child_exit_code(int status);
