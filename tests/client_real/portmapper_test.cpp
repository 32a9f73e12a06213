// The client core against the system portmapper and the real NFS server on 127.0.0.1:
// portmapper NULL and GETPORT through rpc over TCP and UDP, then connect, exports,
// mount, FSINFO and nested resolution; and the real busy back-off sleep.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <string>

#include "client/client.h"
#include "common/realserver.h"

namespace {

// The clock is monotonic, so a change of the wall clock cannot distort the difference of two
// readings. Nanoseconds are cut to whole milliseconds: 2 s and 345678901 ns give 2345.
int64_t mono_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

struct real_fixture : ::testing::Test {
  nx_sess s{};
  nbuf rep{};
  void SetUp() override {
    nx_sess_init(&s);
    s.tx = nx_tx_sockets();
    // A fatal failure here skips the test body, but TearDown still runs; rep was zeroed by its
    // initialiser, so it is not garbage when nbuf_free gets it.
    ASSERT_NE(s.tx, nullptr);
    s.own_tx = 1;
    s.timeout_ms = 3000;
    snprintf(s.host, sizeof s.host, "%s", kvtest::real_server_env().host().c_str());
    nbuf_init(&rep);
  }
  void TearDown() override {
    nbuf_free(&rep);
    nx_sess_free(&s);
  }
};

TEST_F(real_fixture, PortmapperNullAndGetportOverTcpAndUdp) {
  KV_REQUIRE_PORTMAPPER();
  for (int udp : {0, 1}) {
    SCOPED_TRACE(udp ? "udp" : "tcp");
    xdec d{};
    ASSERT_EQ(rpc(&s, PROG_PMAP, PMAPPROC_NULL, PMAP_PORT, udp, nullptr, &rep, &d), NX_OK)
        << s.last_err;
    EXPECT_EQ(d.off, d.n); // NULL has no results

    nbuf args;
    nbuf_init(&args);
    xenc e{&args};
    xe_u32(&e, PROG_PMAP);
    xe_u32(&e, 2);
    xe_u32(&e, udp ? IPPROTO_UDP_NUM : IPPROTO_TCP_NUM);
    xe_u32(&e, 0);
    int r = rpc(&s, PROG_PMAP, PMAPPROC_GETPORT, PMAP_PORT, udp, &args, &rep, &d);
    // Freed before the result is checked, because a failing ASSERT returns from the test at once
    // and would leak the buffer.
    nbuf_free(&args);
    ASSERT_EQ(r, NX_OK) << s.last_err;
    EXPECT_EQ(xd_u32(&d), 111u);
    EXPECT_TRUE(xd_ok(&d));
    EXPECT_EQ(d.off, d.n);
  }
  uint32_t port = 0;
  ASSERT_EQ(getport(&s, PROG_PMAP, IPPROTO_TCP_NUM, &port), NX_OK) << s.last_err;
  EXPECT_EQ(port, 111u);
  // Two calls in each of the two rounds (NULL and GETPORT) plus the single call inside getport: 2
  // * 2 + 1 = 5.
  EXPECT_EQ(s.rpcs, 5);
}

TEST_F(real_fixture, ConnectMountAndResolveOnTheRealServer) {
  KV_REQUIRE_REAL_SERVER();
  const kvtest::real_server &rs = kvtest::real_server_env();
  ASSERT_EQ(nx_connect(&s, rs.host().c_str(), 0, 0, 5000, 0), NX_OK) << s.last_err;
  EXPECT_EQ(s.mount_port, rs.mount_port());
  EXPECT_EQ(s.nfs_port, rs.nfs_port());
  EXPECT_EQ(s.mount_udp, 0);

  nx_export *v = nullptr;
  int n = 0;
  ASSERT_EQ(nx_exports(&s, &v, &n), NX_OK) << s.last_err;
  bool found = false;
  for (int i = 0; i < n; i++)
    found = found || rs.export_path() == v[i].path;
  nx_exports_free(v, n);
  EXPECT_TRUE(found) << rs.export_path();

  ASSERT_EQ(nx_mount(&s, rs.export_path().c_str()), NX_OK) << s.last_err;
  EXPECT_EQ(s.have_fsinfo, 1);
  EXPECT_GT(s.rtmax, 0u);
  uint32_t rs_size = nx_rsize(&s);
  EXPECT_GE(rs_size, 4096u);
  EXPECT_LE(rs_size, 1048576u);

  const std::string rel = "nested/a/b/c/d/deep.txt";
  struct stat st {};
  // Expected values come from the served file on disk, so the test holds no sizes or inode numbers
  // that a rebuilt tree would change.
  ASSERT_EQ(stat(rs.local(rel).c_str(), &st), 0);
  nx_fh fh{};
  nx_attr a{};
  ASSERT_EQ(nx_resolve(&s, rel.c_str(), &fh, &a), NX_OK) << s.last_err;
  EXPECT_EQ(a.type, NF3REG);
  EXPECT_EQ(a.size, static_cast<uint64_t>(st.st_size));
  EXPECT_EQ(a.fileid, static_cast<uint64_t>(st.st_ino));
  EXPECT_EQ(a.mtime_s, static_cast<uint32_t>(st.st_mtime));

  EXPECT_EQ(nx_resolve(&s, "nested/none", &fh, &a), NX_ENOENT);
  EXPECT_STREQ(s.last_err, "LOOKUP: NFS3ERR_NOENT");
  // mid.bin is a regular file, so the client itself stops at it and names the component; the
  // failure above carries the status of the server's LOOKUP instead.
  EXPECT_EQ(nx_resolve(&s, "nested/a/mid.bin/x", &fh, &a), NX_ENOTDIR);
  EXPECT_STREQ(s.last_err, "'mid.bin' is not a directory");

  // The server refuses an unknown export (this one answers MNT3ERR_ACCES, others NOENT).
  int r = nx_mount(&s, "/no/such/export");
  EXPECT_TRUE(r == NX_EACCES || r == NX_ENOENT) << r << " " << s.last_err;
  // The earlier mount does not survive the refused one.
  EXPECT_EQ(s.mounted, 0);
}

TEST(RealSleep, SleepsTheGivenTime) {
  int64_t t0 = mono_ms();
  nx_sleep_ms(120);
  int64_t took = mono_ms() - t0;
  // Cutting both readings to milliseconds cannot lose a full 120 ms: a sleep from 10.9 to 130.9
  // reads as 130 - 10 = 120. The upper bound leaves room for a busy machine.
  EXPECT_GE(took, 120);
  EXPECT_LT(took, 1000);
}

} // namespace
