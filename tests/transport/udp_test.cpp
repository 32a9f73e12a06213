// Socket transport over UDP against a loopback script: the retransmission schedule, stray
// datagrams ignored, the deadline, and an ICMP port-unreachable report ending the call.
#include <gtest/gtest.h>

#include "transport/servers.h"

using namespace kvt;

namespace {

constexpr const char *kLoop = "127.0.0.1";

// Kernel receive time of a datagram in milliseconds: the moment it arrived, however late
// the test's thread gets to read it on a loaded machine.
int64_t stamp_ms(msghdr *mh) {
  for (cmsghdr *c = CMSG_FIRSTHDR(mh); c; c = CMSG_NXTHDR(mh, c))
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec ts;
      memcpy(&ts, CMSG_DATA(c), sizeof ts);
      return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    }
  return -1;
}

// qemu-user hands the program no receive stamps; anywhere else a missing one is a fault.
bool stamps_missing_under_emulation(std::initializer_list<int64_t> stamps) {
  bool missing = false;
  for (int64_t at : stamps) missing |= at < 0;
#ifdef KV_EMULATOR
  return missing;
#else
  EXPECT_FALSE(missing) << "a datagram came without its kernel receive stamp";
  return false;
#endif
}
constexpr const char *kNoStamps = "qemu-user passes no SCM_TIMESTAMPNS; the schedule is not measurable";

struct udp_peer {
  int fd = -1, port = 0;
  udp_peer() {
    fd = bind_udp(&port);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
  }
  ~udp_peer() { close(fd); }
  // The next datagram and where it came from; empty on time-out. `at` receives its kernel
  // arrival time (milliseconds on the realtime clock).
  std::optional<bytes> next(int ms, sockaddr_in *from, int64_t *at = nullptr) const {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return std::nullopt;
    bytes b(65536);
    iovec iov{b.data(), b.size()};
    alignas(cmsghdr) unsigned char control[256];
    msghdr mh{};
    mh.msg_name = from;
    mh.msg_namelen = sizeof *from;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    ssize_t r = recvmsg(fd, &mh, 0);
    if (r < 0) return std::nullopt;
    if (at) *at = stamp_ms(&mh);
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
  int64_t t0 = 0, t1 = 0;
  script srv([&] {
    sockaddr_in from{};
    auto first = peer.next(3000, &from, &t0); // dropped: the client must send it again
    auto second = peer.next(3000, &from, &t1);
    if (!first || !second) return;
    got = {*first, *second};
    peer.send_to(from, bytes{0x00, 0x00, 0x0a}); // too short for an XID
    peer.send_to(from, msg(0xabd, 40));          // someone else's reply
    peer.send_to(from, msg(0xabc, 33));
  });
  tx_guard t(nx_tx_sockets());
  replies rep(1);
  ASSERT_EQ(nbuf_puts(&rep[0], "stale"), 0);
  ASSERT_EQ(call_one(t.t, kLoop, peer.port, 1, 3000, req, &rep[0]), 0) << last_err();
  EXPECT_EQ(nbuf_bytes(rep[0]), msg(0xabc, 33));
  srv.th.join();
  EXPECT_EQ(got, (std::vector<bytes>{req, req}));
  if (stamps_missing_under_emulation({t0, t1})) GTEST_SKIP() << kNoStamps;
  int64_t gap = t1 - t0;
  // Resent after the first 500 ms wait, not after a doubled one (1000 ms); the client's
  // poll may wake late on a loaded machine, never early.
  EXPECT_GE(gap, 490);
  EXPECT_LT(gap, 950);
}

TEST(Udp, WaitDoublesUntilTheDeadline) {
  udp_peer peer;
  std::vector<int64_t> arrivals;
  std::atomic<bool> done{false};
  script srv([&] {
    sockaddr_in from{};
    int64_t at = 0;
    while (!done)
      if (peer.next(20, &from, &at)) arrivals.push_back(at);
  });
  tx_guard t(nx_tx_sockets());
  replies rep(1);
  int64_t start = mono_ms();
  EXPECT_EQ(call_one(t.t, kLoop, peer.port, 1, 2500, msg(5, 12), &rep[0]), TX_ENET);
  int64_t took = mono_ms() - start;
  EXPECT_EQ(last_err(), port_msg("no UDP reply from port %d", peer.port));
  EXPECT_GE(took, 2490);
  EXPECT_LT(took, 3300);
  done = true;
  srv.th.join();
  // Sent at about 0, 500 and 1500 ms; the next one (3500 ms) is past the deadline. The
  // 1000 ms between the third send and the deadline absorb late wake-ups of the client.
  ASSERT_EQ(arrivals.size(), 3u);
  if (stamps_missing_under_emulation({arrivals[0], arrivals[1], arrivals[2]})) GTEST_SKIP() << kNoStamps;
  EXPECT_GE(arrivals[1] - arrivals[0], 490);
  EXPECT_LT(arrivals[1] - arrivals[0], 900);
  EXPECT_GE(arrivals[2] - arrivals[1], 990);
  EXPECT_LT(arrivals[2] - arrivals[1], 1400);
}

TEST(Udp, PortUnreachableEndsTheCallAtOnce) {
  int port = 0;
  close(bind_udp(&port));
  tx_guard t(nx_tx_sockets());
  replies rep(1);
  int64_t start = mono_ms();
  EXPECT_EQ(call_one(t.t, kLoop, port, 1, 5000, msg(5, 12), &rep[0]), TX_ENET);
  EXPECT_LT(mono_ms() - start, 2000); // far from the 5000 ms a retransmitting call would take
  EXPECT_EQ(last_err(), port_msg("no UDP reply from port %d", port));
}

} // namespace
