// The socket front end itself: TCP records (several fragments either way), UDP
// datagrams, and the hook that later tests use to inject faults on real sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "sim/front/front.h"
#include "sim_util.h"

using namespace simtest;

namespace {

// Puts the simulated server behind real loopback sockets through sim_front and talks to it as an
// outside client would, over TCP records and UDP datagrams. Server state is shared with the
// threads of the front end, so trees are loaded and switches set under server_mutex before a front
// starts. A hook sees a call together with its prepared reply and can change, silence or log it;
// it runs on the front's side, so what it shares with a test needs an atomic, a lock or a stop
// before reading.
constexpr const char *kTree = R"({"exports":[{"path":"/e","root":[{"name":"f","size":5000}]}]})";

// Returns a connected socket or -1. Connecting a UDP socket only fixes its peer, so the tests can
// use plain send and recv for both types.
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
  // Two seconds without data make recv fail, so a missing reply ends in a failed check and not in
  // a hung test.
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

bool recv_n(int fd, unsigned char *p, size_t n) {
  while (n > 0) {
    // TCP may deliver fewer bytes than asked for, so reading goes on until n is used up. End of
    // stream, an error and a timeout all return false.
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
    // The top bit marks the last fragment and the other 31 hold its length: 0x80000064 is a final
    // fragment of 100 bytes. The headers are left out of the joined record.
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

// Cuts a message into records of at most frag bytes: 30 bytes with frag 12 go out as 12, 12 and 6,
// the last one marked as final. A frag larger than the message sends it whole.
void send_fragments(int fd, const bytes &msg, size_t frag) {
  for (size_t pos = 0; pos < msg.size(); pos += frag) {
    size_t part = std::min(frag, msg.size() - pos);
    uint32_t head = static_cast<uint32_t>(part) | (pos + part == msg.size() ? 0x80000000u : 0);
    unsigned char h[4] = {static_cast<unsigned char>(head >> 24),
                          static_cast<unsigned char>(head >> 16),
                          static_cast<unsigned char>(head >> 8), static_cast<unsigned char>(head)};
    // MSG_NOSIGNAL turns a write to a closed connection into a failed check; without it the signal
    // could end the test program.
    ASSERT_EQ(send(fd, h, 4, MSG_NOSIGNAL), 4);
    ASSERT_EQ(send(fd, msg.data() + pos, part, MSG_NOSIGNAL), static_cast<ssize_t>(part));
  }
}

class SimFront : public ::testing::Test {
protected:
  void SetUp() override {
    {
      // The inner block releases the lock before the front is started.
      std::lock_guard<std::mutex> g(sim_front::server_mutex());
      ASSERT_EQ(nx_fake_load(kTree), 0);
    }
    ASSERT_TRUE(front.start()) << front.error();
    ASSERT_NE(front.mount_port(), 0);
    ASSERT_NE(front.nfs_port(), front.mount_port());
  }
  static bytes read_call(uint32_t xid, uint32_t count) {
    xb a;
    a.fh(node_at(0, "f")).u64(0).u32(count);
    return rpc_call(xid, PROG_NFS, 3, NFS3_READ, a.get());
  }
  // Checks a successful READ reply up to its byte count. The attributes must be present, since
  // they are read past to reach the count; the data itself is not compared.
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
  // Set only after reply 1 has been read. Call 2 may already be answered by then, so its fragments
  // are not counted; call 3 is sent afterwards and is sure to meet the hook.
  front.set_hook([](const sim_front_call &, sim_front_reply &r) { r.fragment = 1000; });
  send_fragments(fd, read_call(3, 4000), 1 << 20);
  bytes rec2 = recv_record(fd);
  expect_read_reply(rec2, 2, 4000);
  int frags = 0;
  bytes rec3 = recv_record(fd, &frags);
  expect_read_reply(rec3, 3, 4000);
  // Rounds up: a record of 4120 bytes in pieces of 1000 needs (4120 + 999) / 1000 = 5 fragments.
  EXPECT_EQ(frags, static_cast<int>((rec3.size() + 999) / 1000));
  close(fd);
}

TEST_F(SimFront, UdpDatagramsAtBothPorts) {
  int fd = connect_lo(SOCK_DGRAM, front.mount_port());
  ASSERT_GE(fd, 0);
  xb m;
  m.opaque("/e");
  bytes call = rpc_call(9, PROG_MOUNT, 3, MNT3_MNT, m.get());
  ASSERT_EQ(send(fd, call.data(), call.size(), 0), static_cast<ssize_t>(call.size()));
  // Large enough for any UDP payload, so a reply cannot be cut off by the buffer.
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
    // The hook is told the simulated port that the listener stands for, not the real port the
    // client connected to.
    EXPECT_EQ(c.sim_port, c.listener == 0 ? NX_FAKE_MOUNT_PORT : NX_FAKE_NFS_PORT);
    // The transaction id is sent high byte first, so for ids below 256 the fourth byte is the
    // whole value. Calls too short to have one count as 0.
    uint32_t xid = c.n >= 4 ? static_cast<uint32_t>(c.req[3]) : 0;
    if (xid == 1) r.what = sim_front_reply::silence;
    if (xid == 2) r.what = sim_front_reply::close;
    if (xid == 3) r.bytes.assign({0, 0, 0, 3});
  });
  // Declared after the counter the hook captures, so it is destroyed first, while that counter
  // still exists.
  sim_front::hook_scope unhook{front};
  int u = connect_lo(SOCK_DGRAM, front.nfs_port());
  bytes c1 = read_call(1, 10);
  ASSERT_EQ(send(u, c1.data(), c1.size(), 0), static_cast<ssize_t>(c1.size()));
  pollfd p{u, POLLIN, 0};
  // Silence can only be seen as time passing: nothing may arrive within 300 ms.
  EXPECT_EQ(poll(&p, 1, 300), 0);
  close(u);

  // The rewritten reply is fetched before the closing one, because both use this connection and
  // nothing can follow the close.
  int t = connect_lo(SOCK_STREAM, front.nfs_port());
  send_fragments(t, read_call(3, 10), 1 << 20);
  EXPECT_EQ(recv_record(t), (bytes{0, 0, 0, 3}));
  send_fragments(t, read_call(2, 10), 1 << 20);
  EXPECT_TRUE(recv_record(t).empty()); // connection closed
  close(t);
  EXPECT_EQ(seen.load(), 3);
  // The front's own counter includes the silenced and the closed call.
  EXPECT_EQ(front.calls(), 3);
}

TEST_F(SimFront, RefusedCallsCloseTheConnection) {
  // An NFS call at the MOUNT listener is refused by the simulated server.
  int t = connect_lo(SOCK_STREAM, front.mount_port());
  send_fragments(t, read_call(4, 10), 1 << 20);
  EXPECT_TRUE(recv_record(t).empty());
  close(t);
  // Kept in a local because the front reports port 0 once it is stopped. The second stop must do
  // no harm, and the old port must no longer accept connections.
  int nfs = front.nfs_port();
  front.stop();
  front.stop();
  EXPECT_EQ(front.nfs_port(), 0);
  EXPECT_LT(connect_lo(SOCK_STREAM, nfs), 0);
}

// One UDP exchange with a listener of the front end; the reply, empty when none came.
bytes udp_exchange(int port, const bytes &call) {
  int fd = connect_lo(SOCK_DGRAM, port);
  if (fd < 0) return {};
  bytes out;
  unsigned char buf[65536];
  // The reply is read only if the whole call went out. A failed send and a timeout both leave the
  // result empty.
  if (send(fd, call.data(), call.size(), 0) == static_cast<ssize_t>(call.size())) {
    ssize_t k = recv(fd, buf, sizeof buf, 0);
    if (k > 0) out.assign(buf, buf + k);
  }
  close(fd);
  return out;
}

// Asks the portmapper for a port. The fourth argument word is the port field, which a query leaves
// at 0, and an answer of 0 means that the program is not registered.
uint32_t getport(int pmap_port, uint32_t prog, uint32_t proto, uint32_t vers = 3) {
  xb a;
  a.u32(prog).u32(vers).u32(proto).u32(0);
  bytes rep = udp_exchange(pmap_port, rpc_call(77, PROG_PMAP, 2, PMAPPROC_GETPORT, a.get(), 0));
  reply r(rep);
  expect_accepted(r, 77, ACCEPT_SUCCESS);
  return r.u32();
}

// The portmapper behind real sockets tells the ports that are really served: the
// simulated ones mean nothing to a client outside the process.
TEST(SimFrontPortmapper, GetportAnswersTheRealPorts) {
  {
    std::lock_guard<std::mutex> g(sim_front::server_mutex());
    ASSERT_EQ(nx_fake_load(kTree), 0);
  }
  // Both fronts stand before the same simulated server and differ only in the services listed, so
  // a different answer for NFS comes from the front that was asked.
  sim_front full({{NX_FAKE_PMAP_PORT}, {NX_FAKE_MOUNT_PORT}, {NX_FAKE_NFS_PORT}}, "127.0.0.1");
  sim_front no_nfs({{NX_FAKE_PMAP_PORT}, {NX_FAKE_MOUNT_PORT}}, "127.0.0.1");
  ASSERT_TRUE(full.start()) << full.error();
  ASSERT_TRUE(no_nfs.start()) << no_nfs.error();
  // If the real port equalled the simulated one, the cases below could not tell which of the two
  // was reported.
  ASSERT_NE(full.mount_port(), NX_FAKE_MOUNT_PORT);
  constexpr uint32_t TCP = IPPROTO_TCP_NUM, UDP = IPPROTO_UDP_NUM;
  struct {
    const sim_front *front;
    uint32_t prog, proto;
    int want;
  } cases[] = {
      {&full, PROG_MOUNT, TCP, full.mount_port()},
      {&full, PROG_MOUNT, UDP, full.mount_port()},
      {&full, PROG_NFS, TCP, full.nfs_port()},
      {&full, PROG_NFS, UDP, 0}, // no NFS over UDP
      {&no_nfs, PROG_NFS, TCP, 0},
      {&no_nfs, PROG_MOUNT, TCP, no_nfs.mount_port()},
      {&full, 100021, TCP, 0},
  };
  for (const auto &c : cases)
    EXPECT_EQ(getport(c.front->pmap_port(), c.prog, c.proto), static_cast<uint32_t>(c.want))
        << "program " << c.prog << " protocol " << c.proto;
}

// Serving NFS v4 only, the portmapper registers version 4 at the real NFS port and
// neither NFS v3 nor MOUNT; the call log names the COMPOUND.
TEST(SimFrontPortmapper, RegistersVersion4AtTheRealNfsPort) {
  {
    std::lock_guard<std::mutex> g(sim_front::server_mutex());
    ASSERT_EQ(nx_fake_load(kTree), 0);
    // The switches are set after the load and under the same lock, before the front exists, so no
    // call can meet a half-configured server.
    ASSERT_EQ(nx_fake_fault("v4", 1), 0);
    ASSERT_EQ(nx_fake_fault("v3_off", 1), 0);
  }
  sim_front v4({{NX_FAKE_PMAP_PORT}, {NX_FAKE_NFS_PORT}}, "127.0.0.1");
  ASSERT_TRUE(v4.start()) << v4.error();
  constexpr uint32_t TCP = IPPROTO_TCP_NUM;
  EXPECT_EQ(getport(v4.pmap_port(), PROG_NFS, TCP, 4), static_cast<uint32_t>(v4.nfs_port()));
  EXPECT_EQ(getport(v4.pmap_port(), PROG_NFS, TCP, 3), 0u);
  EXPECT_EQ(getport(v4.pmap_port(), PROG_MOUNT, TCP, 3), 0u);
  std::string line;
  v4.set_hook(
      [&](const sim_front_call &c, sim_front_reply &r) { line = sim_front_describe(c, r); });
  sim_front::hook_scope unhook{v4};
  compound4 c;
  c.putrootfh().getfh();
  int t = connect_lo(SOCK_STREAM, v4.nfs_port());
  send_fragments(t, c.call(9), 1 << 20);
  bytes rep = recv_record(t);
  close(t);
  ASSERT_GE(rep.size(), 28u);
  // The six header words fill bytes 0 to 23 and the status bytes 24 to 27, so byte 27 is its
  // lowest byte.
  EXPECT_EQ(rep[27], 0u) << "NFS4_OK";
  v4.stop(); // the hook's thread is joined: its line can be read
  EXPECT_NE(line.find(" tcp NFS4 COMPOUND -> "), std::string::npos) << line;
  std::lock_guard<std::mutex> g(sim_front::server_mutex());
  // Puts a fresh tree in place for whatever runs next in this process, since the server state
  // outlives the test.
  ASSERT_EQ(nx_fake_load(kTree), 0);
}

TEST(SimFrontPorts, FixedPortsAndServicesLeftOut) {
  int taken = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The port is left at 0, so the system picks a free one and getsockname reports it. The socket
  // stays open to the end, which keeps that port busy for both fronts below.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr *>(&a), &len), 0);
  int busy = ntohs(a.sin_port);

  // The second value asks for a fixed port. A busy port makes the start fail with a message naming
  // it.
  sim_front required({{NX_FAKE_NFS_PORT, busy}}, "127.0.0.1");
  EXPECT_FALSE(required.start());
  EXPECT_NE(required.error().find("cannot bind port " + std::to_string(busy)), std::string::npos)
      << required.error();

  // The third value makes a service optional: its busy port is skipped and reported as 0, while
  // the rest still starts.
  sim_front optional({{NX_FAKE_PMAP_PORT, busy, true}, {NX_FAKE_NFS_PORT}}, "127.0.0.1");
  ASSERT_TRUE(optional.start()) << optional.error();
  EXPECT_EQ(optional.pmap_port(), 0);
  EXPECT_NE(optional.nfs_port(), 0);
  int free_port = optional.nfs_port();
  optional.stop();

  // Takes the port the stopped front had just used, which works only if stop has released it.
  sim_front fixed({{NX_FAKE_NFS_PORT, free_port}}, "127.0.0.1");
  ASSERT_TRUE(fixed.start()) << fixed.error();
  EXPECT_EQ(fixed.nfs_port(), free_port);

  // Only a numeric address is accepted; the name is not looked up, and the failure appears at
  // start, not on construction.
  sim_front bad({{NX_FAKE_NFS_PORT}}, "localhost");
  EXPECT_FALSE(bad.start());
  EXPECT_EQ(bad.error(), "not an IPv4 address: localhost");
  close(taken);
}

TEST_F(SimFront, DescribesEachCallInOneLine) {
  std::vector<std::string> lines;
  std::mutex mu;
  front.set_hook([&](const sim_front_call &c, sim_front_reply &r) {
    // The hook may run for a UDP and a TCP call at the same time, so the list is guarded.
    std::lock_guard<std::mutex> g(mu);
    lines.push_back(sim_front_describe(c, r));
  });
  sim_front::hook_scope unhook{front};
  // Waiting for this reply puts its line first in the list.
  ASSERT_FALSE(udp_exchange(front.nfs_port(), read_call(5, 10)).empty());
  bytes short_call = {1, 2, 3};
  int u = connect_lo(SOCK_DGRAM, front.nfs_port());
  ASSERT_EQ(send(u, short_call.data(), short_call.size(), 0), 3);
  int t = connect_lo(SOCK_STREAM, front.mount_port());
  send_fragments(t, read_call(6, 10), 1 << 20); // NFS at the MOUNT port: refused
  EXPECT_TRUE(recv_record(t).empty());
  close(t);
  close(u);
  std::lock_guard<std::mutex> g(mu);
  ASSERT_EQ(lines.size(), 3u);
  // Searching backwards from position 0 can match only at the start, so this checks that the line
  // begins with the client's address.
  EXPECT_EQ(lines[0].rfind("127.0.0.1:", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(" udp NFS3 READ -> "), std::string::npos) << lines[0];
  // A datagram too short to hold a call header is still logged, with its size in place of a
  // procedure name.
  EXPECT_NE(lines[1].find(" udp (3 bytes, no call header) -> no reply"), std::string::npos)
      << lines[1];
  EXPECT_NE(lines[2].find(" tcp NFS3 READ -> connection closed"), std::string::npos) << lines[2];
}

} // namespace
