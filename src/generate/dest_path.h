// File-system access below the destination root for names that came from
// the peer.  A name's directory part is reached from a descriptor of the
// root one component at a time with O_NOFOLLOW, so a symbolic link that
// the list itself created (x -> /elsewhere, then x/file) or that was put
// where a directory stood is never followed out of the tree; the last
// component is acted on with the *at calls and never followed either.
// Only the user's own links to directories are followed: never one the
// sender's list declares a link, nor one this run made, in this process
// or in another forked after dest_root_open (generator and receiver).  With
// --keep-dirlinks such a link is followed when it resolves inside the
// root.  With --relative and no implied directories a link standing for
// a directory the list leaves out (keeping it is that option's point) is
// followed inside the root, and outside it only with --keep-dirlinks; a
// refusal there is reported, naming the link.
//
// Absolute names (an absolute --temp-dir or --partial-dir, which the user
// chose) are used as they are.  The wrappers keep the rules of
// lib/syscall.h: a change succeeds without acting under --dry-run and
// fails with EROFS in a read-only module or while only listing.
//
// Every function returns what its system call returns: 0 (or a
// descriptor), else -1 with errno set; ELOOP or ENOTDIR when a directory
// component is a symbolic link.
#pragma once

#include <cstdint>
#include <sys/stat.h>
#include <sys/types.h>

// Makes the current directory the root of later walks.  Call after the
// change into the destination and before the fork: the links each
// process makes from then on are known to the others.  Without a root the
// walks start at the current directory.  From now on every received list
// tells the module its links (flist_received), the lists already there
// too.
void dest_root_open(void);
// Forgets the root, the cached directories, the trusted ones and the
// links declared and made.
void dest_root_close(void);
// dir is an option's directory (--temp-dir, a basis directory), chosen
// by the user and not by the peer: it is opened now, as given, symlinks
// and all, and names below it are reached from that descriptor, the
// received part walked like any other (a dir that does not exist yet is
// walked like a received name).  At most MAX_BASIS_DIRS + 4, forgotten by
// dest_root_close; a null dir is ignored.  Call after dest_root_open.
void dest_trust_dir(const char *dir);

// The descriptor of name's directory (AT_FDCWD for an absolute name, the
// root for a name without a slash) and, in *base_p, the last component
// (the whole name when absolute).  The descriptor stays owned by this
// module; it is valid until the next call.
int dest_dirfd(const char *name, const char **base_p);

// Whether a received name stays below the root: not absolute, no ".."
// component.
bool dest_name_is_safe(const char *name);

int dest_lstat(const char *name, struct stat *st);
// lstat, except that with follow_dirlink a symlink to a directory is
// followed (--keep-dirlinks), inside the root only.
int dest_link_stat(const char *name, struct stat *st, int follow_dirlink);
// Opens name read-only without following a final symlink.
int dest_open_read(const char *name);
// Opens the directory name (never a symlink to one; a trusted directory
// as given) for reading its entries.
int dest_open_dir(const char *name);
// Opens name for writing (O_CREAT without O_TRUNC; --inplace).
int dest_open_write(const char *name, mode_t mode);
int dest_mkdir(const char *name, mode_t mode);
int dest_symlink(const char *target, const char *name);
int dest_mknod(const char *name, mode_t mode, dev_t dev);
int dest_unlink(const char *name);
int dest_rmdir(const char *name);
// Makes to a hard link of from (never following a final symlink); either
// name may lie below a trusted directory.
int dest_link(const char *from, const char *to);
// Renames within the tree; either name may be absolute.
int dest_rename(const char *from, const char *to);
// The target of a symlink, NUL-terminated; returns its length.
int dest_readlink(const char *name, char *buf, size_t bufsize);
// The attribute changes below never follow a final symlink, except that
// with --keep-dirlinks, when mode (what the caller takes the item for) is
// a directory, a symlink to a directory inside the root (the one that
// dest_link_stat follows) has that directory changed instead.
//
// Permission bits only; a symlink is left alone (returns 1).
int dest_chmod(const char *name, mode_t mode);
int dest_lchown(const char *name, uid_t uid, gid_t gid, mode_t mode);
// Sets the modification time (access time now).  Returns 1 without
// acting for a symlink (link times are not kept), as set_modtime does.
int dest_set_modtime(const char *name, int64_t modtime, uint32_t mod_nsec,
    mode_t mode);
// The debug TIME 1 line for a change of name's modification time.
void log_set_modtime(const char *name, int64_t modtime);
// Creates a unique file from tmpl (ending in "XXXXXX", rewritten in
// place) with perms | owner write.  Dry run: -1 with errno 0.
int dest_mkstemp(char *tmpl, mode_t perms);
