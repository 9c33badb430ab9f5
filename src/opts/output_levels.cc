// Info and debug output levels: the two word tables, the -v bundles, and
// the word-list parser behind --info and --debug.
#include "opts/options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "lib/alloc.h"
#include "lib/base.h"

constinit short info_levels[COUNT_INFO] = {};
constinit short debug_levels[COUNT_DEBUG] = {};

constexpr uint8_t W_CLI = WHERE_CLIENT, W_SRV = WHERE_SERVER,
		  W_SND = WHERE_SENDER, W_REC = WHERE_RECEIVER;

// One row per word; the name is spelled once so that its length and index
// cannot drift from it.
#define INFO_WORD(name, where, help) \
	{#name, help, sizeof #name - 1, INFO_##name, where, 0}
#define DEBUG_WORD(name, where, help) \
	{#name, help, sizeof #name - 1, DEBUG_##name, where, 0}

// The sizes are pinned by the declarations in options.h: a missing or
// extra row does not compile.
constinit struct output_struct info_words[] = {
	INFO_WORD(BACKUP, W_REC, "Mention files backed up"),
	INFO_WORD(COPY, W_REC,
	    "Mention files copied locally on the receiving side"),
	INFO_WORD(DEL, W_REC, "Mention deletions on the receiving side"),
	INFO_WORD(FLIST, W_CLI,
	    "Mention file-list receiving/sending (levels 1-2)"),
	INFO_WORD(MISC, W_SND | W_REC,
	    "Mention miscellaneous information (levels 1-2)"),
	INFO_WORD(MOUNT, W_SND | W_REC,
	    "Mention mounts that were found or skipped"),
	INFO_WORD(NAME, W_SND | W_REC,
	    "Mention 1) updated file/dir names, 2) unchanged names"),
	INFO_WORD(PROGRESS, W_CLI,
	    "Mention 1) per-file progress or 2) total transfer progress"),
	INFO_WORD(REMOVE, W_SND, "Mention files removed on the sending side"),
	INFO_WORD(SKIP, W_REC,
	    "Mention files that are skipped due to options used"),
	INFO_WORD(STATS, W_CLI | W_SRV,
	    "Mention statistics at end of run (levels 1-3)"),
	INFO_WORD(SYMSAFE, W_SND | W_REC, "Mention symlinks that are unsafe"),
	{nullptr, "--info", 0, 0, 0, 0},
};

constinit struct output_struct debug_words[] = {
	DEBUG_WORD(ACL, W_SND | W_REC, "Debug extra ACL info"),
	DEBUG_WORD(BACKUP, W_REC, "Debug backup actions (levels 1-2)"),
	DEBUG_WORD(BIND, W_CLI, "Debug socket bind actions"),
	DEBUG_WORD(CHDIR, W_CLI | W_SRV,
	    "Debug when the current directory changes"),
	DEBUG_WORD(CONNECT, W_CLI, "Debug connection events (levels 1-2)"),
	DEBUG_WORD(CMD, W_CLI,
	    "Debug commands+options that are issued (levels 1-2)"),
	DEBUG_WORD(DEL, W_REC, "Debug delete actions (levels 1-3)"),
	DEBUG_WORD(DELTASUM, W_SND | W_REC,
	    "Debug delta-transfer checksumming (levels 1-4)"),
	DEBUG_WORD(DUP, W_REC, "Debug weeding of duplicate names"),
	DEBUG_WORD(EXIT, W_CLI | W_SRV, "Debug exit events (levels 1-3)"),
	DEBUG_WORD(FILTER, W_SND | W_REC, "Debug filter actions (levels 1-2)"),
	DEBUG_WORD(FLIST, W_SND | W_REC,
	    "Debug file-list operations (levels 1-4)"),
	DEBUG_WORD(FUZZY, W_REC, "Debug fuzzy scoring (levels 1-2)"),
	DEBUG_WORD(GENR, W_REC, "Debug generator functions"),
	DEBUG_WORD(HASH, W_SND | W_REC, "Debug hashtable code"),
	DEBUG_WORD(HLINK, W_SND | W_REC,
	    "Debug hard-link actions (levels 1-3)"),
	DEBUG_WORD(ICONV, W_CLI | W_SRV,
	    "Debug iconv character conversions (levels 1-2)"),
	DEBUG_WORD(IO, W_CLI | W_SRV, "Debug I/O routines (levels 1-4)"),
	DEBUG_WORD(OWN, W_REC,
	    "Debug ownership changes in users & groups (levels 1-2)"),
	DEBUG_WORD(PROTO, W_CLI | W_SRV, "Debug protocol information"),
	DEBUG_WORD(RECV, W_REC, "Debug receiver functions"),
	DEBUG_WORD(SEND, W_SND, "Debug sender functions"),
	DEBUG_WORD(TIME, W_REC, "Debug setting of modified times (levels 1-2)"),
	{nullptr, "--debug", 0, 0, 0, 0},
};

#undef INFO_WORD
#undef DEBUG_WORD

// What each -v step adds; index 0 is unused, a null step adds nothing.
constexpr int MAX_VERBOSITY = 5;
static constexpr const char *info_verbosity[MAX_VERBOSITY + 1] = {
	nullptr,
	"COPY,DEL,FLIST,MISC,NAME,STATS,SYMSAFE",
	"BACKUP,MISC2,MOUNT,NAME2,REMOVE,SKIP",
	nullptr,
	nullptr,
	nullptr,
};
static constexpr const char *debug_verbosity[MAX_VERBOSITY + 1] = {
	nullptr,
	nullptr,
	"BIND,CMD,CONNECT,DEL,DELTASUM,DUP,FILTER,FLIST,ICONV",
	"ACL,BACKUP,CONNECT2,DELTASUM2,DEL2,EXIT,FILTER2,FLIST2,FUZZY,GENR,"
	    "OWN,RECV,SEND,TIME",
	"CMD2,DELTASUM3,DEL3,EXIT2,FLIST3,ICONV2,OWN2,PROTO,TIME2",
	"CHDIR,DELTASUM4,FLIST4,FUZZY2,HASH,HLINK",
};

// The number of words in a table: the index of its terminating row, whose
// help text is the option's name.
static int
words_count(const struct output_struct *words)
{
	int j = 0;
	while (words[j].name)
		j++;
	return j;
}

static short *
words_levels(const struct output_struct *words)
{
	return words == info_words ? info_levels : debug_levels;
}

static void
word_set(struct output_struct *word, short *level, int lev, int priority)
{
	if (priority < word->priority)
		return;
	word->priority = (uint8_t)priority;
	*level = (short)lev;
}

// Applies one item of a word list: name with an optional level suffix.
static void
parse_output_item(struct output_struct *words, short *levels,
    const char *item, size_t len, int priority)
{
	size_t namelen = len;
	while (namelen && item[namelen - 1] >= '0' && item[namelen - 1] <= '9')
		namelen--;
	int lev = 1;
	if (namelen < len) {
		// Saturate early so that a long run of digits cannot overflow.
		lev = 0;
		for (size_t i = namelen; i < len && lev <= MAX_OUT_LEVEL; i++)
			lev = lev * 10 + (item[i] - '0');
		if (lev > MAX_OUT_LEVEL)
			lev = MAX_OUT_LEVEL;
	}

	int all_lev = -1;
	if (namelen == 4 && strncasecmp(item, "help", 4) == 0)
		output_item_help(words);
	if (namelen == 0 || (namelen == 3 && strncasecmp(item, "all", 3) == 0))
		all_lev = lev;
	else if (namelen == 4 && strncasecmp(item, "none", 4) == 0)
		all_lev = 0;
	if (all_lev >= 0) {
		for (int j = 0; words[j].name; j++)
			word_set(&words[j], &levels[j], all_lev, priority);
		return;
	}
	for (int j = 0; words[j].name; j++) {
		if (words[j].namelen == namelen
		    && strncasecmp(item, words[j].name, namelen) == 0) {
			word_set(&words[j], &levels[j], lev, priority);
			return;
		}
	}
	fatal(RERR_SYNTAX, "Unknown %s item: \"%.*s\"\n",
	    words[words_count(words)].help, (int)len, item);
}

void
parse_output_words(struct output_struct *words, short *levels,
    const char *str, int priority)
{
	if (!str)
		return;
	while (*str) {
		size_t len = strcspn(str, ",");
		parse_output_item(words, levels, str, len, priority);
		str += len;
		if (*str == ',')
			str++;
	}
}

void
set_output_verbosity(int level, int priority)
{
	if (level > MAX_VERBOSITY)
		level = MAX_VERBOSITY;
	for (int j = 1; j <= level; j++) {
		parse_output_words(info_words, info_levels, info_verbosity[j],
		    priority);
		parse_output_words(debug_words, debug_levels,
		    debug_verbosity[j], priority);
	}
}

// A daemon module's "max verbosity": no word may exceed what that many -v
// would give it.  The bundle words also take the cap's priority, so that
// nothing later at a lower priority raises them again.
void
limit_output_verbosity(int level)
{
	if (level > MAX_VERBOSITY)
		return;
	short info_limits[COUNT_INFO] = {};
	short debug_limits[COUNT_DEBUG] = {};
	for (int j = 1; j <= level; j++) {
		parse_output_words(info_words, info_limits, info_verbosity[j],
		    OUT_PRIO_LIMIT);
		parse_output_words(debug_words, debug_limits,
		    debug_verbosity[j], OUT_PRIO_LIMIT);
	}
	for (int j = 0; j < COUNT_INFO; j++) {
		if (info_levels[j] > info_limits[j])
			info_levels[j] = info_limits[j];
	}
	for (int j = 0; j < COUNT_DEBUG; j++) {
		if (debug_levels[j] > debug_limits[j])
			debug_levels[j] = debug_limits[j];
	}
}

void
reset_output_levels(void)
{
	for (int j = 0; j < COUNT_INFO; j++) {
		info_levels[j] = 0;
		info_words[j].priority = 0;
	}
	for (int j = 0; j < COUNT_DEBUG; j++) {
		debug_levels[j] = 0;
		debug_words[j].priority = 0;
	}
}

// Silences every word while keeping its level: a negative level fails
// every threshold of 1 or more, and a second call restores it.
void
negate_output_levels(void)
{
	for (int j = 0; j < COUNT_INFO; j++)
		info_levels[j] = (short)-info_levels[j];
	for (int j = 0; j < COUNT_DEBUG; j++)
		debug_levels[j] = (short)-debug_levels[j];
}

// Builds the one --info= or --debug= word that tells the server the
// levels it cannot derive from the -v letters itself.  Words still at the
// implied priority are left to the server's own -v; when every word of the
// mask is listed, the most common level (of at least five words) is said
// once as NONE/ALL/ALLn and only the exceptions follow.
char *
make_output_option(struct output_struct *words, short *levels, uint8_t where)
{
	int is_info = words == info_words;
	const char *opt = is_info ? "--info=" : "--debug=";
	int counts[MAX_OUT_LEVEL + 1] = {};
	int skipped = 0, max = 0, lev = 0;
	size_t len = 0;
	int j;

	for (j = 0; words[j].name; j++) {
		if (words[j].flag != j) {
			fatal(RERR_UNSUPPORTED, "dulvo: internal error on "
			    "%s%s: %d != %d\n", is_info ? "INFO_" : "DEBUG_",
			    words[j].name, words[j].flag, j);
		}
		if (!(words[j].where & where))
			continue;
		if (words[j].priority == OUT_PRIO_VERBOSE) {
			skipped++;
			continue;
		}
		len += len ? 1 : strlen(opt);
		len += words[j].namelen + (levels[j] == 1 ? 0 : 1);
		if (words[j].priority == OUT_PRIO_HELP)
			continue;
		if (levels[j] < 0 || levels[j] > MAX_OUT_LEVEL) {
			fatal(RERR_UNSUPPORTED, "dulvo: internal error on "
			    "%s%s: level %d out of range\n",
			    is_info ? "INFO_" : "DEBUG_", words[j].name,
			    levels[j]);
		}
		if (++counts[levels[j]] > max) {
			lev = levels[j];
			max = counts[lev];
		}
	}
	int expected = is_info ? (int)COUNT_INFO : (int)COUNT_DEBUG;
	if (j != expected) {
		fatal(RERR_UNSUPPORTED, "dulvo: internal error: %s is wrong! "
		    "(%d != %d)\n", is_info ? "COUNT_INFO" : "COUNT_DEBUG", j,
		    expected);
	}
	if (!len)
		return nullptr;

	// The abbreviation is never longer than the five or more words it
	// replaces, so len (plus its NUL) bounds the result either way.
	size_t size = len + 1;
	char *buf = new_array(char, size);
	if (!buf)
		out_of_memory("make_output_option");
	size_t pos = 0;
	if (skipped || max < 5)
		lev = -1;
	else if (lev == 0)
		pos = (size_t)snprintf(buf, size, "%sNONE", opt);
	else if (lev == 1)
		pos = (size_t)snprintf(buf, size, "%sALL", opt);
	else
		pos = (size_t)snprintf(buf, size, "%sALL%d", opt, lev);
	for (j = 0; words[j].name; j++) {
		if (!(words[j].where & where)
		    || words[j].priority == OUT_PRIO_VERBOSE
		    || levels[j] == lev)
			continue;
		if (pos) {
			buf[pos++] = ',';
		} else {
			memcpy(buf, opt, strlen(opt));
			pos = strlen(opt);
		}
		memcpy(buf + pos, words[j].name, words[j].namelen);
		pos += words[j].namelen;
		if (levels[j] != 1)
			buf[pos++] = (char)('0' + levels[j]);
	}
	buf[pos] = '\0';
	return buf;
}

// The listing behind the word "help": every word with its text, then what
// each -v step adds, computed from the bundles themselves.
void
output_item_help(struct output_struct *words)
{
	const char *opt = words[words_count(words)].help;
	short *levels = words_levels(words);
	const char *const *verbosity =
	    words == info_words ? info_verbosity : debug_verbosity;
	char buf[128];

	reset_output_levels();
	rprintf(LOG_INFO, "Use OPT or OPT1 for level 1 output, OPT2 for level "
	    "2, etc.; OPT0 silences.\n");
	rprintf(LOG_INFO, "\n");
	for (int j = 0; words[j].name; j++)
		rprintf(LOG_INFO, "%-10s %s\n", words[j].name, words[j].help);
	rprintf(LOG_INFO, "\n");
	snprintf(buf, sizeof buf, "Set all %s options (e.g. all%d)", opt,
	    MAX_OUT_LEVEL);
	rprintf(LOG_INFO, "%-10s %s\n", "ALL", buf);
	snprintf(buf, sizeof buf, "Silence all %s options (same as all0)",
	    opt);
	rprintf(LOG_INFO, "%-10s %s\n", "NONE", buf);
	rprintf(LOG_INFO, "%-10s %s\n", "HELP", "Output this help message");
	rprintf(LOG_INFO, "\n");
	rprintf(LOG_INFO,
	    "Options added for each increase in verbose level:\n");
	for (int step = 1; step <= MAX_VERBOSITY; step++) {
		parse_output_words(words, levels, verbosity[step],
		    OUT_PRIO_HELP);
		char *text = make_output_option(words, levels,
		    W_CLI | W_SRV | W_SND | W_REC);
		if (text) {
			rprintf(LOG_INFO, "%d) %s\n", step,
			    strchr(text, '=') + 1);
			free(text);
		}
		reset_output_levels();
	}
	exit_cleanup(0);
}
