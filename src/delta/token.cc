// Token streams, simple and deflated, and the per-file compression level.
#include "delta/token.h"

#include <cstdlib>
#include <cstring>
#include <fnmatch.h>
#include <zlib.h>

#include "delta/fileio.h"
#include "lib/base.h"
#include "opts/log.h"
#include "opts/options.h"

constinit int compression_level = Z_DEFAULT_COMPRESSION;
constinit int per_file_default_level = Z_DEFAULT_COMPRESSION;

static int
valid_level(int level)
{
	return level >= Z_DEFAULT_COMPRESSION && level <= Z_BEST_COMPRESSION
	    ? level : Z_DEFAULT_COMPRESSION;
}

// ---- simple encoding -----------------------------------------------------

static void
simple_send_token(struct token_writer *tw, int32_t token,
    struct map_view *map, int64_t offset, int32_t n)
{
	while (n > 0) {
		int32_t n1 = n < CHUNK_SIZE ? n : CHUNK_SIZE;
		sink_int(&tw->out, n1);
		sink_write(&tw->out, map_ptr(map, offset, n1), size_t(n1));
		offset += n1;
		n -= n1;
	}
	// The integer 0 is the end marker; block i travels as -(i + 1).
	if (token != -2)
		sink_int(&tw->out, -(token + 1));
}

// ---- deflated encoding: sending ------------------------------------------

// A fresh history for every file, at that file's level.
static void
deflate_start(struct token_writer *tw)
{
	int level = valid_level(tw->level);

	if (!tw->zs) {
		tw->zs = static_cast<z_stream *>(calloc(1, sizeof(z_stream)));
		tw->obuf = static_cast<char *>(malloc(2 + MAX_DATA_COUNT));
		if (!tw->zs || !tw->obuf)
			out_of_memory("send_deflated_token");
		if (deflateInit2(tw->zs, level, Z_DEFLATED, -15, 8,
		    Z_DEFAULT_STRATEGY) != Z_OK) {
			fatal(RERR_PROTOCOL, "compression init failed\n");
		}
		return;
	}
	deflateReset(tw->zs);
	// Right after a reset there is nothing to flush, so this only
	// switches the level.
	deflateParams(tw->zs, level, Z_DEFAULT_STRATEGY);
}

// Writes the pending reference or run run_start..last_token.
static void
write_run(struct token_writer *tw)
{
	int64_t r = int64_t(tw->run_start) - tw->last_run_end;
	int32_t n = tw->last_token - tw->run_start;

	if (r >= 0 && r <= 63) {
		uint8_t flag = n ? TOKENRUN_REL : TOKEN_REL;
		sink_byte(&tw->out, uint8_t(flag + r));
	} else {
		sink_byte(&tw->out, n ? TOKENRUN_LONG : TOKEN_LONG);
		sink_int(&tw->out, tw->run_start);
	}
	if (n) {
		sink_byte(&tw->out, uint8_t(n));
		sink_byte(&tw->out, uint8_t(n >> 8));
	}
	tw->last_run_end = tw->last_token;
}

// Sends the produced bytes at obuf + 2 as one data chunk.  While a flush
// is under way the last 4 bytes stay behind for the next chunk: the ones
// a sync flush ends with (00 00 FF FF) must never travel.
static void
send_chunk(struct token_writer *tw, bool flushing)
{
	z_stream *zs = tw->zs;
	int32_t n = MAX_DATA_COUNT - int32_t(zs->avail_out);
	int32_t keep = flushing ? (n < 4 ? n : 4) : 0;
	int32_t send = n - keep;

	if (send > 0) {
		tw->obuf[0] = char(DEFLATED_DATA + (send >> 8));
		tw->obuf[1] = char(send);
		sink_write(&tw->out, tw->obuf, size_t(send) + 2);
	}
	if (keep)
		memmove(tw->obuf + 2, tw->obuf + 2 + send, size_t(keep));
	zs->next_out = reinterpret_cast<Bytef *>(tw->obuf + 2 + keep);
	zs->avail_out = uInt(MAX_DATA_COUNT - keep);
}

// Compresses n literal bytes at offset, sync-flushing once all of them
// are given unless more literal data follows (token -2).
static void
deflate_literal(struct token_writer *tw, int32_t token, struct map_view *map,
    int64_t offset, int32_t n)
{
	z_stream *zs = tw->zs;

	zs->avail_in = 0;
	zs->next_out = reinterpret_cast<Bytef *>(tw->obuf + 2);
	zs->avail_out = MAX_DATA_COUNT;
	for (;;) {
		if (zs->avail_in == 0 && n > 0) {
			int32_t n1 = n < CHUNK_SIZE ? n : CHUNK_SIZE;
			zs->next_in = reinterpret_cast<Bytef *>(
			    const_cast<char *>(map_ptr(map, offset, n1)));
			zs->avail_in = uInt(n1);
			offset += n1;
			n -= n1;
		}
		int flush = n == 0 && token != -2 ? Z_SYNC_FLUSH : Z_NO_FLUSH;
		if (zs->avail_in || flush != Z_NO_FLUSH) {
			int r = deflate(zs, flush);
			if (r != Z_OK) {
				fatal(RERR_STREAMIO, "deflate returned %d\n",
				    r);
			}
		}
		bool done = zs->avail_in == 0 && n == 0 && zs->avail_out != 0;
		if (zs->avail_out == 0 || n == 0)
			send_chunk(tw, flush != Z_NO_FLUSH);
		if (done)
			return;
	}
}

// A reference is written only once the next token breaks its run, and
// so before that token's literal data.
static void
send_deflated_token(struct token_writer *tw, int32_t token,
    struct map_view *map, int64_t offset, int32_t n)
{
	if (!tw->started || tw->last_token == -1) {
		deflate_start(tw);
		tw->started = true;
		tw->last_run_end = 0;
		tw->run_start = token;
		tw->flush_pending = false;
	} else if (tw->last_token == -2) {
		tw->run_start = token;
	} else if (n != 0 || int64_t(token) != int64_t(tw->last_token) + 1 ||
	    int64_t(token) >= int64_t(tw->run_start) + 65536) {
		write_run(tw);
		tw->run_start = token;
	}
	tw->last_token = token;

	if (n != 0 || tw->flush_pending) {
		deflate_literal(tw, token, map, offset, n);
		tw->flush_pending = token == -2;
	}
	if (token == -1)
		sink_byte(&tw->out, END_FLAG);
}

void
send_token_to(struct token_writer *tw, int32_t token, struct map_view *map,
    int64_t offset, int32_t n, int32_t toklen)
{
	(void)toklen;
	if (tw->compress)
		send_deflated_token(tw, token, map, offset, n);
	else
		simple_send_token(tw, token, map, offset, n);
}

void
token_writer_free(struct token_writer *tw)
{
	if (tw->zs) {
		deflateEnd(tw->zs);
		free(tw->zs);
	}
	free(tw->obuf);
	tw->zs = nullptr;
	tw->obuf = nullptr;
	tw->started = false;
}

// ---- receiving -----------------------------------------------------------

static enum token_fault
check_index(struct token_reader *tr, int64_t index, int32_t nblocks)
{
	if (index >= 0 && index < nblocks)
		return TOKEN_OK;
	tr->bad_index = index;
	return TOKEN_BAD_INDEX;
}

// The buffer that literal data is handed out in, for either encoding.
static void
reader_buffer(struct token_reader *tr, const char *who)
{
	static_assert(AVAIL_OUT_SIZE >= CHUNK_SIZE);
	tr->dbuf = static_cast<char *>(malloc(AVAIL_OUT_SIZE));
	if (!tr->dbuf)
		out_of_memory(who);
}

static enum token_fault
simple_recv_token(struct token_reader *tr, int32_t nblocks, int32_t *result,
    const char **data)
{
	*data = nullptr;
	if (!tr->dbuf)
		reader_buffer(tr, "simple_recv_token");
	if (tr->residue == 0) {
		int32_t i;
		if (!source_int(&tr->in, &i))
			return TOKEN_SHORT;
		if (i <= 0) {
			enum token_fault f;
			if (i < 0 && (f = check_index(tr, -int64_t(i) - 1,
			    nblocks)))
				return f;
			*result = i;
			return TOKEN_OK;
		}
		tr->residue = i;
	}
	int32_t n = tr->residue < CHUNK_SIZE ? tr->residue : CHUNK_SIZE;
	if (!source_read(&tr->in, tr->dbuf, size_t(n)))
		return TOKEN_SHORT;
	tr->residue -= n;
	*data = tr->dbuf;
	*result = n;
	return TOKEN_OK;
}

static enum token_fault
inflate_start(struct token_reader *tr)
{
	if (tr->zs) {
		inflateReset(tr->zs);
		return TOKEN_OK;
	}
	tr->zs = static_cast<z_stream *>(calloc(1, sizeof(z_stream)));
	if (!tr->cbuf)
		tr->cbuf = static_cast<char *>(malloc(MAX_DATA_COUNT));
	if (!tr->zs || !tr->cbuf)
		out_of_memory("recv_deflated_token");
	if (!tr->dbuf)
		reader_buffer(tr, "recv_deflated_token");
	if (inflateInit2(tr->zs, -15) != Z_OK) {
		free(tr->zs);
		tr->zs = nullptr;
		return TOKEN_INIT;
	}
	return TOKEN_OK;
}

// At a flag after literal data: hands out what the decompressor still
// holds, then puts back the 00 00 FF FF that the sender left out of its
// flush.  Returns TOKEN_OK with *result 0 once drained.
static enum token_fault
inflate_drain(struct token_reader *tr, int32_t *result)
{
	static constexpr Bytef sync_tail[4] = {0, 0, 0xff, 0xff};
	z_stream *zs = tr->zs;

	zs->next_out = reinterpret_cast<Bytef *>(tr->dbuf);
	zs->avail_out = AVAIL_OUT_SIZE;
	int r = inflate(zs, Z_SYNC_FLUSH);
	int32_t n = AVAIL_OUT_SIZE - int32_t(zs->avail_out);
	if (r != Z_OK && r != Z_BUF_ERROR) {
		tr->zret = r;
		tr->zbytes = n;
		return TOKEN_FLUSH;
	}
	*result = r == Z_OK ? n : 0;
	if (*result)
		return TOKEN_OK;
	if (!inflateSyncPoint(zs))
		return TOKEN_LOST_SYNC;
	zs->next_in = const_cast<Bytef *>(sync_tail);
	zs->avail_in = sizeof sync_tail;
	zs->next_out = reinterpret_cast<Bytef *>(tr->dbuf);
	zs->avail_out = AVAIL_OUT_SIZE;
	inflate(zs, Z_SYNC_FLUSH);
	return TOKEN_OK;
}

// A reference or run after its flag byte.
static enum token_fault
recv_reference(struct token_reader *tr, int flag, int32_t nblocks,
    int32_t *result)
{
	int run;
	if (flag & TOKEN_REL) {
		tr->rx_token += flag & 0x3f;
		run = flag & 0x40;
	} else {
		int32_t t;
		if (!source_int(&tr->in, &t))
			return TOKEN_SHORT;
		tr->rx_token = t;
		run = flag & 1;
	}
	if (run) {
		uint8_t lo, hi;
		if (!source_byte(&tr->in, &lo) || !source_byte(&tr->in, &hi))
			return TOKEN_SHORT;
		tr->rx_run = lo | hi << 8;
		// A run of no further blocks is a single reference.
		if (tr->rx_run)
			tr->state = token_state::running;
	}
	enum token_fault f = check_index(tr, tr->rx_token, nblocks);
	if (f)
		return f;
	*result = -int32_t(tr->rx_token + 1);
	return TOKEN_OK;
}

// At a flag byte (idle, or inflated after literal data).
static enum token_fault
recv_flag(struct token_reader *tr, int32_t nblocks, int32_t *result,
    const char **data)
{
	int flag;
	if (tr->saved_flag >= 0) {
		flag = tr->saved_flag;
		tr->saved_flag = -1;
	} else {
		uint8_t b;
		if (!source_byte(&tr->in, &b))
			return TOKEN_SHORT;
		flag = b;
	}

	if ((flag & 0xc0) == DEFLATED_DATA) {
		uint8_t lb;
		if (!source_byte(&tr->in, &lb))
			return TOKEN_SHORT;
		int32_t n = (flag & 0x3f) << 8 | lb;
		if (!source_read(&tr->in, tr->cbuf, size_t(n)))
			return TOKEN_SHORT;
		tr->zs->next_in = reinterpret_cast<Bytef *>(tr->cbuf);
		tr->zs->avail_in = uInt(n);
		tr->state = token_state::inflating;
		*result = 0; // nothing to return yet
		return TOKEN_OK;
	}

	if (tr->state == token_state::inflated) {
		enum token_fault f = inflate_drain(tr, result);
		if (f)
			return f;
		if (*result) {
			tr->saved_flag = flag;
			*data = tr->dbuf;
			return TOKEN_OK;
		}
		tr->state = token_state::idle;
	}
	if (flag == END_FLAG) {
		tr->state = token_state::initial;
		*result = 0;
		return TOKEN_OK;
	}
	return recv_reference(tr, flag, nblocks, result);
}

static enum token_fault
recv_deflated_token(struct token_reader *tr, int32_t nblocks, int32_t *result,
    const char **data)
{
	*data = nullptr;
	for (;;) {
		enum token_fault f;
		switch (tr->state) {
		case token_state::initial:
			if ((f = inflate_start(tr)))
				return f;
			tr->rx_token = 0;
			tr->rx_run = 0;
			tr->saved_flag = -1;
			tr->state = token_state::idle;
			break;
		case token_state::idle:
		case token_state::inflated:
			if ((f = recv_flag(tr, nblocks, result, data)))
				return f;
			if (tr->state != token_state::inflating)
				return TOKEN_OK;
			break;
		case token_state::inflating: {
			z_stream *zs = tr->zs;
			if (zs->avail_in == 0) {
				tr->state = token_state::inflated;
				break;
			}
			zs->next_out = reinterpret_cast<Bytef *>(tr->dbuf);
			zs->avail_out = AVAIL_OUT_SIZE;
			int r = inflate(zs, Z_NO_FLUSH);
			int32_t n = AVAIL_OUT_SIZE - int32_t(zs->avail_out);
			if (r != Z_OK) {
				tr->zret = r;
				tr->zbytes = n;
				return TOKEN_INFLATE;
			}
			if (zs->avail_in == 0)
				tr->state = token_state::inflated;
			if (n > 0) {
				*data = tr->dbuf;
				*result = n;
				return TOKEN_OK;
			}
			break;
		}
		case token_state::running:
			tr->rx_token++;
			if (--tr->rx_run == 0)
				tr->state = token_state::idle;
			if ((f = check_index(tr, tr->rx_token, nblocks)))
				return f;
			*result = -int32_t(tr->rx_token + 1);
			return TOKEN_OK;
		}
	}
}

enum token_fault
token_read(struct token_reader *tr, int32_t nblocks, int32_t *result,
    const char **data)
{
	if (tr->compress)
		return recv_deflated_token(tr, nblocks, result, data);
	return simple_recv_token(tr, nblocks, result, data);
}

void
token_reader_free(struct token_reader *tr)
{
	if (tr->zs) {
		inflateEnd(tr->zs);
		free(tr->zs);
	}
	free(tr->cbuf);
	free(tr->dbuf);
	tr->zs = nullptr;
	tr->cbuf = tr->dbuf = nullptr;
	tr->state = token_state::initial;
	tr->residue = 0;
}

void
token_fail(const struct token_reader *tr, enum token_fault fault)
{
	switch (fault) {
	case TOKEN_BAD_INDEX:
		fatal_role(RERR_PROTOCOL, "invalid block index %s in token "
		    "stream", big_num(tr->bad_index));
	case TOKEN_INIT:
		fatal(RERR_PROTOCOL, "inflate init failed\n");
	case TOKEN_INFLATE:
		rprintf(LOG_ERROR, "inflate returned %d (%d bytes)\n", tr->zret,
		    tr->zbytes);
		break;
	case TOKEN_FLUSH:
		rprintf(LOG_ERROR, "inflate flush returned %d (%d bytes)\n",
		    tr->zret, tr->zbytes);
		break;
	case TOKEN_LOST_SYNC:
		rprintf(LOG_ERROR, "decompressor lost sync!\n");
		break;
	case TOKEN_OK:
	case TOKEN_SHORT:
		break;
	}
	exit_cleanup(RERR_STREAMIO);
}

void
see_token(const char *data, int32_t toklen)
{
	(void)data;
	(void)toklen;
}

// ---- compression level per file ------------------------------------------

struct skip_node {
	int32_t sibling; // next letter at this depth, -1 ends
	int32_t child;   // first letter below, -1 none
	uint8_t letter;
	bool end;        // a suffix ends here
};

// The node for letter among the children of parent (-1: the top level),
// inserted in letter order when missing.
static int32_t
skip_child(struct skip_compress *sc, int32_t parent, uint8_t letter)
{
	int32_t *link = parent < 0 ? &sc->root : &sc->nodes[parent].child;
	int32_t prev = -1;
	int32_t i = *link;
	for (; i >= 0 && sc->nodes[i].letter < letter; i = sc->nodes[i].sibling)
		prev = i;
	if (i >= 0 && sc->nodes[i].letter == letter)
		return i;

	if (sc->nnodes == sc->cap) {
		int32_t cap = sc->cap ? sc->cap * 2 : 64;
		void *nn = realloc(sc->nodes, size_t(cap) * sizeof *sc->nodes);
		if (!nn)
			out_of_memory("add_suffix");
		sc->nodes = static_cast<struct skip_node *>(nn);
		sc->cap = cap;
	}
	int32_t n = sc->nnodes++;
	sc->nodes[n] = {i, -1, letter, false};
	if (prev < 0) {
		if (parent < 0)
			sc->root = n;
		else
			sc->nodes[parent].child = n;
	} else {
		sc->nodes[prev].sibling = n;
	}
	return n;
}

// Adds suffix str below parent.  "[xy]" adds each letter followed by the
// rest; a bracket holding a single letter is taken literally.
static void
add_suffix(struct skip_compress *sc, int32_t parent, const char *str)
{
	for (const char *p = str; *p; p++) {
		const char *close = *p == '[' ? strchr(p + 1, ']') : nullptr;
		if (close && close != p + 2) {
			for (const char *q = p + 1; q < close; q++) {
				int32_t n = skip_child(sc, parent, uint8_t(*q));
				if (close[1])
					add_suffix(sc, n, close + 1);
				else
					sc->nodes[n].end = true;
			}
			return;
		}
		parent = skip_child(sc, parent, uint8_t(*p));
	}
	if (parent >= 0)
		sc->nodes[parent].end = true;
}

static char *
lower_copy(const char *s, const char *who)
{
	char *c = strdup(s);
	if (!c)
		out_of_memory(who);
	for (char *p = c; *p; p++) {
		if (*p >= 'A' && *p <= 'Z')
			*p = char(*p - 'A' + 'a');
	}
	return c;
}

static void
skip_clear(struct skip_compress *sc)
{
	for (int32_t i = 0; i < sc->npatterns; i++)
		free(sc->patterns[i]);
	free(sc->patterns);
	free(sc->nodes);
	sc->patterns = nullptr;
	sc->npatterns = 0;
	sc->nodes = nullptr;
	sc->nnodes = sc->cap = 0;
	sc->root = -1;
}

// Cuts the next word out of *p (words are separated by any of seps);
// returns nullptr when none is left.
static char *
next_word(char **p, const char *seps)
{
	char *w = *p + strspn(*p, seps);
	if (!*w)
		return nullptr;
	char *e = w + strcspn(w, seps);
	*p = *e ? e + 1 : e;
	*e = '\0';
	return w;
}

static void
skip_add_pattern(struct skip_compress *sc, const char *word)
{
	void *np = realloc(sc->patterns,
	    size_t(sc->npatterns + 1) * sizeof *sc->patterns);
	if (!np)
		out_of_memory("set_compression");
	sc->patterns = static_cast<char **>(np);
	sc->patterns[sc->npatterns++] = lower_copy(word, "set_compression");
}

void
skip_compress_init(struct skip_compress *sc, const char *suffixes,
    const char *patterns, int level)
{
	*sc = {};
	sc->root = -1;
	sc->default_level = valid_level(level);

	if (suffixes) {
		char *list = lower_copy(suffixes, "add_nocompress_suffixes");
		char *rest = list;
		for (char *s; (s = next_word(&rest, "/"));)
			add_suffix(sc, -1, s);
		free(list);
	}
	if (!patterns)
		return;

	char *list = lower_copy(patterns, "set_compression");
	char *rest = list;
	for (char *w; (w = next_word(&rest, " \t"));) {
		if (strcmp(w, "*") == 0) {
			skip_clear(sc);
			sc->default_level = 0;
			break;
		}
		if (w[0] == '*' && w[1] == '.' && w[2] &&
		    !strpbrk(w + 2, ".?*"))
			add_suffix(sc, -1, w + 2);
		else
			skip_add_pattern(sc, w);
	}
	free(list);
}

static uint8_t
lower_byte(char c)
{
	return c >= 'A' && c <= 'Z' ? uint8_t(c - 'A' + 'a') : uint8_t(c);
}

int
skip_compress_level(const struct skip_compress *sc, const char *fname)
{
	if (!sc->npatterns && sc->root < 0)
		return sc->default_level;

	const char *name = strrchr(fname, '/');
	name = name ? name + 1 : fname;
	// XXX: the wildcard matcher of the filter module (case-insensitive
	// form) replaces fnmatch once it is merged; for a name without "/"
	// and lower-cased patterns the two agree.
	for (int32_t i = 0; i < sc->npatterns; i++) {
		if (fnmatch(sc->patterns[i], name, FNM_CASEFOLD) == 0)
			return 0;
	}

	const char *dot = strrchr(name, '.');
	if (!dot || dot == name)
		return sc->default_level;
	int32_t node = -1, level = sc->root;
	for (const char *p = dot + 1; *p; p++) {
		uint8_t c = lower_byte(*p);
		while (level >= 0 && sc->nodes[level].letter < c)
			level = sc->nodes[level].sibling;
		if (level < 0 || sc->nodes[level].letter != c)
			return sc->default_level;
		node = level;
		level = sc->nodes[node].child;
	}
	return node >= 0 && sc->nodes[node].end ? 0 : sc->default_level;
}

void
skip_compress_free(struct skip_compress *sc)
{
	skip_clear(sc);
}

void
set_compression(const char *fname)
{
	static constinit struct skip_compress skip = {};
	static constinit bool built = false;

	if (!do_compression)
		return;
	if (!built) {
		// XXX: a daemon module's own "dont compress" setting replaces
		// the default list once the daemon configuration is merged.
		const char *dont = am_daemon ? DEFAULT_DONT_COMPRESS : nullptr;
		skip_compress_init(&skip, skip_compress, dont,
		    def_compress_level);
		per_file_default_level = skip.default_level;
		built = true;
	}
	compression_level = skip_compress_level(&skip, fname);
}
