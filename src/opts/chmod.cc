// Permission-change rules.
#include "lib/base.h"
#include "opts/chmod.h"

#include <cstdlib>
#include <new>
#include <sys/stat.h>


constexpr unsigned ALL_PERM_BITS = 07777;

// What one clause has seen so far.
struct chmod_clause {
	enum class state : uint8_t { who, what, octal } st;
	unsigned who;     // multiplier: 0100 u, 010 g, 01 o
	unsigned what;    // 4 r, 2 w, 1 x
	unsigned topbits; // set-id bits marked by u and g
	unsigned topoct;  // special bits the clause sets or clears
	unsigned octal;
	char op;
	uint8_t flags;
};

// Takes one character of the part before the operator.
static bool
clause_who(struct chmod_clause *c, char ch)
{
	switch (ch) {
	case 'D':
		if (c->flags & CHMOD_FILES_ONLY)
			return false;
		c->flags |= CHMOD_DIRS_ONLY;
		return true;
	case 'F':
		if (c->flags & CHMOD_DIRS_ONLY)
			return false;
		c->flags |= CHMOD_FILES_ONLY;
		return true;
	case 'u':
		c->who |= 0100;
		c->topbits |= 04000;
		return true;
	case 'g':
		c->who |= 010;
		c->topbits |= 02000;
		return true;
	case 'o':
		c->who |= 01;
		return true;
	case 'a':
		c->who |= 0111;
		return true;
	case '+':
	case '-':
	case '=':
		c->op = ch;
		c->st = chmod_clause::state::what;
		return true;
	}
	if (ch >= '0' && ch <= '7' && c->who == 0) {
		c->octal = unsigned(ch - '0');
		c->st = chmod_clause::state::octal;
		return true;
	}
	return false;
}

// Takes one character after the operator.
static bool
clause_what(struct chmod_clause *c, char ch)
{
	switch (ch) {
	case 'r':
		c->what |= 4;
		return true;
	case 'w':
		c->what |= 2;
		return true;
	case 'X':
		c->flags |= CHMOD_X_KEEP;
		c->what |= 1;
		return true;
	case 'x':
		c->what |= 1;
		return true;
	case 't':
		c->topoct |= 01000;
		return true;
	case 's':
		// Without u or g there is no set-id bit to pick: set-uid it is.
		if (c->topbits)
			c->topoct |= c->topbits;
		else
			c->topoct = 04000;
		return true;
	}
	return false;
}

// Turns a completely read clause into its masks.
static bool
clause_compile(const struct chmod_clause *c, struct chmod_mode *m)
{
	m->next = nullptr;
	m->flags = c->flags;
	if (c->st == chmod_clause::state::octal) {
		m->mode_and = 0;
		m->mode_or = uint16_t(c->octal);
		return true;
	}
	if (c->st != chmod_clause::state::what)
		return false;
	unsigned who = c->who, bits;
	if (who == 0) {
		who = 0111;
		bits = (c->what * 0111) & ~unsigned(orig_umask);
	} else
		bits = c->what * who;
	unsigned keep, set;
	switch (c->op) {
	case '+':
		keep = ALL_PERM_BITS;
		set = bits + c->topoct;
		break;
	case '-':
		keep = ALL_PERM_BITS - bits - c->topoct;
		set = 0;
		break;
	default: // '='
		keep = ALL_PERM_BITS - who * 7 - (c->topoct ? c->topbits : 0);
		set = bits + c->topoct;
		break;
	}
	m->mode_and = uint16_t(keep & ALL_PERM_BITS);
	m->mode_or = uint16_t(set & ALL_PERM_BITS);
	return true;
}

// Parses the clause at *p up to a "," or the end and moves *p past it.
static bool
parse_clause(const char **p, struct chmod_mode *m)
{
	struct chmod_clause c = {};
	c.st = chmod_clause::state::who;
	const char *s = *p;
	for (; *s && *s != ','; s++) {
		bool ok;
		switch (c.st) {
		case chmod_clause::state::who:
			ok = clause_who(&c, *s);
			break;
		case chmod_clause::state::what:
			ok = clause_what(&c, *s);
			break;
		default:
			ok = *s >= '0' && *s <= '7';
			if (ok)
				c.octal = c.octal * 8 + unsigned(*s - '0');
			ok = ok && c.octal <= ALL_PERM_BITS;
			break;
		}
		if (!ok)
			return false;
	}
	*p = s;
	return clause_compile(&c, m);
}

struct chmod_mode *
parse_chmod(const char *text, struct chmod_mode **root_p)
{
	struct chmod_mode *first = nullptr, **tail = &first;
	const char *p = text;
	for (;;) {
		struct chmod_mode m;
		if (!parse_clause(&p, &m)) {
			free_chmod_mode(first);
			return nullptr;
		}
		*tail = new struct chmod_mode(m);
		tail = &(*tail)->next;
		if (*p == '\0')
			break;
		p++; // the ","; an empty clause after it fails above
	}
	struct chmod_mode **end = root_p;
	while (*end)
		end = &(*end)->next;
	*end = first;
	return first;
}

mode_t
tweak_mode(mode_t mode, const struct chmod_mode *list)
{
	mode_t incoming = mode;
	bool is_dir = S_ISDIR(mode);
	mode_t perms = mode & ALL_PERM_BITS;
	for (; list; list = list->next) {
		if ((list->flags & CHMOD_DIRS_ONLY) && !is_dir)
			continue;
		if ((list->flags & CHMOD_FILES_ONLY) && is_dir)
			continue;
		mode_t set = list->mode_or;
		// "X" gives execute permission only to directories and to
		// files that already had some.
		if ((list->flags & CHMOD_X_KEEP) && !is_dir
		    && !(incoming & 0111))
			set &= ~mode_t(0111);
		perms = (perms & list->mode_and) | set;
	}
	return (mode & ~mode_t(ALL_PERM_BITS)) | perms;
}

void
free_chmod_mode(struct chmod_mode *list)
{
	while (list) {
		struct chmod_mode *next = list->next;
		delete list;
		list = next;
	}
}
