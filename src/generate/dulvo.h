// Per-file requests on the wire: index, item flags and what follows them.
#pragma once

#include <cstdint>

// Reads the next file index with its item flags, basis type and alternate
// name (each out-pointer may be null).  Announcements of incremental file
// lists and deletion statistics that arrive before it are consumed.
// Returns the index, or a negative NDX_ value.
int32_t read_ndx_and_attrs(int f_in, int f_out, int *iflag_ptr,
    unsigned char *type_ptr, char *buf, int *len_ptr);
