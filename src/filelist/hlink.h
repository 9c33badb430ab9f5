// Hard links (--hard-links): the groups of entries that are links of one
// file on the sending side, and the chains the receiving side builds of
// them.
//
// Wire form (filelist/flist_wire.h has the bytes): an entry of a group
// carries XFLAG_HLINKED.  From protocol 30 the first member of a group in
// send order also carries XFLAG_HLINK_FIRST and every later member the
// global index of that first member (abbreviated when it lies in the same
// list); before protocol 30 every member carries its device + 1 and its
// inode.
//
// The sender (and, before protocol 30, the receiver) keeps a device/inode
// table: device + 1 -> inode -> a number + 1 (the sender: the first
// member's global index; the receiver: the group number, counted from 0).
//
// The receiving side (generator) numbers groups with hlink_gnum and links
// each list's members into a chain through hlink_prev (slots of the
// entry, filelist/flist.h), last member back to the first: the
// FLAG_HLINK_FIRST member is transferred and the others are linked to it
// when it is in place.  Under incremental recursion a group may span
// lists: the prior-group table remembers, per group number, the last
// member seen so far or, once the leader is in place, its name.
#pragma once

#include <cstdint>

struct file_entry;
struct file_list;
struct ht_int64_node;

// Before the first list: the device/inode table on the sender and before
// protocol 30, else (receiving side, incremental recursion) the
// prior-group table.  Only with --hard-links.
void init_hard_links(void);

// The inode node of (dev, ino), created if new: its data is 0 when new,
// else what the caller stored there (a number + 1).  Valid until the next
// call.
struct ht_int64_node *idev_find(int64_t dev, int64_t ino);
// Before protocol 30, receiving side: the group number of a member's
// device/inode pair (a new pair gets the next one, from 0).
int32_t hlink_pair_gnum(int64_t dev, int64_t ino);
// Frees the device/inode table.
void idev_destroy(void);

// Receiving side, after a list arrived and was sorted: builds its chains
// (see above).  Returns -1, or a group number below the list's start that
// no earlier list announced (the list is then partly matched and must
// not be used).
[[nodiscard]] int32_t match_hard_links(struct file_list *flist);
// match_hard_links, ending the program with RERR_PROTOCOL on a bad group.
void hlink_match_list(struct file_list *flist);
// Forgets every table, as at the start of a run; for tests.
void hlink_reset(void);

// The member a chain leads to from file (skipping FLAG_SKIP_HLINK members
// and members of freed lists): its index in *ndx_p and list in *flist_p;
// or, under incremental recursion, the name of a finished leader of an
// earlier list in *path_p.  Returns true when either was found.
bool check_prior(struct file_entry *file, int gnum, int *ndx_p,
    struct file_list **flist_p, const char **path_p);

// The entry at global index ndx (of a live list), or null.
struct file_entry *hlink_entry(int ndx, struct file_list **flist_p);

// Incremental recursion: the group's leader is in place at name; later
// lists' members link to it.  Inconsistent group state (no node, no data,
// a name already) ends the program with RERR_MESSAGEIO.
void hlink_group_finished(struct file_entry *file, const char *name);

// A member's transfer was abandoned: marks it FLAG_SKIP_HLINK and, when it
// was the group's last, returns the member to promote as the new leader
// (its list in *flist_p), or -1.
int skip_hard_link(struct file_entry *file, struct file_list **flist_p);
