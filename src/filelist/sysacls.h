// The system-ACL layer: the few operations the ACL module needs from the
// platform, over libacl (POSIX draft ACLs).  Without libacl every call
// fails with ENOSYS, which no_acl_syscall_error treats as "no ACLs here".
//
// Tags: SMB_ACL_USER_OBJ 0x01 (owner), SMB_ACL_USER 0x02 (named user),
// SMB_ACL_GROUP_OBJ 0x04 (owning group), SMB_ACL_GROUP 0x08 (named group),
// SMB_ACL_MASK 0x10, SMB_ACL_OTHER 0x20.  Permissions are read 4, write 2,
// execute 1.
#pragma once

#include <cstdint>
#include <sys/types.h>

typedef void *sys_acl_t;       // an ACL in the platform's form, or null
typedef void *sys_acl_entry_t; // one of its entries

enum sys_acl_type : uint8_t { SMB_ACL_TYPE_ACCESS, SMB_ACL_TYPE_DEFAULT };

constexpr uint32_t SMB_ACL_USER_OBJ = 0x01;
constexpr uint32_t SMB_ACL_USER = 0x02;
constexpr uint32_t SMB_ACL_GROUP_OBJ = 0x04;
constexpr uint32_t SMB_ACL_GROUP = 0x08;
constexpr uint32_t SMB_ACL_MASK = 0x10;
constexpr uint32_t SMB_ACL_OTHER = 0x20;

// The ACL of the given type of path (following symlinks), or null with
// errno set.  A directory without a default ACL gives an empty one.
sys_acl_t sys_acl_get_file(const char *path, enum sys_acl_type type);
// 0, or -1 with errno set.
int sys_acl_set_file(const char *path, enum sys_acl_type type,
    sys_acl_t acl);
int sys_acl_delete_def_file(const char *path);
// An empty ACL with room for count entries, or null with errno set.
sys_acl_t sys_acl_init(int count);
// Adds an entry to *acl (which may move); 0, or -1 with errno set.
int sys_acl_create_entry(sys_acl_t *acl, sys_acl_entry_t *entry);
// The first (first true) or next entry: 1 with *entry set, 0 at the end,
// -1 with errno set.
int sys_acl_get_entry(sys_acl_t acl, bool first, sys_acl_entry_t *entry);
// An entry's tag and permission bits, and the id of a named entry (else
// left as it is); 0, or -1 with errno set.
int sys_acl_get_info(sys_acl_entry_t entry, uint32_t *tag, uint32_t *perms,
    uint32_t *id);
// Sets an entry's tag, permissions and (for a named entry) id.
int sys_acl_set_info(sys_acl_entry_t entry, uint32_t tag, uint32_t perms,
    uint32_t id);
int sys_acl_set_access_bits(sys_acl_entry_t entry, uint32_t perms);
void sys_acl_free_acl(sys_acl_t acl);
// Whether err says the file system or platform has no ACLs.
bool no_acl_syscall_error(int err);
