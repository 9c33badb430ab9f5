// Character-set conversion: names, link targets, messages and protected
// arguments travel in UTF-8 when the user asks for conversion (--iconv).
// This module owns the three conversion handles and the one conversion
// routine, iconvbufs, which converts between xbufs (plain buffers or the
// I/O engine's rings).  The conversions themselves are glibc's iconv.
//
//   ic_send  local character set -> UTF-8 (data sent to the peer)
//   ic_recv  UTF-8 -> local character set (data received)
//   ic_chck  local set -> local set: what it cannot convert is not
//            printable (the logger's check); not open on a server or
//            with --8-bit-output
//
// A handle that is not open is ICONV_NONE ((iconv_t)-1).
//
// The option value may name two sets, "LOCAL,REMOTE": a client converts
// from LOCAL and sends REMOTE to the server as its --iconv value; a
// server given a comma uses the part after it.  An empty part or "."
// means the locale's character set.
#pragma once

#include <cstddef>
#include <iconv.h>

#include "wire/xbuf.h"

inline const iconv_t ICONV_NONE = reinterpret_cast<iconv_t>(-1);

extern iconv_t ic_send, ic_recv, ic_chck;

// iconvbufs flags.
constexpr int ICB_EXPAND_OUT = 1;         // the output buffer may grow
constexpr int ICB_INCLUDE_BAD = 2;        // copy unconvertible bytes as is
constexpr int ICB_INCLUDE_INCOMPLETE = 4; // copy a cut-off tail as is
constexpr int ICB_CIRCULAR_OUT = 8;       // the output is a ring
constexpr int ICB_INIT = 16;              // reset the conversion state

// Converts in's pending bytes (buf + pos, len bytes) and appends the
// result behind out's valid bytes.  Returns 0 when all input was used;
// -1 with errno EILSEQ (a bad sequence), EINVAL (an incomplete one at the
// end) or E2BIG (no room) otherwise.  Either way in's pos and len then
// describe what is left and out's len includes what was produced.  A
// plain output buffer always keeps one byte free for a terminator.  Any
// other iconv failure reports "unexpected error from iconv()" and exits
// with code 4.
[[nodiscard]] int iconvbufs(iconv_t ic, struct xbuf *in, struct xbuf *out,
    int flags);

// Converts len bytes of src into dst (size bytes, NUL-terminated on
// success) with a fresh conversion state.  Returns the length produced,
// or -1 with errno set (E2BIG when it does not fit); dst is then
// unspecified.
[[nodiscard]] int iconv_string(iconv_t ic, const char *src, size_t len,
    char *dst, size_t size);

// What setup_iconv_with depends on.
struct iconv_setup {
	const char *iconv_opt; // the option value, or null for no conversion
	bool am_server;
	bool allow_8bit;       // --8-bit-output: no printable check
	int debug_iconv;       // the debug ICONV level
	const char *role;      // who_am_i(), for the debug line
};

// The character set this side converts from, taken from an option value
// (see above): copies it into buf (size bytes) and returns buf, or
// returns null when the locale's set is meant (an empty part, ".", or a
// part too long for buf).
const char *iconv_local_part(const char *opt, bool am_server, char *buf,
    size_t size);

// Opens the conversions (closing any opened before).  An unknown set
// reports "iconv_open(\"%s\", \"%s\") failed\n" and exits with code 4.
void setup_iconv_with(const struct iconv_setup *s);
// The same over the option variables; called once per process after the
// options are known (a forked local server calls it again).
void setup_iconv(void);
// Closes ic_send and ic_recv: nothing is converted from then on.
void drop_iconv(void);
