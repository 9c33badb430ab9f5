// Character-set conversion between xbufs, and opening the conversions.
#include "wire/charset.h"

#include <cerrno>
#include <cstring>
#include <langinfo.h>

#include "lib/base.h"

// Not constinit: a pointer made from an integer is no constant
// expression, though the compiler still fills these in statically.
iconv_t ic_send = ICONV_NONE;
iconv_t ic_recv = ICONV_NONE;
iconv_t ic_chck = ICONV_NONE;

// How much a growable buffer gains each time: twice the input, rounded up
// to a multiple of 1024 (and never nothing).
static size_t
grow_step(size_t in_len)
{
	size_t n = (in_len * 2 + 1023) & ~size_t(1023);
	return n ? n : 1024;
}

// Whether out leaves no byte to write into.
static bool
out_is_full(const struct xbuf *out, bool ring)
{
	if (ring)
		return out->len >= out->size;
	return out->pos + out->len + 1 >= out->size;
}

// The run of free bytes that starts at physical position opos: for a
// plain buffer up to the end less the terminator's byte; for a ring up
// to the physical end (less one byte when the ring starts at 0) or, when
// the free space lies in front of the valid bytes, up to one byte before
// them.
static size_t
free_run(const struct xbuf *out, size_t opos, bool ring)
{
	if (!ring)
		return out->size - opos - 1;
	if (opos >= out->pos && !(out->len && opos == out->pos))
		return out->size - opos - (out->pos == 0 ? 1 : 0);
	return out->pos - opos - 1;
}

int
iconvbufs(iconv_t ic, struct xbuf *in, struct xbuf *out, int flags)
{
	bool ring = flags & ICB_CIRCULAR_OUT;
	bool may_grow = (flags & ICB_EXPAND_OUT) && !ring;
	size_t grow = grow_step(in->len);

	if (!out->size && flags & ICB_EXPAND_OUT)
		alloc_xbuf(out, grow);
	else if (out_is_full(out, ring)) {
		if (!may_grow) {
			errno = E2BIG;
			return -1;
		}
		realloc_xbuf(out, out->size + grow);
	}
	if (flags & ICB_INIT)
		iconv(ic, nullptr, nullptr, nullptr, nullptr);

	size_t opos = out->pos + out->len;
	if (ring && opos >= out->size)
		opos -= out->size;
	// In a ring, whether we write behind the valid bytes (and may wrap
	// to the front once) or already in front of them.
	bool at_tail = ring && opos >= out->pos && out->len < out->size;
	size_t ocnt = free_run(out, opos, ring);
	char *obuf = out->buf + opos;
	char *ibuf = in->buf + in->pos;
	size_t ileft = in->len;
	int ret = 0;

	while (ileft) {
		char *ostart = obuf;
		size_t r = iconv(ic, &ibuf, &ileft, &obuf, &ocnt);
		out->len += size_t(obuf - ostart);
		if (r != size_t(-1))
			break;
		int err = errno;
		if (err == EINTR)
			continue;
		if ((err == EILSEQ && flags & ICB_INCLUDE_BAD) ||
		    (err == EINVAL && flags & ICB_INCLUDE_INCOMPLETE)) {
			if (ocnt) {
				*obuf++ = *ibuf++;
				ocnt--;
				ileft--;
				out->len++;
				continue;
			}
			err = E2BIG;
		}
		if (err == EILSEQ || err == EINVAL) {
			errno = err;
			ret = -1;
			break;
		}
		if (err != E2BIG)
			fatal_sys(RERR_UNSUPPORTED, err,
			    "unexpected error from iconv()");
		if (at_tail && out->pos > 1) {
			// The ring's logical end moves to where the output
			// stopped; the rest goes to the front.
			out->size = size_t(obuf - out->buf);
			obuf = out->buf;
			ocnt = out->pos - 1;
			at_tail = false;
			continue;
		}
		if (may_grow) {
			size_t off = size_t(obuf - out->buf);
			realloc_xbuf(out, out->size + grow);
			obuf = out->buf + off;
			ocnt += grow;
			continue;
		}
		errno = E2BIG;
		ret = -1;
		break;
	}
	in->pos = size_t(ibuf - in->buf);
	in->len = ileft;
	return ret;
}

int
iconv_string(iconv_t ic, const char *src, size_t len, char *dst,
    size_t size)
{
	struct xbuf in = {const_cast<char *>(src), 0, len, XBUF_SIZE_UNKNOWN};
	struct xbuf out = {dst, 0, 0, size};
	if (iconvbufs(ic, &in, &out, ICB_INIT) < 0)
		return -1;
	dst[out.len] = '\0';
	return int(out.len);
}

const char *
iconv_local_part(const char *opt, bool am_server, char *buf, size_t size)
{
	const char *comma = strchr(opt, ',');
	const char *part = opt;
	size_t len = strlen(opt);
	if (comma && am_server) {
		part = comma + 1;
		len = strlen(part);
	} else if (comma)
		len = size_t(comma - opt);
	if (len == 0 || len >= size || (len == 1 && *part == '.'))
		return nullptr;
	memcpy(buf, part, len);
	buf[len] = '\0';
	return buf;
}

static void
close_handle(iconv_t *ic)
{
	if (*ic != ICONV_NONE)
		iconv_close(*ic);
	*ic = ICONV_NONE;
}

[[noreturn]] static void
open_failed(const char *to, const char *from)
{
	fatal(RERR_UNSUPPORTED, "iconv_open(\"%s\", \"%s\") failed\n", to,
	    from);
}

void
drop_iconv(void)
{
	close_handle(&ic_send);
	close_handle(&ic_recv);
}

void
setup_iconv_with(const struct iconv_setup *s)
{
	close_handle(&ic_chck);
	close_handle(&ic_send);
	close_handle(&ic_recv);
	const char *defset = nl_langinfo(CODESET);

	if (!s->am_server && !s->allow_8bit) {
		ic_chck = iconv_open(defset, defset);
		if (s->debug_iconv >= 2 && ic_chck == ICONV_NONE) {
			rprintf(LOG_INFO, "msg checking via isprint() "
			    "(iconv_open(\"%s\", \"%s\") errno: %d)\n", defset,
			    defset, errno);
		} else if (s->debug_iconv >= 2)
			rprintf(LOG_INFO, "msg checking charset: %s\n", defset);
	}
	if (!s->iconv_opt)
		return;

	char name[256];
	const char *part = iconv_local_part(s->iconv_opt, s->am_server, name,
	    sizeof name);
	const char *charset = part ? part : defset;
	ic_send = iconv_open("UTF-8", charset);
	if (ic_send == ICONV_NONE)
		open_failed("UTF-8", charset);
	ic_recv = iconv_open(charset, "UTF-8");
	if (ic_recv == ICONV_NONE)
		open_failed(charset, "UTF-8");
	if (s->debug_iconv >= 1) {
		rprintf(LOG_INFO, "[%s] charset: %s\n", s->role,
		    part ? part : "[LOCALE]");
	}
}
