// File entries and file lists: allocation, the list chain, the canonical
// order, sort-and-clean and lookup.
#include "filelist/flist.h"

constinit int file_extra_cnt = 0;
constinit int uid_ndx = 0, gid_ndx = 0, acls_ndx = 0, unsort_ndx = 0;
constinit int checksum_len = 16;

constinit struct file_list *cur_flist = nullptr, *first_flist = nullptr;
constinit struct file_list *dir_flist = nullptr;
constinit int flist_cnt = 0, file_total = 0, file_old_total = 0;
constinit int flist_eof = 0;
