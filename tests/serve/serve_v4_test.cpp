// `kvnfs serve --nfs-version 4` as libnfs meets it over NFS v4.0: it lists the pseudo
// folders, an export and a 20,000-entry folder, reads files byte-exact (one of them
// through several READs, one through a symbolic link), and is answered NFS4ERR_ROFS when
// it tries to write. With --nfs-version 3,4 the same bytes come over both versions.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>

#include "common/serve_proc.h"
#include "common/shell.h"
#include "sim/sim.h"
#include "wire/protocol.h"

namespace {

// The two export paths share only the root, so a v4 client sees "export" and "other" at "/", with
// "media" one level further down. The five children of the first root are what the listing checks
// count.
constexpr const char *kTree = R"({"exports":[
 {"path":"/export/media","root":{"children":[
  {"name":"notes.txt","text":"served over NFS v4\n"},
  {"name":"film.bin","size":3000001},
  {"name":"link","symlink":"notes.txt"},
  {"name":"sub","children":[{"name":"inner.txt","text":"in"}]},
  {"name":"big","children":[],"generate":20000,"prefix":"e"}]}},
 {"path":"/other","root":[{"name":"one.txt","text":"1"}]}]})";

// The same document is loaded into this process and served by a child process, so the nodes in
// memory are the expected answer for what libnfs prints. SetUp only prepares the tree; each test
// calls serve() itself because the versions differ.
struct ServeV4 : ::testing::Test {
  std::string tree_path;
  serve_proc srv;

  // Missing tools fail the test under CI and skip it elsewhere. Either way tree_path is still
  // empty, which TearDown relies on. The process id in the file name keeps test processes running
  // side by side from overwriting each other's tree.
  void SetUp() override {
    if (!kvshell::have_tool("nfs-ls") || !kvshell::have_tool("nfs-cat") ||
        !kvshell::have_tool("nfs-cp")) {
      if (kvshell::in_ci()) FAIL() << "nfs-ls/nfs-cat/nfs-cp (libnfs-utils) are required under CI";
      GTEST_SKIP() << "nfs-ls/nfs-cat/nfs-cp not installed (apt-get install -y libnfs-utils)";
    }
    ASSERT_EQ(nx_fake_load(kTree), 0);
    tree_path = std::string(KV_BINARY_DIR) + "/serve_v4_tree_" + std::to_string(getpid()) + ".json";
    std::ofstream(tree_path) << kTree;
  }
  // GoogleTest runs this after a skipped or failed SetUp too, hence the check for an empty path.
  void TearDown() override {
    srv.stop();
    if (!tree_path.empty()) unlink(tree_path.c_str());
  }
  // Must run before url4() or url3(), which read the ports from srv.
  void serve(const std::string &versions) {
    std::vector<std::string> argv = kvnfs_command();
    argv.insert(argv.end(), {"serve", "--no-portmapper", "--verbose", "--sim=" + tree_path,
                             "--nfs-version", versions});
    ASSERT_TRUE(srv.start(argv)) << srv.seen;
  }
  // The path starts at the pseudo root, so it includes the export's own path. The single quotes
  // are part of the result: without them the shell would treat "&" as the end of the command.
  std::string url4(const std::string &path) const {
    return "'nfs://127.0.0.1" + path + "?version=4&nfsport=" + std::to_string(srv.nfs_port) + "'";
  }
  // Here the path is relative to the first export, and "" names the export itself. Both ports are
  // spelled out because the server runs with --no-portmapper and a client could not look them up.
  std::string url3(const std::string &path) const {
    return "'nfs://127.0.0.1/export/media" + path + "?nfsport=" + std::to_string(srv.nfs_port) +
           "&mountport=" + std::to_string(srv.mount_port) + "'";
  }
  static const fnode *media(const std::string &name) {
    const fnode *root = nx_fake_state()->ex[0].root;
    for (int i = 0; i < root->nkids; i++)
      if (name ==
          std::string(reinterpret_cast<const char *>(root->kids[i]->name), root->kids[i]->namen))
        return root->kids[i];
    return nullptr;
  }
  // Equal counts plus every expected name found means that no extra entry was listed. Folders are
  // expected at 4096 bytes whatever the node holds. Failure output is cut to 2000 characters
  // because a listing can have 20,000 lines.
  static void expect_listing_of(const fnode *dir, const std::string &out) {
    auto got = kvshell::parse_nfs_ls(out);
    ASSERT_EQ(got.size(), static_cast<size_t>(dir->nkids)) << out.substr(0, 2000);
    for (int i = 0; i < dir->nkids; i++) {
      const fnode *k = dir->kids[i];
      std::string name(reinterpret_cast<const char *>(k->name), k->namen);
      auto it = got.find(name);
      ASSERT_NE(it, got.end()) << name;
      EXPECT_EQ(it->second.size, k->type == NF3DIR ? 4096 : k->size) << name;
      EXPECT_EQ(it->second.mode, k->type == NF3DIR   ? "drwxr-xr-x"
                                 : k->type == NF3LNK ? "lrwxrwxrwx"
                                                     : "-rw-r--r--")
          << name;
    }
  }
  // The size check comes first so that got[i] stays in range. The cast matters where char is
  // signed: byte 200 would otherwise compare as -56.
  static void expect_content(const std::string &got, const fnode *f) {
    ASSERT_EQ(got.size(), f->size);
    for (uint64_t i = 0; i < f->size; i++)
      ASSERT_EQ(static_cast<unsigned char>(got[i]), nx_fake_file_byte(f, i)) << "byte " << i;
  }
};

TEST_F(ServeV4, LibnfsListsAndReadsOverV4) {
  serve("4");
  EXPECT_EQ(srv.seen.find("NFS v3:"), std::string::npos) << srv.seen;
  EXPECT_EQ(srv.seen.find("MOUNT v3:"), std::string::npos) << srv.seen;
  ASSERT_EQ(srv.urls.size(), 2u);
  EXPECT_EQ(srv.urls[0],
            "nfs://127.0.0.1/export/media?version=4&nfsport=" + std::to_string(srv.nfs_port));

  // The pseudo folders above the exports.
  kvshell::run_result top = kvshell::run("timeout 60 nfs-ls " + url4("/") + " 2>&1");
  ASSERT_EQ(top.status, 0) << top.out;
  auto names = kvshell::parse_nfs_ls(top.out);
  EXPECT_EQ(names.size(), 2u) << top.out;
  EXPECT_TRUE(names.count("export") && names.count("other")) << top.out;

  kvshell::run_result ls = kvshell::run("timeout 60 nfs-ls " + url4("/export/media") + " 2>&1");
  ASSERT_EQ(ls.status, 0) << ls.out;
  expect_listing_of(nx_fake_state()->ex[0].root, ls.out);

  kvshell::run_result big =
      kvshell::run("timeout 120 nfs-ls " + url4("/export/media/big") + " 2>&1");
  ASSERT_EQ(big.status, 0) << big.out.substr(0, 2000);
  expect_listing_of(media("big"), big.out);

  for (const char *name : {"film.bin", "notes.txt"}) {
    // Standard error is left out of the captured output here, since any message would be compared
    // as file content.
    kvshell::run_result cat =
        kvshell::run("timeout 60 nfs-cat " + url4(std::string("/export/media/") + name));
    ASSERT_EQ(cat.status, 0) << name;
    expect_content(cat.out, media(name));
  }
  kvshell::run_result link = kvshell::run("timeout 60 nfs-cat " + url4("/export/media/link"));
  ASSERT_EQ(link.status, 0);
  EXPECT_EQ(link.out, "served over NFS v4\n") << "the link is followed to its target";
  // The log line shows that the reads above really went over v4.
  EXPECT_NE(srv.wait_for("tcp NFS4 COMPOUND -> "), "") << srv.seen;
}

TEST_F(ServeV4, WritesAreRefusedReadOnly) {
  serve("4");
  std::string local = tree_path + ".upload";
  std::ofstream(local) << "new bytes\n";
  // One target is a new name and the other an existing file, so both creating and overwriting are
  // tried.
  for (const char *target : {"/export/media/new.txt", "/export/media/notes.txt"}) {
    kvshell::run_result cp =
        kvshell::run("timeout 60 nfs-cp '" + local + "' " + url4(target) + " 2>&1");
    EXPECT_NE(cp.status, 0) << target;
    EXPECT_NE(cp.out.find("NFS4ERR_ROFS"), std::string::npos) << target << ": " << cp.out;
  }
  unlink(local.c_str());
  kvshell::run_result ls = kvshell::run("timeout 60 nfs-ls " + url4("/export/media") + " 2>&1");
  ASSERT_EQ(ls.status, 0) << ls.out;
  // Had new.txt been created, the listing would hold six entries against the five expected.
  expect_listing_of(nx_fake_state()->ex[0].root, ls.out);
  kvshell::run_result cat = kvshell::run("timeout 60 nfs-cat " + url4("/export/media/notes.txt"));
  EXPECT_EQ(cat.out, "served over NFS v4\n");
}

TEST_F(ServeV4, BothVersionsServeTheSameBytes) {
  serve("3,4");
  EXPECT_NE(srv.seen.find("NFS v4.0: 127.0.0.1:" + std::to_string(srv.nfs_port)), std::string::npos)
      << srv.seen;
  ASSERT_NE(srv.mount_port, 0);
  // libnfs mounts the directory part of a v3 URL: the files sit at the export root.
  for (const char *name : {"/film.bin", "/notes.txt"}) {
    kvshell::run_result v3 = kvshell::run("timeout 60 nfs-cat " + url3(name));
    kvshell::run_result v4 =
        kvshell::run("timeout 60 nfs-cat " + url4(std::string("/export/media") + name));
    ASSERT_EQ(v3.status, 0) << name;
    ASSERT_EQ(v4.status, 0) << name;
    // Two empty outputs would also compare equal, so emptiness is ruled out first.
    EXPECT_FALSE(v4.out.empty()) << name;
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of file data.
    EXPECT_TRUE(v3.out == v4.out) << name;
  }
  kvshell::run_result l3 = kvshell::run("timeout 60 nfs-ls " + url3("") + " 2>&1");
  kvshell::run_result l4 = kvshell::run("timeout 60 nfs-ls " + url4("/export/media") + " 2>&1");
  ASSERT_EQ(l3.status, 0) << l3.out;
  ASSERT_EQ(l4.status, 0) << l4.out;
  auto a = kvshell::parse_nfs_ls(l3.out), b = kvshell::parse_nfs_ls(l4.out);
  ASSERT_EQ(a.size(), b.size());
  for (const auto &[name, line] : a) {
    // Checked before b[name], which would insert an empty entry for a missing name.
    ASSERT_TRUE(b.count(name)) << name;
    EXPECT_EQ(b[name].mode, line.mode) << name;
    EXPECT_EQ(b[name].size, line.size) << name;
  }
}

} // namespace
