// Read-ahead: for each file read sequentially, READs kept outstanding on a lane of its
// own beyond what the caller asked, so that later reads are served from replies that
// have already arrived. Up to four files stream at once (the least recently used gives
// its window up); whatever the window cannot serve goes the ordinary way.
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "client/client.h"

namespace {

constexpr int kStreams = NX_LANES;
constexpr int kMaxChunks = 32;
constexpr uint64_t kNothingRead = UINT64_MAX;

enum chunk_state { C_FLIGHT, C_READY, C_BAD };

// One READ of the window: [at, at + want), and once its reply is decoded, the data it
// brought (pointing into the call's reply buffer).
struct chunk {
  uint64_t at;
  uint32_t want;
  uint32_t xid;
  int state;
  const unsigned char *data;
  uint32_t got;
  int busy; // NFS3ERR_JUKEBOX replies waited out so far
};

} // namespace

// One file's window: chunks in offset order in ring slots first .. first + count - 1,
// each beside the call that fetches it. A slot outside the window has its call marked
// answered, so that no reply is matched to it.
struct nx_stream {
  bool used;
  nx_fh fh;
  uint64_t next;     // one past the last byte the previous read returned
  uint64_t prev_off; // where the previous read started
  uint64_t ahead;    // bytes to keep fetched or in flight past `next`; 0: no window yet
  int ring_n;        // ring slots in use: the window's chunk limit when it started
  int first, count;
  int64_t last_use;
  chunk ch[kMaxChunks];
  nx_call calls[kMaxChunks];
};

struct nx_ra {
  nx_stream st[kStreams];
  int64_t tick;
};

namespace {

// The window's shape, and the deadline of the read call it serves now: every wait for a
// reply, every call sent again and the ordinary read after a window gives up share it.
struct geometry {
  uint32_t chunk;  // bytes per READ
  int max_chunks;  // READs a window holds
  uint64_t window; // bytes
  int64_t deadline;
};

geometry geometry_of(const nx_sess *s, int64_t deadline) {
  const auto window = static_cast<uint64_t>(s->opt.readahead);
  uint32_t rs = nx_rsize(s);
  if (rs > window) rs = static_cast<uint32_t>(window);
  const uint64_t n = std::clamp<uint64_t>(window / rs, 1, kMaxChunks);
  return {rs, static_cast<int>(n), window, deadline};
}

int ring(const nx_stream *st, int i) {
  return (st->first + i) % st->ring_n;
}

// An empty window's ring takes as many slots as the window holds chunks; buffers of the
// slots beyond go, so that a stream holds at most one window of reply storage.
void size_ring(nx_stream *st, int n) {
  for (int i = n; i < kMaxChunks; i++) {
    nbuf_free(&st->calls[i].req);
    nbuf_free(&st->calls[i].rep);
  }
  st->ring_n = n;
  st->first = 0;
}

chunk &nth(nx_stream *st, int i) {
  return st->ch[ring(st, i)];
}

uint64_t window_base(nx_stream *st) {
  return nth(st, 0).at;
}

uint64_t window_end(nx_stream *st) {
  chunk &c = nth(st, st->count - 1);
  return c.at + c.want;
}

int lane_of(const nx_ra *ra, const nx_stream *st) {
  return static_cast<int>(st - ra->st) + 1;
}

bool in_flight(nx_stream *st) {
  for (int i = 0; i < st->count; i++)
    if (nth(st, i).state == C_FLIGHT) return true;
  return false;
}

// Gives the window up. Replies still due are not waited for: the lane's connection is
// closed, so none of them can be read later as if it answered a new call.
void drop_window(nx_sess *s, nx_ra *ra, nx_stream *st) {
  if (st->count && in_flight(st) && s->tx && s->tx->drop_lane)
    s->tx->drop_lane(s->tx, lane_of(ra, st));
  nx_log_unanswered(st->calls, kMaxChunks, "given up with its window");
  for (nx_call &c : st->calls)
    c.answered = 1;
  st->first = st->count = 0;
  st->ahead = 0;
}

void free_stream(nx_sess *s, nx_ra *ra, nx_stream *st) {
  drop_window(s, ra, st);
  for (nx_call &c : st->calls) {
    nbuf_free(&c.req);
    nbuf_free(&c.rep);
  }
  st->used = false;
}

// Room for a whole reply allocated at its size, not rounded up to a power of two: a
// window's memory is then its bytes, not up to twice as many.
bool reserve_exact(nbuf *b, size_t need) {
  if (b->cap >= need) return true;
  auto *p = static_cast<unsigned char *>(realloc(b->p, need));
  if (!p) return false;
  b->p = p;
  b->cap = need;
  b->oom = 0;
  return true;
}

bool same_fh(const nx_fh &a, const nx_fh &b) {
  return a.n == b.n && memcmp(a.d, b.d, a.n) == 0;
}

nx_stream *find_stream(nx_ra *ra, const nx_fh *fh) {
  for (nx_stream &st : ra->st)
    if (st.used && same_fh(st.fh, *fh)) return &st;
  return nullptr;
}

// A free stream, else the least recently used one given up.
nx_stream *take_stream(nx_sess *s, nx_ra *ra, const nx_fh *fh) {
  nx_stream *pick = nullptr;
  for (nx_stream &st : ra->st)
    if (!st.used) {
      pick = &st;
      break;
    }
  if (!pick) {
    pick = &ra->st[0];
    for (nx_stream &st : ra->st)
      if (st.last_use < pick->last_use) pick = &st;
    free_stream(s, ra, pick);
  }
  pick->used = true;
  pick->fh = *fh;
  pick->next = pick->prev_off = kNothingRead;
  pick->ahead = 0;
  pick->first = pick->count = 0;
  pick->ring_n = kMaxChunks;
  for (nx_call &c : pick->calls)
    c.answered = 1;
  return pick;
}

// Chunks that lie wholly before `low` leave the window; their buffers stay for reuse.
void release_behind(nx_stream *st, uint64_t low) {
  while (st->count) {
    chunk &c = nth(st, 0);
    if (c.state == C_FLIGHT || c.at + c.want > low) break;
    st->calls[st->first].answered = 1;
    st->first = (st->first + 1) % st->ring_n;
    st->count--;
  }
}

// Fills the slot's call with a READ of its chunk under a fresh XID, its reply storage
// allocated at its size.
[[nodiscard]] int build_chunk_call(nx_sess *s, nx_stream *st, int slot, nbuf *args) {
  chunk &c = st->ch[slot];
  nx_call &call = st->calls[slot];
  args->n = 0;
  xenc e{args};
  enc_read(&e, &st->fh, c.at, c.want);
  if (args->oom) return nx_fail(s, NX_ENOMEM, "out of memory");
  int rc = build_call(s, &call.req, PROG_NFS, NFS3_READ, args, &c.xid, &call.max_reply);
  if (rc != NX_OK) return rc;
  if (!reserve_exact(&call.rep, call.max_reply + 1)) return nx_fail(s, NX_ENOMEM, "out of memory");
  call.answered = 0;
  return NX_OK;
}

// Adds READs from the window's end (or from `from` when it is empty) until the window
// reaches `target`, the file's end or its chunk limit, and sends them together. Where
// the limit is reached, chunks wholly below `floor` make room. The first READ
// of an empty window asks for no more than the caller's own range, so the read that
// starts a window waits no longer than it would without one.
[[nodiscard]] int top_up(nx_sess *s, nx_ra *ra, nx_stream *st, const geometry &g, uint64_t size,
                         uint64_t from, uint64_t asked_end, uint64_t target, uint64_t floor) {
  const int limit = std::min(g.max_chunks, st->ring_n);
  if (st->count == limit) release_behind(st, floor);
  const int before = st->count;
  uint64_t at = st->count ? window_end(st) : from;
  if (target > size) target = size;
  nbuf_guard args;
  while (st->count < limit && at < target) {
    uint64_t w = size - at < g.chunk ? size - at : g.chunk;
    if (st->count == 0 && asked_end > at && asked_end - at < w) w = asked_end - at;
    const int slot = ring(st, st->count);
    st->ch[slot] = chunk{at, static_cast<uint32_t>(w), 0, C_FLIGHT, nullptr, 0, 0};
    int rc = build_chunk_call(s, st, slot, &args.b);
    if (rc != NX_OK) return rc;
    if (at + w > asked_end)
      s->ra_prefetched += static_cast<int64_t>(at + w - std::max(at, asked_end));
    st->count++;
    at += w;
  }
  // The new calls occupy one run of ring slots, or two where the ring wraps.
  const int lane = lane_of(ra, st);
  for (int i = before; i < st->count;) {
    const int slot = ring(st, i);
    const int run = std::min(st->count - i, st->ring_n - slot);
    int rc = send_calls(s, lane, g.deadline, &st->calls[slot], run);
    if (rc != NX_OK) return rc;
    i += run;
  }
  return NX_OK;
}

// Waits until the chunk's reply is in and decodes it; a busy server's NFS3ERR_JUKEBOX is
// waited out with the session's back-off and the chunk asked for again on the lane. A
// negative code when the lane failed (*out_of_time: at the deadline or by the host's
// cancel flag); a chunk whose reply is not usable data is marked C_BAD.
[[nodiscard]] int await_chunk(nx_sess *s, nx_ra *ra, nx_stream *st, int slot, int64_t deadline,
                              bool *out_of_time) {
  chunk &c = st->ch[slot];
  const int lane = lane_of(ra, st);
  for (;;) {
    while (!st->calls[slot].answered) {
      int r = collect_reply(s, lane, deadline, st->calls, kMaxChunks);
      if (r < 0) {
        *out_of_time = nx_now_ms() >= deadline || nx_cancelled();
        return r;
      }
    }
    if (c.state != C_FLIGHT) return NX_OK;
    int eof = 0;
    uint32_t status = NFS3_OK;
    int64_t got = dec_read_view(s, &st->calls[slot].rep, c.xid, c.want, &c.data, &eof, &status);
    if (got < 0 && status == NFS3ERR_JUKEBOX && busy_retry(s, &c.busy)) {
      nbuf_guard args;
      int rc = build_chunk_call(s, st, slot, &args.b);
      if (rc == NX_OK) rc = send_calls(s, lane, deadline, &st->calls[slot], 1);
      if (rc == NX_OK) continue;
    }
    c.state = got < 0 ? C_BAD : C_READY;
    c.got = got < 0 ? 0 : static_cast<uint32_t>(got);
    return NX_OK;
  }
}

// The ring index of the chunk holding byte `pos`, or -1.
int chunk_at(nx_stream *st, uint64_t pos) {
  for (int i = 0; i < st->count; i++) {
    chunk &c = nth(st, i);
    if (pos >= c.at && pos < c.at + c.want) return i;
  }
  return -1;
}

// The ordinary read of [off, end) for a file whose window is given up or bypassed;
// afterwards the stream remembers where it stopped, or is forgotten when a stale handle
// was replaced, so nothing fetched under the old handle is served again.
int64_t read_plain(nx_sess *s, nx_ra *ra, nx_stream *st, uint64_t size, uint64_t off, void *buf,
                   uint64_t end, const char *path, nx_fh *update, int64_t deadline) {
  const nx_fh fh = st->fh;
  int64_t r = read_batches(s, &fh, size, off, buf, static_cast<uint32_t>(end - off), path, update,
                           deadline);
  if (update && !same_fh(*update, fh)) {
    free_stream(s, ra, st);
    return r;
  }
  if (r < 0) {
    drop_window(s, ra, st);
    st->next = kNothingRead;
  }
  return r;
}

enum serve_end { SERVED, NEED_PLAIN, FAILED };

// Copies what the window holds of [pos, end) into dst (dst standing for byte `base`),
// waiting for chunks still in flight. Stops at the first byte the window cannot give.
serve_end serve(nx_sess *s, nx_ra *ra, nx_stream *st, const geometry &g, uint64_t size,
                uint64_t base, unsigned char *dst, uint64_t *pos, uint64_t end, uint64_t keep,
                int *code) {
  while (*pos < end) {
    int i = chunk_at(st, *pos);
    if (i < 0) return NEED_PLAIN;
    const int slot = ring(st, i);
    bool out_of_time = false;
    int rc = await_chunk(s, ra, st, slot, g.deadline, &out_of_time);
    if (rc < 0) {
      *code = rc;
      return out_of_time ? FAILED : NEED_PLAIN;
    }
    chunk &c = st->ch[slot];
    if (c.state != C_READY || *pos >= c.at + c.got) return NEED_PLAIN;
    const uint64_t stop = end < c.at + c.got ? end : c.at + c.got;
    memcpy(dst + (*pos - base), c.data + (*pos - c.at), static_cast<size_t>(stop - *pos));
    *pos = stop;
    if (c.got < c.want) return *pos < end ? NEED_PLAIN : SERVED;
    if (*pos == c.at + c.want) {
      // A whole chunk consumed: the window grows, as the page cache's does on hits.
      st->ahead = std::min(st->ahead * 2, g.window);
      // What the previous and this read started at is kept while the window can afford
      // it; a read larger than that streams through, giving up what it has copied.
      const uint64_t floor = end - keep <= g.window ? keep : *pos;
      if (top_up(s, ra, st, g, size, *pos, end, *pos + st->ahead, floor) != NX_OK)
        return NEED_PLAIN;
    }
  }
  return SERVED;
}

} // namespace

bool nx_ra_usable(const nx_sess *s) {
  return s->opt.readahead > 0 && s->tx && s->tx->send_calls && s->tx->collect;
}

int64_t nx_ra_read(nx_sess *s, const nx_fh *fh, uint64_t size, uint64_t off, void *buf,
                   uint32_t count, const char *path, nx_fh *update, int64_t deadline) {
  if (!s->ra) s->ra = static_cast<nx_ra *>(calloc(1, sizeof(nx_ra)));
  if (!s->ra) return read_batches(s, fh, size, off, buf, count, path, update, deadline);
  nx_ra *ra = s->ra;
  uint64_t end = off + count;
  if (end < off || end > size) end = size;
  nx_stream *st = find_stream(ra, fh);
  if (!st) st = take_stream(s, ra, fh);
  st->last_use = ++ra->tick;

  const bool hit = st->count && off >= window_base(st) && off < window_end(st);
  const bool sequential = off == st->next;
  if (!hit && !sequential) {
    drop_window(s, ra, st);
    int64_t r = read_plain(s, ra, st, size, off, buf, end, path, update, deadline);
    if (r >= 0 && st->used) {
      st->prev_off = off;
      st->next = off + static_cast<uint64_t>(r);
    }
    return r;
  }

  const geometry g = geometry_of(s, deadline);
  const int64_t fails = s->nfails; // a failure met in the window is a fault given up
  if (hit) s->ra_hits++;
  if (!st->ahead) st->ahead = std::min<uint64_t>(2 * static_cast<uint64_t>(g.chunk), g.window);
  const uint64_t keep = std::min(st->prev_off, off);
  release_behind(st, keep);
  if (!st->count) size_ring(st, g.max_chunks);
  uint64_t pos = off;
  int code = NX_OK;
  serve_end how = NEED_PLAIN;
  const uint64_t floor = end - keep <= g.window ? keep : off;
  if (top_up(s, ra, st, g, size, off, end, std::max(end, off + st->ahead), floor) == NX_OK)
    how = serve(s, ra, st, g, size, off, static_cast<unsigned char *>(buf), &pos, end, keep, &code);
  if (how == FAILED) {
    nx_log_window_lost(s, lane_of(ra, st));
    drop_window(s, ra, st);
    st->next = kNothingRead;
    return code;
  }
  if (how == NEED_PLAIN) {
    // The window could not give all of it (a short or failed reply, a lost lane, a read
    // larger than the window): the rest goes the ordinary way, and the window starts over.
    if (s->nfails != fails) nx_log_window_lost(s, lane_of(ra, st));
    drop_window(s, ra, st);
    int64_t r = read_plain(s, ra, st, size, pos, static_cast<unsigned char *>(buf) + (pos - off),
                           end, path, update, deadline);
    if (r < 0) return r;
    pos += static_cast<uint64_t>(r);
    if (!st->used) return static_cast<int64_t>(pos - off);
  }
  st->prev_off = off;
  st->next = pos;
  if (st->count && top_up(s, ra, st, g, size, pos, pos, pos + st->ahead, floor) != NX_OK)
    drop_window(s, ra, st);
  return static_cast<int64_t>(pos - off);
}

void nx_ra_forget(nx_sess *s, const nx_fh *fh) {
  if (!s->ra) return;
  if (nx_stream *st = find_stream(s->ra, fh)) free_stream(s, s->ra, st);
}

void nx_ra_free(nx_sess *s) {
  if (!s->ra) return;
  for (nx_stream &st : s->ra->st)
    if (st.used) free_stream(s, s->ra, &st);
  free(s->ra);
  s->ra = nullptr;
}
