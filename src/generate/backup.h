// Backups (--backup): a destination item about to be replaced or deleted
// is kept first, either beside itself with backup_suffix appended or,
// with --backup-dir, under the same relative path inside the backup
// directory, whose missing directories are made with the attributes of
// the destination's directories of the same names.
//
// backup_dir_buf holds the backup directory and its "/" (backup_dir_len
// bytes) followed by the relative backup path built last; without a
// backup directory it receives the name plus the suffix.  Every name is
// relative to the destination (or absolute, for an absolute
// --backup-dir) and reached through generate/dest_path.h.
#pragma once

#include <cstddef>
#include <sys/stat.h>

// make_backup's results.
constexpr int BACKUP_FAILED = 0;
constexpr int BACKUP_MOVED = 1; // moved away, or nothing to keep
constexpr int BACKUP_COPIED = 2; // a link or copy: the item is still there

// The backup path for fname (in backup_dir_buf), with the backup
// directory's missing parents made; null after an error message ("backup
// filename too long" and the directory failures below).
char *get_backup_name(const char *fname);

// Keeps the item at fname as its backup: unless prefer_rename a hard
// link first, else (or when linking fails) a rename, and when both fail a
// copy.  Returns BACKUP_FAILED after a message, BACKUP_MOVED or
// BACKUP_COPIED.
int make_backup(const char *fname, bool prefer_rename);

// Copies the regular file fname (stat st) to bname, replacing what is
// there, with the file's permissions, owner and time.  Returns 0, or -1
// after "keep_backup failed: %s -> \"%s\"".
int backup_copy_file(const char *fname, const char *bname,
    const struct stat *st);

// Gives the backup bname the permissions, owner and time of st (the item
// it keeps).  Failures are not reported: the backup exists either way.
void backup_set_attrs(const char *bname, const struct stat *st);

// With --acls gives the backup bname the access (and for a directory the
// default) ACL of src, the item it keeps (stat st), through the temporary
// ACL cache.  Failures are reported; the backup stays either way.
void backup_copy_acls(const char *src, const char *bname,
    const struct stat *st);

// Whether name is longer than the backup suffix and ends with it.
bool is_backup_file(const char *name);

// The number of leading bytes of name that are whole directories shared
// with prev (each ending with its "/").
size_t backup_shared_dirs(const char *prev, const char *name);
