// The host's log callback against the simulated server: the lines of each level and none
// above the level set, names kept to debug lines, faults as warnings, failures as errors,
// the setting's own rules (an invalid level changes nothing, NULL turns it off), and the
// callback running on the calling thread with no lock of the library held.
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/api_support.h"

using namespace apitest;

namespace {

// Every name of kTree the session below touches, and the export path.
const char *const kNames[] = {"/media", "media",    "Movies",  "a.mkv", "big.bin",
                              "b.mkv",  "file.txt", "nothere", "hidden"};

class ApiLog : public ::testing::TestWithParam<via> {
protected:
  void SetUp() override {
    KV_REQUIRE_DL();
    reset_library();
    ASSERT_EQ(select_sim(GetParam()), 0) << S(KV_DL(kvnfsc_last_error)());
  }
  void TearDown() override {
    KV_DL(kvnfsc_set_log)(nullptr, nullptr, 0);
    KV_DL(kvnfsc_fake_set_fault)("drop", 0);
    for (const char *f : {"stale", "jukebox", "huge_len"})
      KV_DL(kvnfsc_fake_set_fault)(f, 0);
    reset_library();
  }
  // Connect, mount, list, open and read, then two calls that fail: a missing file and a
  // path through a regular file (whose message quotes the file's name).
  void session() {
    ASSERT_EQ(connect_sim(), 0) << S(KV_DL(kvnfsc_last_error)());
    ASSERT_EQ(KV_DL(kvnfsc_mount)("/media"), 0) << S(KV_DL(kvnfsc_last_error)());
    ASSERT_GT(KV_DL(kvnfsc_list)("Movies"), 0);
    const int h = KV_DL(kvnfsc_open)("Movies/big.bin");
    ASSERT_GT(h, 0);
    char buf[4096];
    ASSERT_EQ(KV_DL(kvnfsc_read_at)(h, 0, buf, sizeof buf), 4096);
    KV_DL(kvnfsc_close)(h);
    EXPECT_EQ(KV_DL(kvnfsc_open)("Movies/nothere.mkv"), KVNFSC_ENOENT);
    EXPECT_EQ(KV_DL(kvnfsc_open)("file.txt/x"), KVNFSC_ENOTDIR);
  }
};

TEST_P(ApiLog, EachLevelSeesItsLinesAndNoneAbove) {
  for (int level = 0; level <= 3; level++) {
    SCOPED_TRACE("level " + std::to_string(level));
    KV_DL(kvnfsc_disconnect)(); // the unmount of the previous round is not this one's
    capture c;
    ASSERT_EQ(KV_DL(kvnfsc_set_log)(capture::cb, &c, level), 0);
    session();
    KV_DL(kvnfsc_set_log)(nullptr, nullptr, 0);
    EXPECT_EQ(c.foreign_threads, 0);
    for (const line &l : c.lines) {
      EXPECT_GE(l.level, 0) << l.text;
      EXPECT_LE(l.level, level) << l.text;
      if (l.level < 3)
        for (const char *name : kNames)
          EXPECT_EQ(l.text.find(name), std::string::npos) << "a name below debug: " << l.text;
    }
    // Errors: each failing call once, where it returns, with its function and code.
    EXPECT_EQ(c.count(0, "kvnfsc_open failed: KVNFSC_ENOENT"), 1) << c.dump();
    EXPECT_EQ(c.count(0, "kvnfsc_open failed: KVNFSC_ENOTDIR"), 1) << c.dump();
    EXPECT_EQ(c.count(0), 2) << c.dump();
    // Info: the connect with its ports and the mount, never a call of its own.
    EXPECT_EQ(c.count(2, "connected to sim: MOUNT port 20048"), level >= 2 ? 1 : 0) << c.dump();
    EXPECT_EQ(c.count(2, "NFS port 2049"), level >= 2 ? 1 : 0) << c.dump();
    EXPECT_EQ(c.count(2, "mounted an export"), level >= 2 ? 1 : 0) << c.dump();
    if (level < 3) {
      EXPECT_FALSE(c.any("call ")) << c.dump();
      continue;
    }
    // Debug: one line per RPC, with procedure, XID, bytes, microseconds and result, and
    // the names the lines above leave out.
    EXPECT_EQ(c.count(3, "call PMAPPROC_GETPORT"), 2) << c.dump();
    EXPECT_EQ(c.count(3, "call MOUNTPROC3_MNT") + c.count(3, "call MOUNTPROC3_EXPORT"), 1)
        << c.dump();
    EXPECT_GE(c.count(3, "call NFSPROC3_LOOKUP"), 2) << c.dump();
    EXPECT_EQ(c.count(3, "call NFSPROC3_READ xid="), 1) << c.dump();
    int calls = 0;
    for (const line &l : c.lines)
      calls += l.text.rfind("call ", 0) == 0;
    EXPECT_EQ(calls, static_cast<int>(KV_DL(kvnfsc_rpc_count)())) << "one line per call\n"
                                                                  << c.dump();
    EXPECT_EQ(c.count(3, "NFS3ERR_NOENT"), 1) << c.dump();
    EXPECT_EQ(c.count(3, "mounted /media"), 1) << c.dump();
    EXPECT_EQ(c.count(3, "'file.txt' is not a directory"), 1) << c.dump();
    for (const line &l : c.lines)
      if (l.text.rfind("call ", 0) == 0) {
        EXPECT_NE(l.text.find(" xid="), std::string::npos) << l.text;
        EXPECT_NE(l.text.find(" sent="), std::string::npos) << l.text;
        EXPECT_NE(l.text.find(" got="), std::string::npos) << l.text;
        EXPECT_NE(l.text.find(" us="), std::string::npos) << l.text;
      }
  }
}

// The message of a failure that quotes a name is shown with the name masked below debug.
TEST_P(ApiLog, AnErrorLineMasksTheNameItsMessageQuotes) {
  capture c;
  ASSERT_EQ(KV_DL(kvnfsc_set_log)(capture::cb, &c, 0), 0);
  session();
  EXPECT_STREQ(KV_DL(kvnfsc_last_error)(), "'file.txt' is not a directory");
  EXPECT_EQ(c.count(0, "KVNFSC_ENOTDIR (not a directory): '\xE2\x80\xA6' is not a directory"), 1)
      << c.dump();
}

TEST_P(ApiLog, FaultsAreWarnings) {
  ASSERT_EQ(connect_sim(), 0);
  ASSERT_EQ(KV_DL(kvnfsc_mount)("/media"), 0);
  const int h = KV_DL(kvnfsc_open)("Movies/big.bin");
  ASSERT_GT(h, 0);
  capture c;
  ASSERT_EQ(KV_DL(kvnfsc_set_log)(capture::cb, &c, 1), 0);
  char buf[4096];
  // Dropped calls on an established session: each lost attempt and the reconnect.
  KV_DL(kvnfsc_fake_set_fault)("drop", 2);
  EXPECT_EQ(KV_DL(kvnfsc_read_at)(h, 1000, buf, sizeof buf), 4096) << S(KV_DL(kvnfsc_last_error)());
  KV_DL(kvnfsc_fake_set_fault)("drop", 0);
  EXPECT_GE(c.count(1, "connection to sim port 2049 lost"), 1) << c.dump();
  EXPECT_EQ(c.count(1, "reconnected to sim port 2049 after"), 1) << c.dump();
  // A stale handle: the file is looked up again and the read goes on.
  KV_DL(kvnfsc_fake_set_fault)("stale", 1);
  EXPECT_EQ(KV_DL(kvnfsc_read_at)(h, 0, buf, sizeof buf), 4096) << S(KV_DL(kvnfsc_last_error)());
  KV_DL(kvnfsc_fake_set_fault)("stale", 0);
  EXPECT_GE(c.count(1, "stale"), 1) << c.dump();
  // A busy server: each back-off.
  KV_DL(kvnfsc_fake_set_fault)("jukebox", 2);
  EXPECT_EQ(KV_DL(kvnfsc_read_at)(h, 0, buf, sizeof buf), 4096) << S(KV_DL(kvnfsc_last_error)());
  KV_DL(kvnfsc_fake_set_fault)("jukebox", 0);
  EXPECT_EQ(c.count(1, "server busy (NFS3ERR_JUKEBOX)"), 2) << c.dump();
  EXPECT_EQ(c.count(0), 0) << "nothing failed so far\n" << c.dump();
  // A reply over its limit is refused (a warning), and the call fails (an error).
  KV_DL(kvnfsc_fake_set_fault)("huge_len", 1);
  EXPECT_EQ(KV_DL(kvnfsc_exports)(), KVNFSC_ELIMIT);
  KV_DL(kvnfsc_fake_set_fault)("huge_len", 0);
  EXPECT_EQ(c.count(1, "reply refused"), 1) << c.dump();
  EXPECT_EQ(c.count(0, "kvnfsc_exports failed: KVNFSC_ELIMIT"), 1) << c.dump();
  EXPECT_EQ(c.count(0), 1) << c.dump();
  EXPECT_EQ(c.count(2) + c.count(3), 0) << c.dump();
  KV_DL(kvnfsc_close)(h);
}

TEST_P(ApiLog, AnInvalidLevelChangesNothingAndNullTurnsItOff) {
  capture c, other;
  ASSERT_EQ(KV_DL(kvnfsc_set_log)(capture::cb, &c, 2), 0);
  for (int bad : {-1, 4, 100}) {
    EXPECT_EQ(KV_DL(kvnfsc_set_log)(capture::cb, &other, bad), KVNFSC_EINVAL);
    EXPECT_EQ(KV_DL(kvnfsc_last_code)(), KVNFSC_EINVAL);
  }
  EXPECT_EQ(KV_DL(kvnfsc_set_log)(nullptr, nullptr, 7), KVNFSC_EINVAL) << "NULL with a bad level";
  ASSERT_EQ(connect_sim(), 0);
  EXPECT_EQ(c.count(2, "connected to sim"), 1) << "the first sink at level 2 still logs\n"
                                               << c.dump();
  EXPECT_EQ(c.count(3), 0);
  // The three refusals were failures of kvnfsc_set_log, logged to the sink in place.
  EXPECT_EQ(c.count(0, "kvnfsc_set_log failed: KVNFSC_EINVAL"), 4) << c.dump();
  EXPECT_TRUE(other.lines.empty());

  ASSERT_EQ(KV_DL(kvnfsc_set_log)(nullptr, &c, 3), 0);
  const size_t before = c.lines.size();
  ASSERT_EQ(connect_sim(), 0);
  EXPECT_EQ(KV_DL(kvnfsc_open)("nothere"), KVNFSC_ENOTCONN);
  EXPECT_EQ(c.lines.size(), before) << "off: nothing more";
}

// The callback is entered with no lock of the library held: while it waits inside the
// first line, another thread can change the setting.
TEST_P(ApiLog, NoLockIsHeldWhileTheCallbackRuns) {
  struct gate {
    std::atomic<bool> inside{false}, changed{false};
    int lines = 0;
  } g;
  auto cb = [](int, const char *, void *arg) {
    auto *gg = static_cast<gate *>(arg);
    if (gg->lines++ > 0) return;
    gg->inside = true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!gg->changed && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  ASSERT_EQ(KV_DL(kvnfsc_set_log)(cb, &g, 3), 0);
  std::thread other([&] {
    while (!g.inside)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    capture none;
    if (KV_DL(kvnfsc_set_log)(capture::cb, &none, 3) == 0) {
      KV_DL(kvnfsc_set_log)(nullptr, nullptr, 0);
      g.changed = true;
    }
  });
  ASSERT_EQ(connect_sim(), 0);
  other.join();
  EXPECT_TRUE(g.changed) << "the setter waited for the callback to return";
}

INSTANTIATE_TEST_SUITE_P(Sim, ApiLog, ::testing::Values(via::direct, via::bridge), via_name);

} // namespace
