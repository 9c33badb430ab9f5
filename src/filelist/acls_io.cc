// ACLs read from and applied to files, and carried after file-list
// entries: binds the option variables and the id mapping to the codec.
#include "filelist/acls.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "filelist/flist.h"
#include "filelist/sysacls.h"
#include "filelist/uidlist.h"
#include "lib/alloc.h"
#include "lib/base.h"
#include "lib/path.h"
#include "lib/stat_x.h"
#include "opts/log.h"
#include "opts/options.h"
#include "wire/io.h"

constinit struct acl_cache access_acl_list = {{nullptr, 0, 0}, -1};
constinit struct acl_cache default_acl_list = {{nullptr, 0, 0}, -1};
constinit struct acl_cache sender_access_acls = {{nullptr, 0, 0}, -1};
constinit struct acl_cache sender_default_acls = {{nullptr, 0, 0}, -1};

// An ACL read from a file into storage that is reused from file to file,
// so that reading costs no allocation once the names fit; dev and ino say
// whose it is.
struct acl_store {
	struct dulvo_acl acl;
	uint32_t cap;
	dev_t dev;
	ino_t ino;
};

static constinit struct acl_store acc_store = {EMPTY_ACL, 0, 0, 0};
static constinit struct acl_store def_store = {EMPTY_ACL, 0, 0, 0};

static const char *
type_name(enum sys_acl_type type)
{
	return type == SMB_ACL_TYPE_ACCESS ? "ACL_TYPE_ACCESS"
	    : "ACL_TYPE_DEFAULT";
}

static void
store_reset(struct acl_store *s)
{
	struct id_access *names = s->acl.names;
	s->acl = EMPTY_ACL;
	s->acl.names = names;
}

static void
store_push(struct acl_store *s, uint32_t id, uint32_t access)
{
	if (s->acl.count == s->cap) {
		uint32_t cap = s->cap ? s->cap * 2 : 16;
		struct id_access *p = realloc_array(s->acl.names,
		    struct id_access, cap);
		if (!p)
			out_of_memory("unpack_smb_acl");
		s->acl.names = p;
		s->cap = cap;
	}
	s->acl.names[s->acl.count++] = {id, access};
}

static void
set_obj(uint8_t *obj, uint32_t perms, const char *what)
{
	if (*obj != NO_ENTRY) {
		rprintf(LOG_INFO, "unpack_smb_acl: warning: duplicate %s entry "
		    "ignored\n", what);
		return;
	}
	*obj = uint8_t(perms & 7);
}

// Sorts the system ACL's entries into the store; false after reporting.
static bool
unpack_smb_acl(sys_acl_t sacl, struct acl_store *s)
{
	store_reset(s);
	sys_acl_entry_t e;
	int r;
	for (r = sys_acl_get_entry(sacl, true, &e); r == 1;
	    r = sys_acl_get_entry(sacl, false, &e)) {
		uint32_t tag, perms, id = 0;
		if (sys_acl_get_info(e, &tag, &perms, &id) < 0) {
			rsyserr(LOG_ERROR_XFER, errno, "unpack_smb_acl: %s()",
			    "sys_acl_get_info");
			return false;
		}
		switch (tag) {
		case SMB_ACL_USER_OBJ:
			set_obj(&s->acl.user_obj, perms, "USER_OBJ");
			break;
		case SMB_ACL_GROUP_OBJ:
			set_obj(&s->acl.group_obj, perms, "GROUP_OBJ");
			break;
		case SMB_ACL_MASK:
			set_obj(&s->acl.mask_obj, perms, "MASK");
			break;
		case SMB_ACL_OTHER:
			set_obj(&s->acl.other_obj, perms, "OTHER");
			break;
		case SMB_ACL_USER:
			store_push(s, id, (perms & 7) | NAME_IS_USER);
			break;
		case SMB_ACL_GROUP:
			store_push(s, id, perms & 7);
			break;
		default:
			rprintf(LOG_INFO, "unpack_smb_acl: warning: entry with "
			    "unrecognized tag type ignored\n");
		}
	}
	if (r < 0) {
		rsyserr(LOG_ERROR_XFER, errno, "unpack_smb_acl: %s()",
		    "sys_acl_get_entry");
		return false;
	}
	acl_sort_names(&s->acl);
	return true;
}

// Reads one kind of ACL of fname into s.  Without ACL support an access
// ACL is made from mode and a default ACL stays empty.  Returns false
// after reporting.
static bool
read_acl(const char *fname, enum sys_acl_type type, mode_t mode,
    struct acl_store *s)
{
	store_reset(s);
	sys_acl_t sacl = sys_acl_get_file(fname, type);
	if (!sacl) {
		if (!no_acl_syscall_error(errno)) {
			rsyserr(LOG_ERROR_XFER, errno,
			    "get_acl: sys_acl_get_file(%s, %s)",
			    full_fname(fname), type_name(type));
			return false;
		}
		if (type == SMB_ACL_TYPE_ACCESS)
			acl_from_mode(&s->acl, mode);
		return true;
	}
	bool ok = unpack_smb_acl(sacl, s);
	sys_acl_free_acl(sacl);
	return ok;
}

// Which kinds of item carry ACLs of their own.
static bool
carries_acl(mode_t mode)
{
	if (S_ISREG(mode) || S_ISDIR(mode))
		return true;
	if (S_ISFIFO(mode) || S_ISSOCK(mode))
		return preserve_specials;
	if (S_ISCHR(mode) || S_ISBLK(mode))
		return preserve_devices;
	return false;
}

int
get_acl(const char *fname, struct stat_x *sx)
{
	mode_t mode = sx->st.st_mode;
	sx->acc_acl = sx->def_acl = nullptr;
	store_reset(&acc_store);
	store_reset(&def_store);
	acc_store.dev = def_store.dev = sx->st.st_dev;
	acc_store.ino = def_store.ino = sx->st.st_ino;
	if (carries_acl(mode) &&
	    (!read_acl(fname, SMB_ACL_TYPE_ACCESS, mode, &acc_store) ||
	    (S_ISDIR(mode) &&
	    !read_acl(fname, SMB_ACL_TYPE_DEFAULT, mode, &def_store)))) {
		acc_store.ino = def_store.ino = 0;
		return -1;
	}
	sx->acc_acl = &acc_store.acl;
	sx->def_acl = S_ISDIR(mode) ? &def_store.acl : nullptr;
	return 0;
}

// Whether sx holds its item's ACLs: read for it, and not since replaced
// by another item's.
static bool
acl_loaded(const struct stat_x *sx)
{
	return sx->acc_acl == &acc_store.acl && acc_store.ino != 0 &&
	    acc_store.dev == sx->st.st_dev && acc_store.ino == sx->st.st_ino;
}

// ---- sending ---------------------------------------------------------------

// A named entry's name travels inline once, under incremental recursion;
// otherwise registering the id puts it into the id lists.
static const char *
sender_name_for(void *, uint32_t id, bool user)
{
	if (numeric_ids > 0)
		return nullptr;
	const char *name = user ? add_uid(uid_t(id)) : add_gid(gid_t(id));
	return inc_recurse ? name : nullptr;
}

void
send_acl(int f, struct stat_x *sx)
{
	// Never freed: one buffer for the whole run, no destructor at exit.
	static std::vector<uint8_t> *out = new std::vector<uint8_t>;
	out->clear();
	struct dulvo_acl none = EMPTY_ACL;
	struct dulvo_acl *acc = sx->acc_acl ? sx->acc_acl : &none;
	acl_condense(acc, sx->st.st_mode);
	acl_put(out, &sender_access_acls, acc, sender_name_for, nullptr);
	if (S_ISDIR(sx->st.st_mode)) {
		acl_put(out, &sender_default_acls, sx->def_acl ? sx->def_acl
		    : &none, sender_name_for, nullptr);
	}
	write_buf(f, reinterpret_cast<const char *>(out->data()),
	    out->size());
}

// ---- receiving -------------------------------------------------------------

static uint32_t
recv_map_id(void *, uint32_t id, bool user, const char *name)
{
	if (name) {
		return user ? recv_add_uid(id, name)
		    : recv_add_gid(id, name, nullptr);
	}
	// Without incremental recursion the id lists follow the whole list
	// and match_acl_ids maps the ids then.
	if (!inc_recurse)
		return id;
	if (user)
		return am_root > 0 && numeric_ids <= 0 ? match_uid(id) : id;
	return am_root <= 0 || numeric_ids <= 0 ? match_gid(id, nullptr) : id;
}

bool
receive_acl(struct byte_source *src, struct file_entry *file,
    struct acl_fault_report *rep)
{
	struct acl_recv_opts o = {am_root < 0, false, file->mode};
	int32_t ndx;
	if (!acl_get(src, &access_acl_list, &o, recv_map_id, nullptr, &ndx,
	    rep))
		return false;
	F_ACL(file) = ndx;
	if (!S_ISDIR(file->mode))
		return true;
	o.is_default = true;
	if (!acl_get(src, &default_acl_list, &o, recv_map_id, nullptr, &ndx,
	    rep)) {
		rep->is_default = true;
		return false;
	}
	F_DEF_ACL(file) = ndx;
	return true;
}

void
acl_fault_exit(const struct acl_fault_report *rep)
{
	const char *type = rep->is_default ? "default" : "access";
	switch (rep->fault) {
	using enum acl_fault;
	case none:
	case truncated:
		whine_about_eof(false);
	case bad_varint:
		rprintf(LOG_ERROR, "Overflow in read_varint()\n");
		break;
	case bad_index:
		rprintf(LOG_ERROR_XFER, "recv_acl_index: %s ACL index %d > %d\n",
		    type, rep->value, rep->bound);
		break;
	case bad_access:
		rprintf(LOG_ERROR_XFER, "recv_acl_access: value out of range: "
		    "%x\n", unsigned(rep->value));
		break;
	case bad_flags:
		rprintf(LOG_ERROR_XFER, "recv_acl_flags: unknown entry kind in "
		    "%s ACL flags %x\n", type, unsigned(rep->value));
		break;
	case bad_count:
		rprintf(LOG_ERROR_XFER, "recv_acl_names: %s ACL entry count %d "
		    "out of range (limit %d)\n", type, rep->value,
		    ACL_NAMES_MAX);
		break;
	}
	exit_cleanup(RERR_STREAMIO);
}

static void
map_cache_ids(struct acl_cache *c)
{
	for (size_t i = 0; i < c->list.count; i++) {
		struct dulvo_acl *acl = &acl_cache_at(c, i)->acl;
		for (uint32_t k = 0; k < acl->count; k++) {
			struct id_access *ida = &acl->names[k];
			ida->id = ida->access & NAME_IS_USER ? match_uid(ida->id)
			    : match_gid(ida->id, nullptr);
		}
		acl_sort_names(acl);
	}
}

void
match_acl_ids(void)
{
	map_cache_ids(&access_acl_list);
	map_cache_ids(&default_acl_list);
}

// ---- a local item's ACLs for another item ----------------------------------

// The caches' lengths before the first temporary ACL; SIZE_MAX while none
// is held.
static constinit size_t prior_access_count = SIZE_MAX;
static constinit size_t prior_default_count = SIZE_MAX;

void
cache_tmp_acl(struct file_entry *file, const struct stat_x *sx)
{
	if (prior_access_count == SIZE_MAX)
		prior_access_count = access_acl_list.list.count;
	F_ACL(file) = sx->acc_acl ? acl_cache_add(&access_acl_list,
	    sx->acc_acl) : -1;
	if (!S_ISDIR(file->mode))
		return;
	if (prior_default_count == SIZE_MAX)
		prior_default_count = default_acl_list.list.count;
	F_DEF_ACL(file) = sx->def_acl ? acl_cache_add(&default_acl_list,
	    sx->def_acl) : -1;
}

void
uncache_tmp_acls(void)
{
	if (prior_access_count != SIZE_MAX)
		acl_cache_truncate(&access_acl_list, prior_access_count, nullptr);
	if (prior_default_count != SIZE_MAX)
		acl_cache_truncate(&default_acl_list, prior_default_count,
		    nullptr);
	prior_access_count = prior_default_count = SIZE_MAX;
}

// ---- applying --------------------------------------------------------------

static bool
add_entry(sys_acl_t *sacl, uint32_t tag, uint32_t perms, uint32_t id)
{
	sys_acl_entry_t e;
	if (sys_acl_create_entry(sacl, &e) < 0) {
		rsyserr(LOG_ERROR_XFER, errno, "pack_smb_acl %s()",
		    "sys_acl_create_entry");
		return false;
	}
	if (sys_acl_set_info(e, tag, perms & 7, id) < 0) {
		rsyserr(LOG_ERROR_XFER, errno, "pack_smb_acl %s()",
		    "sys_acl_set_info");
		return false;
	}
	return true;
}

// The system form of acl.  With a mode, the owner, the owning group (when
// the ACL leaves it out) and the other entries take its permission
// triplets.  A mask is written when the ACL has one or named entries; an
// ACL of the three base entries alone stays without one, so that it
// really is no more than the mode.  Null after reporting a failure.
static sys_acl_t
pack_smb_acl(const struct dulvo_acl *acl, const mode_t *mode)
{
	sys_acl_t sacl = sys_acl_init(int(acl->count) + 4);
	if (!sacl) {
		rsyserr(LOG_ERROR_XFER, errno, "pack_smb_acl: sys_acl_init()");
		return nullptr;
	}
	uint32_t user = mode ? (*mode >> 6) & 7 : acl->user_obj;
	uint32_t group = acl->group_obj != NO_ENTRY ? acl->group_obj
	    : mode ? (*mode >> 3) & 7 : 0;
	uint32_t other = mode ? *mode & 7 : acl->other_obj;
	bool ok = add_entry(&sacl, SMB_ACL_USER_OBJ, user, 0);
	for (uint32_t i = 0; ok && i < acl->count; i++) {
		if (acl->names[i].access & NAME_IS_USER)
			ok = add_entry(&sacl, SMB_ACL_USER,
			    acl->names[i].access, acl->names[i].id);
	}
	ok = ok && add_entry(&sacl, SMB_ACL_GROUP_OBJ, group, 0);
	for (uint32_t i = 0; ok && i < acl->count; i++) {
		if (!(acl->names[i].access & NAME_IS_USER))
			ok = add_entry(&sacl, SMB_ACL_GROUP,
			    acl->names[i].access, acl->names[i].id);
	}
	if (ok && (acl->mask_obj != NO_ENTRY || acl->count)) {
		ok = add_entry(&sacl, SMB_ACL_MASK, acl->mask_obj != NO_ENTRY
		    ? acl->mask_obj : group, 0);
	}
	ok = ok && add_entry(&sacl, SMB_ACL_OTHER, other, 0);
	if (!ok) {
		sys_acl_free_acl(sacl);
		return nullptr;
	}
	return sacl;
}

// Packs acl (see pack_smb_acl) and writes it as fname's ACL of the type;
// -1 after reporting.
static int
write_acl(const char *fname, enum sys_acl_type type,
    const struct dulvo_acl *acl, const mode_t *mode)
{
	sys_acl_t sacl = pack_smb_acl(acl, mode);
	if (!sacl)
		return -1;
	int r = sys_acl_set_file(fname, type, sacl);
	int err = errno;
	sys_acl_free_acl(sacl);
	if (r < 0) {
		rsyserr(LOG_ERROR_XFER, err, "set_acl: sys_acl_set_file(%s, %s)",
		    full_fname(fname), type_name(type));
		return -1;
	}
	return 0;
}

// Writes the cached access ACL to fname for an item that gets new_mode;
// *st_mode then holds the permission bits just set.  Returns -1 after
// reporting.
static int
set_access_acl(const char *fname, const struct dulvo_acl *cached,
    mode_t old_mode, mode_t new_mode, mode_t *st_mode)
{
	struct dulvo_acl acl = *cached;
	mode_t mode = new_mode;
	// While a set-id bit is still on, or before a directory becomes
	// sticky, the ACL grants nobody but the owner anything: the final
	// mode gives the rest afterwards.
	bool is_dir = S_ISDIR(new_mode);
	if ((!is_dir && old_mode & (S_ISUID | S_ISGID) & ~new_mode) ||
	    (is_dir && new_mode & S_ISVTX & ~old_mode)) {
		mode &= ~mode_t(077);
		if (acl.mask_obj != NO_ENTRY || acl.count)
			acl.mask_obj = 0;
	}
	if (write_acl(fname, SMB_ACL_TYPE_ACCESS, &acl, &mode) < 0)
		return -1;
	uint32_t group = acl.mask_obj != NO_ENTRY ? acl.mask_obj
	    : acl.group_obj != NO_ENTRY ? acl.group_obj : (mode >> 3) & 7;
	*st_mode = (*st_mode & ~mode_t(0777)) | (mode & 0700) | group << 3 |
	    (mode & 7);
	return 0;
}

static int
set_default_acl(const char *fname, const struct dulvo_acl *cached)
{
	if (cached->user_obj == NO_ENTRY) {
		if (sys_acl_delete_def_file(fname) < 0) {
			rsyserr(LOG_ERROR_XFER, errno,
			    "set_acl: sys_acl_delete_def_file(%s)",
			    full_fname(fname));
			return -1;
		}
		return 0;
	}
	return write_acl(fname, SMB_ACL_TYPE_DEFAULT, cached, nullptr);
}

static const struct dulvo_acl *
cached_acl(const struct acl_cache *c, int32_t ndx)
{
	if (ndx < 0 || size_t(ndx) >= c->list.count)
		return nullptr;
	return &acl_cache_at(c, size_t(ndx))->acl;
}

// Compares (cur_mode null) or applies the entry's ACLs; see set_acl.
static int
change_acls(const char *fname, struct file_entry *file, struct stat_x *sx,
    mode_t new_mode, mode_t *cur_mode)
{
	if (S_ISLNK(file->mode) || !acls_ndx)
		return 0;
	if (!acl_loaded(sx) && get_acl(fname, sx) < 0)
		return -1;
	mode_t old_mode = sx->st.st_mode;
	int changed = 0;
	const struct dulvo_acl *acc = cached_acl(&access_acl_list,
	    F_ACL(file));
	if (acc && !acl_access_matches(sx->acc_acl, acc, new_mode)) {
		changed = 1;
		if (cur_mode && set_access_acl(fname, acc, old_mode,
		    new_mode, cur_mode) < 0)
			return -1;
	}
	if (!S_ISDIR(file->mode) || !sx->def_acl)
		return changed;
	const struct dulvo_acl *def = cached_acl(&default_acl_list,
	    F_DEF_ACL(file));
	if (!def || acl_equal(sx->def_acl, def))
		return changed;
	if (cur_mode && set_default_acl(fname, def) < 0)
		return -1;
	return 1;
}

int
set_acl(const char *fname, struct file_entry *file, struct stat_x *sx,
    mode_t new_mode, mode_t *cur_mode)
{
	return change_acls(fname, file, sx, new_mode,
	    dry_run ? nullptr : cur_mode);
}

int
acl_differs(const char *fname, struct file_entry *file, struct stat_x *sx,
    mode_t new_mode)
{
	return change_acls(fname, file, sx, new_mode, nullptr);
}

int
default_perms_for_dir(const char *dir, mode_t start_umask)
{
	int perms = int(ACCESSPERMS & ~start_umask);
	if (!preserve_acls)
		return perms;
	if (!dir)
		dir = ".";
	sys_acl_t sacl = sys_acl_get_file(dir, SMB_ACL_TYPE_DEFAULT);
	if (!sacl) {
		int err = errno;
		if (!no_acl_syscall_error(err) && !(dry_run && err == ENOENT)) {
			rprintf(LOG_WARNING, "default_perms_for_dir: "
			    "sys_acl_get_file(%s, %s): %s, falling back on "
			    "umask\n", dir, "ACL_TYPE_DEFAULT", strerror(err));
		}
		return perms;
	}
	struct acl_store s = {EMPTY_ACL, 0, 0, 0};
	bool ok = unpack_smb_acl(sacl, &s);
	sys_acl_free_acl(sacl);
	if (!ok) {
		rprintf(LOG_WARNING, "default_perms_for_dir: unpack_smb_acl "
		    "failed, falling back on umask\n");
	} else if (s.acl.user_obj != NO_ENTRY) {
		uint8_t g = s.acl.mask_obj != NO_ENTRY ? s.acl.mask_obj
		    : s.acl.group_obj;
		perms = s.acl.user_obj << 6 | (g & 7) << 3 |
		    (s.acl.other_obj & 7);
		if (DEBUG_GTE(ACL, 1)) {
			rprintf(LOG_INFO, "got ACL-based default perms %o for "
			    "directory %s\n", unsigned(perms), dir);
		}
	}
	free(s.acl.names);
	return perms;
}

void
acls_reset(void)
{
	acl_cache_truncate(&access_acl_list, 0, nullptr);
	acl_cache_truncate(&default_acl_list, 0, nullptr);
	acl_cache_truncate(&sender_access_acls, 0, nullptr);
	acl_cache_truncate(&sender_default_acls, 0, nullptr);
}
