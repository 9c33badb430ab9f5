// The listening daemon's start-up: detaching, the pid file, the port and
// address, and the accept loop that serves each connection in a child.
#pragma once

// Forks; the parent exits with 0 and the child writes the pid file,
// starts a new session and puts /dev/null on descriptors 0, 1 and 2.  A
// failed fork exits with RERR_FILEIO.
void become_daemon(void);
// With a "pid file" set: creates it exclusively (mode 0644 before the
// umask), writes "%d\n" and has the exit routine of this process remove
// it.  Failure exits with RERR_FILEIO, leaving no file of ours behind.
void create_pid_file(void);
// After the global section is loaded: the pid file or detaching, the
// log, then connections served by serve(fd, fd) in children.  Never
// returns.
[[noreturn]] void daemon_listen(int (*serve)(int f_in, int f_out));
