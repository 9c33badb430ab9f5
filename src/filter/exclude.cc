// Filter rules: parsing rule texts and files, the ordered rule lists, the
// per-directory merge files, matching a name against a list, and the rule
// exchange with the peer.
#include "filter/exclude.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "filter/wildmatch.h"
#include "lib/alloc.h"
#include "lib/base.h"
#include "lib/chars.h"
#include "lib/path.h"
#include "opts/log.h"
#include "opts/options.h"

constinit struct filter_rule_list filter_list = {nullptr, nullptr, nullptr,
    ""};
constinit struct filter_rule_list cvs_filter_list = {nullptr, nullptr,
    nullptr, " [global CVS]"};
constinit struct filter_rule_list daemon_filter_list = {nullptr, nullptr,
    nullptr, " [daemon]"};
constinit int ignore_perishable = 0;

static const char default_cvsignore[] =
    "RCS SCCS CVS CVS.adm RCSLOG cvslog.* tags TAGS .make.state "
    ".nse_depinfo *~ #* .#* ,* _$* *$ *.old *.bak *.BAK *.orig *.rej "
    ".del-* *.a *.olb *.o *.obj *.so *.exe *.Z *.elc *.ln core .svn/ .git/ "
    ".hg/ .bzr/";

// The template bits every new rule inherits; the others only steer parsing.
constexpr uint32_t TEMPLATE_COPIED = RULE_PERISHABLE | RULE_NEGATE |
    RULE_DIRECTORY | RULE_INCLUDE | RULE_ABS_PATH;

// Merge files that merge merge files: a file that names itself (or a
// cycle of them) must not recurse until the stack runs out.
constexpr int MAX_MERGE_DEPTH = 32;

// Depth slots of change_local_filter_dir: one per possible path element.
constexpr int MAX_FILTER_DEPTH = MAXPATHLEN / 2 + 1;

// Longest rule prefix ("-/!Cnw+esrp" and the like) before its space.
constexpr unsigned int MAX_RULE_PREFIX = 15;

static struct filter_rule template_rule;

// The active dir-merge rules, in activation order.
static struct filter_rule **mergelist_parents;
static int mergelist_cnt, mergelist_size;
// Active rules below this index belong to a pushed level that is still
// live; only rules at or above it may be deactivated.
static int mergelist_floor;
static bool parent_dirscan;

// The directory whose merge files are read: absolute, ending in "/" (unless
// it is "/").  Two spare bytes let a 1023-byte name get its "/"; such a
// directory can hold no merge file and is refused when one is appended.
static char dirbuf[MAXPATHLEN + 2];
static unsigned int dirbuf_len;
static int dirbuf_depth;

// Rule files whose content the peer or the transferred tree controls: in a
// daemon module their final component must not be a symlink, or a client
// could make the daemon read (and echo back in error messages) a file
// outside the module.
constinit int untrusted_rules = 0;
static int merge_depth;

struct local_filter_state {
	int mergelist_cnt;
	int prev_floor;
	struct filter_rule_list *mergelists;
};

#define filter_assert(cond) \
	((cond) ? (void)0 : filter_assert_fail(#cond, __LINE__))

[[noreturn]] static void
filter_assert_fail(const char *what, int line)
{
	fatal_role(RERR_UNSUPPORTED, "internal error: %s at %s(%d)", what,
	    __FILE__, line);
}

static inline bool
is_space(char c)
{
	return isspace(static_cast<unsigned char>(c)) != 0;
}

// ---- rule records ---------------------------------------------------------

struct filter_rule *
rule_template(uint32_t rflags)
{
	template_rule.rule_flags = rflags;
	return &template_rule;
}

static struct filter_rule *
rule_new(uint32_t rflags)
{
	struct filter_rule *rule = new_array0(struct filter_rule, 1);
	if (rule == nullptr)
		out_of_memory("add_rule");
	rule->rule_flags = rflags;
	return rule;
}

static char *
str_dup(const char *s, size_t len, const char *who)
{
	char *p = new_array(char, len + 1);
	if (p == nullptr)
		out_of_memory(who);
	memcpy(p, s, len);
	p[len] = '\0';
	return p;
}

static const char *
base_name(const char *path)
{
	const char *slash = strrchr(path, '/');
	return slash != nullptr ? slash + 1 : path;
}

static void
free_rule_chain(struct filter_rule *rule)
{
	while (rule != nullptr) {
		struct filter_rule *next = rule->next;
		free_filter_rule(rule);
		rule = next;
	}
}

// Removes an active dir-merge rule from the registry.  Activations nest:
// the rule must be one of those activated since the innermost live push.
static void
deactivate_mergelist(struct filter_rule *rule)
{
	int i = mergelist_cnt;
	while (i-- > 0 && mergelist_parents[i] != rule) {}
	filter_assert(i >= 0);
	filter_assert(i >= mergelist_floor);
	filter_assert(rule->u.mergelist->parent_dirscan_head == nullptr);
	if (DEBUG_GTE(FILTER, 2)) {
		rprintf(LOG_INFO, "[%s] deactivating mergelist #%d%s\n",
		    who_am_i(), i, rule->u.mergelist->debug_label);
	}
	memmove(mergelist_parents + i, mergelist_parents + i + 1,
	    (mergelist_cnt - i - 1) * sizeof mergelist_parents[0]);
	mergelist_cnt--;
}

void
free_filter_rule(struct filter_rule *rule)
{
	if (rule->rule_flags & RULE_PERDIR_MERGE) {
		struct filter_rule_list *lp = rule->u.mergelist;
		// Never pushed, or cleared by its pops: what its list still
		// holds is its own.  Parent-scan rules remain only on a rule
		// freed while no level is pushed, whose head is then theirs.
		struct filter_rule *own = lp->head;
		if (lp->parent_dirscan_head != nullptr) {
			filter_assert(mergelist_floor == 0 &&
			    own == lp->parent_dirscan_head);
			lp->parent_dirscan_head = nullptr;
		}
		deactivate_mergelist(rule);
		free_rule_chain(own);
		free(const_cast<char *>(lp->debug_label));
		free(lp);
	}
	free(rule->pattern);
	free(rule);
}

void
clear_filter_list(struct filter_rule_list *listp)
{
	if (listp->tail != nullptr) {
		// Rules after the tail are inherited from an outer level and
		// belong to its saved state.
		listp->tail->next = nullptr;
		free_rule_chain(listp->head);
	}
	listp->head = listp->tail = nullptr;
}

// ---- rule prefixes --------------------------------------------------------

const char *
get_rule_prefix(const struct filter_rule *rule, const char *pat,
    const struct rule_prefix_opts *xfer, unsigned int *plen_ptr)
{
	static char buf[MAX_RULE_PREFIX + 2];
	uint32_t rf = rule->rule_flags;
	bool old_peer = xfer && xfer->proto->protocol < 29;
	unsigned int legal_len = old_peer ? 1 : MAX_RULE_PREFIX;
	char *op = buf;

	if (rf & RULE_PERDIR_MERGE) {
		if (old_peer)
			return nullptr;
		*op++ = ':';
	} else if (rf & RULE_INCLUDE)
		*op++ = '+';
	else if (!old_peer || ((pat[0] == '-' || pat[0] == '+') &&
	    pat[1] == ' ') || pat[0] == '!') {
		// An old peer reads an unprefixed line as an exclude, unless
		// it would take the line's own start as a prefix or as the
		// clear rule.
		*op++ = '-';
	} else
		legal_len = 0;
	if (rf & RULE_ABS_PATH)
		*op++ = '/';
	if (rf & RULE_NEGATE)
		*op++ = '!';
	if (rf & RULE_CVS_IGNORE)
		*op++ = 'C';
	else {
		if (rf & RULE_NO_INHERIT)
			*op++ = 'n';
		if (rf & RULE_WORD_SPLIT)
			*op++ = 'w';
		if (rf & RULE_NO_PREFIXES)
			*op++ = rf & RULE_INCLUDE ? '+' : '-';
	}
	if (rf & RULE_EXCLUDE_SELF)
		*op++ = 'e';
	if (rf & RULE_SENDER_SIDE && !old_peer)
		*op++ = 's';
	if (rf & RULE_RECEIVER_SIDE &&
	    (!old_peer || (xfer->delete_excluded && xfer->sender)))
		*op++ = 'r';
	if (rf & RULE_PERISHABLE) {
		if (!xfer || xfer->proto->protocol >= 30)
			*op++ = 'p';
		else if (xfer->sender)
			return nullptr;
	}
	if (static_cast<unsigned int>(op - buf) > legal_len)
		return nullptr;
	if (legal_len)
		*op++ = ' ';
	*op = '\0';
	if (plen_ptr != nullptr)
		*plen_ptr = static_cast<unsigned int>(op - buf);
	return buf;
}

// ---- the filter directory -------------------------------------------------

static void
set_dirbuf_depth(void)
{
	if (sanitize_paths) {
		unsigned int skip = module_dirlen < dirbuf_len ? module_dirlen
		    : dirbuf_len;
		dirbuf_depth = count_dir_elements(dirbuf + skip);
	}
}

void
set_filter_dir(const char *dir, unsigned int dirlen)
{
	unsigned int len = 0;
	if (*dir != '/') {
		memcpy(dirbuf, curr_dir, curr_dir_len);
		dirbuf[curr_dir_len] = '/';
		len = curr_dir_len + 1;
		if (len + dirlen >= MAXPATHLEN)
			dirlen = 0;
	} else if (dirlen >= MAXPATHLEN)
		dirlen = MAXPATHLEN - 1;
	memcpy(dirbuf + len, dir, dirlen);
	dirbuf[len + dirlen] = '\0';
	int cleaned = clean_fname(dirbuf, CFN_COLLAPSE_DOT_DOT_DIRS);
	dirbuf_len = cleaned > 0 ? static_cast<unsigned int>(cleaned) : 0;
	if (dirbuf_len > 1 && dirbuf[dirbuf_len - 1] == '.' &&
	    dirbuf[dirbuf_len - 2] == '/')
		dirbuf_len -= 2;
	if (dirbuf_len != 1)
		dirbuf[dirbuf_len++] = '/';
	dirbuf[dirbuf_len] = '\0';
	set_dirbuf_depth();
}

// Resolves a merge-file name (len bytes of merge_file, or up to its NUL
// when len_ptr is null) against the filter directory, skipping prefix_skip
// bytes of it.  Returns merge_file itself for a plain per-directory name
// (per_dir, outside a parent scan), else a static buffer (its length in
// *len_ptr), or nullptr after reporting a name that does not fit.
static const char *
parse_merge_name(const char *merge_file, size_t *len_ptr,
    unsigned int prefix_skip, bool per_dir)
{
	static char buf[MAXPATHLEN];
	size_t len = len_ptr != nullptr ? *len_ptr : strlen(merge_file);

	if (per_dir && !parent_dirscan && *merge_file != '/' &&
	    memchr(merge_file, '/', len) == nullptr)
		return merge_file;
	if (len >= MAXPATHLEN)
		goto overflow;
	if (sanitize_paths) {
		char tmp[MAXPATHLEN];
		memcpy(tmp, merge_file, len);
		tmp[len] = '\0';
		const char *root = prefix_skip ? "/" : nullptr;
		if (sanitize_path(buf, tmp, root, dirbuf_depth, 0) == nullptr)
			goto overflow;
		len = strlen(buf);
	} else {
		memcpy(buf, merge_file, len);
		buf[len] = '\0';
		len = static_cast<size_t>(clean_fname(buf,
		    CFN_COLLAPSE_DOT_DOT_DIRS));
	}
	if (*buf != '/') {
		size_t d_len = dirbuf_len > prefix_skip
		    ? dirbuf_len - prefix_skip : 0;
		if (d_len + len >= MAXPATHLEN)
			goto overflow;
		memmove(buf + d_len, buf, len + 1);
		memcpy(buf, dirbuf + prefix_skip, d_len);
		len = static_cast<size_t>(clean_fname(buf,
		    CFN_COLLAPSE_DOT_DOT_DIRS));
	}
	if (len_ptr != nullptr)
		*len_ptr = len;
	return buf;

overflow:
	rprintf(LOG_ERROR, "merge-file name overflows: %.*s\n",
	    static_cast<int>(len_ptr != nullptr ? *len_ptr
		: strlen(merge_file)), merge_file);
	return nullptr;
}

// ---- adding a rule --------------------------------------------------------

static size_t
count_slashes(const char *s, size_t len)
{
	size_t n = 0;
	for (size_t i = 0; i < len; i++)
		n += s[i] == '/';
	return n;
}

static void
activate_mergelist(struct filter_rule *rule)
{
	const char *base = base_name(rule->pattern);
	struct filter_rule_list *lp = new_array0(struct filter_rule_list, 1);
	size_t blen = strlen(base);
	char *label = new_array(char, blen + sizeof " [per-dir ]");
	if (lp == nullptr || label == nullptr)
		out_of_memory("add_rule");
	snprintf(label, blen + sizeof " [per-dir ]", " [per-dir %s]", base);
	lp->debug_label = label;
	rule->u.mergelist = lp;
	if (mergelist_cnt == mergelist_size) {
		mergelist_size += 5;
		mergelist_parents = realloc_array(mergelist_parents,
		    struct filter_rule *, mergelist_size);
		if (mergelist_parents == nullptr)
			out_of_memory("add_rule");
	}
	mergelist_parents[mergelist_cnt++] = rule;
	if (DEBUG_GTE(FILTER, 2)) {
		rprintf(LOG_INFO, "[%s] activating mergelist #%d%s\n",
		    who_am_i(), mergelist_cnt - 1, label);
	}
}

// Stores rule (whose flags are set) with the pattern pat/pat_len in listp,
// or frees it when it is not wanted here.
static void
add_rule(struct filter_rule_list *listp, const char *pat, size_t pat_len,
    struct filter_rule *rule, int xflags)
{
	if (DEBUG_GTE(FILTER, 2)) {
		rprintf(LOG_INFO, "[%s] add_rule(%s%.*s%s)%s\n", who_am_i(),
		    get_rule_prefix(rule, pat, nullptr, nullptr),
		    static_cast<int>(pat_len), pat,
		    rule->rule_flags & RULE_DIRECTORY ? "/" : "",
		    listp->debug_label);
	}
	uint32_t rf = rule->rule_flags;
	constexpr int ANCHORING = PARSE_ANCHORED_TO_ABS | PARSE_ABS_IF_SLASH;

	// Daemon rules and per-directory files name both sides; a rule for
	// the other side only would never be consulted here.
	if (xflags & ANCHORING && (rf & RULES_SIDES) ==
	    (am_sender ? RULE_RECEIVER_SIDE : RULE_SENDER_SIDE)) {
		free(rule);
		return;
	}
	if (pat_len > 1 && pat[pat_len - 1] == '/') {
		pat_len--;
		rf |= RULE_DIRECTORY;
	}
	size_t slash_cnt = count_slashes(pat, pat_len);

	const char *pre = "";
	size_t pre_len = 0;
	if (!(rf & (RULE_ABS_PATH | RULE_MERGE_FILE)) &&
	    ((xflags & ANCHORING && pat_len && *pat == '/') ||
	    (xflags & PARSE_ABS_IF_SLASH && slash_cnt))) {
		rf |= RULE_ABS_PATH;
		if (pat_len && *pat == '/' && dirbuf_len > module_dirlen + 1) {
			pre = dirbuf + module_dirlen;
			pre_len = dirbuf_len - module_dirlen - 1;
			slash_cnt += count_slashes(pre, pre_len);
		}
	}
	const char *suf = "";
	size_t suf_len = 0;
	if (xflags & PARSE_DIR_TO_WILD3 &&
	    (rf & (RULE_DIRECTORY | RULE_INCLUDE)) == RULE_DIRECTORY) {
		rf &= ~RULE_DIRECTORY;
		suf = "/***";
		suf_len = 4;
		slash_cnt++;
	}

	size_t len = pre_len + pat_len + suf_len;
	char *p = new_array(char, len + 1);
	if (p == nullptr)
		out_of_memory("add_rule");
	memcpy(p, pre, pre_len);
	memcpy(p + pre_len, pat, pat_len);
	memcpy(p + pre_len + pat_len, suf, suf_len);
	p[len] = '\0';
	rule->pattern = p;

	if (strpbrk(p, "*[?") != nullptr) {
		rf |= RULE_WILD;
		if (strstr(p, "**") != nullptr)
			rf |= RULE_WILD2;
		if (p[0] == '*' && p[1] == '*')
			rf |= RULE_WILD2_PREFIX;
		if (len > 2 && strcmp(p + len - 3, "***") == 0)
			rf |= RULE_WILD3_SUFFIX;
	}
	rule->rule_flags = rf;

	if (rf & RULE_PERDIR_MERGE) {
		const char *base = base_name(p);
		for (int i = 0; i < mergelist_cnt; i++) {
			if (strcmp(base_name(mergelist_parents[i]->pattern),
			    base) == 0) {
				free(p);
				free(rule);
				return;
			}
		}
		activate_mergelist(rule);
	} else
		rule->u.slash_cnt = static_cast<int>(slash_cnt);

	if (listp->tail == nullptr) {
		rule->next = listp->head;
		listp->head = listp->tail = rule;
	} else {
		rule->next = listp->tail->next;
		listp->tail->next = rule;
		listp->tail = rule;
	}
}

// ---- rule syntax ----------------------------------------------------------

struct rule_name {
	const char *name;
	char letter;
	uint32_t rflags;
	bool side_specific; // hide, show, protect, risk
};

static constexpr rule_name rule_names[] = {
    {"clear", '!', RULE_CLEAR_LIST, false},
    {"dir-merge", ':',
	RULE_MERGE_FILE | RULE_PERDIR_MERGE | RULE_FINISH_SETUP, false},
    {"exclude", '-', 0, false},
    {"hide", 'H', RULE_SENDER_SIDE, true},
    {"include", '+', RULE_INCLUDE, false},
    {"merge", '.', RULE_MERGE_FILE, false},
    {"protect", 'P', RULE_RECEIVER_SIDE, true},
    {"risk", 'R', RULE_RECEIVER_SIDE | RULE_INCLUDE, true},
    {"show", 'S', RULE_SENDER_SIDE | RULE_INCLUDE, true},
};
static_assert(sizeof rule_names / sizeof rule_names[0] == 9);

// The rule-name syntax: the name at *sp (long or one letter), moved past.
// Returns nullptr for an unknown name.
static const rule_name *
parse_rule_name(const char **sp)
{
	const char *s = *sp;
	for (const auto &rn : rule_names) {
		size_t n = strlen(rn.name);
		if (strncmp(s, rn.name, n) != 0)
			continue;
		char c = s[n];
		if (c == '\0' || is_space(c) || c == '_' || c == ',') {
			*sp = s + n + (c == ',');
			return &rn;
		}
	}
	for (const auto &rn : rule_names) {
		if (*s == rn.letter) {
			*sp = s + 1 + (s[1] == ',');
			return &rn;
		}
	}
	return nullptr;
}

// Applies the modifier letter c to *rf; false when it is not allowed.
static bool
apply_modifier(char c, uint32_t *rf, bool side_specific)
{
	bool merge = *rf & RULE_MERGE_FILE;
	uint32_t set;
	switch (c) {
	case '!':
		if (merge)
			return false;
		set = RULE_NEGATE;
		break;
	case '+':
		if (!merge || *rf & RULE_NO_PREFIXES)
			return false;
		set = RULE_NO_PREFIXES | RULE_INCLUDE;
		break;
	case '-':
		if (!merge || *rf & RULE_NO_PREFIXES)
			return false;
		set = RULE_NO_PREFIXES;
		break;
	case '/':
		set = RULE_ABS_PATH;
		break;
	case 'C':
		if (*rf & RULE_NO_PREFIXES || side_specific)
			return false;
		set = RULE_CVS_IGNORE | RULE_NO_PREFIXES | RULE_NO_INHERIT |
		    RULE_WORD_SPLIT;
		break;
	case 'e':
		if (!merge)
			return false;
		set = RULE_EXCLUDE_SELF;
		break;
	case 'n':
		if (!merge)
			return false;
		set = RULE_NO_INHERIT;
		break;
	case 'p':
		set = RULE_PERISHABLE;
		break;
	case 'r':
		if (side_specific)
			return false;
		set = RULE_RECEIVER_SIDE;
		break;
	case 's':
		if (side_specific)
			return false;
		set = RULE_SENDER_SIDE;
		break;
	case 'w':
		if (!merge)
			return false;
		set = RULE_WORD_SPLIT;
		break;
	default:
		return false;
	}
	*rf |= set;
	return true;
}

// A syntax error's message, for the caller to print.
struct rule_error {
	char text[MAX_RULE_WIRE_LEN + 128];
};

__attribute__((format(printf, 2, 3))) static int
set_rule_error(struct rule_error *err, const char *format, ...)
{
	va_list ap;
	va_start(ap, format);
	vsnprintf(err->text, sizeof err->text, format, ap);
	va_end(ap);
	return -1;
}

// Reads the next rule from *strp: its flags into *rflags_out and its
// pattern as a span of the text.  Returns 1 for a rule, 0 at the end of
// the text, -1 for a syntax error (its message in *err, *strp unchanged).
static int
parse_rule_tok(const char **strp, uint32_t tflags, int xflags,
    uint32_t *rflags_out, const char **pat_out, size_t *pat_len_out,
    struct rule_error *err)
{
	const char *s = *strp;
	bool word_split = tflags & RULE_WORD_SPLIT;
	if (word_split) {
		while (is_space(*s))
			s++;
	}
	if (*s == '\0')
		return 0;
	const char *rule_start = s;
	uint32_t rf = tflags & TEMPLATE_COPIED;
	bool named = false; // written in the rule-name syntax

	if (tflags & RULE_NO_PREFIXES) {
		if (tflags & RULE_CVS_IGNORE && *s == '!')
			rf |= RULE_CLEAR_LIST;
	} else if (xflags & PARSE_OLD_PREFIXES) {
		if ((*s == '-' || *s == '+') && s[1] == ' ') {
			if (*s == '+')
				rf |= RULE_INCLUDE;
			else
				rf &= ~RULE_INCLUDE;
			s += 2;
		} else if (*s == '!')
			rf |= RULE_CLEAR_LIST;
	} else {
		named = true;
		const rule_name *rn = parse_rule_name(&s);
		if (rn == nullptr) {
			return set_rule_error(err,
			    "Unknown filter rule: `%s'\n", rule_start);
		}
		rf |= rn->rflags;
		if (!(rf & RULE_CLEAR_LIST)) {
			for (; *s != '\0' && *s != ' ' && *s != '_' &&
			    !(word_split && is_space(*s)); s++) {
				if (apply_modifier(*s, &rf, rn->side_specific))
					continue;
				return set_rule_error(err, "invalid modifier "
				    "'%c' at position %d in filter rule: %s\n",
				    *s, static_cast<int>(s - rule_start),
				    rule_start);
			}
		}
		if (*s == ' ' || *s == '_')
			s++;
	}

	if (tflags & RULES_SIDES) {
		if (rf & RULES_SIDES) {
			return set_rule_error(err, "specified-side merge file "
			    "contains specified-side filter: %s\n",
			    rule_start);
		}
		rf |= tflags & RULES_SIDES;
	}

	size_t len = 0;
	if (word_split) {
		while (s[len] != '\0' && !is_space(s[len]))
			len++;
	} else
		len = strlen(s);

	if (rf & RULE_CLEAR_LIST) {
		if (named && len) {
			return set_rule_error(err, "'!' rule has trailing "
			    "characters: %s\n", rule_start);
		}
		// Without rule names the "!" is the pattern's own first byte.
		if (!named && len > 1)
			rf &= ~RULE_CLEAR_LIST;
	} else if (!len && !(rf & RULE_CVS_IGNORE)) {
		return set_rule_error(err, "unexpected end of filter rule: "
		    "%s\n", rule_start);
	}

	// Excluded names must reach the receiver's deletion, so a plain rule
	// only hides them on the sending side.
	if (delete_excluded && !(rf & (RULES_SIDES | RULE_MERGE_FILE)))
		rf |= RULE_SENDER_SIDE;

	*rflags_out = rf;
	*pat_out = s;
	*pat_len_out = len;
	*strp = s + len;
	return 1;
}

int
filter_rule_syntax(const char *rulestr, const struct filter_rule *tmpl,
    int xflags, char *errbuf, size_t errsize, int *merge_cnt)
{
	const uint32_t tflags = tmpl->rule_flags;
	struct rule_error err;
	uint32_t rf;
	const char *pat;
	size_t pat_len;
	int n = 0, r;

	*merge_cnt = 0;
	if (rulestr == nullptr)
		return 0;
	while ((r = parse_rule_tok(&rulestr, tflags, xflags, &rf, &pat,
	    &pat_len, &err)) > 0) {
		n++;
		if ((rf & (RULE_MERGE_FILE | RULE_PERDIR_MERGE)) ==
		    RULE_MERGE_FILE)
			++*merge_cnt;
	}
	if (r < 0) {
		if (errsize)
			snprintf(errbuf, errsize, "%s", err.text);
		return -1;
	}
	return n;
}

// ---- parsing texts and files ----------------------------------------------

static void get_cvs_excludes(uint32_t rflags);
static void read_filter_file(struct filter_rule_list *listp,
    const char *fname, const struct filter_rule *tmpl, int xflags,
    bool untrusted);

// Reads a merge rule's file at once into listp; the merge rule itself is
// only the template.
static void
merge_now(struct filter_rule_list *listp, const char *pat, size_t pat_len,
    struct filter_rule *rule)
{
	const char *name = parse_merge_name(pat, &pat_len, 0, false);
	if (name != nullptr) {
		char fname[MAXPATHLEN];
		if (pat_len < sizeof fname) {
			memcpy(fname, name, pat_len);
			fname[pat_len] = '\0';
			read_filter_file(listp, fname, rule, PARSE_FATAL_ERRORS,
			    untrusted_rules > 0);
		} else {
			rprintf(LOG_ERROR, "merge-file name overflows: %.*s\n",
			    static_cast<int>(pat_len), name);
		}
	}
	free(rule);
}

void
parse_filter_str(struct filter_rule_list *listp, const char *rulestr,
    const struct filter_rule *tmpl, int xflags)
{
	if (rulestr == nullptr)
		return;
	// The template is often the one static rule_template, which a "-C"
	// below refills; keep our own copy of its flags.
	const uint32_t tflags = tmpl->rule_flags;
	struct rule_error err;
	uint32_t rf;
	const char *pat;
	size_t pat_len;
	int r;

	while ((r = parse_rule_tok(&rulestr, tflags, xflags, &rf, &pat,
	    &pat_len, &err)) != 0) {
		if (r < 0) {
			fatal(RERR_SYNTAX, "%s", err.text);
		}
		if (pat_len >= MAXPATHLEN) {
			rprintf(LOG_ERROR,
			    "discarding over-long filter: %.*s\n",
			    static_cast<int>(pat_len), pat);
			continue;
		}
		if (rf & RULE_CLEAR_LIST) {
			if (DEBUG_GTE(FILTER, 2)) {
				rprintf(LOG_INFO,
				    "[%s] clearing filter list%s\n",
				    who_am_i(), listp->debug_label);
			}
			clear_filter_list(listp);
			continue;
		}
		if (rf & RULE_MERGE_FILE) {
			if (!pat_len) {
				pat = ".cvsignore";
				pat_len = 10;
			}
			if (rf & RULE_EXCLUDE_SELF) {
				const char *name = pat + pat_len;
				while (name > pat && name[-1] != '/')
					name--;
				struct filter_rule *self = rule_new(
				    rf & (RULES_SIDES | RULE_PERISHABLE));
				add_rule(listp, name,
				    static_cast<size_t>(pat + pat_len - name),
				    self, 0);
				rf &= ~RULE_EXCLUDE_SELF;
			}
			if (!(rf & RULE_PERDIR_MERGE)) {
				merge_now(listp, pat, pat_len, rule_new(rf));
				continue;
			}
			if (parent_dirscan) {
				pat = parse_merge_name(pat, &pat_len,
				    module_dirlen, true);
				if (pat == nullptr)
					continue;
			}
		}
		add_rule(listp, pat, pat_len, rule_new(rf), xflags);
		if ((rf & (RULE_CVS_IGNORE | RULE_MERGE_FILE)) ==
		    RULE_CVS_IGNORE)
			get_cvs_excludes(rf);
	}
}

// Splits the bytes of fd into rule lines and parses each.
static void
read_rule_lines(int fd, struct filter_rule_list *listp,
    const struct filter_rule *tmpl, int xflags)
{
	const bool word_split = tmpl->rule_flags & RULE_WORD_SPLIT;
	char line[MAX_RULE_LINE + 1];
	char buf[8192];
	size_t len = 0;
	bool overflowed = false;

	for (;;) {
		ssize_t n = read(fd, buf, sizeof buf);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0) // a read error ends the file like its end would
			n = 0;
		for (ssize_t i = 0; i <= n; i++) {
			bool at_end = i == n;
			char c = at_end ? '\0' : buf[i];
			bool eol = at_end || (eol_nulls ? c == '\0'
			    : c == '\n' || c == '\r') ||
			    (word_split && is_space(c));
			if (at_end && n != 0)
				break;
			if (!eol) {
				if (len < MAX_RULE_LINE)
					line[len++] = c;
				else if (!overflowed) {
					line[len] = '\0';
					rprintf(LOG_ERROR, "discarding "
					    "over-long filter: %s...\n", line);
					overflowed = true;
				}
				continue;
			}
			line[len] = '\0';
			if (len && !overflowed && (word_split ||
			    (line[0] != ';' && line[0] != '#')))
				parse_filter_str(listp, line, tmpl, xflags);
			len = 0;
			overflowed = false;
		}
		if (n == 0)
			return;
	}
}

// Opens fname for reading a rule file; -1 with errno set when it cannot
// be opened or the daemon's rules forbid it.
static int
open_rule_file(const char *fname, bool untrusted)
{
	int oflags = O_RDONLY | O_CLOEXEC;
	if (untrusted && module_id >= 0)
		oflags |= O_NOFOLLOW;
	if (daemon_filter_list.head == nullptr)
		return open(fname, oflags);

	char name[MAX_RULE_WIRE_LEN];
	if (snprintf(name, sizeof name, "%s", fname) >=
	    static_cast<int>(sizeof name)) {
		errno = ENAMETOOLONG;
		return -1;
	}
	clean_fname(name, CFN_COLLAPSE_DOT_DOT_DIRS);
	// The daemon's rules are written relative to the module: an
	// absolute name inside the module is checked by that part of it.
	const char *check = name;
	if (module_dirlen && module_dir != nullptr && name[0] == '/' &&
	    strncmp(name, module_dir, module_dirlen) == 0 &&
	    (name[module_dirlen] == '/' || name[module_dirlen] == '\0'))
		check = name + module_dirlen;
	if (check_filter(&daemon_filter_list, LOG_FILE_ONLY, check, 0) < 0) {
		errno = ENOENT;
		return -1;
	}
	return open(name, oflags);
}

static void
read_filter_file(struct filter_rule_list *listp, const char *fname,
    const struct filter_rule *tmpl_in, int xflags, bool untrusted)
{
	if (fname == nullptr || *fname == '\0')
		return;
	const struct filter_rule tmpl = *tmpl_in; // see parse_filter_str
	bool from_stdin = fname[0] == '-' && fname[1] == '\0' && !am_server;
	int fd = from_stdin ? STDIN_FILENO : open_rule_file(fname, untrusted);
	int open_errno = errno;

	if (DEBUG_GTE(FILTER, 2)) {
		rprintf(LOG_INFO, "[%s] parse_filter_file(%s,%x,%x)%s\n",
		    who_am_i(), fname, tmpl.rule_flags, xflags,
		    fd < 0 ? " [not found]" : "");
	}
	if (fd < 0) {
		if (xflags & PARSE_FATAL_ERRORS) {
			fatal_sys(RERR_FILEIO, open_errno, "failed to open "
			    "%sclude file %s",
			    tmpl.rule_flags & RULE_INCLUDE ? "in" : "ex",
			    fname);
		}
		return;
	}
	if (merge_depth >= MAX_MERGE_DEPTH) {
		fatal(RERR_SYNTAX, "merge files nested too deeply: %s\n",
		    fname);
	}
	merge_depth++;
	untrusted_rules += untrusted;
	read_rule_lines(fd, listp, &tmpl, xflags);
	untrusted_rules -= untrusted;
	merge_depth--;
	if (!from_stdin)
		close(fd);
}

void
parse_filter_file(struct filter_rule_list *listp, const char *fname,
    const struct filter_rule *tmpl, int xflags)
{
	read_filter_file(listp, fname, tmpl, xflags, untrusted_rules > 0);
}

// Loads the CVS-style ignore rules into cvs_filter_list, once.
static void
get_cvs_excludes(uint32_t rflags)
{
	static bool initialized;
	if (initialized)
		return;
	initialized = true;

	uint32_t perish = protocol_version >= 30 ? RULE_PERISHABLE : 0;
	parse_filter_str(&cvs_filter_list, default_cvsignore,
	    rule_template(rflags | perish), 0);

	// XXX: inside a chrooted daemon module the home directory is "/";
	// the module's chroot setting is not visible here yet, so HOME is
	// used (a file missing in the chroot is simply not read).
	const char *home = getenv("HOME");
	char fname[MAXPATHLEN];
	if (home != nullptr &&
	    pathjoin(fname, sizeof fname, home, ".cvsignore") < sizeof fname)
		parse_filter_file(&cvs_filter_list, fname,
		    rule_template(rflags), 0);

	parse_filter_str(&cvs_filter_list, getenv("CVSIGNORE"),
	    rule_template(rflags), 0);
}

// ---- matching -------------------------------------------------------------

// A name being checked, split once for every rule of every list.
struct name_view {
	const char *fname; // as given
	const char *name;  // without one leading "/"
	const char *base;  // its last element
	size_t name_len, base_len;
};

static bool
rule_matches(const struct name_view *nv, const struct filter_rule *ex,
    int is_dir)
{
	const uint32_t rf = ex->rule_flags;
	const bool yes = !(rf & RULE_NEGATE);
	const char *name = nv->name;
	size_t name_len = nv->name_len;
	const char *pieces[5];
	int n = 0;

	if (*name == '\0')
		return false;
	if (!ex->u.slash_cnt && !(rf & RULE_WILD2)) {
		// No "/" to match: only the last element counts.
		name = nv->base;
		name_len = nv->base_len;
	} else if (rf & RULE_ABS_PATH && *nv->fname != '/' &&
	    curr_dir_len > module_dirlen + 1) {
		pieces[n++] = curr_dir + module_dirlen + 1;
		pieces[n++] = "/";
	} else if (rf & RULE_WILD2_PREFIX && *nv->fname != '/')
		pieces[n++] = "/"; // so that "**/x" matches "x" at the top
	pieces[n++] = name;
	if (is_dir) {
		if (rf & RULE_WILD3_SUFFIX)
			pieces[n++] = "/"; // "dir/***" matches "dir" itself
	} else if (rf & RULE_DIRECTORY)
		return !yes;
	pieces[n] = nullptr;

	const char *pattern = ex->pattern;
	bool anchored = *pattern == '/';
	if (anchored)
		pattern++;
	int where;
	if (!anchored && ex->u.slash_cnt && !(rf & RULE_WILD2))
		where = ex->u.slash_cnt + 1;
	else if (!anchored && !(rf & RULE_WILD2_PREFIX) && rf & RULE_WILD2)
		where = -1;
	else
		where = 0;

	bool hit;
	if (rf & RULE_WILD)
		hit = wildmatch_array(pattern, pieces, where);
	else if (n > 1)
		hit = litmatch_array(pattern, pieces, where);
	else if (anchored)
		hit = strcmp(name, pattern) == 0;
	else {
		size_t l2 = strlen(pattern);
		hit = l2 <= name_len &&
		    memcmp(name + name_len - l2, pattern, l2) == 0 &&
		    (name_len == l2 || name[name_len - l2 - 1] == '/');
	}
	return hit ? yes : !yes;
}

static void
report_filter_result(enum logcode code, const char *name,
    const struct filter_rule *ent, int is_dir, const char *label)
{
	if (!DEBUG_GTE(FILTER, 1))
		return;
	static const char *const actions[2][2] = {
	    {"show", "hid"}, {"risk", "protect"}};
	const char *w = who_am_i();
	rprintf(code, "[%s] %sing %s %s because of pattern %s%s%s\n", w,
	    actions[*w != 's'][!(ent->rule_flags & RULE_INCLUDE)],
	    is_dir ? "directory" : "file", name, ent->pattern,
	    ent->rule_flags & RULE_DIRECTORY ? "/" : "", label);
}

static int
check_list(struct filter_rule_list *listp, enum logcode code,
    const struct name_view *nv, int is_dir)
{
	for (const struct filter_rule *ent = listp->head; ent != nullptr;
	    ent = ent->next) {
		uint32_t rf = ent->rule_flags;
		if (ignore_perishable && rf & RULE_PERISHABLE)
			continue;
		if (rf & (RULE_PERDIR_MERGE | RULE_CVS_IGNORE)) {
			// A dir-merge rule stands for its own list, a "-C"
			// rule for the CVS ignore list.
			int rc = check_list(rf & RULE_PERDIR_MERGE
			    ? ent->u.mergelist : &cvs_filter_list, code, nv,
			    is_dir);
			if (rc != 0)
				return rc;
			continue;
		}
		if (rule_matches(nv, ent, is_dir)) {
			report_filter_result(code, nv->fname, ent, is_dir,
			    listp->debug_label);
			return rf & RULE_INCLUDE ? 1 : -1;
		}
	}
	return 0;
}

int
check_filter(struct filter_rule_list *listp, enum logcode code,
    const char *name, int name_is_dir)
{
	struct name_view nv;
	nv.fname = name;
	nv.name = name + (*name == '/');
	nv.name_len = strlen(nv.name);
	const char *slash = static_cast<const char *>(
	    memrchr(nv.name, '/', nv.name_len));
	nv.base = slash != nullptr ? slash + 1 : nv.name;
	nv.base_len = nv.name_len - static_cast<size_t>(nv.base - nv.name);
	return check_list(listp, code, &nv, name_is_dir);
}

bool
name_is_excluded(const char *fname, int name_is_dir, int filter_level)
{
	if (filter_level >= FILTER_DAEMON_ONLY &&
	    daemon_filter_list.head != nullptr &&
	    check_filter(&daemon_filter_list, LOG_FILE_ONLY, fname,
	    name_is_dir) < 0)
		return true;
	if (filter_level >= FILTER_ALL && filter_list.head != nullptr &&
	    check_filter(&filter_list, LOG_INFO, fname, name_is_dir) < 0)
		return true;
	return false;
}

// ---- per-directory rules --------------------------------------------------

// The first use of a dir-merge rule whose name has a directory part: the
// rule keeps only the base name, and when that directory is a parent of
// the filter directory the file is read in it and in each directory down
// to (not including) the filter directory.  Returns whether the filter
// directory needs setting again.
static bool
setup_merge_file(int mergelist_num, struct filter_rule *ex,
    struct filter_rule_list *lp)
{
	const char *x = parse_merge_name(ex->pattern, nullptr, 0, true);
	if (x == nullptr || *x != '/')
		return false;
	if (DEBUG_GTE(FILTER, 2)) {
		rprintf(LOG_INFO, "[%s] performing parent_dirscan for "
		    "mergelist #%d%s\n", who_am_i(), mergelist_num,
		    lp->debug_label);
	}
	char buf[MAXPATHLEN];
	snprintf(buf, sizeof buf, "%s", x);
	char *slash = strrchr(buf, '/');
	const char *base = slash + 1;
	char *pattern = str_dup(base, strlen(base), "setup_merge_file");
	free(ex->pattern);
	ex->pattern = pattern;
	if (slash == buf)
		slash++; // the directory is "/"
	*slash = '\0';
	int len = clean_fname(buf, CFN_COLLAPSE_DOT_DOT_DIRS);
	if (len != 1 && len < MAXPATHLEN - 1) {
		buf[len++] = '/';
		buf[len] = '\0';
	}

	char *y = dirbuf + dirbuf_len; // nothing to scan ...
	if (len > 0 && strncmp(buf, dirbuf, static_cast<size_t>(len)) == 0)
		y = dirbuf + len; // ... unless it is a parent
	parent_dirscan = true;
	while (*y != '\0') {
		char save[sizeof dirbuf];
		size_t rest = strlen(y);
		memcpy(save, y, rest + 1);
		*y = '\0';
		dirbuf_len = static_cast<unsigned int>(y - dirbuf);
		set_dirbuf_depth();
		if (ex->rule_flags & RULE_NO_INHERIT) {
			free_rule_chain(lp->head);
			lp->head = nullptr;
		}
		char fname[MAXPATHLEN];
		if (pathjoin(fname, sizeof fname, dirbuf, ex->pattern) <
		    sizeof fname) {
			read_filter_file(lp, fname, ex, PARSE_ANCHORED_TO_ABS,
			    true);
		}
		lp->tail = nullptr;
		memcpy(y, save, rest + 1);
		dirbuf_len = static_cast<unsigned int>(y - dirbuf + rest);
		char *next = strchr(y, '/');
		y = next != nullptr ? next + 1 : y + rest;
	}
	parent_dirscan = false;
	set_dirbuf_depth();
	lp->parent_dirscan_head = lp->head;
	if (DEBUG_GTE(FILTER, 2)) {
		rprintf(LOG_INFO, "[%s] completed parent_dirscan for "
		    "mergelist #%d%s\n", who_am_i(), mergelist_num,
		    lp->debug_label);
	}
	return true;
}

// Reads a dir-merge rule's file in the filter directory into its list.
static void
read_dir_merge_file(struct filter_rule *ex, struct filter_rule_list *lp)
{
	// A name still holding a "/" could not be resolved when the rule was
	// set up; appended here it could climb out of the tree.
	if (strchr(ex->pattern, '/') != nullptr)
		return;
	size_t plen = strlen(ex->pattern);
	if (dirbuf_len + plen >= MAXPATHLEN) {
		io_error |= IOERR_GENERAL;
		rprintf(LOG_ERROR, "cannot add local filter rules in "
		    "long-named directory: %s\n", full_fname(dirbuf));
		return;
	}
	char fname[MAXPATHLEN];
	memcpy(fname, dirbuf, dirbuf_len);
	memcpy(fname + dirbuf_len, ex->pattern, plen + 1);
	read_filter_file(lp, fname, ex, PARSE_ANCHORED_TO_ABS, true);
}

struct local_filter_state *
push_local_filters(const char *dir, unsigned int dirlen)
{
	set_filter_dir(dir, dirlen);
	if (DEBUG_GTE(FILTER, 2)) {
		rprintf(LOG_INFO, "[%s] pushing local filters for %s\n",
		    who_am_i(), dirbuf);
	}
	if (mergelist_cnt == 0)
		return nullptr;

	// Parent scans of rules used for the first time come before the
	// state is saved: their rules stay for the whole run, and every
	// later push inherits them.
	bool rescan = false;
	for (int i = 0; i < mergelist_cnt; i++) {
		struct filter_rule *ex = mergelist_parents[i];
		if (ex->rule_flags & RULE_FINISH_SETUP)
			rescan |= setup_merge_file(i, ex, ex->u.mergelist);
	}
	if (rescan)
		set_filter_dir(dir, dirlen);

	struct local_filter_state *push = new_array(
	    struct local_filter_state, 1);
	if (push == nullptr)
		out_of_memory("push_local_filters");
	push->mergelist_cnt = mergelist_cnt;
	push->prev_floor = mergelist_floor;
	push->mergelists = new_array(struct filter_rule_list, mergelist_cnt);
	if (push->mergelists == nullptr)
		out_of_memory("push_local_filters");
	for (int i = 0; i < mergelist_cnt; i++)
		push->mergelists[i] = *mergelist_parents[i]->u.mergelist;
	mergelist_floor = mergelist_cnt;

	// Rules activated by this level's files join the loop as they come.
	for (int i = 0; i < mergelist_cnt; i++) {
		struct filter_rule *ex = mergelist_parents[i];
		struct filter_rule_list *lp = ex->u.mergelist;
		if (DEBUG_GTE(FILTER, 2)) {
			rprintf(LOG_INFO, "[%s] pushing mergelist #%d%s\n",
			    who_am_i(), i, lp->debug_label);
		}
		lp->tail = nullptr; // this level's rules go first
		bool fresh = ex->rule_flags & RULE_FINISH_SETUP;
		if (fresh)
			ex->rule_flags &= ~RULE_FINISH_SETUP;
		// A rule set up just now keeps its parents' rules here.
		if (ex->rule_flags & RULE_NO_INHERIT &&
		    !(fresh && i < push->mergelist_cnt))
			lp->head = nullptr;
		if (fresh && i >= push->mergelist_cnt &&
		    setup_merge_file(i, ex, lp))
			set_filter_dir(dir, dirlen);
		read_dir_merge_file(ex, lp);
	}
	return push;
}

void
pop_local_filters(struct local_filter_state *pop)
{
	if (DEBUG_GTE(FILTER, 2))
		rprintf(LOG_INFO, "[%s] popping local filters\n", who_am_i());
	if (pop == nullptr)
		return;
	int old_cnt = pop->mergelist_cnt;
	for (int i = mergelist_cnt; i-- > 0;) {
		if (i >= mergelist_cnt) // deactivated by a later clear
			continue;
		struct filter_rule_list *lp = mergelist_parents[i]->u.mergelist;
		if (DEBUG_GTE(FILTER, 2)) {
			rprintf(LOG_INFO, "[%s] popping mergelist #%d%s\n",
			    who_am_i(), i, lp->debug_label);
		}
		clear_filter_list(lp);
		if (i >= old_cnt && lp->parent_dirscan_head != nullptr) {
			if (DEBUG_GTE(FILTER, 2)) {
				rprintf(LOG_INFO, "[%s] freeing parent_dirscan "
				    "filters of mergelist #%d%s\n",
				    who_am_i(), i, lp->debug_label);
			}
			struct filter_rule *head = lp->parent_dirscan_head;
			lp->parent_dirscan_head = nullptr;
			free_rule_chain(head);
		}
	}
	filter_assert(mergelist_cnt == old_cnt);
	for (int i = 0; i < old_cnt; i++)
		*mergelist_parents[i]->u.mergelist = pop->mergelists[i];
	mergelist_floor = pop->prev_floor;
	free(pop->mergelists);
	free(pop);
}

void
change_local_filter_dir(const char *dname, int dlen, int dir_depth)
{
	static int cur_depth = -1;
	static struct local_filter_state *filt_array[MAX_FILTER_DEPTH];

	if (dname == nullptr) {
		for (; cur_depth >= 0; cur_depth--) {
			pop_local_filters(filt_array[cur_depth]);
			filt_array[cur_depth] = nullptr;
		}
		return;
	}
	filter_assert(dir_depth >= 0 && dir_depth < MAX_FILTER_DEPTH);
	for (; cur_depth >= dir_depth; cur_depth--) {
		pop_local_filters(filt_array[cur_depth]);
		filt_array[cur_depth] = nullptr;
	}
	cur_depth = dir_depth;
	filt_array[cur_depth] = push_local_filters(dname,
	    dlen < 0 ? 0 : static_cast<unsigned int>(dlen));
}

// A relative partial directory is the receiver's scratch space in every
// destination directory, never data: it is neither sent nor deleted.  The
// client's rule also reaches the server with the filter list.  A sender
// below protocol 30 cannot send the perishable modifier.
void
exclude_partial_dir(void)
{
	if (!partial_dir || *partial_dir == '/' || (am_server && !local_server))
		return;
	uint32_t rflags = RULE_NO_PREFIXES | RULE_DIRECTORY;
	if (!am_sender || protocol_version >= 30)
		rflags |= RULE_PERISHABLE;
	parse_filter_str(&filter_list, partial_dir, rule_template(rflags), 0);
}
