// Connect, exports, mount, FSINFO, GETATTR and path resolution against the simulated
// server, with the fault switches that act on these steps.
#include <gtest/gtest.h>

#include "client/sim_session.h"

using namespace kvtest;

namespace {

// Each test gets a new session against a server loaded with the tree below, arms faults by name,
// and checks return codes, the text in s.last_err and the calls the server counted. The client
// steps build on one another: connect finds the ports, mount fills s.root and the FSINFO limits,
// and resolve walks from that root. Where a fault is armed matters as much as which one, since a
// counted fault is used up by the first calls it acts on. Tests of a later step therefore connect
// or mount first.
constexpr const char *kTree = R"({"exports":[
  {"path":"/export","groups":["*","10.0.0.0/8"],"root":[
    {"name":"a","children":[{"name":"b.txt","text":"hello"}]},
    {"name":"movie.mkv","size":100000},
    {"name":"ln","symlink":"a/b.txt"},
    {"name":"hex:636166e9","children":[]}]},
  {"path":"/second"}]})";

struct sim_fixture : kvtest::sim_session_test {
  void SetUp() override {
    start(kTree);
  }
  // MountDenied passes 0 as well as 1, because the refusal text depends on this flag.
  int connect(int secure = 1) { return nx_connect(&s, "127.0.0.1", 1000, 1000, 2000, secure); }
  // Returns void because the ASSERT_ macros need it; a failed one ends this helper, not the test
  // that called it.
  void mounted(const char *path = "/export") {
    ASSERT_EQ(connect(), NX_OK);
    ASSERT_EQ(nx_mount(&s, path), NX_OK);
  }
  static int64_t count(uint32_t prog, uint32_t proc) {
    return nx_fake_count(static_cast<int>(prog), static_cast<int>(proc));
  }
};

TEST_F(sim_fixture, ConnectListMountResolve) {
  ASSERT_EQ(connect(), NX_OK);
  EXPECT_EQ(s.mount_port, NX_FAKE_MOUNT_PORT);
  EXPECT_EQ(s.nfs_port, NX_FAKE_NFS_PORT);
  EXPECT_EQ(s.mount_udp, 0);
  // One query for each of the two ports checked above.
  EXPECT_EQ(count(PROG_PMAP, PMAPPROC_GETPORT), 2);

  nx_export *v = nullptr;
  int n = 0;
  ASSERT_EQ(nx_exports(&s, &v, &n), NX_OK);
  ASSERT_EQ(n, 2);
  EXPECT_STREQ(v[0].path, "/export");
  ASSERT_EQ(v[0].ngroups, 2);
  EXPECT_STREQ(v[0].groups[1], "10.0.0.0/8");
  EXPECT_STREQ(v[1].path, "/second");
  // The tree gives /second no groups, which reads as an empty list, not as an error.
  EXPECT_EQ(v[1].ngroups, 0);
  nx_exports_free(v, n);

  ASSERT_EQ(nx_mount(&s, "/export"), NX_OK);
  EXPECT_EQ(s.root.n, NX_FAKE_FH_LEN);
  EXPECT_EQ(s.have_fsinfo, 1);
  EXPECT_EQ(s.rtmax, 1048576u);
  EXPECT_EQ(s.rtpref, 131072u);
  EXPECT_EQ(s.dtpref, 32768u);
  EXPECT_EQ(s.maxfilesize, 0xFFFFFFFFFFFFull);
  EXPECT_EQ(s.fsprops, 27u);
  // The read size follows the preferred 131072, not the maximum of 1048576.
  EXPECT_EQ(nx_rsize(&s), 131072u);

  nx_fh fh{};
  nx_attr a{};
  // Two path components cost two LOOKUPs. The leading slash is optional, as the relative paths
  // below show.
  ASSERT_EQ(nx_resolve(&s, "/a/b.txt", &fh, &a), NX_OK);
  EXPECT_EQ(a.type, NF3REG);
  EXPECT_EQ(a.size, 5u);
  EXPECT_EQ(a.mtime_ns, 123000000u);
  EXPECT_EQ(count(PROG_NFS, NFS3_LOOKUP), 2);
  EXPECT_EQ(count(PROG_NFS, NFS3_GETATTR), 0); // attributes came with the LOOKUPs

  // A link in last place is returned as itself, not followed to a/b.txt.
  ASSERT_EQ(nx_resolve(&s, "ln", &fh, &a), NX_OK);
  EXPECT_EQ(a.type, NF3LNK);
  // The empty path names the mounted root, so the handle must equal s.root.
  ASSERT_EQ(nx_resolve(&s, "", &fh, &a), NX_OK);
  EXPECT_EQ(a.type, NF3DIR);
  EXPECT_EQ(memcmp(fh.d, s.root.d, fh.n), 0);
  // A file in the middle of a path gives the client's own message with the component's name, while
  // a missing name below reports the server's status.
  EXPECT_EQ(nx_resolve(&s, "movie.mkv/x", &fh, &a), NX_ENOTDIR);
  EXPECT_STREQ(s.last_err, "'movie.mkv' is not a directory");
  EXPECT_EQ(nx_resolve(&s, "a/none", &fh, &a), NX_ENOENT);
  EXPECT_STREQ(s.last_err, "LOOKUP: NFS3ERR_NOENT");

  nx_umount(&s);
  EXPECT_EQ(count(PROG_MOUNT, MNT3_UMNT), 1);
  EXPECT_EQ(s.mounted, 0);
}

TEST_F(sim_fixture, NamesInTheServerCharset) {
  // In Latin-1 the é of the path, C3 A9 in UTF-8, becomes the single byte E9, which gives the
  // tree's name 63 61 66 E9.
  s.opt.charset = CS_LATIN1;
  mounted();
  nx_fh fh{};
  nx_attr a{};
  ASSERT_EQ(nx_resolve(&s, "caf\xc3\xa9", &fh, &a), NX_OK);
  EXPECT_EQ(a.type, NF3DIR);
  s.opt.charset = CS_UTF8; // the same text as UTF-8 bytes names nothing on this server
  EXPECT_EQ(nx_resolve(&s, "caf\xc3\xa9", &fh, &a), NX_ENOENT);
}

TEST_F(sim_fixture, CacheSavesLookups) {
  mounted();
  s.opt.use_cache = 1;
  nx_fh fh{};
  ASSERT_EQ(nx_resolve(&s, "a/b.txt", &fh, nullptr), NX_OK);
  // Taken after the first walk has filled the cache, so a single further LOOKUP would show.
  int64_t lookups = count(PROG_NFS, NFS3_LOOKUP);
  ASSERT_EQ(nx_resolve(&s, "a/b.txt", &fh, nullptr), NX_OK);
  EXPECT_EQ(count(PROG_NFS, NFS3_LOOKUP), lookups);
}

TEST_F(sim_fixture, PortmapperDead) {
  fault("pmap_dead", 1);
  EXPECT_EQ(connect(), NX_ENET);
  EXPECT_STREQ(s.last_err, "fake: connection to port 111 refused");
  EXPECT_EQ(s.connected, 0);
}

TEST_F(sim_fixture, DroppedTcpQueryIsAskedAgainOverUdp) {
  fault("drop", 1);
  ASSERT_EQ(connect(), NX_OK);
  // s.rpcs includes the dropped attempt: the lost query, its repeat and the query for the other
  // port make 3.
  EXPECT_EQ(s.rpcs, 3);
  EXPECT_EQ(count(PROG_PMAP, PMAPPROC_GETPORT), 2); // the dropped call is not counted
}

TEST_F(sim_fixture, NfsV4Only) {
  fault("nfs_v4_only", 1);
  EXPECT_EQ(connect(), NX_ENOTSUP);
  EXPECT_STREQ(s.last_err, "the server does not register NFS v3 over TCP (v4-only server?)");
}

TEST_F(sim_fixture, GarbageReplyIsRejectedThenTheNextCallWorks) {
  fault("garbage", 1);
  EXPECT_EQ(connect(), NX_EPROTO);
  EXPECT_STREQ(s.last_err, "reply XID mismatch");
  // The fault was used up by the first attempt, and the same session connects without being set up
  // again.
  EXPECT_EQ(connect(), NX_OK);
}

TEST_F(sim_fixture, MountDenied) {
  fault("mount_deny", 1);
  // Without the secure flag the message adds the hint about a reserved port; with it, below, the
  // hint would be pointless and is left out. This fault is not used up by one refusal, so both
  // mounts meet it.
  ASSERT_EQ(connect(0), NX_OK);
  EXPECT_EQ(nx_mount(&s, "/export"), NX_EACCES);
  EXPECT_STREQ(s.last_err,
               "mount refused (mountstat3 13): this client is not allowed by the export, or it "
               "needs a reserved source port");
  ASSERT_EQ(connect(1), NX_OK);
  EXPECT_EQ(nx_mount(&s, "/export"), NX_EACCES);
  EXPECT_STREQ(s.last_err,
               "mount refused (mountstat3 13): this client is not allowed by the export");
  EXPECT_EQ(s.mounted, 0);
}

TEST_F(sim_fixture, UnknownExport) {
  ASSERT_EQ(connect(), NX_OK);
  EXPECT_EQ(nx_mount(&s, "/nope"), NX_ENOENT);
  EXPECT_STREQ(s.last_err, "mount failed (mountstat3 2)");
}

TEST_F(sim_fixture, TooWeak) {
  ASSERT_EQ(connect(), NX_OK);
  fault("tooweak", 1);
  EXPECT_EQ(nx_mount(&s, "/export"), NX_ERESVPORT);
  EXPECT_STREQ(s.last_err,
               "server rejected the credential as too weak (AUTH_TOOWEAK): it may require a "
               "reserved source port (UseSecuePort) or other auth");
  nx_export *v = nullptr;
  int n = 0;
  // The export list is refused with the same code as the mount, so callers can treat both alike.
  EXPECT_EQ(nx_exports(&s, &v, &n), NX_ERESVPORT);
}

TEST_F(sim_fixture, HugeExportLength) {
  ASSERT_EQ(connect(), NX_OK);
  fault("huge_len", 1);
  nx_export *v = nullptr;
  int n = 0;
  EXPECT_EQ(nx_exports(&s, &v, &n), NX_ELIMIT);
  EXPECT_STREQ(s.last_err, "MOUNTPROC3_EXPORT: a length in the reply exceeds the decode limit");
  // The output stays null on failure, so there is nothing to free.
  EXPECT_EQ(v, nullptr);
}

TEST_F(sim_fixture, JukeboxIsRetriedWithBackOff) {
  // Mounting comes first because its FSINFO would otherwise use up the busy answers.
  mounted();
  fault("jukebox", 2);
  nx_fh fh{};
  nx_attr a{};
  ASSERT_EQ(nx_resolve(&s, "", &fh, &a), NX_OK);
  EXPECT_EQ(sleeps(), (std::vector<int>{50, 100}));
  // The empty path needs one GETATTR; two busy answers and the good one make 3 calls.
  EXPECT_EQ(count(PROG_NFS, NFS3_GETATTR), 3);

  sleeps().clear();
  // Six busy answers cover the first attempt and all 5 retries. The wait doubles from 50 to 800
  // ms, and none of the six is left over afterwards.
  fault("jukebox", 6);
  EXPECT_EQ(nx_resolve(&s, "a", &fh, &a), NX_ESERVER);
  EXPECT_STREQ(s.last_err, "server busy (NFS3ERR_JUKEBOX) after 5 retries");
  EXPECT_EQ(sleeps(), (std::vector<int>{50, 100, 200, 400, 800}));
  EXPECT_EQ(nx_fake_state()->jukebox, 0);
}

TEST_F(sim_fixture, JukeboxDuringMountLeavesFsinfoDefaults) {
  ASSERT_EQ(connect(), NX_OK);
  fault("jukebox", 6); // every FSINFO attempt is busy; the mount still succeeds
  ASSERT_EQ(nx_mount(&s, "/export"), NX_OK);
  EXPECT_EQ(s.have_fsinfo, 0);
  // Without FSINFO the read size falls back to 32768, and the failed call must leave no error code
  // behind a mount that succeeded.
  EXPECT_EQ(nx_rsize(&s), 32768u);
  EXPECT_EQ(s.last_code, 0);
}

TEST_F(sim_fixture, StaleHandles) {
  mounted();
  fault("stale", 1); // acts on READ and READDIRPLUS only
  nx_fh fh{};
  ASSERT_EQ(nx_resolve(&s, "a/b.txt", &fh, nullptr), NX_OK);
  EXPECT_EQ(nx_fake_state()->stale, 1);

  // A handle of a tree that is gone: the server answers NFS3ERR_STALE.
  ASSERT_EQ(nx_fake_load(R"({"exports":[{"path":"/export"}]})"), 0);
  // Copied because lookup_raw below writes its result to fh while it reads this handle.
  nx_fh old = fh;
  nx_attr a{};
  EXPECT_EQ(getattr(&s, &old, &a), NX_ESTALE);
  EXPECT_STREQ(s.last_err, "GETATTR: NFS3ERR_STALE");
  int has = 0;
  EXPECT_EQ(lookup_raw(&s, &old, "x", 1, &fh, &a, &has), NX_ESTALE);
  EXPECT_STREQ(s.last_err, "LOOKUP: NFS3ERR_STALE");
  // XOR with a nonzero value is sure to change the byte, whatever it held, so the root handle no
  // longer matches.
  s.root.d[NX_FAKE_FH_LEN - 1] ^= 0x55;
  EXPECT_EQ(nx_fsinfo(&s), NX_ESTALE);
  EXPECT_STREQ(s.last_err, "FSINFO: NFS3ERR_STALE");
}

} // namespace
