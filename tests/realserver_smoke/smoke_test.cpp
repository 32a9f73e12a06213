// Checks the real_server fixture itself: the portmapper knows MOUNT v3 and NFS v3, and the
// peer client (nfs-ls, nfs-cat) sees the same names and bytes as the local tree.
#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/realserver.h"

namespace {

// Commands carry a `timeout`: a peer tool whose server went away can spin for ever.
std::string run(const std::string &cmd, int *status = nullptr) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  // *status is left untouched here, so a caller that checks it has to start from a nonzero value.
  if (!p) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // This is a wait status, not a bare exit code; 0 still means a normal exit with code 0.
  int st = pclose(p);
  if (status) *status = st;
  return out;
}

// An empty `rel` names the export's root. The result holds '?' and '&', so callers put it in
// single quotes for the shell.
std::string url(const kvtest::real_server &rs, const std::string &rel) {
  std::string u = "nfs://" + rs.host() + rs.export_path();
  if (!rel.empty()) u += "/" + rel;
  return u + "?nfsport=" + std::to_string(rs.nfs_port()) +
         "&mountport=" + std::to_string(rs.mount_port());
}

// nfs-ls prints "mode nlink uid gid size name"; the name is the rest of the line.
std::multiset<std::string> peer_names(const std::string &listing) {
  // A multiset, so that a name listed twice shows up as a difference.
  std::multiset<std::string> names;
  std::istringstream in(listing);
  std::string line;
  while (std::getline(in, line)) {
    size_t pos = 0;
    // Each pass skips the padding, then stops at the space after a field. For "-rw-r--r--  1 0 0
    // 12 a b", five passes end at the space before "a b", which is then taken whole.
    for (int field = 0; field < 5 && pos != std::string::npos; ++field) {
      pos = line.find_first_not_of(' ', pos);
      pos = line.find(' ', pos);
    }
    // Lines with too few fields, such as a short message, carry no name.
    if (pos == std::string::npos) continue;
    // Just one space is dropped, so a name that itself begins with spaces keeps them.
    std::string name = line.substr(pos + 1);
    if (name != "." && name != "..") names.insert(name);
  }
  return names;
}

std::multiset<std::string> local_names(const std::string &dir) {
  std::multiset<std::string> names;
  DIR *d = opendir(dir.c_str());
  // An unreadable folder looks like an empty one; PeerListingMatchesLocalTree therefore also
  // checks that the local set is not empty.
  if (!d) return names;
  while (dirent *e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.insert(n);
  }
  closedir(d);
  return names;
}

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives an empty string, the same as an empty file.
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(RealServerFixture, PortmapperHasMountAndNfsV3) {
  KV_REQUIRE_REAL_SERVER();
  const auto &rs = kvtest::real_server_env();
  std::string out = run("timeout 60 rpcinfo -p " + rs.host());
  // The program number is matched with rpcinfo's column padding: 100005 is MOUNT and 100003,
  // below, is NFS.
  EXPECT_NE(out.find("100005    3   tcp"), std::string::npos) << out;
  EXPECT_NE(out.find("100003    3   tcp"), std::string::npos) << out;
}

TEST(RealServerFixture, PeerListingMatchesLocalTree) {
  KV_REQUIRE_REAL_SERVER();
  const auto &rs = kvtest::real_server_env();
  // Folders with the awkward names: raw Latin-1 and GBK bytes, hidden, spaces, '+', '%'.
  for (const char *rel : {"", "dir250", "latin1", "gbk", "hidden", "names", "links", "files"}) {
    // Stays -1 if popen fails, so the assertion below catches that as well as a nonzero exit or a
    // timeout.
    int status = -1;
    std::string out = run("timeout 120 nfs-ls '" + url(rs, rel) + "' 2>&1", &status);
    ASSERT_EQ(status, 0) << rel << ": " << out;
    auto local = local_names(rs.local(rel));
    EXPECT_FALSE(local.empty()) << rel;
    EXPECT_EQ(peer_names(out), local) << "folder '" << rel << "'";
  }
}

TEST(RealServerFixture, BigFolderHasAllEntries) {
  KV_REQUIRE_REAL_SERVER();
  const auto &rs = kvtest::real_server_env();
  std::string big = rs.get("BIG_DIR");
  ASSERT_FALSE(big.empty());
  auto names = peer_names(run("timeout 120 nfs-ls '" + url(rs, big) + "'"));
  EXPECT_EQ(names.size(), static_cast<size_t>(rs.get_int("BIG_COUNT")));
  EXPECT_EQ(names.size(), local_names(rs.local(big)).size());
  // Spot checks two names as well as the total: each present once gives 1 + 1 = 2.
  EXPECT_EQ(names.count("e000000") + names.count("e099999"), 2u);
}

TEST(RealServerFixture, PeerReadsSameBytes) {
  KV_REQUIRE_REAL_SERVER();
  const auto &rs = kvtest::real_server_env();
  for (const char *rel : {"files/empty.bin", "files/f4097.bin", "files/f1m_plus.bin"}) {
    std::string local = slurp(rs.local(rel));
    // stderr is not merged here, since a message would mix with the file's bytes. run() appends by
    // length, so zero bytes survive.
    std::string remote = run("timeout 120 nfs-cat '" + url(rs, rel) + "'");
    EXPECT_EQ(remote.size(), local.size()) << rel;
    // Compared inside EXPECT_TRUE so that a mismatch does not print whole binary files.
    EXPECT_TRUE(remote == local) << rel << " differs";
  }
}

TEST(RealServerFixture, SecondExportServesSmallTree) {
  KV_REQUIRE_REAL_SERVER();
  const auto &rs = kvtest::real_server_env();
  // url() is tied to export_path(), so the address of the second export is put together here, with
  // the same ports.
  std::string u = "nfs://" + rs.host() + rs.small_export_path() + "?nfsport=" +
                  std::to_string(rs.nfs_port()) + "&mountport=" + std::to_string(rs.mount_port());
  EXPECT_EQ(peer_names(run("timeout 120 nfs-ls '" + u + "'")), local_names(rs.small_tree_root()));
}

TEST(RealServerFixture, ManifestDescribesTree) {
  KV_REQUIRE_REAL_SERVER();
  const auto &rs = kvtest::real_server_env();
  std::ifstream in(rs.manifest_path());
  ASSERT_TRUE(in) << rs.manifest_path();
  std::string line;
  int files = 0, links = 0;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string kind, size, path;
    std::getline(f, kind, '\t');
    std::getline(f, size, '\t');
    std::getline(f, path, '\t');
    // The expected size is 3 * 1048576 + 123 = 3145851 bytes. The check runs only if the manifest
    // lists this path.
    if (kind == "file" && path == "files/f3m.bin") EXPECT_EQ(size, std::to_string(3 * (1 << 20) + 123));
    files += kind == "file";
    links += kind == "link";
  }
  EXPECT_GT(files, 250);
  EXPECT_EQ(links, 3);
}

}  // namespace
