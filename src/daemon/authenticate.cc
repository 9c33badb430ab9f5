// Challenge-response authentication: the challenge and response digests,
// the "auth users" rules, the secrets file check, and both ends of the
// exchange.
#include "daemon/authenticate.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include "daemon/config.h"
#include "delta/checksum.h"
#include "filter/wildmatch.h"
#include "lib/base.h"
#include "lib/chars.h"
#include "opts/log.h"
#include "opts/options.h"
#include "startup/cleanup.h"
#include "wire/io.h"

// The position of a character is its 6-bit value, so base64_encode can index the table directly: 0
// gives "A", 26 gives "a", 63 gives "/".
static constexpr char B64[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
static constexpr size_t SECRET_LINE_MAX = 1024;
static constexpr size_t PASSWORD_READ_MAX = 512;
static constexpr size_t AUTH_LINE_MAX = 5120;

void
base64_encode(const uint8_t *buf, size_t len, char *out, bool pad)
{
	// Rounds the bit count up to whole 6-bit groups: 16 bytes are 128 bits, and 133 / 6 gives 22
	// characters, which is AUTH_B64_LEN.
	size_t n = (8 * len + 5) / 6;
	for (size_t i = 0; i < n; i++) {
		size_t bit = 6 * i, byte = bit / 8, shift = bit % 8;
		// Two neighbouring bytes form a 16-bit window, and the shift of 10 - shift brings the
		// wanted six bits to the bottom. For the single byte "f" (0x66) the window is 0x6600:
		// shift 0 gives 25, "Z", and shift 6 gives 32, "g". Past the last byte the low half stays
		// zero, so buf is not read beyond len.
		unsigned v = unsigned(buf[byte]) << 8;
		if (byte + 1 < len)
			v |= buf[byte + 1];
		out[i] = B64[(v >> (10 - shift)) & 0x3f];
	}
	if (pad) {
		while (n % 4)
			out[n++] = '=';
	}
	out[n] = '\0';
}

static void
put_le32(uint8_t *p, uint32_t v)
{
	for (int i = 0; i < 4; i++)
		p[i] = uint8_t(v >> (8 * i));
}

// The base64 digest of the bytes, in the protocol's digest.
static void
digest_b64(const char *a, size_t alen, const char *b, size_t blen,
    int protocol, char *out)
{
	// The two parts are hashed one after the other with nothing between them, so a caller that
	// needs a boundary has to build it into the bytes. The sum and the digest state are wiped
	// afterwards because they can derive from a password.
	struct file_sum fs;
	char sum[SUM_LENGTH];
	file_sum_init(&fs, protocol, 0);
	file_sum_update(&fs, a, int32_t(alen));
	file_sum_update(&fs, b, int32_t(blen));
	(void)file_sum_end(&fs, sum);
	base64_encode(reinterpret_cast<uint8_t *>(sum), AUTH_DIGEST_LEN, out,
	    false);
	explicit_bzero(sum, sizeof sum);
	explicit_bzero(&fs, sizeof fs);
}

void
make_challenge(const char *addr, uint32_t sec, uint32_t usec, uint32_t pid,
    uint32_t nonce, int protocol, char *out)
{
	uint8_t input[AUTH_CHALLENGE_INPUT] = {};
	memcpy(input, addr, strnlen(addr, 16));
	put_le32(input + 16, sec);
	put_le32(input + 20, usec);
	put_le32(input + 24, pid);
	put_le32(input + 28, nonce);
	digest_b64(reinterpret_cast<char *>(input), sizeof input, "", 0,
	    protocol, out);
	explicit_bzero(input, sizeof input);
}

// Only gathers the changing inputs; make_challenge does the layout and hashing, so that fixed
// inputs give a text that can be checked.
void
gen_challenge(const char *addr, int protocol, char *out)
{
	struct timeval tv;
	gettimeofday(&tv, nullptr);
	// The time and pid alone could be guessed, and with them an
	// answer seen once could be replayed.
	uint32_t nonce = 0;
	if (getrandom(&nonce, sizeof nonce, 0) != sizeof nonce)
		nonce = uint32_t(tv.tv_usec) * 2654435761u;
	make_challenge(addr, uint32_t(tv.tv_sec), uint32_t(tv.tv_usec),
	    uint32_t(getpid()), nonce, protocol, out);
}

void
generate_hash(const char *password, const char *challenge, int protocol,
    char *out)
{
	// The password comes first and the challenge text second, both without their terminators.
	// Daemon and client both come through here, so changing the order or the protocol on one side
	// alone makes correct passwords fail.
	digest_b64(password, strlen(password), challenge, strlen(challenge),
	    protocol, out);
}

// Compares without stopping at the first difference, so that the time
// taken tells nothing about how much of a response was right.
static bool
same_text(const char *a, const char *b)
{
	// A length difference is put into diff at the start because the loop stops at the shorter
	// text. An empty response would otherwise compare equal without a single step.
	size_t la = strlen(a), lb = strlen(b);
	unsigned diff = la != lb;
	for (size_t i = 0; i < la && i < lb; i++)
		diff |= unsigned(uint8_t(a[i]) ^ uint8_t(b[i]));
	return diff == 0;
}

// ---- "auth users" ------------------------------------------------------------

static auth_access
rule_access(const char *rule)
{
	// A missing access part gives none, as does an unknown one such as "x". One or two letters
	// decide, in either case: "RW" and "rwx" both give read_write, and a leading "d" is enough for
	// deny.
	if (!rule)
		return auth_access::none;
	int c0 = tolower((unsigned char)rule[0]);
	// The second character is read only when the first is not the terminator, so an item ending in
	// a bare colon stays within its text.
	int c1 = c0 ? tolower((unsigned char)rule[1]) : 0;
	if (c0 == 'r' && c1 == 'o')
		return auth_access::read_only;
	if (c0 == 'r' && c1 == 'w')
		return auth_access::read_write;
	if (c0 == 'd')
		return auth_access::deny;
	return auth_access::none;
}

bool
auth_choose(const char *users, const char *user,
    bool (*in_group)(const char *user, const char *group),
    struct auth_rule *rule)
{
	// Walks the items from left to right and stops at the first match, even if that one denies, so
	// the order of the list matters: in "*:deny joe" the user joe is denied. When nothing matches,
	// *rule is left untouched.
	std::string_view rest = users;
	std::string_view word;
	while (!(word = next_word(&rest, " ,\t")).empty()) {
		std::string item(word);
		size_t colon = item.find(':');
		const char *access = nullptr;
		if (colon != std::string::npos) {
			// Ending the pattern at the first colon lets one copy of the item serve as two texts:
			// "@staff:rw" becomes the pattern "@staff" and the access "rw". Both point into item,
			// which lives for one pass of the loop, so the group name is copied into rule before
			// returning.
			item[colon] = '\0';
			access = item.c_str() + colon + 1;
		}
		const char *pat = item.c_str();
		bool matched = *pat == '@' ? in_group(user, pat + 1)
		    : wildmatch(pat, user);
		if (!matched)
			continue;
		rule->access = rule_access(access);
		rule->group = *pat == '@' ? pat + 1 : "";
		return true;
	}
	return false;
}

bool
user_in_group(const char *user, const char *group)
{
	// A user or group unknown to the system counts as not being a member, so the "@group" item is
	// passed over and auth_choose tries the next one.
	struct passwd *pw = getpwnam(user);
	struct group *gr = getgrnam(group);
	if (!pw || !gr)
		return false;
	gid_t want = gr->gr_gid;
	std::vector<gid_t> gids(64);
	int n = int(gids.size());
	// When the array is too small the call fails and leaves the needed count in n, hence one retry
	// with that size. The primary group is passed in and so is part of the result.
	if (getgrouplist(user, pw->pw_gid, gids.data(), &n) < 0) {
		gids.resize(size_t(n));
		if (getgrouplist(user, pw->pw_gid, gids.data(), &n) < 0)
			return false;
	}
	for (int i = 0; i < n; i++) {
		if (gids[size_t(i)] == want)
			return true;
	}
	return false;
}

// ---- the secrets file --------------------------------------------------------

// Whether the open secrets file may be used under "strict modes".
static const char *
secrets_file_refusal(int fd, const char *fname, int module)
{
	struct stat st;
	// Checks the open descriptor rather than the name, so the file examined is the one that will
	// be read even if the name is changed meanwhile. A failed fstat refuses the file whether or
	// not strict modes are on.
	if (fstat(fd, &st) < 0) {
		rsyserr(LOG_FILE_ONLY, errno, "fstat(%s)", fname);
		return "ignoring secrets file";
	}
	if (!lp_strict_modes(module))
		return nullptr;
	// Tests the read and write bits for others; group bits are not looked at. Mode 0640 passes,
	// while 0644 and 0602 are refused.
	if (st.st_mode & 006) {
		rprintf(LOG_FILE_ONLY, "secrets file must not be "
		    "other-accessible (see strict modes option)\n");
		return "ignoring secrets file";
	}
	if (geteuid() == 0 && st.st_uid != 0) {
		rprintf(LOG_FILE_ONLY, "secrets file must be owned by root "
		    "when running as root (see strict modes)\n");
		return "ignoring secrets file";
	}
	return nullptr;
}

// Whether line is "NAME:..." for name; points *secret past the colon.
static bool
line_names(const char *line, const char *name, const char **secret)
{
	size_t len = strlen(name);
	// The colon test rejects names that merely begin alike: for "joe", the line "joey:pw" has "y"
	// in that place. Reading line[len] stays within the text because the first len characters have
	// just matched.
	if (strncmp(line, name, len) != 0 || line[len] != ':')
		return false;
	*secret = line + len + 1;
	return true;
}

const char *
check_secret(int module, const char *user, const char *group,
    const char *challenge, const char *response, int protocol)
{
	std::string fname = lp_secrets_file(module);
	if (fname.empty())
		return "no secrets file";
	FILE *fp = fopen(fname.c_str(), "r");
	if (!fp)
		return "no secrets file";
	const char *reason = secrets_file_refusal(fileno(fp), fname.c_str(),
	    module);
	// The loop below does not skip lines that start with "#", so without this test a line such as
	// "#x:pw" would serve as the secret of a user named "#x".
	if (!reason && *user == '#')
		reason = "invalid username";
	if (reason) {
		fclose(fp);
		return reason;
	}
	reason = "secret not found";
	// Each flag means that the first line for that name is still to come. One user line and one
	// group line are tried at most, in file order, and the loop ends early once neither is wanted.
	// An empty or null group turns off the group lines.
	bool want_user = true, want_group = group && *group;
	char line[SECRET_LINE_MAX], pass[AUTH_B64_LEN + 1];
	while ((want_user || want_group) && fgets(line, sizeof line, fp)) {
		line[strcspn(line, "\r\n")] = '\0';
		const char *secret;
		bool *want;
		// A line starting with "@" is compared with the group alone, so a user name that starts
		// with "@" cannot match a group's line.
		if (*line == '@') {
			if (!want_group || !line_names(line + 1, group, &secret))
				continue;
			want = &want_group;
		} else {
			if (!want_user || !line_names(line, user, &secret))
				continue;
			want = &want_user;
		}
		generate_hash(secret, challenge, protocol, pass);
		if (same_text(pass, response)) {
			reason = nullptr;
			break;
		}
		// Clearing the flag means that a second line for the same name is not tried. The reason
		// stays "password mismatch" if no later line matches, so the log tells a wrong password
		// from a missing entry.
		reason = "password mismatch";
		*want = false;
	}
	explicit_bzero(line, sizeof line);
	explicit_bzero(pass, sizeof pass);
	fclose(fp);
	return reason;
}

// ---- the daemon's side ---------------------------------------------------------

bool
auth_server(int f_in, int f_out, int module, const char *host,
    const char *addr, const char *leader, int protocol, std::string *user,
    auth_access *access)
{
	// The results are reset before anything can fail, so a false return leaves an empty user and
	// access none.
	user->clear();
	*access = auth_access::none;
	std::string users = lp_auth_users(module);
	if (users.empty())
		return true;

	char challenge[AUTH_B64_LEN + 1];
	gen_challenge(addr, protocol, challenge);
	io_printf(f_out, "%s%s\n", leader, challenge);

	std::vector<char> line(AUTH_LINE_MAX);
	char *space = nullptr;
	// The answer is split at its first space. A failed read and a line without a space both leave
	// space null and share the refusal below.
	if (read_line_old(f_in, line.data(), line.size(), 0))
		space = strchr(line.data(), ' ');
	std::string name = lp_name(module);
	if (!space) {
		explicit_bzero(line.data(), line.size());
		rprintf(LOG_FILE_ONLY, "auth failed on module %s from %s (%s): "
		    "invalid challenge response\n", name.c_str(), host, addr);
		return false;
	}
	*space = '\0';
	const char *who = line.data(), *response = space + 1;

	struct auth_rule rule = {};
	const char *reason;
	if (!auth_choose(users.c_str(), who, user_in_group, &rule))
		reason = "no matching rule";
	else if (rule.access == auth_access::deny)
		reason = "denied by rule";
	else {
		// rule.group is empty when a user item matched, so "@group" lines count only for someone
		// admitted through a group item.
		reason = check_secret(module, who, rule.group.c_str(), challenge,
		    response, protocol);
	}
	explicit_bzero(challenge, sizeof challenge);
	// Wipes only the part after the space, since who points to the front of the same buffer and is
	// still needed for the log and for *user.
	explicit_bzero(space + 1, strlen(space + 1));
	if (reason) {
		rprintf(LOG_FILE_ONLY, "auth failed on module %s from %s (%s) "
		    "for %s: %s\n", name.c_str(), host, addr, who, reason);
		return false;
	}
	*user = who;
	*access = rule.access;
	return true;
}

// ---- the client's side ---------------------------------------------------------

// The first non-empty run of characters up to a line end of buf, as a
// new text, or nullptr.
static char *
first_password(const char *buf)
{
	// Leading line ends are skipped, so blank lines before the password do no harm. Null is
	// returned when nothing else is left, and otherwise the caller owns the copy.
	buf += strspn(buf, "\r\n");
	size_t len = strcspn(buf, "\r\n");
	return len ? strndup(buf, len) : nullptr;
}

char *
getpassf(const char *filename)
{
	if (!filename)
		return nullptr;
	char buf[PASSWORD_READ_MAX];
	ssize_t n;
	// Standard input is read without the permission and owner checks made on a named file.
	if (strcmp(filename, "-") == 0) {
		n = read(STDIN_FILENO, buf, sizeof buf - 1);
	} else {
		int fd = open(filename, O_RDONLY);
		if (fd < 0) {
			rsyserr(LOG_ERROR, errno, "could not open password "
			    "file %s", filename);
			exit_cleanup(RERR_SYNTAX);
		}
		struct stat st;
		if (fstat(fd, &st) < 0) {
			rsyserr(LOG_ERROR, errno, "stat(%s)", filename);
			exit_cleanup(RERR_SYNTAX);
		}
		if (st.st_mode & 006) {
			rprintf(LOG_ERROR, "ERROR: password file must not be "
			    "other-accessible\n");
			exit_cleanup(RERR_SYNTAX);
		}
		if (geteuid() == 0 && st.st_uid != 0) {
			rprintf(LOG_ERROR, "ERROR: password file must be owned "
			    "by root when running as root\n");
			exit_cleanup(RERR_SYNTAX);
		}
		n = read(fd, buf, sizeof buf - 1);
		close(fd);
	}
	// A failed read gives n = -1 and is treated like an empty file, which ends in the "failed to
	// read a password" error. One byte of buf was held back for this terminator.
	buf[n > 0 ? n : 0] = '\0';
	char *pass = first_password(buf);
	explicit_bzero(buf, sizeof buf);
	if (!pass) {
		rprintf(LOG_ERROR, "ERROR: failed to read a password from %s\n",
		    filename);
		exit_cleanup(RERR_SYNTAX);
	}
	return pass;
}

void
auth_client(int f_out, const char *user, const char *challenge, int protocol)
{
	if (!user || !*user)
		user = "nobody";
	// The sources are tried in order: password file, environment, then a prompt if standard input
	// is a terminal. With none of them an empty password is hashed, so the daemon still gets a
	// complete answer line.
	char *pass = getpassf(password_file);
	if (!pass) {
		const char *env = getenv("DULVO_PASSWORD");
		if (env)
			pass = strdup(env);
		else if (isatty(STDIN_FILENO)) {
			char *typed = getpass("Password: ");
			if (typed) {
				// getpass returns its own buffer, so the text is copied and that buffer wiped.
				// Every source thus leaves pass on the heap, to be wiped and freed once below.
				pass = strdup(typed);
				explicit_bzero(typed, strlen(typed));
			}
		}
	}
	if (!pass)
		pass = strdup("");
	if (!pass)
		out_of_memory("auth_client");
	char response[AUTH_B64_LEN + 1];
	generate_hash(pass, challenge, protocol, response);
	explicit_bzero(pass, strlen(pass));
	free(pass);
	io_printf(f_out, "%s %s\n", user, response);
	explicit_bzero(response, sizeof response);
}
