// Program entry and client start-up: argument classification, starting the
// other side (local child, remote shell, daemon) and the client's half of
// the transfer.
#pragma once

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

// The role name used in messages: "client"/"server" while starting up,
// then "sender", "generator", "receiver", or "Receiver" for a receiving
// side that has not forked yet.
const char *who_am_i(void);

// Returns the path part of a remote argument (host:path, host::module/path,
// or with port_ptr given also dulvo://host[:port]/module/path), with a new
// host string in *host_ptr and the port in *port_ptr; nullptr for a local
// argument.
char *check_for_hostspec(char *s, char **host_ptr, int *port_ptr);

// The program's entry; returns only through the exit routine.
int dulvo_main(int argc, char *argv[]);
