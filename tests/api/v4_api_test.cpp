// The exported functions over NFS v4.0 against the simulated server with v3 switched
// off, straight and through the HTTP bridge: the version setter, connect, exports, mount,
// listing and its views, stat, open and read byte-exact, readlink, FSINFO's view,
// errors by operation, the refused anonymous stateid and close, and the "auto" fall-back
// told in kvnfsc_last_error; and kvnfsc_op4_is_write with the self-check.
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "api/api_support.h"

using namespace apitest;

namespace {

// kMediaTree without its export at "/", which over v4 would be the pseudo root itself.
constexpr const char *kTree = R"({"exports":[
 {"path":"/media","root":[
   {"name":"Movies","children":[
      {"name":"a.mkv","text":"hello world"},
      {"name":".hidden.mkv","size":10},
      {"name":".sub","children":[]},
      {"name":"big.bin","size":300000},
      {"name":"b.mkv","size":600}]},
   {"name":"link","symlink":"Movies/a.mkv"},
   {"name":"gen","children":[],"generate":120},
   {"name":"denied","deny":true,"children":[]},
   {"name":"file.txt","text":"0123456789"}]},
 {"path":"/other","root":[{"name":"o.txt","text":"other"}]}]})";

constexpr int kBigFileid = 1006; // Movies/big.bin (pre-order from 1001 at the root)

int64_t v4_calls(int op) {
  return KV_DL(kvnfsc_fake_calls_v4)(op);
}

class ApiV4 : public ::testing::TestWithParam<via> {
protected:
  void SetUp() override {
    KV_REQUIRE_DL();
    reset_library();
    ASSERT_EQ(select_sim(GetParam(), kTree), 0) << S(KV_DL(kvnfsc_last_error)());
    ASSERT_EQ(KV_DL(kvnfsc_fake_set_fault)("v4", 1), 0);
    ASSERT_EQ(KV_DL(kvnfsc_fake_set_fault)("v3_off", 1), 0);
    ASSERT_EQ(KV_DL(kvnfsc_set_nfs_version)(4), 0);
    ASSERT_EQ(connect_sim(), 0) << S(KV_DL(kvnfsc_last_error)());
  }
  void TearDown() override {
    KV_DL(kvnfsc_set_nfs_version)(3);
    reset_library();
  }
  void mount_media() {
    ASSERT_EQ(KV_DL(kvnfsc_mount)("/media"), 0) << S(KV_DL(kvnfsc_last_error)());
  }
};

// Connected over v4 to the tree of names in several charsets, in "auto".
class ApiV4Names : public ::testing::TestWithParam<via> {
protected:
  void SetUp() override {
    KV_REQUIRE_DL();
    reset_library();
    ASSERT_EQ(select_sim(GetParam(), kvtrees::kMixedApiTree), 0) << S(KV_DL(kvnfsc_last_error)());
    ASSERT_EQ(KV_DL(kvnfsc_fake_set_fault)("v4", 1), 0);
    ASSERT_EQ(KV_DL(kvnfsc_fake_set_fault)("v3_off", 1), 0);
    ASSERT_EQ(KV_DL(kvnfsc_set_nfs_version)(4), 0);
    ASSERT_EQ(KV_DL(kvnfsc_set_charset)("auto"), 0);
    ASSERT_EQ(connect_sim(), 0) << S(KV_DL(kvnfsc_last_error)());
  }
  void TearDown() override {
    KV_DL(kvnfsc_set_nfs_version)(3);
    reset_library();
  }
};

TEST_P(ApiV4, ExportsMountListAndStat) {
  ASSERT_EQ(KV_DL(kvnfsc_exports)(), 2) << S(KV_DL(kvnfsc_last_error)());
  const std::string ex = S(KV_DL(kvnfsc_export_json)(0));
  EXPECT_NE(ex.find("\"/media\""), std::string::npos) << ex;
  EXPECT_NE(ex.find("\"groups\":[]"), std::string::npos) << ex;
  EXPECT_NE(S(KV_DL(kvnfsc_export_json)(1)).find("\"/other\""), std::string::npos);
  mount_media();
  EXPECT_EQ(S(KV_DL(kvnfsc_mounted)()), "/media");
  ASSERT_EQ(KV_DL(kvnfsc_list)("Movies"), 4); // .hidden.mkv shown (mode 1), .sub hidden
  EXPECT_EQ(KV_DL(kvnfsc_list_hidden_count)(), 1);
  EXPECT_EQ(KV_DL(kvnfsc_list_used_plus)(), 1);
  EXPECT_EQ(KV_DL(kvnfsc_list_pages)(), 1);
  const std::string item = S(KV_DL(kvnfsc_item_json)(3));
  EXPECT_NE(item.find("\"name\":\"big.bin\""), std::string::npos) << item;
  EXPECT_NE(item.find("\"size\":300000"), std::string::npos) << item;
  EXPECT_NE(item.find("\"kind\":\"file\""), std::string::npos) << item;
  EXPECT_NE(item.find("\"fileid\":1006"), std::string::npos) << item;
  ASSERT_EQ(KV_DL(kvnfsc_fake_set_fault)("page", 50), 0);
  const int64_t readdirs = v4_calls(26);
  ASSERT_EQ(KV_DL(kvnfsc_list)("gen"), 120);
  EXPECT_EQ(KV_DL(kvnfsc_list_pages)(), 3);
  EXPECT_EQ(v4_calls(26) - readdirs, 3);
  const std::string st = S(KV_DL(kvnfsc_stat_json)("Movies/a.mkv"));
  EXPECT_NE(st.find("\"size\":11"), std::string::npos) << st;
  EXPECT_NE(st.find("\"mode\":420"), std::string::npos) << st;
  const std::string fs = S(KV_DL(kvnfsc_fsinfo_json)());
  EXPECT_NE(fs.find("\"mount_port\":0"), std::string::npos) << fs;
  EXPECT_NE(fs.find("\"rtmax\":1048576"), std::string::npos) << fs;
}

TEST_P(ApiV4, OpenReadAndReadlinkAreByteExact) {
  mount_media();
  const int h = KV_DL(kvnfsc_open)("Movies/big.bin");
  ASSERT_GT(h, 0) << S(KV_DL(kvnfsc_last_error)());
  EXPECT_EQ(KV_DL(kvnfsc_size)(h), 300000);
  const std::string got = read_all(h, 70000);
  ASSERT_EQ(got.size(), 300000u);
  for (size_t i = 0; i < got.size(); i++)
    if (static_cast<unsigned char>(got[i]) != sim_byte(i, kBigFileid)) {
      ADD_FAILURE() << "byte " << i;
      break;
    }
  KV_DL(kvnfsc_close)(h);
  const int t = KV_DL(kvnfsc_open)("file.txt");
  char buf[8] = {};
  EXPECT_EQ(KV_DL(kvnfsc_read_at)(t, 4, buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "4567");
  KV_DL(kvnfsc_close)(t);
  EXPECT_EQ(S(KV_DL(kvnfsc_readlink)("link")), "Movies/a.mkv");
  // Every call was one COMPOUND.
  EXPECT_EQ(KV_DL(kvnfsc_rpc_count)(), v4_calls(1));
}

TEST_P(ApiV4, ErrorsNameTheOperation) {
  mount_media();
  struct row {
    const char *path;
    int code;
    const char *msg;
  } rows[] = {
      {"none.mkv", KVNFSC_ENOENT, "LOOKUP: NFS4ERR_NOENT"},
      {"Movies", KVNFSC_EISDIR, "is a directory"},
      {"link", KVNFSC_EINVAL, "not a regular file (symlink)"},
  };
  for (const row &r : rows) {
    EXPECT_EQ(KV_DL(kvnfsc_open)(r.path), r.code) << r.path;
    EXPECT_EQ(S(KV_DL(kvnfsc_last_error)()), r.msg) << r.path;
  }
  EXPECT_EQ(KV_DL(kvnfsc_list)("denied"), KVNFSC_EACCES);
  EXPECT_EQ(S(KV_DL(kvnfsc_last_error)()), "READDIR: NFS4ERR_ACCESS");
  EXPECT_EQ(KV_DL(kvnfsc_mount)("/nothing"), KVNFSC_ENOENT);
  EXPECT_EQ(S(KV_DL(kvnfsc_last_error)()), "LOOKUP: NFS4ERR_NOENT");
}

TEST_P(ApiV4, ARefusedAnonymousStateidOpensTheFileAndCloseClosesIt) {
  mount_media();
  ASSERT_EQ(KV_DL(kvnfsc_fake_set_fault)("v4_anon_refused", 1), 0);
  const int h = KV_DL(kvnfsc_open)("Movies/a.mkv");
  ASSERT_GT(h, 0);
  char buf[32] = {};
  EXPECT_EQ(KV_DL(kvnfsc_read_at)(h, 0, buf, sizeof buf), 11) << S(KV_DL(kvnfsc_last_error)());
  EXPECT_STREQ(buf, "hello world");
  EXPECT_EQ(v4_calls(18), 1); // OPEN
  EXPECT_EQ(v4_calls(4), 0);  // CLOSE
  KV_DL(kvnfsc_close)(h);
  EXPECT_EQ(v4_calls(4), 1);
}

// Opens the file and reads it through, leaving the handle open; its bytes.
std::string read_left_open(const char *path) {
  const int h = KV_DL(kvnfsc_open)(path);
  if (h <= 0) return "open failed: " + S(KV_DL(kvnfsc_last_error)());
  char buf[64] = {};
  const int n = KV_DL(kvnfsc_read_at)(h, 0, buf, sizeof buf);
  return n < 0 ? "read failed: " + S(KV_DL(kvnfsc_last_error)()) : std::string(buf, n);
}

TEST_P(ApiV4, OpensLeftOpenAreClosedWhenTheSessionLetsGoOfThem) {
  const struct row {
    const char *what;
    int (*end)(); // what lets go of the mount: its result
  } rows[] = {
      {"disconnect",
       [] {
         KV_DL(kvnfsc_disconnect)();
         return 0;
       }},
      {"connect again", [] { return connect_sim(); }},
      {"mount again", [] { return KV_DL(kvnfsc_mount)("/media"); }},
      {"mount another", [] { return KV_DL(kvnfsc_mount)("/other"); }},
  };
  for (const row &r : rows) {
    if (!KV_DL(kvnfsc_is_connected)()) ASSERT_EQ(connect_sim(), 0) << r.what;
    mount_media();
    ASSERT_EQ(KV_DL(kvnfsc_fake_set_fault)("v4_anon_refused", 1), 0);
    ASSERT_EQ(KV_DL(kvnfsc_fake_set_fault)("reset_counts", 0), 0);
    EXPECT_EQ(read_left_open("Movies/a.mkv"), "hello world") << r.what;
    EXPECT_EQ(read_left_open("file.txt"), "0123456789") << r.what;
    EXPECT_EQ(v4_calls(18), 2) << r.what; // OPEN
    EXPECT_EQ(r.end(), 0) << r.what << ": " << S(KV_DL(kvnfsc_last_error)());
    EXPECT_EQ(v4_calls(4), 2) << r.what; // CLOSE, one per open
    // Nothing is left to close: the next ending sends none.
    KV_DL(kvnfsc_disconnect)();
    EXPECT_EQ(v4_calls(4), 2) << r.what;
  }
}

TEST_P(ApiV4, AnotherThreadsOpensAreClosedAtDisconnect) {
  mount_media();
  ASSERT_EQ(KV_DL(kvnfsc_fake_set_fault)("v4_anon_refused", 1), 0);
  EXPECT_EQ(read_left_open("Movies/a.mkv"), "hello world");
  // The other thread reads on a worker of its own and stays until the disconnect is done.
  std::mutex mu;
  std::condition_variable cv;
  bool read = false, released = false;
  std::string got;
  std::thread other([&] {
    got = read_left_open("file.txt");
    std::unique_lock<std::mutex> g(mu);
    read = true;
    cv.notify_all();
    cv.wait(g, [&] { return released; });
  });
  {
    std::unique_lock<std::mutex> g(mu);
    cv.wait(g, [&] { return read; });
  }
  EXPECT_EQ(got, "0123456789");
  EXPECT_EQ(v4_calls(35), 2); // SETCLIENTID: each worker is a client of its own
  EXPECT_EQ(v4_calls(4), 0);
  KV_DL(kvnfsc_disconnect)();
  EXPECT_EQ(v4_calls(4), 2);
  {
    std::lock_guard<std::mutex> g(mu);
    released = true;
  }
  cv.notify_all();
  other.join();
}

TEST_P(ApiV4, ADeadServerDoesNotHoldTheDisconnectPastTheTimeOut) {
  mount_media();
  ASSERT_EQ(KV_DL(kvnfsc_fake_set_fault)("v4_anon_refused", 1), 0);
  const struct {
    const char *path;
    size_t n;
  } files[] = {{"Movies/a.mkv", 11}, {"file.txt", 10}, {"Movies/b.mkv", 64}};
  for (const auto &f : files)
    EXPECT_EQ(read_left_open(f.path).size(), f.n) << f.path;
  ASSERT_EQ(v4_calls(18), 3);
  ASSERT_EQ(KV_DL(kvnfsc_fake_set_fault)("drop", 1000000), 0); // every call refused from now
  const auto t0 = std::chrono::steady_clock::now();
  KV_DL(kvnfsc_disconnect)();
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
          .count();
  ASSERT_EQ(KV_DL(kvnfsc_fake_set_fault)("drop", 0), 0);
  // One budget of min(time-out 2 s, 3 s) for all three closes, not one each.
  EXPECT_LT(ms, 2000 + 800);
  EXPECT_EQ(v4_calls(4), 0);
  EXPECT_EQ(KV_DL(kvnfsc_is_connected)(), 0);
  // The session is usable again at once.
  ASSERT_EQ(connect_sim(), 0) << S(KV_DL(kvnfsc_last_error)());
  mount_media();
  EXPECT_EQ(read_left_open("file.txt"), "0123456789");
}

TEST_P(ApiV4, TheSetterTakesThreeFourAndAuto) {
  for (int v : {3, 4, 0})
    EXPECT_EQ(KV_DL(kvnfsc_set_nfs_version)(v), 0) << v;
  for (int v : {1, 2, 5, -1}) {
    EXPECT_EQ(KV_DL(kvnfsc_set_nfs_version)(v), KVNFSC_EINVAL) << v;
    EXPECT_EQ(S(KV_DL(kvnfsc_last_error)()), "the NFS version must be 3, 4 or 0 (auto)");
  }
  // Auto against this server: no MOUNT v3 registered, so v4, and the host is told.
  ASSERT_EQ(KV_DL(kvnfsc_set_nfs_version)(0), 0);
  ASSERT_EQ(connect_sim(), 0) << S(KV_DL(kvnfsc_last_error)());
  EXPECT_EQ(S(KV_DL(kvnfsc_last_error)()),
            "MOUNT v3 is not registered: connected with NFS v4.0 on port 2049 instead of v3");
  mount_media();
  EXPECT_EQ(KV_DL(kvnfsc_list)("Movies"), 4);
  // Version 3 against it fails as before.
  ASSERT_EQ(KV_DL(kvnfsc_set_nfs_version)(3), 0);
  EXPECT_EQ(connect_sim(), KVNFSC_ENOPROG);
  EXPECT_EQ(S(KV_DL(kvnfsc_last_error)()), "MOUNT v3 is not registered with the portmapper");
}

TEST_P(ApiV4, TheSettingsKeyTakesEveryVersion) {
  struct row {
    const char *doc;
    int code;
    int v4_compounds; // COMPOUNDs the connect sent
  } rows[] = {
      {R"({"HostName":"sim","NFSVersion":"v4","Path":"/media"})", 0, 1},
      {R"({"HostName":"sim","NFSVersion":"4","Path":"/media"})", 0, 1},
      {R"({"HostName":"sim","NFSVersion":4,"Path":"/media"})", 0, 1},
      {R"({"HostName":"sim","NFSVersion":"auto","Path":"/media"})", 0, 1},
      {R"({"HostName":"sim","NFSVersion":"0","Path":"/media"})", 0, 1},
      {R"({"HostName":"sim","Path":"/media"})", KVNFSC_ENOPROG, 0},
      {R"({"HostName":"sim","NFSVersion":"v2","Path":"/media"})", KVNFSC_ENOTSUP, 0},
  };
  for (const row &r : rows) {
    KV_DL(kvnfsc_fake_set_fault)("reset_counts", 0);
    EXPECT_EQ(KV_DL(kvnfsc_connect_json)(r.doc), r.code)
        << r.doc << ": " << S(KV_DL(kvnfsc_last_error)());
    if (r.code != 0) continue;
    // Connect, then the mount's LOOKUPs in one COMPOUND.
    EXPECT_EQ(v4_calls(1), r.v4_compounds + 1) << r.doc;
    EXPECT_EQ(KV_DL(kvnfsc_list)("Movies"), 4) << r.doc;
  }
}

// The log, the statistics view and the hidden modes as over v3: one debug line per
// COMPOUND with the status it brought, a failure as an error line naming the function,
// the view's RPCs those counted and its bytes those read.
TEST_P(ApiV4, TheLogTheStatisticsAndTheHiddenModesAsOverV3) {
  mount_media();
  const int64_t rpcs0 = KV_DL(kvnfsc_rpc_count)();
  capture c;
  ASSERT_EQ(KV_DL(kvnfsc_set_log)(capture::cb, &c, 3), 0);
  ASSERT_EQ(KV_DL(kvnfsc_list)("Movies"), 4);
  const int h = KV_DL(kvnfsc_open)("Movies/big.bin");
  ASSERT_GT(h, 0) << S(KV_DL(kvnfsc_last_error)());
  EXPECT_EQ(read_all(h).size(), 300000u);
  KV_DL(kvnfsc_close)(h);
  EXPECT_EQ(KV_DL(kvnfsc_open)("Movies/nothere.mkv"), KVNFSC_ENOENT);
  KV_DL(kvnfsc_set_log)(nullptr, nullptr, 0);
  const int64_t rpcs = KV_DL(kvnfsc_rpc_count)() - rpcs0;
  EXPECT_GT(rpcs, 2);
  EXPECT_EQ(c.count(3, "call NFSPROC4_COMPOUND "), rpcs) << c.dump();
  EXPECT_EQ(c.count(3, " NFS4ERR_NOENT"), 1) << c.dump();
  EXPECT_EQ(c.count(3, " NFS4_OK"), rpcs - 1) << c.dump();
  EXPECT_EQ(c.count(0, "kvnfsc_open failed: KVNFSC_ENOENT"), 1) << c.dump();
  EXPECT_EQ(c.foreign_threads, 0);
  const std::string st = S(KV_DL(kvnfsc_stats_json)());
  EXPECT_NE(st.find("\"rpcs\":" + std::to_string(KV_DL(kvnfsc_rpc_count)()) + ","),
            std::string::npos)
      << st;
  EXPECT_NE(st.find("\"bytes_read\":300000,"), std::string::npos) << st;

  const struct { int mode, items, hidden; } modes[] = {{0, 5, 0}, {1, 4, 1}, {2, 3, 2}};
  for (const auto &m : modes) {
    ASSERT_EQ(KV_DL(kvnfsc_set_hidden_mode)(m.mode), 0);
    EXPECT_EQ(KV_DL(kvnfsc_list)("Movies"), m.items) << "mode " << m.mode;
    EXPECT_EQ(KV_DL(kvnfsc_list_hidden_count)(), m.hidden) << "mode " << m.mode;
  }
}

INSTANTIATE_TEST_SUITE_P(Sim, ApiV4, ::testing::Values(via::direct, via::bridge), via_name);

// Names in "auto" over v4, where a server may send other bytes than UTF-8: each listed
// name is spelt as over v3 and opens as itself.
TEST_P(ApiV4Names, AutoSpellsEveryNameAsOverV3AndEachOpensAsItself) {
  ASSERT_EQ(KV_DL(kvnfsc_mount)("/share"), 0) << S(KV_DL(kvnfsc_last_error)());
  const int n = KV_DL(kvnfsc_list)("mixed");
  ASSERT_EQ(n, 8) << S(KV_DL(kvnfsc_last_error)());
  std::map<std::string, std::string> seen;
  for (int i = 0; i < n; i++) {
    const std::string item = S(KV_DL(kvnfsc_item_json)(i));
    const size_t at = item.find("\"name\":\"");
    ASSERT_NE(at, std::string::npos) << item;
    const std::string name = item.substr(at + 8, item.find('"', at + 8) - at - 8);
    const int h = KV_DL(kvnfsc_open)(("mixed/" + name).c_str());
    seen[name] = h > 0 ? read_all(h) : "<open failed: " + S(KV_DL(kvnfsc_last_error)()) + ">";
    if (h > 0) KV_DL(kvnfsc_close)(h);
  }
  EXPECT_EQ(seen, kvtrees::mixed_api_auto_reading());
}

INSTANTIATE_TEST_SUITE_P(Sim, ApiV4Names, ::testing::Values(via::direct, via::bridge), via_name);

// A session handle freed with files still open closes them. It reaches the process-wide
// simulated server through its I/O table, whose counters outlive the session.
TEST(ApiV4Session, FreeingTheSessionClosesItsOpens) {
  KV_REQUIRE_DL();
  reset_library();
  ASSERT_EQ(KV_DL(kvnfsc_use_fake)(kTree), 0);
  ASSERT_EQ(KV_DL(kvnfsc_fake_set_fault)("v4", 1), 0);
  ASSERT_EQ(KV_DL(kvnfsc_fake_set_fault)("v3_off", 1), 0);
  ASSERT_EQ(KV_DL(kvnfsc_fake_set_fault)("v4_anon_refused", 1), 0);
  kvnfsc_session *ss = KV_DL(kvnfsc_session_new)();
  ASSERT_NE(ss, nullptr);
  ASSERT_EQ(KV_DL(kvnfsc_session_use_io)(ss, KV_DL(kvnfsc_io_fake)()), 0);
  ASSERT_EQ(KV_DL(kvnfsc_session_set_nfs_version)(ss, 4), 0);
  ASSERT_EQ(KV_DL(kvnfsc_session_connect)(ss, "sim", 1000, 1000, 2000, 0), 0)
      << S(KV_DL(kvnfsc_session_last_error)(ss));
  ASSERT_EQ(KV_DL(kvnfsc_session_mount)(ss, "/media"), 0);
  for (const char *path : {"Movies/a.mkv", "file.txt"}) {
    const int h = KV_DL(kvnfsc_session_open)(ss, path);
    ASSERT_GT(h, 0) << path;
    char buf[16];
    EXPECT_GT(KV_DL(kvnfsc_session_read_at)(ss, h, 0, buf, sizeof buf), 0)
        << S(KV_DL(kvnfsc_session_last_error)(ss));
  }
  EXPECT_EQ(v4_calls(18), 2);
  EXPECT_EQ(v4_calls(4), 0);
  KV_DL(kvnfsc_session_free)(ss);
  EXPECT_EQ(v4_calls(4), 2);
  reset_library();
}

TEST(ApiOp4, ChangingOperationsAreMarkedAndTheSelfCheckPasses) {
  KV_REQUIRE_DL();
  const struct {
    int op, want;
  } rows[] = {{38, 1}, {6, 1},  {28, 1}, {29, 1}, {11, 1},    {34, 1}, {5, 1},  {12, 1},
              {13, 1}, {14, 1}, {7, 1},  {18, 1}, {21, 1},    {39, 1}, {19, 1}, {25, 0},
              {26, 0}, {9, 0},  {15, 0}, {22, 0}, {24, 0},    {35, 0}, {36, 0}, {4, 0},
              {8, 0},  {30, 0}, {2, 0},  {40, 0}, {10044, 0}, {-1, 0}};
  for (const auto &r : rows)
    EXPECT_EQ(KV_DL(kvnfsc_op4_is_write)(r.op), r.want) << r.op;
  EXPECT_EQ(KV_DL(kvnfsc_xdr_selftest)(), 0);
}

} // namespace
