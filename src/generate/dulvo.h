// Per-file requests on the wire: index, item flags and what follows them;
// the attribute comparisons and the setting of a file's attributes.
//
// Wire form of one item (generator to sender, echoed sender to receiver):
//	index		ndx (wire/encode.h)
//	item flags	shortint, the low 16 bits (protocol 29 and later)
//	basis type	byte, with ITEM_BASIS_FOLLOWS
//	alternate name	vstring of at most 1023 bytes, with ITEM_ALTNAME_FOLLOWS
// Below protocol 29 only the index travels and the reader assumes
// ITEM_XFER | ITEM_NO_DATA.
#pragma once

#include <cstdint>
#include <sys/types.h>

struct file_entry;
struct stat;
struct stat_x;

// Reads the next file index with its item flags, basis type and alternate
// name (each out-pointer may be null; buf holds MAXPATHLEN bytes).
// Announcements of incremental file lists and deletion statistics that
// arrive before it are consumed (a receiver passes NDX_FLIST_EOF on to
// f_out).  Returns the index, or NDX_DONE.  A bad index, a transfer
// request for a non-file or an over-long name exits with RERR_PROTOCOL.
int32_t read_ndx_and_attrs(int f_in, int f_out, int *iflag_ptr,
    unsigned char *type_ptr, char *buf, int *len_ptr);
// Deletion statistics (protocol 31): NDX_DEL_STATS, then the varint
// counts of deleted files other than the four kinds below, directories,
// symlinks, devices and specials.  write_del_stats writes the index too;
// read_del_stats reads what follows it into stats.
void write_del_stats(int f);
void read_del_stats(int f);

// Writes the index and, from protocol 29, the flags, the basis type and
// the alternate name as the flags announce them.
void write_ndx_and_attrs(int f_out, int ndx, int iflags, const char *fname,
    struct file_entry *file, unsigned char fnamecmp_type, const char *buf,
    int len);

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
