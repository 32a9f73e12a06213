// Read-ahead over NFS v4.0 against the simulated server's v4 side on loopback sockets:
// streams byte-exact through the window, the anonymous stateid refused while the window's
// READs are out, grace and delay, a lapsed lease and a restart in the middle of a stream,
// advised ranges and the statistics view, each checked against what the server was asked.
#include <gtest/gtest.h>

#include <time.h>

#include <atomic>
#include <functional>
#include <mutex>

#include "client/read_support.h"
#include "client/v4.h"
#include "sim/front/front.h"

using namespace kvtest;

namespace {

constexpr uint64_t kSize = 6000000;
constexpr const char *kTree = R"({"exports":[{"path":"/export","root":[
  {"name":"movie.mkv","size":6000000},{"name":"audio.mka","size":700000}]}]})";

void pause_ms(int ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

// What the server was asked: every READ with its stateid (anonymous or an open's).
struct asked {
  std::mutex mu;
  std::vector<read_req> reads;
  std::vector<bool> anon;
  void note(const sim_front_call &c) {
    if (c.sim_port != NX_FAKE_NFS_PORT) return;
    bool a = false;
    const std::optional<read_req> r = read_of(parse_call(bytes(c.req, c.req + c.n)), &a);
    if (!r) return;
    std::lock_guard<std::mutex> g(mu);
    reads.push_back(*r);
    anon.push_back(a);
  }
  size_t n() {
    std::lock_guard<std::mutex> g(mu);
    return reads.size();
  }
  // READs from index `from` on that carried the anonymous stateid.
  size_t anonymous_since(size_t from) {
    std::lock_guard<std::mutex> g(mu);
    size_t k = 0;
    for (size_t i = from; i < anon.size(); i++)
      k += anon[i];
    return k;
  }
  uint64_t bytes_asked() {
    std::lock_guard<std::mutex> g(mu);
    uint64_t sum = 0;
    for (const read_req &r : reads)
      sum += r.count;
    return sum;
  }
  // READs that asked for some byte of [lo, hi).
  size_t touching(uint64_t lo, uint64_t hi) {
    std::lock_guard<std::mutex> g(mu);
    size_t k = 0;
    for (const read_req &r : reads)
      k += r.off < hi && r.off + r.count > lo;
    return k;
  }
};

struct ra_v4 : ::testing::Test {
  sim_front front;
  asked seen;
  std::function<void(const sim_front_call &, sim_front_reply &)> extra; // set before start
  nx_sess s{};
  nx_fh fh{};
  nx_attr a{};

  void SetUp() override {
    ASSERT_EQ(nx_fake_load(kTree), 0);
    fault("v4", 1);
    fault("v3_off", 1);
    ASSERT_TRUE(front.start()) << front.error();
    front.set_hook([this](const sim_front_call &c, sim_front_reply &r) {
      seen.note(c);
      if (extra) extra(c, r);
    });
    nx_sess_init(&s);
    s.opt.nfs_version = 4;
    s.opt.readahead = 4 << 20;
    s.opt.rsize_override = 262144;
    s.sleep_ms = record_sleep;
    s.tx = nx_tx_sockets();
    ASSERT_NE(s.tx, nullptr);
    s.own_tx = 1;
    connect_front(s, front, "movie.mkv", &fh, &a);
  }
  void TearDown() override {
    front.set_hook(nullptr);
    nx_sess_free(&s);
    front.stop();
  }
  static void fault(const char *name, int v) { ASSERT_EQ(nx_fake_fault(name, v), 0); }
  static bytes rule(uint64_t off, size_t n, uint64_t fileid) { return sim_bytes(fileid, off, n); }
  // Reads [from, to) of movie.mkv in reads of `count` bytes, by its path so that the
  // session can open it and look it up again; each read's bytes checked. False (with a
  // failure recorded) at the first read that goes wrong.
  bool stream(uint64_t from, uint64_t to, uint32_t count) {
    bytes buf(count);
    for (uint64_t off = from; off < to; off += count) {
      const uint64_t want = std::min<uint64_t>(count, kSize - off);
      const int64_t r = nx_read(&s, &fh, a.size, off, buf.data(), count, "movie.mkv", &fh);
      if (r != int64_t(want)) {
        ADD_FAILURE() << "read at " << off << ": " << r << " " << s.last_err;
        return false;
      }
      if (bytes(buf.begin(), buf.begin() + int64_t(want)) != rule(off, want, a.fileid)) {
        ADD_FAILURE() << "bytes of the read at " << off;
        return false;
      }
    }
    return true;
  }
  int64_t ops(uint32_t op) const { return nx_fake_count4(static_cast<int>(op)); }
};

// Front to back in reads of several sizes and READ sizes: every byte as the server has it,
// nothing asked twice or beyond the end, and the reads after the first served from the
// window (reads of nearly half the window's 32 READs each stream through it, as over v3).
TEST_F(ra_v4, StreamsAreByteExactThroughTheWindow) {
  struct row {
    int rsize;
    uint32_t count;
    bool hits; // the reads after the first are served from the window
  };
  for (const row &r :
       {row{65536, 32768, true}, row{65536, 262144, true}, row{65536, 1000000, false},
        row{1048576, 32768, true}, row{1048576, 262144, true}, row{1048576, 1000000, true}}) {
    SCOPED_TRACE(testing::Message() << "rsize " << r.rsize << " reads of " << r.count);
    nx_ra_forget(&s, &fh);
    s.opt.rsize_override = r.rsize;
    const size_t before = seen.n();
    const uint64_t asked_before = seen.bytes_asked();
    const int64_t hits = s.ra_hits, prefetched = s.ra_prefetched;
    ASSERT_TRUE(stream(0, kSize, r.count));
    const int64_t reads = int64_t((kSize + r.count - 1) / r.count);
    if (r.hits) EXPECT_GE(s.ra_hits - hits, reads - 3);
    EXPECT_GT(s.ra_prefetched - prefetched, 0);
    EXPECT_EQ(seen.bytes_asked() - asked_before, kSize);
    EXPECT_EQ(seen.anonymous_since(before), seen.n() - before);
  }
  EXPECT_EQ(ops(OP4_OPEN), 0);
  const nx_ra_file_stats st = nx_ra_stats(&s, &fh);
  EXPECT_TRUE(st.readahead);
  EXPECT_GT(st.hits, 0);
  EXPECT_GT(st.link_mbps, 0);
}

// The server starts refusing the anonymous stateid while the window has READs out: the
// read that meets the refusal opens the file, the window starts again with the open's
// stateid, and the stream stays byte-exact. A second file is opened before its first READ.
TEST_F(ra_v4, ARefusalWhileTheWindowIsOutOpensTheFileAndTheWindowGoesOn) {
  ASSERT_TRUE(stream(0, 1 << 20, 65536));
  ASSERT_GT(nx_ra_stats(&s, &fh).in_flight, 0u);
  fault("v4_anon_refused", 1);
  ASSERT_TRUE(stream(1 << 20, 2 << 20, 65536));
  EXPECT_EQ(ops(OP4_OPEN), 1);
  EXPECT_EQ(ops(OP4_SETCLIENTID), 1);
  // From here on, no READ goes without the open, and the window serves the reads again.
  const size_t from = seen.n();
  const int64_t hits = s.ra_hits;
  ASSERT_TRUE(stream(2 << 20, kSize, 65536));
  EXPECT_GT(seen.n(), from);
  EXPECT_EQ(seen.anonymous_since(from), 0u);
  EXPECT_GE(s.ra_hits - hits, int64_t((kSize - (2 << 20)) / 65536) - 3);
  EXPECT_EQ(ops(OP4_OPEN), 1);

  nx_fh fh2{};
  nx_attr a2{};
  ASSERT_EQ(nx_resolve(&s, "audio.mka", &fh2, &a2), NX_OK);
  const size_t from2 = seen.n();
  bytes buf(65536);
  for (uint64_t off = 0; off < a2.size; off += buf.size()) {
    const uint64_t want = std::min<uint64_t>(buf.size(), a2.size - off);
    ASSERT_EQ(nx_read(&s, &fh2, a2.size, off, buf.data(), uint32_t(buf.size()), "audio.mka", &fh2),
              int64_t(want))
        << s.last_err;
    ASSERT_TRUE(bytes(buf.begin(), buf.begin() + int64_t(want)) == rule(off, want, a2.fileid));
  }
  EXPECT_EQ(seen.anonymous_since(from2), 0u);
  EXPECT_EQ(ops(OP4_OPEN), 2);
  // A hint for a file that has no open yet sends nothing (it would need the open first).
  nx_fh fh3 = fh2;
  nx_file_closed(&s, &fh3);
  nx_ra_forget(&s, &fh3);
  const size_t before_hint = seen.n();
  EXPECT_EQ(nx_ra_advise(&s, &fh3, a2.size, 0, 300000), NX_OK);
  pause_ms(50);
  EXPECT_EQ(seen.n(), before_hint);
}

// The server answers a stream's READs with grace or delay for a while: each is waited out
// with the back-off and asked again, and the stream stays byte-exact.
TEST_F(ra_v4, GraceAndDelayMidStreamAreWaitedOut) {
  for (const char *sw : {"v4_grace", "jukebox"}) {
    SCOPED_TRACE(sw);
    nx_ra_forget(&s, &fh);
    sleeps().clear();
    ASSERT_TRUE(stream(0, 2 << 20, 131072));
    fault(sw, 2);
    ASSERT_TRUE(stream(2 << 20, kSize, 131072));
    EXPECT_EQ(nx_fake_state()->v4_grace + nx_fake_state()->jukebox, 0);
    ASSERT_EQ(sleeps().size(), 2u);
    for (int ms : sleeps())
      EXPECT_TRUE(ms == 50 || ms == 100) << ms;
  }
}

// A player pauses past the lease with the window's READs out (the file open, since the
// anonymous stateid is refused): the read after the pause sets the client and the open up
// again and the stream goes on through the window.
TEST_F(ra_v4, ALapsedLeaseMidStreamIsSetUpAgain) {
  fault("v4_lease_ms", 300);
  fault("v4_anon_refused", 1);
  ASSERT_TRUE(stream(0, 1 << 20, 65536));
  ASSERT_EQ(ops(OP4_SETCLIENTID), 1);
  ASSERT_EQ(ops(OP4_OPEN), 1);
  pause_ms(700);
  const int64_t hits = s.ra_hits;
  ASSERT_TRUE(stream(1 << 20, kSize, 65536));
  EXPECT_EQ(ops(OP4_SETCLIENTID), 2);
  EXPECT_EQ(ops(OP4_OPEN), 2);
  EXPECT_GE(s.ra_hits - hits, int64_t((kSize - (1 << 20)) / 65536) - 4);
}

// The server restarts and forgets its handles in the middle of a stream: the file is
// looked up again, the caller's handle replaced, and the stream stays byte-exact.
TEST_F(ra_v4, ARestartMidStreamLooksTheFileUpAgain) {
  ASSERT_TRUE(stream(0, 2 << 20, 65536));
  const nx_fh old = fh;
  fault("fh_epoch", 1);
  ASSERT_TRUE(stream(2 << 20, kSize, 65536));
  EXPECT_FALSE(old.n == fh.n && memcmp(old.d, fh.d, fh.n) == 0);
  EXPECT_GT(nx_ra_stats(&s, &fh).hits, 10);
}

// An index at the end of the file asked for ahead of time: its READs go at once, the
// reads of it later send nothing, and the window at the front is left as it was.
TEST_F(ra_v4, AnAdvisedRangeIsFetchedAtOnceAndServesItsReads) {
  constexpr uint64_t kTail = kSize - 600000;
  ASSERT_TRUE(stream(0, 262144, 65536));
  ASSERT_EQ(nx_ra_advise(&s, &fh, a.size, kTail, 1 << 20), NX_OK); // clipped to the end
  for (int i = 0; i < 100 && seen.touching(kTail, kSize) < 3; i++)
    pause_ms(10);
  EXPECT_EQ(seen.touching(kTail, kSize), 3u); // 600000 bytes in READs of 262144
  const size_t before = seen.n();
  const nx_ra_file_stats st0 = nx_ra_stats(&s, &fh);
  bytes buf(100000);
  for (uint64_t off = kTail; off < kSize; off += buf.size()) {
    ASSERT_EQ(nx_read(&s, &fh, a.size, off, buf.data(), uint32_t(buf.size()), "movie.mkv", &fh),
              int64_t(buf.size()))
        << s.last_err;
    ASSERT_TRUE(buf == rule(off, buf.size(), a.fileid)) << off;
  }
  EXPECT_EQ(seen.touching(kTail, kSize), 3u);
  EXPECT_EQ(seen.n(), before);
  EXPECT_EQ(nx_ra_stats(&s, &fh).hits - st0.hits, 6);
  // The front goes on from its window.
  const int64_t hits = s.ra_hits;
  ASSERT_TRUE(stream(262144, 2 << 20, 65536));
  EXPECT_GE(s.ra_hits - hits, int64_t(((2 << 20) - 262144) / 65536) - 1);
}

} // namespace
