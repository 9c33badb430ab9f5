// Program entry and client start-up: argument classification, starting the
// other side (local child, remote shell, daemon) and the client's half of
// the transfer.
#pragma once

#include <csignal>
#include <sys/types.h>
#include <time.h>

#include "lib/base.h"

// shutting_down and starttime: startup/cleanup.h.

// Negotiates with the peer (setup_protocol), then sets what depends on
// the outcome: the file-list entry slots (the unsorted position among them
// once incremental recursion is known) and the partial directory's rule.
void setup_transfer(int f_out, int f_in);

// The program's entry; returns only through the exit routine.
int dulvo_main(int argc, char *argv[]);

// parse_hostspec, check_for_hostspec and daemon_over_rsh: opts/cmdline.h.
// Splits a remote-shell command in place into at most max_words - 1 words
// (quotes group, a doubled closing quote is a literal quote).  Returns the
// word count, or -1 when the words do not fit.  An unclosed quote exits
// with RERR_SYNTAX.
int split_shell_cmd(char *cmd, char **args, int max_words);
// Sends the server's arguments over the stream instead of the command line.
void send_protected_args(int fd, char *args[]);
// Entry of the forked local server.
int child_main(int argc, char *argv[]);

// ---- server roles (server.cc) ----------------------------------------------
[[noreturn]] void start_server(int f_in, int f_out, int argc, char *argv[]);
struct file_list;
[[noreturn]] void do_server_sender(int f_in, int f_out, int argc,
    char *argv[]);
[[noreturn]] void do_server_recv(int f_in, int f_out, int argc, char *argv[]);
// Runs generator (this process) and receiver (a forked child); returns the
// generator's exit code, which includes the receiver's exit status.
int do_recv(int f_in, int f_out, char *local_name);
// Changes into the destination; returns the name a single file gets, or
// nullptr when files keep their own names.  Errors exit.
char *get_local_name(struct file_list *flist, char *dest_path);
// Normalises the alternate basis directories and warns about bad ones.
void check_alt_basis_dirs(void);
// Refuses (exit 4) options whose modules are not built yet.
void refuse_unbuilt_options(void);
// Reads the peer's end-of-run goodbye; anything else exits RERR_PROTOCOL.
void read_final_goodbye(int f_in, int f_out);
