// Stale-handle recovery against the real server without touching the exported tree: a
// handle with altered bytes, which the server refuses, stands in for the old handle of a
// file or (through the lookup cache) of a folder.
#include "client/mcache.h"
#include "client_server/real_session.h"

namespace {

using kvtest::list_into;
using kvtest::listing;
using kvtest::real_sess;
using kvtest::slurp;

// The handle with its last bytes inverted: same length, no longer a live object (ganesha
// answers NFS3ERR_STALE for it).
nx_fh spoiled(const nx_fh &fh) {
  nx_fh bad = fh;
  for (uint32_t i = bad.n >= 4 ? bad.n - 4 : 0; i < bad.n; i++)
    bad.d[i] ^= 0xFF;
  return bad;
}

TEST(RealStale, ReadRecoversOnceThroughThePath) {
  KV_REQUIRE_REAL_SERVER();
  real_sess rs;
  ASSERT_EQ(rs.mount(), NX_OK) << rs.err();
  rs.s.opt.rsize_override = 65536;
  const char *rel = "files/f1m_plus.bin";
  nx_fh good{};
  nx_attr a{};
  ASSERT_EQ(nx_resolve(&rs.s, rel, &good, &a), NX_OK) << rs.err();
  const std::string local = slurp(kvtest::real_server_env().local(rel));
  ASSERT_EQ(local.size(), a.size);
  const nx_fh bad = spoiled(good);

  // Without a path the server's refusal is the result.
  std::string buf(a.size, '\0');
  int64_t got = nx_read(&rs.s, &bad, a.size, 0, buf.data(), 100000, nullptr, nullptr);
  EXPECT_EQ(got, NX_ESTALE);
  EXPECT_STREQ(rs.s.last_err, "READ: NFS3ERR_STALE");

  // With a path: resolved again, the new handle handed back, the read complete.
  for (int depth : {1, 8, 32}) {
    rs.s.opt.pipeline = depth;
    nx_fh update{};
    buf.assign(a.size, '\0');
    got = nx_read(&rs.s, &bad, a.size, 1000, buf.data(), 500000, rel, &update);
    ASSERT_EQ(got, 500000) << "depth " << depth << ": " << rs.err();
    EXPECT_TRUE(memcmp(buf.data(), local.data() + 1000, 500000) == 0) << "depth " << depth;
    EXPECT_EQ(update.n, good.n);
    EXPECT_EQ(memcmp(update.d, good.d, good.n), 0) << "depth " << depth;
  }

  // A path that no longer names the file leaves the stale failure in place.
  got = nx_read(&rs.s, &bad, a.size, 0, buf.data(), 1000, "files/no-such-file", nullptr);
  EXPECT_EQ(got, NX_ESTALE);
  EXPECT_STREQ(rs.s.last_err, "LOOKUP: NFS3ERR_NOENT");
}

TEST(RealStale, ListingRecoversFromAStaleCachedFolder) {
  KV_REQUIRE_REAL_SERVER();
  real_sess rs;
  ASSERT_EQ(rs.mount(), NX_OK) << rs.err();
  rs.s.opt.use_cache = 1;
  nx_fh good{};
  nx_attr a{};
  ASSERT_EQ(nx_resolve(&rs.s, "dir250", &good, &a), NX_OK) << rs.err();
  ASSERT_EQ(rs.s.mc->ncache, 1);
  // The cached handle of /dir250 goes bad, as after the folder was replaced on the server.
  rs.s.mc->cache[0].fh = spoiled(good);

  listing l;
  int64_t before = rs.s.rpcs;
  list_into(&rs.s, "dir250", l);
  ASSERT_EQ(l.rc, NX_OK) << rs.err();
  EXPECT_EQ(l.n, 250);
  EXPECT_STREQ(l.v[0].name, "f000.txt");
  EXPECT_STREQ(l.v[249].name, "f249.txt");
  // the refused page, the LOOKUP again, then the real pages
  EXPECT_EQ(rs.s.rpcs - before, 1 + 1 + l.pages);
  ASSERT_EQ(rs.s.mc->ncache, 1) << "the cache was emptied and refilled";
  EXPECT_EQ(rs.s.mc->cache[0].fh.n, good.n);
  EXPECT_EQ(memcmp(rs.s.mc->cache[0].fh.d, good.d, good.n), 0);
}

// FSINFO reports a stale root as it is; resolving a path mounts the export again for a
// new root (a server that restarted may no longer know the old one) and goes on.
TEST(RealStale, StaleRootIsReportedByFsinfoAndRecoveredByResolving) {
  KV_REQUIRE_REAL_SERVER();
  real_sess rs;
  ASSERT_EQ(rs.mount(), NX_OK) << rs.err();
  const nx_fh good = rs.s.root;
  for (const char *path : {"", "files"}) {
    SCOPED_TRACE(path);
    rs.s.root = spoiled(good);
    EXPECT_EQ(nx_fsinfo(&rs.s), NX_ESTALE);
    EXPECT_STREQ(rs.s.last_err, "FSINFO: NFS3ERR_STALE");
    nx_fh fh{};
    nx_attr a{};
    ASSERT_EQ(nx_resolve(&rs.s, path, &fh, &a), NX_OK) << rs.err();
    EXPECT_EQ(a.type, NF3DIR);
    EXPECT_EQ(rs.s.root.n, good.n);
    EXPECT_EQ(memcmp(rs.s.root.d, good.d, good.n), 0) << "the mount gave the live root back";
    EXPECT_EQ(rs.s.mounted, 1);
  }
}

} // namespace
