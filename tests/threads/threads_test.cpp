// Sessions used from many threads at once, over the library's sockets against two
// `kvnfs serve` processes with different trees: every byte read is checked against the
// served file, every listing against the tree, and each thread's errors, listings and
// strings stay its own; sessions never mix replies, handles or records; configuration
// calls (mount, disconnect) while other threads read; cancel ends every thread's wait.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <yyjson.h>

#include "common/dl_fixture.h"
#include "common/serve_proc.h"
#include "kvffa.h"

namespace {

// Tree A: films of different sizes, a folder of 3,000 generated names, a link, a text.
constexpr const char *kTreeA = R"({"exports":[{"path":"/a","root":{"children":[
  {"name":"films","children":[{"name":"f1.bin","size":3000001},{"name":"f2.bin","size":2500000},
   {"name":"f3.bin","size":1048576},{"name":"f4.bin","size":777777}]},
  {"name":"many","children":[],"generate":3000,"prefix":"m"},
  {"name":"notes.txt","text":"side A\n"},
  {"name":"link","symlink":"films/f1.bin"}]}}]})";
// Tree B: other names and sizes under another export.
constexpr const char *kTreeB = R"({"exports":[{"path":"/b","root":{"children":[
  {"name":"films","children":[{"name":"f1.bin","size":1234567},{"name":"g.bin","size":654321}]},
  {"name":"notes.txt","text":"the other side B\n"},
  {"name":"link","symlink":"notes.txt"}]}}]})";

const char *const kFilmsA[] = {"films/f1.bin", "films/f2.bin", "films/f3.bin", "films/f4.bin"};

std::string S(const char *s) {
  return s ? s : "<NULL>";
}

// Content byte of a served file without text (as the simulated server makes them).
unsigned char sim_byte(uint64_t off, uint64_t fileid) {
  return static_cast<unsigned char>((7 * off + off / 256 + 31 * fileid) & 0xFF);
}

// One integer field of a JSON object text; -1 when absent.
int64_t json_int(const std::string &text, const char *key) {
  yyjson_doc *d = yyjson_read(text.data(), text.size(), 0);
  if (!d) return -1;
  yyjson_val *v = yyjson_obj_get(yyjson_doc_get_root(d), key);
  const int64_t r = yyjson_is_int(v) ? yyjson_get_sint(v) : -1;
  yyjson_doc_free(d);
  return r;
}

// The exported calls on a host session, or on the default session when s is NULL.
struct sess {
  kvnfsc_session *s = nullptr;
  int connect_ports(int mport, int nport) const {
    if (s) {
      KV_DL(kvnfsc_session_set_ports)(s, mport, nport);
      return KV_DL(kvnfsc_session_connect)(s, "127.0.0.1", 1000, 1000, 10000, 0);
    }
    KV_DL(kvnfsc_set_ports)(mport, nport);
    return KV_DL(kvnfsc_connect)("127.0.0.1", 1000, 1000, 10000, 0);
  }
  int mount(const char *p) const {
    return s ? KV_DL(kvnfsc_session_mount)(s, p) : KV_DL(kvnfsc_mount)(p);
  }
  void disconnect() const {
    if (s)
      KV_DL(kvnfsc_session_disconnect)(s);
    else
      KV_DL(kvnfsc_disconnect)();
  }
  int open(const char *p) const {
    return s ? KV_DL(kvnfsc_session_open)(s, p) : KV_DL(kvnfsc_open)(p);
  }
  int read(int h, int64_t off, void *b, int n) const {
    return s ? KV_DL(kvnfsc_session_read_at)(s, h, off, b, n) : KV_DL(kvnfsc_read_at)(h, off, b, n);
  }
  int64_t size(int h) const { return s ? KV_DL(kvnfsc_session_size)(s, h) : KV_DL(kvnfsc_size)(h); }
  void close(int h) const {
    if (s)
      KV_DL(kvnfsc_session_close)(s, h);
    else
      KV_DL(kvnfsc_close)(h);
  }
  std::string stat(const char *p) const {
    return S(s ? KV_DL(kvnfsc_session_stat_json)(s, p) : KV_DL(kvnfsc_stat_json)(p));
  }
  std::string readlink(const char *p) const {
    return S(s ? KV_DL(kvnfsc_session_readlink)(s, p) : KV_DL(kvnfsc_readlink)(p));
  }
  int list(const char *p) const {
    return s ? KV_DL(kvnfsc_session_list)(s, p) : KV_DL(kvnfsc_list)(p);
  }
  std::string item(int i) const {
    return S(s ? KV_DL(kvnfsc_session_item_json)(s, i) : KV_DL(kvnfsc_item_json)(i));
  }
  int code() const { return s ? KV_DL(kvnfsc_session_last_code)(s) : KV_DL(kvnfsc_last_code)(); }
  std::string error() const {
    return S(s ? KV_DL(kvnfsc_session_last_error)(s) : KV_DL(kvnfsc_last_error)());
  }
};

// Reads [off, off + n) of an open file and checks every byte; "" when all is right.
std::string check_range(const sess &k, int h, uint64_t fileid, int64_t size, int64_t off, int n) {
  std::vector<unsigned char> buf(static_cast<size_t>(n));
  const int got = k.read(h, off, buf.data(), n);
  const int64_t want = std::min<int64_t>(n, std::max<int64_t>(0, size - off));
  if (got != want)
    return "read at " + std::to_string(off) + " gave " + std::to_string(got) + " of " +
           std::to_string(want) + ": " + k.error();
  for (int i = 0; i < got; i++)
    if (buf[static_cast<size_t>(i)] != sim_byte(static_cast<uint64_t>(off + i), fileid))
      return "byte " + std::to_string(off + i) + " differs";
  return "";
}

// A loopback TCP port that accepts connections and never answers: its descriptor (-1 on
// failure) and the port.
int silent_listener(int *port) {
  const int ls = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t sl = sizeof sa;
  if (ls < 0 || bind(ls, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
      listen(ls, 16) != 0 || getsockname(ls, reinterpret_cast<sockaddr *>(&sa), &sl) != 0) {
    if (ls >= 0) ::close(ls);
    return -1;
  }
  *port = ntohs(sa.sin_port);
  return ls;
}

class Served : public ::testing::Test {
protected:
  static serve_proc *a_, *b_;
  static std::string pa_, pb_;

  static bool start(serve_proc *&p, std::string &path, const char *tree, const char *tag) {
    path =
        std::string(KV_BINARY_DIR) + "/threads_" + tag + "_" + std::to_string(getpid()) + ".json";
    std::ofstream(path) << tree;
    p = new serve_proc;
    std::vector<std::string> argv = kvnfs_command();
    argv.insert(argv.end(), {"serve", "--no-portmapper", "--nfs-version", "3,4", "--sim=" + path});
    return p->start(argv);
  }
  static void SetUpTestSuite() {
    if (!start(a_, pa_, kTreeA, "a") || !start(b_, pb_, kTreeB, "b")) {
      delete a_;
      delete b_;
      a_ = b_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete a_;
    delete b_;
    a_ = b_ = nullptr;
    unlink(pa_.c_str());
    unlink(pb_.c_str());
  }
  void SetUp() override {
    KV_REQUIRE_DL();
    ASSERT_NE(a_, nullptr) << "kvnfs serve did not start";
  }
  // A connected, mounted host session on server A (or B).
  static kvnfsc_session *open_session(bool b = false, int nfs_version = 3) {
    kvnfsc_session *s = KV_DL(kvnfsc_session_new)();
    if (!s) return nullptr;
    sess k{s};
    if (KV_DL(kvnfsc_session_set_nfs_version)(s, nfs_version) != 0) return nullptr;
    const serve_proc *p = b ? b_ : a_;
    if (k.connect_ports(p->mount_port, p->nfs_port) != 0 || k.mount(b ? "/b" : "/a") != 0) {
      ADD_FAILURE() << "connect/mount: " << k.error();
      KV_DL(kvnfsc_session_free)(s);
      return nullptr;
    }
    return s;
  }
};
serve_proc *Served::a_ = nullptr;
serve_proc *Served::b_ = nullptr;
std::string Served::pa_, Served::pb_;

// 8 threads on one session, each mixing opens of shared and own files, reads at random
// offsets, stats, readlinks, listings and failing calls, with some handles opened once
// and read by every thread; run on a host session with read-ahead off and on, and on the
// default session.
struct mix_case {
  const char *name;
  bool host;
  int readahead;
  bool cancel = false; // another thread keeps setting and clearing the session's cancel flag
  int nfs_version = 3;
};

class Mixed : public Served, public ::testing::WithParamInterface<mix_case> {};

TEST_P(Mixed, EightThreadsMixingCallsSeeOnlyTheirOwnResults) {
  const mix_case mc = GetParam();
  sess k;
  if (mc.host) {
    k.s = open_session(false, mc.nfs_version);
    ASSERT_NE(k.s, nullptr);
    ASSERT_EQ(KV_DL(kvnfsc_session_set_readahead)(k.s, mc.readahead), 0);
    // Over v4 there is no MOUNT: the session says port 0.
    EXPECT_EQ(json_int(S(KV_DL(kvnfsc_session_fsinfo_json)(k.s)), "mount_port"),
              mc.nfs_version == 4 ? 0 : a_->mount_port);
  } else {
    ASSERT_EQ(KV_DL(kvnfsc_use_sockets)(), 0);
    ASSERT_EQ(k.connect_ports(a_->mount_port, a_->nfs_port), 0) << k.error();
    ASSERT_EQ(k.mount("/a"), 0) << k.error();
    ASSERT_EQ(KV_DL(kvnfsc_set_readahead)(mc.readahead), 0);
  }
  uint64_t ids[4];
  int64_t sizes[4];
  int shared[4];
  for (int f = 0; f < 4; f++) {
    const std::string st = k.stat(kFilmsA[f]);
    ids[f] = static_cast<uint64_t>(json_int(st, "fileid"));
    sizes[f] = json_int(st, "size");
    shared[f] = k.open(kFilmsA[f]);
    ASSERT_GT(shared[f], 0) << k.error();
  }
  std::atomic<int> bad{0}, cancelled{0};
  std::vector<std::string> why(8);
  std::vector<std::thread> th;
  volatile int flag = 0;
  std::atomic<bool> done{false};
  std::thread toggler;
  if (mc.cancel) {
    KV_DL(kvnfsc_session_set_cancel)(k.s, &flag);
    toggler = std::thread([&] {
      for (int i = 0; !done; i++) {
        __atomic_store_n(const_cast<int *>(&flag), i % 2, __ATOMIC_RELEASE);
        std::this_thread::sleep_for(std::chrono::milliseconds(i % 2 ? 2 : 15));
      }
      __atomic_store_n(const_cast<int *>(&flag), 0, __ATOMIC_RELEASE);
    });
  }
  for (int t = 0; t < 8; t++) {
    th.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t * 7919 + 1));
      // A call the flag ended is no fault; anything else that fails is.
      auto fail = [&](const std::string &w) {
        if (mc.cancel && k.code() == KVNFSC_ECANCELLED) {
          cancelled++;
          return;
        }
        if (why[t].empty()) why[t] = w;
        bad++;
      };
      for (int it = 0; it < 40 && why[t].empty(); it++) {
        const int f = static_cast<int>(rng() % 4);
        const int64_t off = static_cast<int64_t>(rng() % static_cast<uint64_t>(sizes[f] + 1000));
        const int n = 1 + static_cast<int>(rng() % 200000);
        switch (rng() % 6) {
        case 0: { // a file of its own, read front to back in part, then closed
          const int h = k.open(kFilmsA[f]);
          if (h <= 0) {
            fail("open: " + k.error());
            break;
          }
          for (int64_t o = off; o < off + 600000 && o < sizes[f]; o += 65536) {
            const std::string e = check_range(k, h, ids[f], sizes[f], o, 65536);
            if (!e.empty()) fail(e);
          }
          k.close(h);
          break;
        }
        case 1: { // a handle every thread reads
          const std::string e = check_range(k, shared[f], ids[f], sizes[f], off, n);
          if (!e.empty()) fail("shared " + e);
          break;
        }
        case 2:
          if (json_int(k.stat(kFilmsA[f]), "size") != sizes[f]) fail("stat: " + k.error());
          if (k.readlink("link") != "films/f1.bin") fail("readlink: " + k.error());
          break;
        case 3: { // its own listing survives other threads' listings
          const bool many = rng() % 2;
          const int n_items = k.list(many ? "many" : "films");
          if (n_items != (many ? 3000 : 4)) {
            fail("list: " + std::to_string(n_items) + " " + k.error());
            break;
          }
          std::this_thread::yield();
          const std::string it = k.item(n_items - 1);
          if (it.find(many ? "\"path\":\"many/" : "\"path\":\"films/f4.bin\"") == std::string::npos)
            fail("item of its own listing: " + it);
          break;
        }
        case 4: { // its own failure, reported to it alone
          const std::string miss = "missing-" + std::to_string(t);
          if (k.open(miss.c_str()) != KVNFSC_ENOENT || k.code() != KVNFSC_ENOENT) {
            fail("missing file: " + k.error());
            break;
          }
          if (k.stat("notes.txt").find("\"size\":7") == std::string::npos) fail("stat notes");
          // A string's success keeps the record: it still tells of this thread's failure.
          if (k.code() != KVNFSC_ENOENT) fail("record changed by another thread: " + k.error());
          break;
        }
        default: { // size of a shared handle, bad handles
          if (k.size(shared[f]) != sizes[f]) fail("size");
          char b;
          if (k.read(999, 0, &b, 1) != KVNFSC_EINVAL || k.error() != "bad handle")
            fail("bad handle: " + k.error());
          break;
        }
        }
      }
    });
  }
  for (auto &x : th)
    x.join();
  done = true;
  if (toggler.joinable()) toggler.join();
  for (int t = 0; t < 8; t++)
    EXPECT_EQ(why[t], "") << "thread " << t;
  EXPECT_EQ(bad.load(), 0);
  RecordProperty("cancelled_calls", cancelled.load());
  if (mc.cancel) {
    // The flag is down again: every thread's calls work, whatever the flag ended.
    EXPECT_EQ(check_range(k, shared[0], ids[0], sizes[0], 12345, 300000), "");
    EXPECT_EQ(k.list("many"), 3000) << k.error();
  }
  for (int f = 0; f < 4; f++)
    k.close(shared[f]);
  if (mc.host) {
    KV_DL(kvnfsc_session_free)(k.s);
  } else {
    KV_DL(kvnfsc_set_readahead)(0);
    KV_DL(kvnfsc_disconnect)();
    KV_DL(kvnfsc_set_ports)(0, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Sessions, Mixed,
                         ::testing::Values(mix_case{"host", true, 0},
                                           mix_case{"host_readahead", true, 8 << 20},
                                           mix_case{"host_cancel", true, 0, true},
                                           mix_case{"host_readahead_cancel", true, 8 << 20, true},
                                           mix_case{"host_v4", true, 0, false, 4},
                                           mix_case{"host_v4_cancel", true, 0, true, 4},
                                           mix_case{"default", false, 0},
                                           mix_case{"default_readahead", false, 4 << 20}),
                         [](const auto &i) { return std::string(i.param.name); });

// Two sessions on two servers, used alternately by four threads: each sees only its
// server's tree, its handles name its own files, and its records stay apart.
TEST_F(Served, TwoSessionsOnTwoServersNeverMix) {
  sess a{open_session(false)}, b{open_session(true)};
  ASSERT_NE(a.s, nullptr);
  ASSERT_NE(b.s, nullptr);
  const int ha = a.open("films/f1.bin");
  const int hb = b.open("films/f1.bin");
  ASSERT_GT(ha, 0);
  ASSERT_GT(hb, 0);
  const uint64_t ida = static_cast<uint64_t>(json_int(a.stat("films/f1.bin"), "fileid"));
  const uint64_t idb = static_cast<uint64_t>(json_int(b.stat("films/f1.bin"), "fileid"));
  std::vector<std::string> why(4);
  std::vector<std::thread> th;
  for (int t = 0; t < 4; t++) {
    th.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t + 11));
      for (int it = 0; it < 60 && why[t].empty(); it++) {
        const bool on_a = (it + t) % 2 == 0;
        const sess &k = on_a ? a : b;
        const int64_t size = on_a ? 3000001 : 1234567;
        if (k.size(on_a ? ha : hb) != size) why[t] = "size of the session's own handle";
        const int64_t off = static_cast<int64_t>(rng() % static_cast<uint64_t>(size));
        std::string e = check_range(k, on_a ? ha : hb, on_a ? ida : idb, size, off, 70000);
        if (!e.empty()) why[t] = e;
        if (k.list("films") != (on_a ? 4 : 2)) why[t] = "listing of the other server";
        const std::string notes = k.stat("notes.txt");
        if (json_int(notes, "size") != (on_a ? 7 : 17)) why[t] = "stat of the other server";
        if (k.readlink("link") != (on_a ? "films/f1.bin" : "notes.txt")) why[t] = "readlink";
        // A name only B has fails on A alone, and only A's record says so.
        const int g = k.open("films/g.bin");
        if (on_a ? g != KVNFSC_ENOENT || a.code() != KVNFSC_ENOENT : g <= 0) why[t] = "g.bin";
        if (g > 0) b.close(g);
        if (!on_a && b.code() == KVNFSC_ENOENT && b.error().empty()) why[t] = "B's record";
      }
    });
  }
  for (auto &x : th)
    x.join();
  for (int t = 0; t < 4; t++)
    EXPECT_EQ(why[t], "") << "thread " << t;
  EXPECT_GT(KV_DL(kvnfsc_session_rpc_count)(a.s), 0);
  KV_DL(kvnfsc_session_free)(a.s);
  KV_DL(kvnfsc_session_free)(b.s);
}

// Mounts and a disconnect while six threads read: a read either gives the file's right
// bytes or fails with "bad handle" once its file was closed by the mount (the thread
// opens it again); nothing else fails, and every thread reads again after the last mount.
TEST_F(Served, MountAndDisconnectWhileOtherThreadsRead) {
  sess k{open_session()};
  ASSERT_NE(k.s, nullptr);
  const uint64_t id = static_cast<uint64_t>(json_int(k.stat("films/f2.bin"), "fileid"));
  std::atomic<bool> stop{false};
  std::atomic<int> good_after{0};
  std::atomic<int> phase{0};
  std::vector<std::string> why(6);
  std::vector<std::thread> th;
  for (int t = 0; t < 6; t++) {
    th.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t + 3));
      int h = 0;
      bool counted = false;
      while (!stop && why[t].empty()) {
        const int my_phase = phase.load();
        if (h <= 0) {
          h = k.open("films/f2.bin");
          if (h <= 0 && k.code() != KVNFSC_ENOTCONN && k.code() != KVNFSC_ENOENT)
            why[t] = "open: " + k.error();
          if (h <= 0) continue;
        }
        const int64_t off = static_cast<int64_t>(rng() % 2500000);
        std::vector<unsigned char> buf(40000);
        const int got = k.read(h, off, buf.data(), 40000);
        if (got < 0) {
          if (k.error() != "bad handle" && k.code() != KVNFSC_ENOTCONN)
            why[t] = "read: " + k.error();
          h = 0;
          continue;
        }
        const int want = static_cast<int>(std::min<int64_t>(40000, 2500000 - off));
        if (got != want) why[t] = "short read";
        for (int i = 0; i < got && why[t].empty(); i++)
          if (buf[static_cast<size_t>(i)] != sim_byte(static_cast<uint64_t>(off + i), id))
            why[t] = "byte " + std::to_string(off + i);
        if (my_phase == 2 && !counted) {
          counted = true;
          good_after++;
        }
      }
    });
  }
  for (int m = 0; m < 4; m++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    ASSERT_EQ(k.mount("/a"), 0) << k.error();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  k.disconnect();
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  ASSERT_EQ(k.connect_ports(a_->mount_port, a_->nfs_port), 0) << k.error();
  ASSERT_EQ(k.mount("/a"), 0) << k.error();
  phase = 2;
  for (int i = 0; i < 200 && good_after < 6; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop = true;
  for (auto &x : th)
    x.join();
  for (int t = 0; t < 6; t++)
    EXPECT_EQ(why[t], "") << "thread " << t;
  EXPECT_EQ(good_after.load(), 6) << "threads that read again after the last mount";
  KV_DL(kvnfsc_session_free)(k.s);
}

// A session's cancel flag ends the waits of all its threads at once, and leaves another
// session alone.
TEST_F(Served, SessionCancelEndsEveryThreadsWait) {
  // A MOUNT port that accepts connections and never answers.
  int port = 0;
  const int ls = silent_listener(&port);
  ASSERT_GE(ls, 0);
  sess silent{KV_DL(kvnfsc_session_new)()};
  ASSERT_EQ(silent.connect_ports(port, a_->nfs_port), 0) << silent.error();
  sess other{open_session()};
  ASSERT_NE(other.s, nullptr);
  volatile int flag = 0;
  KV_DL(kvnfsc_session_set_cancel)(silent.s, &flag);
  std::vector<int> rc(4, 1);
  std::vector<std::thread> th;
  const auto t0 = std::chrono::steady_clock::now();
  for (int t = 0; t < 4; t++)
    th.emplace_back([&, t] {
      rc[t] = KV_DL(kvnfsc_session_exports)(silent.s);
      if (silent.code() != KVNFSC_ECANCELLED) rc[t] = 2;
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(other.list("films"), 4) << "the other session runs on";
  __atomic_store_n(const_cast<int *>(&flag), 1, __ATOMIC_RELEASE); // as another host thread would
  const auto t1 = std::chrono::steady_clock::now();
  for (auto &x : th)
    x.join();
  const auto ms = [](auto d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  EXPECT_GE(ms(t1 - t0), 250) << "the calls waited until the flag";
  EXPECT_LT(ms(std::chrono::steady_clock::now() - t1), 1000);
  for (int t = 0; t < 4; t++)
    EXPECT_EQ(rc[t], KVNFSC_ECANCELLED) << "thread " << t;
  EXPECT_EQ(other.list("films"), 4) << "the flag is the cancelled session's alone";
  KV_DL(kvnfsc_session_free)(silent.s);
  KV_DL(kvnfsc_session_free)(other.s);
  ::close(ls);
}

// Records of threads that ended are freed with them, and a session's twins refuse NULL.
TEST_F(Served, ThreadsComeAndGoAndNullSessionsAreRefused) {
  sess k{open_session()};
  ASSERT_NE(k.s, nullptr);
  const uint64_t id = static_cast<uint64_t>(json_int(k.stat("films/f3.bin"), "fileid"));
  const int h = k.open("films/f3.bin");
  ASSERT_GT(h, 0);
  for (int round = 0; round < 20; round++) {
    std::vector<std::thread> th;
    std::atomic<int> bad{0};
    for (int t = 0; t < 4; t++)
      th.emplace_back([&, t] {
        if (!check_range(k, h, id, 1048576, (round * 4 + t) * 4096, 8192).empty()) bad++;
        if (k.list("films") != 4) bad++;
      });
    for (auto &x : th)
      x.join();
    ASSERT_EQ(bad.load(), 0) << "round " << round;
  }
  EXPECT_EQ(KV_DL(kvnfsc_session_open)(nullptr, "films/f3.bin"), KVNFSC_EINVAL);
  EXPECT_STREQ(KV_DL(kvnfsc_session_list_json)(nullptr), "");
  EXPECT_EQ(KV_DL(kvnfsc_session_list_pages)(nullptr), 0);
  EXPECT_EQ(KV_DL(kvnfsc_session_last_code)(nullptr), KVNFSC_EINVAL);
  KV_DL(kvnfsc_session_free)(nullptr);
  KV_DL(kvnfsc_session_free)(k.s);
}

// Host sessions each have a simulated server of their own: different trees, switches and
// counters, used from two threads at once; the default session's stays the process's.
TEST(OwnSimulatedServers, SessionsNeverShareTheirServer) {
  KV_REQUIRE_DL();
  sess a{KV_DL(kvnfsc_session_new)()}, b{KV_DL(kvnfsc_session_new)()};
  ASSERT_EQ(KV_DL(kvnfsc_session_use_fake)(a.s, kTreeA), 0);
  ASSERT_EQ(KV_DL(kvnfsc_session_use_fake)(b.s, kTreeB), 0);
  for (const sess *k : {&a, &b}) {
    ASSERT_EQ(KV_DL(kvnfsc_session_connect)(k->s, "sim", 1000, 1000, 5000, 0), 0) << k->error();
    ASSERT_EQ(k->mount(k == &a ? "/a" : "/b"), 0) << k->error();
  }
  const int64_t before = KV_DL(kvnfsc_fake_calls)(100003, 3);
  // Every LOOKUP of B's server is answered NFS3ERR_JUKEBOX once: A never waits.
  ASSERT_EQ(KV_DL(kvnfsc_session_fake_set_fault)(b.s, "jukebox", 1), 0);
  std::vector<std::string> why(2);
  std::thread ta([&] {
    for (int i = 0; i < 30 && why[0].empty(); i++)
      if (a.list("films") != 4 || json_int(a.stat("notes.txt"), "size") != 7) why[0] = a.error();
  });
  std::thread tb([&] {
    for (int i = 0; i < 30 && why[1].empty(); i++)
      if (b.list("films") != 2 || json_int(b.stat("notes.txt"), "size") != 17) why[1] = b.error();
  });
  ta.join();
  tb.join();
  EXPECT_EQ(why[0], "");
  EXPECT_EQ(why[1], "");
  EXPECT_GT(KV_DL(kvnfsc_session_fake_calls)(a.s, 100003, 3), 0);
  EXPECT_GT(KV_DL(kvnfsc_session_fake_calls)(b.s, 100003, 3), 0);
  // A busy answer set on A's server holds up A's next call by the back-off, not B's.
  ASSERT_EQ(KV_DL(kvnfsc_session_fake_set_fault)(a.s, "jukebox", 1), 0);
  const auto timed = [](const sess &k) {
    const auto t0 = std::chrono::steady_clock::now();
    (void)k.stat("films/f1.bin");
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 t0)
        .count();
  };
  EXPECT_LT(timed(b), 45);
  EXPECT_GE(timed(a), 45);
  EXPECT_EQ(KV_DL(kvnfsc_fake_calls)(100003, 3), before) << "the process-wide server saw nothing";
  EXPECT_EQ(KV_DL(kvnfsc_session_use_fake)(a.s, "{not json"), KVNFSC_EINVAL);
  EXPECT_EQ(KV_DL(kvnfsc_session_fake_set_fault)(a.s, "no_such_switch", 1), KVNFSC_EINVAL);
  KV_DL(kvnfsc_session_free)(a.s);
  KV_DL(kvnfsc_session_free)(b.s);
}

// One page of a backend's listing: its names, or the result code as "error N".
std::vector<std::string> backend_page(const kvffa_backend *b, const char *path,
                                      const volatile int *cancel = nullptr, int *rc_out = nullptr) {
  std::vector<kvffa_item> items(64);
  kvffa_page pg{};
  pg.struct_size = sizeof pg;
  pg.items = items.data();
  pg.cap = items.size();
  pg.cancel = cancel;
  const int rc = b->list(b->ctx, path, &pg);
  if (rc_out) *rc_out = rc;
  std::vector<std::string> names;
  if (rc != KVFFA_OK) return {"error " + std::to_string(rc)};
  for (size_t i = 0; i < pg.count; i++)
    names.push_back(items[i].name);
  return names;
}

std::string backend_settings(int mport, int nport) {
  return R"({"HostName":"127.0.0.1","UseSecuePort":false,"MountPort":)" + std::to_string(mport) +
         R"(,"NFSPort":)" + std::to_string(nport) + "}";
}

// Backends of the host's own, on two servers, listed from two threads at once: each sees
// its own server only; the single table is another one; freeing ignores foreign tables.
TEST_F(Served, OwnBackendsShareNothing) {
  const kvffa_backend *ba = KV_DL(kvnfsc_kvffa_backend_new)();
  const kvffa_backend *bb = KV_DL(kvnfsc_kvffa_backend_new)();
  ASSERT_NE(ba, nullptr);
  ASSERT_NE(bb, nullptr);
  EXPECT_NE(ba->ctx, bb->ctx);
  EXPECT_NE(static_cast<const void *>(ba), KV_DL(kvnfsc_kvffa_backend)());
  ASSERT_EQ(ba->open(ba->ctx, backend_settings(a_->mount_port, a_->nfs_port).c_str()), KVFFA_OK);
  ASSERT_EQ(bb->open(bb->ctx, backend_settings(b_->mount_port, b_->nfs_port).c_str()), KVFFA_OK);
  const std::vector<std::string> want_a = {"f1.bin", "f2.bin", "f3.bin", "f4.bin"};
  const std::vector<std::string> want_b = {"f1.bin", "g.bin"};
  std::vector<std::string> why(2);
  std::thread ta([&] {
    for (int i = 0; i < 50 && why[0].empty(); i++)
      if (backend_page(ba, "/a//films") != want_a) why[0] = "A listed another folder";
  });
  std::thread tb([&] {
    for (int i = 0; i < 50 && why[1].empty(); i++)
      if (backend_page(bb, "/b//films") != want_b) why[1] = "B listed another folder";
  });
  ta.join();
  tb.join();
  EXPECT_EQ(why[0], "");
  EXPECT_EQ(why[1], "");
  // The single table was never opened.
  const auto *single = static_cast<const kvffa_backend *>(KV_DL(kvnfsc_kvffa_backend)());
  EXPECT_EQ(backend_page(single, "/a//films"),
            std::vector<std::string>{"error " + std::to_string(KVFFA_E_NOTOPEN)});
  KV_DL(kvnfsc_kvffa_backend_free)(single); // ignored
  KV_DL(kvnfsc_kvffa_backend_free)(nullptr);
  KV_DL(kvnfsc_kvffa_backend_free)(ba);
  EXPECT_EQ(backend_page(bb, "/b//films"), want_b) << "B outlives A";
  KV_DL(kvnfsc_kvffa_backend_free)(bb);
}

// A page's cancel flag ends a listing that waits on a silent server within about 50 ms.
TEST_F(Served, PageCancelEndsTheFetchsWait) {
  int port = 0;
  const int ls = silent_listener(&port);
  ASSERT_GE(ls, 0);
  const kvffa_backend *b = KV_DL(kvnfsc_kvffa_backend_new)();
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(b->open(b->ctx, backend_settings(port, port).c_str()), KVFFA_OK);
  volatile int flag = 0;
  int rc = 0;
  std::chrono::steady_clock::time_point set_at;
  std::thread lister([&] { (void)backend_page(b, "/", &flag, &rc); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  set_at = std::chrono::steady_clock::now();
  __atomic_store_n(const_cast<int *>(&flag), 1, __ATOMIC_RELEASE);
  lister.join();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - set_at)
                      .count();
  EXPECT_EQ(rc, KVFFA_E_CANCELLED);
  EXPECT_LT(ms, 200) << "the wait ended within a slice of the flag";
  KV_DL(kvnfsc_kvffa_backend_free)(b);
  ::close(ls);
}

} // namespace
