// Filter rules: the include/exclude/protect/risk/hide/show/clear rules and
// merge files, the ordered rule lists that decide whether a name takes part
// in a transfer, the per-directory ("dir-merge") rule files pushed and
// popped while directories are walked, and the exchange of the rules with
// the peer at the start of a transfer.
//
// Wire format of the rule list: a sequence of records, each a 32-bit
// little-endian length L (write_int) followed by L bytes of rule text
// (prefix + pattern + "/" for a directory-only rule, no terminator), ended
// by a record of length 0.  A received length of MAX_RULE_WIRE_LEN or more
// ends the program (buffer overflow, code 22).
#pragma once

#include <cstddef>
#include <cstdint>

#include "opts/log.h"

struct filter_rule_list;

struct filter_rule {
	struct filter_rule *next;
	char *pattern; // owned
	uint32_t rule_flags;
	union {
		int slash_cnt;                     // any rule but dir-merge
		struct filter_rule_list *mergelist; // dir-merge rule (owned)
	} u;
};

struct filter_rule_list {
	struct filter_rule *head;
	struct filter_rule *tail; // last rule added at the current level
	struct filter_rule *parent_dirscan_head;
	const char *debug_label;
};

// Rule flags.  A rule with neither side bit applies on both sides.
constexpr uint32_t RULE_WILD = 1u << 0;          // has "*", "?" or "["
constexpr uint32_t RULE_WILD2 = 1u << 1;         // has "**"
constexpr uint32_t RULE_WILD2_PREFIX = 1u << 2;  // starts with "**"
constexpr uint32_t RULE_WILD3_SUFFIX = 1u << 3;  // ends with "***"
constexpr uint32_t RULE_ABS_PATH = 1u << 4;
constexpr uint32_t RULE_INCLUDE = 1u << 5;
constexpr uint32_t RULE_DIRECTORY = 1u << 6;
constexpr uint32_t RULE_WORD_SPLIT = 1u << 7;
constexpr uint32_t RULE_NO_INHERIT = 1u << 8;
constexpr uint32_t RULE_NO_PREFIXES = 1u << 9;
constexpr uint32_t RULE_MERGE_FILE = 1u << 10;
constexpr uint32_t RULE_PERDIR_MERGE = 1u << 11;
constexpr uint32_t RULE_EXCLUDE_SELF = 1u << 12;
constexpr uint32_t RULE_FINISH_SETUP = 1u << 13;
constexpr uint32_t RULE_NEGATE = 1u << 14;
constexpr uint32_t RULE_CVS_IGNORE = 1u << 15;
constexpr uint32_t RULE_SENDER_SIDE = 1u << 16;
constexpr uint32_t RULE_RECEIVER_SIDE = 1u << 17;
constexpr uint32_t RULE_CLEAR_LIST = 1u << 18;
constexpr uint32_t RULE_PERISHABLE = 1u << 19;
constexpr uint32_t RULES_SIDES = RULE_SENDER_SIDE | RULE_RECEIVER_SIDE;

// Parse flags.
constexpr int PARSE_FATAL_ERRORS = 1 << 0;    // unopenable file exits (11)
constexpr int PARSE_OLD_PREFIXES = 1 << 1;    // only "- ", "+ ", "!"
constexpr int PARSE_ANCHORED_TO_ABS = 1 << 2; // "/x" is anchored to dirbuf
constexpr int PARSE_ABS_IF_SLASH = 1 << 3;    // any "/" anchors to dirbuf
constexpr int PARSE_DIR_TO_WILD3 = 1 << 4;    // "- dir/" -> "- dir/***"

// Filter levels for make_file, send_file_name and name_is_excluded.
constexpr int FILTER_NONE = 0;        // no checks
constexpr int FILTER_DAEMON_ONLY = 1; // only the daemon's rules
constexpr int FILTER_ALL = 2;         // the daemon's and the user's rules

// Longest rule text accepted from a file, a line or the peer, NUL excluded.
constexpr size_t MAX_RULE_LINE = 5119;
constexpr size_t MAX_RULE_WIRE_LEN = 5120;

extern struct filter_rule_list filter_list;        // label ""
extern struct filter_rule_list cvs_filter_list;    // " [global CVS]"
extern struct filter_rule_list daemon_filter_list; // " [daemon]"

// Set by deletion while it checks whether a directory's remaining contents
// may go: perishable rules are then skipped.
extern int ignore_perishable;

// Fills the one static template rule with rflags and returns it.  Only its
// PERISHABLE, NEGATE, DIRECTORY, INCLUDE and ABS_PATH bits are copied into
// each new rule; WORD_SPLIT, NO_PREFIXES, CVS_IGNORE and the side bits
// steer the parse.
struct filter_rule *rule_template(uint32_t rflags);

// Parses every rule of rulestr (nullptr adds nothing) into listp.  Syntax
// errors print their message and exit with code 1; over-long rules are
// dropped with a message.
void parse_filter_str(struct filter_rule_list *listp, const char *rulestr,
    const struct filter_rule *tmpl, int xflags);

// Checks every rule of rulestr as parse_filter_str would read it, adding
// nothing and reading no file.  Returns the number of rules, with the
// number of merge (not dir-merge) rules, whose files parse_filter_str would
// read, in *merge_cnt; or -1 with the message parse_filter_str would print
// in errbuf (errsize bytes).
[[nodiscard]] int filter_rule_syntax(const char *rulestr,
    const struct filter_rule *tmpl, int xflags, char *errbuf, size_t errsize,
    int *merge_cnt);

// Reads a rule file ("-" is standard input, except on a server) and parses
// each line as a rule text.  A file that cannot be opened (or that the
// daemon's rules exclude) is fatal with PARSE_FATAL_ERRORS (code 11),
// otherwise nothing is read.
void parse_filter_file(struct filter_rule_list *listp, const char *fname,
    const struct filter_rule *tmpl, int xflags);

// Frees the rules added at the current level and empties the list.
void clear_filter_list(struct filter_rule_list *listp);

// 1: a rule includes name; -1: a rule excludes it; 0: no rule matched.
// name is relative to the transfer root, or with a leading "/" to the
// module root; code selects where the FILTER debug report goes.
[[nodiscard]] int check_filter(struct filter_rule_list *listp,
    enum logcode code, const char *name, int name_is_dir);

// True when name is excluded at filter_level: the daemon's rules from
// FILTER_DAEMON_ONLY on, the user's rules (filter_list) at FILTER_ALL.
[[nodiscard]] bool name_is_excluded(const char *fname, int name_is_dir,
    int filter_level);

// What a rule sent to the peer may say: the negotiated protocol and this
// side's role and --delete-excluded.
struct rule_prefix_opts {
	const struct proto *proto;
	bool sender;
	bool delete_excluded;
};

// The textual prefix of a rule ("- ", ":n- ", "-p " ...), its length in
// *plen_ptr when given.  xfer (null: for showing the rule) limits it to
// what the peer understands; returns nullptr when the rule cannot be
// written that way.
const char *get_rule_prefix(const struct filter_rule *rule, const char *pat,
    const struct rule_prefix_opts *xfer, unsigned int *plen_ptr);

// ---- per-directory rules -------------------------------------------------
// The directory whose merge files are read: absolute, or relative to the
// current directory.
void set_filter_dir(const char *dir, unsigned int dirlen);

struct local_filter_state;
// Makes dir the filter directory and reads each active dir-merge rule's
// file there; returns what pop_local_filters needs to undo it, or nullptr
// when no dir-merge rule is active.
struct local_filter_state *push_local_filters(const char *dir,
    unsigned int dirlen);
// Drops the rules the matching push added and frees the state (nullptr:
// nothing).
void pop_local_filters(struct local_filter_state *state);
// Keeps one pushed state per directory depth while a walk moves through
// the tree: pops down to dir_depth, then pushes dname there.  A nullptr
// dname pops everything.
void change_local_filter_dir(const char *dname, int dlen, int dir_depth);

// Rule files whose content the peer or the transferred tree controls:
// while it is above 0, merge files are read as untrusted (in a daemon
// module their final component must not be a symlink).
extern int untrusted_rules;
// Frees one rule and what it owns.
void free_filter_rule(struct filter_rule *rule);

// ---- the exchange with the peer (exclude_io.cc) -------------------------
// Client side: sends the rules the other side needs (f_out -1: only applies
// the local side effects).  A rule the peer's protocol cannot express
// exits with "filter rules are too modern for remote dulvo." (code 2).
void send_filter_list(int f_out);
// Server side: reads the client's rules into filter_list.
void recv_filter_list(int f_in);

// A relative --partial-dir (on a client or a local child) becomes a rule
// that neither sends nor deletes it; called once the protocol is known.
void exclude_partial_dir(void);
