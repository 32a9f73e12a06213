// READ data received straight into the caller's buffer over the library's TCP transport,
// against the simulated server on loopback sockets: reads at and off READ boundaries,
// short replies, busy answers, fragmented records and a reply with more data than asked,
// each checked for its bytes, for whether the data went to the buffer directly, and for
// bytes past the read being left alone.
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
// whole into the call's reply buffer.
struct watching_tx {
  nx_tx outer{};
  nx_tx *inner = nx_tx_sockets();
  int sunk = 0, whole = 0;
  size_t largest_rep = 0; // bytes a sunk reply left in its reply buffer

  watching_tx() {
    outer.ctx = this;
    outer.call = [](nx_tx *t, nx_xfer *x, nx_call *c) { return self(t)->forward(x, c, 1); };
    outer.callv = [](nx_tx *t, nx_xfer *x, nx_call *c, int k) { return self(t)->forward(x, c, k); };
    outer.reset = [](nx_tx *t) { self(t)->inner->reset(self(t)->inner); };
    outer.destroy = [](nx_tx *t) { self(t)->inner->destroy(self(t)->inner); };
  }
  static watching_tx *self(nx_tx *t) { return static_cast<watching_tx *>(t->ctx); }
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

struct zero_copy : ::testing::Test {
  sim_front front;
  watching_tx w;
  nx_sess s{};
  nx_fh fh{};
  nx_attr a{};

  void SetUp() override {
    ASSERT_EQ(nx_fake_load(kTree), 0);
    ASSERT_TRUE(front.start()) << front.error();
    nx_sess_init(&s);
    s.sleep_ms = record_sleep;
    ASSERT_NE(w.inner, nullptr);
    s.tx = &w.outer;
    s.opt.fixed_mount_port = front.mount_port();
    s.opt.fixed_nfs_port = front.nfs_port();
    sleeps().clear();
    ASSERT_EQ(nx_connect(&s, "127.0.0.1", 0, 0, 5000, 0), NX_OK) << s.last_err;
    ASSERT_EQ(nx_mount(&s, "/export"), NX_OK) << s.last_err;
    ASSERT_EQ(nx_resolve(&s, "movie.mkv", &fh, &a), NX_OK) << s.last_err;
  }
  void TearDown() override {
    nx_sess_free(&s);
    w.outer.destroy(&w.outer);
    front.stop();
  }
  bytes rule(uint64_t off, size_t n) const {
    bytes b(n);
    for (size_t i = 0; i < n; i++) {
      uint64_t o = off + i;
      b[i] = static_cast<unsigned char>((7 * o + o / 256 + 31 * a.fileid) % 256);
    }
    return b;
  }
};

// A READ reply of the simulated server: RPC header (24 bytes), status, attributes (4 + 84),
// count, eof and the data's length word, then the data.
constexpr size_t kCountAt = 24 + 4 + 88, kLenAt = kCountAt + 8, kDataAt = kLenAt + 4;

void put32(std::vector<unsigned char> &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++)
    b[at + size_t(i)] = static_cast<unsigned char>(v >> (24 - 8 * i));
}

bool is_read_reply(const sim_front_call &c, const sim_front_reply &r) {
  return c.sim_port == NX_FAKE_NFS_PORT && r.bytes.size() > kDataAt &&
         parse_call(bytes(c.req, c.req + c.n)).proc == NFS3_READ;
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

TEST_F(zero_copy, ReadsAtAndOffReadBoundariesWithShortBusyAndFragmentedReplies) {
  std::atomic<int> n{0};
  const std::vector<zc_case> cases = {
      {"whole READs at READ boundaries", 0, 4 << 20, 1048576, {}, true, false},
      {"off the boundaries", 12345, 3000000, 65536, {}, true, false},
      {"to the end of the file", kSize - 100000, 1 << 20, 65536, {}, true, false},
      {"a short reply without eof", 0, 1 << 20, 131072,
       [&](const sim_front_call &c, sim_front_reply &r) {
         if (!is_read_reply(c, r) || n++ != 2) return;
         put32(r.bytes, kCountAt, 1000);
         put32(r.bytes, kLenAt, 1000);
         r.bytes.resize(kDataAt + 1000);
       },
       true, false},
      {"a busy answer", 65536, 1 << 20, 131072,
       [&](const sim_front_call &c, sim_front_reply &r) {
         if (!is_read_reply(c, r) || n++ != 3) return;
         r.bytes.resize(24);
         const unsigned char busy[4] = {0, 0, 0x27, 0x18};
         r.bytes.insert(r.bytes.end(), busy, busy + 4);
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
TEST_F(zero_copy, AReplyWithMoreDataThanAskedIsRefusedWithoutWritingPastIt) {
  s.opt.rsize_override = 65536;
  s.opt.pipeline = 4;
  front.set_hook([](const sim_front_call &c, sim_front_reply &r) {
    if (!is_read_reply(c, r)) return;
    const uint32_t more = uint32_t(r.bytes.size() - kDataAt) + 8;
    put32(r.bytes, kCountAt, more);
    put32(r.bytes, kLenAt, more);
    r.bytes.insert(r.bytes.end(), 8, 0xEE);
  });
  bytes buf(65536 + 64, 0x5a);
  EXPECT_EQ(nx_read(&s, &fh, a.size, 0, buf.data(), 65536, nullptr, nullptr), NX_EPROTO);
  EXPECT_STREQ(s.last_err, "READ: server returned more data than asked (65544 > 65536)");
  for (size_t i = 65536; i < buf.size(); i++)
    ASSERT_EQ(buf[i], 0x5a) << i;
  EXPECT_EQ(w.sunk, 0);
}

} // namespace
