// An independent client against the simulated server: libnfs's nfs-ls and nfs-cat
// talk to the socket front end over real sockets and must see the tree as documented.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include "common/shell.h"
#include "sim/front/front.h"
#include "sim_util.h"

using namespace simtest;

namespace {

// libnfs mounts the whole directory part of a URL, so the listed folder is an export root.
constexpr const char *kTree = R"({"exports":[{"path":"/media","root":{"children":[
    {"name":"sub","mtime":1650000000,"children":[{"name":"inner.txt","text":"inside"}]},
    {"name":"notes.txt","text":"hello, peer\n"},
    {"name":"link","symlink":"notes.txt"},
    {"name":"raw.bin","size":300001},
    {"name":"big.bin","size":2500000},
    {"name":"caf\u00e9.txt","text":"x"}],"generate":150,"prefix":"track"}}]})";

using kvshell::have_tool;
using kvshell::in_ci;
using kvshell::run;
using kvshell::run_result;

// Each test gets a newly loaded tree and a front end of its own. googletest runs TearDown after a
// skipped or failed SetUp too, so stop() is also called on a front that was not started.
class SimPeer : public ::testing::Test {
protected:
  void SetUp() override {
    // FAIL() returns from SetUp, so under CI a missing tool is an error and the skip is reached on
    // other machines only.
    if (!have_tool("nfs-ls") || !have_tool("nfs-cat")) {
      if (in_ci()) FAIL() << "nfs-ls/nfs-cat (libnfs-utils) are required under CI";
      GTEST_SKIP() << "nfs-ls/nfs-cat not installed (apt-get install -y libnfs-utils)";
    }
    {
      // The server state is global and this mutex guards it. The block ends before start(), so the
      // lock is not held while the front comes up.
      std::lock_guard<std::mutex> g(sim_front::server_mutex());
      ASSERT_EQ(nx_fake_load(kTree), 0);
    }
    ASSERT_TRUE(front.start()) << front.error();
  }
  void TearDown() override { front.stop(); }

  std::string url(const std::string &path) const {
    // The single quotes keep the shell from acting on "?" and "&". Giving both ports spares libnfs
    // the port mapper and is possible only once the front has started.
    return "'nfs://127.0.0.1/media" + path + "?nfsport=" + std::to_string(front.nfs_port()) +
           "&mountport=" + std::to_string(front.mount_port()) + "'";
  }
  static int64_t count(int prog, int proc) {
    // The front may be serving a call at the same time, so the counter is read under the lock.
    std::lock_guard<std::mutex> g(sim_front::server_mutex());
    return nx_fake_count(prog, proc);
  }

  sim_front front;
};

using ls_line = kvshell::nfs_ls_line;

std::string mode_of(const fnode *n) {
  // The strings for the modes the server sends: 0755, 0777 and 0644.
  return n->type == NF3DIR ? "drwxr-xr-x" : n->type == NF3LNK ? "lrwxrwxrwx" : "-rw-r--r--";
}

// Lists the tree with nfs-ls -R and compares names, modes and sizes with the tree.
void expect_listing(const std::string &out) {
  std::map<std::string, ls_line> got = kvshell::parse_nfs_ls(out);
  std::map<std::string, ls_line> want;
  const fnode *root = nx_fake_state()->ex[0].root;
  for (int i = 0; i < root->nkids; i++) {
    const fnode *k = root->kids[i];
    // Folders are sent with a fixed size of 4096, not with the size stored in the node.
    want[name_of(k)] = ls_line{mode_of(k), k->type == NF3DIR ? 4096 : k->size};
    // Two levels are enough for this tree: "sub" is the one folder below the root and holds only a
    // file.
    for (int j = 0; j < k->nkids; j++)
      want[name_of(k) + "/" + name_of(k->kids[j])] = ls_line{mode_of(k->kids[j]), k->kids[j]->size};
  }
  // Six listed children, 150 generated files and sub/inner.txt.
  ASSERT_EQ(want.size(), 157u);
  EXPECT_EQ(got.size(), want.size()) << out.substr(0, 4000);
  for (const auto &[name, w] : want) {
    auto it = got.find(name);
    // A missing name is noted and the loop goes on, so one run shows all differences; the continue
    // also keeps the end iterator from being used.
    if (it == got.end()) {
      ADD_FAILURE() << "nfs-ls did not show " << name;
      continue;
    }
    EXPECT_EQ(it->second.mode, w.mode) << name;
    EXPECT_EQ(it->second.size, w.size) << name;
  }
}

TEST_F(SimPeer, ListsTheTreeOverSeveralReaddirplusPages) {
  // timeout turns a hanging client into a non-zero status, and 2>&1 puts its error text into the
  // output shown on failure.
  run_result r = run("timeout 60 nfs-ls -R " + url("") + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  expect_listing(r.out);
  // 158 root entries with "." and "..": four pages of at most 50.
  EXPECT_GE(count(PROG_NFS, NFS3_READDIRPLUS), 4);
  // Plain READDIR is the fallback, so one such call would mean that READDIRPLUS had not been
  // accepted.
  EXPECT_EQ(count(PROG_NFS, NFS3_READDIR), 0);
  std::printf("nfs-ls -R: %lld READDIRPLUS, %lld LOOKUP, %lld GETATTR calls\n",
              static_cast<long long>(count(PROG_NFS, NFS3_READDIRPLUS)),
              static_cast<long long>(count(PROG_NFS, NFS3_LOOKUP)),
              static_cast<long long>(count(PROG_NFS, NFS3_GETATTR)));
  // One mount serves the whole recursive listing.
  EXPECT_EQ(count(PROG_MOUNT, MNT3_MNT), 1);
}

// READDIR replies carry names and ids but no attributes, so the client has to get modes and sizes
// by other calls. The listing must still be the same.
TEST_F(SimPeer, ListsTheTreeWithReaddirWhenReaddirplusIsMissing) {
  {
    std::lock_guard<std::mutex> g(sim_front::server_mutex());
    ASSERT_EQ(nx_fake_fault("noplus", 1), 0);
  }
  run_result r = run("timeout 60 nfs-ls -R " + url("") + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  expect_listing(r.out);
  EXPECT_GE(count(PROG_NFS, NFS3_READDIR), 4);
}

TEST_F(SimPeer, CatPrintsTheContentRule) {
  // A generated file's number is its size, so track000000.bin is an empty file and track000149.bin
  // has 149 bytes. big.bin is larger than one READ returns.
  struct row {
    const char *name;
  } rows[] = {{"raw.bin"}, {"big.bin"}, {"track000149.bin"}, {"notes.txt"}, {"track000000.bin"}};
  for (const row &w : rows) {
    SCOPED_TRACE(w.name);
    const fnode *f = node_at(0, w.name);
    ASSERT_NE(f, nullptr);
    // Standard error is left out here, because its text would mix with the file's bytes.
    run_result r = run("timeout 60 nfs-cat " + url(std::string("/") + w.name));
    ASSERT_EQ(r.status, 0);
    ASSERT_EQ(r.out.size(), f->size);
    for (uint64_t i = 0; i < f->size; i++)
      ASSERT_EQ(static_cast<unsigned char>(r.out[i]), nx_fake_file_byte(f, i)) << "byte " << i;
    if (f->text) {
      EXPECT_EQ(r.out, std::string(reinterpret_cast<char *>(f->text), f->textn));
    } else {
      // Compares samples with the tests' own formula, so that the server and its helper cannot
      // agree on a wrong byte. For raw.bin, id 1007, at offset 997: 6979 + 3 + 31217 = 38199,
      // which leaves 55 modulo 256.
      for (uint64_t i = 0; i < f->size; i += 997)
        ASSERT_EQ(static_cast<unsigned char>(r.out[i]), rule_byte(f->fileid, i)) << "byte " << i;
    }
  }
  EXPECT_GE(count(PROG_NFS, NFS3_READ), 1);
  std::printf("nfs-cat of %zu files: %lld READ calls\n", sizeof rows / sizeof rows[0],
              static_cast<long long>(count(PROG_NFS, NFS3_READ)));
}

TEST_F(SimPeer, MissingFileIsAnErrorForThePeerToo) {
  run_result r = run("timeout 60 nfs-cat " + url("/absent.bin") + " 2>&1");
  EXPECT_NE(r.status, 0) << r.out;
}

} // namespace
