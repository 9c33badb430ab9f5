// File operations: times (display, comparison within --modify-window,
// setting), creation of missing directories, and the robust unlink,
// rename and copy.
#pragma once

#include <cstdint>
#include <ctime>
#include <sys/stat.h>
#include <sys/types.h>

// ---- time helpers -------------------------------------------------------

// Local time "%Y/%m/%d %H:%M:%S" in a static buffer.
const char *timestring(time_t t);
// -1, 0, 1; times within --modify-window compare equal.
int cmp_time(time_t file1, time_t file2);
// Sets the modification time (access time: now).  Returns 0, -1 with errno,
// or 1 for a symlink (the platform cannot set its times).
int set_modtime(const char *fname, time_t modtime, uint32_t mod_nsec,
    mode_t mode);

// ---- directory creation and robust operations ---------------------------

constexpr int MKP_DROP_NAME = 1;
constexpr int MKP_SKIP_SLASH = 2;

// Creates the missing directories of fname.  Returns the number created,
// or -(n + 1) when a creation failed after n successes (errno set).
int make_path(char *fname, int flags);

// unlink; a busy executable (ETXTBSY) is renamed aside instead.  0 or -1.
int robust_unlink(const char *fname);
// The same through other calls, e.g. ones that resolve the name below the
// destination; counter is the caller's, so that names are not reused.
struct unlink_ops {
	int (*unlink)(const char *name);
	int (*probe)(const char *name, struct stat *st); // 0: name taken
	int (*rename)(const char *from, const char *to);
};
int robust_unlink_with(const char *fname, const struct unlink_ops *ops,
    int *counter);
// rename with retries; across file systems copies (into partialptr's
// directory when given) and removes the source.  0 renamed, 1 copied, -1
// failure, -2 failure to copy.
int robust_rename(const char *from, const char *to, const char *partialptr,
    int mode);
// Copies source into dest (fd >= 0: already open) with mode & 0700 on
// create; reports failures as transfer errors.  0, or -1 with errno kept.
int copy_file(const char *source, const char *dest, int ofd, mode_t mode);
