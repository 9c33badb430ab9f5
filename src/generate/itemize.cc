// The itemized change string of item flags (the %i escape and -i).
#include "generate/itemize.h"

#include <cstring>
#include <sys/stat.h>

#include "lib/base.h"
#include "opts/options.h"
#include "wire/compat.h"

// Fills the caller's buffer in place, update kind first, then file type and attribute columns,
// which are finally overwritten for new or missing data and blanked when nothing changed.
char *
log_iflags_string(char *buf, int iflags, unsigned int mode, const char *op)
{
	uint32_t fl = (uint32_t)iflags;
	if (fl & ITEM_DELETION) {
		// Twelve bytes are eleven characters plus the terminator.
		memcpy(buf, "*deleting  ", 12);
		return buf;
	}
	char *c = buf;
	if (fl & ITEM_LOCAL)
		c[0] = fl & ITEM_ALTNAME_FOLLOWS ? 'h' : 'c';
	else if (!(fl & ITEM_XFER))
		c[0] = '.';
	else
		c[0] = !local_server && *op == 's' ? '<' : '>';
	if (S_ISLNK(mode)) {
		c[1] = 'L';
		// For symlinks the size bit means the time was not set, so it selects 'T' below instead.
		c[3] = '.';
		c[4] = !(fl & ITEM_SHOW_TIME) ? '.'
		    : !preserve_times || !receiver_symlink_times
			|| (fl & ITEM_SHOW_TIME_FAIL) ? 'T' : 't';
	} else {
		c[1] = S_ISDIR(mode) ? 'd'
		    : S_ISSOCK(mode) || S_ISFIFO(mode) ? 'S'
		    : S_ISCHR(mode) || S_ISBLK(mode) ? 'D'
		    : 'f';
		c[3] = fl & ITEM_SHOW_SIZE ? 's' : '.';
		c[4] = !(fl & ITEM_SHOW_TIME) ? '.'
		    : !preserve_times ? 'T' : 't';
	}
	c[2] = fl & ITEM_SHOW_CHANGE ? 'c' : '.';
	c[5] = fl & ITEM_SHOW_PERMS ? 'p' : '.';
	c[6] = fl & ITEM_SHOW_OWNER ? 'o' : '.';
	c[7] = fl & ITEM_SHOW_GROUP ? 'g' : '.';
	c[8] = fl & 1 ? 'u' : '.';
	c[9] = fl & ITEM_SHOW_ACL ? 'a' : '.';
	c[10] = fl & ITEM_SHOW_XATTR ? 'x' : '.';
	c[11] = '\0';

	if (fl & (ITEM_NEW | ITEM_NO_DATA)) {
		// ITEM_NEW wins over ITEM_NO_DATA; a received new file reads ">f+++++++++".
		memset(c + 2, fl & ITEM_NEW ? '+' : '?', 9);
	} else if (c[0] == '.' || c[0] == 'h' || c[0] == 'c') {
		int i = 2;
		// The terminator at c[11] stops this scan when all nine columns are dots.
		while (c[i] == '.')
			i++;
		if (!c[i])
			memset(c + 2, ' ', 9);
	}
	return buf;
}
