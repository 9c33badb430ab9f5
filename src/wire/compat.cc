// Protocol negotiation and compatibility flags.
#include "wire/compat.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "lib/base.h"
#include "opts/log.h"
#include "opts/options.h"
#include "wire/batch.h"
#include "wire/io.h"

constinit int remote_protocol = 0;
constinit const char *client_info = nullptr;
constinit int receiver_symlink_times = 0;
constinit int sender_symlink_iconv = 0;
constinit int filesfrom_convert = 0;

static bool
client_has(char letter)
{
	return client_info && strchr(client_info, letter) != nullptr;
}

static const char *
side_name(void)
{
	return am_server ? "Server" : "Client";
}

void
set_allow_inc_recurse(void)
{
	client_info = shell_cmd ? shell_cmd : "";

	if (!recurse || use_qsort)
		allow_inc_recurse = 0;
	else if (!am_sender && (delete_before || delete_after ||
	    delay_updates || prune_empty_dirs))
		allow_inc_recurse = 0;
	else if (am_server && !local_server && !client_has('i'))
		allow_inc_recurse = 0;
}

// The leading decimal number of s, 0 when there is none or it overflows.
static int
leading_number(const char *s)
{
	int n = 0;
	auto [end, ec] = std::from_chars(s, s + strlen(s), n);
	(void)end;
	return ec == std::errc() && n > 0 ? n : 0;
}

void
check_sub_protocol(void)
{
	const char *info = client_info ? client_info : "";
	int their_protocol = leading_number(info);
	const char *dot = strchr(info, '.');
	if (!their_protocol || !dot || !leading_number(dot + 1))
		return;
	// A pre-release speaks something between the releases around it.
	if (their_protocol < protocol_version)
		protocol_version = their_protocol - 1;
	else if (their_protocol == protocol_version)
		protocol_version--;
}

// The version both sides run with; every side writes before it reads.
static void
exchange_versions(int f_out, int f_in)
{
	if (remote_protocol == 0) {
		if (am_server && !local_server)
			check_sub_protocol();
		if (!read_batch)
			write_int(f_out, protocol_version);
		remote_protocol = read_int(f_in);
		if (protocol_version > remote_protocol)
			protocol_version = remote_protocol;
	}
	if (read_batch && remote_protocol > protocol_version) {
		fatal(RERR_PROTOCOL, "The protocol version in the batch file "
		    "is too new (%d > %d).\n", remote_protocol,
		    protocol_version);
	}
	if (DEBUG_GTE(PROTO, 1)) {
		rprintf(LOG_INFO, "(%s) Protocol versions: remote=%d, "
		    "negotiated=%d\n", side_name(), remote_protocol,
		    protocol_version);
	}
	// Text that a remote shell's start-up files print arrives here in
	// place of the version.
	if (remote_protocol < MIN_PROTOCOL_VERSION ||
	    remote_protocol > MAX_PROTOCOL_VERSION) {
		rprintf(LOG_ERROR,
		    "protocol version mismatch -- is your shell clean?\n");
		fatal(RERR_PROTOCOL, "(see the dulvo man page for an "
		    "explanation)\n");
	}
	if (remote_protocol < OLD_PROTOCOL_VERSION) {
		rprintf(LOG_INFO, "%s is very old version of dulvo, upgrade "
		    "recommended.\n", am_server ? "Client" : "Server");
	}
	if (protocol_version < MIN_PROTOCOL_VERSION) {
		fatal(RERR_PROTOCOL, "--protocol must be at least %d on the "
		    "%s.\n", MIN_PROTOCOL_VERSION, side_name());
	}
	if (protocol_version > PROTOCOL_VERSION) {
		fatal(RERR_PROTOCOL, "--protocol must be no more than %d on "
		    "the %s.\n", PROTOCOL_VERSION, side_name());
	}
}

// The options the agreed version cannot carry, and the defaults it
// implies.
static void
check_options_for_version(void)
{
	if (!am_sender && preallocate_files) {
		fatal(RERR_SYNTAX, "preallocation is not supported on this "
		    "%s\n", side_name());
	}
	if (protocol_version < 30) {
		if (append_mode == 1)
			append_mode = 2;
		if (preserve_acls && !local_server) {
			fatal(RERR_PROTOCOL, "--acls requires protocol 30 or "
			    "higher (negotiated %d).\n", protocol_version);
		}
		if (preserve_xattrs && !local_server) {
			fatal(RERR_PROTOCOL, "--xattrs requires protocol 30 "
			    "or higher (negotiated %d).\n", protocol_version);
		}
	}
	if (delete_mode && !(delete_before + delete_during + delete_after)) {
		if (protocol_version < 30)
			delete_before = 1;
		else
			delete_during = 1;
	}
	if (protocol_version >= 29)
		return;
	if (fuzzy_basis) {
		fatal(RERR_PROTOCOL, "--fuzzy requires protocol 29 or higher "
		    "(negotiated %d).\n", protocol_version);
	}
	const char *dest = dest_option ? dest_option : "--compare-dest";
	if (basis_dir_cnt && inplace) {
		fatal(RERR_PROTOCOL, "%s with --inplace requires protocol 29 "
		    "or higher (negotiated %d).\n", dest, protocol_version);
	}
	if (basis_dir_cnt > 1) {
		fatal(RERR_PROTOCOL, "Using more than one %s option requires "
		    "protocol 29 or higher (negotiated %d).\n", dest,
		    protocol_version);
	}
	if (prune_empty_dirs) {
		fatal(RERR_PROTOCOL, "--prune-empty-dirs requires protocol 29 "
		    "or higher (negotiated %d).\n", protocol_version);
	}
}

// The server composes the flags; both sides take their meaning.
static void
exchange_compat_flags(int f_out, int f_in)
{
	if (am_server) {
		compat_flags = CF_SYMLINK_ICONV;
		if (allow_inc_recurse)
			compat_flags |= CF_INC_RECURSE;
		if (local_server || client_has('f'))
			compat_flags |= CF_SAFE_FLIST;
		if (local_server || client_has('x'))
			compat_flags |= CF_AVOID_XATTR_OPTIM;
		write_byte(f_out, uint8_t(compat_flags));
	} else
		compat_flags = read_byte(f_in);

	inc_recurse = compat_flags & CF_INC_RECURSE ? 1 : 0;
	want_xattr_optim = protocol_version >= 31 &&
	    !(compat_flags & CF_AVOID_XATTR_OPTIM);
	if (am_sender) {
		receiver_symlink_times = am_server ? client_has('L')
		    : (compat_flags & CF_SYMLINK_TIMES) != 0;
	}
	// XXX: sender_symlink_iconv needs a configured character-set
	// conversion (client: CF_SYMLINK_ICONV; server: local or "s"); the
	// conversion module is not written yet, so it stays 0.
	if (inc_recurse && !allow_inc_recurse) {
		// The message channel is not up yet.
		fprintf(stderr, "Incompatible options specified for "
		    "inc-recursive %s.\n", read_batch ? "batch file"
		    : "connection");
		exit_cleanup(RERR_SYNTAX);
	}
	use_safe_inc_flist = (compat_flags & CF_SAFE_FLIST) ||
	    protocol_version >= 31;
	need_messages_from_generator = 1;
}

void
setup_protocol(int f_out, int f_in)
{
	if (am_server)
		set_allow_inc_recurse();

	exchange_versions(f_out, f_in);
	// The digest length follows the agreed version, not the one this
	// side started with: a server asked for 20 must cut it as well.
	checksum_len = protocol_version < 21 ? 2 : 16;
	if (read_batch) {
		// The recorded options decide, incremental recursion too.
		check_batch_flags();
		allow_inc_recurse = 1;
		set_allow_inc_recurse();
	}
	check_options_for_version();
	if (protocol_version >= 30)
		exchange_compat_flags(f_out, f_in);

	// XXX: filesfrom_convert (protected arguments with --files-from)
	// needs the character-set conversion, not written yet; it stays 0.

	if (am_server) {
		if (!checksum_seed)
			checksum_seed = int(time(nullptr));
		write_int(f_out, checksum_seed);
	} else
		checksum_seed = read_int(f_in);
}
