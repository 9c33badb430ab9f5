// The system-ACL layer over libacl.
#include "filelist/sysacls.h"

#include <cerrno>

#ifdef HAVE_LIBACL
#include <acl/libacl.h>
#include <sys/acl.h>

// Tags cross this layer by plain cast in both directions, so each constant must equal libacl's own
// value; a platform where one differs fails to build.
static_assert(SMB_ACL_USER_OBJ == ACL_USER_OBJ && SMB_ACL_USER == ACL_USER
    && SMB_ACL_GROUP_OBJ == ACL_GROUP_OBJ && SMB_ACL_GROUP == ACL_GROUP
    && SMB_ACL_MASK == ACL_MASK && SMB_ACL_OTHER == ACL_OTHER);

static acl_type_t
acl_type_of(enum sys_acl_type type)
{
	return type == SMB_ACL_TYPE_ACCESS ? ACL_TYPE_ACCESS
	    : ACL_TYPE_DEFAULT;
}

sys_acl_t
sys_acl_get_file(const char *path, enum sys_acl_type type)
{
	return acl_get_file(path, acl_type_of(type));
}

int
sys_acl_set_file(const char *path, enum sys_acl_type type, sys_acl_t acl)
{
	return acl_set_file(path, acl_type_of(type), static_cast<acl_t>(acl));
}

int
sys_acl_delete_def_file(const char *path)
{
	return acl_delete_def_file(path);
}

sys_acl_t
sys_acl_init(int count)
{
	return acl_init(count);
}

int
sys_acl_create_entry(sys_acl_t *acl, sys_acl_entry_t *entry)
{
	acl_t a = static_cast<acl_t>(*acl);
	acl_entry_t e;
	// Adding an entry can reallocate the ACL, so the call works on a local handle that is stored
	// back on success. Other copies of the old handle must not be used afterwards.
	if (acl_create_entry(&a, &e) < 0)
		return -1;
	*acl = a;
	*entry = e;
	return 0;
}

int
sys_acl_get_entry(sys_acl_t acl, bool first, sys_acl_entry_t *entry)
{
	acl_entry_t e;
	int r = acl_get_entry(static_cast<acl_t>(acl),
	    first ? ACL_FIRST_ENTRY : ACL_NEXT_ENTRY, &e);
	// At the end (0) or on an error (-1) e holds nothing usable, so *entry is left alone. The
	// position of the walk lives in the ACL itself, so two walks over one ACL would disturb each
	// other.
	if (r == 1)
		*entry = e;
	return r;
}

int
sys_acl_get_info(sys_acl_entry_t entry, uint32_t *tag, uint32_t *perms,
    uint32_t *id)
{
	acl_entry_t e = static_cast<acl_entry_t>(entry);
	acl_tag_t t;
	acl_permset_t ps;
	// Below, acl_get_perm's -1 counts as a missing permission; read plus execute gives 4 | 1 = 5.
	if (acl_get_tag_type(e, &t) < 0 || acl_get_permset(e, &ps) < 0)
		return -1;
	*tag = uint32_t(t);
	*perms = (acl_get_perm(ps, ACL_READ) > 0 ? 4 : 0) |
	    (acl_get_perm(ps, ACL_WRITE) > 0 ? 2 : 0) |
	    (acl_get_perm(ps, ACL_EXECUTE) > 0 ? 1 : 0);
	if (t == ACL_USER || t == ACL_GROUP) {
		void *q = acl_get_qualifier(e);
		// *tag and *perms are already written when this fails, so only the return value tells
		// whether the result is complete.
		if (!q)
			return -1;
		*id = t == ACL_USER ? uint32_t(*static_cast<uid_t *>(q))
		    : uint32_t(*static_cast<gid_t *>(q));
		acl_free(q);
	}
	return 0;
}

int
sys_acl_set_access_bits(sys_acl_entry_t entry, uint32_t perms)
{
	acl_entry_t e = static_cast<acl_entry_t>(entry);
	acl_permset_t ps;
	// Clearing first makes perms replace the old permissions instead of adding to them.
	if (acl_get_permset(e, &ps) < 0 || acl_clear_perms(ps) < 0)
		return -1;
	if ((perms & 4 && acl_add_perm(ps, ACL_READ) < 0) ||
	    (perms & 2 && acl_add_perm(ps, ACL_WRITE) < 0) ||
	    (perms & 1 && acl_add_perm(ps, ACL_EXECUTE) < 0))
		return -1;
	return acl_set_permset(e, ps);
}

int
sys_acl_set_info(sys_acl_entry_t entry, uint32_t tag, uint32_t perms,
    uint32_t id)
{
	acl_entry_t e = static_cast<acl_entry_t>(entry);
	if (acl_set_tag_type(e, acl_tag_t(tag)) < 0)
		return -1;
	// The tag has to be set first: libacl refuses a qualifier on an entry that is not a named user
	// or group. For other tags id is ignored.
	if (tag == SMB_ACL_USER || tag == SMB_ACL_GROUP) {
		id_t q = id;
		if (acl_set_qualifier(e, &q) < 0)
			return -1;
	}
	return sys_acl_set_access_bits(entry, perms);
}

void
sys_acl_free_acl(sys_acl_t acl)
{
	if (acl)
		acl_free(acl);
}

#else // no libacl: nothing has ACLs

static int
no_acls(void)
{
	// The stubs that return a pointer call this just for errno and return null themselves.
	errno = ENOSYS;
	return -1;
}

sys_acl_t sys_acl_get_file(const char *, enum sys_acl_type)
{
	no_acls();
	return nullptr;
}
int sys_acl_set_file(const char *, enum sys_acl_type, sys_acl_t)
{
	return no_acls();
}
int sys_acl_delete_def_file(const char *) { return no_acls(); }
sys_acl_t sys_acl_init(int)
{
	no_acls();
	return nullptr;
}
int sys_acl_create_entry(sys_acl_t *, sys_acl_entry_t *) { return no_acls(); }
int sys_acl_get_entry(sys_acl_t, bool, sys_acl_entry_t *) { return no_acls(); }
int sys_acl_get_info(sys_acl_entry_t, uint32_t *, uint32_t *, uint32_t *)
{
	return no_acls();
}
int sys_acl_set_info(sys_acl_entry_t, uint32_t, uint32_t, uint32_t)
{
	return no_acls();
}
int sys_acl_set_access_bits(sys_acl_entry_t, uint32_t) { return no_acls(); }
void sys_acl_free_acl(sys_acl_t) {}

#endif

bool
no_acl_syscall_error(int err)
{
	// Other errors, such as EACCES or ENOENT, give false and remain real failures.
	return err == EINVAL || err == ENOTSUP || err == ENOSYS;
}
