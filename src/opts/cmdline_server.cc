// The server's argument vector, derived from the option variables, and the
// help and version screens.
#include "opts/cmdline.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "lib/base.h"
#include "opts/options.h"
#include "wire/compat.h"

// The server parses at most this many words of ours; the remote-shell
// command before them is limited so that the command vector never fills.
constexpr int MAX_SERVER_ARGS = 140;
// The combined single-letter word, its "-" included.
constexpr int MAX_LETTER_WORD = 63;

// ---- the server's argument vector ----------------------------------------

struct server_argv {
	// Slots are filled from index ac upwards. The vector holds bare pointers, so each word must
	// outlive it: literals, option variables and strings from the heap all qualify, a local buffer
	// would not.
	char **args;
	// Count of slots in use, words from before this code included, and so also the index of the
	// next free slot.
	int ac;
	// Value of ac on entry, kept so that the limit counts our own words and not the command in
	// front of them.
	int start;
};

// Stores the pointer without copying the text. A null word is accepted and takes up a slot like
// any other, which server_options uses for its separator.
static void
add_word(struct server_argv *sv, const char *word)
{
	// Tested before the store, so exactly MAX_SERVER_ARGS words fit. If 5 words were there on
	// entry, the last slot written is 144 and a word for slot 145 ends the run.
	if (sv->ac - sv->start >= MAX_SERVER_ARGS) {
		fatal(RERR_MALLOC, "argc overflow in server_options().\n");
	}
	// The vector goes to execvp or is written out; nothing modifies it.
	sv->args[sv->ac++] = const_cast<char *>(word);
}

// Builds a word that carries a value. The format attribute lets the compiler check the arguments
// against the format string.
__attribute__((format(printf, 2, 3))) static void
add_word_printf(struct server_argv *sv, const char *format, ...)
{
	char *word;
	va_list ap;
	va_start(ap, format);
	int len = vasprintf(&word, format, ap);
	va_end(ap);
	// After a failed vasprintf the contents of word are undefined, so the length is checked before
	// the pointer is used.
	if (len < 0)
		out_of_memory("server_options");
	// The vector now refers to the allocated string, so it must stay allocated here; freeing it
	// would leave a dangling word.
	add_word(sv, word);
}

// A string under construction: len counts the letters without the closing NUL, for which buf has
// one byte more than MAX_LETTER_WORD.
struct letter_word {
	char buf[MAX_LETTER_WORD + 1];
	int len;
};

// Appends c count times. A count of zero or less adds nothing, which lets callers pass a condition
// as 0 or 1 and a repeatable option as its level.
static void
add_letter(struct letter_word *w, char c, int count = 1)
{
	while (count-- > 0) {
		// Checked for every letter, as a count such as verbose has no bound here. After the "-",
		// 62 letters fit and the next one is fatal.
		if (w->len >= MAX_LETTER_WORD) {
			fatal(RERR_MALLOC, "argstr overflow in "
			    "server_options().\n");
		}
		w->buf[w->len++] = c;
		// Ending the string after each letter keeps buf a valid C string wherever the building
		// stops.
		w->buf[w->len] = '\0';
	}
}

// The bundle of single-letter options, ended by the capability letters
// the server reads as the value of -e.
static const char *
server_letters(void)
{
	// Static because the returned pointer goes into the argument vector and is read after this
	// function has returned. A second call overwrites the word, so a vector built earlier would
	// see the new letters.
	static struct letter_word w;
	w.len = 0;
	add_letter(&w, '-');
	add_letter(&w, 's', protect_args ? 1 : 0);
	// One letter per level: verbose 2 gives "vv".
	add_letter(&w, 'v', verbose);
	add_letter(&w, 'b', make_backups ? 1 : 0);
	add_letter(&w, 'u', update_only ? 1 : 0);
	// The sense is inverted: the letter is sent when do_xfers is zero.
	add_letter(&w, 'n', do_xfers ? 0 : 1);
	add_letter(&w, 'l', preserve_links ? 1 : 0);
	// Values 2 and 3 send the letter in any case. Another nonzero value needs it only without
	// recursion, and then for a listing or for a deletion while sending; in that last case
	// server_options also adds "--no-r". With xfer_dirs 1 and recurse 1 no 'd' is sent.
	if (xfer_dirs == 2 || xfer_dirs == 3
	    || (xfer_dirs && !recurse
		&& (list_only || (delete_mode && am_sender))))
		add_letter(&w, 'd');
	// The first group is sent when the server receives, the second when it sends. An option from
	// the wrong group is dropped silently here.
	if (am_sender) {
		add_letter(&w, 'K', keep_dirlinks ? 1 : 0);
		add_letter(&w, 'm', prune_empty_dirs ? 1 : 0);
		add_letter(&w, 'O', omit_dir_times ? 1 : 0);
		add_letter(&w, 'J', omit_link_times ? 1 : 0);
		// Capped at two letters however high the level is; hard links and one_file_system below
		// follow the same pattern.
		add_letter(&w, 'y', fuzzy_basis > 1 ? 2 : fuzzy_basis ? 1 : 0);
	} else {
		add_letter(&w, 'L', copy_links ? 1 : 0);
		add_letter(&w, 'k', copy_dirlinks ? 1 : 0);
	}
	// A negative value is treated like zero, so only a positive setting reaches the server.
	add_letter(&w, 'W', whole_file > 0 ? 1 : 0);
	add_letter(&w, 'H', preserve_hard_links > 1 ? 2
	    : preserve_hard_links ? 1 : 0);
	add_letter(&w, 'o', preserve_uid ? 1 : 0);
	add_letter(&w, 'g', preserve_gid ? 1 : 0);
	// Covers devices and special files together. When just one of the two is wanted,
	// server_options corrects it later with "--no-specials" or "--specials".
	add_letter(&w, 'D', preserve_devices ? 1 : 0);
	add_letter(&w, 't', preserve_times ? 1 : 0);
	// Full permissions take precedence, so 'E' is sent only without 'p', and only to a receiving
	// server.
	if (preserve_perms)
		add_letter(&w, 'p');
	else if (preserve_executability && am_sender)
		add_letter(&w, 'E');
	add_letter(&w, 'A', preserve_acls ? 1 : 0);
	add_letter(&w, 'r', recurse ? 1 : 0);
	add_letter(&w, 'c', always_checksum ? 1 : 0);
	add_letter(&w, 'C', cvs_exclude ? 1 : 0);
	add_letter(&w, 'I', ignore_times ? 1 : 0);
	add_letter(&w, 'R', relative_paths ? 1 : 0);
	add_letter(&w, 'x', one_file_system > 1 ? 2 : one_file_system ? 1 : 0);
	add_letter(&w, 'S', sparse_files ? 1 : 0);
	// Only the value 1 is expressed as a letter; higher values become "--new-compress" in
	// server_options.
	add_letter(&w, 'z', do_compression == 1 ? 1 : 0);
	// Placed ahead of the capability letters because the 'i' among them depends on
	// allow_inc_recurse. It runs for older protocols too, although they get no such letters.
	set_allow_inc_recurse();
	// This block has to stay last, since a letter added after it would be taken as part of the
	// value of -e. An archive copy with verbose 1 and incremental recursion allowed gives
	// "-vlogDtpre.isfx".
	if (protocol_version >= 30) {
		// "-e.<caps>": nothing before the "." (not a pre-release),
		// then what this client can do.
		add_letter(&w, 'e');
		add_letter(&w, '.');
		add_letter(&w, 'i', allow_inc_recurse ? 1 : 0);
		add_letter(&w, 's');
		add_letter(&w, 'f');
		add_letter(&w, 'x');
	}
	// A lone "-" is no option word, so null tells the caller to add nothing. This can happen only
	// below protocol 30, as the -e part always adds letters.
	return w.len > 1 ? w.buf : nullptr;
}

// Words that only a server receiving from us (we send) needs.
static void
add_sender_words(struct server_argv *sv)
{
	// A positive limit goes as it is, zero is sent as -1, and a negative value sends no word at
	// all.
	if (max_delete > 0)
		add_word_printf(sv, "--max-delete=%d", max_delete);
	else if (max_delete == 0)
		add_word(sv, "--max-delete=-1");
	// Zero counts as a set limit. The number only decides whether to send; the text in
	// min_size_arg is what goes out, as a word of its own. The maximum works alike.
	if (min_size >= 0) {
		add_word(sv, "--min-size");
		add_word(sv, min_size_arg);
	}
	if (max_size >= 0) {
		add_word(sv, "--max-size");
		add_word(sv, max_size_arg);
	}
	// The first match wins, so at most one of these words is sent. The test for 2 must precede the
	// plain delete_during test, which would also accept it. Plain "--delete" is left out when
	// "--delete-excluded" follows below: delete_mode and delete_excluded with no timing set give
	// that single word.
	if (delete_before)
		add_word(sv, "--delete-before");
	else if (delete_during == 2)
		add_word(sv, "--delete-delay");
	else if (delete_during)
		add_word(sv, "--delete-during");
	else if (delete_after)
		add_word(sv, "--delete-after");
	else if (delete_mode && !delete_excluded)
		add_word(sv, "--delete");
	if (delete_excluded)
		add_word(sv, "--delete-excluded");
	if (force_delete)
		add_word(sv, "--force");
	// The value is the fixed text X; no batch file name is passed on.
	if (write_batch < 0)
		add_word(sv, "--only-write-batch=X");
	if (am_root > 1)
		add_word(sv, "--super");
	if (size_only)
		add_word(sv, "--size-only");
	if (do_stats)
		add_word(sv, "--stats");
}

// Handles the options that are sent in both directions as a bare word whenever their variable is
// nonzero. Another such option needs just a row in the table.
static void
add_flag_words(struct server_argv *sv)
{
	static constexpr struct {
		// The address is stored, not the value, so the table can be a compile-time constant while
		// each call reads the current setting.
		const int *var;
		const char *word;
	} flags[] = {
		{&ignore_errors, "--ignore-errors"},
		{&copy_unsafe_links, "--copy-unsafe-links"},
		{&safe_symlinks, "--safe-links"},
		{&numeric_ids, "--numeric-ids"},
		{&use_qsort, "--qsort"},
	};
	for (const auto &f : flags) {
		if (*f.var)
			add_word(sv, f.word);
	}
}

static void
add_files_from_words(struct server_argv *sv)
{
	// When we send and the list is not on the remote host, the server has no use for it and gets
	// none of these words.
	if (!files_from || (am_sender && !filesfrom_host))
		return;
	// The list lies on the server's side, so its name is passed on, and "--from0" goes along only
	// if that file uses NULs.
	if (filesfrom_host) {
		add_word(sv, "--files-from");
		add_word(sv, files_from);
		if (eol_nulls)
			add_word(sv, "--from0");
	} else {
		// We read the names and forward them, NUL-separated.
		add_word(sv, "--files-from=-");
		add_word(sv, "--from0");
	}
	// Reached only when some list word was sent. The opposite setting needs no word here, as 'R'
	// in the letter word already carries it.
	if (!relative_paths)
		add_word(sv, "--no-relative");
}

// Passes on the info and debug levels that concern the other side.
static void
add_output_words(struct server_argv *sv)
{
	// The mask describes the peer, so both roles are swapped: a sending client asks for the words
	// that apply to a server and a receiver.
	uint8_t where = (am_server ? WHERE_CLIENT : WHERE_SERVER)
	    | (am_sender ? WHERE_RECEIVER : WHERE_SENDER);
	// Null means that there is nothing to tell the peer, and then no word is added. A returned
	// string stays referenced by the vector, as with add_word_printf.
	char *info = make_output_option(info_words, info_levels, where);
	if (info)
		add_word(sv, info);
	char *debug = make_output_option(debug_words, debug_levels, where);
	if (debug)
		add_word(sv, debug);
}

// Appends to the *ac_p words already in args, which needs room for MAX_SERVER_ARGS more, and
// stores the new total in *ac_p. Callers must go by that count and not stop at the first null,
// since a null can stand in the middle as a separator. What comes before that separator is
// order-sensitive.
void
server_options(char **args, int *ac_p)
{
	struct server_argv sv = {args, *ac_p, *ac_p};

	add_word(&sv, "--server"); // always the server's first word
	// In this mode the server gets just "--server --daemon"; none of the option variables below
	// are looked at.
	if (daemon_over_rsh > 0) {
		add_word(&sv, "--daemon");
		*ac_p = sv.ac;
		return;
	}
	if (!am_sender)
		add_word(&sv, "--sender");
	// Must come before the null separator: the 's' in this word is the letter for protect_args, so
	// it cannot be among the words that are held back.
	if (const char *letters = server_letters())
		add_word(&sv, letters);
	if (iconv_opt) {
		// With two sets joined by a comma the server gets the second: "utf8,latin1" becomes
		// "--iconv=latin1". Without a comma the whole text is sent.
		const char *set = strchr(iconv_opt, ',');
		add_word_printf(&sv, "--iconv=%s", set ? set + 1 : iconv_opt);
	}
	// A local server gets no separator, so its words form one unbroken list. The null counts
	// towards the word limit.
	if (protect_args && !local_server)
		add_word(&sv, nullptr); // the rest goes as protected args
	// The value 1 sends no word; its effect here is limited to the 'd' letter.
	if (list_only > 1)
		add_word(&sv, "--list-only");
	// Same state as the last case of 'd' in server_letters: directories are sent without
	// recursion, yet with deletion.
	if (xfer_dirs && !recurse && delete_mode && am_sender)
		add_word(&sv, "--no-r");
	// A level of -1 stands for "not set" and is not sent. Zero is a real level and is.
	if (do_compression && def_compress_level != -1)
		add_word_printf(&sv, "--compress-level=%d", def_compress_level);
	// The letter 'D' stands for both kinds, so it goes alone when both are on. Devices alone give
	// 'D' plus this word, specials alone give no 'D' but "--specials".
	if (preserve_devices && !preserve_specials)
		add_word(&sv, "--no-specials");
	else if (preserve_specials && !preserve_devices)
		add_word(&sv, "--specials");
	// The format itself stays here; the server learns only how much detail it needs. The tests run
	// from most to least detail, as stdout_format_has_i above 1 would also pass the second one.
	// These words go through add_word, so their % signs are literal text.
	if (stdout_format && am_sender) {
		if (stdout_format_has_i > 1)
			add_word(&sv, "--log-format=%i%I");
		else if (stdout_format_has_i)
			add_word(&sv, "--log-format=%i");
		else if (stdout_format_has_o_or_i)
			add_word(&sv, "--log-format=%o");
		else if (!verbose)
			add_word(&sv, "--log-format=X");
	}
	// The cast makes the argument match %lu whatever integer type block_size has.
	if (block_size)
		add_word_printf(&sv, "-B%lu", (unsigned long)block_size);
	if (io_timeout)
		add_word_printf(&sv, "--timeout=%d", io_timeout);
	if (bwlimit)
		add_word_printf(&sv, "--bwlimit=%d", bwlimit);
	if (backup_dir) {
		add_word(&sv, "--backup-dir");
		add_word(&sv, backup_dir);
	}
	// Without a backup directory "~" is the default and is not sent, while ".bak" goes as
	// "--suffix=.bak". With a directory "~" is no longer the default, so it is sent.
	if (backup_suffix
	    && strcmp(backup_suffix, backup_dir ? "" : "~") != 0)
		add_word_printf(&sv, "--suffix=%s", backup_suffix);
	// The list of skipped endings matters to the side that sends file data, hence it goes to the
	// server only when we receive.
	if (am_sender)
		add_sender_words(&sv);
	else if (skip_compress)
		add_word_printf(&sv, "--skip-compress=%s", skip_compress);
	// Deleting concerns both sides and is always passed on. Ignoring is passed on only when the
	// server is the sender and so looks up the source arguments itself.
	if (missing_args == 2)
		add_word(&sv, "--delete-missing-args");
	else if (missing_args == 1 && !am_sender)
		add_word(&sv, "--ignore-missing-args");
	// A separate flag records that the option was given, so a window of 0 is sent too. The seed
	// below has no such flag, and its zero is not sent.
	if (modify_window_set)
		add_word_printf(&sv, "--modify-window=%d", modify_window);
	if (checksum_seed)
		add_word_printf(&sv, "--checksum-seed=%d", checksum_seed);
	// With a partial directory set, "--partial" is not sent, since the two branches exclude each
	// other.
	if (partial_dir && am_sender) {
		// The built-in directory of --delay-updates is implied by it.
		if (partial_dir != tmp_partialdir) {
			// The test above compares pointers, not text, so a directory given by the user is sent
			// even if it is spelled like the built-in one.
			add_word(&sv, "--partial-dir");
			add_word(&sv, partial_dir);
		}
		if (delay_updates)
			add_word(&sv, "--delay-updates");
	} else if (keep_partial && am_sender)
		add_word(&sv, "--partial");
	add_flag_words(&sv);
	// These settings act where files are written, so they go out only when the server receives.
	if (am_sender) {
		if (usermap)
			add_word_printf(&sv, "--usermap=%s", usermap);
		if (groupmap)
			add_word_printf(&sv, "--groupmap=%s", groupmap);
		if (ignore_existing)
			add_word(&sv, "--ignore-existing");
		if (ignore_non_existing)
			add_word(&sv, "--existing");
		if (tmpdir) {
			add_word(&sv, "--temp-dir");
			add_word(&sv, tmpdir);
		}
		// Each directory is preceded by its own copy of the option word, in the order of
		// basis_dir. Two directories take four of the available words.
		for (int i = 0; i < basis_dir_cnt; i++) {
			add_word(&sv, dest_option);
			add_word(&sv, basis_dir[i]);
		}
	}
	add_output_words(&sv);
	// A mode above 1 is expressed by repeating the word, so the server sees "--append" twice. Any
	// append mode suppresses "--inplace".
	if (append_mode) {
		if (append_mode > 1)
			add_word(&sv, "--append");
		add_word(&sv, "--append");
	} else if (inplace)
		add_word(&sv, "--inplace");
	add_files_from_words(&sv);
	// A sending client leaves the word out below protocol 30; a receiving client sends it at every
	// protocol.
	if (relative_paths && !implied_dirs
	    && (!am_sender || protocol_version >= 30))
		add_word(&sv, "--no-implied-dirs");
	if (remove_source_files == 1)
		add_word(&sv, "--remove-source-files");
	else if (remove_source_files == 2)
		add_word(&sv, "--remove-sent-files");
	if (preallocate_files && am_sender)
		add_word(&sv, "--preallocate");
	// The counterpart of the 'z' letter, which is sent for the value 1 alone.
	if (do_compression > 1)
		add_word(&sv, "--new-compress");
	// Checked as a whole before any is added, so that too many user options are reported as a
	// syntax error and not as add_word's overflow. With 130 words in place, 10 options fit and 11
	// do not.
	if (remote_option_cnt) {
		if (sv.ac - sv.start + remote_option_cnt > MAX_SERVER_ARGS) {
			fatal(RERR_SYNTAX, "too many remote options "
			    "specified.\n");
		}
		// The options are stored from index 1 to remote_option_cnt inclusive; slot 0 is not sent.
		// They come after all the words derived from our own options.
		for (int j = 1; j <= remote_option_cnt; j++)
			add_word(&sv, remote_options[j]);
	}
	*ac_p = sv.ac;
}

// ---- help and version screens --------------------------------------------

// Help text starts in this column (counting from 0).
constexpr size_t HELP_COLUMN = 29;

// One line of an option list: " -x, --long=ARG", " -x", "     --long", or
// "(-h) --help" when in_parens; letter and long_text both empty make a
// continuation line.
struct usage_row {
	// Zero when the option has no short form.
	char letter;
	// Null when there is no long form; otherwise it includes the leading dashes and the "=ARG"
	// part.
	const char *long_text;
	const char *help;
	// Needs both letter and long_text, as the parenthesised form prints both. The default lets the
	// other rows leave it out.
	bool in_parens = false;
};

// Gives the width print_usage_row produces for the left part, so the two must change together. A
// lone " -x" is 3 wide. The other forms start with 5 characters, be it " -x, ", five blanks or
// "(-x) ".
static constexpr size_t
usage_row_width(const usage_row &r)
{
	if (r.letter && !r.long_text)
		return 3;
	size_t n = 0;
	// Counted by hand because strlen is not guaranteed to be usable in a constant expression.
	while (r.long_text && r.long_text[n])
		n++;
	return 5 + n;
}

// Taking the array by reference keeps its length N, so the loop covers the whole table and can run
// at compile time.
template <size_t N>
static constexpr bool
usage_rows_fit(const usage_row (&rows)[N])
{
	for (const usage_row &r : rows) {
		// Equality fails too, which leaves at least one blank before the help text.
		// "--only-write-batch=FILE" has 23 characters, makes 28 and just fits column 29.
		if (usage_row_width(r) >= HELP_COLUMN)
			return false;
	}
	return true;
}

// Printed from top to bottom by usage(), so a continuation row must directly follow the row it
// belongs to. The table serves the screen alone: a new row describes an option but does not make
// it known to the parser.
static constexpr usage_row client_usage_rows[] = {
	{'v', "--verbose", "increase verbosity"},
	{0, "--info=FLAGS", "fine-grained informational verbosity"},
	{0, "--debug=FLAGS", "fine-grained debug verbosity"},
	{0, "--msgs2stderr", "send all local messages to stderr"},
	{'q', "--quiet", "suppress non-error messages"},
	{0, "--no-motd", "do not print the daemon's message of the day"},
	{'c', "--checksum", "compare whole-file checksums, not size+time"},
	{'a', "--archive", "archive mode; equals -rlptgoD (no -H,-A,-X)"},
	{0, "--no-OPTION", "switch off an implied OPTION (e.g. --no-D)"},
	{'r', "--recursive", "descend into directories"},
	{'R', "--relative", "keep the source paths as given"},
	{0, "--no-implied-dirs", "with --relative, omit the parent dirs"},
	{'b', "--backup", "keep replaced or deleted files as backups"},
	{0, "--backup-dir=DIR", "put the backups under DIR"},
	{0, "--suffix=SUFFIX",
	    "set backup suffix (default ~ w/o --backup-dir)"},
	{'u', "--update", "leave files that are newer on the receiver"},
	{0, "--inplace", "write updated data straight into the files"},
	{0, "--append", "only add data to the end of shorter files"},
	{0, "--append-verify", "like --append, verifying the whole file"},
	{'d', "--dirs", "copy directories themselves, not their contents"},
	{'l', "--links", "copy symlinks as symlinks"},
	{'L', "--copy-links", "copy what symlinks point to"},
	{0, "--copy-unsafe-links", "copy the targets of links out of the tree"},
	{0, "--safe-links", "skip symlinks that point out of the tree"},
	{0, "--munge-links", "store symlinks in a form that cannot be used"},
	{'k', "--copy-dirlinks", "treat symlinks to directories as dirs"},
	{'K', "--keep-dirlinks", "follow receiver symlinks to directories"},
	{'H', "--hard-links", "keep hard links"},
	{'p', "--perms", "keep permissions"},
	{'E', "--executability", "keep the executable bits"},
	{0, "--chmod=CHMOD", "change permissions by the given rules"},
	{'A', "--acls", "preserve ACLs (implies --perms)"},
	{'o', "--owner", "keep the owner (super-user only)"},
	{'g', "--group", "keep the group"},
	{0, "--devices", "keep device files (super-user only)"},
	{0, "--specials", "keep special files such as fifos"},
	{'D', nullptr, "same as --devices --specials"},
	{'t', "--times", "keep modification times"},
	{'O', "--omit-dir-times", "do not keep the times of directories"},
	{'J', "--omit-link-times", "do not keep the times of symlinks"},
	{0, "--super", "try super-user actions on the receiver"},
	{'S', "--sparse", "write runs of zero bytes as holes"},
	{0, "--preallocate", "reserve disk space before writing a file"},
	{'n', "--dry-run", "show what would be done, change nothing"},
	{'W', "--whole-file", "send whole files, no delta transfer"},
	{'x', "--one-file-system", "stay on the starting file systems"},
	{'B', "--block-size=SIZE", "use this block size for the checksums"},
	{'e', "--rsh=COMMAND", "the remote shell command to run"},
	{0, "--dulvo-path=PROGRAM", "the program to run on the remote side"},
	{0, "--existing", "only update files the receiver already has"},
	{0, "--ignore-existing", "leave files the receiver already has"},
	{0, "--remove-source-files", "delete sent source files (not dirs)"},
	{0, "--del", "an alias for --delete-during"},
	{0, "--delete", "delete receiver files missing from the source"},
	{0, "--delete-before", "delete before the transfer starts"},
	{0, "--delete-during", "delete while the transfer runs"},
	{0, "--delete-delay", "find deletions during, do them after"},
	{0, "--delete-after", "delete after the transfer has finished"},
	{0, "--delete-excluded", "delete excluded files on the receiver too"},
	{0, "--ignore-missing-args", "skip source arguments that are missing"},
	{0, "--delete-missing-args", "delete what missing arguments name"},
	{0, "--ignore-errors", "delete even after I/O errors"},
	{0, "--force", "delete directories that are not empty"},
	{0, "--max-delete=NUM", "delete no more than NUM items"},
	{0, "--max-size=SIZE", "skip files larger than SIZE"},
	{0, "--min-size=SIZE", "skip files smaller than SIZE"},
	{0, "--partial", "keep files that were partly transferred"},
	{0, "--partial-dir=DIR", "keep partial files in DIR"},
	{0, "--delay-updates", "put all updated files in place at the end"},
	{'m', "--prune-empty-dirs", "leave out empty directories"},
	{0, "--numeric-ids", "send uid/gid numbers, not names"},
	{0, "--usermap=STRING", "map user names and ids"},
	{0, "--groupmap=STRING", "map group names and ids"},
	{0, "--chown=USER:GROUP", "give all files this user and/or group"},
	{0, "--timeout=SECONDS", "give up after SECONDS without any I/O"},
	{0, "--contimeout=SECONDS", "give up connecting after SECONDS"},
	{'I', "--ignore-times", "transfer files even if size and time match"},
	{'M', "--remote-option=OPTION", "pass OPTION to the remote side only"},
	{0, "--size-only", "skip files whose size matches"},
	{0, "--modify-window=NUM", "treat times within NUM seconds as equal"},
	{'T', "--temp-dir=DIR", "write temporary files in DIR"},
	{'y', "--fuzzy", "look for a similar file as the basis"},
	{0, "--compare-dest=DIR", "also compare against files in DIR"},
	{0, "--copy-dest=DIR", "as --compare-dest, copying unchanged files"},
	{0, "--link-dest=DIR", "hard-link unchanged files from DIR"},
	{'z', "--compress", "compress file data during the transfer"},
	{0, "--compress-level=NUM", "set the compression level"},
	{0, "--skip-compress=LIST", "do not compress files with these endings"},
	{'C', "--cvs-exclude", "ignore files the way CVS does"},
	{'f', "--filter=RULE", "add a filter rule"},
	{'F', nullptr, "same as --filter='dir-merge /.dulvo-filter'"},
	{0, nullptr, "repeated: --filter='- .dulvo-filter'"},
	{0, "--exclude=PATTERN", "exclude names matching PATTERN"},
	{0, "--exclude-from=FILE", "read exclude patterns from FILE"},
	{0, "--include=PATTERN", "do not exclude names matching PATTERN"},
	{0, "--include-from=FILE", "read include patterns from FILE"},
	{0, "--files-from=FILE", "read the names to transfer from FILE"},
	{'0', "--from0", "names read from files end with a NUL"},
	{'s', "--protect-args", "send arguments over the connection"},
	{0, "--address=ADDRESS", "bind the outgoing socket to ADDRESS"},
	{0, "--port=PORT", "connect to this daemon port"},
	{0, "--sockopts=OPTIONS", "set these TCP socket options"},
	{0, "--blocking-io", "use blocking I/O for the remote shell"},
	{0, "--stats", "print transfer statistics at the end"},
	{'8', "--8-bit-output", "print high-bit characters unescaped"},
	{'h', "--human-readable", "print numbers in a human-readable form"},
	{0, "--progress", "show progress while transferring"},
	{'P', nullptr, "same as --partial --progress"},
	{'i', "--itemize-changes", "list every change made to each file"},
	{0, "--out-format=FORMAT", "report updates in the given FORMAT"},
	{0, "--log-file=FILE", "log what is done to FILE"},
	{0, "--log-file-format=FMT", "log updates in the given format"},
	{0, "--report=FILE", "write a JSON Lines report of the run to FILE"},
	{0, "--password-file=FILE", "read the daemon password from FILE"},
	{0, "--list-only", "list the files instead of copying them"},
	{0, "--bwlimit=RATE", "limit the socket I/O bandwidth"},
	{0, "--outbuf=N|L|B", "stdout buffering: None, Line or Block"},
	{0, "--write-batch=FILE", "write a batch of the changes to FILE"},
	{0, "--only-write-batch=FILE", "as --write-batch, changing nothing"},
	{0, "--read-batch=FILE", "apply the batch of changes in FILE"},
	{0, "--protocol=NUM", "speak an older protocol version"},
	{0, "--iconv=CONVERT_SPEC", "convert the character set of names"},
	{0, "--checksum-seed=NUM", "use this checksum seed"},
	{'4', "--ipv4", "prefer IPv4"},
	{'6', "--ipv6", "prefer IPv6"},
	{0, "--version", "print the version and other information"},
	{'h', "--help", "show this help (-h is --help only if used alone)",
	    true},
};
// A row that is too wide stops the build, so print_usage_row never has to cut a name or push the
// help text out of its column.
static_assert(usage_rows_fit(client_usage_rows));

static constexpr usage_row daemon_usage_rows[] = {
	{0, "--address=ADDRESS", "bind to this address"},
	{0, "--bwlimit=RATE", "limit the socket I/O bandwidth"},
	{0, "--config=FILE", "use this configuration file"},
	{'M', "--dparam=OVERRIDE", "override global daemon config parameter"},
	{0, "--no-detach", "stay in the foreground"},
	{0, "--port=PORT", "listen on alternate port number"},
	{0, "--log-file=FILE", "override the \"log file\" setting"},
	{0, "--log-file-format=FMT", "override the \"log format\" setting"},
	{0, "--sockopts=OPTIONS", "set these TCP socket options"},
	{'v', "--verbose", "increase verbosity"},
	{'4', "--ipv4", "prefer IPv4"},
	{'6', "--ipv6", "prefer IPv6"},
	{'h', "--help", "show this help screen"},
};
static_assert(usage_rows_fit(daemon_usage_rows));

// Prints one row with its help text at HELP_COLUMN. " -v, --verbose" is 14 characters wide, so 15
// blanks follow it.
static void
print_usage_row(enum logcode code, const usage_row &r)
{
	char left[HELP_COLUMN + 1];
	// Tested first, because a row in parentheses also has a letter and a long name and would match
	// the next case.
	if (r.in_parens)
		snprintf(left, sizeof left, "(-%c) %s", r.letter, r.long_text);
	else if (r.letter && r.long_text)
		snprintf(left, sizeof left, " -%c, %s", r.letter, r.long_text);
	else if (r.letter)
		snprintf(left, sizeof left, " -%c", r.letter);
	else
		snprintf(left, sizeof left, "     %s",
		    r.long_text ? r.long_text : "");
	// The field width is passed as an argument, and printf requires an int there, hence the
	// conversion from size_t.
	rprintf(code, "%-*s%s\n", int(HELP_COLUMN), r.long_text || r.letter
	    ? left : "", r.help);
}

// Picks the log category, and with it the stream: on a client LOG_ERROR goes to stderr, LOG_INFO
// to stdout unless msgs2stderr is set.
static enum logcode
screen_code(enum screen_to f)
{
	return f == TO_ERROR ? LOG_ERROR : LOG_INFO;
}

void
print_dulvo_version(enum screen_to f)
{
	enum logcode code = screen_code(f);
	rprintf(code, "%s  version %s  protocol version %d%s\n", "dulvo",
	    DULVO_VERSION, PROTOCOL_VERSION, "");
	rprintf(code, "Copyright (C) the dulvo developers.\n");
	rprintf(code, "Keeps file trees in step by sending only what "
	    "changed.\n");
	rprintf(code, "Capabilities:\n");
	rprintf(code, "    %d-bit files, %d-bit inums, %d-bit timestamps, "
	    "%d-bit long ints,\n", 64, 64, 64, 64);
	rprintf(code, "    %ssocketpairs, %shardlinks, %ssymlinks, %sIPv6, "
	    "batchfiles, %sinplace,\n", "", "", "", "", "");
	// The prefixes are constants in the call, not the result of a test at run time. They match the
	// names by position: the third one makes the screen say "no xattrs", so a new capability needs
	// its prefix at the same place.
	rprintf(code, "    %sappend, %sACLs, %sxattrs, %siconv, %ssymtimes, "
	    "%sprealloc\n", "", "", "no ", "", "no ", "no ");
	rprintf(code, "\n");
	rprintf(code, "dulvo comes with ABSOLUTELY NO WARRANTY.  It is free "
	    "software, and you are\n");
	rprintf(code, "welcome to redistribute it under the terms of the "
	    "licence that comes with\n");
	rprintf(code, "its source code.\n");
}

// Prints the screen and returns; ending the program is left to the caller. Each line is a separate
// rprintf, because a message longer than the 5120-byte buffer there would be cut.
void
usage(enum screen_to f)
{
	enum logcode code = screen_code(f);
	print_dulvo_version(f);
	rprintf(code, "\n");
	rprintf(code, "dulvo is a file transfer program capable of efficient "
	    "remote update\n");
	rprintf(code, "via a fast differencing algorithm.\n");
	rprintf(code, "\n");
	rprintf(code, "Usage: dulvo [OPTION]... SRC [SRC]... DEST\n");
	static constexpr const char *forms[] = {
		"SRC [SRC]... [USER@]HOST:DEST",
		"SRC [SRC]... [USER@]HOST::DEST",
		"SRC [SRC]... dulvo://[USER@]HOST[:PORT]/DEST",
		"[USER@]HOST:SRC [DEST]",
		"[USER@]HOST::SRC [DEST]",
		"dulvo://[USER@]HOST[:PORT]/SRC [DEST]",
	};
	for (const char *form : forms)
		rprintf(code, "  or   dulvo [OPTION]... %s\n", form);
	rprintf(code, "The ':' usages connect via remote shell, while '::' & "
	    "'dulvo://' usages connect\n");
	rprintf(code, "to an dulvo daemon, and require SRC or DEST to start "
	    "with a module name.\n");
	rprintf(code, "\n");
	rprintf(code, "Options\n");
	for (const usage_row &r : client_usage_rows)
		print_usage_row(code, r);
	rprintf(code, "\n");
	rprintf(code, "Use \"dulvo --daemon --help\" to see the daemon-mode "
	    "command-line options.\n");
	rprintf(code, "See the dulvo(1) and dulvod.conf(5) manual pages for "
	    "the details.\n");
}

// Same layout as usage(), with the daemon's own table. It also returns to its caller.
void
daemon_usage(enum screen_to f)
{
	enum logcode code = screen_code(f);
	print_dulvo_version(f);
	rprintf(code, "\n");
	rprintf(code, "Usage: dulvo --daemon [OPTION]...\n");
	for (const usage_row &r : daemon_usage_rows)
		print_usage_row(code, r);
	rprintf(code, "\n");
	rprintf(code, "If you were not trying to invoke dulvo as a daemon, "
	    "avoid using any of the\n");
	rprintf(code, "daemon-specific dulvo options.  See also the "
	    "dulvod.conf(5) man page.\n");
}
