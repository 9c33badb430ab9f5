// XXX: the file-list exchange is a separate branch; until it is merged
// these weak stand-ins keep the program linkable and refuse to run a
// transfer.  The real definitions win once they are linked in.
#include "filelist/flist.h"
#include "opts/log.h"
#include "startup/cleanup.h"
#include "startup/main.h"

[[noreturn]] static void
flist_missing(void)
{
	rprintf(LOG_ERROR, "dulvo: the file list is not yet supported [%s]\n",
	    who_am_i());
	exit_cleanup(RERR_UNSUPPORTED);
}

[[gnu::weak]] struct file_list *
send_file_list(int, int, char **)
{
	flist_missing();
}

[[gnu::weak]] void
send_extra_file_list(int, int)
{
	flist_missing();
}

[[gnu::weak]] struct file_list *
recv_file_list(int, int)
{
	flist_missing();
}

[[gnu::weak]] void
recv_additional_file_list(int)
{
	flist_missing();
}
