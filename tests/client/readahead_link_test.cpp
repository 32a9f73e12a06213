// Read-ahead over a modelled link: one link shared by every connection of the session,
// with a round trip and a rate cap, whose replies take their link time in order even
// when their lane is dropped (as a bottleneck queue does). What the window keeps in
// flight as its estimates follow the link, what a seek abandons, the link estimates the
// statistics view reports, and two files read alternately sharing the link.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/read_support.h"

using namespace kvtest;

namespace {

// Sanitizer and emulated builds spend several times the CPU per byte that the ideal
// reader below does, so what they deliver on the fastest links says nothing about the
// bytes kept in flight; there the delivered-throughput check is left out and every other
// check stands.
#if defined(__SANITIZE_ADDRESS__) || defined(KV_EMULATOR)
constexpr bool kThroughputMeaningful = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kThroughputMeaningful = false;
#else
constexpr bool kThroughputMeaningful = true;
#endif
#else
constexpr bool kThroughputMeaningful = true;
#endif

constexpr uint32_t kRs = 1048576;
constexpr int kWindow = 8 << 20;
constexpr uint64_t kSize = 128ull << 20;

int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The link: a reply leaves the server half a round trip after its call was sent, waits
// for the link to be free, takes size / rate on it and arrives half a round trip later.
struct link_tx {
  nx_tx tx{};
  int64_t rtt_us = 4000;
  double bytes_per_us = 60.0; // 60 MB/s
  // Non-zero: no cap, but a server whose answer to a call comes later by the bytes
  // outstanding when it was sent over this rate (bytes per microsecond), as through the
  // uncapped relay: the more is in flight the longer each READ takes and the more the
  // server delivers, so twice its idle bandwidth-delay product does not keep it busy.
  double queue_rate = 0;
  int64_t link_free = 0;
  struct pending {
    int lane;
    bytes req;
    bytes reply;
    int64_t arrives;
    uint32_t count;
  };
  std::vector<pending> out;
  uint64_t most_in_flight[NX_LANES + 1] = {};
  uint64_t dropped_bytes = 0;
  bool measuring = false;

  link_tx() {
    tx.ctx = this;
    tx.call = &s_call;
    tx.reset = [](nx_tx *) {};
    tx.destroy = [](nx_tx *) {};
    tx.send_calls = &s_send;
    tx.collect = &s_collect;
    tx.drop_lane = &s_drop;
  }
  static link_tx *self(nx_tx *t) { return static_cast<link_tx *>(t->ctx); }
  void set(int64_t rtt, double mbps, double queued_rate = 0) {
    rtt_us = rtt;
    bytes_per_us = mbps;
    queue_rate = queued_rate;
  }
  uint64_t in_flight(int lane) const {
    uint64_t n = 0;
    for (const pending &p : out)
      if (p.lane == lane) n += p.count;
    return n;
  }
  pending post(int lane, const nx_call &c) {
    bytes req(c.req.p, c.req.p + c.req.n);
    parsed_call pc = parse_call(req);
    read_req r = read_args(pc);
    const uint32_t got =
        static_cast<uint32_t>(std::min<uint64_t>(r.count, kSize - std::min(kSize, r.off)));
    bytes reply = cat(accepted(pc.xid), read_body(r.off, got, r.off + got >= kSize));
    return pending{lane, req, reply, arrival_of(reply.size(), outstanding() + r.count), r.count};
  }
  uint64_t outstanding() const {
    uint64_t n = 0;
    for (const pending &p : out)
      n += p.count;
    return n;
  }
  // When a reply of n bytes to a call sent now, with `queued` bytes outstanding, arrives;
  // it takes its time on the link.
  int64_t arrival_of(size_t n, uint64_t queued) {
    if (queue_rate > 0)
      return now_us() + rtt_us + static_cast<int64_t>(double(queued) / queue_rate);
    const int64_t start = std::max(now_us() + rtt_us / 2, link_free);
    link_free = start + static_cast<int64_t>(static_cast<double>(n) / bytes_per_us);
    return link_free + rtt_us / 2;
  }
  static void wait_until(int64_t t) {
    const int64_t d = t - now_us();
    if (d > 0) std::this_thread::sleep_for(std::chrono::microseconds(d));
  }
  static int put(nx_call *c, const bytes &reply) {
    c->rep.n = 0;
    if (nbuf_put(&c->rep, reply.data(), reply.size()) != 0) return TX_ENET;
    c->answered = 1;
    return TX_OK;
  }
  static int s_call(nx_tx *t, nx_xfer *, nx_call *c) {
    link_tx *l = self(t);
    pending p = l->post(0, *c);
    wait_until(p.arrives);
    return put(c, p.reply);
  }
  static int s_send(nx_tx *t, nx_xfer *x, nx_call *c, int k) {
    link_tx *l = self(t);
    for (int i = 0; i < k; i++)
      l->out.push_back(l->post(x->lane, c[i]));
    if (l->measuring)
      l->most_in_flight[x->lane] = std::max(l->most_in_flight[x->lane], l->in_flight(x->lane));
    return TX_OK;
  }
  static int s_collect(nx_tx *t, nx_xfer *x, nx_call *c, int k) {
    link_tx *l = self(t);
    for (;;) {
      size_t best = SIZE_MAX;
      for (size_t i = 0; i < l->out.size(); i++)
        if (l->out[i].lane == x->lane &&
            (best == SIZE_MAX || l->out[i].arrives < l->out[best].arrives))
          best = i;
      if (best == SIZE_MAX) return TX_ENET;
      pending p = l->out[best];
      l->out.erase(l->out.begin() + static_cast<long>(best));
      wait_until(p.arrives);
      for (int i = 0; i < k; i++)
        if (!c[i].answered && c[i].req.n == p.req.size() &&
            memcmp(c[i].req.p, p.req.data(), 4) == 0) {
          int rc = put(&c[i], p.reply);
          return rc == TX_OK ? i : rc;
        }
    }
  }
  // The replies still due keep their place on the link: they are only not delivered.
  static void s_drop(nx_tx *t, int lane) {
    link_tx *l = self(t);
    std::erase_if(l->out, [&](const pending &p) {
      if (p.lane == lane) l->dropped_bytes += p.count;
      return p.lane == lane;
    });
  }
};

struct link_session {
  link_tx t;
  nx_sess s{};
  link_session() {
    nx_sess_init(&s);
    s.sleep_ms = record_sleep;
    s.tx = &t.tx;
    snprintf(s.host, sizeof s.host, "%s", "127.0.0.1");
    s.nfs_port = 2049;
    s.connected = 1;
    s.mounted = 1;
    s.opt.readahead = kWindow;
    s.opt.rsize_override = kRs;
  }
  ~link_session() { nx_sess_free(&s); }
  link_session(const link_session &) = delete;
  link_session &operator=(const link_session &) = delete;
  // Reads [off, off + len) in reads of n bytes of file f; the seconds it took. Every
  // read's first and last byte are checked, and all of every `whole`-th read.
  double stream(const nx_fh &f, uint64_t off, uint64_t len, uint32_t n, int whole = 1) {
    bytes buf(n);
    const int64_t t0 = now_us();
    int k = 0;
    for (uint64_t at = off; at < off + len; at += n, k++) {
      int64_t r = nx_read(&s, &f, kSize, at, buf.data(), n, nullptr, nullptr);
      EXPECT_EQ(r, int64_t(n)) << s.last_err;
      if (r != int64_t(n)) break;
      if (k % whole == 0)
        EXPECT_TRUE(buf == expected(at, n)) << at;
      else
        EXPECT_TRUE(buf[0] == content(at) && buf[n - 1] == content(at + n - 1)) << at;
    }
    return double(now_us() - t0) / 1e6;
  }
};

struct link_case {
  int64_t rtt_us;
  double mbps;
  double queue_rate = 0; // see link_tx
};

// What the modelled link delivers, now and to this thread, to a reader that keeps `keep`
// bytes in flight in READs of `chunk` bytes from `off` and spends on each byte what the
// test spends on the session's (the reply built, copied out, checked in reads of 64 KiB):
// a fresh link of the same round trip and rate, timed and slept on as the session's is.
// On an idle machine it is about the link's rate; where the thread is starved of the CPU
// or wakes late, the link idles for it as it does for the session.
double ideal_mbps(const link_case &lc, uint64_t off, uint64_t len, uint32_t chunk, uint64_t keep) {
  link_tx l;
  l.set(lc.rtt_us, lc.mbps, lc.queue_rate);
  std::vector<std::pair<bytes, int64_t>> due; // replies and their arrivals, in the order sent
  size_t next = 0;
  uint64_t sent = 0, got = 0;
  int64_t t0 = 0;
  bytes buf(65536);
  while (got < len) {
    for (; sent < len && sent - got < keep; sent += chunk) {
      bytes reply = cat(accepted(1), read_body(off + sent, chunk, false));
      const int64_t at = l.arrival_of(reply.size(), sent - got + chunk);
      due.emplace_back(std::move(reply), at);
    }
    const bytes reply = std::move(due[next].first);
    link_tx::wait_until(due[next++].second);
    if (!got) t0 = now_us(); // from the first reply on: the session's window is warm
    const unsigned char *data = reply.data() + reply.size() - chunk;
    for (uint32_t i = 0; i < chunk; i += 65536) {
      memcpy(buf.data(), data + i, 65536);
      EXPECT_TRUE(buf == expected(off + got + i, 65536));
    }
    got += chunk;
  }
  return double(len - chunk) / double(now_us() - t0);
}

// One measured stream on a link: the file's statistics after it, the most the session
// kept in flight on the window's lane meanwhile, the throughput it delivered and what the
// ideal reader had of the link right after it.
struct link_run {
  nx_ra_file_stats st;
  uint64_t most;
  double mbps;
  double ideal_mbps;
};

// What a run shows against its link's case; empty when it shows none of the faults.
std::string link_faults(const link_case &lc, const link_run &r) {
  const double bdp = double(lc.rtt_us) * lc.mbps;
  const double rtt_ms = double(lc.rtt_us) / 1000;
  std::ostringstream o;
  if (!r.st.readahead) o << " no read-ahead;";
  // Where the client's own CPU is slower than the link (see kThroughputMeaningful), replies
  // come only as fast as it takes them, and the estimate may follow what it took instead.
  const bool slow_client = !kThroughputMeaningful && r.mbps < 0.8 * lc.mbps;
  if (std::abs(r.st.link_mbps - lc.mbps) > 0.35 * lc.mbps &&
      !(slow_client && r.st.link_mbps >= 0.65 * r.mbps && r.st.link_mbps <= 1.35 * lc.mbps))
    o << " throughput estimated " << r.st.link_mbps << " MB/s (delivered " << r.mbps << ");";
  if (std::abs(r.st.rtt_ms - rtt_ms) > 0.6 * rtt_ms + 0.3)
    o << " round trip estimated " << r.st.rtt_ms << " ms;";
  if (double(r.most) > std::max(3 * bdp, 2.0 * 262144 + 65536))
    o << " " << r.most << " bytes in flight, over 3 times the bandwidth-delay product;";
  if (r.most >= uint64_t(kWindow) / 2) o << " " << r.most << " bytes in flight, half the window;";
  if (kThroughputMeaningful && r.mbps < 0.8 * std::min(lc.mbps, r.ideal_mbps))
    o << " delivered " << r.mbps << " MB/s with at most " << r.most
      << " bytes in flight (an ideal reader " << r.ideal_mbps << " MB/s);";
  return o.str();
}

// As the link changes, the estimates follow it and the bytes kept in flight follow the
// estimates: about twice the bandwidth-delay product, never the 8 MiB window, and still
// enough to keep the link busy. The link is modelled in wall-clock time, so a run in which
// the test's thread was descheduled shows replies bunched up or late, and estimates and
// throughput that the link did not cause; each link is measured up to kTries times and
// one run must show every property together. A window that fills the link past its need,
// estimates that do not follow it or too little in flight fail every run.
TEST(ReadAheadLink, InFlightFollowsTheLinkNotTheWindow) {
  constexpr int kTries = 5;
  link_session ls;
  const link_case cases[] = {{4000, 60.0}, {10000, 30.0}, {2000, 100.0}};
  uint64_t off = 0;
  for (const link_case &lc : cases) {
    SCOPED_TRACE(testing::Message() << lc.rtt_us << " us " << lc.mbps << " MB/s");
    ls.t.set(lc.rtt_us, lc.mbps);
    const double bdp = double(lc.rtt_us) * lc.mbps;
    std::string faults;
    bool held = false;
    for (int i = 0; i < kTries && !held; i++) {
      const uint64_t len = uint64_t(std::max(6.0, 0.15 * lc.mbps)) << 20; // 0.15 s or more
      if (off + (12 << 20) + len > kSize) off = 0; // back to the start: one seek more
      // Settling: the estimates of the previous link (or of a disturbed run) give way to
      // this one's. The round trip shows where a window starts on an idle link, after a seek.
      for (int k = 0; k < 4; k++) {
        ls.stream(kFile, off + (1 << 20), 2 << 20, 65536);
        off += 3 << 20;
      }
      for (uint64_t &m : ls.t.most_in_flight)
        m = 0;
      ls.t.measuring = true;
      const double secs = ls.stream(kFile, off, len, 65536);
      ls.t.measuring = false;
      const double delivered = double(len) / 1e6 / secs;
      const link_run r{nx_ra_stats(&ls.s, &kFile), ls.t.most_in_flight[1], delivered,
                       ideal_mbps(lc, off, len, 131072, uint64_t(2 * bdp))};
      off += len;
      const std::string f = link_faults(lc, r);
      held = f.empty();
      faults += "\n  run " + std::to_string(i + 1) + ":" + f;
    }
    EXPECT_TRUE(held) << "no run of " << kTries << " showed the link's properties:" << faults;
  }
}

// A link whose server answers later the more is outstanding, and delivers more for it
// (the uncapped relay and the real server behave so): the bound rises above twice the
// estimated bandwidth-delay product while the throughput rises with it, and the stream
// gets about what a reader keeping most of the window in flight gets. Measured up to
// kTries times in wall-clock time; one run must show both. Where the bound stays at twice
// the product, every run keeps that in flight and gets about 0.6 of that reader's. The
// stream checks every byte of one read in 16 only: the probe learns from runs in which
// the reader mostly waited for the link, as a player does, and one that checks every byte
// at these rates spends close to half its time on that.
TEST(ReadAheadLink, TheBoundRisesWhileTheThroughputRisesWithIt) {
  if (!kThroughputMeaningful) GTEST_SKIP() << "throughput says nothing in this build";
  constexpr int kTries = 8;
  link_session ls;
  const link_case lc{2000, 0, 200.0};
  ls.t.set(lc.rtt_us, lc.mbps, lc.queue_rate);
  std::string faults;
  bool held = false;
  for (int i = 0; i < kTries && !held; i++) {
    const uint64_t from = uint64_t(i % 3) * (40 << 20);
    ls.stream(kFile, from, 16 << 20, 65536, 16); // settling: the window grows, the probe starts
    for (uint64_t &m : ls.t.most_in_flight)
      m = 0;
    ls.t.measuring = true;
    const uint64_t len = 24 << 20;
    const double secs = ls.stream(kFile, from + (16 << 20), len, 65536, 16);
    ls.t.measuring = false;
    const nx_ra_file_stats st = nx_ra_stats(&ls.s, &kFile);
    const double bdp = st.link_mbps * st.rtt_ms * 1000;
    const double got = double(len) / 1e6 / secs;
    const double most = ideal_mbps(lc, 0, len, 1048576, 6 << 20);
    std::ostringstream f;
    if (double(ls.t.most_in_flight[1]) < 4 * bdp)
      f << " at most " << ls.t.most_in_flight[1] << " bytes in flight, product " << bdp << ";";
    if (got < 0.85 * most)
      f << " delivered " << got << " MB/s, a reader keeping 6 MiB in flight " << most << ";";
    held = f.str().empty();
    faults += "\n  run " + std::to_string(i + 1) + ":" + f.str();
  }
  EXPECT_TRUE(held) << faults;
}

// A seek gives up what is in flight; that is a few READs of the link's size, and the read
// after the seek waits only for their link time on top of its own round trip. The wait is
// wall-clock time on a modelled link, so a run whose thread was descheduled may wait
// longer than the link made it: the seek is tried up to kTries times and one try must
// show every property together. A window that abandons more than the link needs fails
// every try.
TEST(ReadAheadLink, ASeekAbandonsWhatTheLinkNeedsNotTheWindow) {
  constexpr int kTries = 5;
  link_session ls;
  ls.t.set(4000, 60.0);
  std::string faults;
  bool held = false;
  for (int i = 0; i < kTries && !held; i++) {
    const uint64_t from = uint64_t(i) * (20 << 20);
    ls.stream(kFile, from, 16 << 20, 65536);
    const uint64_t before = ls.t.dropped_bytes;
    const nx_ra_file_stats st = nx_ra_stats(&ls.s, &kFile);
    bytes buf(65536);
    const int64_t t0 = now_us();
    ASSERT_EQ(nx_read(&ls.s, &kFile, kSize, from + (40 << 20), buf.data(), 65536, nullptr, nullptr),
              65536);
    const double ms = double(now_us() - t0) / 1000;
    const uint64_t abandoned = ls.t.dropped_bytes - before;
    std::ostringstream f;
    if (abandoned == 0) f << " nothing abandoned;";
    if (abandoned != st.in_flight)
      f << " abandoned " << abandoned << " of " << st.in_flight << " in flight;";
    if (abandoned > uint64_t(3 * 4000 * 60.0)) f << " abandoned " << abandoned << " bytes;";
    // Own round trip and 64 KiB, plus at most the abandoned bytes' link time and slack.
    if (ms >= 4.0 + 65536 / 60e3 + double(abandoned) / 60e3 + 3.0)
      f << " the read took " << ms << " ms;";
    held = f.str().empty();
    faults += "\n  try " + std::to_string(i + 1) + ":" + f.str();
  }
  EXPECT_TRUE(held) << faults;
}

// A viewer who scrubs: a seek, then 1 MiB, again and again. Once three runs alike have
// shown the pattern, the window fetches no further than the run's predicted end, so the
// next seek abandons nothing and its first byte waits behind nothing on the link, while
// the run's own reads still come from the window. A viewer who then plays on past that
// end gets the window back: the seek after a long run abandons what it kept in flight.
TEST(ReadAheadLink, AViewerWhoScrubsAbandonsNothingOnceTheRunsAreAlike) {
  link_session ls;
  ls.t.set(4000, 60.0);
  constexpr uint64_t kRun = 1 << 20;
  auto step_at = [](int k) { return uint64_t(k) * (7 << 20) + (k % 3) * 12288; };
  std::vector<uint64_t> abandoned;
  std::vector<int64_t> hits;
  for (int k = 0; k < 7; k++) {
    const uint64_t before = ls.t.dropped_bytes;
    const int64_t h0 = nx_ra_stats(&ls.s, &kFile).hits;
    ls.stream(kFile, step_at(k), kRun, 65536);
    abandoned.push_back(ls.t.dropped_bytes - before); // by this step's seek
    hits.push_back(nx_ra_stats(&ls.s, &kFile).hits - h0);
  }
  // Seeks 1 and 2 end runs nothing predicted: the window had READs out past them.
  EXPECT_GT(abandoned[1] + abandoned[2], 0u);
  for (int k = 4; k < 7; k++) {
    EXPECT_EQ(abandoned[k], 0u) << "seek " << k;
    EXPECT_GE(hits[k], 14) << "step " << k; // all but the seek's own read or two
  }
  // Playing on: 6 MiB from a new place, then a seek.
  const uint64_t play = step_at(7);
  const int64_t h0 = nx_ra_stats(&ls.s, &kFile).hits;
  ls.stream(kFile, play, 6 * kRun, 65536);
  EXPECT_GE(nx_ra_stats(&ls.s, &kFile).hits - h0, 90); // of 96 reads
  const uint64_t before = ls.t.dropped_bytes;
  bytes buf(65536);
  ASSERT_EQ(nx_read(&ls.s, &kFile, kSize, 100 << 20, buf.data(), 65536, nullptr, nullptr), 65536);
  EXPECT_TRUE(buf == expected(100 << 20, 65536));
  EXPECT_GT(ls.t.dropped_bytes - before, 0u);
}

// A film and its audio track read alternately by one thread on a capped link: each gets
// at least 0.4 of the cap, and no read waits much more than its own READ's link time and
// a round trip.
TEST(ReadAheadLink, TwoAlternatingStreamsShareTheLink) {
  link_session ls;
  ls.t.set(4000, 60.0);
  const nx_fh audio = make_fh("file-2");
  bytes buf(65536);
  // Settling: the window grows on both files.
  for (uint64_t off = 0; off < (4 << 20); off += 65536)
    for (const nx_fh *f : {&kFile, &audio})
      ASSERT_EQ(nx_read(&ls.s, f, kSize, off, buf.data(), 65536, nullptr, nullptr), 65536);
  double slowest_ms = 0;
  const uint64_t from = 4 << 20, len = 12 << 20;
  const int64_t t0 = now_us();
  for (uint64_t off = from; off < from + len; off += 65536)
    for (const nx_fh *f : {&kFile, &audio}) {
      const int64_t r0 = now_us();
      ASSERT_EQ(nx_read(&ls.s, f, kSize, off, buf.data(), 65536, nullptr, nullptr), 65536);
      ASSERT_TRUE(buf == expected(off, 65536)) << off;
      slowest_ms = std::max(slowest_ms, double(now_us() - r0) / 1000);
    }
  const double secs = double(now_us() - t0) / 1e6;
  const double each = double(len) / 1e6 / secs;
  if (kThroughputMeaningful) EXPECT_GE(each, 0.4 * 60.0);
  EXPECT_LT(slowest_ms, 4.0 + 2.0 * 1048576 / 60e3 + 5.0);
  EXPECT_GT(nx_ra_stats(&ls.s, &kFile).hits, 240);
  EXPECT_GT(nx_ra_stats(&ls.s, &audio).hits, 240);
}

} // namespace
