// Walking received names below the destination root without following
// symbolic links (see dest_path.h for why).
#include "generate/dest_path.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "filelist/flist.h"
#include "filelist/flist_xfer.h"
#include "lib/base.h"
#include "lib/files.h"
#include "lib/hashtable.h"
#include "lib/path.h"
#include "lib/shared_keys.h"
#include "opts/log.h"
#include "opts/options.h"

static constinit int root_fd = -1;
static constinit dev_t root_dev = 0;
static constinit ino_t root_ino = 0;

// The last directories reached, kept open: names of one directory, or of
// a few in turn (the destination's and its copy in a basis directory),
// cost no walk.  A stale entry (its directory removed by the other
// process) only points into a directory that no longer exists.
static constexpr int CACHE_SLOTS = 16;
struct dir_cache {
	int fd = -1;
	size_t len = 0;
	char dir[MAXPATHLEN] = {};
};
static constinit struct dir_cache dcache[CACHE_SLOTS];
static constinit int dcache_next = 0;

// Directories of the user's options (--temp-dir, the basis directories),
// opened as given when they are named, before anything of the peer's has
// arrived: a link the peer later puts at such a name (one inside the
// tree) is never followed.  What lies below them is walked like a
// received name.  -1: it did not exist then; its names are walked from
// the root like received ones.
static constexpr int MAX_TRUSTED = MAX_BASIS_DIRS + 4;
static constinit const char *trusted_dirs[MAX_TRUSTED];
static constinit size_t trusted_lens[MAX_TRUSTED];
static constinit int trusted_fds[MAX_TRUSTED];
static constinit int trusted_cnt = 0;

static constexpr int DIR_OPEN_FLAGS =
    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Links a walk never follows, whatever the options: a name the sender's
// list declares a symbolic link (one this run makes, or a peer's way out
// of the tree), and a link this run made.  Both are sets of 64-bit
// hashes: a collision only refuses a link that could have been followed.
// The made links are shared by generator and receiver, which fork after
// dest_root_open: a link one of them makes at a name the list does not
// declare a link (reached through the user's link to a directory) is
// then refused by the other too.  Each is known by its place (its
// directory's device and inode, and its name), published before the link
// exists, so the other process never meets it unknown; and by its own
// device and inode, so that a later rename (to a backup) keeps it.
static constinit struct hashtable *declared_links = nullptr;
static constinit struct shared_keys *made_links = nullptr;
// The link last reported as leading out of the tree: the names below it
// do not repeat the message.
static constinit char refused_link[MAXPATHLEN];

static constexpr uint64_t FNV_OFFSET = 14695981039346656037ULL;

// FNV-1a of len bytes at p, continuing from h.
static uint64_t
hash_more(uint64_t h, const void *p, size_t len)
{
	const unsigned char *b = static_cast<const unsigned char *>(p);
	for (size_t i = 0; i < len; i++)
		h = (h ^ b[i]) * 1099511628211ULL;
	return h;
}

static int64_t
hash_final(uint64_t h)
{
	return h ? static_cast<int64_t>(h) : 1; // 0 is no key
}

static int64_t
hash_key(const void *p, size_t len)
{
	return hash_final(hash_more(FNV_OFFSET, p, len));
}

static int64_t
inode_key(const struct stat *st)
{
	uint64_t id[2] = {uint64_t(st->st_dev), uint64_t(st->st_ino)};
	return hash_key(id, sizeof id);
}

// The place of base in the directory open on dfd; false when the
// directory cannot be told (an absolute name: the user's own).
static bool
place_key(int dfd, const char *base, int64_t *key)
{
	struct stat st;
	if (dfd == AT_FDCWD || fstat(dfd, &st) != 0)
		return false;
	uint64_t ids[2] = {uint64_t(st.st_dev), uint64_t(st.st_ino)};
	*key = hash_final(hash_more(hash_more(FNV_OFFSET, ids, sizeof ids),
	    base, strlen(base)));
	return true;
}

static void
key_add(struct hashtable **tbl, int64_t key)
{
	if (!*tbl)
		*tbl = hashtable_create(64, 1);
	hashtable_find(*tbl, key, 1);
}

static bool
key_has(struct hashtable *tbl, int64_t key)
{
	return tbl && hashtable_find(tbl, key, 0) != nullptr;
}

// flist_received: remembers the names the list declares links.
static void
note_declared_links(const struct file_list *flist)
{
	char fbuf[MAXPATHLEN];
	for (int i = 0; i < flist->used; i++) {
		const struct file_entry *file = flist->items[i];
		if (S_ISLNK(file->mode) && f_name(file, fbuf))
			key_add(&declared_links, hash_key(fbuf, strlen(fbuf)));
	}
}

// The made links; opened by dest_root_open, before the fork, or here
// for the walks of a process without a root.
static struct shared_keys *
made_set(void)
{
	if (!made_links)
		made_links = shared_keys_open();
	return made_links;
}

// Publishes the place of a link about to be made at base below dfd.
static void
note_link_place(int dfd, const char *base)
{
	int64_t key;
	if (place_key(dfd, base, &key))
		shared_keys_add(made_set(), key);
}

// Remembers the link just made at base below dfd by its inode.
static void
note_made_link(int dfd, const char *base)
{
	struct stat st;
	if (fstatat(dfd, base, &st, AT_SYMLINK_NOFOLLOW) == 0
	    && S_ISLNK(st.st_mode))
		shared_keys_add(made_set(), inode_key(&st));
}

static void
cache_forget(void)
{
	for (struct dir_cache &c : dcache) {
		if (c.fd >= 0)
			close(c.fd);
		c.fd = -1;
		c.len = 0;
	}
}

void
dest_root_open(void)
{
	dest_root_close();
	root_fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	made_set();
	struct stat st;
	if (root_fd >= 0 && fstat(root_fd, &st) == 0) {
		root_dev = st.st_dev;
		root_ino = st.st_ino;
	}
	// The lists that came before the destination was known, then each
	// later one as it arrives (both processes, after the fork).
	for (const struct file_list *fl = first_flist; fl; fl = fl->next)
		note_declared_links(fl);
	flist_received = note_declared_links;
}

void
dest_root_close(void)
{
	cache_forget();
	if (root_fd >= 0)
		close(root_fd);
	root_fd = -1;
	flist_received = nullptr;
	hashtable_destroy(declared_links);
	shared_keys_close(made_links);
	declared_links = nullptr;
	made_links = nullptr;
	refused_link[0] = '\0';
	for (int i = 0; i < trusted_cnt; i++) {
		if (trusted_fds[i] >= 0)
			close(trusted_fds[i]);
	}
	trusted_cnt = 0;
}

void
dest_trust_dir(const char *dir)
{
	if (!dir || !*dir || trusted_cnt == MAX_TRUSTED)
		return;
	size_t len = strlen(dir);
	while (len > 1 && dir[len - 1] == '/')
		len--;
	trusted_dirs[trusted_cnt] = dir;
	trusted_lens[trusted_cnt] = len;
	trusted_fds[trusted_cnt++] = open(dir, O_RDONLY | O_DIRECTORY
	    | O_CLOEXEC);
}

// The trusted directory (open) that name lies below, or -1.
static int
trusted_index(const char *name)
{
	for (int i = 0; i < trusted_cnt; i++) {
		size_t len = trusted_lens[i];
		if (trusted_fds[i] >= 0 && strncmp(name, trusted_dirs[i], len)
		    == 0 && name[len] == '/')
			return i;
	}
	return -1;
}

static int
start_fd(void)
{
	return root_fd >= 0 ? root_fd : AT_FDCWD;
}

bool
dest_name_is_safe(const char *name)
{
	if (*name == '/')
		return false;
	for (const char *p = name; *p;) {
		if (p[0] == '.' && p[1] == '.' && (p[2] == '/' || p[2] == '\0'))
			return false;
		const char *slash = strchr(p, '/');
		if (!slash)
			break;
		p = slash + 1;
	}
	return true;
}

// Whether the directory open on fd lies at or below the root: climb
// through ".." until the root or the top of the file system.
static bool
fd_is_below_root(int fd)
{
	if (root_fd < 0)
		return false;
	int cur = dup(fd);
	for (int depth = 0; cur >= 0 && depth < MAXPATHLEN / 2; depth++) {
		struct stat st, up;
		if (fstat(cur, &st) != 0)
			break;
		if (st.st_dev == root_dev && st.st_ino == root_ino) {
			close(cur);
			return true;
		}
		int parent = openat(cur, "..", DIR_OPEN_FLAGS);
		if (parent < 0 || fstat(parent, &up) != 0
		    || (up.st_dev == st.st_dev && up.st_ino == st.st_ino)) {
			if (parent >= 0)
				close(parent);
			break;
		}
		close(cur);
		cur = parent;
	}
	if (cur >= 0)
		close(cur);
	return false;
}

// A symlink that stands for a directory the list leaves implied
// (--relative without implied directories) leads out of the tree: say
// which, once.
static void
report_outside_link(const char *path)
{
	if (strcmp(path, refused_link) == 0)
		return;
	snprintf(refused_link, sizeof refused_link, "%s", path);
	rprintf(LOG_ERROR_XFER, "symlink %s leads out of the destination: "
	    "not followed without --keep-dirlinks\n", full_fname(path));
}

// Whether comp below dirfd is a symlink that is neither one the list
// declares (rel is its name below the root or trusted directory) nor one
// this run made.
static bool
link_may_be_followed(int dirfd, const char *comp, const char *rel)
{
	struct stat st;
	int64_t place;
	if (fstatat(dirfd, comp, &st, AT_SYMLINK_NOFOLLOW) != 0
	    || !S_ISLNK(st.st_mode)
	    || key_has(declared_links, hash_key(rel, strlen(rel))))
		return false;
	if (!made_links)
		return true;
	if (place_key(dirfd, comp, &place)
	    && shared_keys_has(made_links, place))
		return false;
	return !shared_keys_has(made_links, inode_key(&st));
}

// Opens one directory component below dirfd; path is the name walked so
// far, comp included, and rel its part below the root or trusted
// directory.  A symlink is refused, except one that neither the list
// declares nor this process made, and that leads to a directory: with
// --keep-dirlinks when it stays inside the root; for a directory the list
// leaves implied (the user's link standing in for it is that option's
// point) inside the root, and outside only with --keep-dirlinks too.
static int
open_component(int dirfd, const char *comp, const char *path,
    const char *rel)
{
	int fd = openat(dirfd, comp, DIR_OPEN_FLAGS);
	bool implied = relative_paths && !implied_dirs;
	if (fd >= 0 || !(keep_dirlinks || implied)
	    || (errno != ELOOP && errno != ENOTDIR))
		return fd;
	int save_errno = errno;
	if (!link_may_be_followed(dirfd, comp, rel) || (fd = openat(dirfd,
	    comp, O_RDONLY | O_DIRECTORY | O_CLOEXEC)) < 0) {
		errno = save_errno;
		return -1;
	}
	if (fd_is_below_root(fd) || (implied && keep_dirlinks))
		return fd;
	close(fd);
	if (implied)
		report_outside_link(path);
	errno = ELOOP;
	return -1;
}

// Walks name[from, len) from the descriptor start (borrowed), name's
// first from bytes being start's own name and name + rel_from (rel_from
// <= from) the part below the root or trusted directory; returns a new
// descriptor.
static int
walk_dir(int start, const char *name, size_t from, size_t len,
    size_t rel_from)
{
	char path[MAXPATHLEN]; // name up to the component, "." and "" dropped
	if (len >= sizeof path) {
		errno = ENAMETOOLONG;
		return -1;
	}
	memcpy(path, name, from);
	size_t plen = from;
	int fd = -1; // -1: still at start
	size_t i = from;

	while (i < len) {
		size_t j = i;
		while (j < len && name[j] != '/')
			j++;
		size_t clen = j - i;
		if (clen && !(clen == 1 && name[i] == '.')) {
			size_t cstart = plen > from ? plen + 1 : plen;
			if (plen > from)
				path[plen] = '/';
			memcpy(path + cstart, name + i, clen);
			plen = cstart + clen;
			path[plen] = '\0';
			int next = open_component(fd >= 0 ? fd : start,
			    path + cstart, path, path + rel_from);
			int save_errno = errno;
			if (fd >= 0)
				close(fd);
			if (next < 0) {
				errno = save_errno;
				return -1;
			}
			fd = next;
		}
		i = j + 1;
	}
	if (fd < 0) {
		fd = start != AT_FDCWD ? fcntl(start, F_DUPFD_CLOEXEC, 0)
		    : open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	}
	return fd;
}

int
dest_dirfd(const char *name, const char **base_p)
{
	int t = trusted_cnt ? trusted_index(name) : -1;
	size_t tlen = t >= 0 ? trusted_lens[t] : 0;
	const char *slash = strrchr(name, '/');
	if (*name == '/' && t < 0) {
		*base_p = name;
		return AT_FDCWD;
	}
	if (t >= 0 && slash == name + tlen) {
		*base_p = slash + 1;
		return trusted_fds[t];
	}
	if (!slash) {
		*base_p = name;
		return start_fd();
	}
	*base_p = slash + 1;
	size_t len = slash - name;
	// The directory itself, else the deepest one above it (below the
	// trusted directory, for a name there), walked from there on.
	const struct dir_cache *above = nullptr;
	for (const struct dir_cache &c : dcache) {
		if (c.fd < 0 || c.len > len || memcmp(c.dir, name, c.len) != 0)
			continue;
		if (c.len == len)
			return c.fd;
		if (name[c.len] == '/' && (t < 0 || c.len > tlen)
		    && (!above || c.len > above->len))
			above = &c;
	}
	if (len >= MAXPATHLEN) {
		errno = ENAMETOOLONG;
		return -1;
	}
	size_t rel_from = t >= 0 ? tlen + 1 : 0;
	int fd = above ? walk_dir(above->fd, name, above->len + 1, len,
	    rel_from)
	    : t >= 0 ? walk_dir(trusted_fds[t], name, tlen + 1, len, rel_from)
	    : walk_dir(start_fd(), name, 0, len, 0);
	if (fd < 0)
		return -1;
	struct dir_cache &c = dcache[dcache_next];
	dcache_next = (dcache_next + 1) % CACHE_SLOTS;
	if (c.fd >= 0)
		close(c.fd);
	c.fd = fd;
	c.len = len;
	memcpy(c.dir, name, len);
	return fd;
}

// Dry run: pretend success.  Read-only or listing: EROFS.
static bool
skip_change(int *ret)
{
	if (dry_run) {
		*ret = 0;
		return true;
	}
	if (read_only || list_only) {
		errno = EROFS;
		*ret = -1;
		return true;
	}
	return false;
}

// The directory descriptor for a change to name and its last component
// in *base, or -1 with *ret what the caller returns: skip_change's result,
// or -1 with errno when the directory cannot be opened.
static int
change_dirfd(const char *name, const char **base, int *ret)
{
	if (skip_change(ret))
		return -1;
	*ret = -1;
	return dest_dirfd(name, base);
}

int
dest_lstat(const char *name, struct stat *st)
{
	const char *base;
	int dfd = dest_dirfd(name, &base);
	if (dfd == -1)
		return -1;
	return fstatat(dfd, base, st, AT_SYMLINK_NOFOLLOW);
}

int
dest_link_stat(const char *name, struct stat *st, int follow_dirlink)
{
	const char *base;
	int dfd = dest_dirfd(name, &base);
	if (dfd == -1)
		return -1;
	if (fstatat(dfd, base, st, AT_SYMLINK_NOFOLLOW) != 0)
		return -1;
	if (!follow_dirlink || !S_ISLNK(st->st_mode))
		return 0;
	int fd = openat(dfd, base, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0)
		return 0; // not a link to a directory: report the link
	if (fd_is_below_root(fd))
		fstat(fd, st);
	close(fd);
	return 0;
}

// With --keep-dirlinks a directory of the list may stand at the
// destination as a symlink to a directory inside the root, and
// dest_link_stat reports that directory: its attributes are the ones to
// set, never the link's.  Returns a descriptor of it when mode (what the
// caller takes the item for) is a directory and base names such a link,
// else -1.
static int
open_kept_dirlink(int dfd, const char *base, mode_t mode)
{
	struct stat st;
	if (!keep_dirlinks || !S_ISDIR(mode)
	    || fstatat(dfd, base, &st, AT_SYMLINK_NOFOLLOW) != 0
	    || !S_ISLNK(st.st_mode))
		return -1;
	int fd = openat(dfd, base, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd >= 0 && !fd_is_below_root(fd)) {
		close(fd);
		fd = -1;
	}
	return fd;
}

// Closes fd, keeping errno and returning ret.
static int
close_keep_errno(int fd, int ret)
{
	int save_errno = errno;
	close(fd);
	errno = save_errno;
	return ret;
}

int
dest_open_read(const char *name)
{
	const char *base;
	int dfd = dest_dirfd(name, &base);
	if (dfd == -1)
		return -1;
	return openat(dfd, base, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
}

int
dest_open_dir(const char *name)
{
	size_t len = strlen(name);
	while (len > 1 && name[len - 1] == '/')
		len--;
	// A trusted directory itself: the one opened when it was named.
	for (int i = 0; i < trusted_cnt; i++) {
		if (trusted_fds[i] >= 0 && trusted_lens[i] == len
		    && strncmp(name, trusted_dirs[i], len) == 0)
			return fcntl(trusted_fds[i], F_DUPFD_CLOEXEC, 0);
	}
	char buf[MAXPATHLEN];
	if (len >= sizeof buf) {
		errno = ENAMETOOLONG;
		return -1;
	}
	memcpy(buf, name, len);
	buf[len] = '\0';
	const char *base;
	int dfd = dest_dirfd(buf, &base);
	if (dfd == -1)
		return -1;
	return openat(dfd, base, DIR_OPEN_FLAGS);
}

int
dest_open_write(const char *name, mode_t mode)
{
	if (dry_run) {
		errno = 0;
		return -1;
	}
	if (read_only || list_only) {
		errno = EROFS;
		return -1;
	}
	const char *base;
	int dfd = dest_dirfd(name, &base);
	if (dfd == -1)
		return -1;
	return openat(dfd, base, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
	    mode);
}

int
dest_mkdir(const char *name, mode_t mode)
{
	int ret;
	if (skip_change(&ret))
		return ret;
	char buf[MAXPATHLEN];
	size_t len = strlen(name);
	if (len >= sizeof buf) {
		errno = ENAMETOOLONG;
		return -1;
	}
	memcpy(buf, name, len + 1);
	while (len > 1 && buf[len - 1] == '/')
		buf[--len] = '\0';
	const char *base;
	int dfd = dest_dirfd(buf, &base);
	if (dfd == -1)
		return -1;
	return mkdirat(dfd, base, mode);
}

int
dest_symlink(const char *target, const char *name)
{
	const char *base;
	int ret, dfd = change_dirfd(name, &base, &ret);
	if (dfd == -1)
		return ret;
	note_link_place(dfd, base);
	if (symlinkat(target, dfd, base) != 0)
		return -1;
	note_made_link(dfd, base);
	return 0;
}

int
dest_mknod(const char *name, mode_t mode, dev_t dev)
{
	const char *base;
	int ret, dfd = change_dirfd(name, &base, &ret);
	if (dfd == -1)
		return ret;
	return mknodat(dfd, base, mode, dev);
}

int
dest_unlink(const char *name)
{
	const char *base;
	int ret, dfd = change_dirfd(name, &base, &ret);
	if (dfd == -1)
		return ret;
	return unlinkat(dfd, base, 0);
}

int
dest_rmdir(const char *name)
{
	const char *base;
	int ret, dfd = change_dirfd(name, &base, &ret);
	if (dfd == -1)
		return ret;
	ret = unlinkat(dfd, base, AT_REMOVEDIR);
	// The removed directory may be the cached one or lie above it.
	if (ret == 0)
		cache_forget();
	return ret;
}

// Where dest_dirfd puts the last component of a relative name.
static ptrdiff_t
to_base_offset(const char *name)
{
	const char *slash = strrchr(name, '/');
	return slash ? slash + 1 - name : 0;
}

// Resolves both names below the root and runs op on the two directory
// descriptors; a skipped change (dry run) returns its result unchanged.
static int
two_name_op(const char *from, const char *to,
    int (*op)(int, const char *, int, const char *))
{
	const char *from_base, *to_base;
	int ret, from_fd = change_dirfd(from, &from_base, &ret);
	if (from_fd == -1)
		return ret;
	// Both in one directory (a temporary file beside its destination):
	// the second look-up finds the first's descriptor in the cache.  A
	// descriptor that comes back the same is the one still open (a walk
	// opens its new one before the cache closes an old one).
	if (from_base - from == to_base_offset(to)
	    && memcmp(from, to, size_t(from_base - from)) == 0) {
		int to_fd = dest_dirfd(to, &to_base);
		if (to_fd == from_fd)
			return op(from_fd, from_base, to_fd, to_base);
		from_fd = change_dirfd(from, &from_base, &ret);
		if (from_fd == -1)
			return ret;
	}
	// The source's directory may leave the cache: keep it open meanwhile.
	int from_dup = from_fd == AT_FDCWD ? AT_FDCWD
	    : fcntl(from_fd, F_DUPFD_CLOEXEC, 0);
	if (from_dup == -1)
		return -1;
	int to_fd = dest_dirfd(to, &to_base);
	ret = to_fd == -1 ? -1 : op(from_dup, from_base, to_fd, to_base);
	int save_errno = errno;
	if (from_dup != AT_FDCWD)
		close(from_dup);
	errno = save_errno;
	return ret;
}

static int
rename_op(int from_fd, const char *from, int to_fd, const char *to)
{
	return renameat(from_fd, from, to_fd, to);
}

// A hard link to a symlink is a link made too.
static int
link_op(int from_fd, const char *from, int to_fd, const char *to)
{
	struct stat st;
	if (fstatat(from_fd, from, &st, AT_SYMLINK_NOFOLLOW) == 0
	    && S_ISLNK(st.st_mode))
		note_link_place(to_fd, to);
	if (linkat(from_fd, from, to_fd, to, 0) != 0)
		return -1;
	note_made_link(to_fd, to);
	return 0;
}

int
dest_rename(const char *from, const char *to)
{
	return two_name_op(from, to, rename_op);
}

int
dest_link(const char *from, const char *to)
{
	return two_name_op(from, to, link_op);
}

int
dest_readlink(const char *name, char *buf, size_t bufsize)
{
	const char *base;
	int dfd = dest_dirfd(name, &base);
	if (dfd == -1)
		return -1;
	ssize_t len = readlinkat(dfd, base, buf, bufsize - 1);
	if (len < 0)
		return -1;
	buf[len] = '\0';
	return static_cast<int>(len);
}

int
dest_chmod(const char *name, mode_t mode)
{
	int ret;
	if (skip_change(&ret))
		return ret;
	if (S_ISLNK(mode))
		return 1;
	const char *base;
	int dfd = dest_dirfd(name, &base);
	if (dfd == -1)
		return -1;
	// Open without following, so that a symlink swapped in is refused;
	// a file we may not read is changed through its name instead, after
	// checking that it is still no symlink.
	int fd = openat(dfd, base, O_RDONLY | O_NOFOLLOW | O_CLOEXEC
	    | O_NONBLOCK);
	if (fd >= 0) {
		ret = close_keep_errno(fd, fchmod(fd, mode & 07777));
	} else if ((fd = open_kept_dirlink(dfd, base, mode)) >= 0) {
		ret = close_keep_errno(fd, fchmod(fd, mode & 07777));
	} else {
		struct stat st;
		if (fstatat(dfd, base, &st, AT_SYMLINK_NOFOLLOW) != 0)
			return -1;
		if (S_ISLNK(st.st_mode))
			return 1;
		ret = fchmodat(dfd, base, mode & 07777, 0);
	}
	if (ret != 0 && (preserve_perms || preserve_executability))
		return ret;
	return 0;
}

int
dest_lchown(const char *name, uid_t uid, gid_t gid, mode_t mode)
{
	const char *base;
	int ret, dfd = change_dirfd(name, &base, &ret);
	if (dfd == -1)
		return ret;
	int fd = open_kept_dirlink(dfd, base, mode);
	if (fd >= 0)
		return close_keep_errno(fd, fchown(fd, uid, gid));
	return fchownat(dfd, base, uid, gid, AT_SYMLINK_NOFOLLOW);
}

void
log_set_modtime(const char *name, int64_t modtime)
{
	if (DEBUG_GTE(TIME, 1)) {
		time_t t = static_cast<time_t>(modtime);
		rprintf(LOG_INFO, "set modtime of %s to (%ld) %s\n", name,
		    static_cast<long>(modtime), timestring(t));
	}
}

int
dest_set_modtime(const char *name, int64_t modtime, uint32_t mod_nsec,
    mode_t mode)
{
	log_set_modtime(name, modtime);
	if (S_ISLNK(mode))
		return 1;
	const char *base;
	int ret, dfd = change_dirfd(name, &base, &ret);
	if (dfd == -1)
		return ret;
	struct timespec ts[2];
	ts[0].tv_sec = 0;
	ts[0].tv_nsec = UTIME_NOW;
	ts[1].tv_sec = static_cast<time_t>(modtime);
	ts[1].tv_nsec = mod_nsec < 1000000000 ? mod_nsec : 0;
	int fd = open_kept_dirlink(dfd, base, mode);
	if (fd >= 0)
		return close_keep_errno(fd, futimens(fd, ts));
	return utimensat(dfd, base, ts, AT_SYMLINK_NOFOLLOW);
}

int
dest_mkstemp(char *tmpl, mode_t perms)
{
	if (dry_run) {
		errno = 0;
		return -1;
	}
	if (read_only || list_only) {
		errno = EROFS;
		return -1;
	}
	size_t len = strlen(tmpl);
	if (len < 6 || strcmp(tmpl + len - 6, "XXXXXX") != 0) {
		errno = EINVAL;
		return -1;
	}
	const char *base;
	int dfd = dest_dirfd(tmpl, &base);
	if (dfd == -1)
		return -1;
	static const char letters[] =
	    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
	static constinit uint64_t seed = 0;
	if (!seed)
		seed = (uint64_t(getpid()) << 32) ^ uint64_t(time(nullptr))
		    ^ uint64_t(reinterpret_cast<uintptr_t>(&seed));
	char *x = tmpl + len - 6;
	perms = (perms | S_IWUSR) & 07777;
	for (int tries = 0; tries < 1000; tries++) {
		seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
		uint64_t v = seed >> 16;
		for (int i = 0; i < 6; i++, v /= 62)
			x[i] = letters[v % 62];
		int fd = openat(dfd, base, O_RDWR | O_CREAT | O_EXCL
		    | O_NOFOLLOW | O_CLOEXEC, perms);
		if (fd >= 0) {
			// The umask must not narrow what the caller asked for.
			if (fchmod(fd, perms) != 0 && preserve_perms) {
				int save_errno = errno;
				close(fd);
				unlinkat(dfd, base, 0);
				errno = save_errno;
				return -1;
			}
			return fd;
		}
		if (errno != EEXIST)
			return -1;
	}
	errno = EEXIST;
	return -1;
}
