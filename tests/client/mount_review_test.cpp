// Mount edge cases over the scripted transport: remounting the export the session holds,
// with the session's own export path as the argument (what a host gets back from the
// library and hands in again to refresh its mount).
#include <gtest/gtest.h>

#include <string>

#include "client/test_support.h"

using namespace kvtest;

namespace {

struct remount_fixture : ::testing::Test {
  script_session ss{false};

  void SetUp() override {
    ss.s.connected = 0;
    ss.s.opt.fixed_mount_port = 20048;
    ss.s.opt.fixed_nfs_port = 2049;
    ASSERT_EQ(nx_connect(&ss.s, "127.0.0.1", 1000, 100, 5000, 1), NX_OK);
  }
};

TEST_F(remount_fixture, RemountWithTheSessionsOwnExportPath) {
  const std::string path = "/srv/media/films-and-series/collection";
  ss.t.ok(mnt_ok(make_fh("r1"))).ok(fsinfo_ok());
  ASSERT_EQ(nx_mount(&ss.s, path.c_str()), NX_OK);

  ss.t.ok({}).ok(mnt_ok(make_fh("r2"))).ok(fsinfo_ok());
  ASSERT_EQ(nx_mount(&ss.s, ss.s.export_path), NX_OK);
  ASSERT_EQ(ss.t.ncalls(), 5u);
  xb want;
  want.opaque(path);
  EXPECT_EQ(ss.t.parsed(2).proc, MNT3_UMNT);
  EXPECT_EQ(ss.t.parsed(2).arg_bytes, want.get());
  EXPECT_EQ(ss.t.parsed(3).proc, MNT3_MNT);
  EXPECT_EQ(ss.t.parsed(3).arg_bytes, want.get());
  ASSERT_NE(ss.s.export_path, nullptr);
  EXPECT_EQ(std::string(ss.s.export_path), path);
  EXPECT_EQ(ss.s.mounted, 1);
  EXPECT_EQ(ss.s.root.n, 2u);
}

// A remount of the own path that the server refuses still ends unmounted, without
// touching the released path.
TEST_F(remount_fixture, RefusedRemountWithTheSessionsOwnExportPath) {
  ss.t.ok(mnt_ok(make_fh("r1"))).ok(fsinfo_ok());
  ASSERT_EQ(nx_mount(&ss.s, "/srv/media/films-and-series/collection"), NX_OK);
  ss.t.ok({}).ok(mnt_err(MNT3ERR_NOENT));
  EXPECT_EQ(nx_mount(&ss.s, ss.s.export_path), NX_ENOENT);
  EXPECT_STREQ(ss.s.last_err, "mount failed (mountstat3 2)");
  EXPECT_EQ(ss.s.mounted, 0);
  EXPECT_EQ(ss.s.export_path, nullptr);
}

} // namespace
