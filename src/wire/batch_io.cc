// Batch files: the header on the batch descriptor, the copy of the
// monitored stream, and the recorded flags applied to the options.
#include "wire/batch.h"

#include "opts/log.h"
#include "opts/options.h"
#include "lib/base.h"
#include "wire/proto.h"
#include "wire/io.h"

constinit int batch_gen_fd = -1;
constinit uint32_t batch_stream_flags = 0;

// The option variable behind each plain bit (the character-set option
// and the append mode are handled on their own).
static int *const flag_vars[BATCH_FLAG_COUNT] = {
    &recurse, &preserve_uid, &preserve_gid, &preserve_links,
    &preserve_devices, &preserve_hard_links, &always_checksum, &xfer_dirs,
    &do_compression, nullptr, &preserve_acls, &preserve_xattrs, &inplace,
    nullptr, nullptr,
};

// Builds the word from the live options: entry i of flag_vars sets bit i, so recurse and
// preserve_gid alone give 0x5. Null entries are skipped here.
static uint32_t
current_flags(void)
{
	uint32_t flags = 0;
	for (int i = 0; i < BATCH_FLAG_COUNT; i++) {
		if (flag_vars[i] && *flag_vars[i])
			flags |= 1u << i;
	}
	if (iconv_opt)
		flags |= 1u << BATCH_FLAG_ICONV;
	if (append_mode == 1)
		flags |= 1u << BATCH_FLAG_APPEND;
	else if (append_mode == 2)
		flags |= 1u << BATCH_FLAG_APPEND_VERIFY;
	return flags;
}

void
write_stream_flags(int fd)
{
	write_int(fd, int32_t(current_flags()));
}

void
read_stream_flags(int fd)
{
	// Must happen before check_batch_flags, which compares against this word.
	batch_stream_flags = uint32_t(read_int(fd));
}

// Writes the header fields in a fixed order, the compat byte only from protocol 30 on, so these
// values must be settled first. A sender then monitors its output and a receiver its input.
void
start_write_batch(int fd)
{
	write_int(batch_fd, protocol_version);
	if (protocol_version >= 30)
		write_byte(batch_fd, uint8_t(compat_flags));
	write_int(batch_fd, checksum_seed);
	if (am_sender)
		write_batch_monitor_out = fd;
	else
		write_batch_monitor_in = fd;
}

void
stop_write_batch(void)
{
	write_batch_monitor_out = -1;
	write_batch_monitor_in = -1;
}

void
check_batch_flags(void)
{
	// XOR leaves the bits that differ: 0x5 now against 0x1 recorded gives 0x4, so preserve_gid is
	// cleared below.
	uint32_t differ = (current_flags() ^ batch_stream_flags)
	    & batch_flags_compared(protocol_version);
	for (int i = 0; i < BATCH_FLAG_COUNT; i++) {
		if (!(differ & (1u << i)))
			continue;
		bool set = batch_stream_flags & (1u << i);
		// One bit cannot supply the option's character-set value, so a mismatch ends the run.
		if (i == BATCH_FLAG_ICONV) {
			rprintf(LOG_ERROR, "%s specify the --iconv option to use "
			    "this batch file.\n", set ? "Please" : "Do not");
			exit_cleanup(RERR_SYNTAX);
		}
		if (flag_vars[i])
			*flag_vars[i] = set;
		if (INFO_GTE(MISC, 1)) {
			rprintf(LOG_INFO, "%sing the %s option to match the "
			    "batchfile.\n", set ? "Sett" : "Clear",
			    batch_flag_rows[i].name);
		}
	}
	// The mask leaves out the xfer_dirs bit below 29, so it follows recurse, which the loop may
	// just have changed.
	if (protocol_version < 29) {
		if (recurse)
			xfer_dirs |= 1;
		else if (xfer_dirs < 2)
			xfer_dirs = 0;
	}
	if (batch_stream_flags & (1u << BATCH_FLAG_APPEND))
		append_mode = 1;
	else if (batch_stream_flags & (1u << BATCH_FLAG_APPEND_VERIFY))
		append_mode = 2;
	else
		append_mode = 0;
}
