// Program entry and client start-up.
#include "startup/main.h"

#include "opts/log.h"
#include "opts/options.h"
#include "startup/cleanup.h"

constinit int am_generator = 0;
constinit int am_receiver = 0;
constinit int local_server = 0;
constinit int daemon_over_rsh = 0;
constinit int shutting_down = 0;
constinit time_t starttime = 0;
constinit uid_t our_uid = 0;
constinit gid_t our_gid = 0;
constinit mode_t orig_umask = 0;

const char *
who_am_i(void)
{
	if (am_starting_up)
		return am_server ? "server" : "client";
	return am_sender ? "sender"
	    : am_generator ? "generator"
	    : am_receiver ? "receiver"
	    : "Receiver";
}

int
dulvo_main(int argc, char *argv[])
{
	(void)argc;
	(void)argv;
	rprintf(LOG_ERROR, "dulvo: not yet supported\n");
	exit_cleanup(RERR_UNSUPPORTED);
}
