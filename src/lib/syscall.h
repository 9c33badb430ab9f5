// System-call wrappers.  Each returns what its system call returns, errno
// as the system set it.  Those that change the file system succeed without
// acting under --dry-run and fail with EROFS inside a read-only daemon
// module or when the run only lists files (--list-only).
#pragma once

#include <cstdint>
#include <ctime>
#include <sys/stat.h>
#include <sys/types.h>

int do_unlink(const char *fname);
int do_rmdir(const char *pathname);
int do_symlink(const char *lnk, const char *fname);
int do_link(const char *old_path, const char *new_path);
int do_lchown(const char *path, uid_t owner, gid_t group);
int do_rename(const char *old_path, const char *new_path);
// Trailing slashes are dropped first (a lone "/" stays).
int do_mkdir(char *fname, mode_t mode);
// Under --fake-super an empty 0600 file stands in; a socket is bound.
int do_mknod(const char *pathname, mode_t mode, dev_t dev);
// Only opens that may write are subject to the dry-run and read-only rules
// (dry run: -1 with errno 0).
int do_open(const char *pathname, int flags, mode_t mode);
// Permission bits only; a symlink gives 1.  A failure is returned only
// when permissions or executability are preserved, else 0.
int do_chmod(const char *path, mode_t mode);
int do_ftruncate(int fd, off_t size);
// Dry run: -1 with errno 0; read-only: -1 EROFS.  The file gets perms plus
// owner write.
int do_mkstemp(char *tmpl, mode_t perms);
// Read-only opens that refuse a symlink (ELOOP) and a file swapped between
// the lstat and the open (EINVAL).
int do_open_nofollow(const char *pathname, int flags);
int do_utimes(const char *fname, time_t modtime, uint32_t mod_nsec);
// The same three changes on an open descriptor (a file this process
// created or opened for writing): do_fchmod returns as do_chmod does;
// do_futimens sets the modification time and the access time to now.
int do_fchmod(int fd, mode_t mode);
int do_fchown(int fd, uid_t owner, gid_t group);
int do_futimens(int fd, time_t modtime, uint32_t mod_nsec);
int do_stat(const char *fname, struct stat *st);
int do_lstat(const char *fname, struct stat *st);
int do_fstat(int fd, struct stat *st);
off_t do_lseek(int fd, off_t offset, int whence);

// A connected local stream socket pair, both ends non-blocking; -1 on
// failure.
int fd_pair(int fd[2]);
// Set or clear a descriptor's non-blocking flag; 0 on success, -1 with
// errno set.
int set_nonblocking(int fd);
int set_blocking(int fd);
// A non-blocking write lock on offset .. offset + len.
bool lock_range(int fd, int offset, int len);
// "prefix arg arg ... (N args)\n", quoting arguments with unusual bytes.
void print_child_argv(const char *prefix, char **cmd);
// write and read, retrying on EINTR; full_write loops until all is written
// (returns len or -1), safe_read does one read (0 at end of file).
ssize_t full_write(int desc, const char *ptr, size_t len);
ssize_t safe_read(int desc, char *ptr, size_t len);
// Copies what remains of ifd to ofd through one static buffer; 0, or -1
// with errno set.
int copy_fd(int ifd, int ofd);
// Sleeps at least t milliseconds.
void msleep(int t);
