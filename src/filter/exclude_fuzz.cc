// Fuzz target for the rule parser and matcher.  The first byte picks the
// template and parse flags (as the option parser, the daemon, merge files
// and the peer use them); the rest is rule text, a newline, and names to
// check, one per line.  Texts with a syntax error are only checked (the
// real parser would end the process); merge rules, which read files, are
// skipped.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "filter/exclude.h"
#include "opts/options.h"

namespace {

struct mode {
	uint32_t tflags;
	int xflags;
};

constexpr mode modes[] = {
    {0, 0},                                     // --filter
    {0, PARSE_OLD_PREFIXES},                    // --exclude, peer below 29
    {RULE_INCLUDE, PARSE_OLD_PREFIXES},         // --include
    {RULE_WORD_SPLIT, PARSE_DIR_TO_WILD3 | PARSE_ABS_IF_SLASH}, // daemon
    {RULE_WORD_SPLIT | RULE_INCLUDE, PARSE_DIR_TO_WILD3 |
	PARSE_ABS_IF_SLASH | PARSE_OLD_PREFIXES},
    {RULE_CVS_IGNORE | RULE_NO_PREFIXES | RULE_NO_INHERIT | RULE_WORD_SPLIT,
	0},                                     // .cvsignore
    {RULE_NO_PREFIXES, PARSE_ANCHORED_TO_ABS},  // ":- name" files
    {RULE_SENDER_SIDE, PARSE_ANCHORED_TO_ABS},  // ":s name" files
};

// Up to eight names, each as a file and as a directory.
void
check_names(const std::string &names)
{
	size_t pos = 0;
	for (int k = 0; k < 8 && pos <= names.size(); k++) {
		size_t end = names.find('\n', pos);
		std::string name = names.substr(pos,
		    end == std::string::npos ? end : end - pos);
		(void)check_filter(&filter_list, LOG_INFO, name.c_str(), 0);
		(void)check_filter(&filter_list, LOG_INFO, name.c_str(), 1);
		if (end == std::string::npos)
			break;
		pos = end + 1;
	}
}

void
prefix_each_protocol(const filter_rule *r)
{
	for (int pv = 28; pv <= 31; pv++) {
		const struct proto pr = {.protocol = pv};
		const struct rule_prefix_opts xfer = {&pr, am_sender != 0,
		    delete_excluded != 0};
		(void)get_rule_prefix(r, r->pattern, &xfer, nullptr);
	}
}

} // namespace

extern "C" int
LLVMFuzzerInitialize(int *, char ***)
{
	// "-C" loads the ignore list: keep it to the built-in part.
	setenv("HOME", "/nonexistent", 1);
	unsetenv("CVSIGNORE");
	return 0;
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 8192)
		return 0;
	const mode &m = modes[data[0] % (sizeof modes / sizeof modes[0])];
	delete_excluded = data[0] & 0x80 ? 1 : 0;
	am_sender = data[0] & 0x40 ? 1 : 0;
	std::string in(reinterpret_cast<const char *>(data + 1), size - 1);
	size_t nl = in.find('\n');
	std::string rules = in.substr(0, nl);
	std::string names = nl == std::string::npos ? "" : in.substr(nl + 1);

	char err[256];
	int merges;
	int n = filter_rule_syntax(rules.c_str(), rule_template(m.tflags),
	    m.xflags, err, sizeof err, &merges);
	if (n > 0 && merges == 0) {
		parse_filter_str(&filter_list, rules.c_str(),
		    rule_template(m.tflags), m.xflags);
		check_names(names);
		for (const filter_rule *r = filter_list.head; r; r = r->next)
			prefix_each_protocol(r);
		clear_filter_list(&filter_list);
	}
	delete_excluded = am_sender = 0;
	return 0;
}
