// The syntax reader of the daemon's configuration file: sections,
// parameter lines, comments, continuations and the include and merge
// directives.  It knows no parameter; the handlers do.
#include "daemon/config.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <vector>

#include "filter/wildmatch.h"
#include "lib/base.h"

static constexpr char SECTION_STEP[] = "params.c:Section() -";
static constexpr char PARAM_STEP[] = "params.c:Parameter() -";
static constexpr char OPEN_STEP[] = "params.c:OpenConfFile() -";
static constexpr char PROCESS_STEP[] = "params.c:pm_process() -";

// What reading one file ends with: a rejection, the end of the file, or a
// section header met without a section handler.
enum class pm_result : uint8_t { rejected = 0, done = 1, stopped = 2 };

struct pm_reader {
	FILE *fp;
	pm_section_fn sfunc;
	pm_param_fn pfunc;
	int depth; // include nesting
};

static int pm_read_file(const char *fname, pm_section_fn sfunc,
    pm_param_fn pfunc, int depth);

static bool
is_blank(int c)
{
	return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

// Skips whitespace other than the newline; returns the next character.
static int
eat_white(FILE *fp)
{
	int c;
	while ((c = getc(fp)) != EOF && is_blank(c))
		;
	return c;
}

// Skips the rest of a line; returns the newline or EOF.
static int
eat_line(FILE *fp)
{
	int c;
	while ((c = getc(fp)) != EOF && c != '\n')
		;
	return c;
}

// A NUL byte ends the text as the end of the file does: nothing after it
// can be a name or value.
static int
next_char(FILE *fp)
{
	int c = getc(fp);
	return c == '\0' ? EOF : c;
}

static void
drop_trailing_blanks(std::string &s)
{
	while (!s.empty() && is_blank((unsigned char)s.back()))
		s.pop_back();
}

// When name ends in a backslash (and perhaps blanks), removes them and
// returns true: the text continues on the next line.
static bool
take_continuation(std::string &s)
{
	drop_trailing_blanks(s);
	if (s.empty() || s.back() != '\\')
		return false;
	s.pop_back();
	return true;
}

// Appends c to a name, folding runs of whitespace to one space and
// dropping leading whitespace.
static void
name_append(std::string &s, int c)
{
	if (is_blank(c)) {
		if (!s.empty() && s.back() != ' ')
			s.push_back(' ');
		return;
	}
	s.push_back(char(c));
}

// After "[": reads the name up to "]" and calls the section handler.
static pm_result
read_section(struct pm_reader *r)
{
	std::string name;
	int c = eat_white(r->fp);
	for (;; c = next_char(r->fp)) {
		if (c == EOF) {
			rprintf(LOG_FILE_ONLY, "%s Unexpected EOF in the config "
			    "file: %s\n", SECTION_STEP, name.c_str());
			return pm_result::rejected;
		}
		if (c == ']')
			break;
		if (c == '\n' && !take_continuation(name)) {
			rprintf(LOG_FILE_ONLY, "%s Badly formed line in config "
			    "file: %s\n", SECTION_STEP, name.c_str());
			return pm_result::rejected;
		}
		if (c == '\n')
			continue;
		name_append(name, c);
	}
	drop_trailing_blanks(name);
	if (name.empty()) {
		rprintf(LOG_FILE_ONLY, "%s Empty section name in config "
		    "file.\n", SECTION_STEP);
		return pm_result::rejected;
	}
	if (!r->sfunc(name.c_str()))
		return pm_result::rejected;
	eat_line(r->fp);
	return pm_result::done;
}

// Reads a value after its "=" to the end of the line, joining lines that
// end in a backslash.
static std::string
read_value(FILE *fp)
{
	std::string value;
	int c = eat_white(fp);
	for (; c != EOF; c = next_char(fp)) {
		if (c == '\r')
			continue;
		if (c == '\n') {
			if (!take_continuation(value))
				break;
			continue;
		}
		value.push_back(char(c));
	}
	drop_trailing_blanks(value);
	return value;
}

// Reads a parameter line whose first character is c.
static pm_result
read_parameter(struct pm_reader *r, int c)
{
	std::string name;
	for (;; c = next_char(r->fp)) {
		if (c == EOF) {
			rprintf(LOG_FILE_ONLY, "%s Unexpected end-of-file at: "
			    "%s\n", PARAM_STEP, name.c_str());
			return pm_result::done;
		}
		if (c == '=')
			break;
		if (c == '\n') {
			if (take_continuation(name))
				continue;
			rprintf(LOG_FILE_ONLY, "%s Ignoring badly formed line "
			    "in config file: %s\n", PARAM_STEP, name.c_str());
			return pm_result::done;
		}
		name_append(name, c);
	}
	drop_trailing_blanks(name);
	if (name.empty()) {
		rprintf(LOG_FILE_ONLY, "%s Invalid parameter name in config "
		    "file.\n", PARAM_STEP);
		return pm_result::rejected;
	}
	std::string value = read_value(r->fp);
	return r->pfunc(name.c_str(), value.c_str()) ? pm_result::done
	    : pm_result::rejected;
}

// Reads the files of directory dir whose names match pattern, in byte
// order, with the saves of an include around them when manage_globals.
static pm_result
include_dir(struct pm_reader *r, const char *dir, const char *pattern,
    bool manage_globals)
{
	DIR *d = opendir(dir);
	if (!d) {
		rsyserr(LOG_FILE_ONLY, errno, "unable to open config dir "
		    "\"%s\"", dir);
		return pm_result::rejected;
	}
	std::vector<std::string> names;
	while (struct dirent *di = readdir(d)) {
		if (wildmatch(pattern, di->d_name))
			names.emplace_back(di->d_name);
	}
	closedir(d);
	std::sort(names.begin(), names.end());
	bool manage = manage_globals && r->sfunc;
	int result = 1;
	for (size_t i = 0; i < names.size() && result == 1; i++) {
		if (manage && !r->sfunc(i == 0 ? "]push" : "]reset"))
			return pm_result::rejected;
		std::string path = std::string(dir) + "/" + names[i];
		result = pm_read_file(path.c_str(), r->sfunc, r->pfunc,
		    r->depth + 1);
	}
	if (manage && !names.empty() && !r->sfunc("]pop"))
		return pm_result::rejected;
	return pm_result(result);
}

// "&include" or "&merge" of target.
static pm_result
run_directive(struct pm_reader *r, const char *directive, const char *target)
{
	bool manage_globals;
	if (strcasecmp(directive, "include") == 0)
		manage_globals = true;
	else if (strcasecmp(directive, "merge") == 0)
		manage_globals = false;
	else {
		rprintf(LOG_FILE_ONLY, "Unknown directive: %s.\n", directive);
		return pm_result::rejected;
	}
	if (r->depth >= PM_INCLUDE_DEPTH_MAX) {
		rprintf(LOG_FILE_ONLY, "config files nested too deeply at "
		    "\"%s\"\n", target);
		return pm_result::rejected;
	}
	struct stat st;
	if (stat(target, &st) < 0) {
		rsyserr(LOG_FILE_ONLY, errno, "unable to stat config file "
		    "\"%s\"", target);
		return pm_result::rejected;
	}
	if (S_ISDIR(st.st_mode)) {
		return include_dir(r, target,
		    manage_globals ? "*.conf" : "*.inc", manage_globals);
	}
	if (!S_ISREG(st.st_mode))
		return pm_result::rejected;
	bool manage = manage_globals && r->sfunc;
	if (manage && !r->sfunc("]push"))
		return pm_result::rejected;
	int result = pm_read_file(target, r->sfunc, r->pfunc, r->depth + 1);
	if (manage && result != 0 && !r->sfunc("]pop"))
		return pm_result::rejected;
	return pm_result(result);
}

// After "&": the directive's name ends at the first blank; an "=" after it
// is optional.
static pm_result
read_directive(struct pm_reader *r)
{
	std::string name;
	int c;
	while ((c = next_char(r->fp)) != EOF && !is_blank(c) && c != '='
	    && c != '\n')
		name.push_back(char(c));
	if (c == '\n' || c == EOF) {
		rprintf(LOG_FILE_ONLY, "Unknown directive: %s.\n",
		    name.c_str());
		return pm_result::rejected;
	}
	if (c != '=') {
		c = eat_white(r->fp);
		if (c != '=')
			ungetc(c, r->fp);
	}
	std::string target = read_value(r->fp);
	return run_directive(r, name.c_str(), target.c_str());
}

static pm_result
parse(struct pm_reader *r)
{
	int c = eat_white(r->fp);
	while (c != EOF && c != '\0') {
		pm_result res = pm_result::done;
		switch (c) {
		case '\n':
		case '\\':
			break;
		case '#':
		case ';':
			eat_line(r->fp);
			break;
		case '[':
			if (!r->sfunc)
				return pm_result::stopped;
			res = read_section(r);
			break;
		case '&':
			res = read_directive(r);
			break;
		default:
			res = read_parameter(r, c);
			break;
		}
		if (res != pm_result::done)
			return res;
		c = eat_white(r->fp);
	}
	return pm_result::done;
}

static int
pm_read_file(const char *fname, pm_section_fn sfunc, pm_param_fn pfunc,
    int depth)
{
	if (!fname || !*fname) {
		rprintf(LOG_FILE_ONLY, "%s No config filename specified.\n",
		    OPEN_STEP);
		return 0;
	}
	FILE *fp = fopen(fname, "r");
	if (!fp) {
		rsyserr(LOG_FILE_ONLY, errno, "unable to open config file "
		    "\"%s\"", fname);
		return 0;
	}
	struct pm_reader r = {fp, sfunc, pfunc, depth};
	pm_result res = parse(&r);
	fclose(fp);
	if (res == pm_result::rejected) {
		rprintf(LOG_FILE_ONLY, "%s Failed.  Error returned from "
		    "params.c:parse().\n", PROCESS_STEP);
	}
	return int(res);
}

int
pm_process(const char *fname, pm_section_fn sfunc, pm_param_fn pfunc)
{
	return pm_read_file(fname, sfunc, pfunc, 0);
}
