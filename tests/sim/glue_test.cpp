// The simulated server's transport record: single calls and batches. Its host I/O table
// is tested with the socket-backed one in tests/transport/iotable_test.cpp.
#include <gtest/gtest.h>

#include <string>

#include "common/tx_calls.h"
#include "sim_util.h"

using namespace simtest;

namespace {

// Drives the simulated server through the nx_tx record that callers of a real transport use, with
// kvtx helpers wrapping its function pointers. The tests cover how server outcomes become
// transport errors and messages, in what order a batch is served, and how the reply size limit
// applies. Server state is global, so each test loads its own tree, while a tx_guard owns the
// record. Reply buffers belong to the test, which resets their length between calls and frees them
// at the end.
constexpr const char *kTree = R"({"exports":[{"path":"/e","root":[
    {"name":"d","children":[{"name":"f","size":1000}]},{"name":"g","children":[],"generate":60}]}]})";

// --- transport record -------------------------------------------------------

struct tx_guard {
  // Owned by the guard, so the record is destroyed even when an ASSERT leaves the test early.
  nx_tx *t = nx_tx_fake();
  ~tx_guard() {
    if (t) t->destroy(t);
  }
};

TEST(SimTransport, RecordAndSingleCalls) {
  tx_guard g;
  nx_tx *t = g.t;
  ASSERT_NE(t, nullptr);
  EXPECT_NE(t->call, nullptr);
  EXPECT_NE(t->callv, nullptr);
  // This transport has no reset, so the pointer must be checked before it is called.
  EXPECT_EQ(t->reset, nullptr);
  EXPECT_NE(t->destroy, nullptr);
  EXPECT_EQ(t->secure, 0);

  // After a failed load no server is listening, so even the portmapper port refuses the
  // connection.
  EXPECT_EQ(nx_fake_load("nope"), -1);
  bytes req = rpc_call(1, PROG_PMAP, 2, 0);
  nbuf rep{};
  EXPECT_EQ(kvtx::call_raw(t, "anyhost", 111, 0, 1000, req.data(), req.size(), &rep), TX_ENET);
  EXPECT_STREQ(kvtx::last_err(), "fake: connection to port 111 refused");

  ASSERT_EQ(nx_fake_load(kTree), 0);
  // An empty host reaches the same server as "anyhost" did.
  EXPECT_EQ(kvtx::call_raw(t, "", 111, 1, 0, req.data(), req.size(), &rep), TX_OK);
  // Six words: XID, message type, reply status, verifier flavor, verifier length and accept
  // status. NULL adds no result.
  ASSERT_EQ(rep.n, 24u);
  reply p(bytes(rep.p, rep.p + rep.n));
  expect_accepted(p, 1, ACCEPT_SUCCESS);
  // Eight bytes hold only the XID and message type. The port is served but the call is unreadable,
  // so this counts as a timeout, not a refused connection.
  EXPECT_EQ(kvtx::call_raw(t, "h", 2049, 0, 0, req.data(), 8, &rep), TX_ENET);
  EXPECT_STREQ(kvtx::last_err(), "fake: no reply (timeout)");
  EXPECT_EQ(kvtx::call_raw(t, "h", 2050, 0, 0, req.data(), req.size(), &rep), TX_ENET);
  EXPECT_STREQ(kvtx::last_err(), "fake: connection to port 2050 refused");
  nbuf_free(&rep);
}

TEST(SimTransport, BatchesAreAnsweredLastToFirst) {
  ASSERT_EQ(nx_fake_load(kTree), 0);
  tx_guard g;
  nx_tx *t = g.t;
  const fnode *f = node_at(0, "d/f");
  bytes calls[3];
  for (uint32_t i = 0; i < 3; i++) {
    xb a;
    a.fh(f).u64(0).u32(4);
    calls[i] = rpc_call(100 + i, PROG_NFS, 3, NFS3_READ, a.get());
  }
  const unsigned char *req[3] = {calls[0].data(), calls[1].data(), calls[2].data()};
  size_t len[3] = {calls[0].size(), calls[1].size(), calls[2].size()};
  nbuf rep[3] = {};
  // The fault hits one call, the first one served. Serving runs from the last index down, so that
  // is call 2, while each reply still lands at its own call's index.
  ASSERT_EQ(nx_fake_fault("jukebox", 1), 0);
  ASSERT_EQ(kvtx::callv_raw(t, "h", 2049, 1000, req, len, 3, rep), TX_OK);
  for (int i = 0; i < 3; i++) {
    reply p(bytes(rep[i].p, rep[i].p + rep[i].n));
    expect_accepted(p, 100 + static_cast<uint32_t>(i), ACCEPT_SUCCESS);
    EXPECT_EQ(p.u32(), i == 2 ? NFS3ERR_JUKEBOX : NFS3_OK) << i;
  }

  // A failure stops the batch; replies made before it stay in their buffers.
  for (nbuf &b : rep)
    b.n = 0;
  // Three bytes cannot be a call. Index 0 is served last, so calls 2 and 1 are already answered
  // when it fails.
  len[0] = 3;
  EXPECT_EQ(kvtx::callv_raw(t, "h", 2049, 1000, req, len, 3, rep), TX_ENET);
  EXPECT_STREQ(kvtx::last_err(), "fake: no reply (timeout)");
  EXPECT_EQ(rep[0].n, 0u);
  EXPECT_GT(rep[1].n, 0u);
  EXPECT_GT(rep[2].n, 0u);
  for (nbuf &b : rep)
    b.n = 0;
  len[0] = calls[0].size();
  // The drop hits the first call served, index 2, so the batch ends with no replies at all.
  ASSERT_EQ(nx_fake_fault("drop", 1), 0);
  EXPECT_EQ(kvtx::callv_raw(t, "h", 2049, 1000, req, len, 3, rep), TX_ENET);
  EXPECT_STREQ(kvtx::last_err(), "fake: connection to port 2049 refused");
  for (nbuf &b : rep)
    EXPECT_EQ(b.n, 0u);
  // Three from the first batch and two from the second; neither the unreadable nor the dropped
  // call is counted.
  EXPECT_EQ(nx_fake_count(PROG_NFS, NFS3_READ), 5);
  for (nbuf &b : rep)
    nbuf_free(&b);
}

// A reply longer than the call accepts is refused as the socket transport refuses it,
// singly and in a batch; one of exactly that length is handed on.
TEST(SimTransport, RepliesLongerThanTheCallAcceptsAreRefused) {
  ASSERT_EQ(nx_fake_load(kTree), 0);
  tx_guard g;
  nx_tx *t = g.t;
  xb a;
  a.fh(node_at(0, "d/f")).u64(0).u32(4);
  const bytes call = rpc_call(9, PROG_NFS, 3, NFS3_READ, a.get());
  // The real reply length is measured first, so the limits below sit exactly on it and one byte
  // under.
  const size_t len = handle(NX_FAKE_NFS_PORT, call).rep.size();
  ASSERT_GT(len, 24u);
  const unsigned char *req[2] = {call.data(), call.data()};
  const size_t n[2] = {call.size(), call.size()};
  for (size_t limit : {len, len - 1}) {
    SCOPED_TRACE(testing::Message() << "a reply of " << len << " bytes, " << limit << " accepted");
    const bool fits = limit == len;
    nbuf rep[2] = {};
    EXPECT_EQ(
        kvtx::call_raw(t, "h", NX_FAKE_NFS_PORT, 0, 1000, call.data(), call.size(), &rep[0], limit),
        fits ? TX_OK : TX_ETOOBIG);
    EXPECT_EQ(rep[0].n, fits ? len : 0u);
    if (!fits)
      EXPECT_EQ(std::string(kvtx::last_err()),
                "reply record exceeds " + std::to_string(limit) + " bytes");
    // Clears the length but keeps the allocation, so the batch result cannot be mistaken for the
    // single call's.
    rep[0].n = 0;
    EXPECT_EQ(kvtx::callv_raw(t, "h", NX_FAKE_NFS_PORT, 1000, req, n, 2, rep, limit),
              fits ? TX_OK : TX_ETOOBIG);
    // The first reply served is already too long, so both buffers stay empty.
    for (const nbuf &b : rep)
      EXPECT_EQ(b.n, fits ? len : 0u);
    if (!fits)
      EXPECT_EQ(std::string(kvtx::last_err()),
                "reply record exceeds " + std::to_string(limit) + " bytes");
    for (nbuf &b : rep)
      nbuf_free(&b);
  }
}

} // namespace
