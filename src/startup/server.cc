// The server's entry and its two roles.
#include "startup/main.h"

#include <unistd.h>

#include "filelist/flist.h"
#include "lib/syscall.h"
#include "lib/util.h"
#include "opts/log.h"
#include "opts/options.h"
#include "startup/cleanup.h"
#include "wire/compat.h"
#include "wire/io.h"

void
start_server(int f_in, int f_out, int argc, char *argv[])
{
	(void)argc;
	(void)argv;

	set_nonblocking(f_in);
	set_nonblocking(f_out);
	io_set_sock_fds(f_in, f_out);
	setup_protocol(f_out, f_in);
	if (protocol_version >= 23)
		io_start_multiplex_out(f_out);

	// XXX: the sender and receiver roles are not built yet.
	rprintf(LOG_ERROR,
	    "dulvo: transferring files is not yet supported [%s]\n",
	    who_am_i());
	exit_cleanup(RERR_UNSUPPORTED);
}
