// The simulated server's two adapters: the transport record (single calls and batches)
// and the host I/O table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "common/tx_calls.h"
#include <string>

#include "sim_util.h"

using namespace simtest;

namespace {

constexpr const char *kTree = R"({"exports":[{"path":"/e","root":[
    {"name":"d","children":[{"name":"f","size":1000}]},{"name":"g","children":[],"generate":60}]}]})";

// --- transport record -------------------------------------------------------

struct tx_guard {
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
  EXPECT_EQ(t->reset, nullptr);
  EXPECT_NE(t->destroy, nullptr);
  EXPECT_EQ(t->secure, 0);

  EXPECT_EQ(nx_fake_load("nope"), -1);
  bytes req = rpc_call(1, PROG_PMAP, 2, 0);
  nbuf rep{};
  EXPECT_EQ(kvtx::call_raw(t, "anyhost", 111, 0, 1000, req.data(), req.size(), &rep), TX_ENET);
  EXPECT_STREQ(kvtx::last_err(), "fake: connection to port 111 refused");

  ASSERT_EQ(nx_fake_load(kTree), 0);
  EXPECT_EQ(kvtx::call_raw(t, "", 111, 1, 0, req.data(), req.size(), &rep), TX_OK);
  ASSERT_EQ(rep.n, 24u);
  reply p(bytes(rep.p, rep.p + rep.n));
  expect_accepted(p, 1, ACCEPT_SUCCESS);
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
  len[0] = 3;
  EXPECT_EQ(kvtx::callv_raw(t, "h", 2049, 1000, req, len, 3, rep), TX_ENET);
  EXPECT_STREQ(kvtx::last_err(), "fake: no reply (timeout)");
  EXPECT_EQ(rep[0].n, 0u);
  EXPECT_GT(rep[1].n, 0u);
  EXPECT_GT(rep[2].n, 0u);
  for (nbuf &b : rep)
    b.n = 0;
  len[0] = calls[0].size();
  ASSERT_EQ(nx_fake_fault("drop", 1), 0);
  EXPECT_EQ(kvtx::callv_raw(t, "h", 2049, 1000, req, len, 3, rep), TX_ENET);
  EXPECT_STREQ(kvtx::last_err(), "fake: connection to port 2049 refused");
  for (nbuf &b : rep)
    EXPECT_EQ(b.n, 0u);
  EXPECT_EQ(nx_fake_count(PROG_NFS, NFS3_READ), 5);
  for (nbuf &b : rep)
    nbuf_free(&b);
}

// --- host I/O table ---------------------------------------------------------

struct post_result {
  int rc;
  std::string body;
  bool has_body;
  long status;
  std::string err;
};

post_result post(const char *url, const char *body) {
  const kelvane_io *io = nx_io_fake();
  char *ob = reinterpret_cast<char *>(1);
  char *oe = nullptr;
  long status = -5;
  post_result r{};
  r.rc = io->http_post(io->ctx, url, body, "application/x-onc-rpc+base64", &ob, &status, &oe);
  r.has_body = ob != nullptr;
  if (ob) r.body = ob;
  if (oe) r.err = oe;
  r.status = status;
  io->free_buf(io->ctx, ob);
  io->free_buf(io->ctx, oe);
  return r;
}

std::string b64(const bytes &b) {
  char *s = nx_b64enc(b.data(), b.size());
  std::string r = s;
  free(s);
  return r;
}

TEST(SimIo, PostAnswersFromTheSimulatedServer) {
  ASSERT_EQ(nx_fake_load(kTree), 0);
  const kelvane_io *io = nx_io_fake();
  ASSERT_EQ(io, nx_io_fake());
  EXPECT_EQ(io->ctx, nullptr);
  std::string call = b64(rpc_call(0x42, PROG_PMAP, 2, 0));
  for (const char *url :
       {"nfsrpc://x:111/udp", "nfsrpc://x:111/tcp", "nfsrpc://a:b:111/", "nfsrpc://h:111junk/x"}) {
    SCOPED_TRACE(url);
    post_result r = post(url, call.c_str());
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.err.empty());
    nbuf dec{};
    ASSERT_EQ(nx_b64dec(r.body.c_str(), &dec), 0);
    reply p(bytes(dec.p, dec.p + dec.n));
    nbuf_free(&dec);
    expect_accepted(p, 0x42, ACCEPT_SUCCESS);
    EXPECT_TRUE(p.at_end());
  }
  // The MOUNT port reached through the URL's port.
  xb m;
  m.opaque("/e");
  post_result r =
      post("nfsrpc://srv:20048/tcp", b64(rpc_call(3, PROG_MOUNT, 3, MNT3_MNT, m.get())).c_str());
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(nx_fake_count(PROG_MOUNT, MNT3_MNT), 1);
}

TEST(SimIo, PostFailures) {
  ASSERT_EQ(nx_fake_load(kTree), 0);
  std::string call = b64(rpc_call(0x42, PROG_PMAP, 2, 0));
  struct row {
    const char *url;
    const char *body;
    const char *err;
  } rows[] = {
      {"nfsrpc://x/tcp", call.c_str(), "bad url"},
      {nullptr, call.c_str(), "bad url"},
      {"http://x:111/udp", call.c_str(), "bad url"},
      {"nfsrpc://x:111", call.c_str(), "bad url"},
      {"nfsrpc:///tcp", call.c_str(), "bad url"},
      {"nfsrpc://:111/tcp", call.c_str(), "bad url"},
      {"nfsrpc:", call.c_str(), "bad url"},
      {"nfsrpc://x:111/udp", "QQ\tQQ", "bad body"},
      {"nfsrpc://x:111/udp", "*", "bad body"},
      {"nfsrpc://x:112/udp", call.c_str(), "connection refused"},
      {"nfsrpc://x:abc/udp", call.c_str(), "connection refused"},
      {"nfsrpc://x:99999999999999999999/udp", call.c_str(), "connection refused"},
      {"nfsrpc://x:111/udp", nullptr, "connection refused"}, // empty call: no reply
      {"nfsrpc://x:111/udp", "", "connection refused"},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.url ? w.url : "(null)");
    post_result r = post(w.url, w.body);
    EXPECT_EQ(r.rc, -1);
    EXPECT_FALSE(r.has_body);
    EXPECT_EQ(r.status, -5);
    EXPECT_EQ(r.err, w.err);
  }
  // Without places for the outputs nothing is written and nothing leaks.
  const kelvane_io *io = nx_io_fake();
  EXPECT_EQ(io->http_post(nullptr, "nfsrpc://x/tcp", "", "", nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(io->http_post(nullptr, "nfsrpc://x:111/tcp", call.c_str(), nullptr, nullptr, nullptr,
                          nullptr),
            0);
}

TEST(SimIo, GetIsNotUsed) {
  const kelvane_io *io = nx_io_fake();
  char *ob = reinterpret_cast<char *>(1);
  char *oe = nullptr;
  long status = 7;
  EXPECT_EQ(io->http_get(io->ctx, "nfsrpc://x:111/udp", &ob, &status, &oe), -1);
  EXPECT_EQ(ob, nullptr);
  ASSERT_NE(oe, nullptr);
  EXPECT_STREQ(oe, "GET not used");
  EXPECT_EQ(status, 7);
  io->free_buf(io->ctx, oe);
  EXPECT_EQ(io->http_get(io->ctx, nullptr, nullptr, nullptr, nullptr), -1);
}

} // namespace
