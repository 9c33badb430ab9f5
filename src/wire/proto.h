// What the two sides of a connection agreed on: the protocol version, the
// compatibility flags and what follows from them.  setup_protocol
// (wire/compat.h) fills the one process-wide record, negotiated, before
// framing starts; nothing changes it afterwards (its storage sits in
// opts/cmdline.cc, where --protocol stores into it).  Codecs take it as a
// const struct proto *, so that a test or a fuzz target hands them a
// record of its own instead of setting process-wide variables.
//
// The older names of its fields (protocol_version, compat_flags,
// inc_recurse, use_safe_inc_flist, want_xattr_optim, checksum_len,
// checksum_seed) are
// references into negotiated: one storage, read under either name.
#pragma once

constexpr int PROTOCOL_VERSION = 31;
constexpr int SUBPROTOCOL_VERSION = 0; // a final release
constexpr int MIN_PROTOCOL_VERSION = 20;
constexpr int OLD_PROTOCOL_VERSION = 25; // a peer below this gets a warning
constexpr int MAX_PROTOCOL_VERSION = 40;

struct proto {
	int protocol = PROTOCOL_VERSION; // the version both sides run with
	int compat_flags = 0;            // CF_ bits from the server (30 on)
	int inc_recurse = 0;             // incremental recursion is in use
	int safe_flist = 0;              // the safe incremental file list
	int xattr_optim = 0;             // extended-attribute optimisation
	int checksum_len = 16;           // whole-file digest bytes (2 < 21)
	int checksum_seed = 0;           // the server's, mixed into sums
};

extern struct proto negotiated;

extern int &protocol_version; // negotiated.protocol; --protocol sets it
extern int &compat_flags;
extern int &inc_recurse;
extern int &use_safe_inc_flist;
extern int &want_xattr_optim;
extern int &checksum_len;
extern int &checksum_seed; // negotiated.checksum_seed; --checksum-seed
