// The attribute comparisons of an entry with what exists (the quick check
// and itemizing), and the setting of a file's attributes.
#pragma once

#include <sys/types.h>

struct file_entry;
struct stat;
struct stat_x;

// Attribute comparisons of an entry with the stat of what exists: 1 when
// they differ.
int time_differs(struct file_entry *file, const struct stat *st);
int perms_differ(struct file_entry *file, const struct stat *st);
int ownership_differs(struct file_entry *file, const struct stat *st);
int acls_differ(const char *fname, struct file_entry *file,
    const struct stat *st);
int unchanged_attrs(const char *fname, struct file_entry *file,
    const struct stat *st);

constexpr int ATTRS_REPORT = 1;     // report the name or "is uptodate"
constexpr int ATTRS_SKIP_MTIME = 2; // leave the modification time alone

// Applies owner, group, modification time and permissions of file to the
// item fname (a received name, walked as dest_path.h does).  sxp is what
// is known of the item, or null to stat it.  Returns 1 when something was
// changed (or in a dry run without a stat), else 0; a failure is reported
// as a transfer error and stops at that attribute.
int set_file_attrs(const char *fname, struct file_entry *file,
    struct stat_x *sxp, const char *fnamecmp, int flags);
// The mode for an item of type and permissions flist_mode when permissions
// are not preserved: an existing item keeps its own permission bits; a new
// one gets flist_mode limited to dflt_perms.
mode_t dest_mode(mode_t flist_mode, mode_t stat_mode, int dflt_perms,
    int exists);
// set_file_attrs for the regular file fname held open as fd (a temporary
// file before its rename, a file updated in place): the stat is an fstat
// and owner, time and permissions are changed through fd, which stays
// open; ACLs still go by name.
int set_file_attrs_fd(const char *fname, int fd, struct file_entry *file,
    int flags);
