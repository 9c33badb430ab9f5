// Batch files: a transfer recorded while it runs (--write-batch, or
// --only-write-batch without changing the destination) and replayed later
// against other copies of the old tree (--read-batch NAME, "-" for
// standard input).
//
// File layout, in order:
//   int    stream flags: bit i set when option i of batch_flag_rows is on
//   int    protocol version
//   byte   compatibility flags (protocol 30 and later)
//   int    checksum seed
//   ...    the unframed stream from the sender to the receiver, exactly as
//          the recording side read it (receiver) or wrote it (sender):
//          file lists, indexes with item flags, token streams, statistics
//   ...    when a client sender recorded it: the statistics values as a
//          server sender sends them
//
// Beside it, NAME.sh repeats the command with --read-batch.  The table and
// the script builder are pure; the descriptors and the option variables
// are bound in batch_io.cc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

constexpr int BATCH_FLAG_COUNT = 15;
constexpr int BATCH_FLAG_ICONV = 9;
constexpr int BATCH_FLAG_APPEND = 13;        // append mode 1
constexpr int BATCH_FLAG_APPEND_VERIFY = 14; // append mode 2

struct batch_flag_row {
	const char *name;     // as the messages name it: "--recurse (-r)"
	int checked_from;     // compared from this protocol on
};
extern const struct batch_flag_row batch_flag_rows[BATCH_FLAG_COUNT];

// The stream-flag bits a replay at protocol compares: bits 0 to 6 below
// protocol 29, 0 to 8 below 30, else all fifteen.
uint32_t batch_flags_compared(int protocol);

// Appends arg to out as the shell reads it back: an option's "--name="
// part as it is, the rest bare when it holds only characters that the
// shell takes literally, else in single quotes (a quote inside becomes
// '\'').
void batch_quote_arg(std::string *out, std::string_view arg);

struct batch_script_opts {
	int protocol;   // the filter option: "._-" from 29, else exclude-from
	bool nul_names; // rules end in NUL (--from0), closed by ";"
};

// The replay script's text: argv0, the filter option when rules are
// given, each option argument (the words before the paths) but the
// filter, include, exclude and files-from ones (with their separate
// value) and "-f" with its value, the batch-writing option turned into
// --read-batch, then "${1:-DEST}" (so an argument replays elsewhere) and
// the rules as a here-document ended by "#E#"; one line.  Each rule is
// given as its prefix, pattern and "/" for a directory-only rule.
void batch_script_build(std::string *out, std::string_view argv0,
    std::span<const char *const> opts, std::string_view dest,
    std::span<const std::string> rules, const struct batch_script_opts *o);

// ---- the batch descriptors (batch_io.cc) ------------------------------------

// batch_fd and the monitored descriptors belong to the I/O engine
// (wire/io.h), which makes the copy.
extern int batch_gen_fd; // replay: where the generator's requests arrive
extern uint32_t batch_stream_flags; // the flags read from a batch

// The stream flags of the options in effect, written to fd / read from
// fd into batch_stream_flags (a short file ends the program, code 12).
void write_stream_flags(int fd);
void read_stream_flags(int fd);
// Writes the protocol version, compatibility flags and seed to the batch
// and starts copying the stream of fd: its output when this is the
// sender, its input otherwise.
void start_write_batch(int fd);
void stop_write_batch(void);
// Replay: the recorded flags replace the options (a message at info MISC
// 1), except that a different character-set option ends the program with
// code 1; then the directory-transfer and append rules of old protocols.
void check_batch_flags(void);
