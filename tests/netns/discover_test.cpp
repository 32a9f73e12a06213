// Discovery on a network of namespaces made by the test: `kvnfs serve --listen 0.0.0.0` in
// two hosts, `kvnfs discover` and the library's discovery in a third. Also: the interface
// list both ways (getifaddrs and the ioctl), answers repeated or stray, a host without a
// broadcast-capable interface, the public session left as it was, answers over the
// GETPORT reply bound, and the cancel flag ending a discovery.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include <yyjson.h>

#include "client/discover.h"
#include "common/serve_proc.h"
#include "common/shell.h"
#include "common/xdr_builder.h"
#include "kvnfsc.h"
#include "netns/lab.h"

namespace {

constexpr const char *kTreeA = R"({"exports":[{"path":"/media","groups":["10.77.0.0/24","*.home"],
  "root":[{"name":"a.mkv","size":1000}]},{"path":"/backup","root":[]}]})";
constexpr const char *kTreeB = R"({"exports":[{"path":"/nas/video","groups":["everyone"],
  "root":[{"name":"b.mkv","size":2000}]}]})";

struct json {
  yyjson_doc *doc = nullptr;
  explicit json(const std::string &s) : doc(yyjson_read(s.data(), s.size(), 0)) {}
  ~json() { yyjson_doc_free(doc); }
  json(const json &) = delete;
  yyjson_val *root() const { return yyjson_doc_get_root(doc); }
};

std::string str(yyjson_val *o, const char *key) {
  const char *s = yyjson_get_str(yyjson_obj_get(o, key));
  return s ? s : "";
}

uint64_t num(yyjson_val *o, const char *key) {
  return yyjson_get_uint(yyjson_obj_get(o, key));
}

// "path:group,group;path:..." of a server object's exports, in server order.
std::string exports_text(yyjson_val *server) {
  std::string out;
  size_t i, n, j, m;
  yyjson_val *e, *g;
  yyjson_arr_foreach(yyjson_obj_get(server, "exports"), i, n, e) {
    out += str(e, "path") + ":";
    yyjson_arr_foreach(yyjson_obj_get(e, "groups"), j, m, g) out += std::string(yyjson_get_str(g)) + ",";
    out += ";";
  }
  return out;
}

class Discovery : public ::testing::Test {
protected:
  netns_lab lab;
  std::vector<std::string> files; // removed after the test, also when it failed
  std::vector<std::string> dirs;

  void SetUp() override {
    KV_REQUIRE_NETNS();
    ASSERT_TRUE(lab.build(3)) << lab.error;
  }
  void TearDown() override {
    for (const std::string &f : files)
      unlink(f.c_str());
    for (const std::string &d : dirs)
      kvshell::run("rm -rf '" + d + "'");
  }
  std::string tree_file(const char *tree) {
    std::string p = std::string(KV_BINARY_DIR) + "/" + lab.prefix + "-" +
                    std::to_string(files.size()) + ".json";
    std::ofstream(p) << tree;
    files.push_back(p);
    return p;
  }
  // `kvnfs serve` on every address of host i.
  void serve(serve_proc &p, int host, const char *tree, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {"ip", "netns", "exec", lab.ns(host)};
    for (const std::string &w : kvnfs_command()) argv.push_back(w);
    argv.insert(argv.end(), {"serve", "--listen", "0.0.0.0", "--verbose", "--sim=" + tree_file(tree)});
    argv.insert(argv.end(), extra.begin(), extra.end());
    ASSERT_TRUE(p.start(argv)) << p.seen;
    ASSERT_EQ(p.pmap_port, 111) << p.seen;
  }
  kvshell::run_result discover(int host, const std::string &args) {
    return kvshell::run("ip netns exec '" + lab.ns(host) + "' " + kvnfs_shell_command() + " discover " + args +
                        " 2>&1");
  }
};

TEST_F(Discovery, FindsExactlyTheServersThatServeAndNothingAfterTheyStop) {
  serve_proc a, b;
  serve(a, 0, kTreeA, {"--nfs-port", "2049", "--mount-port", "20048"});
  serve(b, 1, kTreeB);
  ASSERT_NE(b.nfs_port, 2049);

  kvshell::run_result r = discover(2, "--exports --json --timeout 1500");
  ASSERT_EQ(r.status, 0) << r.out;
  json doc(r.out);
  ASSERT_TRUE(yyjson_is_arr(doc.root())) << r.out;
  ASSERT_EQ(yyjson_arr_size(doc.root()), 2u) << r.out;
  std::map<std::string, yyjson_val *> by_addr;
  size_t i, n;
  yyjson_val *s;
  yyjson_arr_foreach(doc.root(), i, n, s) by_addr[str(s, "address")] = s;
  ASSERT_EQ(by_addr.size(), 2u) << r.out;
  struct {
    int host;
    const serve_proc *p;
    const char *exports;
  } want[] = {{0, &a, "/media:10.77.0.0/24,*.home,;/backup:;"}, {1, &b, "/nas/video:everyone,;"}};
  for (const auto &w : want) {
    SCOPED_TRACE(netns_lab::addr(w.host));
    ASSERT_TRUE(by_addr.count(netns_lab::addr(w.host))) << r.out;
    yyjson_val *o = by_addr[netns_lab::addr(w.host)];
    EXPECT_TRUE(yyjson_get_bool(yyjson_obj_get(o, "tcp")));
    EXPECT_EQ(num(o, "tcp_port"), static_cast<uint64_t>(w.p->nfs_port));
    EXPECT_FALSE(yyjson_get_bool(yyjson_obj_get(o, "udp"))); // the simulated server: TCP only
    EXPECT_EQ(num(o, "udp_port"), 0u);
    EXPECT_EQ(num(o, "mount_port"), static_cast<uint64_t>(w.p->mount_port));
    EXPECT_EQ(exports_text(o), w.exports);
    EXPECT_EQ(yyjson_obj_get(o, "error"), nullptr);
  }
  // Both servers heard the broadcast and answered through their own portmapper.
  EXPECT_NE(a.wait_for("udp PMAP2 GETPORT"), "") << a.seen;
  EXPECT_NE(b.wait_for("udp PMAP2 GETPORT"), "") << b.seen;

  kvshell::run_result table = discover(2, "--timeout 1000");
  ASSERT_EQ(table.status, 0) << table.out;
  EXPECT_NE(table.out.find(netns_lab::addr(0) + " "), std::string::npos) << table.out;
  EXPECT_NE(table.out.find(netns_lab::addr(1) + " "), std::string::npos) << table.out;
  EXPECT_NE(table.out.find(" 2049 "), std::string::npos) << table.out;

  kvshell::run_result with_exports = discover(2, "--exports --timeout 1000");
  ASSERT_EQ(with_exports.status, 0) << with_exports.out;
  EXPECT_NE(with_exports.out.find("/nas/video"), std::string::npos) << with_exports.out;
  EXPECT_NE(with_exports.out.find("10.77.0.0/24, *.home"), std::string::npos) << with_exports.out;

  EXPECT_EQ(a.stop(), 0) << a.seen;
  EXPECT_EQ(b.stop(), 0) << b.seen;
  kvshell::run_result none = discover(2, "--json --timeout 1000");
  ASSERT_EQ(none.status, 0) << none.out;
  EXPECT_EQ(none.out, "[]\n");
  kvshell::run_result none_table = discover(2, "--timeout 600");
  EXPECT_EQ(none_table.status, 0);
  EXPECT_EQ(none_table.out, "no NFS server answered\n");
}

int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A hand-made portmapper on port 111 of one host: it answers each GETPORT question after
// `delay_ms` with `tcp_port` or `udp_port`, twice when `twice`, with a reply of a stray
// XID and a 3-byte datagram in between. Its replies carry a verifier body of `verf_len`
// bytes and `trail` bytes after the port.
struct fake_pmap {
  int fd = -1;
  int delay_ms = 0;
  bool twice = false;
  uint32_t tcp_port = 2049, udp_port = 2050;
  size_t verf_len = 0, trail = 0;
  std::atomic<bool> done{false};
  std::atomic<int> questions{0};
  std::thread th;

  bool start(const std::string &ns) {
    {
      in_netns in(ns);
      if (!in.ok()) return false;
      fd = socket(AF_INET, SOCK_DGRAM, 0); // a socket stays in the namespace it was made in
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(111);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return false;
    th = std::thread([this] { run(); });
    return true;
  }
  ~fake_pmap() {
    done = true;
    if (th.joinable()) th.join();
    if (fd >= 0) close(fd);
  }
  // An accepted GETPORT reply to the question q: a verifier of verf_len zero bytes, and
  // trail bytes after the port.
  kvxdr::bytes reply(const unsigned char *q, uint32_t port) const {
    const uint32_t xid = static_cast<uint32_t>(q[0]) << 24 | q[1] << 16 | q[2] << 8 | q[3];
    kvxdr::xb x;
    x.u32(xid).u32(RPC_REPLY).u32(MSG_ACCEPTED).u32(AUTH_NONE_FLAVOR);
    x.u32(static_cast<uint32_t>(verf_len)).zeros((verf_len + 3) / 4 * 4);
    x.u32(ACCEPT_SUCCESS).u32(port);
    return x.raw(kvxdr::bytes(trail)).get();
  }
  void run() {
    while (!done) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      unsigned char q[512];
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t k = recvfrom(fd, q, sizeof q, 0, reinterpret_cast<sockaddr *>(&from), &fl);
      if (k < 56) continue; // call header with empty credentials, then 4 argument words
      questions++;
      if (delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      uint32_t proto = static_cast<uint32_t>(q[48]) << 24 | q[49] << 16 | q[50] << 8 | q[51];
      kvxdr::bytes rep = reply(q, proto == 6 ? tcp_port : udp_port);
      auto to = reinterpret_cast<sockaddr *>(&from);
      sendto(fd, rep.data(), rep.size(), 0, to, fl);
      if (!twice) continue;
      kvxdr::bytes stray = rep;
      stray[3] ^= 0x5a;
      sendto(fd, stray.data(), stray.size(), 0, to, fl);
      sendto(fd, rep.data(), 3, 0, to, fl);
      sendto(fd, rep.data(), rep.size(), 0, to, fl);
    }
  }
};

// TCP port 111 of one host taking connections and never answering on them: a portmapper
// that hangs. Once a call has come in it sets `flag` and notes when.
struct silent_pmap {
  int fd = -1;
  volatile int *flag = nullptr;
  std::atomic<int64_t> set_at{-1}; // steady_clock milliseconds
  std::atomic<bool> done{false};
  std::thread th;

  bool start(const std::string &ns, volatile int *f) {
    flag = f;
    {
      in_netns in(ns);
      if (!in.ok()) return false;
      fd = socket(AF_INET, SOCK_STREAM, 0);
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(111);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 4) != 0)
      return false;
    th = std::thread([this] { run(); });
    return true;
  }
  ~silent_pmap() {
    done = true;
    if (th.joinable()) th.join();
    if (fd >= 0) close(fd);
  }
  void run() {
    std::vector<int> conns;
    while (!done) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      int c = accept(fd, nullptr, nullptr);
      if (c < 0) continue;
      conns.push_back(c);
      pollfd r{c, POLLIN, 0};
      if (set_at < 0 && poll(&r, 1, 5000) == 1) {
        set_at = steady_ms();
        *flag = 1;
      }
    }
    for (int c : conns)
      close(c);
  }
};

// nx_discover from host `ns`; the servers found and how long it took.
struct discovered {
  int rc = 0;
  std::vector<nx_found> found;
  std::string err;
  int64_t ms = 0;
};

discovered discover_from(const std::string &ns, int timeout_ms) {
  discovered d;
  nx_sess rec;
  nx_sess_init(&rec);
  nx_found *found = nullptr;
  int n = 0;
  auto t0 = std::chrono::steady_clock::now();
  {
    in_netns in(ns);
    d.rc = in.ok() ? nx_discover(&rec, timeout_ms, &found, &n) : -100;
  }
  d.ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
             .count();
  d.found.assign(found, found + n);
  d.err = rec.last_err;
  free(found);
  nx_sess_free(&rec);
  return d;
}

// One found server as "address tcp=P/answered udp=P/answered".
std::string found_text(const nx_found &f) {
  return std::string(f.addr) + " tcp=" + std::to_string(f.tcp_port) + "/" +
         std::to_string(f.answered_tcp) + " udp=" + std::to_string(f.udp_port) + "/" +
         std::to_string(f.answered_udp);
}

// Every question answered twice, with a stray XID and a short datagram in between, from
// one address: one server, both answers taken, the time-out respected.
TEST_F(Discovery, RepeatedAndStrayAnswersGiveOneServer) {
  fake_pmap pm;
  pm.twice = true;
  ASSERT_TRUE(pm.start(lab.ns(0)));
  // A short first discovery makes sure the new links carry broadcasts before counting.
  ASSERT_EQ(discover_from(lab.ns(2), 300).rc, NX_OK);
  pm.questions = 0;
  discovered d = discover_from(lab.ns(2), 1600);
  ASSERT_EQ(d.rc, NX_OK) << d.err;
  ASSERT_EQ(d.found.size(), 1u);
  EXPECT_EQ(found_text(d.found[0]), netns_lab::addr(0) + " tcp=2049/1 udp=2050/1");
  // Two questions per target (the subnet's broadcast and 255.255.255.255 when it has a
  // route) in each round, sent again at 500 and 1500 ms: at least two rounds arrive even
  // on a loaded machine.
  EXPECT_GE(pm.questions.load(), 4);
  EXPECT_GE(d.ms, 1595); // the whole time-out (both clocks read in whole milliseconds)
  EXPECT_LT(d.ms, 3400);
}

// The list follows the first answers: a slow server comes after a quick one, and a
// portmapper without NFS v3 is listed with both ports 0.
TEST_F(Discovery, ServersComeInTheOrderOfTheirFirstAnswer) {
  fake_pmap slow, quick;
  slow.delay_ms = 300;
  quick.tcp_port = quick.udp_port = 0;
  ASSERT_TRUE(slow.start(lab.ns(0)));
  ASSERT_TRUE(quick.start(lab.ns(1)));
  discovered d = discover_from(lab.ns(2), 1000);
  ASSERT_EQ(d.rc, NX_OK) << d.err;
  ASSERT_EQ(d.found.size(), 2u);
  EXPECT_EQ(found_text(d.found[0]), netns_lab::addr(1) + " tcp=0/1 udp=0/1");
  EXPECT_EQ(found_text(d.found[1]), netns_lab::addr(0) + " tcp=2049/1 udp=2050/1");
}

// The two ways of listing interfaces agree: only those up, not loopback, with broadcast.
TEST_F(Discovery, InterfaceListsAgreeBothWays) {
  const std::string &h = lab.ns(2);
  ASSERT_TRUE(lab.ip(h, "link add d0 type veth peer name d0p")) << lab.error;
  ASSERT_TRUE(lab.ip(h, "addr add 192.0.2.9/28 brd + dev d0")) << lab.error;
  ASSERT_TRUE(lab.ip(h, "link set d0 up")) << lab.error;
  ASSERT_TRUE(lab.ip(h, "link add d1 type veth peer name d1p")) << lab.error;
  ASSERT_TRUE(lab.ip(h, "addr add 198.51.100.1/24 brd + dev d1")) << lab.error; // stays down
  in_netns in(h);
  ASSERT_TRUE(in.ok());
  nx_bcast_if a[NX_BCAST_MAX], b[NX_BCAST_MAX];
  char err[256] = "";
  int na = nx_bcast_ifs(a, NX_BCAST_MAX, err, sizeof err);
  ASSERT_GE(na, 0) << err;
  int nb = nx_bcast_ifs_ioctl(b, NX_BCAST_MAX, err, sizeof err);
  ASSERT_GE(nb, 0) << err;
  auto text = [](const nx_bcast_if *v, int n) {
    std::set<std::string> out;
    for (int i = 0; i < n; i++) {
      char ad[INET_ADDRSTRLEN], bc[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &v[i].addr, ad, sizeof ad);
      inet_ntop(AF_INET, &v[i].bcast, bc, sizeof bc);
      out.insert(std::string(v[i].name) + " " + ad + " " + bc);
    }
    return out;
  };
  std::set<std::string> want = {"eth0 10.77.0.3 10.77.0.255", "d0 192.0.2.9 192.0.2.15"};
  EXPECT_EQ(text(a, na), want);
  EXPECT_EQ(text(b, nb), want);
  EXPECT_EQ(nx_bcast_ifs(a, 1, err, sizeof err), 1); // the caller's limit holds
}

// A real host in the namespace network: rpcbind and nfs-ganesha with one export open to
// the test subnet. Discovery finds it with the ports rpcbind registered (NFS v3 over TCP
// and UDP), its export and group; our client reads a file from it; after it stops,
// nothing answers.
TEST_F(Discovery, FindsARealRpcbindAndGaneshaHost) {
  for (const char *tool : {"rpcbind", "ganesha.nfsd", "rpcinfo", "unshare"}) {
    if (kvshell::have_tool(tool)) continue;
    if (kvshell::in_ci()) FAIL() << tool << " is required under CI (scripts/install-deps.sh)";
    GTEST_SKIP() << tool << " is not installed";
  }
  std::string dir = std::string(KV_BINARY_DIR) + "/" + lab.prefix + "-real";
  dirs.push_back(dir);
  std::string tree = dir + "/tree";
  ASSERT_EQ(kvshell::run("mkdir -p '" + tree + "'").status, 0);
  std::ofstream(tree + "/hello.txt") << "hello from ganesha\n";
  std::ofstream(dir + "/ganesha.conf")
      << "NFS_CORE_PARAM { Protocols = 3; NFS_Port = 2049; MNT_Port = 20048;\n"
         "  Enable_NLM = false; Enable_RQUOTA = false; }\n"
         "NFSV4 { Graceless = true; }\n"
         "EXPORT { Export_Id = 1; Path = " << tree << "; Pseudo = " << tree << ";\n"
         "  Protocols = 3; Access_Type = NONE; Squash = No_Root_Squash; SecType = sys;\n"
         "  Transports = TCP, UDP; FSAL { Name = VFS; }\n"
         "  CLIENT { Clients = 10.77.0.0/24; Access_Type = RO; } }\n"
         "LOG { Default_Log_Level = WARN; }\n";
  serve_proc host;
  ASSERT_TRUE(host.launch({"ip", "netns", "exec", lab.ns(0), "unshare", "--mount", "--propagation",
                           "private", "sh", std::string(KV_SOURCE_DIR) + "/tests/netns/real_host.sh",
                           dir},
                          "started rpcbind", 15000))
      << host.seen;
  bool registered = false;
  for (int i = 0; i < 120 && !registered; i++) {
    kvshell::run_result r = kvshell::run("ip netns exec '" + lab.ns(0) + "' rpcinfo -p 127.0.0.1 2>&1");
    registered = r.out.find("100003    3   tcp") != std::string::npos &&
                 r.out.find("100005    3   tcp") != std::string::npos;
    if (!registered) usleep(250000);
  }
  ASSERT_TRUE(registered) << host.seen << kvshell::run("cat '" + dir + "/ganesha.log'").out;

  kvshell::run_result r = discover(2, "--exports --json --timeout 1500");
  ASSERT_EQ(r.status, 0) << r.out;
  json doc(r.out);
  ASSERT_EQ(yyjson_arr_size(doc.root()), 1u) << r.out;
  yyjson_val *o = yyjson_arr_get_first(doc.root());
  EXPECT_EQ(str(o, "address"), netns_lab::addr(0));
  EXPECT_EQ(num(o, "tcp_port"), 2049u);
  EXPECT_TRUE(yyjson_get_bool(yyjson_obj_get(o, "udp"))) << r.out;
  EXPECT_EQ(num(o, "udp_port"), 2049u);
  EXPECT_EQ(num(o, "mount_port"), 20048u);
  EXPECT_NE(exports_text(o).find(tree + ":10.77.0.0/24"), std::string::npos) << r.out;

  kvshell::run_result cat = kvshell::run("ip netns exec '" + lab.ns(2) + "' " + kvnfs_shell_command() +
                                         " cat --no-secure-port --timeout 5000 'nfs://" +
                                         netns_lab::addr(0) + tree + "/hello.txt' 2>&1");
  EXPECT_EQ(cat.status, 0) << cat.out;
  EXPECT_EQ(cat.out, "hello from ganesha\n");

  EXPECT_EQ(host.stop(), 0) << host.seen;
  EXPECT_EQ(discover(2, "--json --timeout 800").out, "[]\n");
}

// On a host whose port 111 is free, `kvnfs serve` (loopback by default) runs the portmapper
// there and prints plain URLs, which libnfs follows through that portmapper; a second
// server on the same host cannot have 111, says so and prints URLs with both ports.
TEST_F(Discovery, ServeTakesPort111WhenFreeAndSaysWhenNot) {
  if (!kvshell::have_tool("nfs-ls")) {
    if (kvshell::in_ci()) FAIL() << "nfs-ls (libnfs-utils) is required under CI";
    GTEST_SKIP() << "nfs-ls not installed";
  }
  std::vector<std::string> argv = {"ip", "netns", "exec", lab.ns(0)};
  for (const std::string &w : kvnfs_command()) argv.push_back(w);
  argv.insert(argv.end(), {"serve", "--sim=" + tree_file(kTreeB)});
  serve_proc first, second;
  ASSERT_TRUE(first.start(argv)) << first.seen;
  EXPECT_EQ(first.pmap_port, 111) << first.seen;
  ASSERT_EQ(first.urls, std::vector<std::string>{"nfs://127.0.0.1/nas/video"}) << first.seen;
  kvshell::run_result ls =
      kvshell::run("ip netns exec '" + lab.ns(0) + "' timeout 30 nfs-ls " + first.urls[0] + " 2>&1");
  EXPECT_EQ(ls.status, 0) << ls.out;
  EXPECT_NE(ls.out.find("b.mkv"), std::string::npos) << ls.out;

  ASSERT_TRUE(second.start(argv)) << second.seen;
  EXPECT_EQ(second.pmap_port, 0);
  EXPECT_NE(second.seen.find("portmapper: not served (cannot bind port 111 on 127.0.0.1: "),
            std::string::npos)
      << second.seen;
  EXPECT_EQ(second.urls.at(0), "nfs://127.0.0.1/nas/video?nfsport=" + std::to_string(second.nfs_port) +
                                   "&mountport=" + std::to_string(second.mount_port));
}

// A GETPORT reply holds the reply header with the largest verifier and one port word: a
// server at that bound is found, one whose answers are a byte longer is not.
TEST_F(Discovery, AnAnswerOverTheGetportReplyBoundIsDropped) {
  fake_pmap at, over;
  at.verf_len = over.verf_len = 400;
  over.trail = 1;
  ASSERT_TRUE(at.start(lab.ns(0)));
  ASSERT_TRUE(over.start(lab.ns(1)));
  discovered d = discover_from(lab.ns(2), 1000);
  ASSERT_EQ(d.rc, NX_OK) << d.err;
  EXPECT_GE(over.questions.load(), 2) << "the longer answers were sent";
  ASSERT_EQ(d.found.size(), 1u);
  EXPECT_EQ(found_text(d.found[0]), netns_lab::addr(0) + " tcp=2049/1 udp=2050/1");
}

// The margin the library's other cancel tests give a loaded machine past one slice.
constexpr int64_t kCancelMarginMs = 60;

// The cancel flag set while the broadcast's answers are awaited ends both discovery
// calls within a slice, with "" although a server has answered; cleared, it lets the next
// discovery run its course.
TEST_F(Discovery, TheCancelFlagEndsADiscoveryWithinASlice) {
  fake_pmap pm;
  ASSERT_TRUE(pm.start(lab.ns(0)));
  in_netns in(lab.ns(2));
  ASSERT_TRUE(in.ok());
  struct {
    const char *name;
    const char *(*fn)(int);
  } calls[] = {{"discover", kvnfsc_discover_json},
               {"discover_exports", kvnfsc_discover_exports_json}};
  for (const auto &call : calls) {
    SCOPED_TRACE(call.name);
    volatile int flag = 0;
    kvnfsc_set_cancel(&flag);
    std::thread setter([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      flag = 1;
    });
    const int64_t t0 = steady_ms();
    const std::string out = call.fn(5000);
    const int64_t took = steady_ms() - t0;
    setter.join();
    kvnfsc_set_cancel(nullptr);
    EXPECT_EQ(out, "");
    EXPECT_EQ(kvnfsc_last_code(), KVNFSC_ECANCELLED);
    EXPECT_STREQ(kvnfsc_last_error(), "cancelled");
    EXPECT_GE(took, 295);
    EXPECT_LT(took, 300 + NX_CANCEL_SLICE_MS + kCancelMarginMs);
  }
  EXPECT_GE(pm.questions.load(), 2) << "the server was asked before the flag was set";
  volatile int cleared = 0;
  kvnfsc_set_cancel(&cleared);
  const std::string found = kvnfsc_discover_json(400);
  kvnfsc_set_cancel(nullptr);
  json doc(found);
  ASSERT_EQ(yyjson_arr_size(doc.root()), 1u) << found;
  EXPECT_EQ(str(yyjson_arr_get_first(doc.root()), "address"), netns_lab::addr(0));
}

// A server that answers the broadcast but whose portmapper then takes the export call's
// connection and never answers: the flag, set once that call has come in, ends the
// discovery within a slice, where the time-out alone would have let it go on.
TEST_F(Discovery, TheCancelFlagEndsTheExportCallsOfADiscovery) {
  volatile int flag = 0;
  fake_pmap pm;
  silent_pmap hang;
  ASSERT_TRUE(pm.start(lab.ns(0)));
  ASSERT_TRUE(hang.start(lab.ns(0), &flag));
  in_netns in(lab.ns(2));
  ASSERT_TRUE(in.ok());
  kvnfsc_set_cancel(&flag);
  const int64_t t0 = steady_ms();
  const std::string out = kvnfsc_discover_exports_json(1500);
  const int64_t end = steady_ms();
  kvnfsc_set_cancel(nullptr);
  EXPECT_EQ(out, "");
  EXPECT_EQ(kvnfsc_last_code(), KVNFSC_ECANCELLED);
  EXPECT_STREQ(kvnfsc_last_error(), "cancelled");
  const int64_t set_at = hang.set_at.load();
  ASSERT_GE(set_at, 0) << "the export call never reached the silent portmapper";
  EXPECT_GE(set_at - t0, 1495) << "the broadcast's time-out came first";
  EXPECT_LT(end - set_at, NX_CANCEL_SLICE_MS + kCancelMarginMs);
}

TEST(DiscoveryAlone, AHostWithoutABroadcastInterfaceIsAnError) {
  KV_REQUIRE_NETNS();
  netns_lab lab;
  ASSERT_TRUE(lab.build_isolated()) << lab.error;
  kvshell::run_result r = kvshell::run("ip netns exec '" + lab.ns(0) + "' " + kvnfs_shell_command() +
                                       " discover --timeout 300 2>&1");
  EXPECT_EQ(r.status, 5) << r.out; // network
  EXPECT_NE(r.out.find("no IPv4 network interface is up and can broadcast"), std::string::npos)
      << r.out;
  in_netns in(lab.ns(0));
  ASSERT_TRUE(in.ok());
  EXPECT_STREQ(kvnfsc_discover_json(300), "");
  EXPECT_EQ(kvnfsc_last_code(), KVNFSC_ENET);
  EXPECT_STREQ(kvnfsc_last_error(), "discovery: no IPv4 network interface is up and can broadcast");
}

// Discovery leaves the public session alone: a mounted simulated server with a listing and
// an open file, and the simulated transport selected, while discovery goes to the network.
TEST_F(Discovery, LeavesTheSessionItsListingAndOpenFilesAsTheyAre) {
  serve_proc a;
  serve(a, 0, kTreeB);
  ASSERT_EQ(kvnfsc_use_fake(kTreeA), 0);
  ASSERT_EQ(kvnfsc_connect("sim", 0, 0, 5000, 0), 0) << kvnfsc_last_error();
  ASSERT_EQ(kvnfsc_mount("/media"), 0) << kvnfsc_last_error();
  ASSERT_EQ(kvnfsc_list(""), 1);
  std::string listing = kvnfsc_list_json();
  int h = kvnfsc_open("a.mkv");
  ASSERT_GT(h, 0) << kvnfsc_last_error();
  int64_t rpcs = kvnfsc_rpc_count();
  int64_t getports = kvnfsc_fake_calls(100000, 3);
  std::string found;
  {
    in_netns in(lab.ns(2));
    ASSERT_TRUE(in.ok());
    found = kvnfsc_discover_exports_json(1000);
  }
  json doc(found);
  ASSERT_EQ(yyjson_arr_size(doc.root()), 1u) << found;
  yyjson_val *o = yyjson_arr_get_first(doc.root());
  EXPECT_EQ(str(o, "address"), netns_lab::addr(0));
  EXPECT_EQ(exports_text(o), "/nas/video:everyone,;");
  EXPECT_EQ(kvnfsc_rpc_count(), rpcs);
  EXPECT_EQ(kvnfsc_is_connected(), 1);
  EXPECT_STREQ(kvnfsc_mounted(), "/media");
  EXPECT_EQ(listing, kvnfsc_list_json());
  char buf[100];
  EXPECT_EQ(kvnfsc_read_at(h, 0, buf, sizeof buf), 100) << kvnfsc_last_error();
  EXPECT_EQ(kvnfsc_fake_calls(100000, 3), getports); // nothing went to the simulated server
  kvnfsc_disconnect();
}

} // namespace
