// Hard-link groups: the device/inode table, the chains of each received
// list and the prior-group table that joins lists.
#include "filelist/hlink.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "filelist/flist.h"
#include "lib/base.h"
#include "lib/hashtable.h"
#include "lib/le32.h"
#include "opts/log.h"
#include "opts/options.h"

static constinit struct hashtable *dev_tbl = nullptr;
static constinit struct hashtable *last_inner = nullptr;
static constinit int64_t last_dev = 0;

// Receiving side, incremental recursion: group number + 1 -> a record.
// A record is either 5 bytes, a 0 and the index of the group's last member
// seen so far (least significant byte first), or the leader's name once it
// is in place (its first byte is never 0).
static constinit struct hashtable *prior_tbl = nullptr;

// A table key is never 0: the device goes as its number + 1, the inode
// and the group number as themselves + 1 (a wrap only merges two keys).
static int64_t
nonzero_key(int64_t v)
{
	uint64_t k = uint64_t(v) + 1;
	return k ? int64_t(k) : 1;
}

void
init_hard_links(void)
{
	if (am_sender || protocol_version < 30)
		dev_tbl = hashtable_create(16, 1);
	else if (inc_recurse)
		prior_tbl = hashtable_create(1024, 0);
}

struct ht_int64_node *
idev_find(int64_t dev, int64_t ino)
{
	if (!dev_tbl)
		dev_tbl = hashtable_create(16, 1);
	if (!last_inner || dev != last_dev) {
		auto *node = static_cast<struct ht_int64_node *>(
		    hashtable_find(dev_tbl, nonzero_key(dev), 1));
		if (!node->data) {
			node->data = hashtable_create(512, 1);
			if (DEBUG_GTE(HLINK, 3)) {
				rprintf(LOG_INFO, "[%s] created hashtable for "
				    "dev %s\n", who_am_i(), big_num(dev));
			}
		}
		last_inner = static_cast<struct hashtable *>(node->data);
		last_dev = dev;
	}
	return static_cast<struct ht_int64_node *>(
	    hashtable_find(last_inner, nonzero_key(ino), 1));
}

void
idev_destroy(void)
{
	if (!dev_tbl)
		return;
	auto *nodes = static_cast<struct ht_int64_node *>(dev_tbl->nodes);
	for (int32_t i = 0; i < dev_tbl->size; i++) {
		if (nodes[i].key)
			hashtable_destroy(
			    static_cast<struct hashtable *>(nodes[i].data));
	}
	hashtable_destroy(dev_tbl);
	dev_tbl = last_inner = nullptr;
}

static constinit int32_t pair_groups = 0;

int32_t
hlink_pair_gnum(int64_t dev, int64_t ino)
{
	struct ht_int64_node *node = idev_find(dev, ino);
	if (!node->data)
		node->data = reinterpret_cast<void *>(intptr_t(++pair_groups));
	return int32_t(reinterpret_cast<intptr_t>(node->data) - 1);
}

// ---- the receiving side's chains -------------------------------------------

static int32_t
wire_ndx(const struct file_list *flist, int pos)
{
	return unsort_ndx ? F_UNSORTED_POS(flist->sorted_items[pos])
	    : flist->ndx_start + pos;
}

struct file_entry *
hlink_entry(int ndx, struct file_list **flist_p)
{
	struct file_list *flist = flist_for_ndx(ndx, nullptr);
	if (!flist || ndx < flist->ndx_start)
		return nullptr;
	if (flist_p)
		*flist_p = flist;
	return flist->items[ndx - flist->ndx_start];
}

static struct ht_int32_node *
prior_node(int32_t gnum, int allocate)
{
	return static_cast<struct ht_int32_node *>(
	    hashtable_find(prior_tbl, nonzero_key(gnum), allocate));
}

static int32_t
record_last(const char *rec)
{
	return int32_t(get_le32(reinterpret_cast<const uint8_t *>(rec + 1)));
}

static void
record_set_last(char *rec, int32_t ndx)
{
	put_le32(reinterpret_cast<uint8_t *>(rec + 1), uint32_t(ndx));
}

// Step 1 of matching under incremental recursion: the predecessor of the
// run's first member in an earlier list (-1 none); *first: it leads.
// Returns -2 for a group below the list that no earlier list announced.
static int32_t
prior_link(const struct file_list *flist, int32_t gnum, bool *first,
    char **rec_p)
{
	*first = false;
	*rec_p = nullptr;
	struct ht_int32_node *node = prior_node(gnum, 0);
	if (!node && gnum < flist->ndx_start)
		return -2;
	node = prior_node(gnum, 1);
	char *rec = static_cast<char *>(node->data);
	if (!rec) {
		rec = static_cast<char *>(calloc(1, 5));
		if (!rec)
			out_of_memory("match_hard_links");
		node->data = rec;
		*first = true;
		*rec_p = rec;
		return -1;
	}
	if (rec[0])
		return -1; // a leader in place: members link to its name
	*rec_p = rec;
	int32_t last = record_last(rec);
	struct file_entry *fp = hlink_entry(last, nullptr);
	if (!fp) {
		*first = true;
		return -1;
	}
	fp->flags &= ~FLAG_HLINK_LAST;
	return last;
}

struct hlink_pos {
	int32_t gnum, pos;
};

// Links one run of members of group gnum (positions in sorted order).
// Returns false for a group that cannot be this list's.
static bool
match_run(struct file_list *flist, const struct hlink_pos *run, size_t n)
{
	bool first = true;
	char *rec = nullptr;
	int32_t prev = -1;
	if (inc_recurse && (prev = prior_link(flist, run[0].gnum, &first,
	    &rec)) == -2)
		return false;
	if (!inc_recurse && n == 1) {
		// Alone in the transfer: an ordinary file.
		struct file_entry *f = flist->sorted_items[run[0].pos];
		f->flags = uint16_t((f->flags & ~(FLAG_HLINKED
		    | FLAG_HLINK_FIRST)) | FLAG_HLINK_DONE);
		return true;
	}
	if (first)
		flist->sorted_items[run[0].pos]->flags |= FLAG_HLINK_FIRST;
	for (size_t i = 0; i < n; i++) {
		struct file_entry *f = flist->sorted_items[run[i].pos];
		F_HLINK_PREV(f) = prev;
		prev = wire_ndx(flist, run[i].pos);
	}
	flist->sorted_items[run[n - 1].pos]->flags |= FLAG_HLINK_LAST;
	if (rec)
		record_set_last(rec, prev);
	return true;
}

int32_t
match_hard_links(struct file_list *flist)
{
	if (list_only || flist->used == 0)
		return -1;
	std::vector<struct hlink_pos> members;
	for (int i = flist->low; i <= flist->high; i++) {
		struct file_entry *f = flist->sorted_items[i];
		if (f->basename[0] && f->flags & FLAG_HLINKED)
			members.push_back({F_HLINK_GNUM(f), i});
	}
	std::sort(members.begin(), members.end(),
	    [](const hlink_pos &a, const hlink_pos &b) {
		    return a.gnum != b.gnum ? a.gnum < b.gnum : a.pos < b.pos;
	    });
	for (size_t i = 0, j; i < members.size(); i = j) {
		for (j = i + 1; j < members.size()
		    && members[j].gnum == members[i].gnum; j++) {
		}
		if (!match_run(flist, &members[i], j - i))
			return members[i].gnum;
	}
	if (protocol_version < 30)
		idev_destroy();
	return -1;
}

void
hlink_match_list(struct file_list *flist)
{
	int32_t bad = match_hard_links(flist);
	if (bad < 0)
		return;
	rprintf(LOG_ERROR, "hard-link group %d lies below its list (%d) [%s]\n",
	    bad, flist->ndx_start, who_am_i());
	exit_cleanup(RERR_PROTOCOL);
}

void
hlink_reset(void)
{
	idev_destroy();
	if (!prior_tbl)
		return;
	auto *nodes = static_cast<struct ht_int32_node *>(prior_tbl->nodes);
	for (int32_t i = 0; i < prior_tbl->size; i++)
		free(nodes[i].data);
	hashtable_destroy(prior_tbl);
	prior_tbl = nullptr;
	pair_groups = 0;
}

// A chain is never longer than the entries alive: a longer walk is a loop.
[[noreturn]] static void
chain_loops(int ndx)
{
	rprintf(LOG_ERROR, "hard-link chain of %d loops [%s]\n", ndx,
	    who_am_i());
	exit_cleanup(RERR_MESSAGEIO);
}

bool
check_prior(struct file_entry *file, int gnum, int *ndx_p,
    struct file_list **flist_p, const char **path_p)
{
	*path_p = nullptr;
	int32_t ndx = F_HLINK_PREV(file);
	for (int64_t steps = 0; ndx >= 0; steps++) {
		if (steps > int64_t(file_total) + flist_cnt)
			chain_loops(ndx);
		struct file_list *fl;
		struct file_entry *fp = hlink_entry(ndx, &fl);
		if (!fp)
			break;
		if (!(fp->flags & FLAG_SKIP_HLINK)) {
			*ndx_p = ndx;
			*flist_p = fl;
			return true;
		}
		ndx = F_HLINK_PREV(fp);
		F_HLINK_PREV(file) = ndx;
	}
	if (!inc_recurse)
		return false;
	struct ht_int32_node *node = prior_node(gnum, 0);
	if (!node || !node->data) {
		rprintf(LOG_ERROR, "internal: hard-link group %d has no node "
		    "(node->data != NULL) [%s]\n", gnum, who_am_i());
		exit_cleanup(RERR_MESSAGEIO);
	}
	const char *rec = static_cast<const char *>(node->data);
	if (rec[0]) {
		*path_p = rec;
		return true;
	}
	F_HLINK_PREV(file) = -1;
	return false;
}

void
hlink_group_finished(struct file_entry *file, const char *name)
{
	if (!inc_recurse)
		return;
	int32_t gnum = F_HLINK_GNUM(file);
	struct ht_int32_node *node = prior_node(gnum, 0);
	if (!node) {
		rprintf(LOG_ERROR, "Unable to find a hlink node for %d (%s)\n",
		    gnum, name);
		exit_cleanup(RERR_MESSAGEIO);
	}
	char *rec = static_cast<char *>(node->data);
	if (!rec) {
		rprintf(LOG_ERROR, "Hlink node data for %d is NULL (%s)\n",
		    gnum, name);
		exit_cleanup(RERR_MESSAGEIO);
	}
	if (rec[0]) {
		rprintf(LOG_ERROR,
		    "Hlink node data for %d already has path=%s (%s)\n", gnum,
		    rec, name);
		exit_cleanup(RERR_MESSAGEIO);
	}
	free(rec);
	node->data = strdup(name);
	if (!node->data)
		out_of_memory("hlink_group_finished");
}

// A leader that was being sent failed while members waited for it: the
// first of them leads now, the others keep waiting (for it).  Returns its
// index, or -1 when none waited.
static int
promote_waiting(struct file_entry *file, struct file_list **flist_p)
{
	int ndx = F_HLINK_PREV(file);
	struct file_list *fl;
	struct file_entry *fp = hlink_entry(ndx, &fl);
	if (!fp || (fp->flags & (FLAG_FILE_SENT | FLAG_HLINK_DONE))
	    != FLAG_FILE_SENT)
		return -1;
	fp->flags = uint16_t((fp->flags & ~FLAG_FILE_SENT) | FLAG_HLINK_FIRST
	    | FLAG_HLINK_LAST);
	*flist_p = fl;
	return ndx;
}

int
skip_hard_link(struct file_entry *file, struct file_list **flist_p)
{
	file->flags |= FLAG_SKIP_HLINK;
	int lead = -1;
	if (file->flags & FLAG_FILE_SENT && !(file->flags & FLAG_HLINK_DONE)
	    && (lead = promote_waiting(file, flist_p)) >= 0)
		return lead;
	if (!(file->flags & FLAG_HLINK_LAST))
		return -1;
	int ndx;
	const char *path;
	struct file_list *fl;
	int gnum = inc_recurse ? F_HLINK_GNUM(file) : -1;
	if (!check_prior(file, gnum, &ndx, &fl, &path) || path)
		return -1;
	struct file_entry *fp = fl->items[ndx - fl->ndx_start];
	if (fp->flags & (FLAG_HLINK_DONE | FLAG_FILE_SENT))
		return -1;
	fp->flags |= FLAG_HLINK_LAST;
	*flist_p = fl;
	return ndx;
}
