// Socket transport over UDP against a loopback script: the retransmission schedule, stray
// datagrams ignored, the deadline, and an ICMP port-unreachable report ending the call.
#include <gtest/gtest.h>

#include "transport/servers.h"

using namespace kvt;

namespace {

constexpr const char *kLoop = "127.0.0.1";

struct udp_peer {
  int fd = -1, port = 0;
  udp_peer() { fd = bind_udp(&port); }
  ~udp_peer() { close(fd); }
  // The next datagram and where it came from; empty on time-out.
  std::optional<bytes> next(int ms, sockaddr_in *from) const {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return std::nullopt;
    bytes b(65536);
    socklen_t len = sizeof *from;
    ssize_t r = recvfrom(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr *>(from), &len);
    if (r < 0) return std::nullopt;
    b.resize(static_cast<size_t>(r));
    return b;
  }
  void send_to(const sockaddr_in &to, const bytes &b) const {
    sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
  }
};

TEST(Udp, RetransmitsAndIgnoresShortAndForeignDatagrams) {
  udp_peer peer;
  bytes req = msg(0xabc, 60);
  std::vector<bytes> got;
  int64_t gap = 0;
  script srv([&] {
    sockaddr_in from{};
    auto first = peer.next(3000, &from); // dropped: the client must send it again
    int64_t t0 = mono_ms();
    auto second = peer.next(3000, &from);
    gap = mono_ms() - t0;
    if (!first || !second) return;
    got = {*first, *second};
    peer.send_to(from, bytes{0x00, 0x00, 0x0a}); // too short for an XID
    peer.send_to(from, msg(0xabd, 40));          // someone else's reply
    peer.send_to(from, msg(0xabc, 33));
  });
  tx_guard t(nx_tx_sockets());
  replies rep(1);
  ASSERT_EQ(nbuf_puts(&rep[0], "stale"), 0);
  ASSERT_EQ(call_one(t.t, kLoop, peer.port, 1, 3000, req, &rep[0]), 0) << t->err;
  EXPECT_EQ(nbuf_bytes(rep[0]), msg(0xabc, 33));
  srv.th.join();
  EXPECT_EQ(got, (std::vector<bytes>{req, req}));
  EXPECT_GE(gap, 450);
  EXPECT_LE(gap, 800);
}

TEST(Udp, WaitDoublesUntilTheDeadline) {
  udp_peer peer;
  std::vector<int64_t> arrivals;
  std::atomic<bool> done{false};
  script srv([&] {
    sockaddr_in from{};
    while (!done)
      if (peer.next(20, &from)) arrivals.push_back(mono_ms());
  });
  tx_guard t(nx_tx_sockets());
  replies rep(1);
  int64_t start = mono_ms();
  EXPECT_EQ(call_one(t.t, kLoop, peer.port, 1, 1700, msg(5, 12), &rep[0]), -1);
  int64_t took = mono_ms() - start;
  EXPECT_EQ(t->err, port_msg("no UDP reply from port %d", peer.port));
  EXPECT_GE(took, 1690);
  EXPECT_LT(took, 2200);
  done = true;
  srv.th.join();
  // Sent at about 0, 500 and 1500 ms; the next one (3500 ms) is past the deadline.
  ASSERT_EQ(arrivals.size(), 3u);
  EXPECT_NEAR(static_cast<double>(arrivals[1] - arrivals[0]), 500, 150);
  EXPECT_NEAR(static_cast<double>(arrivals[2] - arrivals[1]), 1000, 150);
}

TEST(Udp, PortUnreachableEndsTheCallAtOnce) {
  int port = 0;
  close(bind_udp(&port));
  tx_guard t(nx_tx_sockets());
  replies rep(1);
  int64_t start = mono_ms();
  EXPECT_EQ(call_one(t.t, kLoop, port, 1, 5000, msg(5, 12), &rep[0]), -1);
  EXPECT_LT(mono_ms() - start, 1000);
  EXPECT_EQ(t->err, port_msg("no UDP reply from port %d", port));
}

} // namespace
