// Real exchanges with the system portmapper on 127.0.0.1:111: a hand-encoded PMAPPROC_NULL
// call over TCP and UDP, through the socket transport and through the bridge over the
// library's socket-backed table.
#include <stdint.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/realserver.h"
#include "common/tx_calls.h"
#include "transport/transport.h"
#include "wire/protocol.h"

namespace {

// Builds the bare RPC message of ten words, 40 bytes, without a TCP record mark, so the same bytes
// serve TCP and UDP.
std::vector<unsigned char> pmap_null_call(uint32_t xid) {
  const uint32_t words[] = {xid,
                            RPC_CALL,
                            2,
                            PROG_PMAP,
                            2,
                            PMAPPROC_NULL,
                            AUTH_NONE_FLAVOR,
                            0, // credentials
                            AUTH_NONE_FLAVOR,
                            0}; // verifier
  std::vector<unsigned char> b;
  // Shifts of 24, 16, 8 and 0 put the high byte first whatever the host's byte order: 0x6b760001
  // becomes 6b 76 00 01.
  for (uint32_t w : words)
    for (int shift = 24; shift >= 0; shift -= 8)
      b.push_back(static_cast<unsigned char>(w >> shift));
  return b;
}

// XID, REPLY, MSG_ACCEPTED, a verifier, SUCCESS, and no results for the NULL procedure.
void expect_accepted_null_reply(const nbuf &rep, uint32_t xid) {
  xdec d;
  xd_init(&d, rep.p, rep.n);
  EXPECT_EQ(xd_u32(&d), xid);
  EXPECT_EQ(xd_u32(&d), RPC_REPLY);
  EXPECT_EQ(xd_u32(&d), MSG_ACCEPTED);
  // The flavor is not checked, but it has to be read to move the decoder on to the verifier body.
  xd_u32(&d); // verifier flavor
  size_t len = 0;
  xd_opaque(&d, &len, 400);
  EXPECT_EQ(xd_u32(&d), ACCEPT_SUCCESS);
  EXPECT_TRUE(xd_ok(&d));
  // Nothing may follow the status word; with an empty verifier the whole reply is six words, 24
  // bytes.
  EXPECT_EQ(d.off, d.n);
}

// Returned by value: a caller's c_str() stays valid only until the end of the full expression that
// makes the call.
std::string pmap_host() {
  const kvtest::real_server &rs = kvtest::real_server_env();
  return rs.loaded ? rs.host() : "127.0.0.1";
}

struct transport_case {
  const char *name;
  bool bridge;
  int udp;
};

TEST(PortmapperNull, AcceptedOverEveryTransport) {
  KV_REQUIRE_PORTMAPPER();
  const transport_case cases[] = {{"sockets, TCP", false, 0},
                                  {"sockets, UDP", false, 1},
                                  {"bridge over the socket table, TCP", true, 0},
                                  {"bridge over the socket table, UDP", true, 1}};
  // Declared outside the case loop so that the eight calls carry distinct XIDs, 0x6b760001 to
  // 0x6b760008, and no reply can pass for another call's.
  uint32_t xid = 0x6b760001;
  for (const transport_case &c : cases) {
    SCOPED_TRACE(c.name);
    // A new transport for each case, so no cached connection carries over from the one before.
    nx_tx *t = c.bridge ? nx_tx_io(nx_io_socket()) : nx_tx_sockets();
    ASSERT_NE(t, nullptr);
    nbuf rep{};
    for (int round = 0; round < 2; ++round, ++xid) { // the second TCP call reuses its connection
      auto req = pmap_null_call(xid);
      ASSERT_EQ(kvtx::call_raw(t, pmap_host().c_str(), PMAP_PORT, c.udp, 5000, req.data(), req.size(), &rep), 0)
          << kvtx::last_err();
      expect_accepted_null_reply(rep, xid);
    }
    nbuf_free(&rep);
    t->destroy(t);
  }
}

TEST(PortmapperNull, BatchOnOneConnection) {
  KV_REQUIRE_PORTMAPPER();
  nx_tx *t = nx_tx_sockets();
  ASSERT_NE(t, nullptr);
  constexpr int k = 8;
  std::vector<std::vector<unsigned char>> reqs;
  std::vector<const unsigned char *> p;
  std::vector<size_t> n;
  for (uint32_t i = 0; i < k; ++i) {
    reqs.push_back(pmap_null_call(0x6b762000 + i));
    // When reqs grows, its inner vectors are moved and keep their heap storage, so the pointers
    // collected here stay valid.
    p.push_back(reqs.back().data());
    n.push_back(reqs.back().size());
  }
  std::vector<nbuf> rep(k, nbuf{});
  ASSERT_EQ(kvtx::callv_raw(t, pmap_host().c_str(), PMAP_PORT, 5000, p.data(), n.data(), k, rep.data()), 0)
      << kvtx::last_err();
  for (uint32_t i = 0; i < k; ++i) {
    SCOPED_TRACE(i);
    // Slot i must hold the answer to request i, whatever order the replies arrived in.
    expect_accepted_null_reply(rep[i], 0x6b762000 + i);
    nbuf_free(&rep[i]);
  }
  t->destroy(t);
}

} // namespace
