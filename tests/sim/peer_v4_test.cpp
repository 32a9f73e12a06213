// libnfs over NFS v4.0 against the socket front end, with the simulated server's counters
// in view: a 20,000-entry folder comes in many READDIR pages, a file larger than maxread
// in several READs through an OPEN of its own (so reading works with the anonymous
// stateid refused), and the lease is kept up with RENEW or its stateids.
#include <gtest/gtest.h>

#include <string>

#include "common/shell.h"
#include "sim/front/front.h"
#include "sim_util.h"

using namespace simtest;

namespace {

constexpr const char *kTree = R"({"exports":[{"path":"/media","root":{"children":[
    {"name":"film.bin","size":2600000},
    {"name":"many","children":[],"generate":20000}]}}]})";

class SimPeerV4 : public ::testing::Test {
protected:
  void SetUp() override {
    if (!kvshell::have_tool("nfs-ls") || !kvshell::have_tool("nfs-cat")) {
      if (kvshell::in_ci()) FAIL() << "nfs-ls/nfs-cat (libnfs-utils) are required under CI";
      GTEST_SKIP() << "nfs-ls/nfs-cat not installed (apt-get install -y libnfs-utils)";
    }
    {
      std::lock_guard<std::mutex> g(sim_front::server_mutex());
      ASSERT_EQ(nx_fake_load(kTree), 0);
      ASSERT_EQ(nx_fake_fault("v4", 1), 0);
      ASSERT_EQ(nx_fake_fault("v3_off", 1), 0);
    }
    ASSERT_TRUE(front.start()) << front.error();
  }
  void TearDown() override { front.stop(); }

  std::string url(const std::string &path) const {
    return "'nfs://127.0.0.1/media" + path +
           "?version=4&nfsport=" + std::to_string(front.nfs_port()) + "'";
  }
  static int64_t ops(int op) {
    std::lock_guard<std::mutex> g(sim_front::server_mutex());
    return nx_fake_count4(op);
  }
  static void set(const char *name, int v) {
    std::lock_guard<std::mutex> g(sim_front::server_mutex());
    ASSERT_EQ(nx_fake_fault(name, v), 0);
  }
  static int jukebox_left() {
    std::lock_guard<std::mutex> g(sim_front::server_mutex());
    return nx_fake_state()->jukebox;
  }

  sim_front front;
};

TEST_F(SimPeerV4, LargeFolderInManyReaddirPages) {
  kvshell::run_result r = kvshell::run("timeout 120 nfs-ls " + url("/many") + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.out.substr(0, 2000);
  EXPECT_EQ(kvshell::parse_nfs_ls(r.out).size(), 20000u);
  // 50 entries a page unless the switch says otherwise.
  EXPECT_GE(ops(OP4_READDIR), 400);
  std::printf("nfs-ls of 20000 entries over v4: %lld READDIR, %lld COMPOUND\n",
              static_cast<long long>(ops(OP4_READDIR)), static_cast<long long>(ops(1)));
  EXPECT_EQ(nx_fake_count(PROG_NFS, NFS3_READDIRPLUS), 0) << "no v3 calls";
}

TEST_F(SimPeerV4, FileInSeveralReadsThroughItsOwnOpen) {
  set("v4_anon_refused", 1);
  kvshell::run_result r = kvshell::run("timeout 60 nfs-cat " + url("/film.bin"));
  ASSERT_EQ(r.status, 0);
  const fnode *f = node_at(0, "film.bin");
  ASSERT_EQ(r.out.size(), f->size);
  for (uint64_t i = 0; i < f->size; i++)
    ASSERT_EQ(static_cast<unsigned char>(r.out[i]), rule_byte(f->fileid, i)) << i;
  EXPECT_GE(ops(OP4_READ), 3) << "2.6 MB at most 1 MiB a READ";
  EXPECT_GE(ops(OP4_OPEN), 1);
  EXPECT_GE(ops(OP4_SETCLIENTID_CONFIRM), 1);
  std::printf("nfs-cat over v4: %lld READ, %lld OPEN, %lld OPEN_CONFIRM, %lld CLOSE\n",
              static_cast<long long>(ops(OP4_READ)), static_cast<long long>(ops(OP4_OPEN)),
              static_cast<long long>(ops(OP4_OPEN_CONFIRM)),
              static_cast<long long>(ops(OP4_CLOSE)));
}

// libnfs gives up on a busy server: the DELAY of its first COMPOUND (SETCLIENTID) is its
// error, and the switch is used up by that one call.
TEST_F(SimPeerV4, BusyServerAnswersDelay) {
  set("jukebox", 1);
  kvshell::run_result r = kvshell::run("timeout 60 nfs-ls " + url("") + " 2>&1");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.out.find("NFS4ERR_DELAY"), std::string::npos) << r.out;
  EXPECT_EQ(jukebox_left(), 0);
  r = kvshell::run("timeout 60 nfs-ls " + url("") + " 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(kvshell::parse_nfs_ls(r.out).size(), 2u) << r.out;
}

} // namespace
