// The client core over NFS v4.0 against nfs-ganesha serving Protocols = 4 only, each test
// with a server of its own in a network namespace of its own (tests/netns/real_host.sh):
// the real-server fixture's big tree listed folder by folder and every file read,
// byte-exact against the local files, its names as the server's bytes in an "auto"
// session (Latin-1, GBK, Big5 and mixed folders); the directory cache seeing a folder
// whose mtime was set back; a restart of the server mid-read; and "auto" choosing v3
// against a server that registers v3 only.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/client.h"
#include "common/realserver.h"
#include "common/serve_proc.h"
#include "common/shell.h"
#include "netns/lab.h"
#include "netns/real_host.h"

namespace {

constexpr const char *kPseudo = "/export/tree";

// A namespace, a folder of the test's own under the build tree, and the server in it.
struct v4_host {
  netns_lab lab;
  std::string dir;
  std::string why; // why it could not start
  serve_proc daemons;

  ~v4_host() {
    daemons.stop();
    if (!dir.empty()) kvshell::run("rm -rf '" + dir + "'");
  }
  bool make(const char *tag) {
    if (!lab.build_isolated()) {
      why = lab.error;
      return false;
    }
    dir = std::string(KV_BINARY_DIR) + "/" + lab.prefix + "-" + tag;
    return kvshell::run("mkdir -p '" + dir + "'").status == 0;
  }
  // Starts the daemons on dir/ganesha.conf; with v3, waits for its registrations.
  bool start(serve_proc &p, bool v3 = false) {
    if (start_real_host(p, lab.ns(0), dir, v3)) return true;
    why = "the server did not come up: " + p.seen;
    return false;
  }
  bool start(bool v3 = false) { return start(daemons, v3); }
};

using session = host_session;

// ---- The whole tree -------------------------------------------------------------------

// What the local copy of the tree holds in a folder: each entry's kind, size and link
// target, keyed by its name's bytes. (The real-server tests may have added files since the
// fixture's manifest was written: the folder itself is the truth.)
struct local_entry {
  std::string kind;
  uint64_t size = 0;
  std::string target;
};

std::map<std::string, local_entry> local_folder(const std::string &dir) {
  std::map<std::string, local_entry> m;
  DIR *d = opendir(dir.c_str());
  if (!d) return m;
  while (dirent *de = readdir(d)) {
    const std::string n = de->d_name;
    if (n == "." || n == "..") continue;
    struct stat st {};
    if (lstat((dir + "/" + n).c_str(), &st) != 0) continue;
    local_entry e;
    e.kind = S_ISREG(st.st_mode)   ? "file"
             : S_ISDIR(st.st_mode) ? "dir"
             : S_ISLNK(st.st_mode) ? "link"
                                   : "other";
    e.size = static_cast<uint64_t>(st.st_size);
    if (S_ISLNK(st.st_mode)) {
      char buf[4096];
      const ssize_t k = readlink((dir + "/" + n).c_str(), buf, sizeof buf);
      e.target.assign(buf, k > 0 ? static_cast<size_t>(k) : 0);
    }
    m[n] = e;
  }
  closedir(d);
  return m;
}

const char *kind_of(uint32_t type) {
  return type == NF3REG ? "file" : type == NF3DIR ? "dir" : type == NF3LNK ? "link" : "other";
}

TEST(V4RealTree, EveryFolderListsAndEveryFileReadsByteExact) {
  KV_REQUIRE_REAL_SERVER();
  KV_REQUIRE_REAL_HOST();
  const kvtest::real_server &rs = kvtest::real_server_env();
  v4_host host;
  ASSERT_TRUE(host.make("v4tree")) << host.why;
  std::ofstream(host.dir + "/ganesha.conf") << ganesha_conf(4, rs.tree_root(), kPseudo);
  ASSERT_TRUE(host.start()) << host.why;
  in_netns in(host.lab.ns(0));
  ASSERT_TRUE(in.ok());

  session v4(4);
  v4.s.opt.charset = CS_AUTO | CS_DETECT; // names handed out lead back to their bytes
  v4.s.opt.use_cache = 1;
  ASSERT_EQ(v4.connect(), NX_OK) << v4.s.last_err;
  ASSERT_EQ(nx_mount(&v4.s, kPseudo), NX_OK) << v4.s.last_err;

  // Folders by their UTF-8 path as this session names them, beside their bytes.
  std::vector<std::pair<std::string, std::string>> queue{{"", ""}};
  int folders = 0, files = 0, links = 0;
  uint64_t bytes = 0;
  std::string buf(1048573, '\0'); // an odd size: reads cross every READ boundary
  for (size_t qi = 0; qi < queue.size(); qi++) {
    const auto [path, raw] = queue[qi];
    SCOPED_TRACE("folder '" + path + "'");
    nx_entry *v = nullptr;
    int n = 0, pages = 0, plus = 0;
    ASSERT_EQ(nx_list(&v4.s, path.c_str(), &v, &n, &pages, &plus), NX_OK) << v4.s.last_err;
    folders++;
    EXPECT_EQ(plus, 1);
    const std::map<std::string, local_entry> here =
        local_folder(raw.empty() ? rs.tree_root() : rs.tree_root() + "/" + raw);
    std::set<std::string> got_names, want_names;
    for (const auto &[name, e] : here)
      want_names.insert(name);
    for (int i = 0; i < n; i++) {
      const std::string name(v[i].raw, v[i].rawn);
      got_names.insert(name);
      const auto w = here.find(name);
      if (w == here.end()) continue; // reported by the comparison of the sets
      const std::string child = path.empty() ? v[i].name : path + "/" + v[i].name;
      const std::string child_raw = raw.empty() ? name : raw + "/" + name;
      ASSERT_EQ(v[i].has_attr, 1) << child;
      EXPECT_EQ(kind_of(v[i].a.type), w->second.kind) << child;
      if (w->second.kind == "dir") {
        queue.emplace_back(child, child_raw);
      } else if (w->second.kind == "link") {
        char *target = nullptr;
        ASSERT_EQ(nx_readlink(&v4.s, child.c_str(), &target), NX_OK) << v4.s.last_err;
        EXPECT_EQ(std::string(target), w->second.target) << child;
        free(target);
        links++;
      } else if (w->second.kind == "file") {
        EXPECT_EQ(v[i].a.size, w->second.size) << child;
        ASSERT_EQ(v[i].has_fh, 1) << child;
        nx_fh fh{};
        fh.n = v[i].fh.n;
        memcpy(fh.d, v[i].fh.d, fh.n);
        std::string got;
        for (uint64_t off = 0; off < v[i].a.size;) {
          const int64_t k = nx_read(&v4.s, &fh, v[i].a.size, off, buf.data(),
                                    static_cast<uint32_t>(buf.size()), child.c_str(), &fh);
          ASSERT_GT(k, 0) << child << " at " << off << ": " << v4.s.last_err;
          got.append(buf.data(), static_cast<size_t>(k));
          off += static_cast<uint64_t>(k);
        }
        EXPECT_TRUE(got == kvshell::file_bytes(rs.tree_root() + "/" + child_raw)) << child;
        files++;
        bytes += got.size();
      }
    }
    nx_entries_free(v, n);
    EXPECT_EQ(got_names, want_names);
  }
  EXPECT_GE(folders, 25); // the fixture's tree has 25 folders
  std::printf("over v4: %d folders listed, %d files (%llu bytes) read, %d links\n", folders, files,
              static_cast<unsigned long long>(bytes), links);
  EXPECT_GT(files, 20);
}

// ---- The directory cache ---------------------------------------------------------------

TEST(V4RealTree, TheDirectoryCacheSeesAFolderWhoseMtimeWasSetBack) {
  KV_REQUIRE_REAL_HOST();
  v4_host host;
  ASSERT_TRUE(host.make("v4dc")) << host.why;
  const std::string tree = host.dir + "/tree", films = tree + "/films";
  ASSERT_EQ(kvshell::run("mkdir -p '" + films + "'").status, 0);
  for (const char *f : {"a.mkv", "b.mkv"})
    std::ofstream(films + "/" + f) << f;
  ASSERT_EQ(kvshell::run("touch -d @1700000000 '" + films + "'").status, 0);
  std::ofstream(host.dir + "/ganesha.conf") << ganesha_conf(4, tree, kPseudo, true);
  ASSERT_TRUE(host.start()) << host.why;
  in_netns in(host.lab.ns(0));
  ASSERT_TRUE(in.ok());
  session v4(4);
  v4.s.opt.dircache = 1000;
  v4.s.opt.use_cache = 1;
  ASSERT_EQ(v4.connect(), NX_OK) << v4.s.last_err;
  ASSERT_EQ(nx_mount(&v4.s, kPseudo), NX_OK) << v4.s.last_err;

  const auto list = [&](int64_t *compounds) {
    nx_entry *v = nullptr;
    int n = 0, pages = 0, plus = 0;
    const int64_t before = v4.s.rpcs;
    std::set<std::string> names;
    if (nx_list(&v4.s, "films", &v, &n, &pages, &plus) != NX_OK)
      names.insert(std::string("failed: ") + v4.s.last_err);
    *compounds = v4.s.rpcs - before;
    for (int i = 0; i < n; i++)
      names.insert(v[i].name);
    nx_entries_free(v, n);
    return names;
  };
  // The folder's ctime is the tree's making: wait until it is old enough to keep.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  int64_t compounds = 0;
  EXPECT_EQ(list(&compounds), (std::set<std::string>{"a.mkv", "b.mkv"}));
  EXPECT_EQ(list(&compounds), (std::set<std::string>{"a.mkv", "b.mkv"}));
  EXPECT_EQ(compounds, 1); // the GETATTR
  // A file added, the folder's mtime set back to what it was listed with.
  std::ofstream(films + "/c.mkv") << "c";
  ASSERT_EQ(kvshell::run("touch -m -d @1700000000 '" + films + "'").status, 0);
  EXPECT_EQ(list(&compounds), (std::set<std::string>{"a.mkv", "b.mkv", "c.mkv"}));
  EXPECT_EQ(compounds, 2); // GETATTR, READDIR
  // The export's root, held, costs one COMPOUND as well.
  nx_entry *v = nullptr;
  int n = 0, pages = 0, plus = 0;
  ASSERT_EQ(nx_list(&v4.s, "", &v, &n, &pages, &plus), NX_OK) << v4.s.last_err;
  nx_entries_free(v, n);
  const int64_t before = v4.s.rpcs;
  ASSERT_EQ(nx_list(&v4.s, "", &v, &n, &pages, &plus), NX_OK) << v4.s.last_err;
  nx_entries_free(v, n);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(v4.s.rpcs - before, 1);
}

// ---- A restart mid-read ----------------------------------------------------------------

TEST(V4RealTree, AReadGoesOnAcrossAStopAndStartOfTheServer) {
  KV_REQUIRE_REAL_HOST();
  v4_host host;
  ASSERT_TRUE(host.make("v4restart")) << host.why;
  const std::string tree = host.dir + "/tree";
  ASSERT_EQ(kvshell::run("mkdir -p '" + tree + "'").status, 0);
  std::string want(24 << 20, '\0');
  std::mt19937 rng(12);
  for (auto &c : want)
    c = static_cast<char>(rng());
  std::ofstream(tree + "/film.bin", std::ios::binary)
      .write(want.data(), static_cast<long>(want.size()));
  std::ofstream(host.dir + "/ganesha.conf") << ganesha_conf(4, tree, kPseudo);
  ASSERT_TRUE(host.start()) << host.why;
  in_netns in(host.lab.ns(0));
  ASSERT_TRUE(in.ok());
  session v4(4);
  ASSERT_EQ(v4.connect(30000), NX_OK) << v4.s.last_err;
  ASSERT_EQ(nx_mount(&v4.s, kPseudo), NX_OK) << v4.s.last_err;
  nx_fh fh{};
  nx_attr a{};
  ASSERT_EQ(nx_resolve(&v4.s, "film.bin", &fh, &a), NX_OK) << v4.s.last_err;
  ASSERT_EQ(a.size, want.size());

  serve_proc again;
  std::atomic<bool> restarted{false}, read_done{false};
  std::thread restarter;
  std::string got, buf(262144, '\0');
  int64_t rc = 0;
  for (uint64_t off = 0; off < a.size;) {
    if (off == 4u << 20) {
      // Stopped between two reads; started again a second later while the next waits. The
      // daemons end with the thread that started them: it stays until the read is over.
      EXPECT_EQ(host.daemons.stop(), 0) << host.daemons.seen;
      restarter = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        restarted = host.start(again);
        while (!read_done)
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
      });
    }
    rc = nx_read(&v4.s, &fh, a.size, off, buf.data(), static_cast<uint32_t>(buf.size()), "film.bin",
                 &fh);
    if (rc <= 0) break;
    got.append(buf.data(), static_cast<size_t>(rc));
    off += static_cast<uint64_t>(rc);
  }
  read_done = true;
  const bool restart_ok = restarted;
  if (restarter.joinable()) restarter.join();
  ASSERT_TRUE(restart_ok) << host.why;
  ASSERT_GT(rc, 0) << v4.s.last_err;
  EXPECT_TRUE(got == want) << "the bytes differ from the exported file";
  EXPECT_GE(v4.s.faults.reconnects, 1);
  again.stop();
}

// ---- "auto" against a server of v3 only ---------------------------------------------------

TEST(V4RealTree, AutoTakesV3WhereTheServerRegistersV3) {
  KV_REQUIRE_REAL_HOST();
  v4_host host;
  ASSERT_TRUE(host.make("v4auto3")) << host.why;
  const std::string tree = host.dir + "/tree";
  ASSERT_EQ(
      kvshell::run("mkdir -p '" + tree + "' && printf 'v3 only\\n' > '" + tree + "/notes.txt'")
          .status,
      0);
  std::ofstream(host.dir + "/ganesha.conf") << ganesha_conf(3, tree, tree);
  ASSERT_TRUE(host.start(true)) << host.why;
  in_netns in(host.lab.ns(0));
  ASSERT_TRUE(in.ok());
  session au(0);
  ASSERT_EQ(au.connect(), NX_OK) << au.s.last_err;
  EXPECT_EQ(au.s.vers, 3);
  EXPECT_STREQ(au.s.note, ""); // no fall-back to tell of
  ASSERT_EQ(nx_mount(&au.s, tree.c_str()), NX_OK) << au.s.last_err;
  nx_fh fh{};
  nx_attr a{};
  ASSERT_EQ(nx_resolve(&au.s, "notes.txt", &fh, &a), NX_OK) << au.s.last_err;
  char buf[32] = {};
  EXPECT_EQ(nx_read(&au.s, &fh, a.size, 0, buf, sizeof buf, "notes.txt", &fh), 8);
  EXPECT_STREQ(buf, "v3 only\n");
  // Version 4 against it: no v4 served.
  session v4(4);
  EXPECT_EQ(nx_connect(&v4.s, "127.0.0.1", 0, 0, 5000, 0), NX_ENOTSUP) << v4.s.last_err;
}

} // namespace
