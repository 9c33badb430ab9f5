// Batch files: the stream-flag table and the replay script.
#include "wire/batch.h"

#include <cctype>
#include <cstring>

const struct batch_flag_row batch_flag_rows[BATCH_FLAG_COUNT] = {
    {"--recurse (-r)", 20},
    {"--owner (-o)", 20},
    {"--group (-g)", 20},
    {"--links (-l)", 20},
    {"--devices (-D)", 20},
    {"--hard-links (-H)", 20},
    {"--checksum (-c)", 20},
    {"--dirs (-d)", 29},
    {"--compress (-z)", 29},
    {"--iconv", 30},
    {"--acls (-A)", 30},
    {"--xattrs (-X)", 30},
    {"--inplace", 30},
    {"--append", 30},
    {"--append-verify", 30},
};

uint32_t
batch_flags_compared(int protocol)
{
	uint32_t mask = 0;
	for (int i = 0; i < BATCH_FLAG_COUNT; i++) {
		if (protocol >= batch_flag_rows[i].checked_from)
			mask |= 1u << i;
	}
	return mask;
}

// Characters that no shell treats specially, anywhere in a word.  The
// script is run by a shell: anything else (the characters the shell
// expands, but also tabs, newlines, backquotes, "<", "~" ...) is quoted.
static bool
shell_literal(std::string_view s)
{
	for (unsigned char c : s) {
		if (!isalnum(c) && !strchr("_-+=:,./@%", c))
			return false;
	}
	return true;
}

void
batch_quote_arg(std::string *out, std::string_view arg)
{
	bool named = false;
	if (!arg.empty() && arg[0] == '-') {
		size_t eq = arg.find('=');
		if (eq != std::string_view::npos) {
			out->append(arg.substr(0, eq + 1));
			arg.remove_prefix(eq + 1);
			named = true;
		}
	}
	// An empty word must still be a word; an empty value is not one.
	if (shell_literal(arg) && (named || !arg.empty())) {
		out->append(arg);
		return;
	}
	out->push_back('\'');
	for (char c : arg) {
		if (c == '\'')
			out->append("'\\''");
		else
			out->push_back(c);
	}
	out->push_back('\'');
}

// The words that name filter rules or a file list: the rules reach the
// script's here-document instead, and a replay takes no file list.
static bool
is_rule_option(std::string_view a)
{
	for (const char *p : {"--files-from", "--filter", "--include",
	    "--exclude"}) {
		if (a.starts_with(p))
			return true;
	}
	return false;
}

static void
append_options(std::string *out, std::span<const char *const> opts)
{
	for (size_t i = 0; i < opts.size(); i++) {
		std::string_view a = opts[i];
		if (is_rule_option(a) || a == "-f") {
			if (a == "-f" || a.find('=') == std::string_view::npos)
				i++; // its value is the next word
			continue;
		}
		out->push_back(' ');
		std::string word(a);
		for (const char *w : {"--write-batch", "--only-write-batch"}) {
			size_t n = strlen(w);
			if (a.starts_with(w) && (a.size() == n || a[n] == '=')) {
				word = "--read-batch";
				word += a.substr(n);
				break;
			}
		}
		batch_quote_arg(out, word);
	}
}

// The destination inside "${1:-...}", in double quotes so that neither
// the default nor the caller's argument is split or globbed.
static void
append_dest(std::string *out, std::string_view dest)
{
	out->append(" \"${1:-");
	for (char c : dest) {
		if (strchr("\"$`\\}", c))
			out->push_back('\\');
		out->push_back(c);
	}
	out->append("}\"");
}

void
batch_script_build(std::string *out, std::string_view argv0,
    std::span<const char *const> opts, std::string_view dest,
    std::span<const std::string> rules, const struct batch_script_opts *o)
{
	batch_quote_arg(out, argv0);
	if (!rules.empty())
		out->append(o->protocol >= 29 ? " --filter=._-"
		    : " --exclude-from=-");
	append_options(out, opts);
	append_dest(out, dest);
	if (!rules.empty()) {
		out->append(" <<'#E#'\n");
		for (const std::string &r : rules) {
			out->append(r);
			out->push_back(o->nul_names ? '\0' : '\n');
		}
		if (o->nul_names)
			out->append(";\n");
		out->append("#E#");
	}
	out->push_back('\n');
}
