// Program entry and client start-up: argument classification, starting the
// other side (local child, remote shell, daemon) and the client's half of
// the transfer.
#pragma once

#include <csignal>
#include <sys/types.h>
#include <time.h>

extern int am_generator;  // the destination side's parent after its fork
extern int am_receiver;   // the destination side's child after its fork
extern int local_server;  // both trees are local
extern int daemon_over_rsh; // 0 none, -1 TCP daemon, 1 daemon over a shell
extern int shutting_down; // the final exchange has begun
extern time_t starttime;
extern uid_t our_uid;
extern gid_t our_gid;
extern mode_t orig_umask;
// The interrupt, hang-up or terminate signal this process received, 0 for
// none: the run then ends with exit code 20 whatever the stream does next.
extern volatile sig_atomic_t term_signal_received;

// The role name used in messages: "client"/"server" while starting up,
// then "sender", "generator", "receiver", or "Receiver" for a receiving
// side that has not forked yet.
const char *who_am_i(void);

// The program's entry; returns only through the exit routine.
int dulvo_main(int argc, char *argv[]);

// Parses a host spec: host:path (port_ptr null) or the URL grammar
// host[:port]/path.  Returns a new string (user part with its @, then the
// host without IPv6 brackets) with *path_start_ptr at the path, or nullptr
// when str is no host spec.
char *parse_hostspec(char *str, char **path_start_ptr, int *port_ptr);
// Returns the path part of a remote argument (host and port through the
// pointers), or nullptr for a local argument.
char *check_for_hostspec(char *s, char **host_ptr, int *port_ptr);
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
extern dev_t filesystem_dev; // device of the destination (or of a source)
