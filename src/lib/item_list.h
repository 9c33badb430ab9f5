// Small growable containers: item lists and the FIFO queue of file
// indexes.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- growable item lists ------------------------------------------------

struct item_list {
	void *items;
	size_t count;
	size_t malloced;
};
#define EXPAND_ITEM_LIST(lp, type, incr) \
	static_cast<type *>(expand_item_list((lp), sizeof(type), #type, (incr)))

// Returns the slot for one new item (count already raised); grows the array
// first when full.  Never returns null (allocation failure exits).
void *expand_item_list(struct item_list *lp, size_t item_size,
    const char *desc, int incr);

// ---- index queue --------------------------------------------------------

struct flist_ndx_item {
	struct flist_ndx_item *next;
	int32_t ndx;
};
struct flist_ndx_list {
	struct flist_ndx_item *head, *tail;
};

void flist_ndx_push(struct flist_ndx_list *lp, int32_t ndx);
// The oldest index, or -1 when empty.
int32_t flist_ndx_pop(struct flist_ndx_list *lp);
