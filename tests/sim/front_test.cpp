// The test front end itself: TCP records (several fragments either way), UDP
// datagrams, and the hook that later tests use to inject faults on real sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "common/sim_front.h"
#include "sim_util.h"

using namespace simtest;

namespace {

constexpr const char *kTree = R"({"exports":[{"path":"/e","root":[{"name":"f","size":5000}]}]})";

int connect_lo(int type, int port) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

bool recv_n(int fd, unsigned char *p, size_t n) {
  while (n > 0) {
    ssize_t k = recv(fd, p, n, 0);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// One record from a TCP stream, fragments joined; empty when the stream ended.
bytes recv_record(int fd, int *fragments = nullptr) {
  bytes rec;
  int frags = 0;
  for (;;) {
    unsigned char h[4];
    if (!recv_n(fd, h, 4)) return {};
    uint32_t head = static_cast<uint32_t>(h[0]) << 24 | h[1] << 16 | h[2] << 8 | h[3];
    size_t len = head & 0x7FFFFFFF;
    size_t at = rec.size();
    rec.resize(at + len);
    if (len && !recv_n(fd, rec.data() + at, len)) return {};
    frags++;
    if (head & 0x80000000u) break;
  }
  if (fragments) *fragments = frags;
  return rec;
}

void send_fragments(int fd, const bytes &msg, size_t frag) {
  for (size_t pos = 0; pos < msg.size(); pos += frag) {
    size_t part = std::min(frag, msg.size() - pos);
    uint32_t head = static_cast<uint32_t>(part) | (pos + part == msg.size() ? 0x80000000u : 0);
    unsigned char h[4] = {static_cast<unsigned char>(head >> 24),
                          static_cast<unsigned char>(head >> 16),
                          static_cast<unsigned char>(head >> 8), static_cast<unsigned char>(head)};
    ASSERT_EQ(send(fd, h, 4, MSG_NOSIGNAL), 4);
    ASSERT_EQ(send(fd, msg.data() + pos, part, MSG_NOSIGNAL), static_cast<ssize_t>(part));
  }
}

class SimFront : public ::testing::Test {
protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> g(sim_front::server_mutex());
      ASSERT_EQ(nx_fake_load(kTree), 0);
    }
    ASSERT_TRUE(front.start()) << front.error();
    ASSERT_NE(front.mount_port(), 0);
    ASSERT_NE(front.nfs_port(), front.mount_port());
  }
  static bytes read_call(uint32_t xid, uint32_t count) {
    args a;
    a.fh(node_at(0, "f")).u64(0).u32(count);
    return rpc_call(xid, PROG_NFS, 3, NFS3_READ, a.data());
  }
  static void expect_read_reply(const bytes &rep, uint32_t xid, uint32_t got) {
    reply r(rep);
    expect_accepted(r, xid, ACCEPT_SUCCESS);
    EXPECT_EQ(r.u32(), NFS3_OK);
    ASSERT_EQ(r.u32(), 1u);
    (void)read_fattr(r);
    EXPECT_EQ(r.u32(), got);
  }
  sim_front front;
};

TEST_F(SimFront, TcpRecordsInAndOutOfSeveralFragments) {
  int fd = connect_lo(SOCK_STREAM, front.nfs_port());
  ASSERT_GE(fd, 0);
  send_fragments(fd, read_call(1, 100), 12);
  send_fragments(fd, read_call(2, 4000), 1 << 20); // pipelined on the same connection
  expect_read_reply(recv_record(fd), 1, 100);
  front.set_hook([](const sim_front_call &, sim_front_reply &r) { r.fragment = 1000; });
  send_fragments(fd, read_call(3, 4000), 1 << 20);
  bytes rec2 = recv_record(fd);
  expect_read_reply(rec2, 2, 4000);
  int frags = 0;
  bytes rec3 = recv_record(fd, &frags);
  expect_read_reply(rec3, 3, 4000);
  EXPECT_EQ(frags, static_cast<int>((rec3.size() + 999) / 1000));
  close(fd);
}

TEST_F(SimFront, UdpDatagramsAtBothPorts) {
  int fd = connect_lo(SOCK_DGRAM, front.mount_port());
  ASSERT_GE(fd, 0);
  args m;
  m.str("/e");
  bytes call = rpc_call(9, PROG_MOUNT, 3, MNT3_MNT, m.data());
  ASSERT_EQ(send(fd, call.data(), call.size(), 0), static_cast<ssize_t>(call.size()));
  unsigned char buf[65536];
  ssize_t k = recv(fd, buf, sizeof buf, 0);
  ASSERT_GT(k, 0);
  reply r(bytes(buf, buf + k));
  expect_accepted(r, 9, ACCEPT_SUCCESS);
  EXPECT_EQ(r.u32(), MNT3_OK);
  close(fd);

  int nfd = connect_lo(SOCK_DGRAM, front.nfs_port());
  bytes rc = read_call(10, 50);
  ASSERT_EQ(send(nfd, rc.data(), rc.size(), 0), static_cast<ssize_t>(rc.size()));
  k = recv(nfd, buf, sizeof buf, 0);
  ASSERT_GT(k, 0);
  expect_read_reply(bytes(buf, buf + k), 10, 50);
  close(nfd);
}

TEST_F(SimFront, HookSilencesClosesAndRewrites) {
  std::atomic<int> seen{0};
  front.set_hook([&](const sim_front_call &c, sim_front_reply &r) {
    seen++;
    EXPECT_EQ(c.sim_port, c.listener == 0 ? NX_FAKE_MOUNT_PORT : NX_FAKE_NFS_PORT);
    uint32_t xid = c.n >= 4 ? static_cast<uint32_t>(c.req[3]) : 0;
    if (xid == 1) r.what = sim_front_reply::silence;
    if (xid == 2) r.what = sim_front_reply::close;
    if (xid == 3) r.bytes.assign({0, 0, 0, 3});
  });
  int u = connect_lo(SOCK_DGRAM, front.nfs_port());
  bytes c1 = read_call(1, 10);
  ASSERT_EQ(send(u, c1.data(), c1.size(), 0), static_cast<ssize_t>(c1.size()));
  pollfd p{u, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 300), 0);
  close(u);

  int t = connect_lo(SOCK_STREAM, front.nfs_port());
  send_fragments(t, read_call(3, 10), 1 << 20);
  EXPECT_EQ(recv_record(t), (bytes{0, 0, 0, 3}));
  send_fragments(t, read_call(2, 10), 1 << 20);
  EXPECT_TRUE(recv_record(t).empty()); // connection closed
  close(t);
  EXPECT_EQ(seen.load(), 3);
  EXPECT_EQ(front.calls(), 3);
}

TEST_F(SimFront, RefusedCallsCloseTheConnection) {
  // An NFS call at the MOUNT listener is refused by the simulated server.
  int t = connect_lo(SOCK_STREAM, front.mount_port());
  send_fragments(t, read_call(4, 10), 1 << 20);
  EXPECT_TRUE(recv_record(t).empty());
  close(t);
  front.stop();
  front.stop();
  EXPECT_LT(connect_lo(SOCK_STREAM, front.nfs_port()), 0);
}

} // namespace
