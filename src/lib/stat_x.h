// The stat result of one item with its ACLs, the mode conversions to and
// from the wire, and the name of a directory entry.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

// The stat result of one item with its ACLs (filled by the ACL code).
struct dulvo_acl;
struct stat_x {
	struct stat st;
	struct dulvo_acl *acc_acl; // access ACL
	struct dulvo_acl *def_acl; // default ACL (directories)
};
void init_stat_x(struct stat_x *sx_p);

// Local mode to and from the wire's traditional Unix type values; the same
// numbers on this platform.
constexpr mode_t to_wire_mode(mode_t mode) { return mode; }
constexpr mode_t from_wire_mode(int mode) { return static_cast<mode_t>(mode); }

inline const char *
d_name(const struct dirent *di)
{
	return di->d_name;
}
