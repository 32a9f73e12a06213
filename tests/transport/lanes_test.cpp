// Outstanding calls on the socket transport's lanes: written without waiting, replies
// collected one at a time by XID in any order, each call's reply limit, lanes apart from
// the connection cache, and what a lost or silent connection gives.
#include <gtest/gtest.h>

#include "transport/servers.h"

using namespace kvt;

namespace {

constexpr const char *kLoop = "127.0.0.1";

// Owns the calls of one test.
struct calls {
  std::vector<nx_call> c;
  explicit calls(const std::vector<bytes> &reqs, size_t max_reply = 0) : c(reqs.size(), nx_call{}) {
    for (size_t i = 0; i < reqs.size(); ++i) {
      EXPECT_EQ(nbuf_put(&c[i].req, reqs[i].data(), reqs[i].size()), 0);
      c[i].max_reply = max_reply;
    }
  }
  ~calls() {
    for (nx_call &x : c) {
      nbuf_free(&x.req);
      nbuf_free(&x.rep);
    }
  }
  int k() const { return static_cast<int>(c.size()); }
};

// send_calls and collect under the terms of a lane to host:port, `ms` from now.
int send_on(nx_tx *t, const char *host, int port, int lane, int ms, nx_call *c, int k) {
  nx_xfer x = terms_to(host, port, 0, ms, lane);
  const int rc = t->send_calls(t, &x, c, k);
  last_err_text() = x.err;
  return rc;
}

int collect_on(nx_tx *t, const char *host, int port, int lane, int ms, nx_call *c, int k) {
  nx_xfer x = terms_to(host, port, 0, ms, lane);
  const int rc = t->collect(t, &x, c, k);
  last_err_text() = x.err;
  return rc;
}

TEST(Lanes, RepliesInAnyOrderGoToTheCallsTheyAnswer) {
  listener l;
  const std::vector<bytes> reqs = {msg(0x201, 40), msg(0x202, 8), msg(0x203, 100)};
  std::vector<bytes> seen;
  script srv([&] {
    int c = l.accept_one();
    for (int i = 0; i < 3; ++i)
      if (auto r = read_record(c)) seen.push_back(*r);
    write_record(c, msg(0x203, 30));
    write_record(c, msg(0x999, 12)); // answers none of them
    write_record(c, msg(0x201, 50), {7});
    write_record(c, msg(0x202, 9));
    (void)read_record(c); // until the client closes
    close(c);
  });
  tx_guard t(nx_tx_sockets());
  calls cs(reqs);
  ASSERT_EQ(send_on(t.t, kLoop, l.port, 1, kSureMs, cs.c.data(), cs.k()), TX_OK) << last_err();
  std::vector<int> order;
  for (int i = 0; i < 3; ++i) {
    int idx = collect_on(t.t, kLoop, l.port, 1, kSureMs, cs.c.data(), cs.k());
    ASSERT_GE(idx, 0) << last_err();
    order.push_back(idx);
  }
  EXPECT_EQ(order, (std::vector<int>{2, 0, 1}));
  EXPECT_EQ(nbuf_bytes(cs.c[0].rep), msg(0x201, 50));
  EXPECT_EQ(nbuf_bytes(cs.c[1].rep), msg(0x202, 9));
  EXPECT_EQ(nbuf_bytes(cs.c[2].rep), msg(0x203, 30));
  for (const nx_call &x : cs.c)
    EXPECT_EQ(x.answered, 1);
  t->reset(t.t);
  srv.th.join();
  EXPECT_EQ(seen, reqs);
}

// Each lane is a connection of its own, so a call made through the cache is answered
// while a lane still waits for the replies to its calls.
TEST(Lanes, CachedCallIsAnsweredWhileALaneWaits) {
  rpc_server cached;
  listener held;
  std::atomic<bool> release{false};
  script srv([&] {
    int c = held.accept_one();
    auto r = read_record(c);
    wait_until([&] { return release.load(); });
    if (r) write_record(c, rpc_server::reply_to(*r));
    (void)read_record(c);
    close(c);
  });
  tx_guard t(nx_tx_sockets());
  calls lane(std::vector<bytes>{msg(0x301, 20)});
  ASSERT_EQ(send_on(t.t, kLoop, held.port, 2, kSureMs, lane.c.data(), 1), TX_OK) << last_err();
  replies rep(1);
  ASSERT_EQ(call_one(t.t, kLoop, cached.port(), 0, kSureMs, msg(0x302, 16), &rep[0]), 0) << last_err();
  EXPECT_EQ(nbuf_bytes(rep[0]), rpc_server::reply_to(msg(0x302, 16)));
  // Lane 0 is the cached connection itself: a call sent on it reuses it.
  calls on_cache(std::vector<bytes>{msg(0x303, 16)});
  ASSERT_EQ(send_on(t.t, kLoop, cached.port(), 0, kSureMs, on_cache.c.data(), 1), TX_OK);
  ASSERT_EQ(collect_on(t.t, kLoop, cached.port(), 0, kSureMs, on_cache.c.data(), 1), 0) << last_err();
  EXPECT_EQ(cached.accepts(), 1);
  release = true;
  ASSERT_EQ(collect_on(t.t, kLoop, held.port, 2, kSureMs, lane.c.data(), 1), 0) << last_err();
  EXPECT_EQ(nbuf_bytes(lane.c[0].rep), rpc_server::reply_to(msg(0x301, 20)));
  t->reset(t.t);
}

TEST(Lanes, RecordLongerThanTheCallAcceptsIsRefusedAsItArrives) {
  listener l;
  script srv([&] {
    int c = l.accept_one();
    (void)read_record(c);
    unsigned char h[8];
    put32(h, 0x80000000u | 5000); // a header promising 5000 bytes, then only the XID
    put32(h + 4, 0x401);
    (void)!write(c, h, sizeof h);
    (void)read_record(c); // the client closes without waiting for the body
    close(c);
  });
  tx_guard t(nx_tx_sockets());
  calls cs(std::vector<bytes>{msg(0x401, 12)}, 100);
  ASSERT_EQ(send_on(t.t, kLoop, l.port, 1, kSureMs, cs.c.data(), 1), TX_OK);
  int64_t t0 = mono_ms();
  EXPECT_EQ(collect_on(t.t, kLoop, l.port, 1, kSureMs, cs.c.data(), 1), TX_ETOOBIG);
  EXPECT_LT(mono_ms() - t0, kSureMs / 2);
  EXPECT_STREQ(last_err(), "reply record exceeds 100 bytes");
  EXPECT_EQ(cs.c[0].answered, 0);
  // The connection went with the refused record.
  EXPECT_EQ(collect_on(t.t, kLoop, l.port, 1, kSureMs, cs.c.data(), 1), TX_ENET);
  EXPECT_EQ(last_err(), port_msg("connection to port %d lost", l.port));
}

TEST(Lanes, SilentClosedAndUnknownLanesFail) {
  listener l;
  std::atomic<bool> close_it{false};
  script srv([&] {
    int c = l.accept_one();
    (void)read_record(c);
    wait_until([&] { return close_it.load(); });
    close(c);
  });
  tx_guard t(nx_tx_sockets());
  calls cs(std::vector<bytes>{msg(0x501, 12)});
  EXPECT_EQ(collect_on(t.t, kLoop, l.port, 3, kSureMs, cs.c.data(), 1), TX_ENET);
  EXPECT_EQ(last_err(), port_msg("connection to port %d lost", l.port));
  ASSERT_EQ(send_on(t.t, kLoop, l.port, 3, kSureMs, cs.c.data(), 1), TX_OK);
  int64_t t0 = mono_ms();
  EXPECT_EQ(collect_on(t.t, kLoop, l.port, 3, 200, cs.c.data(), 1), TX_ENET);
  int64_t waited = mono_ms() - t0;
  EXPECT_GE(waited, 190);
  EXPECT_LT(waited, kSureMs / 2);
  EXPECT_EQ(last_err(), port_msg("no reply from port %d (timeout or connection closed)", l.port));
  // A lane number the transport does not have.
  EXPECT_EQ(send_on(t.t, kLoop, l.port, NX_LANES + 1, kSureMs, cs.c.data(), 1), TX_ENET);
  EXPECT_EQ(collect_on(t.t, kLoop, l.port, -1, kSureMs, cs.c.data(), 1), TX_ENET);
  close_it = true;
}

} // namespace
