// Linking the members of a hard-link group at the destination: the
// generator's side of --hard-links (the groups and their chains are
// filelist/hlink.h).
//
// The group's leader is transferred (or found up to date) like any file;
// every other member either waits for it (joining its waiting chain) or,
// when it is already in place, is linked to it at once.  A member that is
// already a link of the leader is left alone; a separate copy is
// replaced by a link.
#pragma once

#include <sys/stat.h>

#include "opts/log.h"

struct file_entry;
struct stat_x;

// For a FLAG_HLINKED entry without FLAG_HLINK_FIRST: returns 0 when the
// entry is to be processed normally (it leads its group), 1 when it was
// linked or waits for its leader, -1 after an error was reported.
// statret and sxp describe what stands at fname.
int hard_link_check(struct file_entry *file, int ndx, char *fname,
    int statret, struct stat_x *sxp, int itemizing, enum logcode code);

// The leader at fname (stat stp, or null to stat it) is in place: links
// every member waiting for it.  alt_dest: the basis directory whose copy
// it is (--link-dest and kin), or -1.
void finish_hard_link(struct file_entry *file, const char *fname, int ndx,
    const struct stat *stp, int itemizing, enum logcode code, int alt_dest);

// Makes fname a hard link of oldname.  Returns true (a group member is
// then FLAG_HLINK_DONE), or false after "link %s => %s failed": a
// transfer error, or with terse only at INFO NAME 1.
bool hard_link_one(struct file_entry *file, const char *fname,
    const char *oldname, bool terse);
