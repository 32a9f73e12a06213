// Riding out faults in the call engine: an established session sends calls again after
// dropped replies within its time-out, only the calls of a batch that lack their replies,
// asks the portmapper again for a port that refuses, and stops at once when the host's
// cancel flag is set; a session that never had an answer fails as fast as before.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "client/sim_session.h"
#include "common/tx_calls.h"

using namespace kvtest;

namespace {

constexpr const char *kTree = R"({"exports":[{"path":"/export","root":[
  {"name":"movie.mkv","size":3000000}]}]})";

int64_t since(int64_t t0) { return nx_now_ms() - t0; }

struct reconnect_sim : sim_session_test {
  nx_fh fh{};
  nx_attr a{};
  std::vector<unsigned char> buf = std::vector<unsigned char>(1 << 20);
  void SetUp() override {
    start_mounted(kTree, "/export");
    ASSERT_EQ(nx_resolve(&s, "movie.mkv", &fh, &a), NX_OK) << s.last_err;
  }
  // The simulated server's dropped calls read as refused connections; a fixed port keeps
  // the portmapper out of it.
  void fix_nfs_port() { s.opt.fixed_nfs_port = s.nfs_port; }
  int64_t read_mib() { return nx_read(&s, &fh, a.size, 0, buf.data(), 1 << 20, nullptr, nullptr); }
};

TEST_F(reconnect_sim, DroppedRepliesAreSentAgainWithABackOff) {
  for (int depth : {1, 8}) {
    SCOPED_TRACE(depth);
    s.opt.pipeline = depth;
    s.faults = nx_fault_stats{0, "", -1};
    fix_nfs_port();
    fault("drop", 3);
    int64_t t0 = nx_now_ms();
    ASSERT_EQ(read_mib(), 1 << 20) << s.last_err;
    // At once, then 50 and 100 ms between the four tries.
    EXPECT_GE(since(t0), 140);
    EXPECT_LT(since(t0), 1000);
    EXPECT_EQ(s.faults.reconnects, 3);
    EXPECT_STREQ(s.faults.last_fault, "fake: connection to port 2049 refused");
    EXPECT_GE(s.faults.last_recovery_ms, 140);
    EXPECT_EQ(s.last_code, NX_OK) << "a fault that was ridden out is not a failure";
  }
}

TEST_F(reconnect_sim, AFaultLongerThanTheTimeOutFailsAtTheTimeOutWithTheLastError) {
  s.timeout_ms = 700;
  fix_nfs_port();
  fault("drop", 1000000);
  int64_t t0 = nx_now_ms();
  EXPECT_EQ(read_mib(), NX_ENET);
  EXPECT_GE(since(t0), 690);
  EXPECT_LT(since(t0), 800);
  EXPECT_STREQ(s.last_err, "fake: connection to port 2049 refused");
  fault("drop", 0);
}

TEST_F(reconnect_sim, OffTheFirstFailureStands) {
  s.opt.reconnect = 0;
  fault("drop", 1);
  int64_t t0 = nx_now_ms();
  EXPECT_EQ(read_mib(), NX_ENET);
  EXPECT_LT(since(t0), 40);
  EXPECT_EQ(s.faults.reconnects, 0);
}

TEST_F(reconnect_sim, ARefusedPortFromThePortmapperIsAskedForAgain) {
  fault("nfs_port", 3049); // the server came back elsewhere
  ASSERT_EQ(read_mib(), 1 << 20) << s.last_err;
  EXPECT_EQ(s.nfs_port, 3049);
  EXPECT_EQ(s.faults.reconnects, 1);
  fault("nfs_port", NX_FAKE_NFS_PORT);
}

TEST_F(reconnect_sim, AFixedPortIsNotAskedFor) {
  s.opt.fixed_nfs_port = NX_FAKE_NFS_PORT;
  s.timeout_ms = 300;
  fault("nfs_port", 3049);
  const int64_t pmap = nx_fake_count(PROG_PMAP, PMAPPROC_GETPORT);
  EXPECT_EQ(read_mib(), NX_ENET);
  EXPECT_EQ(nx_fake_count(PROG_PMAP, PMAPPROC_GETPORT), pmap);
  EXPECT_EQ(s.nfs_port, NX_FAKE_NFS_PORT);
  fault("nfs_port", NX_FAKE_NFS_PORT);
}

TEST_F(reconnect_sim, TheCancelFlagEndsTheBackOff) {
  volatile int flag = 0;
  nx_set_cancel(&flag);
  s.timeout_ms = 60000;
  fault("drop", 1000000);
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    flag = 1;
  });
  int64_t t0 = nx_now_ms();
  EXPECT_EQ(read_mib(), NX_ECANCELLED);
  int64_t took = since(t0);
  setter.join();
  nx_set_cancel(nullptr);
  fault("drop", 0);
  EXPECT_GE(took, 195);
  EXPECT_LT(took, 200 + NX_CANCEL_SLICE_MS + 60);
  EXPECT_STREQ(s.last_err, "cancelled");
}

// A server that restarted with new handles calls the root stale too: resolving the path
// again mounts the export again, and the read goes on without the host remounting.
TEST_F(reconnect_sim, NewHandlesAfterARestartAreFoundByMountingAgain) {
  ASSERT_EQ(read_mib(), 1 << 20);
  const nx_fh old_root = s.root;
  fault("fh_epoch", 1);
  nx_fh now{};
  const int64_t mounts = nx_fake_count(PROG_MOUNT, MNT3_MNT);
  ASSERT_EQ(nx_read(&s, &fh, a.size, 0, buf.data(), 1 << 20, "movie.mkv", &now), 1 << 20)
      << s.last_err;
  EXPECT_EQ(nx_fake_count(PROG_MOUNT, MNT3_MNT), mounts + 1);
  EXPECT_NE(memcmp(&s.root, &old_root, sizeof old_root), 0);
  EXPECT_NE(memcmp(&now, &fh, sizeof fh), 0) << "the file's new handle is handed back";
  EXPECT_EQ(nx_read(&s, &now, a.size, 0, buf.data(), 1 << 20, nullptr, nullptr), 1 << 20);
  fault("fh_epoch", 0);
}

// A session that never had an answer from the server does not wait for it.
TEST(ReconnectFresh, ASessionWithoutAnAnswerFailsAtOnce) {
  ASSERT_EQ(nx_fake_load(kTree), 0);
  ASSERT_EQ(nx_fake_fault("drop", 1), 0);
  nx_sess s;
  nx_sess_init(&s);
  s.tx = nx_tx_fake();
  s.own_tx = 1;
  int64_t t0 = nx_now_ms();
  EXPECT_EQ(nx_connect(&s, "127.0.0.1", 0, 0, 5000, 0), NX_OK); // the UDP portmapper answers
  EXPECT_EQ(nx_fake_fault("drop", 1), 0);
  EXPECT_EQ(nx_mount(&s, "/export"), NX_ENET);
  EXPECT_LT(since(t0), 40);
  EXPECT_EQ(s.faults.reconnects, 0);
  nx_sess_free(&s);
  ASSERT_EQ(nx_fake_fault("drop", 0), 0);
}

// A transport whose first batch brings the replies of calls 0 and 2 and then breaks; the
// second batch must carry only calls 1 and 3.
struct half_batch_tx {
  nx_tx t{};
  int batches = 0;
  std::vector<uint32_t> second;
  static uint32_t xid(const unsigned char *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
  }
  static void answer(nx_call *c) {
    c->rep.n = 0;
    (void)nbuf_put(&c->rep, c->req.p, 4);
    (void)nbuf_put(&c->rep, "ok", 2);
    c->answered = 1;
  }
  static int callv(nx_tx *t, nx_xfer *x, nx_call *c, int k) {
    auto *self = reinterpret_cast<half_batch_tx *>(t);
    if (self->batches++ == 0) {
      answer(&c[0]);
      answer(&c[2]);
      snprintf(x->err, sizeof x->err, "connection to port 1 lost");
      return TX_ENET;
    }
    for (int i = 0; i < k; i++) {
      self->second.push_back(xid(c[i].req.p));
      answer(&c[i]);
    }
    return TX_OK;
  }
  static int call(nx_tx *t, nx_xfer *x, nx_call *c) { return callv(t, x, c, 1); }
};

TEST(ReconnectBatch, OnlyTheCallsWithoutRepliesAreSentAgain) {
  half_batch_tx ht;
  ht.t.call = half_batch_tx::call;
  ht.t.callv = half_batch_tx::callv;
  ht.batches = 1; // the first exchange is answered: the port is established
  nx_sess s;
  nx_sess_init(&s);
  s.tx = &ht.t;
  snprintf(s.host, sizeof s.host, "nas");
  const unsigned char first[4] = {0, 0, 0, 9};
  nx_call fc = kvtx::call_over(first, 4);
  ASSERT_EQ(exchange(&s, 1, 0, nx_now_ms() + 5000, &fc, 1), NX_OK);
  ht.batches = 0;
  ht.second.clear();

  unsigned char calls[4][4] = {{0, 0, 0, 10}, {0, 0, 0, 11}, {0, 0, 0, 12}, {0, 0, 0, 13}};
  nx_call c[4];
  for (int i = 0; i < 4; i++)
    c[i] = kvtx::call_over(calls[i], 4);
  ASSERT_EQ(exchange(&s, 1, 0, nx_now_ms() + 5000, c, 4), NX_OK) << s.last_err;
  EXPECT_EQ(ht.second, (std::vector<uint32_t>{11, 13}));
  for (int i = 0; i < 4; i++) {
    ASSERT_EQ(c[i].rep.n, 6u);
    EXPECT_EQ(memcmp(c[i].rep.p, calls[i], 4), 0) << "reply " << i << " is not its call's";
    nbuf_free(&c[i].rep);
  }
  EXPECT_EQ(s.faults.reconnects, 1);
  EXPECT_EQ(s.rpcs, 1 + 4 + 2);
  nbuf_free(&fc.rep);
}

} // namespace
