// Per-file requests on the wire: index, item flags and what follows them,
// and the deletion statistics in the same index stream.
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
