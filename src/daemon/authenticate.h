// Challenge-response authentication of a daemon module's users, both
// sides.  The daemon sends "LEADER CHALLENGE\n"; the client answers
// "USER RESPONSE\n".  CHALLENGE is the base64 text (no "=" padding) of the
// digest of 32 bytes: the client's address (16 bytes, zero-padded), the
// time's seconds and microseconds and the daemon's pid (32-bit little
// endian each) and 4 unpredictable bytes.  RESPONSE is the base64 text of
// the digest of the password followed by the challenge text.  The digest
// is MD5 from protocol 30 on, else MD4 led by four zero bytes.
//
// The secrets file holds "user:password" and "@group:password" lines; the
// daemon needs the clear password to check a response, so the file must
// be protected by its permissions ("strict modes").  Passwords and
// responses are cleared from memory once compared and are never logged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

constexpr size_t AUTH_DIGEST_LEN = 16;
constexpr size_t AUTH_B64_LEN = 22; // base64 of a 16-byte digest
constexpr size_t AUTH_CHALLENGE_INPUT = 32;

// Writes the base64 text of len bytes of buf to out, NUL-terminated:
// (8 * len + 5) / 6 characters, and with pad "=" up to a multiple of 4.
// out needs room for (len + 2) / 3 * 4 + 1 bytes.
void base64_encode(const uint8_t *buf, size_t len, char *out, bool pad);

// The challenge text for a client at addr at time (sec, usec) from process
// pid, with the 4 bytes of nonce, under protocol; out holds
// AUTH_B64_LEN + 1 bytes.
void make_challenge(const char *addr, uint32_t sec, uint32_t usec,
    uint32_t pid, uint32_t nonce, int protocol, char *out);
// As make_challenge with the current time, pid and a random nonce.
void gen_challenge(const char *addr, int protocol, char *out);
// The response to challenge for password under protocol into out
// (AUTH_B64_LEN + 1 bytes).
void generate_hash(const char *password, const char *challenge, int protocol,
    char *out);

// What an "auth users" item grants.
enum class auth_access : uint8_t { none, read_only, read_write, deny };

// The item of an "auth users" list (users and "@group" patterns, split at
// spaces, commas and tabs, each optionally ":ro", ":rw" or ":deny") that
// first matches user; in_group answers whether user is in a group.
// Returns false when none matches; on a group item *group is its name.
struct auth_rule {
	auth_access access;
	std::string group; // empty for a user item
};
[[nodiscard]] bool auth_choose(const char *users, const char *user,
    bool (*in_group)(const char *user, const char *group),
    struct auth_rule *rule);
// Whether the system's group database puts user in group.
bool user_in_group(const char *user, const char *group);

// Checks response against module's secrets file for user (and, when group
// is non-empty, "@group" lines) at challenge.  Returns nullptr on success,
// else the reason to log ("no secrets file", "ignoring secrets file",
// "invalid username", "secret not found", "password mismatch").
const char *check_secret(int module, const char *user, const char *group,
    const char *challenge, const char *response, int protocol);

// The daemon's side: with an empty "auth users" returns true and an empty
// *user; otherwise sends leader and a challenge, reads the answer from
// f_in and checks it.  Returns true with the user and *access (none when
// the rule sets none) on success; false after logging why.
[[nodiscard]] bool auth_server(int f_in, int f_out, int module,
    const char *host, const char *addr, const char *leader, int protocol,
    std::string *user, auth_access *access);

// The client's side: answers challenge for user ("nobody" when empty)
// with the password of --password-file, DULVO_PASSWORD or the terminal.
void auth_client(int f_out, const char *user, const char *challenge,
    int protocol);
// The first line of file name ("-": standard input) as a new text, or
// nullptr for no name.  An unreadable or other-accessible file, or one
// holding no password, ends the program with code 1.
char *getpassf(const char *filename);
