// The daemon's parameter table, the loaded values (the global section's
// record and one record per module), the section and parameter handlers
// that fill them, %NAME% expansion, --dparam overrides and the accessors.
#include "daemon/config.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "lib/base.h"
#include "opts/log.h"
#include "opts/options.h"
#include "opts/syslog_glue.h"

using opt_string = std::optional<std::string>;

// The daemon-wide parameters.
struct cfg_globals {
	// These have no text defaults in the table, so an unset one reads as empty through
	// global_string.
	opt_string bind_address, motd_file, pid_file, socket_options;
	int listen_backlog, dulvo_port;
};

// The parameters of one module; in the current values, the defaults that
// a new module starts from.  An unset string reads the default at access.
struct cfg_module {
	// Unset and empty are different here: an explicitly empty value in a module hides the default,
	// while an unset one falls through to it.
	opt_string auth_users, charset, comment, dont_compress, exclude_from,
	    exclude, filter, gid, hosts_allow, hosts_deny, include_from,
	    include, incoming_chmod, lock_file, log_file, log_format, name,
	    outgoing_chmod, path, postxfer_exec, prexfer_exec,
	    refuse_options, secrets_file, temp_dir, uid;
	// Numbers have no unset state. A module receives them by copying the defaults when its section
	// first appears, so a default changed later does not reach modules that already exist.
	int fake_super, forward_lookup, ignore_errors, ignore_nonreadable,
	    list, max_connections, max_verbosity, munge_symlinks, numeric_ids,
	    read_only, reverse_lookup, strict_modes, syslog_facility, timeout,
	    transfer_logging, use_chroot, write_only;
};

// Kept together so that an include marker can save and restore both parts in one assignment. The
// list of modules is not part of it and is not rolled back.
struct cfg_values {
	struct cfg_globals g;
	struct cfg_module m;
};

// One row per parameter: where the value lives (exactly one of the four
// members is set), and its default.
struct cfg_param_row {
	struct daemon_param_info info;
	// Pointers to members let one table serve every record: the same row writes to the defaults or
	// to a module, depending on the object it is applied to.
	opt_string cfg_globals::*gstr;
	int cfg_globals::*gnum;
	opt_string cfg_module::*mstr;
	int cfg_module::*mnum;
	int (*enum_code)(const char *name); // PARM_ENUM: -1 for no name
};

using enum parm_kind;
using enum parm_class;

// The four short builders each fill one of the member pointers and null the others. The values are
// positional, so a field added to cfg_param_row or daemon_param_info must be added to each builder
// in the same place.
constexpr cfg_param_row
gs(const char *label, opt_string cfg_globals::*p)
{
	return {{label, PARM_STRING, PARM_GLOBAL, nullptr, 0}, p, nullptr,
	    nullptr, nullptr, nullptr};
}

constexpr cfg_param_row
gn(const char *label, int cfg_globals::*p, int def)
{
	return {{label, PARM_INTEGER, PARM_GLOBAL, nullptr, def}, nullptr, p,
	    nullptr, nullptr, nullptr};
}

// The kind can be given so that path parameters get their trailing slashes removed by
// store_string.
constexpr cfg_param_row
ms(const char *label, opt_string cfg_module::*p,
    const char *def = nullptr, parm_kind kind = PARM_STRING)
{
	return {{label, kind, PARM_MODULE, def, 0}, nullptr, nullptr, p,
	    nullptr, nullptr};
}

// The kind decides how store_number reads the text, and enum_code is consulted for PARM_ENUM
// alone.
constexpr cfg_param_row
mn(const char *label, parm_kind kind, int cfg_module::*p, int def,
    int (*enum_code)(const char *) = nullptr)
{
	return {{label, kind, PARM_MODULE, nullptr, def}, nullptr, nullptr,
	    nullptr, p, enum_code};
}

constexpr char DONT_COMPRESS_DEFAULT[] =
    "*.gz *.zip *.z *.rpm *.deb *.iso *.bz2 *.t[gb]z *.7z *.mp[34] *.mov "
    "*.avi *.ogg *.jpg *.jpeg *.png *.lzo *.rzip *.lzma *.rar *.ace *.gpg "
    "*.xz *.txz *.lz *.tlz";

using G = cfg_globals;
using M = cfg_module;

// Labels are found by find_param, which ignores case, spaces and tabs, so two rows must not differ
// in those alone; the earlier one would win. A default of -1 on a boolean lies outside the 0 and 1
// that parsing can store, so it shows that the parameter was not set.
constexpr cfg_param_row param_table[] = {
    gs("address", &G::bind_address),
    gn("listen backlog", &G::listen_backlog, 5),
    gs("motd file", &G::motd_file),
    gs("pid file", &G::pid_file),
    gn("port", &G::dulvo_port, 0),
    gs("socket options", &G::socket_options),
    ms("auth users", &M::auth_users),
    ms("charset", &M::charset),
    ms("comment", &M::comment),
    ms("dont compress", &M::dont_compress, DONT_COMPRESS_DEFAULT),
    ms("exclude from", &M::exclude_from),
    ms("exclude", &M::exclude),
    mn("fake super", PARM_BOOL, &M::fake_super, 0),
    ms("filter", &M::filter),
    mn("forward lookup", PARM_BOOL, &M::forward_lookup, 1),
    ms("gid", &M::gid),
    ms("hosts allow", &M::hosts_allow),
    ms("hosts deny", &M::hosts_deny),
    mn("ignore errors", PARM_BOOL, &M::ignore_errors, 0),
    mn("ignore nonreadable", PARM_BOOL, &M::ignore_nonreadable, 0),
    ms("include from", &M::include_from),
    ms("include", &M::include),
    ms("incoming chmod", &M::incoming_chmod),
    mn("list", PARM_BOOL, &M::list, 1),
    ms("lock file", &M::lock_file, "/var/run/dulvod.lock"),
    ms("log file", &M::log_file),
    ms("log format", &M::log_format, "%o %h [%a] %m (%u) %f %l"),
    mn("max connections", PARM_INTEGER, &M::max_connections, 0),
    mn("max verbosity", PARM_INTEGER, &M::max_verbosity, 1),
    mn("munge symlinks", PARM_BOOL, &M::munge_symlinks, -1),
    ms("name", &M::name),
    mn("numeric ids", PARM_BOOL, &M::numeric_ids, -1),
    ms("outgoing chmod", &M::outgoing_chmod),
    ms("path", &M::path, nullptr, PARM_PATH),
    ms("post-xfer exec", &M::postxfer_exec),
    ms("pre-xfer exec", &M::prexfer_exec),
    mn("read only", PARM_BOOL, &M::read_only, 1),
    ms("refuse options", &M::refuse_options),
    mn("reverse lookup", PARM_BOOL, &M::reverse_lookup, 1),
    ms("secrets file", &M::secrets_file),
    mn("strict modes", PARM_BOOL, &M::strict_modes, 1),
    mn("syslog facility", PARM_ENUM, &M::syslog_facility,
	SYSLOG_FACILITY_DAEMON, syslog_facility_code),
    ms("temp dir", &M::temp_dir, nullptr, PARM_PATH),
    mn("timeout", PARM_INTEGER, &M::timeout, 0),
    mn("transfer logging", PARM_BOOL, &M::transfer_logging, 0),
    ms("uid", &M::uid),
    mn("use chroot", PARM_BOOL, &M::use_chroot, 1),
    mn("write only", PARM_BOOL, &M::write_only, 0),
};
// Adding or removing a row stops the build until this number is changed too.
static_assert(std::size(param_table) == 48);

// The whole loaded configuration.  Created on first use and replaced by
// each lp_load; it lives as long as the process.
struct cfg_state {
	// Receives what the global section sets. Its m part is the template copied into each new
	// module.
	struct cfg_values cur;
	// In order of first appearance; the index is the module number that the accessors take.
	std::vector<struct cfg_module> modules;
	std::vector<struct cfg_values> saved; // the include saves
	// Tells do_parameter where a module parameter goes: to the defaults, or to the module at
	// cur_module. That is an index because growing the vector can move the records.
	bool in_global = true;
	size_t cur_module = 0;
	// Makes sure the overrides are applied once per load, either before the first module or at the
	// end if there was none.
	bool dparams_applied = false;
};

static constinit struct cfg_state *cfg = nullptr;

// Labels compare ignoring case and every whitespace character.
static bool
label_equal(const char *a, const char *b)
{
	// Blanks are skipped on both sides before each comparison, so "Read Only" equals "readonly".
	// Trailing blanks are gone too by the time the end is tested, and the labels are equal only if
	// both end together.
	for (;;) {
		while (*a == ' ' || *a == '\t')
			a++;
		while (*b == ' ' || *b == '\t')
			b++;
		if (!*a || !*b)
			return !*a && !*b;
		int ca = (unsigned char)*a, cb = (unsigned char)*b;
		if (ca >= 'A' && ca <= 'Z')
			ca += 'a' - 'A';
		if (cb >= 'A' && cb <= 'Z')
			cb += 'a' - 'A';
		if (ca != cb)
			return false;
		a++, b++;
	}
}

static const struct cfg_param_row *
find_param(const char *label)
{
	for (const auto &row : param_table) {
		if (label_equal(row.info.label, label))
			return &row;
	}
	return nullptr;
}

// The leading decimal (or octal) number of text, 0 when there is none;
// saturates instead of overflowing.
static int
leading_number(const char *s, int base)
{
	while (*s == ' ' || *s == '\t')
		s++;
	bool neg = *s == '-';
	if (*s == '-' || *s == '+')
		s++;
	long long v = 0;
	// The base limits the digits as well: in base 8 the text "648" stops at the 8 and gives 6 * 8
	// + 4 = 52.
	for (; *s >= '0' && *s < '0' + base; s++) {
		// Once v has reached the limit further digits are read but not added, so the 64-bit value
		// cannot overflow. "99999999999" stops growing at 9999999999 and is then cut to
		// 2147483647.
		if (v < INT32_MAX)
			v = v * base + (*s - '0');
	}
	if (v > INT32_MAX)
		v = INT32_MAX;
	return int(neg ? -v : v);
}

// Stores value of row into *num; false leaves it unchanged.
static void
store_number(const struct cfg_param_row &row, int *num, const char *raw)
{
	// Numbers are expanded now, with the environment at load time. Strings are stored as written
	// and expanded when an accessor reads them.
	std::string value = expand_vars(raw);
	const char *v = value.c_str();
	switch (row.info.kind) {
	case PARM_BOOL:
	case PARM_BOOL_INVERTED: {
		int b;
		if (label_equal(v, "yes") || label_equal(v, "true")
		    || label_equal(v, "1"))
			b = 1;
		else if (label_equal(v, "no") || label_equal(v, "false")
		    || label_equal(v, "0"))
			b = 0;
		else {
			// A word that is not a boolean is logged and the earlier value stays, which for a
			// module is the default it was created with.
			rprintf(LOG_FILE_ONLY, "Badly formed boolean in "
			    "configuration file: \"%s\".\n", v);
			return;
		}
		*num = row.info.kind == PARM_BOOL_INVERTED ? !b : b;
		return;
	}
	case PARM_INTEGER:
		*num = leading_number(v, 10);
		return;
	case PARM_OCTAL:
		*num = leading_number(v, 8);
		return;
	case PARM_CHAR:
		*num = (unsigned char)*v;
		return;
	case PARM_ENUM: {
		// The name is tried first, then a positive number. Text that is neither leaves *num as it
		// was; so does "0", unless enum_code accepts it.
		int code = row.enum_code ? row.enum_code(v) : -1;
		if (code < 0 && leading_number(v, 10) > 0)
			code = leading_number(v, 10);
		if (code >= 0)
			*num = code;
		return;
	}
	case PARM_PATH:
	// Strings go through store_string, so these kinds have nothing to store here.
	case PARM_STRING:
		return;
	}
}

static void
store_string(const struct cfg_param_row &row, opt_string *str, const char *value)
{
	std::string v = value;
	// "/srv/data//" becomes "/srv/data", while "/" is kept because at least one character must
	// remain. Variables are not expanded yet, so a slash that comes from one is not removed.
	if (row.info.kind == PARM_PATH) {
		while (v.size() > 1 && v.back() == '/')
			v.pop_back();
	}
	*str = std::move(v);
}

// The value of row into the global record g or the module record m.
static void
store_param(const struct cfg_param_row &row, struct cfg_globals *g,
    struct cfg_module *m, const char *value)
{
	// The row decides which of the two records is used. The last branch takes mnum as set without
	// a test, which holds because each builder sets one pointer.
	if (row.gstr)
		store_string(row, &(g->*row.gstr), value);
	else if (row.gnum)
		store_number(row, &(g->*row.gnum), value);
	else if (row.mstr)
		store_string(row, &(m->*row.mstr), value);
	else
		store_number(row, &(m->*row.mnum), value);
}

static struct cfg_values
default_values(void)
{
	// Strings without a default text stay unset rather than becoming empty, which the accessors
	// rely on when they choose between a module and the defaults.
	struct cfg_values v = {};
	for (const auto &row : param_table) {
		if (row.gstr && row.info.def_text)
			v.g.*row.gstr = row.info.def_text;
		else if (row.gnum)
			v.g.*row.gnum = row.info.def_num;
		else if (row.mstr && row.info.def_text)
			v.m.*row.mstr = row.info.def_text;
		else if (row.mnum)
			v.m.*row.mnum = row.info.def_num;
	}
	return v;
}

static struct cfg_state *
state(void)
{
	// Accessors may run before a file is loaded; they then see the table's defaults and no
	// modules.
	if (!cfg) {
		cfg = new cfg_state;
		cfg->cur = default_values();
	}
	return cfg;
}

// Stores one parameter. An unknown label, or a global one inside a module section, is logged and
// skipped, and the result is still true, so such a line is not reported as a failure.
static bool
do_parameter(const char *label, const char *value)
{
	struct cfg_state *s = state();
	const struct cfg_param_row *row = find_param(label);
	if (!row) {
		if (*label != '-') {
			rprintf(LOG_FILE_ONLY, "Unknown Parameter encountered: "
			    "\"%s\"\n", label);
		}
		rprintf(LOG_FILE_ONLY, "IGNORING unknown parameter \"%s\"\n",
		    label);
		return true;
	}
	// There is one global record, so accepting this inside a module section would change the
	// setting for the whole daemon.
	if (row->info.cls == PARM_GLOBAL && !s->in_global) {
		rprintf(LOG_FILE_ONLY, "Global parameter %s found in module "
		    "section!\n", label);
		return true;
	}
	// In the global section a module parameter changes the default instead, and so affects the
	// modules that come after it.
	struct cfg_module *m = s->in_global ? &s->cur.m
	    : &s->modules[s->cur_module];
	store_param(*row, &s->cur.g, m, value);
	return true;
}

// "]push", "]pop" and "]reset" around included files.
static bool
do_pseudo_section(struct cfg_state *s, const char *name)
{
	// Every marker returns to the global section, so that lines after it do not end up in whatever
	// module was open before.
	s->in_global = true;
	if (strcmp(name, "]push") == 0) {
		s->saved.push_back(s->cur);
		return true;
	}
	if (s->saved.empty())
		return false;
	if (strcmp(name, "]reset") == 0) {
		// The save stays on the stack, so several included files can each start from the same
		// values; "]pop" restores it one last time and removes it. With "timeout = 5" set after
		// "]push", either marker brings back the earlier default, but modules created meanwhile
		// keep their 5.
		s->cur = s->saved.back();
		return true;
	}
	if (strcmp(name, "]pop") == 0) {
		s->cur = s->saved.back();
		s->saved.pop_back();
		return true;
	}
	return false;
}

static bool
do_section(const char *name)
{
	struct cfg_state *s = state();
	if (*name == ']')
		return do_pseudo_section(s, name);
	if (label_equal(name, "global")) {
		s->in_global = true;
		return true;
	}
	// The overrides take effect before the first module copies the
	// defaults for modules.
	if (s->in_global && s->modules.empty() && !s->dparams_applied) {
		s->dparams_applied = true;
		(void)set_dparams(false);
	}
	// A name with a slash is refused before in_global changes, so no module is created for it.
	if (strchr(name, '/')) {
		rprintf(LOG_FILE_ONLY, "Warning: invalid section name in "
		    "configuration file: %s\n", name);
		return false;
	}
	s->in_global = false;
	// A section named again reopens the existing module, and its parameters are added to those
	// already there. Names are compared like labels, so "My Mod" and "mymod" are the same module.
	for (size_t i = 0; i < s->modules.size(); i++) {
		if (s->modules[i].name && label_equal(s->modules[i].name->c_str(),
		    name)) {
			s->cur_module = i;
			return true;
		}
	}
	// The copy takes the defaults as they stand at this point. The name is written afterwards
	// because the copied record may hold one from the global section.
	s->modules.push_back(s->cur.m);
	s->modules.back().name = name;
	s->cur_module = s->modules.size() - 1;
	return true;
}

bool
lp_load(const char *fname, bool globals_only)
{
	// Pointers into the old configuration are invalid from here on. The accessors return copies,
	// so values obtained earlier remain usable.
	delete cfg;
	cfg = nullptr;
	state();
	// Without a section handler no module is created, so a globals-only load leaves the list of
	// modules empty.
	int res = pm_process(fname, globals_only ? nullptr : do_section,
	    do_parameter);
	// Throws away what was read before the failure, leaving the defaults instead of a half-filled
	// configuration.
	if (res == 0) {
		delete cfg;
		cfg = nullptr;
		state();
		return false;
	}
	cfg->in_global = true;
	// Still needed when no module section was met, since do_section applies the overrides only on
	// reaching the first one.
	if (!cfg->dparams_applied) {
		cfg->dparams_applied = true;
		(void)set_dparams(false);
	}
	return true;
}

// With checking set, the labels are looked up and nothing is stored; the first unknown one ends
// the call with false. Otherwise each entry is applied as if it stood in the global section.
bool
set_dparams(bool checking)
{
	struct cfg_state *s = state();
	for (int i = 0; i < dparam_cnt; i++) {
		const char *entry = dparam_list[i];
		const char *eq = strchr(entry, '=');
		// "timeout=30" is split into the label "timeout" and the value "30". An entry without "="
		// is all label and gets an empty value.
		std::string label(entry, eq ? size_t(eq - entry) : strlen(entry));
		if (checking) {
			if (!find_param(label.c_str())) {
				rterminal(LOG_ERROR, "Unknown parameter "
				    "\"%s\"\n", label.c_str());
				return false;
			}
			continue;
		}
		const char *value = eq ? eq + 1 : "";
		while (*value == ' ' || *value == '\t')
			value++;
		bool was_global = s->in_global;
		// Being in the global section lets global parameters through and sends module parameters
		// to the defaults. The previous state is put back afterwards.
		s->in_global = true;
		(void)do_parameter(label.c_str(), value);
		s->in_global = was_global;
	}
	return true;
}

size_t
daemon_param_count(void)
{
	return std::size(param_table);
}

const struct daemon_param_info *
daemon_param_at(size_t i)
{
	// Returns null past the end, so a caller can walk the table by index until it gets null.
	return i < std::size(param_table) ? &param_table[i].info : nullptr;
}

int
lp_num_modules(void)
{
	return int(state()->modules.size());
}

int
lp_number(const char *name)
{
	// Searches from the end, so the later module wins if two names are equal after expansion.
	// Unlike section names in the file, the comparison here is exact, including case.
	for (int i = lp_num_modules() - 1; i >= 0; i--) {
		if (lp_name(i) == name)
			return i;
	}
	return -1;
}

// Limits how much longer than its input an expanded text may become: with 10 characters in, up to
// 2058 may come out.
static constexpr size_t EXPAND_GROWTH_MAX = 2048;

std::string
expand_vars(std::string_view text)
{
	if (text.find('%') == std::string_view::npos)
		return std::string(text);
	std::string out;
	size_t i = 0;
	while (i < text.size()) {
		if (text[i] != '%') {
			out.push_back(text[i++]);
			continue;
		}
		// Handled before the search for a name, because "%%" would otherwise look like a variable
		// with an empty name.
		if (i + 1 < text.size() && text[i + 1] == '%') {
			out.push_back('%');
			i += 2;
			continue;
		}
		size_t close = text.find('%', i + 1);
		const char *val = nullptr;
		if (close != std::string_view::npos) {
			std::string name(text.substr(i + 1, close - i - 1));
			val = getenv(name.c_str());
		}
		// Only the opening "%" is copied and the scan goes on behind it, so unknown sequences
		// survive. In "%o %h" the name tried is "o "; if that is not set, the text comes out
		// unchanged, which is how the default log format keeps its escapes.
		if (!val) {
			out.push_back('%');
			i++;
			continue;
		}
		out += val;
		i = close + 1;
		// Only a variable's value can make the text outgrow its input, so the length is checked
		// here and not after the plain copies.
		if (out.size() > text.size() + EXPAND_GROWTH_MAX)
			break;
	}
	if (out.size() > text.size() + EXPAND_GROWTH_MAX) {
		std::string shown(text);
		rprintf(LOG_ERROR, "Overflowed buf in expand_vars() trying to "
		    "expand: %s\n", shown.c_str());
		exit_cleanup(RERR_MALLOC);
	}
	return out;
}

// ---- accessors ---------------------------------------------------------------

static const struct cfg_module *
module_record(int module)
{
	struct cfg_state *s = state();
	if (module < 0 || size_t(module) >= s->modules.size())
		return nullptr;
	return &s->modules[size_t(module)];
}

static std::string
global_string(opt_string cfg_globals::*p)
{
	const opt_string &v = state()->cur.g.*p;
	return v ? expand_vars(*v) : std::string();
}

static std::string
module_string(int module, opt_string cfg_module::*p)
{
	const struct cfg_module *m = module_record(module);
	// The module's own value comes first, even if empty, and then the current default. A string
	// default set after the module was created is therefore still seen by modules that left it
	// unset.
	const opt_string &v = m && m->*p ? m->*p : state()->cur.m.*p;
	return v ? expand_vars(*v) : std::string();
}

static int
module_number(int module, int cfg_module::*p)
{
	// A module's number is used as it stands, with no fall-back to the defaults, because it was
	// filled in when the module was created.
	const struct cfg_module *m = module_record(module);
	return m ? m->*p : state()->cur.m.*p;
}

// The string accessors return a fresh text and expand variables on every call, so a changed
// environment shows at once. Numbers were converted at load time and are returned directly.
#define GLOBAL_STRING(fn, field) \
	std::string fn(void) { return global_string(&cfg_globals::field); }
#define GLOBAL_NUMBER(fn, field) \
	int fn(void) { return state()->cur.g.field; }
#define MODULE_STRING(fn, field) \
	std::string fn(int m) { return module_string(m, &cfg_module::field); }
#define MODULE_NUMBER(fn, field) \
	int fn(int m) { return module_number(m, &cfg_module::field); }

// A new parameter needs its field, its row in param_table and a line here; the field name has to
// match, while the label in the table may be spelled differently.
GLOBAL_STRING(lp_bind_address, bind_address)
GLOBAL_NUMBER(lp_listen_backlog, listen_backlog)
GLOBAL_STRING(lp_motd_file, motd_file)
GLOBAL_STRING(lp_pid_file, pid_file)
GLOBAL_NUMBER(lp_dulvo_port, dulvo_port)
GLOBAL_STRING(lp_socket_options, socket_options)

MODULE_STRING(lp_auth_users, auth_users)
MODULE_STRING(lp_charset, charset)
MODULE_STRING(lp_comment, comment)
MODULE_STRING(lp_dont_compress, dont_compress)
MODULE_STRING(lp_exclude_from, exclude_from)
MODULE_STRING(lp_exclude, exclude)
MODULE_NUMBER(lp_fake_super, fake_super)
MODULE_STRING(lp_filter, filter)
MODULE_NUMBER(lp_forward_lookup, forward_lookup)
MODULE_STRING(lp_gid, gid)
MODULE_STRING(lp_hosts_allow, hosts_allow)
MODULE_STRING(lp_hosts_deny, hosts_deny)
MODULE_NUMBER(lp_ignore_errors, ignore_errors)
MODULE_NUMBER(lp_ignore_nonreadable, ignore_nonreadable)
MODULE_STRING(lp_include_from, include_from)
MODULE_STRING(lp_include, include)
MODULE_STRING(lp_incoming_chmod, incoming_chmod)
MODULE_NUMBER(lp_list, list)
MODULE_STRING(lp_lock_file, lock_file)
MODULE_STRING(lp_log_file, log_file)
MODULE_STRING(lp_log_format, log_format)
MODULE_NUMBER(lp_max_connections, max_connections)
MODULE_NUMBER(lp_max_verbosity, max_verbosity)
MODULE_NUMBER(lp_munge_symlinks, munge_symlinks)
MODULE_STRING(lp_name, name)
MODULE_NUMBER(lp_numeric_ids, numeric_ids)
MODULE_STRING(lp_outgoing_chmod, outgoing_chmod)
MODULE_STRING(lp_path, path)
MODULE_STRING(lp_postxfer_exec, postxfer_exec)
MODULE_STRING(lp_prexfer_exec, prexfer_exec)
MODULE_NUMBER(lp_read_only, read_only)
MODULE_STRING(lp_refuse_options, refuse_options)
MODULE_NUMBER(lp_reverse_lookup, reverse_lookup)
MODULE_STRING(lp_secrets_file, secrets_file)
MODULE_NUMBER(lp_strict_modes, strict_modes)
MODULE_NUMBER(lp_syslog_facility, syslog_facility)
MODULE_STRING(lp_temp_dir, temp_dir)
MODULE_NUMBER(lp_timeout, timeout)
MODULE_NUMBER(lp_transfer_logging, transfer_logging)
MODULE_STRING(lp_uid, uid)
MODULE_NUMBER(lp_use_chroot, use_chroot)
MODULE_NUMBER(lp_write_only, write_only)
