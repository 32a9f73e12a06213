// Cross-checks against libnfs (nfs-ls, nfs-cat) on the same server: the same folders
// give the same names, kinds and sizes, and the same file gives the same bytes.
#include <sstream>

#include "client_server/real_session.h"

namespace {

using kvtest::list_into;
using kvtest::listing;
using kvtest::real_sess;
using kvtest::run_cmd;

std::string libnfs_problem() {
  if (run_cmd("command -v nfs-ls >/dev/null && command -v nfs-cat >/dev/null && echo ok").out !=
      "ok\n")
    return "nfs-ls and nfs-cat (libnfs-utils) are not installed";
  return {};
}

struct peer_entry {
  char kind; // first letter of the mode column: '-', 'd', 'l'
  uint64_t size;
  std::string name;
  bool operator==(const peer_entry &) const = default;
  bool operator<(const peer_entry &o) const { return name < o.name; }
};

// nfs-ls prints "MODE NLINK UID GID SIZE NAME", the name being the rest of the line.
std::vector<peer_entry> parse_nfs_ls(const std::string &out) {
  std::vector<peer_entry> v;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string mode, nlink, uid, gid;
    uint64_t size = 0;
    if (!(f >> mode >> nlink >> uid >> gid >> size)) continue;
    f.get(); // the one space before the name
    std::string name;
    std::getline(f, name, '\0');
    if (name == "." || name == "..") continue;
    v.push_back({mode[0], size, name});
  }
  std::sort(v.begin(), v.end());
  return v;
}

std::vector<peer_entry> ours(const listing &l) {
  std::vector<peer_entry> v;
  for (int i = 0; i < l.n; i++) {
    const nx_entry &e = l.v[i];
    char kind = e.a.type == 2 ? 'd' : e.a.type == 5 ? 'l' : e.a.type == 1 ? '-' : '?';
    v.push_back({kind, e.a.size, std::string(e.raw, e.rawn)});
  }
  std::sort(v.begin(), v.end());
  return v;
}

TEST(RealLibnfs, ListingsAgree) {
  KV_REQUIRE_REAL_SERVER();
  KV_REQUIRE_(libnfs_problem());
  real_sess rs;
  ASSERT_EQ(rs.mount(), NX_OK) << rs.err();
  rs.s.opt.hidden_mode = 0;
  for (const char *dir : {"", "files", "dir250", "names", "links", "hidden", "latin1", "gbk"}) {
    SCOPED_TRACE(dir);
    auto peer = run_cmd("timeout 120 nfs-ls '" + kvtest::libnfs_url(dir) + "'");
    ASSERT_EQ(peer.status, 0) << peer.out;
    auto theirs = parse_nfs_ls(peer.out);
    ASSERT_FALSE(theirs.empty());
    listing l;
    list_into(&rs.s, dir, l);
    ASSERT_EQ(l.rc, NX_OK) << rs.err();
    auto mine = ours(l);
    // Folder sizes are the server's, files' and links' sizes must agree as well.
    EXPECT_EQ(mine, theirs);
  }
}

TEST(RealLibnfs, FileBytesAgree) {
  KV_REQUIRE_REAL_SERVER();
  KV_REQUIRE_(libnfs_problem());
  real_sess rs;
  ASSERT_EQ(rs.mount(), NX_OK) << rs.err();
  for (const char *rel : {"files/f3m.bin", "files/f65537.bin", "nested/a/b/c/d/deep.txt"}) {
    auto peer = run_cmd("timeout 120 nfs-cat '" + kvtest::libnfs_url(rel) + "'");
    ASSERT_EQ(peer.status, 0) << rel;
    nx_fh fh{};
    nx_attr a{};
    ASSERT_EQ(nx_resolve(&rs.s, rel, &fh, &a), NX_OK) << rs.err();
    ASSERT_EQ(a.size, peer.out.size()) << rel;
    std::string buf(a.size, '\0');
    int64_t got =
        nx_read(&rs.s, &fh, a.size, 0, buf.data(), static_cast<uint32_t>(a.size), rel, nullptr);
    ASSERT_EQ(got, static_cast<int64_t>(a.size)) << rs.err();
    EXPECT_TRUE(buf == peer.out) << rel;
  }
}

} // namespace
