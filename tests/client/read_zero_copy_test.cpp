// READ data received straight into the caller's buffer over the library's TCP transport,
// against the simulated server on loopback sockets, over NFS v3 and v4.0 alike: reads at
// and off READ boundaries, short replies, busy answers, fragmented records and a reply
// with more data than asked, each checked for its bytes, for whether the data went to the
// buffer directly, and for bytes past the read being left alone.
#include <gtest/gtest.h>

#include <atomic>

#include "client/read_support.h"
#include "sim/front/front.h"

using namespace kvtest;

namespace {

constexpr uint64_t kSize = 6000000;
constexpr const char *kTree =
    R"({"exports":[{"path":"/export","root":[{"name":"movie.mkv","size":6000000}]}]})";

// The socket transport, with what became of each READ reply: received into its sink or
// whole into the call's reply buffer. with_lanes() passes outstanding calls on as well
// (read-ahead then runs) and counts the replies collected on lanes apart.
struct watching_tx {
  nx_tx outer{};
  nx_tx *inner = nx_tx_sockets();
  int sunk = 0, whole = 0;
  size_t largest_rep = 0; // bytes a sunk reply left in its reply buffer
  int lane_sunk = 0, lane_whole = 0;
  uint64_t lane_sunk_bytes = 0;
  const unsigned char *buf_lo = nullptr, *buf_hi = nullptr; // the read's buffer
  int sunk_outside = 0; // lane replies received anywhere but into [buf_lo, buf_hi)

  watching_tx() {
    outer.ctx = this;
    outer.call = [](nx_tx *t, nx_xfer *x, nx_call *c) { return self(t)->forward(x, c, 1); };
    outer.callv = [](nx_tx *t, nx_xfer *x, nx_call *c, int k) { return self(t)->forward(x, c, k); };
    outer.reset = [](nx_tx *t) { self(t)->inner->reset(self(t)->inner); };
    outer.destroy = [](nx_tx *t) { self(t)->inner->destroy(self(t)->inner); };
  }
  static watching_tx *self(nx_tx *t) { return static_cast<watching_tx *>(t->ctx); }
  void with_lanes() {
    outer.send_calls = [](nx_tx *t, nx_xfer *x, nx_call *c, int k) {
      return self(t)->inner->send_calls(self(t)->inner, x, c, k);
    };
    outer.collect = [](nx_tx *t, nx_xfer *x, nx_call *c, int k) {
      watching_tx *w = self(t);
      const int r = w->inner->collect(w->inner, x, c, k);
      if (r >= 0) w->count_lane(c[r]);
      return r;
    };
    outer.drop_lane = [](nx_tx *t, int lane) { self(t)->inner->drop_lane(self(t)->inner, lane); };
  }
  void count_lane(const nx_call &c) {
    if (!c.sunk) {
      lane_whole++;
      return;
    }
    lane_sunk++;
    lane_sunk_bytes += c.sunk_len;
    largest_rep = std::max(largest_rep, c.rep.n);
    if (c.sink < buf_lo || c.sink + c.sunk_len > buf_hi) sunk_outside++;
  }
  int forward(nx_xfer *x, nx_call *c, int k) {
    int r = k == 1 ? inner->call(inner, x, c) : inner->callv(inner, x, c, k);
    for (int i = 0; i < k; i++) {
      if (!c[i].sink || !c[i].answered) continue;
      if (c[i].sunk) {
        sunk++;
        largest_rep = std::max(largest_rep, c[i].rep.n);
      } else {
        whole++;
      }
    }
    return r;
  }
};

// Where a READ reply of the simulated server has its parts. v3: RPC header (24 bytes),
// status, attributes (4 + 84), count, eof and the data's length word, then the data. v4:
// RPC header, COMPOUND status, empty tag, result count, PUTFH and its status, READ and its
// status, eof and the length word, then the data.
struct proto {
  const char *name;
  int vers;
  size_t count_at; // 0: no count word
  size_t len_at, data_at;
};
void PrintTo(const proto &p, std::ostream *os) {
  *os << p.name;
}
const proto kV3{"v3", 3, 24 + 4 + 88, 24 + 4 + 88 + 8, 24 + 4 + 88 + 12};
const proto kV4{"v4", 4, 0, 24 + 4 + 4 + 4 + 16 + 4, 24 + 4 + 4 + 4 + 16 + 8};

struct zero_copy : ::testing::TestWithParam<proto> {
  sim_front front;
  watching_tx w;
  nx_sess s{};
  nx_fh fh{};
  nx_attr a{};

  void SetUp() override {
    ASSERT_EQ(nx_fake_load(kTree), 0);
    if (GetParam().vers == 4) {
      ASSERT_EQ(nx_fake_fault("v4", 1), 0);
      ASSERT_EQ(nx_fake_fault("v3_off", 1), 0);
    }
    ASSERT_TRUE(front.start()) << front.error();
    nx_sess_init(&s);
    s.opt.nfs_version = GetParam().vers;
    s.sleep_ms = record_sleep;
    ASSERT_NE(w.inner, nullptr);
    s.tx = &w.outer;
    connect_front(s, front, "movie.mkv", &fh, &a);
  }
  void TearDown() override {
    nx_sess_free(&s);
    w.outer.destroy(&w.outer);
    front.stop();
  }
  bytes rule(uint64_t off, size_t n) const { return sim_bytes(a.fileid, off, n); }
};

void put32(std::vector<unsigned char> &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++)
    b[at + size_t(i)] = static_cast<unsigned char>(v >> (24 - 8 * i));
}

bool is_read_reply(const proto &p, const sim_front_call &c, const sim_front_reply &r) {
  return c.sim_port == NX_FAKE_NFS_PORT && r.bytes.size() > p.data_at &&
         read_of(parse_call(bytes(c.req, c.req + c.n))).has_value();
}

// The reply's data cut to n bytes, its length (and count) words saying so.
void shorten_to(const proto &p, sim_front_reply &r, uint32_t n) {
  if (p.count_at) put32(r.bytes, p.count_at, n);
  put32(r.bytes, p.len_at, n);
  r.bytes.resize(p.data_at + n);
}

// The reply turned into a failure with status st (v4: of the COMPOUND, with no results).
void fail_with(const proto &p, sim_front_reply &r, uint32_t st) {
  r.bytes.resize(24 + 4);
  put32(r.bytes, 24, st);
  if (p.vers == 4) r.bytes.insert(r.bytes.end(), 8, 0);
}

struct zc_case {
  const char *name;
  uint64_t off;
  uint32_t count;
  int rsize;
  std::function<void(const sim_front_call &, sim_front_reply &)> hook; // may be empty
  bool all_sunk;  // every READ reply went to the buffer directly
  bool none_sunk; // none did
};

TEST_P(zero_copy, ReadsAtAndOffReadBoundariesWithShortBusyAndFragmentedReplies) {
  const proto &p = GetParam();
  std::atomic<int> n{0};
  const std::vector<zc_case> cases = {
      {"whole READs at READ boundaries", 0, 4 << 20, 1048576, {}, true, false},
      {"off the boundaries", 12345, 3000000, 65536, {}, true, false},
      {"to the end of the file", kSize - 100000, 1 << 20, 65536, {}, true, false},
      {"a short reply without eof", 0, 1 << 20, 131072,
       [&](const sim_front_call &c, sim_front_reply &r) {
         if (!is_read_reply(p, c, r) || n++ != 2) return;
         shorten_to(p, r, 1000);
       },
       true, false},
      {"a busy answer", 65536, 1 << 20, 131072,
       [&](const sim_front_call &c, sim_front_reply &r) {
         if (!is_read_reply(p, c, r) || n++ != 3) return;
         fail_with(p, r, NFS3ERR_JUKEBOX); // NFS4ERR_DELAY has the same number
       },
       false, false},
      {"records in fragments", 777, 1 << 20, 131072,
       [](const sim_front_call &, sim_front_reply &r) { r.fragment = 1000; }, false, true},
  };
  for (const zc_case &zc : cases) {
    SCOPED_TRACE(zc.name);
    n = 0;
    w.sunk = w.whole = 0;
    s.opt.rsize_override = zc.rsize;
    s.opt.pipeline = 8;
    front.set_hook(zc.hook ? zc.hook : [](const sim_front_call &, sim_front_reply &) {});
    const uint64_t want = std::min<uint64_t>(zc.count, kSize - zc.off);
    bytes buf(zc.count + 64, 0x5a);
    ASSERT_EQ(nx_read(&s, &fh, a.size, zc.off, buf.data(), zc.count, nullptr, nullptr),
              int64_t(want))
        << s.last_err;
    EXPECT_TRUE(bytes(buf.begin(), buf.begin() + int64_t(want)) == rule(zc.off, want));
    for (size_t i = want; i < buf.size(); i++)
      ASSERT_EQ(buf[i], 0x5a) << i;
    if (zc.all_sunk) EXPECT_EQ(w.whole, 0);
    if (zc.none_sunk) EXPECT_EQ(w.sunk, 0);
    if (!zc.none_sunk) EXPECT_GT(w.sunk, 0);
    EXPECT_LE(w.largest_rep, size_t(600)); // what precedes the data, not the data
  }
}

// A reply carrying more data than its READ asked for is refused as before, and nothing is
// written past the part of the buffer its READ stood for.
TEST_P(zero_copy, AReplyWithMoreDataThanAskedIsRefusedWithoutWritingPastIt) {
  const proto &p = GetParam();
  s.opt.rsize_override = 65536;
  s.opt.pipeline = 4;
  front.set_hook([&](const sim_front_call &c, sim_front_reply &r) {
    if (!is_read_reply(p, c, r)) return;
    const uint32_t more = uint32_t(r.bytes.size() - p.data_at) + 8;
    if (p.count_at) put32(r.bytes, p.count_at, more);
    put32(r.bytes, p.len_at, more);
    r.bytes.insert(r.bytes.end(), 8, 0xEE);
  });
  sim_front::hook_scope unhook{front};
  bytes buf(65536 + 64, 0x5a);
  EXPECT_EQ(nx_read(&s, &fh, a.size, 0, buf.data(), 65536, nullptr, nullptr), NX_EPROTO);
  EXPECT_STREQ(s.last_err, "READ: server returned more data than asked (65544 > 65536)");
  for (size_t i = 65536; i < buf.size(); i++)
    ASSERT_EQ(buf[i], 0x5a) << i;
  EXPECT_EQ(w.sunk, 0);
}

// Read-ahead over the socket transport: a read of whole READs at a READ boundary receives
// the window's READs still due that it covers straight into its buffer; a read off the
// boundaries has its data copied from the window. Short replies, an error reply, a busy
// answer and a closed connection in the middle of such reads give the same bytes, and
// nothing lands outside the buffer of the read in progress or past its end.
struct window_case {
  const char *name;
  uint64_t from;  // where the reads start
  uint32_t count; // bytes per read, read one after another to the end of the file
  std::function<void(const sim_front_call &, sim_front_reply &)> hook; // may be empty
  bool direct; // the reads are at READ boundaries: window READs go to the buffer
};

TEST_P(zero_copy, WindowReadsAtReadBoundariesReceiveStraightIntoTheBuffer) {
  const proto &p = GetParam();
  constexpr uint32_t kRs = 262144;
  std::atomic<int> n{0};
  auto nth_read = [&](int which, auto &&change) {
    return [&, which, change](const sim_front_call &c, sim_front_reply &r) {
      if (is_read_reply(p, c, r) && n++ == which) change(r);
    };
  };
  auto shorten = [&](sim_front_reply &r) { shorten_to(p, r, 1000); };
  auto io_error = [&](sim_front_reply &r) { fail_with(p, r, NFS3ERR_IO); };
  auto busy = [&](sim_front_reply &r) { fail_with(p, r, NFS3ERR_JUKEBOX); };
  auto close = [](sim_front_reply &r) { r.what = sim_front_reply::close; };
  const std::vector<window_case> cases = {
      {"one READ per read", 0, kRs, {}, true},
      {"two READs per read", 2 * kRs, 2 * kRs, {}, true},
      {"a READ and a half per read", 1000, kRs + kRs / 2, {}, false},
      {"off the boundaries", 4096, kRs, {}, false},
      {"smaller than a READ", 0, 65536, {}, false},
      {"a short reply without eof", 0, kRs, nth_read(7, shorten), true},
      {"an error reply", 0, 2 * kRs, nth_read(6, io_error), true},
      {"a busy answer", 0, kRs, nth_read(5, busy), true},
      {"the connection closed", 0, kRs, nth_read(8, close), true},
  };
  w.with_lanes();
  for (const window_case &wc : cases) {
    SCOPED_TRACE(wc.name);
    n = 0;
    w.lane_sunk = w.lane_whole = w.sunk_outside = 0;
    w.lane_sunk_bytes = 0;
    w.largest_rep = 0;
    nx_ra_forget(&s, &fh);
    s.opt.readahead = 8 << 20;
    s.opt.rsize_override = kRs;
    front.set_hook(wc.hook ? wc.hook : [](const sim_front_call &, sim_front_reply &) {});
    bytes buf(wc.count + 64);
    for (uint64_t off = wc.from; off < kSize; off += wc.count) {
      const uint64_t want = std::min<uint64_t>(wc.count, kSize - off);
      std::fill(buf.begin(), buf.end(), 0x5a);
      w.buf_lo = buf.data();
      w.buf_hi = buf.data() + want;
      ASSERT_EQ(nx_read(&s, &fh, a.size, off, buf.data(), wc.count, nullptr, nullptr),
                int64_t(want))
          << off << ": " << s.last_err;
      ASSERT_TRUE(bytes(buf.begin(), buf.begin() + int64_t(want)) == rule(off, want)) << off;
      for (size_t i = want; i < buf.size(); i++)
        ASSERT_EQ(buf[i], 0x5a) << off << " + " << i;
    }
    EXPECT_GT(s.ra_hits, 0);
    EXPECT_EQ(w.sunk_outside, 0);
    if (wc.direct) {
      // What the window fetched ahead arrives mostly during the read that asks for it.
      EXPECT_GT(w.lane_sunk_bytes, (kSize - wc.from) / 2) << w.lane_whole << " copied";
      EXPECT_LE(w.largest_rep, size_t(600));
    } else {
      EXPECT_EQ(w.lane_sunk, 0);
    }
  }
}

// Data received into one read's buffer is not held by the window: reading that range
// again (a step back into what the window keeps) fetches it anew and gives its bytes,
// not whatever the earlier buffer holds by now.
TEST_P(zero_copy, ARangeHandedToAnEarlierBufferIsReadAgainWhenAskedAgain) {
  constexpr uint32_t kRs = 262144;
  w.with_lanes();
  s.opt.readahead = 8 << 20;
  s.opt.rsize_override = kRs;
  std::vector<bytes> bufs;
  for (uint64_t off = 0; off < 8 * kRs; off += kRs) {
    bufs.emplace_back(kRs, 0);
    ASSERT_EQ(nx_read(&s, &fh, a.size, off, bufs.back().data(), kRs, nullptr, nullptr), kRs);
    ASSERT_TRUE(bufs.back() == rule(off, kRs)) << off;
  }
  ASSERT_GT(w.lane_sunk, 0);
  for (bytes &b : bufs)
    std::fill(b.begin(), b.end(), 0xEE);
  for (uint64_t off : {7 * uint64_t(kRs), 6 * uint64_t(kRs), 6 * uint64_t(kRs) + 1000}) {
    bytes again(kRs, 0);
    ASSERT_EQ(nx_read(&s, &fh, a.size, off, again.data(), kRs, nullptr, nullptr), kRs);
    EXPECT_TRUE(again == rule(off, kRs)) << off;
  }
}

INSTANTIATE_TEST_SUITE_P(Nfs, zero_copy, ::testing::Values(kV3, kV4),
                         [](const ::testing::TestParamInfo<proto> &i) { return i.param.name; });

} // namespace
