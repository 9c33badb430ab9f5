// Memory and fatal helpers, item lists, the index queue, the sparse bit set,
// fuzzy basis scoring and the character-class tests.
#include "lib/util.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "filelist/flist.h"
#include "opts/log.h"
#include "opts/options.h"
#include "startup/cleanup.h"
#include "startup/main.h"

// The callers below go on to use the failed pointer after this returns, so they depend on
// exit_cleanup ending the process. The bracketed part of the message tells which role the process
// was in.
void
out_of_memory(const char *name)
{
	rprintf(LOG_ERROR, "ERROR: out of memory in %s [%s]\n", name,
	    who_am_i());
	exit_cleanup(RERR_MALLOC);
}

void
overflow_exit(const char *name)
{
	rprintf(LOG_ERROR, "ERROR: buffer overflow in %s [%s]\n", name,
	    who_am_i());
	exit_cleanup(RERR_MALLOC);
}

// operator new calls its handler again after each return and retries, so a handler that frees
// nothing must not return. Going through out_of_memory ends the process instead.
static void
new_failed(void)
{
	out_of_memory("new");
}

void
install_new_handler(void)
{
	std::set_new_handler(new_failed);
}

// Failure comes back as a null pointer with errno set, and the caller decides whether it is fatal.
// A zero count or size is raised to 1, so a null result means failure and not an empty request.
void *
_new_array(size_t count, size_t size, int zeroed)
{
	if (size == 0)
		size = 1;
	if (!array_fits(count, size)) {
		errno = ENOMEM;
		return nullptr;
	}
	if (count == 0)
		count = 1;
	return zeroed ? calloc(count, size) : malloc(count * size);
}

// Size comes before count here, the reverse of _new_array, and the compiler can't catch a swap. On
// failure the old block is untouched and still the caller's. Bytes gained by growing are not
// cleared.
void *
_realloc_array(void *ptr, size_t size, size_t count)
{
	if (size == 0)
		size = 1;
	if (!array_fits(count, size)) {
		errno = ENOMEM;
		return nullptr;
	}
	if (count == 0)
		count = 1;
	if (!ptr)
		return malloc(count * size);
	return realloc(ptr, count * size);
}

const char *
sum_as_hex(const char *sum)
{
	// The result lives in one static buffer, so the next call overwrites it; copy it before asking
	// for a second sum.
	static char buf[32 * 2 + 1];
	static constexpr char hexdigits[] = "0123456789abcdef";
	int len = checksum_len;
	if (len > 32)
		len = 32;
	if (len < 0)
		len = 0;
	for (int i = 0; i < len; i++) {
		// Without the unsigned cast a byte such as 0xAF could be negative and index before the
		// digit table. As unsigned it splits into 10 and 15, giving "af".
		unsigned char c = static_cast<unsigned char>(sum[i]);
		buf[i * 2] = hexdigits[c >> 4];
		buf[i * 2 + 1] = hexdigits[c & 0xF];
	}
	buf[len * 2] = '\0';
	return buf;
}

// ---- growable item lists --------------------------------------------------

void *
expand_item_list(struct item_list *lp, size_t item_size, const char *desc,
    int incr)
{
	if (lp->count >= lp->malloced) {
		size_t new_size = lp->malloced;
		// A negative incr adds a fixed step: -5 gives 5, 10, 15. A positive one is a minimum first
		// size and then doubles: 10 gives 10, 20, 40. Zero starts at 1 and doubles. Widening
		// before the negation keeps INT_MIN from overflowing.
		if (incr < 0)
			new_size += static_cast<size_t>(-int64_t(incr));
		else if (new_size < static_cast<size_t>(incr))
			new_size += static_cast<size_t>(incr);
		else if (new_size)
			new_size *= 2;
		else
			new_size = 1;
		// A sum or doubling that wrapped round would come out no larger than before, and the write
		// below would then land past the block.
		if (new_size <= lp->malloced)
			overflow_exit("expand_item_list");
		void *new_ptr = _realloc_array(lp->items, item_size, new_size);
		if (!new_ptr)
			out_of_memory("expand_item_list");
		if (DEBUG_GTE(FLIST, 3)) {
			rprintf(LOG_INFO,
			    "[%s] expand %s to %s bytes, did%s move\n",
			    who_am_i(), desc,
			    big_num(static_cast<int64_t>(new_size * item_size)),
			    new_ptr == lp->items ? " not" : "");
		}
		// The block may have moved, so item pointers from earlier calls are invalid after a
		// growth. Keep indexes if they must last.
		lp->items = new_ptr;
		lp->malloced = new_size;
	}
	char *slot = static_cast<char *>(lp->items) + lp->count++ * item_size;
	// Realloc leaves new space uncleared, so each slot is zeroed as it is handed out.
	memset(slot, 0, item_size);
	return slot;
}

// ---- index queue ----------------------------------------------------------

void
flist_ndx_push(struct flist_ndx_list *lp, int32_t ndx)
{
	struct flist_ndx_item *item = new_array(struct flist_ndx_item, 1);
	if (!item)
		out_of_memory("flist_ndx_push");
	item->next = nullptr;
	item->ndx = ndx;
	// Head and tail are both null or both set, so testing tail alone tells whether the queue is
	// empty.
	if (lp->tail)
		lp->tail->next = item;
	else
		lp->head = item;
	lp->tail = item;
}

int32_t
flist_ndx_pop(struct flist_ndx_list *lp)
{
	// An empty queue yields -1, which a caller can't tell from a queued -1.
	struct flist_ndx_item *item = lp->head;
	if (!item)
		return -1;
	int32_t ndx = item->ndx;
	lp->head = item->next;
	// Once the last item goes, tail would point at freed memory and the next push would write
	// through it.
	if (!lp->head)
		lp->tail = nullptr;
	free(item);
	return ndx;
}

// ---- sparse bit set -------------------------------------------------------

struct bitbag *
bitbag_create(int max_ndx)
{
	struct bitbag *bb = new_array0(struct bitbag, 1);
	if (!bb)
		out_of_memory("bitbag_create");
	if (max_ndx < 0)
		max_ndx = 0;
	// Rounds up to whole slots, in 64 bits so that a max_ndx near INT_MAX can't overflow. With
	// 131072 bits a slot, 300000 gives 3 slots, and every index below 393216 is accepted. max_ndx
	// acts as a count: 131072 gives one slot, ending at index 131071.
	bb->slot_cnt = static_cast<int>(
	    (static_cast<int64_t>(max_ndx) + BB_PER_SLOT_BITS - 1) /
	    BB_PER_SLOT_BITS);
	bb->bits = new_array0(uint32_t *, static_cast<size_t>(bb->slot_cnt));
	if (!bb->bits)
		out_of_memory("bitbag_create");
	return bb;
}

void
bitbag_destroy(struct bitbag *bb)
{
	if (!bb)
		return;
	for (int i = 0; i < bb->slot_cnt; i++)
		free(bb->bits[i]);
	free(bb->bits);
	free(bb);
}

void
bitbag_set_bit(struct bitbag *bb, int ndx)
{
	// An index beyond the size the bag was made for is a caller's bug,
	// never a reason to write past the slot array.
	if (ndx < 0 || ndx / BB_PER_SLOT_BITS >= bb->slot_cnt)
		overflow_exit("bitbag_set_bit");
	int slot = ndx / BB_PER_SLOT_BITS;
	ndx %= BB_PER_SLOT_BITS;
	// A slot's words are allocated when its first bit is set; a null slot stands for all zeros in
	// the other functions.
	if (!bb->bits[slot]) {
		bb->bits[slot] = new_array0(uint32_t, BB_PER_SLOT_INTS);
		if (!bb->bits[slot])
			out_of_memory("bitbag_set_bit");
	}
	bb->bits[slot][ndx / 32] |= 1u << (ndx % 32);
}

void
bitbag_clear_bit(struct bitbag *bb, int ndx)
{
	// Unlike setting, clearing an index out of range is harmless, since no such bit can be set. A
	// slot left without bits keeps its memory until the bag is destroyed.
	if (ndx < 0 || ndx / BB_PER_SLOT_BITS >= bb->slot_cnt)
		return;
	uint32_t *bits = bb->bits[ndx / BB_PER_SLOT_BITS];
	ndx %= BB_PER_SLOT_BITS;
	if (bits)
		bits[ndx / 32] &= ~(1u << (ndx % 32));
}

int
bitbag_check_bit(struct bitbag *bb, int ndx)
{
	if (ndx < 0 || ndx / BB_PER_SLOT_BITS >= bb->slot_cnt)
		return 0;
	uint32_t *bits = bb->bits[ndx / BB_PER_SLOT_BITS];
	ndx %= BB_PER_SLOT_BITS;
	return bits && (bits[ndx / 32] & (1u << (ndx % 32))) != 0;
}

int
bitbag_next_bit(struct bitbag *bb, int after)
{
	if (after < -1)
		after = -1;
	// Returns the lowest set bit above after, or -1 when none is left, so passing each result back
	// in walks the set in ascending order. The addition is 64-bit because after may be INT_MAX.
	int64_t ndx = static_cast<int64_t>(after) + 1;
	// On leaving a slot, ndx is reset to the first bit of the next one, so only the starting slot
	// is entered part way.
	for (int slot = static_cast<int>(ndx / BB_PER_SLOT_BITS);
	    slot < bb->slot_cnt; slot++, ndx = static_cast<int64_t>(slot) *
	    BB_PER_SLOT_BITS) {
		uint32_t *bits = bb->bits[slot];
		if (!bits)
			continue;
		int i = static_cast<int>(ndx % BB_PER_SLOT_BITS);
		for (int w = i / 32; w < BB_PER_SLOT_INTS; w++) {
			uint32_t word = bits[w];
			// Drops the bits below the start in the first word only. After 32 the start is 33, so
			// word 1 loses its bit 0. The zero test that follows is also needed because
			// __builtin_ctz(0) is undefined.
			if (w == i / 32)
				word &= ~0u << (i % 32);
			if (word) {
				return slot * BB_PER_SLOT_BITS + w * 32 +
				    __builtin_ctz(word);
			}
		}
	}
	return -1;
}

// ---- fuzzy basis scoring --------------------------------------------------

// Backup and version suffixes say nothing about a file's kind, and a purely
// numeric one (a log rotation count) says less than one further left.
const char *
find_filename_suffix(const char *fn, int fn_len, int *len_ptr)
{
	// Leading dots mark a hidden name, not a suffix, so ".bashrc" has none.
	while (fn_len > 0 && *fn == '.') {
		fn++;
		fn_len--;
	}
	bool had_tilde = false;
	if (fn_len > 1 && fn[fn_len - 1] == '~') {
		fn_len--;
		had_tilde = true;
	}

	const char *suf = "";
	*len_ptr = 0;
	while (fn_len > 1) {
		const char *s = fn + fn_len;
		while (--s != fn && *s != '.') {
		}
		if (s == fn)
			break;
		int s_len = fn_len - static_cast<int>(s - fn);
		fn_len = static_cast<int>(s - fn);
		// Each test reads to the real end of the name, so ".bak"
		// matches only as the very last suffix.
		if (s_len == 4 &&
		    (strcmp(s + 1, "bak") == 0 || strcmp(s + 1, "old") == 0))
			continue;
		if (s_len == 5 && strcmp(s + 1, "orig") == 0)
			continue;
		// Skips numbered backups: "foo.c.~1~" has lost its last "~" by now, ".~1" is passed over
		// and ".c" is found next.
		if (s_len > 2 && had_tilde && s[1] == '~' && isDigit(s + 2))
			continue;
		// The result points into fn and is not terminated at its length: for "foo.tar.1" it reads
		// ".tar.1" with length 4. A numeric suffix is kept only as a fallback while the loop looks
		// further left, so "foo.1" still yields ".1".
		suf = s;
		*len_ptr = s_len;
		if (s_len == 1)
			break;
		bool all_digits = true;
		for (int i = 1; i < s_len; i++) {
			if (!isDigit(s + i)) {
				all_digits = false;
				break;
			}
		}
		if (!all_digits)
			break;
	}
	return suf;
}

// Edit distance where each edit costs FUZZY_UNIT plus a character amount, so the number of edits
// dominates and the characters break ties. "a" against "b" is one replacement: 65536 + 1 = 65537.
uint32_t
fuzzy_distance(const char *s1, unsigned len1, const char *s2, unsigned len2)
{
	constexpr int32_t UNIT = static_cast<int32_t>(FUZZY_UNIT);
	if (!len1 || !len2) {
		if (!len1) {
			s1 = s2;
			len1 = len2;
		}
		int32_t cost = 0;
		for (unsigned i = 0; i < len1; i++)
			cost += static_cast<signed char>(s1[i]);
		return static_cast<uint32_t>(static_cast<int32_t>(len1) * UNIT +
		    cost);
	}
	if (len2 > MAXPATHLEN)
		len2 = MAXPATHLEN;
	if (len1 > MAXPATHLEN)
		len1 = MAXPATHLEN;

	// One row replaces the full matrix: row[j] is the cost of turning the s1 characters handled so
	// far into the first j + 1 of s2.
	int32_t row[MAXPATHLEN];
	for (unsigned j = 0; j < len2; j++)
		row[j] = static_cast<int32_t>(j + 1) * UNIT;
	for (unsigned i = 0; i < len1; i++) {
		int32_t diag = static_cast<int32_t>(i) * UNIT;
		int32_t above = static_cast<int32_t>(i + 1) * UNIT;
		int32_t c1 = static_cast<signed char>(s1[i]);
		for (unsigned j = 0; j < len2; j++) {
			int32_t c2 = static_cast<signed char>(s2[j]);
			int32_t cost = c1 == c2 ? 0 : UNIT + abs(c1 - c2);
			int32_t diag_inc = diag + cost;
			// row[j] still holds the value from the previous s1 character, so left is the cost
			// before dropping s1[i]. above is the cell just written for j - 1, before adding
			// s2[j].
			int32_t left = row[j];
			int32_t left_inc = left + UNIT + c1;
			int32_t above_inc = above + UNIT + c2;
			int32_t v = left < above
			    ? (left_inc < diag_inc ? left_inc : diag_inc)
			    : (above_inc < diag_inc ? above_inc : diag_inc);
			row[j] = above = v;
			// The old row[j] becomes the diagonal for the next column; it was saved in left
			// because the line above overwrote it.
			diag = left;
		}
	}
	return static_cast<uint32_t>(row[len2 - 1]);
}

// ---- small shared helpers -------------------------------------------------

void
init_stat_x(struct stat_x *sx_p)
{
	memset(&sx_p->st, 0, sizeof sx_p->st);
	// Pointers are cleared without being freed, so any ACLs held here must be released first.
	sx_p->acc_acl = sx_p->def_acl = nullptr;
}

// Here and below, the byte is read as unsigned because the ctype functions are undefined for
// negative values other than EOF, which plain char can give for bytes above 0x7F.
int
isDigit(const char *ptr)
{
	return isdigit(*reinterpret_cast<const unsigned char *>(ptr));
}

int
isPrint(const char *ptr)
{
	return isprint(*reinterpret_cast<const unsigned char *>(ptr));
}

int
isSpace(const char *ptr)
{
	return isspace(*reinterpret_cast<const unsigned char *>(ptr));
}

int
isLower(const char *ptr)
{
	return islower(*reinterpret_cast<const unsigned char *>(ptr));
}

int
isUpper(const char *ptr)
{
	return isupper(*reinterpret_cast<const unsigned char *>(ptr));
}

int
toLower(const char *ptr)
{
	return tolower(*reinterpret_cast<const unsigned char *>(ptr));
}

int
toUpper(const char *ptr)
{
	return toupper(*reinterpret_cast<const unsigned char *>(ptr));
}
