// Fault switches of the simulated server acting exactly as often as their counts say,
// and the two adapters around it: the transport record and the host I/O table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sim_util.h"

using namespace simtest;

namespace {

// Sends encoded RPC calls to an in-process simulated NFS server and checks how its fault switches
// change the replies, then reaches the same server through a transport record and through an I/O
// table that carries base64 bodies. The server is shared state: a load installs the tree, a switch
// is armed after it, and node handles are taken from the loaded tree. The fixture loads before
// each of its tests, while the transport and I/O tests load for themselves. Results are judged
// from the reply bytes, the call counters and the switch values left in the server state.
constexpr const char *kTree = R"({"exports":[{"path":"/e","root":[
    {"name":"d","children":[{"name":"f","size":1000}]},{"name":"g","children":[],"generate":60}]}]})";

class SimFaults : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(nx_fake_load(kTree), 0); }
  // Encodes a call whose arguments are enough for the server to answer NFS3_OK when no fault acts.
  // Each call starts with the node's handle, and procedures not named below need nothing more.
  static bytes nfs_call(uint32_t proc, const fnode *n, uint32_t xid = 77) {
    xb a;
    a.fh(n);
    if (proc == NFS3_LOOKUP) a.opaque("f");
    if (proc == NFS3_READ) a.u64(0).u32(10);
    // Cookie 0 and verifier 0 start a listing from the beginning. The protocol gives READDIR one
    // count and READDIRPLUS two, so a READDIR call carries one spare word at its end.
    if (proc == NFS3_READDIR || proc == NFS3_READDIRPLUS) a.u64(0).u64(0).u32(4096).u32(4096);
    return rpc_call(xid, PROG_NFS, 3, proc, a.get());
  }
  // The nfsstat3 of an accepted NFS reply, or -1 when the reply is not one.
  static int64_t status_of(const result &r) {
    // An accepted reply with an empty verifier has six header words, 24 bytes, and the status
    // makes 28. The nine-byte garbage reply therefore gives -1. The wide return type keeps -1
    // apart from every 32-bit status.
    if (r.rc != 0 || r.rep.size() < 28) return -1;
    reply p(r.rep);
    for (int i = 0; i < 5; i++)
      (void)p.u32();
    if (p.u32() != ACCEPT_SUCCESS) return -1;
    return p.u32();
  }
};

bool is_garbage(const result &r) {
  // The call itself succeeds with rc 0; only the nine bytes of the body are wrong. This separates
  // garbage from a dropped call, which gives rc -1.
  return r.rc == 0 && r.rep == bytes{0, 0, 'g', 'a', 'r', 'b', 'a', 'g', 'e'};
}

TEST_F(SimFaults, CountSwitchesActExactlyAsOftenAsTheirCount) {
  struct row {
    const char *sw;
    uint32_t proc;
    const char *path;
    bool counted; // whether the affected calls reach the counters
  } rows[] = {
      {"jukebox", NFS3_GETATTR, "d/f", true}, {"jukebox", NFS3_READDIR, "d", true},
      {"stale", NFS3_READ, "d/f", true},      {"stale", NFS3_READDIRPLUS, "d", true},
      {"drop", NFS3_GETATTR, "d/f", false},   {"garbage", NFS3_FSINFO, "d", true},
  };
  for (const row &w : rows) {
    for (int count : {1, 3}) {
      SCOPED_TRACE(std::string(w.sw) + " " + std::to_string(count) + " proc " +
                   std::to_string(w.proc));
      // Loading again zeroes the call counters, so the totals below belong to this round alone.
      ASSERT_EQ(nx_fake_load(kTree), 0);
      ASSERT_EQ(nx_fake_fault(w.sw, count), 0);
      // The first count calls must be hit and the two after them must not, which catches a switch
      // that stops too early or too late.
      for (int i = 0; i < count + 2; i++) {
        result r = handle(2049, nfs_call(w.proc, node_at(0, w.path)));
        bool hit = i < count;
        // Comparing the test's outcome with hit checks both directions: the fault shows while it
        // is armed and is gone afterwards.
        if (std::strcmp(w.sw, "jukebox") == 0)
          EXPECT_EQ(status_of(r) == NFS3ERR_JUKEBOX, hit) << i;
        else if (std::strcmp(w.sw, "stale") == 0)
          EXPECT_EQ(status_of(r) == NFS3ERR_STALE, hit) << i;
        else if (std::strcmp(w.sw, "drop") == 0)
          EXPECT_EQ(r.rc == -1, hit) << i;
        else
          EXPECT_EQ(is_garbage(r), hit) << i;
        // Once the count is used up the reply must be a plain success, not merely some other
        // error.
        if (!hit) EXPECT_EQ(status_of(r), NFS3_OK) << i;
      }
      // With count 3 there are five calls. Jukebox, stale and garbage calls are counted, giving 5;
      // dropped calls are not, giving 2.
      EXPECT_EQ(nx_fake_count(PROG_NFS, static_cast<int>(w.proc)), w.counted ? count + 2 : 2);
      const fserver *F = nx_fake_state();
      EXPECT_EQ(F->jukebox + F->stale + F->drop + F->garbage, 0);
    }
  }
}

TEST_F(SimFaults, JukeboxReplyLayoutAndWhatItSkips) {
  // One unit is armed, and the three calls that follow must not use it: a null call, a GETATTR cut
  // off before its handle, and a MOUNT call.
  ASSERT_EQ(nx_fake_fault("jukebox", 1), 0);
  // Calls without a handle leave the count alone.
  EXPECT_EQ(handle(2049, rpc_call(1, PROG_NFS, 3, NFS3_NULL)).rc, 0);
  EXPECT_EQ(handle(2049, rpc_call(1, PROG_NFS, 3, NFS3_GETATTR)).rc, 0); // GARBAGE_ARGS
  xb m;
  m.opaque("/e");
  EXPECT_EQ(handle(20048, rpc_call(1, PROG_MOUNT, 3, MNT3_MNT, m.get())).rc, 0);
  EXPECT_EQ(nx_fake_state()->jukebox, 1);
  // The first call that carries a handle takes the unit. Its body is the status and two zero
  // words, with nothing after them.
  result r = handle(2049, nfs_call(NFS3_LOOKUP, node_at(0, "d"), 0x99));
  reply p(r.rep);
  expect_accepted(p, 0x99, ACCEPT_SUCCESS);
  EXPECT_EQ(p.u32(), NFS3ERR_JUKEBOX);
  EXPECT_EQ(p.u32(), 0u);
  EXPECT_EQ(p.u32(), 0u);
  EXPECT_TRUE(p.at_end());
  // A handle naming no node still consumes the count.
  ASSERT_EQ(nx_fake_fault("jukebox", 1), 0);
  xb bad;
  // The explicit length is needed because the handle contains zero bytes: six letters and ten
  // zeros make 16, while a string length would stop at 6.
  bad.opaque("FAKEFH\0\0\0\0\0\0\0\0\0\0", 16);
  // The same call is sent twice. The fault answers first, before the handle is found to name
  // nothing; with the count at 0, the second call gets the error the handle itself earns.
  EXPECT_EQ(status_of(handle(2049, rpc_call(2, PROG_NFS, 3, NFS3_GETATTR, bad.get()))),
            NFS3ERR_JUKEBOX);
  EXPECT_EQ(status_of(handle(2049, rpc_call(2, PROG_NFS, 3, NFS3_GETATTR, bad.get()))),
            NFS3ERR_STALE);
  // Negative counts do not act.
  ASSERT_EQ(nx_fake_fault("jukebox", -2), 0);
  EXPECT_EQ(status_of(handle(2049, nfs_call(NFS3_GETATTR, node_at(0, "d/f")))), NFS3_OK);
  EXPECT_EQ(nx_fake_state()->jukebox, -2);
}

TEST_F(SimFaults, StaleLeavesOtherProceduresAlone) {
  ASSERT_EQ(nx_fake_fault("stale", 1), 0);
  // Four handle-carrying calls pass with the switch armed and leave it at 1, so the READDIRPLUS
  // below is the one that uses it.
  for (uint32_t proc : {NFS3_READDIR, NFS3_GETATTR, NFS3_LOOKUP, NFS3_FSINFO})
    EXPECT_EQ(status_of(handle(2049, nfs_call(proc, node_at(0, "d")))), NFS3_OK) << proc;
  EXPECT_EQ(nx_fake_state()->stale, 1);
  result r = handle(2049, nfs_call(NFS3_READDIRPLUS, node_at(0, "d")));
  reply p(r.rep);
  expect_accepted(p, 77, ACCEPT_SUCCESS);
  EXPECT_EQ(p.u32(), NFS3ERR_STALE);
  // A single zero word follows the status here, where the jukebox reply has two.
  EXPECT_EQ(p.u32(), 0u);
  EXPECT_TRUE(p.at_end());
}

TEST_F(SimFaults, DropAndGarbageActOnEveryProgram) {
  // One count is shared by all programs: a portmapper call and a MOUNT call use it up, and the
  // third call is answered. Only that third call is counted.
  ASSERT_EQ(nx_fake_fault("drop", 2), 0);
  EXPECT_EQ(handle(111, rpc_call(1, PROG_PMAP, 2, 0)).rc, -1);
  EXPECT_EQ(handle(20048, rpc_call(1, PROG_MOUNT, 3, 0)).rc, -1);
  EXPECT_EQ(handle(111, rpc_call(1, PROG_PMAP, 2, 0)).rc, 0);
  EXPECT_EQ(nx_fake_count(PROG_PMAP, 0), 1);
  EXPECT_EQ(nx_fake_count(PROG_MOUNT, 0), 0);

  // Garbage acts while its count is not 0, also on calls that would be refused.
  ASSERT_EQ(nx_fake_fault("garbage", -2), 0);
  // Each garbage reply lowers the count by one, so -2 becomes -4 after two calls. Port 9999 serves
  // nothing, yet garbage is returned because this switch acts before the port is checked.
  EXPECT_TRUE(is_garbage(handle(111, rpc_call(1, PROG_PMAP, 2, 0))));
  EXPECT_TRUE(is_garbage(handle(9999, rpc_call(1, PROG_MOUNT, 3, 0))));
  EXPECT_EQ(nx_fake_state()->garbage, -4);
  // Counting down from the smallest value must wrap to the largest one, so the switch stays on.
  ASSERT_EQ(nx_fake_fault("garbage", INT32_MIN), 0);
  EXPECT_TRUE(is_garbage(handle(111, rpc_call(1, PROG_PMAP, 2, 0))));
  EXPECT_EQ(nx_fake_state()->garbage, INT32_MAX);
  ASSERT_EQ(nx_fake_fault("garbage", 0), 0);
  // With the switch at 0 the call that got garbage above is refused again.
  EXPECT_EQ(handle(9999, rpc_call(1, PROG_MOUNT, 3, 0)).rc, -1);
}

// --- transport record -------------------------------------------------------

struct tx_guard {
  // The guard owns the transport and releases it through the record's own destroy, also when an
  // ASSERT leaves the test early. The destructor's null check covers a failed creation.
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
  // This transport offers no reset, so code using the record has to test the pointer before
  // calling it.
  EXPECT_EQ(t->reset, nullptr);
  EXPECT_NE(t->destroy, nullptr);
  EXPECT_EQ(t->secure, 0);

  // A failed load leaves no tree to serve, even if an earlier test had loaded one, so the call
  // below is refused.
  EXPECT_EQ(nx_fake_load("nope"), -1);
  bytes req = rpc_call(1, PROG_PMAP, 2, 0);
  nbuf rep{};
  EXPECT_EQ(t->call(t, "anyhost", 111, 0, 1000, req.data(), req.size(), &rep), TX_ENET);
  EXPECT_STREQ(t->err, "fake: connection to port 111 refused");

  ASSERT_EQ(nx_fake_load(kTree), 0);
  EXPECT_EQ(t->call(t, "", 111, 1, 0, req.data(), req.size(), &rep), TX_OK);
  // A null procedure returns no results, so the reply is just the six header words: 6 * 4 = 24
  // bytes.
  ASSERT_EQ(rep.n, 24u);
  reply p(bytes(rep.p, rep.p + rep.n));
  expect_accepted(p, 1, ACCEPT_SUCCESS);
  // A call cut to 8 bytes and a port without a service give the same code; only the error text
  // tells them apart.
  EXPECT_EQ(t->call(t, "h", 2049, 0, 0, req.data(), 8, &rep), TX_ENET);
  EXPECT_STREQ(t->err, "fake: no reply (timeout)");
  EXPECT_EQ(t->call(t, "h", 2050, 0, 0, req.data(), req.size(), &rep), TX_ENET);
  EXPECT_STREQ(t->err, "fake: connection to port 2050 refused");
  nbuf_free(&rep);
}

TEST(SimTransport, BatchesAreAnsweredLastToFirst) {
  ASSERT_EQ(nx_fake_load(kTree), 0);
  tx_guard g;
  nx_tx *t = g.t;
  const fnode *f = node_at(0, "d/f");
  bytes calls[3];
  // Transaction ids 100 to 102 tie each reply to its slot, whatever order the calls are answered
  // in.
  for (uint32_t i = 0; i < 3; i++) {
    xb a;
    a.fh(f).u64(0).u32(4);
    calls[i] = rpc_call(100 + i, PROG_NFS, 3, NFS3_READ, a.get());
  }
  const unsigned char *req[3] = {calls[0].data(), calls[1].data(), calls[2].data()};
  size_t len[3] = {calls[0].size(), calls[1].size(), calls[2].size()};
  nbuf rep[3] = {};
  ASSERT_EQ(nx_fake_fault("jukebox", 1), 0);
  ASSERT_EQ(t->callv(t, "h", 2049, 1000, req, len, 3, rep), TX_OK);
  for (int i = 0; i < 3; i++) {
    reply p(bytes(rep[i].p, rep[i].p + rep[i].n));
    expect_accepted(p, 100 + static_cast<uint32_t>(i), ACCEPT_SUCCESS);
    // One jukebox unit goes to the call handled first. It lands in slot 2, which shows that the
    // batch runs from the last call to the first.
    EXPECT_EQ(p.u32(), i == 2 ? NFS3ERR_JUKEBOX : NFS3_OK) << i;
  }

  // A failure stops the batch; replies made before it stay in their buffers.
  for (nbuf &b : rep)
    b.n = 0;
  // Only the first call is cut short, and it is handled last, so slots 2 and 1 are already filled
  // when the batch fails.
  len[0] = 3;
  EXPECT_EQ(t->callv(t, "h", 2049, 1000, req, len, 3, rep), TX_ENET);
  EXPECT_STREQ(t->err, "fake: no reply (timeout)");
  EXPECT_EQ(rep[0].n, 0u);
  EXPECT_GT(rep[1].n, 0u);
  EXPECT_GT(rep[2].n, 0u);
  for (nbuf &b : rep)
    b.n = 0;
  // The full length is restored so that the drop is the only failure. It hits slot 2 first, so no
  // slot gets a reply.
  len[0] = calls[0].size();
  ASSERT_EQ(nx_fake_fault("drop", 1), 0);
  EXPECT_EQ(t->callv(t, "h", 2049, 1000, req, len, 3, rep), TX_ENET);
  EXPECT_STREQ(t->err, "fake: connection to port 2049 refused");
  for (nbuf &b : rep)
    EXPECT_EQ(b.n, 0u);
  // Three reads from the first batch and two from the second make 5; the truncated call and the
  // dropped one are not counted.
  EXPECT_EQ(nx_fake_count(PROG_NFS, NFS3_READ), 5);
  for (nbuf &b : rep)
    nbuf_free(&b);
}

// --- host I/O table ---------------------------------------------------------

struct post_result {
  int rc;
  std::string body;
  // Tells a null body from an empty one, which the string alone cannot do.
  bool has_body;
  long status;
  std::string err;
};

post_result post(const char *url, const char *body) {
  const kelvane_io *io = nx_io_fake();
  // The invalid start value proves that http_post overwrites the pointer even when it fails. If it
  // did not, the failure tests would see a body.
  char *ob = reinterpret_cast<char *>(1);
  char *oe = nullptr;
  long status = -5;
  post_result r{};
  r.rc = io->http_post(io->ctx, url, body, "application/x-onc-rpc+base64", &ob, &status, &oe);
  r.has_body = ob != nullptr;
  if (ob) r.body = ob;
  if (oe) r.err = oe;
  r.status = status;
  // Both buffers go back through the table's own free_buf. One of them is null in each outcome
  // tested here, so free_buf has to accept null.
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
  // The host is not looked at, the port follows the last colon, and its digits end at the first
  // other character: both a:b:111 and h:111junk give port 111.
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
  // A missing scheme, host, port or closing slash is a bad url. A port that is present but not a
  // usable number passes the parser and is refused later, as an unserved port is.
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
    // A failed post leaves the status at the -5 it was given.
    EXPECT_EQ(r.status, -5);
    EXPECT_EQ(r.err, w.err);
  }
  // Without places for the outputs nothing is written and nothing leaks.
  const kelvane_io *io = nx_io_fake();
  // Each output pointer may be null, on failure and on success alike.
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
  // GET fails even for a URL that POST accepts. It nulls the body, leaves the status alone and
  // returns an error text that the caller frees.
  EXPECT_EQ(io->http_get(io->ctx, "nfsrpc://x:111/udp", &ob, &status, &oe), -1);
  EXPECT_EQ(ob, nullptr);
  ASSERT_NE(oe, nullptr);
  EXPECT_STREQ(oe, "GET not used");
  EXPECT_EQ(status, 7);
  io->free_buf(io->ctx, oe);
  EXPECT_EQ(io->http_get(io->ctx, nullptr, nullptr, nullptr, nullptr), -1);
}

} // namespace
