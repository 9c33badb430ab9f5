// The filter rules' exchange with the peer: which rules each side keeps,
// which it sends, and the wire form (an int length, then the rule with its
// prefix and a trailing "/" for a directory rule; a zero length ends the
// list).
#include "filter/exclude.h"

#include <cstring>

#include "lib/base.h"
#include "opts/options.h"
#include "wire/io.h"

static bool
receiver_wants_list(void)
{
	return prune_empty_dirs ||
	    (delete_mode && (!delete_excluded || protocol_version >= 29));
}

// Applies each rule's fate for this side and writes the rules the peer
// needs to f_out (none when f_out < 0).
static void
send_rules(int f_out, struct filter_rule_list *flp)
{
	struct filter_rule *prev = nullptr, *next;
	for (struct filter_rule *ent = flp->head; ent != nullptr; ent = next) {
		next = ent->next;
		uint32_t rf = ent->rule_flags;
		// keep: stays in our list; send: goes to the peer.
		bool keep = true, send = true;
		uint32_t sides = rf & RULES_SIDES;
		if (!sides && delete_excluded && (!(rf & RULE_PERDIR_MERGE) ||
		    rf & RULE_NO_PREFIXES))
			sides = RULE_SENDER_SIDE;
		if (sides == RULE_SENDER_SIDE) {
			send = !am_sender;
			keep = am_sender;
		} else if (sides == RULE_RECEIVER_SIDE) {
			send = am_sender;
			keep = !am_sender;
		}
		if (keep)
			prev = ent;
		else if (prev != nullptr)
			prev->next = next;
		else
			flp->head = next;

		if (send && (rf & (RULE_CVS_IGNORE | RULE_MERGE_FILE)) ==
		    RULE_CVS_IGNORE) {
			if (am_sender || protocol_version < 29) {
				send_rules(f_out, &cvs_filter_list);
				send = false;
			} else
				send_rules(-1, &cvs_filter_list);
		}
		if (send) {
			unsigned int plen;
			const struct rule_prefix_opts xfer = {&negotiated,
			    am_sender != 0, delete_excluded != 0};
			const char *p = get_rule_prefix(ent, ent->pattern, &xfer,
			    &plen);
			if (p == nullptr) {
				fatal(RERR_PROTOCOL, "filter rules are too "
				    "modern for remote dulvo.\n");
			}
			size_t len = strlen(ent->pattern);
			size_t dlen = rf & RULE_DIRECTORY ? 1 : 0;
			if (f_out >= 0 && plen + len + dlen) {
				write_int(f_out,
				    static_cast<int32_t>(plen + len + dlen));
				write_buf(f_out, p, plen);
				write_buf(f_out, ent->pattern, len);
				if (dlen)
					write_byte(f_out, '/');
			}
		}
		if (!keep)
			free_filter_rule(ent);
	}
	flp->tail = prev;
}

void
send_filter_list(int f_out)
{
	if (local_server || (am_sender && !receiver_wants_list()))
		f_out = -1;
	if (cvs_exclude && am_sender) {
		if (protocol_version >= 29)
			parse_filter_str(&filter_list, ":C", rule_template(0),
			    0);
		parse_filter_str(&filter_list, "-C", rule_template(0), 0);
	}
	send_rules(f_out, &filter_list);
	if (f_out >= 0)
		write_int(f_out, 0);
	if (cvs_exclude) {
		if (!am_sender || protocol_version < 29)
			parse_filter_str(&filter_list, ":C", rule_template(0),
			    0);
		if (!am_sender)
			parse_filter_str(&filter_list, "-C", rule_template(0),
			    0);
	}
}

void
recv_filter_list(int f_in)
{
	int xflags = protocol_version >= 29 ? 0 : PARSE_OLD_PREFIXES;

	if (!local_server && (am_sender || receiver_wants_list())) {
		char line[MAX_RULE_WIRE_LEN];
		untrusted_rules++;
		for (;;) {
			uint32_t len = static_cast<uint32_t>(read_int(f_in));
			if (len == 0)
				break;
			if (len >= sizeof line)
				overflow_exit("recv_rules");
			read_sbuf(f_in, line, len);
			parse_filter_str(&filter_list, line, rule_template(0),
			    xflags);
		}
		untrusted_rules--;
	}
	if (cvs_exclude) {
		if (local_server || am_sender || protocol_version < 29)
			parse_filter_str(&filter_list, ":C", rule_template(0),
			    0);
		if (local_server || am_sender)
			parse_filter_str(&filter_list, "-C", rule_template(0),
			    0);
	}
	if (local_server)
		send_rules(-1, &filter_list);
}
