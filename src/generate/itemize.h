// Item flags: the summary of the generator's decision about one entry.
// They are 32 bits in memory; only the low 16 travel, as a shortint after
// the file index (protocol 29 and later), followed by a basis-type byte
// with ITEM_BASIS_FOLLOWS and an alternate basis name (vstring, at most
// 1023 bytes) with ITEM_ALTNAME_FOLLOWS.  Below protocol 29 only the index
// travels and the reader assumes ITEM_XFER | ITEM_NO_DATA.
#pragma once

#include <cstdint>

// Bit 0 has no name: never set here; the itemized string shows it as 'u'.
constexpr uint32_t ITEM_SHOW_CHANGE = 1 << 1;  // content or target changed
constexpr uint32_t ITEM_SHOW_SIZE = 1 << 2;    // regular files
constexpr uint32_t ITEM_SHOW_TIME_FAIL = 1 << 2; // symlinks: time not set
constexpr uint32_t ITEM_SHOW_TIME = 1 << 3;
constexpr uint32_t ITEM_SHOW_PERMS = 1 << 4;
constexpr uint32_t ITEM_SHOW_OWNER = 1 << 5;
constexpr uint32_t ITEM_SHOW_GROUP = 1 << 6;
constexpr uint32_t ITEM_SHOW_ACL = 1 << 7;
constexpr uint32_t ITEM_SHOW_XATTR = 1 << 8;   // never set here
constexpr uint32_t ITEM_BASIS_FOLLOWS = 1 << 11;
constexpr uint32_t ITEM_ALTNAME_FOLLOWS = 1 << 12;
constexpr uint32_t ITEM_NEW = 1 << 13;
constexpr uint32_t ITEM_LOCAL = 1 << 14;       // changed on the receiving side
constexpr uint32_t ITEM_XFER = 1 << 15;        // file data is transferred
// Never sent.
constexpr uint32_t ITEM_NO_DATA = 1 << 16;     // data missing
constexpr uint32_t ITEM_DELETION = 1 << 17;    // deleted (logging only)
constexpr uint32_t ITEM_BASIS_MATCHED = 1 << 18;

// Every transmitted bit except the two "follows" bits and ITEM_LOCAL.
constexpr uint32_t ITEM_SIGNIFICANT_MASK = 0xA7FF;
static_assert(ITEM_SIGNIFICANT_MASK
    == (0xFFFF & ~(ITEM_BASIS_FOLLOWS | ITEM_ALTNAME_FOLLOWS | ITEM_LOCAL)));

// Basis types (one byte); 0 .. n-1 name the basis directory of that index,
// 0x84 + i a fuzzy match inside basis directory i.
constexpr uint8_t BASIS_DEST = 0x80;    // the destination file (not sent)
constexpr uint8_t BASIS_PARTIAL = 0x81;
constexpr uint8_t BASIS_BACKUP = 0x82;
constexpr uint8_t BASIS_FUZZY = 0x83;

// The eleven-character itemized change string of iflags for an entry of
// this mode into buf (12 bytes); op is the operation word ("send", "recv",
// "del.").  Returns buf.
char *log_iflags_string(char *buf, int iflags, unsigned int mode,
    const char *op);
