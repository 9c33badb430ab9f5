// Opening a batch file and writing its replay script.
#include "startup/batch_setup.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "filter/exclude.h"
#include "lib/base.h"
#include "opts/cmdline.h"
#include "opts/log.h"
#include "opts/options.h"
#include "wire/batch.h"
#include "wire/io.h"

// The rules of this side's filter list as the script's here-document
// gives them back: prefix, pattern, "/" for a directory-only rule.
static std::vector<std::string>
rule_lines(void)
{
	std::vector<std::string> lines;
	for (struct filter_rule *r = filter_list.head; r; r = r->next) {
		unsigned int plen = 0;
		const char *p = get_rule_prefix(r, r->pattern, 0, &plen);
		// The prefix is copied by its length plen; a rule for which no prefix comes back is
		// written as a plain exclude, "- ".
		std::string line(p ? p : "- ", p ? plen : 2);
		line += r->pattern;
		if (r->rule_flags & RULE_DIRECTORY)
			line += '/';
		lines.push_back(std::move(line));
	}
	return lines;
}

void
write_batch_shell_file(int argc, char **argv, int path_argc)
{
	char name[MAXPATHLEN];
	if (snprintf(name, sizeof name, "%s.sh", batch_name)
	    >= int(sizeof name))
		overflow_exit("write_batch_shell_file");
	int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0700);
	if (fd < 0) {
		rsyserr(LOG_ERROR, errno, "Batch file %s open error", name);
		exit_cleanup(RERR_FILESELECT);
	}

	// The words between the program name and the paths are the options. With argc 6 and path_argc
	// 2 that is 6 - 2 - 1 = 3, so argv[1] to argv[3] go to the script builder.
	int nopts = argc - path_argc - 1;
	if (nopts < 0)
		nopts = 0;
	char *dest = argv[argc - 1];
	char *host = nullptr;
	int port = 0;
	// When the destination names a host, the script keeps just the path part; a null path means
	// the whole last word is used. The host is split off only to be dropped, so it is freed here.
	char *path = path_argc > 0 ? check_for_hostspec(dest, &host, &port)
	    : nullptr;
	free(host);
	struct batch_script_opts o = {protocol_version, eol_nulls != 0};
	std::string text;
	batch_script_build(&text, argv[0],
	    std::span<const char *const>(argv + 1, size_t(nopts)),
	    path ? path : dest, rule_lines(), &o);

	// A short write counts as a failure, and close is checked too because some file systems report
	// a delayed write error only there.
	if (write(fd, text.data(), text.size()) != ssize_t(text.size())
	    || close(fd) != 0) {
		rsyserr(LOG_ERROR, errno, "Batch file %s write error", name);
		exit_cleanup(RERR_FILEIO);
	}
}

void
open_batch_files(int argc, char **argv, int path_argc)
{
	if (write_batch)
		write_batch_shell_file(argc, argv, path_argc);
	if (read_batch && strcmp(batch_name, "-") == 0)
		batch_fd = STDIN_FILENO;
	else if (write_batch)
		batch_fd = open(batch_name, O_WRONLY | O_CREAT | O_TRUNC,
		    0600);
	else
		batch_fd = open(batch_name, O_RDONLY);
	if (batch_fd < 0) {
		rsyserr(LOG_ERROR, errno, "Batch file %s open error",
		    batch_name);
		exit_cleanup(RERR_FILEIO);
	}
	// The stream flags are handled as soon as the descriptor is open, ahead of whatever else
	// passes through batch_fd, so that writer and reader agree on the start of the file.
	if (write_batch)
		write_stream_flags(batch_fd);
	else
		read_stream_flags(batch_fd);
}
