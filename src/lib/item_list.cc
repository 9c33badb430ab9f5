// Item lists and the index queue.
#include "lib/item_list.h"

#include <cstdlib>
#include <cstring>

#include "lib/alloc.h"
#include "lib/base.h"

// ---- growable item lists ------------------------------------------------

void *
expand_item_list(struct item_list *lp, size_t item_size, const char *desc,
    int incr)
{
	// A negative incr grows by that fixed amount. Otherwise a capacity below incr gains incr and a
	// larger one doubles, so with 10 an empty list goes to 10, 20, 40.
	if (lp->count >= lp->malloced) {
		size_t new_size = lp->malloced;
		// Widened before negating, since INT_MIN has no positive int.
		if (incr < 0)
			new_size += static_cast<size_t>(-int64_t(incr));
		else if (new_size < static_cast<size_t>(incr))
			new_size += static_cast<size_t>(incr);
		else if (new_size)
			new_size *= 2;
		else
			new_size = 1;
		// A sum or doubling that wrapped around shows up as a size no larger than before.
		if (new_size <= lp->malloced)
			overflow_exit("expand_item_list");
		void *new_ptr = realloc_array_sized(lp->items, item_size, new_size);
		if (!new_ptr)
			out_of_memory("expand_item_list");
		if (DEBUG_GTE(FLIST, 3)) {
			rprintf(LOG_INFO,
			    "[%s] expand %s to %s bytes, did%s move\n",
			    who_am_i(), desc,
			    big_num(static_cast<int64_t>(new_size * item_size)),
			    new_ptr == lp->items ? " not" : "");
		}
		// The array may have moved, so slot pointers handed out earlier may no longer be valid.
		lp->items = new_ptr;
		lp->malloced = new_size;
	}
	char *slot = static_cast<char *>(lp->items) + lp->count++ * item_size;
	memset(slot, 0, item_size);
	return slot;
}

// ---- index queue --------------------------------------------------------

void
flist_ndx_push(struct flist_ndx_list *lp, int32_t ndx)
{
	struct flist_ndx_item *item = new_array(struct flist_ndx_item, 1);
	if (!item)
		out_of_memory("flist_ndx_push");
	item->next = nullptr;
	item->ndx = ndx;
	if (lp->tail)
		lp->tail->next = item;
	else
		lp->head = item;
	lp->tail = item;
}

int32_t
flist_ndx_pop(struct flist_ndx_list *lp)
{
	// A stored -1 comes back looking like an empty queue.
	struct flist_ndx_item *item = lp->head;
	if (!item)
		return -1;
	int32_t ndx = item->ndx;
	lp->head = item->next;
	// Without this the next push would link through the item freed below.
	if (!lp->head)
		lp->tail = nullptr;
	free(item);
	return ndx;
}
