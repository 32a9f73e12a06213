// Pipelined reading and listing over the library's own TCP transport, against the
// simulated server behind real loopback sockets: batches on one connection, replies
// in fragments, a busy answer in the middle of a batch, and read-ahead windows on lanes
// of their own with a lost, a silent and a busy server under them; the reading and
// read-ahead cases over NFS v4.0 as well.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "client/read_support.h"
#include "sim/front/front.h"

using namespace kvtest;

namespace {

constexpr uint64_t kSize = 6000000;

constexpr const char *kTree = R"({"exports":[{"path":"/export","root":[
  {"name":"movie.mkv","size":6000000},{"name":"many","children":[],"generate":260}]}]})";

struct read_sockets : ::testing::Test {
  sim_front front;
  nx_sess s{};
  nx_fh fh{};
  nx_attr a{};

  virtual int vers() const { return 3; }
  void SetUp() override {
    ASSERT_EQ(nx_fake_load(kTree), 0);
    if (vers() == 4) {
      ASSERT_EQ(nx_fake_fault("v4", 1), 0);
      ASSERT_EQ(nx_fake_fault("v3_off", 1), 0);
    }
    ASSERT_TRUE(front.start()) << front.error();
    nx_sess_init(&s);
    s.opt.nfs_version = vers();
    s.sleep_ms = record_sleep;
    s.tx = nx_tx_sockets();
    ASSERT_NE(s.tx, nullptr);
    s.own_tx = 1;
    connect_front(s, front, "movie.mkv", &fh, &a);
  }
  void TearDown() override {
    nx_sess_free(&s);
    front.stop();
  }
  bytes rule(uint64_t off, size_t n) const { return sim_bytes(a.fileid, off, n); }
};

// The same over the NFS version of the parameter.
struct read_sockets_nfs : read_sockets, ::testing::WithParamInterface<int> {
  int vers() const override { return GetParam(); }
};

TEST_P(read_sockets_nfs, DepthsAndReadSizesGiveTheSameBytes) {
  std::mt19937_64 rng(7);
  std::vector<std::pair<uint64_t, uint32_t>> ranges = {{0, 4 << 20}, {kSize - 333, 1000}};
  for (int i = 0; i < 4; i++)
    ranges.emplace_back(rng() % kSize, uint32_t(rng() % (2 << 20)) + 1);
  // READ sizes below the loopback MSS are left out: the socket front end writes a record
  // mark and its body in two sends without TCP_NODELAY, so one READ at a time would wait
  // for delayed ACKs.
  for (int rsize : {0, 1048576}) {
    for (int depth : {1, 8, 32}) {
      SCOPED_TRACE(testing::Message() << "rsize " << rsize << " depth " << depth);
      s.opt.rsize_override = rsize;
      s.opt.pipeline = depth;
      for (auto [off, count] : ranges) {
        uint64_t want = std::min<uint64_t>(count, kSize - off);
        bytes buf(count);
        ASSERT_EQ(nx_read(&s, &fh, a.size, off, buf.data(), count, nullptr, nullptr), int64_t(want))
            << s.last_err;
        ASSERT_TRUE(bytes(buf.begin(), buf.begin() + int64_t(want)) == rule(off, want))
            << off << "+" << count;
      }
    }
  }
}

TEST_F(read_sockets, FragmentedRepliesAndABusyAnswerInsideABatch) {
  std::atomic<int> seen{0};
  front.set_hook([&](const sim_front_call &c, sim_front_reply &r) {
    r.fragment = 1000;
    // The fifth READ of the session is answered busy (status word only).
    if (c.n > 28 && seen.fetch_add(1) == 4 && c.sim_port == NX_FAKE_NFS_PORT) {
      r.bytes.resize(24);
      const unsigned char busy[4] = {0, 0, 0x27, 0x18};
      r.bytes.insert(r.bytes.end(), busy, busy + 4);
    }
  });
  sim_front::hook_scope unhook{front};
  s.opt.pipeline = 8;
  s.opt.rsize_override = 65536;
  const uint32_t count = 16 * 65536;
  bytes buf(count);
  ASSERT_EQ(nx_read(&s, &fh, a.size, 1234, buf.data(), count, nullptr, nullptr), count)
      << s.last_err;
  EXPECT_TRUE(buf == rule(1234, count));
  EXPECT_EQ(sleeps(), std::vector<int>{50});
  EXPECT_EQ(nx_fake_count(PROG_NFS, NFS3_READ), 16 + 4);
}

// The offset of a READ call as the front end received it, or -1 for any other call.
int64_t read_offset(const sim_front_call &c) {
  if (c.sim_port != NX_FAKE_NFS_PORT) return -1;
  const std::optional<read_req> r = read_of(parse_call(bytes(c.req, c.req + c.n)));
  return r ? int64_t(r->off) : -1;
}

TEST_P(read_sockets_nfs, ReadAheadGivesTheSameBytesForEveryPattern) {
  s.opt.readahead = 4 << 20;
  std::mt19937_64 rng(3);
  for (int rsize : {65536, 1048576}) {
    SCOPED_TRACE(rsize);
    s.opt.rsize_override = rsize;
    std::vector<std::pair<uint64_t, uint32_t>> reads;
    for (uint64_t off = 0; off < kSize; off += 32768)
      reads.emplace_back(off, 32768);
    for (int i = 0; i < 40; i++)
      reads.emplace_back(rng() % kSize, uint32_t(rng() % 300000) + 1);
    for (uint64_t off = 1000000; off < 3000000; off += 200000) {
      reads.emplace_back(off, 100000); // two nearby places, read in turn
      reads.emplace_back(off + 500000, 100000);
    }
    for (auto [off, count] : reads) {
      uint64_t want = std::min<uint64_t>(count, kSize - off);
      bytes buf(count);
      ASSERT_EQ(nx_read(&s, &fh, a.size, off, buf.data(), count, nullptr, nullptr), int64_t(want))
          << s.last_err;
      ASSERT_TRUE(bytes(buf.begin(), buf.begin() + int64_t(want)) == rule(off, want)) << off;
    }
  }
  EXPECT_GT(s.ra_hits, int64_t(kSize / 32768) / 2);
  // A stat between reads goes on the ordinary connection while the window is out.
  nx_attr got{};
  ASSERT_EQ(getattr(&s, &fh, &got), NX_OK) << s.last_err;
  EXPECT_EQ(got.size, kSize);
}

// The connection of the window is closed by the server under READs in flight: the lane
// is opened again, the READs it had outstanding are sent again on it, and the stream
// gives the same bytes.
TEST_P(read_sockets_nfs, ReadAheadSurvivesItsConnectionBeingClosed) {
  s.opt.readahead = 2 << 20;
  s.opt.rsize_override = 131072;
  std::atomic<bool> once{true};
  std::atomic<uint64_t> closed_at{0};
  std::atomic<int> asked_again{0};
  front.set_hook([&](const sim_front_call &c, sim_front_reply &r) {
    const int64_t off = read_offset(c);
    if (off < 0) return;
    if (!once && uint64_t(off) == closed_at) asked_again++;
    if (off >= 3000000 && once.exchange(false)) {
      closed_at = off;
      r.what = sim_front_reply::close;
    }
  });
  sim_front::hook_scope unhook{front};
  for (uint64_t off = 0; off < kSize; off += 65536) {
    uint64_t want = std::min<uint64_t>(65536, kSize - off);
    bytes buf(65536);
    ASSERT_EQ(nx_read(&s, &fh, a.size, off, buf.data(), 65536, nullptr, nullptr), int64_t(want))
        << s.last_err;
    ASSERT_TRUE(bytes(buf.begin(), buf.begin() + int64_t(want)) == rule(off, want)) << off;
  }
  EXPECT_FALSE(once.load());
  EXPECT_EQ(asked_again.load(), 1) << "the READ the server dropped was asked for once more";
  EXPECT_EQ(s.faults.reconnects, 1);
  EXPECT_GE(s.faults.last_recovery_ms, 0);
  EXPECT_GT(s.ra_hits, 0);
}

// Faults that outlast the time-out: every READ beyond 1 MB closes its connection, or
// takes 600 ms (a read of two chunks then needs more than the time-out). Each read call
// spends at most the time-out, sending its calls again meanwhile, and the one that meets
// the fault fails within the time-out of its own start.
TEST_P(read_sockets_nfs, AFaultLongerThanTheTimeOutFailsAStreamWithinTheTimeOut) {
  struct fault {
    const char *name;
    sim_front_reply::action what;
    int delay_ms;
  };
  for (const fault &f : {fault{"connections closed", sim_front_reply::close, 0},
                         fault{"every READ late", sim_front_reply::send, 600}}) {
    SCOPED_TRACE(f.name);
    nx_ra_free(&s);
    s.opt.readahead = 2 << 20;
    s.opt.rsize_override = 131072;
    s.timeout_ms = 1000;
    front.set_hook([&](const sim_front_call &c, sim_front_reply &r) {
      if (read_offset(c) < 1000000) return;
      r.what = f.what;
      if (f.delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(f.delay_ms));
    });
    sim_front::hook_scope unhook{front};
    constexpr uint32_t kRead = 262144;
    bytes buf(kRead);
    int64_t r = 0, longest = 0, failed_after = -1;
    for (uint64_t off = 0; r >= 0 && off < kSize; off += kRead) {
      const int64_t t0 = nx_now_ms();
      r = nx_read(&s, &fh, a.size, off, buf.data(), kRead, nullptr, nullptr);
      const int64_t took = nx_now_ms() - t0;
      longest = std::max(longest, took);
      if (r < 0) failed_after = took;
    }
    front.set_hook(nullptr);
    EXPECT_EQ(r, NX_ENET) << s.last_err;
    EXPECT_GE(failed_after, 950);
    EXPECT_LE(longest, 1000 + 100);
  }
}

// A server that stops answering: the read waits one time-out, as without read-ahead,
// and fails with the same code and message.
TEST_P(read_sockets_nfs, ReadAheadTimesOutOnceWithTheOrdinaryFailure) {
  s.opt.readahead = 2 << 20;
  s.opt.rsize_override = 131072;
  s.timeout_ms = 1000;
  front.set_hook([&](const sim_front_call &c, sim_front_reply &r) {
    if (read_offset(c) >= 1000000) r.what = sim_front_reply::silence;
  });
  sim_front::hook_scope unhook{front};
  bytes buf(65536);
  uint64_t off = 0;
  for (; off + 65536 <= 1000000; off += 65536)
    ASSERT_EQ(nx_read(&s, &fh, a.size, off, buf.data(), 65536, nullptr, nullptr), 65536)
        << s.last_err;
  ASSERT_GT(s.ra_hits, 0);
  int64_t t0 = nx_now_ms(), r = 0;
  for (; r >= 0 && off < kSize; off += 65536)
    r = nx_read(&s, &fh, a.size, off, buf.data(), 65536, nullptr, nullptr);
  int64_t waited = nx_now_ms() - t0;
  EXPECT_EQ(r, NX_ENET);
  char msg[128];
  snprintf(msg, sizeof msg, "no reply from port %d (timeout or connection closed)",
           front.nfs_port());
  EXPECT_STREQ(s.last_err, msg);
  EXPECT_GE(waited, 950);
  EXPECT_LT(waited, 1900);
}

TEST_F(read_sockets, ListingPagesOverTcp) {
  nx_entry *v = nullptr;
  int n = 0, pages = 0;
  ASSERT_EQ(nx_list(&s, "many", &v, &n, &pages, nullptr), NX_OK) << s.last_err;
  EXPECT_EQ(n, 260);
  EXPECT_EQ(pages, 6);
  EXPECT_STREQ(v[259].name, "f000259.bin");
  nx_entries_free(v, n);
}

// The server restarts and forgets every handle, the export's root too, while the window
// has READs out: the read that meets the stale handle mounts again and looks the file up
// (giving up every window on the way), and the stream goes on byte-exact with the new
// handle and a new window.
TEST_P(read_sockets_nfs, ARestartMidStreamWithReadAheadMountsAgainAndGoesOn) {
  s.opt.readahead = 4 << 20;
  s.opt.rsize_override = 131072;
  bytes buf(65536);
  const nx_fh old = fh;
  for (uint64_t off = 0; off < kSize; off += 65536) {
    if (off == 2000000 - 2000000 % 65536) ASSERT_EQ(nx_fake_fault("fh_epoch", 1), 0);
    const uint64_t want = std::min<uint64_t>(65536, kSize - off);
    ASSERT_EQ(nx_read(&s, &fh, a.size, off, buf.data(), 65536, "movie.mkv", &fh), int64_t(want))
        << off << ": " << s.last_err;
    ASSERT_TRUE(bytes(buf.begin(), buf.begin() + int64_t(want)) == rule(off, want)) << off;
  }
  EXPECT_FALSE(old.n == fh.n && memcmp(old.d, fh.d, fh.n) == 0);
  EXPECT_GT(nx_ra_stats(&s, &fh).hits, 10);
}

INSTANTIATE_TEST_SUITE_P(Nfs, read_sockets_nfs, ::testing::Values(3, 4),
                         [](const ::testing::TestParamInfo<int> &i) {
                           return "v" + std::to_string(i.param);
                         });

} // namespace
