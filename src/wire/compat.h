// Protocol negotiation: the version exchange, the refusals of option
// combinations the agreed version cannot carry, the compatibility flags,
// the checksum seed, the per-entry extra slots of the file list, and the
// client's capability letters.
//
// Plain bytes, before any framing (remote shell or local child):
//   both sides   int    protocol version (not after a daemon greeting)
//   server       byte   compatibility flags (version 30 on)
//   server       int    checksum seed
// A batch file stores the same three values.
//
// Capability letters: a client of protocol 30 or later ends its bundle of
// single-letter server options with "e." and the letters; the server takes
// everything after the e as the -e value (client_info).  "i" incremental
// recursion is acceptable; "L" the receiving client can set symlink times
// (never sent); "s" converted symlink targets; "f" the safe incremental
// file list; "x" avoid the extended-attribute optimisation.  A pre-release
// client puts its protocol number before the period and its sub-protocol
// after it.
#pragma once

#include <cstdint>

#include "wire/proto.h"


// Compatibility flag bits, sent by the server.
constexpr unsigned CF_INC_RECURSE = 1 << 0;
constexpr unsigned CF_SYMLINK_TIMES = 1 << 1;
constexpr unsigned CF_SYMLINK_ICONV = 1 << 2;
constexpr unsigned CF_SAFE_FLIST = 1 << 3;
constexpr unsigned CF_AVOID_XATTR_OPTIM = 1 << 4;

extern int remote_protocol; // the peer's version; set early by a daemon
// Server: the client's capability text; client: the --rsh text.  Never
// null once set_allow_inc_recurse has run.
extern const char *client_info;
extern int receiver_symlink_times; // sender: the receiver sets link times
extern int sender_symlink_iconv;   // symlink targets are converted
extern int filesfrom_convert;      // --files-from names are converted
// XXX: checksum_seed (opts/options.h) is chosen here and read by the
// checksum module, which is not written yet.

// Sets client_info from the --rsh value and decides allow_inc_recurse.
void set_allow_inc_recurse(void);
// A non-local server's reaction to a pre-release client: lowers
// protocol_version when the client's protocol is not newer than ours.
void check_sub_protocol(void);
// The whole negotiation, once per side before framing starts.  Every
// refusal prints its message and exits (2 for protocol problems, 1 for
// incompatible options).  What depends on the outcome in the modules
// above (the file-list slots, the partial directory's rule) start-up sets
// afterwards (setup_transfer in startup/main.h).
void setup_protocol(int f_out, int f_in);
