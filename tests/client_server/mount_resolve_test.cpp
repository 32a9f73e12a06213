// Client core against the real server: portmapper lookup, export list, mount and remount,
// FSINFO and the READ size it implies, and path resolution (nested paths, separators,
// errors, symbolic links in the middle, the lookup cache) checked against the local tree.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "client/mcache.h"
#include "client_server/real_session.h"
#include "common/resvport.h"

namespace {

using kvtest::real_server_env;
using kvtest::real_sess;

// Field by field: nx_attr has padding after gid whose bytes no copy is bound to keep.
bool same_attr(const nx_attr &a, const nx_attr &b) {
  return a.type == b.type && a.mode == b.mode && a.nlink == b.nlink && a.uid == b.uid &&
         a.gid == b.gid && a.size == b.size && a.used == b.used && a.fsid == b.fsid &&
         a.fileid == b.fileid && a.atime_s == b.atime_s && a.atime_ns == b.atime_ns &&
         a.mtime_s == b.mtime_s && a.mtime_ns == b.mtime_ns && a.ctime_s == b.ctime_s &&
         a.ctime_ns == b.ctime_ns;
}

// Only the first n bytes of d belong to a handle, so the rest is not compared. The size check
// keeps memcmp inside the array if n is corrupt, and two empty handles count as equal.
bool same_fh(const nx_fh &a, const nx_fh &b) {
  return a.n == b.n && a.n <= sizeof a.d && memcmp(a.d, b.d, a.n) == 0;
}

TEST(RealConnect, PortmapperGivesTheServersPortsOverTcp) {
  KV_REQUIRE_REAL_SERVER();
  real_sess rs;
  ASSERT_EQ(rs.connect(), NX_OK) << rs.err();
  EXPECT_EQ(rs.s.connected, 1);
  EXPECT_EQ(rs.s.mount_port, real_server_env().mount_port());
  EXPECT_EQ(rs.s.nfs_port, real_server_env().nfs_port());
  EXPECT_EQ(rs.s.mount_udp, 0) << "ganesha registers MOUNT v3 over TCP";
  EXPECT_EQ(rs.s.rpcs, 2) << "one GETPORT each for MOUNT and NFS";
  // A successful connect leaves no error code or text behind in the session.
  EXPECT_EQ(rs.s.last_code, 0);
  EXPECT_STREQ(rs.s.last_err, "");
}

TEST(RealConnect, ReservedAndOrdinarySourcePortsBothMount) {
  KV_REQUIRE_REAL_SERVER();
  for (int secure : {1, 0}) {
    // Only the secure round needs a port below 1024, so only that round waits.
    if (secure) kvtest::await_reserved_ports();
    real_sess rs;
    // Called directly because the test has to choose the last argument, which asks for a reserved
    // source port.
    ASSERT_EQ(nx_connect(&rs.s, real_server_env().host().c_str(), 0, 0, 10000, secure), NX_OK)
        << rs.err();
    EXPECT_EQ(rs.s.secure, secure);
    // The request must reach the transport as well as the session, since the transport is what
    // binds the sockets.
    EXPECT_EQ(rs.s.tx->secure, secure);
    ASSERT_EQ(nx_mount(&rs.s, real_server_env().export_path().c_str()), NX_OK) << rs.err();
    nx_fh fh{};
    nx_attr a{};
    ASSERT_EQ(nx_resolve(&rs.s, "files/hello.txt", &fh, &a), NX_OK) << rs.err();
    char buf[32];
    // The buffer is larger than the file, and the result is the number of bytes read. Nothing
    // terminates the text, so the string below is built with an explicit length of 13.
    ASSERT_EQ(nx_read(&rs.s, &fh, a.size, 0, buf, sizeof buf, nullptr, nullptr), 13) << rs.err();
    EXPECT_EQ(std::string(buf, 13), "hello, world\n");
    // Running as root, with reserved ports free, one is obtained.
    if (secure && geteuid() == 0) EXPECT_EQ(rs.s.tx->secure_fell_back, 0);
  }
}

TEST(RealConnect, FixedPortsSkipThePortmapperAndStillMount) {
  KV_REQUIRE_REAL_SERVER();
  real_sess rs;
  // Both ports have to be set before connecting, since that is when the portmapper would be asked.
  rs.s.opt.fixed_mount_port = real_server_env().mount_port();
  rs.s.opt.fixed_nfs_port = real_server_env().nfs_port();
  ASSERT_EQ(rs.connect(), NX_OK) << rs.err();
  // With both ports known, connecting sends no RPC at all; the first calls come with the mount.
  EXPECT_EQ(rs.s.rpcs, 0);
  ASSERT_EQ(nx_mount(&rs.s, real_server_env().export_path().c_str()), NX_OK) << rs.err();
  nx_fh fh{};
  nx_attr a{};
  ASSERT_EQ(nx_resolve(&rs.s, "files/hello.txt", &fh, &a), NX_OK) << rs.err();
  EXPECT_EQ(a.size, 13u);
}

TEST(RealConnect, ExportListNamesBothExports) {
  KV_REQUIRE_REAL_SERVER();
  real_sess rs;
  ASSERT_EQ(rs.connect(), NX_OK) << rs.err();
  nx_export *v = nullptr;
  // Starts at a value no successful call gives. If it were left unset, the loop would not run and
  // the comparison of paths would fail.
  int n = -1;
  ASSERT_EQ(nx_exports(&rs.s, &v, &n), NX_OK) << rs.err();
  std::vector<std::string> paths;
  for (int i = 0; i < n; i++) {
    paths.emplace_back(v[i].path);
    // Exports without a client list come without groups (showmount's "everyone").
    EXPECT_EQ(v[i].ngroups, 0) << v[i].path;
    EXPECT_EQ(v[i].groups, nullptr) << v[i].path;
  }
  // The paths were copied into strings above, so the array can go before they are compared.
  nx_exports_free(v, n);
  // Both sides are sorted because the order in which the server lists its exports does not matter
  // here.
  std::sort(paths.begin(), paths.end());
  std::vector<std::string> want = {real_server_env().export_path(),
                                   real_server_env().small_export_path()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(paths, want);
}

TEST(RealMount, MountRecordsRootAndFsinfo) {
  KV_REQUIRE_REAL_SERVER();
  real_sess rs;
  ASSERT_EQ(rs.mount(), NX_OK) << rs.err();
  EXPECT_EQ(rs.s.mounted, 1);
  EXPECT_STREQ(rs.s.export_path, real_server_env().export_path().c_str());
  EXPECT_GT(rs.s.root.n, 0u);
  EXPECT_LE(rs.s.root.n, NX_FHSIZE);
  // Mounting asks for FSINFO by itself; the limits checked below mean nothing unless that
  // succeeded.
  ASSERT_EQ(rs.s.have_fsinfo, 1) << rs.err();
  std::printf("FSINFO from the real server: rtmax=%u rtpref=%u rtmult=%u wtmax=%u wtpref=%u "
              "dtpref=%u maxfilesize=%llu fsprops=0x%x -> READ size %u\n",
              rs.s.rtmax, rs.s.rtpref, rs.s.rtmult, rs.s.wtmax, rs.s.wtpref, rs.s.dtpref,
              static_cast<unsigned long long>(rs.s.maxfilesize), rs.s.fsprops, nx_rsize(&rs.s));
  EXPECT_GT(rs.s.rtmax, 0u);
  EXPECT_GT(rs.s.rtpref, 0u);
  EXPECT_LE(rs.s.rtpref, rs.s.rtmax);
  // 4ull << 20 is 4 MiB.
  EXPECT_GT(rs.s.maxfilesize, 4ull << 20);
  // rtpref of at least 4096, lowered to rtmax, at most 1 MiB.
  ASSERT_GE(rs.s.rtpref, 4096u);
  // For example, rtpref and rtmax both at 2097152 give 1048576, while an rtpref of 65536 under a
  // larger rtmax is used as it is.
  EXPECT_EQ(nx_rsize(&rs.s), std::min({rs.s.rtpref, rs.s.rtmax, 1048576u}));
  // The override is read each time the size is asked for, so it works on a mounted session and
  // wins over the server's preference.
  rs.s.opt.rsize_override = 4096;
  EXPECT_EQ(nx_rsize(&rs.s), 4096u);
  // A second FSINFO gives the same values.
  uint32_t rtmax = rs.s.rtmax, rtpref = rs.s.rtpref, dtpref = rs.s.dtpref;
  ASSERT_EQ(nx_fsinfo(&rs.s), NX_OK) << rs.err();
  // The override is still set here: it changes what nx_rsize returns, not the limits recorded from
  // the server.
  EXPECT_EQ(rs.s.rtmax, rtmax);
  EXPECT_EQ(rs.s.rtpref, rtpref);
  EXPECT_EQ(rs.s.dtpref, dtpref);
}

TEST(RealMount, UnexportedPathIsRefusedAndLeavesNoMount) {
  KV_REQUIRE_REAL_SERVER();
  // ganesha answers MNT3ERR_ACCES (13) for a path it does not export; the hint about the
  // source port is given only when no reserved port was asked for. A reserved port asked
  // for but not had (all held by parallel runs) makes the refusal name it instead.
  const struct {
    int secure;
    const char *message;
  } cases[] = {
      {1, "mount refused (mountstat3 13): this client is not allowed by the export"},
      {0, "mount refused (mountstat3 13): this client is not allowed by the export, or it "
          "needs a reserved source port"},
  };
  for (const auto &c : cases) {
    real_sess rs;
    ASSERT_EQ(nx_connect(&rs.s, real_server_env().host().c_str(), 0, 0, 10000, c.secure), NX_OK);
    // A good mount comes first, so that the refused one has something to release.
    ASSERT_EQ(nx_mount(&rs.s, real_server_env().export_path().c_str()), NX_OK) << rs.err();
    const int rc = nx_mount(&rs.s, "/definitely/not/exported");
    // Wanting a reserved port and not getting one is reported with its own code, because the
    // missing port may be the reason for the refusal. Which branch runs depends on the ports free
    // at that moment.
    if (c.secure && rs.s.tx->secure_fell_back) {
      EXPECT_EQ(rc, NX_ERESVPORT) << rs.err();
      // Only this part of the message is checked, unlike the exact texts in the other branch.
      EXPECT_NE(strstr(rs.s.last_err, "may not bind a port < 1024"), nullptr) << rs.err();
    } else {
      EXPECT_EQ(rc, NX_EACCES) << rs.err();
      EXPECT_EQ(rs.s.last_code, NX_EACCES);
      EXPECT_STREQ(rs.s.last_err, c.message);
    }
    // The earlier mount was released before the attempt.
    EXPECT_EQ(rs.s.mounted, 0);
    EXPECT_EQ(rs.s.export_path, nullptr);
    nx_fh fh{};
    // The empty path names the root and needs no LOOKUP, yet it too must fail once nothing is
    // mounted.
    EXPECT_EQ(nx_resolve(&rs.s, "", &fh, nullptr), NX_ENOTCONN);
  }
}

TEST(RealMount, RemountSwitchesToTheSmallExport) {
  KV_REQUIRE_REAL_SERVER();
  real_sess rs;
  ASSERT_EQ(rs.mount(), NX_OK) << rs.err();
  // Copied by value, because the next mount replaces the root handle in the session.
  nx_fh big_root = rs.s.root;
  ASSERT_EQ(nx_mount(&rs.s, real_server_env().small_export_path().c_str()), NX_OK) << rs.err();
  EXPECT_STREQ(rs.s.export_path, real_server_env().small_export_path().c_str());
  EXPECT_FALSE(big_root.n == rs.s.root.n && memcmp(big_root.d, rs.s.root.d, big_root.n) == 0);
  nx_fh fh{};
  nx_attr a{};
  ASSERT_EQ(nx_resolve(&rs.s, "readme.txt", &fh, &a), NX_OK) << rs.err();
  char buf[64];
  int64_t got = nx_read(&rs.s, &fh, a.size, 0, buf, sizeof buf, "readme.txt", nullptr);
  ASSERT_EQ(got, 13) << rs.err();
  EXPECT_EQ(std::string(buf, 13), "small export\n");
  // This path exists in the first export, so finding it here would mean that the walk still
  // started from the old root.
  EXPECT_EQ(nx_resolve(&rs.s, "files/hello.txt", &fh, &a), NX_ENOENT);
}

// Attributes decoded from the server agree with lstat of the exported file.
void expect_matches_local(const nx_attr &a, const std::string &rel) {
  struct stat st {};
  // lstat, not stat, because resolving does not follow a link in the last place. For
  // "links/dangling" stat would fail outright, as the target does not exist.
  ASSERT_EQ(lstat(real_server_env().local(rel).c_str(), &st), 0) << rel;
  // NFSv3 numbers its types 1 for a regular file, 2 for a directory and 5 for a symbolic link. The
  // 0 for anything else matches none of them, so an unexpected kind of file fails the next check.
  uint32_t type = S_ISREG(st.st_mode) ? 1 : S_ISDIR(st.st_mode) ? 2 : S_ISLNK(st.st_mode) ? 5 : 0;
  EXPECT_EQ(a.type, type) << rel;
  // st_mode also holds the file type in its upper bits, so both sides are cut down to the
  // permission, setuid, setgid and sticky bits.
  EXPECT_EQ(a.mode & 07777u, st.st_mode & 07777u) << rel;
  EXPECT_EQ(a.nlink, st.st_nlink) << rel;
  EXPECT_EQ(a.uid, st.st_uid) << rel;
  EXPECT_EQ(a.gid, st.st_gid) << rel;
  // A folder's size is the server's own figure and need not equal the local one.
  if (type != 2) EXPECT_EQ(a.size, static_cast<uint64_t>(st.st_size)) << rel;
  EXPECT_EQ(a.fileid, st.st_ino) << rel;
  EXPECT_EQ(a.mtime_s, static_cast<uint32_t>(st.st_mtim.tv_sec)) << rel;
  EXPECT_EQ(a.mtime_ns, static_cast<uint32_t>(st.st_mtim.tv_nsec)) << rel;
  // Seconds and nanoseconds join into whole milliseconds, rounded down: 5 s and 678900000 ns give
  // 5678.
  EXPECT_EQ(nx_mtime_ms(&a), int64_t{st.st_mtim.tv_sec} * 1000 + st.st_mtim.tv_nsec / 1000000)
      << rel;
}

TEST(RealResolve, NestedPathsMatchTheLocalTree) {
  KV_REQUIRE_REAL_SERVER();
  real_sess rs;
  ASSERT_EQ(rs.mount(), NX_OK) << rs.err();
  for (const char *rel : {"nested", "nested/a", "nested/a/b/c/d", "nested/a/b/c/d/deep.txt",
                          "nested/a/mid.bin", "nested/empty_dir", "files/f3m.bin",
                          "files/empty.bin", "links/to_dir", "links/dangling", "big100k/e054321"}) {
    SCOPED_TRACE(rel);
    nx_fh fh{};
    nx_attr a{};
    ASSERT_EQ(nx_resolve(&rs.s, rel, &fh, &a), NX_OK) << rs.err();
    EXPECT_GT(fh.n, 0u);
    expect_matches_local(a, rel);
  }
}

TEST(RealResolve, SeparatorsAndDotsNameTheSameObject) {
  KV_REQUIRE_REAL_SERVER();
  real_sess rs;
  ASSERT_EQ(rs.mount(), NX_OK) << rs.err();
  nx_fh want{};
  nx_attr wa{};
  ASSERT_EQ(nx_resolve(&rs.s, "nested/a/b/c/d/deep.txt", &want, &wa), NX_OK) << rs.err();
  // Leading, doubled and trailing slashes and "." components drop out, and a backslash separates
  // like a slash. Each spelling must end at the very same handle, not merely at an equal file.
  for (const char *p : {"/nested/a/b/c/d/deep.txt", "nested//a/./b/c/d/deep.txt/",
                        "nested\\a\\b/c\\d/deep.txt", "./nested/a/b/c/./d//deep.txt"}) {
    nx_fh fh{};
    nx_attr a{};
    ASSERT_EQ(nx_resolve(&rs.s, p, &fh, &a), NX_OK) << p << ": " << rs.err();
    EXPECT_EQ(fh.n, want.n) << p;
    EXPECT_EQ(memcmp(fh.d, want.d, want.n), 0) << p;
    EXPECT_EQ(a.fileid, wa.fileid) << p;
  }
  struct stat st {};
  ASSERT_EQ(stat(real_server_env().tree_root().c_str(), &st), 0);
  // The cast is needed: a bare nullptr has its own type, and the list's element type could not be
  // deduced. A null path means the root, like the empty one.
  for (const char *p : {"", "/", ".", static_cast<const char *>(nullptr)}) {
    nx_fh fh{};
    nx_attr a{};
    int64_t before = rs.s.rpcs;
    ASSERT_EQ(nx_resolve(&rs.s, p, &fh, &a), NX_OK) << rs.err();
    EXPECT_EQ(rs.s.rpcs - before, 1) << "a GETATTR of the root";
    EXPECT_EQ(a.type, 2u);
    EXPECT_EQ(a.fileid, st.st_ino);
    EXPECT_EQ(fh.n, rs.s.root.n);
    EXPECT_EQ(memcmp(fh.d, rs.s.root.d, fh.n), 0);
  }
}

struct resolve_failure {
  const char *path;
  int code;
  const char *message;
};

TEST(RealResolve, FailuresCarryTheServersStatus) {
  KV_REQUIRE_REAL_SERVER();
  real_sess rs;
  ASSERT_EQ(rs.mount(), NX_OK) << rs.err();
  const resolve_failure cases[] = {
      {"nested/a/nope", NX_ENOENT, "LOOKUP: NFS3ERR_NOENT"},
      {"no/such/path", NX_ENOENT, "LOOKUP: NFS3ERR_NOENT"},
      {"files/hello.txt/x", NX_ENOTDIR, "'hello.txt' is not a directory"},
      // A link in the middle passes our test and the server refuses it as a directory.
      {"links/to_dir/a", NX_ENOTDIR, "LOOKUP: NFS3ERR_NOTDIR"},
      {"nested/../files", NX_EUNSAFE, "'..' is not allowed in a path"},
      {"nested/a\tb", NX_EUNSAFE, "control byte in path"},
  };
  // One session serves all the cases, so each failure must also leave it fit for the next path.
  for (const auto &c : cases) {
    nx_fh fh{};
    // A marker that a successful resolve would overwrite.
    fh.n = 7;
    int64_t before = rs.s.rpcs;
    EXPECT_EQ(nx_resolve(&rs.s, c.path, &fh, nullptr), c.code) << c.path << ": " << rs.err();
    EXPECT_STREQ(rs.s.last_err, c.message) << c.path;
    EXPECT_EQ(fh.n, 7u) << "the out handle is untouched on failure: " << c.path;
    // The whole path is checked before anything is sent: "nested/../files" fails without even the
    // LOOKUP of "nested".
    if (c.code == NX_EUNSAFE) EXPECT_EQ(rs.s.rpcs, before) << c.path;
  }
}

TEST(RealResolve, CacheSkipsTheNetworkForKnownPrefixes) {
  KV_REQUIRE_REAL_SERVER();
  real_sess rs;
  ASSERT_EQ(rs.mount(), NX_OK) << rs.err();
  // Enabled before the first resolve, so that walk fills the cache the later ones use.
  rs.s.opt.use_cache = 1;
  nx_fh first{}, second{};
  nx_attr fa{}, sa{};
  int64_t before = rs.s.rpcs;
  ASSERT_EQ(nx_resolve(&rs.s, "nested/a/b/c/d/deep.txt", &first, &fa), NX_OK) << rs.err();
  EXPECT_EQ(rs.s.rpcs - before, 6) << "ganesha sends attributes with LOOKUP: one call each";
  // The path has six components, and each is kept: the five folders and the file itself.
  EXPECT_EQ(rs.s.mc->ncache, 6);
  before = rs.s.rpcs;
  ASSERT_EQ(nx_resolve(&rs.s, "nested/a/b/c/d/deep.txt", &second, &sa), NX_OK) << rs.err();
  EXPECT_EQ(rs.s.rpcs, before);
  EXPECT_TRUE(same_fh(first, second));
  // With no call made, these attributes can only come from the cache, so they must equal the first
  // answer in each field.
  EXPECT_TRUE(same_attr(fa, sa));
  before = rs.s.rpcs;
  ASSERT_EQ(nx_resolve(&rs.s, "nested/a/mid.bin", &second, &sa), NX_OK) << rs.err();
  // "nested" and "nested/a" are already known, so only "mid.bin" goes to the server.
  EXPECT_EQ(rs.s.rpcs - before, 1);
  EXPECT_EQ(sa.size, 5000u);
  // The six entries from before plus "mid.bin"; the shared folders are not stored a second time.
  EXPECT_EQ(rs.s.mc->ncache, 7);
}

} // namespace
