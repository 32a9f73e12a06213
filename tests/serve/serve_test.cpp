// `kvnfs serve` on loopback as any client meets it: libnfs's nfs-ls and nfs-cat list and
// read the tree it serves (also with fault switches set on its command line and on its
// standard input), our own client reads it through the library's sockets, and it stops
// cleanly on SIGINT and SIGTERM. The expected tree comes from loading the same document
// into this process's simulated server, which gives the same nodes and file ids.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "cli/run_cli.h"
#include "common/serve_proc.h"
#include "common/shell.h"
#include "sim/sim.h"

namespace {

// libnfs mounts the whole directory part of a URL, so what it reads sits at an export root.
constexpr const char *kTree = R"({"exports":[
 {"path":"/srv","groups":["10.0.0.0/8"],"root":{"children":[
  {"name":"notes.txt","text":"served over real sockets\n"},
  {"name":"clip.bin","size":700001},
  {"name":"sub","children":[{"name":"inner.txt","text":"in"}]},
  {"name":"link","symlink":"notes.txt"}],"generate":40,"prefix":"t"}},
 {"path":"/second","root":[{"name":"one.txt","text":"1"}]}]})";

struct ServeLoopback : ::testing::Test {
  std::string tree_path;
  serve_proc srv;

  void SetUp() override {
    if (!kvshell::have_tool("nfs-ls") || !kvshell::have_tool("nfs-cat")) {
      if (kvshell::in_ci()) FAIL() << "nfs-ls/nfs-cat (libnfs-utils) are required under CI";
      GTEST_SKIP() << "nfs-ls/nfs-cat not installed (apt-get install -y libnfs-utils)";
    }
    ASSERT_EQ(nx_fake_load(kTree), 0);
    tree_path = std::string(KV_BINARY_DIR) + "/serve_tree_" + std::to_string(getpid()) + ".json";
    std::ofstream(tree_path) << kTree;
  }
  void TearDown() override {
    srv.stop();
    if (!tree_path.empty()) unlink(tree_path.c_str());
  }
  // Starts serving the test tree; the portmapper stays out, port 111 belongs to the host.
  void serve(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = kvnfs_command();
    argv.insert(argv.end(), {"serve", "--no-portmapper", "--verbose", "--sim=" + tree_path});
    argv.insert(argv.end(), extra.begin(), extra.end());
    ASSERT_TRUE(srv.start(argv)) << srv.seen;
  }
  // The URL of a path of the first export, in the form the banner printed.
  std::string url(const std::string &path) const {
    const std::string &u = srv.urls.at(0);
    size_t q = u.find('?');
    return u.substr(0, q) + path + u.substr(q);
  }
  static const fnode *root_child(const std::string &name) {
    const fnode *root = nx_fake_state()->ex[0].root;
    for (int i = 0; i < root->nkids; i++)
      if (root->kids[i]->name && name == reinterpret_cast<const char *>(root->kids[i]->name))
        return root->kids[i];
    return nullptr;
  }
  static void expect_content(const std::string &got, const std::string &name) {
    const fnode *f = root_child(name);
    ASSERT_NE(f, nullptr) << name;
    ASSERT_EQ(got.size(), f->size) << name;
    for (uint64_t i = 0; i < f->size; i++)
      ASSERT_EQ(static_cast<unsigned char>(got[i]), nx_fake_file_byte(f, i)) << name << " byte " << i;
  }
  void expect_peer_listing() {
    kvshell::run_result r = kvshell::run("timeout 60 nfs-ls '" + url("") + "' 2>&1");
    ASSERT_EQ(r.status, 0) << r.out;
    auto got = kvshell::parse_nfs_ls(r.out);
    const fnode *root = nx_fake_state()->ex[0].root;
    ASSERT_EQ(root->nkids, 44);
    EXPECT_EQ(got.size(), 44u) << r.out;
    for (int i = 0; i < root->nkids; i++) {
      const fnode *k = root->kids[i];
      std::string name(reinterpret_cast<const char *>(k->name), k->namen);
      ASSERT_TRUE(got.count(name)) << name << "\n" << r.out;
      EXPECT_EQ(got[name].size, k->type == 2 ? 4096 : k->size) << name;
      EXPECT_EQ(got[name].mode[0], k->type == 2 ? 'd' : k->type == 5 ? 'l' : '-') << name;
    }
  }
  void expect_peer_reads() {
    for (const char *name : {"clip.bin", "notes.txt", "t000039.bin"}) {
      kvshell::run_result r = kvshell::run("timeout 60 nfs-cat '" + url(std::string("/") + name) + "'");
      ASSERT_EQ(r.status, 0) << name;
      expect_content(r.out, name);
    }
  }
};

TEST_F(ServeLoopback, LibnfsListsAndReadsWhatServeServes) {
  serve();
  EXPECT_EQ(srv.pmap_port, 0);
  ASSERT_EQ(srv.urls.size(), 2u);
  EXPECT_EQ(srv.urls[0], "nfs://127.0.0.1/srv?nfsport=" + std::to_string(srv.nfs_port) +
                             "&mountport=" + std::to_string(srv.mount_port));
  EXPECT_EQ(srv.urls[1].rfind("nfs://127.0.0.1/second?", 0), 0u) << srv.urls[1];
  expect_peer_listing();
  expect_peer_reads();
  EXPECT_NE(srv.wait_for("tcp NFS3 READ -> "), "") << srv.seen;
  EXPECT_EQ(srv.stop(), 0) << srv.seen;
}

// A small page size from the command line makes every listing take many pages; READDIR
// stands in for READDIRPLUS once "noplus" arrives on standard input.
TEST_F(ServeLoopback, FaultSwitchesFromTheCommandLineAndStandardInput) {
  serve({"--fault", "page=5"});
  expect_peer_listing();
  ASSERT_TRUE(srv.send_line("noplus=1"));
  ASSERT_NE(srv.wait_for("fault noplus=1"), "") << srv.seen;
  expect_peer_listing();
  EXPECT_NE(srv.wait_for("tcp NFS3 READDIR -> "), "") << srv.seen;

  // libnfs gives up on a busy server; the count is used up by that one call.
  ASSERT_TRUE(srv.send_line("jukebox=1"));
  ASSERT_NE(srv.wait_for("fault jukebox=1"), "") << srv.seen;
  kvshell::run_result busy = kvshell::run("timeout 60 nfs-cat '" + url("/notes.txt") + "' 2>&1");
  EXPECT_NE(busy.status, 0);
  EXPECT_NE(busy.out.find("JUKEBOX"), std::string::npos) << busy.out;
  expect_peer_reads();

  struct {
    const char *line, *answer;
  } bad[] = {{"bogus=1", "unknown fault switch 'bogus'"},
             {"jukebox", "expected NAME=VALUE with an integer VALUE, got 'jukebox'"},
             {"=4", "expected NAME=VALUE"},
             {"page=x", "expected NAME=VALUE"}};
  for (const auto &b : bad) {
    ASSERT_TRUE(srv.send_line(b.line));
    EXPECT_NE(srv.wait_for(b.answer), "") << b.line << "\n" << srv.seen;
  }
}

// Our client retries busy answers: it reads the same bytes through its sockets while
// "jukebox" is set, and lists the folder in pages of five.
TEST_F(ServeLoopback, OurClientReadsThroughSockets) {
  serve({"--fault", "jukebox=3", "--fault", "page=5"});
  cli_result cat = run_cli({"cat", "--no-secure-port", "--timeout", "10000", url("/clip.bin")});
  ASSERT_EQ(cat.status, 0) << cat.err;
  expect_content(cat.out, "clip.bin");
  cli_result ls = run_cli({"ls", "--no-secure-port", "--all", url("/sub")});
  ASSERT_EQ(ls.status, 0) << ls.err;
  EXPECT_NE(ls.out.find("inner.txt"), std::string::npos) << ls.out;
  cli_result ex = run_cli({"exports", "--no-secure-port", url("")});
  ASSERT_EQ(ex.status, 0) << ex.err;
  EXPECT_NE(ex.out.find("/srv"), std::string::npos) << ex.out;
  EXPECT_NE(ex.out.find("10.0.0.0/8"), std::string::npos) << ex.out;
  EXPECT_NE(ex.out.find("/second"), std::string::npos) << ex.out;
}

bool accepts_tcp(const char *ip, int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip, &a.sin_addr);
  bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

TEST_F(ServeLoopback, ListensOnLoopbackOnlyAndStopsOnSignals) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    serve();
    EXPECT_TRUE(accepts_tcp("127.0.0.1", srv.nfs_port));
    EXPECT_FALSE(accepts_tcp("127.0.0.2", srv.nfs_port)); // bound to 127.0.0.1, not the range
    int port = srv.nfs_port;
    EXPECT_EQ(srv.stop(sig), 0) << srv.seen;
    EXPECT_NE(srv.seen.find("kvnfs serve: stopped after"), std::string::npos) << srv.seen;
    EXPECT_FALSE(accepts_tcp("127.0.0.1", port));
    srv.seen.clear();
    srv.urls.clear();
  }
}

TEST_F(ServeLoopback, RefusesWhatItCannotServe) {
  std::string missing = tree_path + ".absent";
  std::string invalid = tree_path + ".bad";
  std::ofstream(invalid) << R"({"no":"exports"})";
  struct {
    std::vector<std::string> args;
    int status;
    const char *message;
  } cases[] = {
      {{"--sim=" + missing}, 3, "cannot read tree file"},
      {{"--sim=" + invalid}, 2, "the tree document is not valid"},
      {{"--fault", "nosuch=1"}, 2, "unknown fault switch 'nosuch'"},
      {{"--listen", "localhost"}, 5, "not an IPv4 address: localhost"},
      // An address of no interface here: nothing can be bound (and nothing is sent).
      {{"--listen", "192.0.2.77"}, 5, "cannot bind a TCP and UDP port pair on 192.0.2.77: "},
      {{"--nfs-port", "0"}, 2, "--nfs-port needs a port 1..65535"},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args = {"serve", "--no-portmapper"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    cli_result r = run_cli(args);
    EXPECT_EQ(r.status, c.status) << c.message << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  unlink(invalid.c_str());
}

} // namespace
