// Socket transport over TCP against loopback servers: record marking, XID matching in a
// batch, the connection cache, lost connections, time-outs, the record size limit.
#include <signal.h>

#include <gtest/gtest.h>

#include "transport/servers.h"

using namespace kvt;

namespace {

constexpr const char *kLoop = "127.0.0.1";

std::string no_reply(int port) {
  return port_msg("no reply from port %d (timeout or connection closed)", port);
}

TEST(TcpRecords, RequestIsOneFragmentAndReplyFragmentsAreJoined) {
  // Leading fragment sizes of a 20-byte reply; the rest goes in the last fragment, which
  // is empty in the {20} case. {3, 0, 5} splits the XID itself across fragments.
  const std::vector<std::vector<size_t>> layouts = {{},           {3, 0, 5}, {0, 0, 4, 16},
                                                    {1, 1, 1, 1}, {20},      {2}};
  listener l;
  std::vector<int> frag_counts;
  std::vector<bytes> seen;
  script srv([&] {
    int c = l.accept_one();
    for (const auto &layout : layouts) {
      int frags = 0;
      auto req = read_record(c, &frags);
      if (!req || req->size() < 4) break;
      frag_counts.push_back(frags);
      seen.push_back(*req);
      write_record(c, msg(get32(req->data()), 20), layout);
    }
    close(c);
  });
  tx_guard t(nx_tx_sockets());
  replies rep(1);
  ASSERT_EQ(nbuf_puts(&rep[0], "left over from an earlier call"), 0);
  std::vector<bytes> sent;
  for (size_t i = 0; i < layouts.size(); ++i) {
    SCOPED_TRACE(i);
    auto xid = static_cast<uint32_t>(0x50 + i);
    sent.push_back(msg(xid, 13 + i));
    ASSERT_EQ(call_one(t.t, kLoop, l.port, 0, kSureMs, sent.back(), &rep[0]), 0) << last_err();
    EXPECT_EQ(nbuf_bytes(rep[0]), msg(xid, 20));
    EXPECT_EQ(rep[0].p[rep[0].n], 0);
  }
  srv.th.join();
  EXPECT_EQ(seen, sent);
  EXPECT_EQ(frag_counts, std::vector<int>(layouts.size(), 1));
}

TEST(TcpRecords, BatchRepliesInAnyOrderAreMatchedByXid) {
  listener l;
  const std::vector<bytes> reqs = {msg(0x101, 40), msg(0x102, 8), msg(0x103, 100)};
  bool got_all = false;
  script srv([&] {
    int c = l.accept_one();
    std::vector<bytes> in;
    for (int i = 0; i < 3; ++i)
      if (auto r = read_record(c)) in.push_back(*r);
    got_all = in == reqs;
    write_record(c, msg(0x103, 30));
    write_record(c, msg(0x999, 12));            // answers nothing
    write_record(c, bytes{0x00, 0x00, 0x01});   // shorter than an XID
    write_record(c, bytes{0x00, 0x00}, {1, 1}); // ditto, in fragments
    write_record(c, msg(0x101, 50), {2, 7});
    write_record(c, msg(0x102, 4));
    read_record(c); // hold the connection until the client leaves
    close(c);
  });
  tx_guard t(nx_tx_sockets());
  replies rep(3);
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(nbuf_puts(&rep[static_cast<size_t>(i)], "stale"), 0);
  ASSERT_EQ(call_batch(t.t, kLoop, l.port, kSureMs, reqs, rep), 0) << last_err();
  EXPECT_EQ(nbuf_bytes(rep[0]), msg(0x101, 50));
  EXPECT_EQ(nbuf_bytes(rep[1]), msg(0x102, 4));
  EXPECT_EQ(nbuf_bytes(rep[2]), msg(0x103, 30));
  t->reset(t.t);
  srv.th.join();
  EXPECT_TRUE(got_all);
}

TEST(TcpCache, FourSlotsWithSlotZeroEvicted) {
  std::vector<std::unique_ptr<rpc_server>> s;
  for (int i = 0; i < 5; ++i)
    s.push_back(std::make_unique<rpc_server>());
  tx_guard t(nx_tx_sockets());
  replies rep(1);
  auto use = [&](int i) {
    bytes req = msg(static_cast<uint32_t>(0x200 + i), 16);
    EXPECT_EQ(call_one(t.t, kLoop, s[static_cast<size_t>(i)]->port(), 0, kSureMs, req, &rep[0]), 0)
        << last_err();
    EXPECT_EQ(nbuf_bytes(rep[0]), rpc_server::reply_to(req));
  };
  auto accepts = [&] {
    std::vector<int> a;
    for (auto &x : s)
      a.push_back(x->accepts());
    return a;
  };
  auto closes = [&] {
    std::vector<int> a;
    for (auto &x : s)
      a.push_back(x->peer_closes());
    return a;
  };
  for (int i = 0; i < 4; ++i)
    use(i);
  for (int i = 0; i < 4; ++i)
    use(i); // all four reused
  EXPECT_EQ(accepts(), (std::vector<int>{1, 1, 1, 1, 0}));
  use(4); // no free slot: the connection in slot 0 (server 0) is closed
  ASSERT_TRUE(wait_until([&] { return s[0]->peer_closes() == 1; }));
  use(1); // still cached
  use(0); // not cached any more: evicts slot 0 again, now server 4's connection
  ASSERT_TRUE(wait_until([&] { return s[4]->peer_closes() == 1; }));
  use(2);
  use(3);
  EXPECT_EQ(accepts(), (std::vector<int>{2, 1, 1, 1, 1}));
  EXPECT_EQ(closes(), (std::vector<int>{1, 0, 0, 0, 1}));
  t->reset(t.t);
  ASSERT_TRUE(wait_until([&] { return closes() == std::vector<int>{2, 1, 1, 1, 1}; }));
  use(1); // after reset every pair connects anew
  EXPECT_EQ(s[1]->accepts(), 2);
}

TEST(TcpCache, HostTextIsMatchedExactly) {
  rpc_server s;
  tx_guard t(nx_tx_sockets());
  replies rep(1);
  for (const char *host : {"localhost", "LOCALHOST", "127.0.0.1", "localhost", "LOCALHOST"})
    ASSERT_EQ(call_one(t.t, host, s.port(), 0, kSureMs, msg(7, 8), &rep[0]), 0)
        << host << ": " << last_err();
  EXPECT_EQ(s.accepts(), 3);
}

TEST(TcpLost, ServerThatClosedAnIdleConnectionGetsTheBatchAgain) {
  rpc_server s;
  tx_guard t(nx_tx_sockets());
  replies rep(3);
  ASSERT_EQ(call_batch(t.t, kLoop, s.port(), kSureMs, {msg(1, 8), msg(2, 8)}, rep), 0) << last_err();
  s.close_all();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::vector<bytes> reqs = {msg(3, 12), msg(4, 16), msg(5, 20)};
  ASSERT_EQ(call_batch(t.t, kLoop, s.port(), kSureMs, reqs, rep), 0) << last_err();
  for (size_t i = 0; i < 3; ++i)
    EXPECT_EQ(nbuf_bytes(rep[i]), rpc_server::reply_to(reqs[i]));
  EXPECT_EQ(s.accepts(), 2);
  EXPECT_EQ(s.requests_per_conn(), (std::vector<int>{2, 3}));
}

// The server takes both requests of a batch but answers only the first; on a fresh
// connection it then goes silent, on a reused one it closes. Neither is retried.
TEST(TcpLost, OneOfTwoRepliesThenNothingIsNotRetried) {
  for (bool reused : {false, true}) {
    SCOPED_TRACE(reused ? "reused connection, server closes" : "fresh connection, time-out");
    listener l;
    script srv([&] {
      int c = l.accept_one();
      if (reused)
        if (auto r = read_record(c)) write_record(c, *r);
      auto a = read_record(c);
      auto b = read_record(c);
      if (a && b) write_record(c, *a);
      if (!reused) read_record(c); // silent until the client gives up and closes
      close(c);
    });
    tx_guard t(nx_tx_sockets());
    replies rep(2);
    if (reused)
      ASSERT_EQ(call_one(t.t, kLoop, l.port, 0, kSureMs, msg(9, 8), &rep[0]), 0) << last_err();
    int64_t start = mono_ms();
    EXPECT_EQ(call_batch(t.t, kLoop, l.port, 300, {msg(10, 8), msg(11, 8)}, rep), TX_ENET);
    int64_t took = mono_ms() - start;
    EXPECT_EQ(last_err(), no_reply(l.port));
    if (!reused) EXPECT_GE(took, 290);
    EXPECT_LT(took, 1500);
    srv.th.join();
    EXPECT_FALSE(l.pending(50)) << "a second connection was opened";
  }
}

TEST(TcpLimits, RecordOfTheLimitIsAcceptedOneByteMoreIsRefused) {
  listener l;
  bool closed_after_refusal = false;
  const size_t limit = NX_MAX_RECORD;
  script srv([&] {
    int c = l.accept_one();
    auto r1 = read_record(c);
    if (r1) write_record(c, msg(get32(r1->data()), limit));
    auto r2 = read_record(c);
    if (r2) write_record(c, msg(get32(r2->data()), limit + 1), {limit / 2, limit / 2});
    char x;
    closed_after_refusal = recv(c, &x, 1, 0) <= 0; // FIN or, with data unread, RST
    close(c);
  });
  tx_guard t(nx_tx_sockets());
  replies rep(1);
  ASSERT_EQ(call_one(t.t, kLoop, l.port, 0, 10000, msg(0x77, 8), &rep[0]), 0) << last_err();
  EXPECT_EQ(rep[0].n, limit);
  EXPECT_TRUE(nbuf_bytes(rep[0]) == msg(0x77, limit));
  EXPECT_EQ(call_one(t.t, kLoop, l.port, 0, 10000, msg(0x78, 8), &rep[0]), TX_ETOOBIG);
  EXPECT_STREQ(last_err(), "reply record exceeds 8388608 bytes");
  srv.th.join();
  EXPECT_TRUE(closed_after_refusal);
}

TEST(TcpLimits, OversizedFragmentHeaderIsRefusedBeforeReading) {
  listener l;
  script srv([&] {
    int c = l.accept_one();
    if (auto r = read_record(c)) {
      unsigned char h[4];
      put32(h, 0x80000000u | (NX_MAX_RECORD + 1));
      write_n(c, h, 4);
      write_n(c, r->data(), 4);
    }
    read_record(c);
    close(c);
  });
  tx_guard t(nx_tx_sockets());
  replies rep(1);
  int64_t start = mono_ms();
  EXPECT_EQ(call_one(t.t, kLoop, l.port, 0, 3000, msg(0x79, 8), &rep[0]), TX_ETOOBIG);
  EXPECT_LT(mono_ms() - start, 2000); // refused at the header, not after the 3000 ms wait
  EXPECT_STREQ(last_err(), "reply record exceeds 8388608 bytes");
}

// The peer closed its end while the connection sat in the cache: the next large send
// hits the closed connection repeatedly. The process must survive (no SIGPIPE) and the
// call go through on a new connection.
TEST(TcpLost, SendToClosedPeerRaisesNoSignal) {
  signal(SIGPIPE, SIG_DFL);
  listener l;
  size_t big_len = 0;
  script srv([&] {
    int a = l.accept_one();
    if (auto r = read_record(a)) write_record(a, *r);
    close(a);
    int b = l.accept_one();
    if (auto r = read_record(b)) {
      big_len = r->size();
      write_record(b, msg(get32(r->data()), 8));
    }
    read_record(b);
    close(b);
  });
  tx_guard t(nx_tx_sockets());
  replies rep(1);
  ASSERT_EQ(call_one(t.t, kLoop, l.port, 0, kSureMs, msg(1, 8), &rep[0]), 0) << last_err();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  bytes big = msg(2, 4 << 20);
  EXPECT_EQ(call_one(t.t, kLoop, l.port, 0, 5000, big, &rep[0]), 0) << last_err();
  EXPECT_EQ(nbuf_bytes(rep[0]), msg(2, 8));
  t->reset(t.t);
  srv.th.join();
  EXPECT_EQ(big_len, big.size());
}

TEST(TcpOpen, FailuresCarryTheirMessages) {
  int closed_port = 0;
  close(listen_tcp(AF_INET, &closed_port));
  tx_guard t(nx_tx_sockets());
  replies rep(1);
  for (int udp : {0, 1}) {
    EXPECT_EQ(call_one(t.t, "no-such-host.invalid", 2049, udp, 1000, msg(1, 8), &rep[0]), TX_ENET);
    EXPECT_STREQ(last_err(), "cannot resolve host");
  }
  EXPECT_EQ(call_one(t.t, kLoop, closed_port, 0, 1000, msg(1, 8), &rep[0]), TX_ENET);
  std::string err = last_err();
  EXPECT_TRUE(err == port_msg("connect to port %d failed (111)", closed_port) ||
              err == port_msg("connection to port %d refused (111)", closed_port))
      << err;
}

TEST(TcpOpen, Ipv6LoopbackIsReached) {
  KV_REQUIRE_IPV6();
  rpc_server s(AF_INET6);
  ASSERT_TRUE(s.listening());
  tx_guard t(nx_tx_sockets());
  replies rep(1);
  bytes req = msg(0x66, 24);
  ASSERT_EQ(call_one(t.t, "::1", s.port(), 0, kSureMs, req, &rep[0]), 0) << last_err();
  EXPECT_EQ(nbuf_bytes(rep[0]), rpc_server::reply_to(req));
}

TEST(TcpBatch, LargeBatchOfLargeRequests) {
  // More requests than one gathered send holds, and requests over 1 MiB each.
  rpc_server s;
  tx_guard t(nx_tx_sockets());
  std::vector<bytes> reqs;
  for (uint32_t i = 0; i < 70; ++i)
    reqs.push_back(msg(1000 + i, i % 10 == 0 ? (1 << 20) + 3 : 100 + i));
  replies rep(reqs.size());
  ASSERT_EQ(call_batch(t.t, kLoop, s.port(), 10000, reqs, rep), 0) << last_err();
  for (size_t i = 0; i < reqs.size(); ++i)
    ASSERT_TRUE(nbuf_bytes(rep[i]) == rpc_server::reply_to(reqs[i])) << i;
}

} // namespace
