// Read-ahead: for each file read sequentially, READs kept outstanding on a lane of its
// own beyond what the caller asked, so that later reads are served from replies that
// have already arrived. Up to four files stream at once (the least recently used gives
// its window up); whatever the window cannot serve goes the ordinary way. What is kept
// in flight follows the link (throughput and round trip estimated from the replies, and a
// probe of how much more in flight still pays), not the window's size, so that a seek
// abandons little; ranges the host advises are fetched beside the window and kept until
// they are read. A read of whole READs at a READ boundary receives them in its buffer.
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>

#include "client/client.h"

namespace {

constexpr int kStreams = NX_LANES;
constexpr int kMaxChunks = 32;   // ring slots of the sequential window
constexpr int kAdviseSlots = 16; // READs of the advised ranges, after the ring's slots
constexpr int kSlots = kMaxChunks + kAdviseSlots;
constexpr int kAdvised = 4; // advised ranges per file
constexpr uint32_t kYoungChunk = 65536;
constexpr uint64_t kNothingRead = UINT64_MAX;
constexpr int kRateSamples = 6;
constexpr int kRttSamples = 4;
// A wait shorter than this found its reply already there: when it arrived is unknown.
constexpr int64_t kWaitedUs = 20;
// A throughput sample covers at least this long a run of replies.
constexpr int64_t kRateSpanUs = 1000;
// The in-flight bound in bandwidth-delay products: at least twice, raised by the probe
// while the throughput rises with it (a server that works through READs in turn answers
// each later the more are outstanding, so twice the idle product does not keep it busy).
constexpr double kGainFloor = 2.0;
constexpr double kGainMost = 64.0;
constexpr double kFirstStep = 1.25; // a trial after a hold; 1.5 after a raise that paid
constexpr double kNextStep = 1.5;
constexpr double kRise = 1.05;       // a raise is kept where the throughput rose this much
constexpr double kKeepLower = 0.95;  // a lower bound is kept where the throughput held this
constexpr int kHoldFirst = 4;        // bound-held runs at a level before the next trial
constexpr int kHoldMost = 32;        // the hold doubles after each trial that did not pay
constexpr int kTrialSamples = 6;     // bound-held runs a trial is judged on
constexpr double kRunFloor = 0.6;    // of the throughput estimate: a run below says nothing
constexpr double kReaderWaits = 0.6; // share of a run the reader waits for it to count
constexpr int kTrialMost = 16;       // runs a trial waits for them
constexpr int kRunsKept = 3;         // runs between seeks that predict the next one
constexpr double kRunsAlike = 1.25;  // longest over shortest of runs that predict one

// C_HANDED: the data went straight into the buffer of the read it was received for and
// the window no longer holds it.
enum chunk_state { C_FLIGHT, C_READY, C_BAD, C_HANDED };

// One READ of the window or of an advised range: [at, at + want), and once its reply is
// decoded, the data it brought (pointing into the call's reply buffer, or for a chunk
// received straight into the caller's buffer, `sunk` and no pointer).
struct chunk {
  uint64_t at;
  uint32_t want;
  uint32_t xid;
  int state;
  const unsigned char *data;
  uint32_t got;
  int busy;        // busy answers (NFS3ERR_JUKEBOX, NFS4ERR_DELAY) waited out so far
  bool landed;     // its reply has been received (counted out of the bytes in flight)
  bool sunk;       // its data was received into the caller's buffer
  int64_t sent_us; // when it was sent
  uint64_t before; // bytes the session had in flight ahead of it then
};

// A READ about to be sent for [at, at + want).
chunk fresh_chunk(uint64_t at, uint32_t want) {
  chunk c{};
  c.at = at;
  c.want = want;
  c.state = C_FLIGHT;
  c.landed = true; // until note_sent counts it in flight
  return c;
}

// A range the host asked for ahead of time: READs in slots first .. first + n - 1.
struct advised {
  bool used;
  uint64_t at, end;
  int first, n;
  int64_t age;
};

int64_t now_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

} // namespace

// One file's window: chunks in offset order in ring slots first .. first + count - 1,
// each beside the call that fetches it, then the slots of advised ranges. A slot not in
// use has its call marked answered, so that no reply is matched to it.
struct nx_stream {
  bool used;
  nx_fh fh;
  uint64_t next;     // one past the last byte the previous read returned
  uint64_t prev_off; // where the previous read started
  uint64_t ahead;    // bytes to keep fetched or in flight past `next`; 0: no window yet
  uint32_t grain;    // bytes of the window's next READ beyond what is asked: grows with it
  uint64_t flight;   // bytes of this file's READs sent and not yet received
  int ring_n;        // ring slots in use: the window's chunk limit when it started
  int first, count;
  int64_t last_use;
  int64_t hits, misses, wait_us;
  uint64_t run_start;       // where the reads since the last seek began
  uint64_t runs[kRunsKept]; // lengths of the last runs a seek ended, newest first
  int runs_n;
  advised adv[kAdvised];
  int64_t adv_tick;
  chunk ch[kSlots];
  nx_call calls[kSlots];
};

// The probe of the in-flight bound: a trial moves the gain (up, or back down towards the
// floor) and compares the throughput of the runs in which READs were held back by the
// bound (their bytes over their time: single runs are too uneven) at the new gain with
// that at the old one; it keeps a raise that paid and a lowering that cost nothing, and
// otherwise goes back and holds for longer.
struct gain_probe {
  double gain;      // 0 until the first run: kGainFloor
  double from;      // the gain before the trial
  double base;      // the held runs' throughput at `from`
  double bytes, us; // of the held runs at `gain`
  double step;      // of the next raise
  int n;            // held runs at `gain`
  int runs;         // every run since the trial began
  int hold;         // held runs at a level before the next trial
  bool trial, up, next_up;
};

// The link's estimates, from the replies of every window (they share one link).
struct link_est {
  double rate[kRateSamples]; // bytes per microsecond over runs of replies
  int nrate, rate_at;
  double rtt[kRttSamples]; // microseconds, from READs sent with nothing else in flight
  int nrtt, rtt_at;
  uint64_t flight;     // bytes of the session's READs in flight
  int64_t run_start;   // the first reply of the current run of waited-for replies; -1 none
  uint64_t run_bytes;  // bytes received in the run after its first reply
  int64_t run_waited;  // microseconds reads spent waiting for replies during the run
  bool held_back;      // a READ waited for room under the in-flight bound during the run
  uint32_t held_grain; // the size of the READ held back last
  gain_probe probe;
};

struct nx_ra {
  nx_stream st[kStreams];
  int64_t tick;
  link_est link;
};

namespace {

double rate_est(const link_est &l) {
  double m = 0;
  for (int i = 0; i < l.nrate; i++)
    m = std::max(m, l.rate[i]);
  return m;
}

double rtt_est(const link_est &l) {
  if (!l.nrtt) return 0;
  double m = l.rtt[0];
  for (int i = 1; i < l.nrtt; i++)
    m = std::min(m, l.rtt[i]);
  return m;
}

// Bytes in flight that keep the link busy: the bandwidth-delay product; 0 until both
// estimates have samples.
uint64_t bdp_of(const link_est &l) {
  const double bw = rate_est(l), rtt = rtt_est(l);
  if (bw <= 0 || rtt <= 0) return 0;
  return static_cast<uint64_t>(bw * rtt);
}

void push_rate(link_est &l, double v) {
  l.rate[l.rate_at] = v;
  l.rate_at = (l.rate_at + 1) % kRateSamples;
  l.nrate = std::min(l.nrate + 1, kRateSamples);
}

void push_rtt(link_est &l, double v) {
  l.rtt[l.rtt_at] = v;
  l.rtt_at = (l.rtt_at + 1) % kRttSamples;
  l.nrtt = std::min(l.nrtt + 1, kRttSamples);
}

// The window's shape, and the deadline of the read call it serves now: every wait for a
// reply, every call sent again and the ordinary read after a window gives up share it.
struct geometry {
  uint32_t rs;     // the session's READ size, at most the window
  uint32_t mature; // the smallest READ of a grown window: its slots hold the window
  int max_chunks;  // READs a window holds
  uint64_t window; // bytes
  int64_t deadline;
};

geometry geometry_of(const nx_sess *s, int64_t deadline) {
  const auto window = static_cast<uint64_t>(s->opt.readahead);
  uint32_t rs = nx_rsize(s);
  if (rs > window) rs = static_cast<uint32_t>(window);
  const uint64_t n = std::clamp<uint64_t>(window / rs, 1, kMaxChunks);
  const auto mature = static_cast<uint32_t>(
      std::clamp<uint64_t>(window / kMaxChunks, std::min<uint64_t>(kYoungChunk, rs), rs));
  return {rs, mature,
          static_cast<int>(std::max<uint64_t>(n, std::min<uint64_t>(kMaxChunks, window / mature))),
          window, deadline};
}

// The largest READ the window grows to: the READ size, or where the link is known, the
// largest power of two within its bandwidth-delay product (but not below `mature`).
uint32_t chunk_cap(const link_est &l, const geometry &g) {
  const uint64_t bdp = bdp_of(l);
  if (!bdp) return g.rs;
  uint64_t c = g.mature;
  while (2 * c <= bdp && c < g.rs)
    c *= 2;
  return static_cast<uint32_t>(std::min<uint64_t>(c, g.rs));
}

double gain_of(const link_est &l) {
  return l.probe.gain > 0 ? l.probe.gain : kGainFloor;
}

// What one file keeps in flight: the probed multiple (at least twice) of the
// bandwidth-delay product, at least two READs.
uint64_t flight_limit(const link_est &l, const nx_stream *st) {
  const auto bound = static_cast<uint64_t>(gain_of(l) * static_cast<double>(bdp_of(l)));
  return std::max<uint64_t>(2 * static_cast<uint64_t>(st->grain), bound);
}

double held_rate(const gain_probe &p) {
  return p.us > 0 ? p.bytes / p.us : 0;
}

void start_level(gain_probe &p) {
  p.bytes = p.us = 0;
  p.n = p.runs = 0;
}

// A trial moves the gain by its step, and by at least one READ of the window the bound
// held back (`grain`, in products): a smaller move may not change what is sent.
void start_trial(gain_probe &p, bool up, double grain) {
  p.from = p.gain;
  p.base = held_rate(p);
  p.up = up;
  p.gain = up ? std::min(kGainMost, std::max(p.gain * p.step, p.gain + grain))
              : std::max(kGainFloor, std::min(p.gain / kNextStep, p.gain - grain));
  start_level(p);
  p.trial = true;
}

// Ends a trial. One kept leaves the gain where the trial put it; one that did not pay
// goes back to the gain before it, holds there twice as long and tries the other way next.
void end_trial(gain_probe &p, bool kept) {
  p.trial = false;
  if (kept) {
    p.hold = kHoldFirst;
    return;
  }
  p.gain = p.from;
  start_level(p);
  p.hold = std::min(2 * p.hold, kHoldMost);
  p.step = kFirstStep;
  p.next_up = !p.up;
}

// One run of `bytes` received in `us` for the probe, in which reads spent the share
// `waiting` of the time waiting for replies. Only runs in which the bound held a READ
// back and the reader mostly waited say what the bound is worth (where the reader is
// busy, more in flight only hides its own stalls), and only while one file streams (the
// replies of several interleave on the link). Left out as well: the first run after a
// change of the gain, which is partly the old gain's, and a run far below the link's
// estimate (a seek or a stall inside it). The first trial waits for twice the usual hold:
// the runs of a young window say little.
void probe_run(link_est &l, double bytes, double us, double waiting, int streaming) {
  gain_probe &p = l.probe;
  const uint64_t bdp = bdp_of(l);
  const double grain =
      bdp ? 1.01 * static_cast<double>(l.held_grain) / static_cast<double>(bdp) : 0;
  if (p.gain <= 0) {
    p = gain_probe{};
    p.gain = kGainFloor;
    p.step = kFirstStep;
    p.hold = 2 * kHoldFirst;
    p.next_up = true;
  }
  p.runs++;
  const bool usable = bytes / us >= kRunFloor * rate_est(l);
  if (l.held_back && usable && waiting >= kReaderWaits && streaming == 1 &&
      !(p.trial && p.runs == 1)) {
    p.bytes += bytes;
    p.us += us;
    p.n++;
  }
  if (!p.trial) {
    if (p.n < p.hold) return;
    const bool up = p.next_up || p.gain <= kGainFloor;
    // A READ larger than the product: the bound cannot be probed finer than a READ, and
    // one more is more than the link uses.
    if ((up && p.gain >= kGainMost) || grain > 1.0) return;
    start_trial(p, up, grain);
    return;
  }
  if (p.n < kTrialSamples) {
    if (p.runs >= kTrialMost) end_trial(p, false);
    return;
  }
  const double now = held_rate(p);
  if (p.up && now >= kRise * p.base) {
    // The raise paid: the next one goes further at once.
    p.step = kNextStep;
    end_trial(p, true);
    if (p.gain < kGainMost) start_trial(p, true, grain);
  } else if (!p.up && now >= kKeepLower * p.base) {
    end_trial(p, true);
    if (p.gain > kGainFloor) start_trial(p, false, grain);
  } else {
    end_trial(p, false);
  }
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

// Bytes the window holds, fetched or in flight.
uint64_t ring_bytes(nx_stream *st) {
  uint64_t n = 0;
  for (int i = 0; i < st->count; i++)
    n += nth(st, i).want;
  return n;
}

uint64_t advised_bytes(const nx_stream *st) {
  uint64_t n = 0;
  for (const advised &a : st->adv)
    if (a.used) n += a.end - a.at;
  return n;
}

// Counts a READ as sent.
void note_sent(nx_ra *ra, nx_stream *st, chunk &c) {
  c.landed = false;
  c.sent_us = now_us();
  c.before = ra->link.flight;
  ra->link.flight += c.want;
  st->flight += c.want;
}

// Takes a READ out of the bytes in flight without a sample (given up, or sent again).
void note_gone(nx_ra *ra, nx_stream *st, chunk &c) {
  if (c.landed) return;
  c.landed = true;
  ra->link.flight -= std::min<uint64_t>(ra->link.flight, c.want);
  st->flight -= std::min<uint64_t>(st->flight, c.want);
  if (!ra->link.flight) ra->link.run_start = -1;
}

// A reply received. A READ sent while nothing of the session was in flight gives the
// round trip: its time less its own bytes' link time at the estimated throughput, but
// at most a quarter of it off: on a link without a cap the throughput estimate is what
// the bytes in flight allowed, not the link's speed, and taking its time off in full
// would make the round trip, and the bytes in flight after it, ever smaller. Behind other READs the
// round trip cannot be told from the queue, or on an uncapped link from replies coming side by
// side. The throughput is the bytes received over a run of at least a round trip (and 1 ms) while
// READs stayed in flight; the run starts at a reply that was waited for, whose arrival
// time is then known, and replies found already there count in it (they came within
// the run), so a reader slower than the link does not break every run.
void note_landed(nx_ra *ra, nx_stream *st, chunk &c, int64_t waited_us) {
  if (c.landed) return;
  link_est &l = ra->link;
  const int64_t t = now_us();
  const double bw = rate_est(l);
  if (c.before == 0 && waited_us >= kWaitedUs) {
    const auto raw = static_cast<double>(t - c.sent_us);
    const double own = bw > 0 ? static_cast<double>(c.want) / bw : 0;
    push_rtt(l, std::max({raw - own, 0.75 * raw, 1.0}));
  }
  if (l.run_start < 0) {
    if (waited_us >= kWaitedUs) {
      l.run_start = t;
      l.run_bytes = 0;
      l.run_waited = 0;
      l.held_back = false;
    }
  } else {
    l.run_bytes += c.want;
    l.run_waited += waited_us;
    if (t - l.run_start >= std::max<int64_t>(kRateSpanUs, static_cast<int64_t>(rtt_est(l)))) {
      const auto bytes = static_cast<double>(l.run_bytes);
      const auto us = static_cast<double>(t - l.run_start);
      push_rate(l, bytes / us);
      int streaming = 0;
      for (const nx_stream &o : ra->st)
        streaming += o.used && o.flight > 0;
      probe_run(l, bytes, us, static_cast<double>(l.run_waited) / us, streaming);
      l.run_waited = 0;
      l.held_back = false;
      l.run_start = t;
      l.run_bytes = 0;
    }
  }
  note_gone(ra, st, c);
}

// Whether READs of the window (not of advised ranges) are still due.
bool in_flight(nx_stream *st) {
  for (int i = 0; i < st->count; i++)
    if (!nth(st, i).landed) return true;
  return false;
}

void forget_advised(nx_ra *ra, nx_stream *st, advised &a) {
  nx_log_unanswered(&st->calls[a.first], a.n, "given up with its advised range");
  for (int i = a.first; i < a.first + a.n; i++) {
    note_gone(ra, st, st->ch[i]);
    st->calls[i].answered = 1;
  }
  a.used = false;
}

[[nodiscard]] int build_chunk_call(nx_sess *s, nx_stream *st, int slot, nbuf *args);

// Advised READs still due when the lane is closed go again on its next connection.
void resend_advised(nx_sess *s, nx_ra *ra, nx_stream *st, int64_t deadline) {
  for (advised &a : st->adv) {
    if (!a.used) continue;
    for (int i = a.first; i < a.first + a.n; i++) {
      chunk &c = st->ch[i];
      if (c.state != C_FLIGHT || st->calls[i].answered) continue;
      nbuf_guard args;
      if (build_chunk_call(s, st, i, &args.b) != NX_OK ||
          send_calls(s, lane_of(ra, st), deadline, &st->calls[i], 1) != NX_OK) {
        forget_advised(ra, st, a);
        break;
      }
      note_sent(ra, st, c);
    }
  }
}

// Gives the window up. Replies still due are not waited for: the lane's connection is
// closed, so none of them can be read later as if it answered a new call. Advised
// ranges stay: what of them was in flight is asked again.
void drop_window(nx_sess *s, nx_ra *ra, nx_stream *st, int64_t deadline = 0) {
  const bool closed = st->count && in_flight(st) && s->tx && s->tx->drop_lane;
  if (closed) s->tx->drop_lane(s->tx, lane_of(ra, st));
  for (int i = 0; i < st->count; i++)
    note_gone(ra, st, nth(st, i));
  nx_log_unanswered(st->calls, kMaxChunks, "given up with its window");
  for (int i = 0; i < kMaxChunks; i++)
    st->calls[i].answered = 1;
  st->first = st->count = 0;
  st->ahead = 0;
  if (!closed) return;
  bool due = false;
  for (advised &a : st->adv)
    for (int i = a.first; a.used && i < a.first + a.n; i++) {
      if (st->ch[i].state == C_FLIGHT && !st->calls[i].answered) {
        note_gone(ra, st, st->ch[i]);
        due = true;
      }
    }
  if (due) resend_advised(s, ra, st, deadline ? deadline : nx_now_ms() + s->timeout_ms);
}

void free_stream(nx_sess *s, nx_ra *ra, nx_stream *st) {
  nx_log_unanswered(st->calls, kSlots, "given up with its window");
  bool due = false;
  for (int i = 0; i < kSlots; i++) {
    due |= !st->calls[i].answered;
    st->calls[i].answered = 1;
    note_gone(ra, st, st->ch[i]);
    nbuf_free(&st->calls[i].req);
    nbuf_free(&st->calls[i].rep);
  }
  if (due && s->tx && s->tx->drop_lane) s->tx->drop_lane(s->tx, lane_of(ra, st));
  for (advised &a : st->adv)
    a.used = false;
  st->first = st->count = 0;
  st->ahead = 0;
  st->used = false;
}

// Room for a whole reply allocated at its size, not rounded up to a power of two: a
// window's memory is then its bytes, not up to twice as many. A buffer much larger than
// the reply (a READ of a grown window before) shrinks to it.
bool reserve_exact(nbuf *b, size_t need) {
  if (b->cap >= need && b->cap <= 2 * need + 65536) return true;
  auto *p = static_cast<unsigned char *>(realloc(b->p, need));
  if (!p) return false;
  b->p = p;
  b->cap = need;
  b->n = std::min(b->n, need);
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
  pick->flight = 0;
  pick->first = pick->count = 0;
  pick->ring_n = kMaxChunks;
  pick->hits = pick->misses = pick->wait_us = 0;
  pick->run_start = kNothingRead;
  pick->runs_n = 0;
  for (advised &a : pick->adv)
    a = advised{};
  for (int i = 0; i < kSlots; i++) {
    pick->calls[i].answered = 1;
    pick->ch[i] = chunk{};
    pick->ch[i].landed = true;
  }
  return pick;
}

// Chunks that lie wholly before `low` leave the window; their buffers stay for reuse.
// The number that left.
int release_behind(nx_stream *st, uint64_t low) {
  int n = 0;
  while (st->count) {
    chunk &c = nth(st, 0);
    if (c.state == C_FLIGHT || c.at + c.want > low) break;
    st->calls[st->first].answered = 1;
    st->first = (st->first + 1) % st->ring_n;
    st->count--;
    n++;
  }
  return n;
}

// Fills the slot's call with a READ of its chunk under a fresh XID, its reply storage
// allocated at its size.
int build_chunk_call(nx_sess *s, nx_stream *st, int slot, nbuf *args) {
  chunk &c = st->ch[slot];
  nx_call &call = st->calls[slot];
  int rc = nx_read_proto_of(s)->build(s, &st->fh, c.at, c.want, args, &call, &c.xid);
  if (rc != NX_OK) return rc;
  if (!reserve_exact(&call.rep, call.max_reply + 1)) return nx_fail(s, NX_ENOMEM, "out of memory");
  call.answered = 0;
  // A slot's call is aimed at a caller's buffer only by aim_sinks, for the read it serves.
  call.sink = nullptr;
  call.sunk = 0;
  return NX_OK;
}

// The oldest advised range gives its memory up to the window; false when there is none.
bool evict_oldest_advised(nx_ra *ra, nx_stream *st) {
  advised *old = nullptr;
  for (advised &a : st->adv)
    if (a.used && (!old || a.age < old->age)) old = &a;
  if (!old) return false;
  forget_advised(ra, st, *old);
  return true;
}

// A seek to `off` ends the run of reads before it; a run a failure cut short says nothing.
void note_seek(nx_stream *st, uint64_t off) {
  if (st->next == kNothingRead || st->run_start == kNothingRead || st->next <= st->run_start) {
    st->runs_n = 0;
  } else {
    memmove(st->runs + 1, st->runs, sizeof st->runs[0] * (kRunsKept - 1));
    st->runs[0] = st->next - st->run_start;
    st->runs_n = std::min(st->runs_n + 1, kRunsKept);
  }
  st->run_start = off;
}

// How far the window fetches while the reader, at `pos`, is in a run like the last ones:
// a viewer who scrubs reads about as far after every seek, and what the window fetched
// past that would be abandoned at the next seek, on a link whose queue then delivers it
// ahead of the seek's first byte. No limit once the runs differ or a read starts past
// the predicted end (the viewer plays on): that read waits for its own READs, and the
// window then grows again as usual.
uint64_t run_end(const nx_stream *st, uint64_t pos) {
  if (st->runs_n < kRunsKept || st->run_start == kNothingRead) return UINT64_MAX;
  uint64_t lo = st->runs[0], hi = st->runs[0];
  for (int i = 1; i < kRunsKept; i++) {
    lo = std::min(lo, st->runs[i]);
    hi = std::max(hi, st->runs[i]);
  }
  if (static_cast<double>(hi) > kRunsAlike * static_cast<double>(lo)) return UINT64_MAX;
  const uint64_t e = st->run_start + hi;
  return pos <= e ? e : UINT64_MAX;
}

// Adds READs from the window's end (or from `from` when it is empty) until the window
// reaches `target`, the file's end or its chunk limit, and sends them together. Beyond
// what the caller asked for (up to `asked_end`, which always goes), READs are sent only
// while the file's bytes in flight stay within what the link needs, and the window's
// bytes with the advised ranges within the window's size (the advised ranges give way
// first). Where the chunk limit is reached, chunks wholly below `floor` make room. The
// first READ of an empty window asks for no more than the caller's own range, so the
// read that starts a window waits no longer than it would without one. Nothing beyond
// what was asked reaches past the end of a run like the last ones (run_end).
[[nodiscard]] int top_up(nx_sess *s, nx_ra *ra, nx_stream *st, const geometry &g, uint64_t size,
                         uint64_t from, uint64_t asked_end, uint64_t target, uint64_t floor) {
  const uint64_t stop = run_end(st, from);
  const int limit = std::min(g.max_chunks, st->ring_n);
  if (st->count == limit) release_behind(st, floor);
  int before = st->count;
  uint64_t at = st->count ? window_end(st) : from;
  if (target > size) target = size;
  const uint64_t most_in_flight = flight_limit(ra->link, st);
  uint64_t held = ring_bytes(st);
  nbuf_guard args;
  while (st->count < limit && at < target) {
    const bool asked = at < asked_end;
    uint64_t w = std::min<uint64_t>(size - at, asked ? g.rs : st->grain);
    if (asked && asked_end - at < w) w = asked_end - at;
    if (!asked && at >= stop) break;
    if (!asked && stop - at < w) w = stop - at;
    if (!asked && st->flight + w > most_in_flight) {
      // Only a grown window's READs held back tell the probe what the bound is worth: a
      // young one's throughput rises as it grows, whatever the bound.
      if (st->ahead >= g.window && st->grain >= chunk_cap(ra->link, g)) {
        ra->link.held_back = true;
        ra->link.held_grain = st->grain;
      }
      break;
    }
    if (!asked && held + w + advised_bytes(st) > g.window) {
      // Room is made by chunks below the floor first, then by the advised ranges.
      before -= release_behind(st, floor);
      held = ring_bytes(st);
      while (held + w + advised_bytes(st) > g.window)
        if (!evict_oldest_advised(ra, st)) break;
      if (held + w + advised_bytes(st) > g.window) break;
    }
    const int slot = ring(st, st->count);
    st->ch[slot] = fresh_chunk(at, static_cast<uint32_t>(w));
    int rc = build_chunk_call(s, st, slot, &args.b);
    if (rc != NX_OK) return rc;
    if (at + w > asked_end)
      nx_count(&s->ra_prefetched, static_cast<int64_t>(at + w - std::max(at, asked_end)));
    note_sent(ra, st, st->ch[slot]);
    st->count++;
    held += w;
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

// Waits until the chunk's reply is in and decodes it; a busy server (NFS3ERR_JUKEBOX, v4's
// DELAY and GRACE) is waited out with the session's back-off and the chunk asked for again
// on the lane. Any other failure (over v4 also a refused stateid or a lost lease) leaves
// the rest of the read to the ordinary read, which recovers from it. A
// negative code when the lane failed (*out_of_time: at the deadline or by the host's
// cancel flag); a chunk whose reply is not usable data is marked C_BAD. Every reply that
// arrives meanwhile is counted for the link's estimates.
[[nodiscard]] int await_chunk(nx_sess *s, nx_ra *ra, nx_stream *st, int slot, int64_t deadline,
                              bool *out_of_time) {
  chunk &c = st->ch[slot];
  const int lane = lane_of(ra, st);
  for (;;) {
    while (!st->calls[slot].answered) {
      const int64_t t0 = now_us();
      int r = collect_reply(s, lane, deadline, st->calls, kSlots);
      const int64_t waited = now_us() - t0;
      st->wait_us += waited;
      if (r < 0) {
        *out_of_time = nx_now_ms() >= deadline || nx_cancelled();
        return r;
      }
      note_landed(ra, st, st->ch[r], waited);
    }
    if (c.state != C_FLIGHT) return NX_OK;
    int eof = 0;
    uint32_t status = 0;
    const nx_call &call = st->calls[slot];
    const nx_read_proto *proto = nx_read_proto_of(s);
    c.sunk = call.sunk != 0;
    int64_t got = proto->decode(s, &call, c.xid, c.want, &c.data, &eof, &status);
    if (got < 0 && proto->busy(status) && busy_retry(s, &c.busy)) {
      nbuf_guard args;
      int rc = build_chunk_call(s, st, slot, &args.b);
      if (rc == NX_OK) rc = send_calls(s, lane, deadline, &st->calls[slot], 1);
      if (rc == NX_OK) {
        note_sent(ra, st, c);
        continue;
      }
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

// Whether the windows are still those of `ra`: an ordinary read that finds the export's
// root stale mounts it again, which gives up every window and their record with it.
bool windows_kept(const nx_sess *s, const nx_ra *ra) {
  return s->ra == ra;
}

// The ordinary read of [off, end) for a file whose window is given up or bypassed;
// afterwards the stream remembers where it stopped, or is forgotten when a stale handle
// was replaced, so nothing fetched under the old handle is served again. The caller
// checks windows_kept before it uses ra or st again.
int64_t read_plain(nx_sess *s, nx_ra *ra, nx_stream *st, uint64_t size, uint64_t off, void *buf,
                   uint64_t end, const char *path, nx_fh *update, int64_t deadline) {
  const nx_fh fh = st->fh;
  int64_t r = nx_read_proto_of(s)->plain(s, &fh, size, off, buf, static_cast<uint32_t>(end - off),
                                         path, update, deadline);
  if (!windows_kept(s, ra)) return r;
  if (update && !same_fh(*update, fh)) {
    free_stream(s, ra, st);
    return r;
  }
  if (r < 0) {
    drop_window(s, ra, st, deadline);
    st->next = kNothingRead;
  }
  return r;
}

enum serve_end { SERVED, NEED_PLAIN, FAILED };

// Aims the READs from ring index i on whose replies are still due and that lie wholly in
// [pos, end) at their place in dst (standing for byte `base`), so that the transport
// receives their data there and it is not copied again.
void aim_sinks(nx_stream *st, unsigned char *dst, uint64_t base, int i, uint64_t pos,
               uint64_t end) {
  for (; i < st->count; i++) {
    const int slot = ring(st, i);
    const chunk &c = st->ch[slot];
    if (c.at + c.want > end) return;
    nx_call &call = st->calls[slot];
    if (c.at < pos || c.landed || c.state != C_FLIGHT || call.answered || call.sink) continue;
    call.sink = dst + (c.at - base);
    call.sink_cap = c.want;
    call.sunk = 0;
  }
}

// At the end of a read: no call stays aimed at the caller's buffer, and chunks whose data
// went there are no longer held by the window (a read of them again goes the ordinary way).
void hand_over(nx_stream *st) {
  for (nx_call &call : st->calls)
    call.sink = nullptr;
  for (int i = 0; i < st->count; i++) {
    chunk &c = nth(st, i);
    if (c.sunk && c.state == C_READY) c.state = C_HANDED;
  }
}

// Ends hand_over's way on every path out of a read whose windows are still there.
class hand_over_guard {
public:
  hand_over_guard(const nx_sess *s, const nx_ra *ra, nx_stream *st) : s_(s), ra_(ra), st_(st) {}
  ~hand_over_guard() {
    if (windows_kept(s_, ra_)) hand_over(st_);
  }
  hand_over_guard(const hand_over_guard &) = delete;
  hand_over_guard &operator=(const hand_over_guard &) = delete;

private:
  const nx_sess *s_;
  const nx_ra *ra_;
  nx_stream *st_;
};

// Copies what the window holds of [pos, end) into dst (dst standing for byte `base`),
// waiting for chunks still in flight. Stops at the first byte the window cannot give.
// With `direct`, READs still due that the range covers wholly receive their data in dst.
serve_end serve(nx_sess *s, nx_ra *ra, nx_stream *st, const geometry &g, uint64_t size,
                uint64_t base, unsigned char *dst, uint64_t *pos, uint64_t end, uint64_t keep,
                bool direct, int *code) {
  while (*pos < end) {
    int i = chunk_at(st, *pos);
    if (i < 0) return NEED_PLAIN;
    const int slot = ring(st, i);
    if (direct) aim_sinks(st, dst, base, i, *pos, end);
    bool out_of_time = false;
    int rc = await_chunk(s, ra, st, slot, g.deadline, &out_of_time);
    if (rc < 0) {
      *code = rc;
      return out_of_time ? FAILED : NEED_PLAIN;
    }
    chunk &c = st->ch[slot];
    if (c.state != C_READY || *pos >= c.at + c.got) return NEED_PLAIN;
    // Replies that came in left room in flight: the link gets more before the copy.
    const uint64_t floor = end - keep <= g.window ? keep : *pos;
    if (top_up(s, ra, st, g, size, *pos, end, *pos + st->ahead, floor) != NX_OK) return NEED_PLAIN;
    const uint64_t stop = end < c.at + c.got ? end : c.at + c.got;
    if (c.sunk) {
      if (*pos != c.at) return NEED_PLAIN; // aimed at its place only from its first byte
    } else {
      memcpy(dst + (*pos - base), c.data + (*pos - c.at), static_cast<size_t>(stop - *pos));
    }
    *pos = stop;
    if (c.got < c.want) return *pos < end ? NEED_PLAIN : SERVED;
    if (*pos == c.at + c.want) {
      // A whole chunk consumed: the window and its READs grow, as the page cache's do on
      // hits; the READs up to what the link's round trip needs.
      st->ahead = std::min(st->ahead * 2, g.window);
      st->grain = std::min(st->grain * 2, chunk_cap(ra->link, g));
      // What the previous and this read started at is kept while the window can afford
      // it; a read larger than that streams through, giving up what it has copied.
      const uint64_t low = end - keep <= g.window ? keep : *pos;
      if (top_up(s, ra, st, g, size, *pos, end, *pos + st->ahead, low) != NX_OK) return NEED_PLAIN;
    }
  }
  return SERVED;
}

// The advised range holding byte `pos`, or NULL.
advised *advised_at(nx_stream *st, uint64_t pos) {
  for (advised &a : st->adv)
    if (a.used && pos >= a.at && pos < a.end) return &a;
  return nullptr;
}

// Serves [off, end) from an advised range as far as it reaches, then the ordinary way;
// the sequential window is left as it is. A range read to its end is released.
int64_t read_advised(nx_sess *s, nx_ra *ra, nx_stream *st, advised &a, uint64_t size, uint64_t off,
                     unsigned char *dst, uint64_t end, const char *path, nx_fh *update,
                     int64_t deadline) {
  const int64_t fails = s->nfails; // a failure met in the range is a fault given up
  uint64_t pos = off;
  bool whole = true;
  while (pos < end && pos < a.end && whole) {
    int slot = -1;
    for (int i = a.first; i < a.first + a.n; i++)
      if (pos >= st->ch[i].at && pos < st->ch[i].at + st->ch[i].want) slot = i;
    if (slot < 0) break;
    bool out_of_time = false;
    int rc = await_chunk(s, ra, st, slot, deadline, &out_of_time);
    if (rc < 0 && out_of_time) {
      forget_advised(ra, st, a);
      return rc;
    }
    chunk &c = st->ch[slot];
    if (rc < 0 || c.state != C_READY || pos >= c.at + c.got) break;
    const uint64_t stop = std::min(end, c.at + c.got);
    memcpy(dst + (pos - off), c.data + (pos - c.at), static_cast<size_t>(stop - pos));
    pos = stop;
    whole = c.got == c.want;
  }
  if (s->nfails != fails) nx_log_window_lost(s, lane_of(ra, st));
  if (pos >= a.end || !whole || pos < std::min(end, a.end)) forget_advised(ra, st, a);
  if (pos < end) {
    const nx_fh fh = st->fh;
    int64_t r =
        nx_read_proto_of(s)->plain(s, &fh, size, pos, dst + (pos - off),
                                   static_cast<uint32_t>(end - pos), path, update, deadline);
    if (windows_kept(s, ra) && update && !same_fh(*update, fh)) free_stream(s, ra, st);
    if (r < 0) return r;
    pos += static_cast<uint64_t>(r);
  }
  return static_cast<int64_t>(pos - off);
}

} // namespace

bool nx_ra_usable(const nx_sess *s) {
  return s->opt.readahead > 0 && s->tx && s->tx->send_calls && s->tx->collect;
}

int64_t nx_ra_read(nx_sess *s, const nx_fh *fh, uint64_t size, uint64_t off, void *buf,
                   uint32_t count, const char *path, nx_fh *update, int64_t deadline) {
  const nx_read_proto *proto = nx_read_proto_of(s);
  if (!s->ra) s->ra = static_cast<nx_ra *>(calloc(1, sizeof(nx_ra)));
  if (!s->ra) return proto->plain(s, fh, size, off, buf, count, path, update, deadline);
  nx_ra *ra = s->ra;
  uint64_t end = off + count;
  if (end < off || end > size) end = size;
  nx_stream *st = find_stream(ra, fh);
  if (!st) st = take_stream(s, ra, fh);
  st->last_use = ++ra->tick;

  const bool hit = st->count && off >= window_base(st) && off < window_end(st);
  if (!hit)
    if (advised *a = advised_at(st, off)) {
      st->hits++;
      return read_advised(s, ra, st, *a, size, off, static_cast<unsigned char *>(buf), end, path,
                          update, deadline);
    }
  const bool sequential = off == st->next;
  if (hit)
    st->hits++;
  else
    st->misses++;
  // READs that need state set up first (an open over v4) go the ordinary way, which sets
  // it up; the window starts again at the next read.
  const bool ready = proto->ready(s, fh);
  const bool seek = !hit && !sequential;
  if (!ready || seek) {
    // A seek: what the probe raised the bound to was worth it for a stream, not for a
    // viewer who seeks, whose next window would abandon that much again. The bound starts
    // from twice the product and is probed anew.
    if (seek && st->count) ra->link.probe = gain_probe{};
    if (seek) note_seek(st, off);
    drop_window(s, ra, st, deadline);
    int64_t r = read_plain(s, ra, st, size, off, buf, end, path, update, deadline);
    if (r >= 0 && windows_kept(s, ra) && st->used) {
      st->prev_off = off;
      st->next = off + static_cast<uint64_t>(r);
    }
    return r;
  }

  const geometry g = geometry_of(s, deadline);
  const int64_t fails = s->nfails; // a failure met in the window is a fault given up
  if (hit) nx_count(&s->ra_hits, 1);
  if (!st->ahead) {
    // A new window: two small READs ahead, growing as they are read.
    st->grain = std::min(kYoungChunk, g.rs);
    st->ahead = std::min<uint64_t>(2 * static_cast<uint64_t>(st->grain), g.window);
  }
  // A read of whole READs at a READ boundary receives what is still due straight into buf.
  const bool direct = off % g.rs == 0 && count >= g.rs;
  hand_over_guard handed{s, ra, st};
  const uint64_t keep = std::min(st->prev_off, off);
  release_behind(st, keep);
  if (!st->count) size_ring(st, g.max_chunks);
  uint64_t pos = off;
  int code = NX_OK;
  serve_end how = NEED_PLAIN;
  const uint64_t floor = end - keep <= g.window ? keep : off;
  if (top_up(s, ra, st, g, size, off, end, std::max(end, off + st->ahead), floor) == NX_OK)
    how = serve(s, ra, st, g, size, off, static_cast<unsigned char *>(buf), &pos, end, keep, direct,
                &code);
  if (how == FAILED) {
    nx_log_window_lost(s, lane_of(ra, st));
    drop_window(s, ra, st, deadline);
    st->next = kNothingRead;
    return code;
  }
  if (how == NEED_PLAIN) {
    // The window could not give all of it (a short or failed reply, a lost lane, a read
    // larger than the window): the rest goes the ordinary way, and the window starts over.
    if (s->nfails != fails) nx_log_window_lost(s, lane_of(ra, st));
    drop_window(s, ra, st, deadline);
    int64_t r = read_plain(s, ra, st, size, pos, static_cast<unsigned char *>(buf) + (pos - off),
                           end, path, update, deadline);
    if (r < 0) return r;
    pos += static_cast<uint64_t>(r);
    if (!windows_kept(s, ra) || !st->used) return static_cast<int64_t>(pos - off);
  }
  st->prev_off = off;
  st->next = pos;
  if (st->count && top_up(s, ra, st, g, size, pos, pos, pos + st->ahead, floor) != NX_OK)
    drop_window(s, ra, st, deadline);
  return static_cast<int64_t>(pos - off);
}

int nx_ra_advise(nx_sess *s, const nx_fh *fh, uint64_t size, uint64_t off, uint64_t len) {
  if (!nx_ra_usable(s) || len == 0 || off >= size) return NX_OK;
  // A hint is not worth a round trip of setting state up (an open over v4) before it goes.
  if (!nx_read_proto_of(s)->ready(s, fh)) return NX_OK;
  if (!s->ra) s->ra = static_cast<nx_ra *>(calloc(1, sizeof(nx_ra)));
  if (!s->ra) return NX_OK; // a hint that cannot be kept is no failure
  nx_ra *ra = s->ra;
  const geometry g = geometry_of(s, nx_now_ms() + s->timeout_ms);
  uint64_t end = std::min(size, off + std::min(len, size - off));
  nx_stream *st = find_stream(ra, fh);
  if (!st) st = take_stream(s, ra, fh);
  // What the window already holds or fetches is not asked twice.
  if (st->count) {
    const uint64_t wb = window_base(st), we = window_end(st);
    if (off >= wb && end <= we) return NX_OK;
    if (off >= wb && off < we)
      off = we;
    else if (end > wb && end <= we)
      end = wb;
  }
  for (advised &a : st->adv)
    if (a.used && off >= a.at && end <= a.end) return NX_OK;
  // Within the window's memory and its slots: the oldest ranges give way, what the
  // window holds does not.
  const uint64_t room = g.window - std::min<uint64_t>(g.window, ring_bytes(st));
  end = std::min(end, off + std::min<uint64_t>(room, static_cast<uint64_t>(kAdviseSlots) * g.rs));
  if (end <= off) return NX_OK;
  const int need = static_cast<int>((end - off + g.rs - 1) / g.rs);
  auto free_run = [&]() {
    bool taken[kAdviseSlots] = {};
    for (const advised &a : st->adv)
      for (int i = a.first; a.used && i < a.first + a.n; i++)
        taken[i - kMaxChunks] = true;
    for (int i = 0; i + need <= kAdviseSlots; i++) {
      bool ok = true;
      for (int j = i; j < i + need && ok; j++)
        ok = !taken[j];
      if (ok) return kMaxChunks + i;
    }
    return -1;
  };
  advised *spot = nullptr;
  for (advised &a : st->adv)
    if (!a.used) spot = &a;
  int first = -1;
  while ((!spot || (first = free_run()) < 0 || advised_bytes(st) + (end - off) > room) &&
         evict_oldest_advised(ra, st))
    for (advised &a : st->adv)
      if (!a.used) spot = &a;
  if (!spot || first < 0 || advised_bytes(st) + (end - off) > room) return NX_OK;
  // A hint that cannot be sent is dropped; what failed is no failure of the call.
  nbuf_guard args;
  for (int i = 0; i < need; i++) {
    const int slot = first + i;
    const uint64_t at = off + static_cast<uint64_t>(i) * g.rs;
    st->ch[slot] = fresh_chunk(at, static_cast<uint32_t>(std::min<uint64_t>(g.rs, end - at)));
    if (build_chunk_call(s, st, slot, &args.b) != NX_OK) {
      for (int j = first; j < slot; j++)
        note_gone(ra, st, st->ch[j]);
      for (int j = first; j < slot + 1; j++)
        st->calls[j].answered = 1;
      return NX_OK;
    }
    note_sent(ra, st, st->ch[slot]);
  }
  *spot = advised{true, off, end, first, need, ++st->adv_tick};
  if (send_calls(s, lane_of(ra, st), g.deadline, &st->calls[first], need) != NX_OK)
    forget_advised(ra, st, *spot);
  return NX_OK;
}

nx_ra_file_stats nx_ra_stats(const nx_sess *s, const nx_fh *fh) {
  nx_ra_file_stats o{};
  o.readahead = nx_ra_usable(s);
  if (!o.readahead || !s->ra) return o;
  const link_est &l = s->ra->link;
  o.link_mbps = rate_est(l);
  o.rtt_ms = rtt_est(l) / 1000.0;
  nx_stream *st = find_stream(s->ra, fh);
  if (!st) return o;
  for (int i = 0; i < st->count; i++) {
    chunk &c = nth(st, i);
    // Received: decoded, or in its reply buffer still (its data then taken as asked).
    const uint64_t got = c.state == C_READY ? c.got : c.landed && c.state == C_FLIGHT ? c.want : 0;
    if (st->next != kNothingRead && c.at + got > st->next)
      o.ahead += c.at + got - std::max(c.at, st->next);
  }
  o.in_flight = st->flight;
  o.window = st->ahead;
  o.hits = st->hits;
  o.misses = st->misses;
  o.wait_ms = st->wait_us / 1000;
  return o;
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
