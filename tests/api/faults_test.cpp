// Riding out faults through the exported functions, straight to the simulated server and
// through the HTTP bridge: reconnect on and off (setter and settings key), the counters
// of kvnfsc_stats_json, and the host's cancel flag ending a back-off.
#include <chrono>
#include <string>
#include <thread>

#include <yyjson.h>

#include "api/api_support.h"

using namespace apitest;

namespace {

// The steady clock keeps the timing bounds below free of wall-clock changes; the result is cut
// down to whole milliseconds.
int64_t ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
      .count();
}

// One member of the stats object (an integer, or a string as text).
struct stats {
  // Parsed once in the constructor and freed in the destructor, so each object is a snapshot:
  // build a new one after the calls to be measured.
  yyjson_doc *d;
  stats() {
    const char *s = KV_DL(kvnfsc_stats_json)();
    d = yyjson_read(s, strlen(s), 0);
  }
  ~stats() { yyjson_doc_free(d); }
  yyjson_val *get(const char *k) const { return yyjson_obj_get(yyjson_doc_get_root(d), k); }
  // A missing key also gives 0, because yyjson's getters accept null, so an expected 0 alone does
  // not prove that the key is there.
  int64_t num(const char *k) const { return yyjson_get_sint(get(k)); }
  std::string text(const char *k) const { return S(yyjson_get_str(get(k))); }
};

class ApiFaults : public sim_test {
protected:
  int h = 0;
  void SetUp() override {
    sim_test::SetUp();
    mount_media();
    h = KV_DL(kvnfsc_open)("Movies/big.bin");
    ASSERT_GT(h, 0) << S(KV_DL(kvnfsc_last_error)());
  }
  // The range lies well inside the file, so success is exactly 4096 bytes.
  int read_some() {
    char buf[4096];
    return KV_DL(kvnfsc_read_at)(h, 1000, buf, sizeof buf);
  }
};

TEST_P(ApiFaults, ReconnectRidesOutDroppedCallsAndOffKeepsTheSingleTry) {
  ASSERT_EQ(KV_DL(kvnfsc_set_reconnect)(0), 0);
  KV_DL(kvnfsc_fake_set_fault)("drop", 1);
  EXPECT_EQ(read_some(), KVNFSC_ENET);
  EXPECT_EQ(stats().num("reconnects"), 0);

  ASSERT_EQ(KV_DL(kvnfsc_set_reconnect)(1), 0);
  // Both the first try and one repeat are lost, so the read succeeds only if it goes on past a
  // second failure.
  KV_DL(kvnfsc_fake_set_fault)("drop", 2);
  EXPECT_EQ(read_some(), 4096) << S(KV_DL(kvnfsc_last_error)());
  stats st;
  EXPECT_GE(st.num("reconnects"), 1);
  EXPECT_NE(st.text("last_fault"), "");
  EXPECT_GE(st.num("recovery_ms"), 0) << "-1 would mean no fault recovered";
}

TEST_P(ApiFaults, TheSettingsKeyTurnsReconnectOff) {
  // Each round connects afresh and reopens the file, so the True round does not depend on the
  // session that the False round broke.
  for (const char *on : {"False", "True"}) {
    SCOPED_TRACE(on);
    const std::string doc = std::string(R"({"HostName":"sim","Path":"/media","Reconnect":")") + on +
                            R"(","CommandTimeout":2000})";
    ASSERT_EQ(KV_DL(kvnfsc_connect_json)(doc.c_str()), 0) << S(KV_DL(kvnfsc_last_error)());
    h = KV_DL(kvnfsc_open)("Movies/big.bin");
    ASSERT_GT(h, 0);
    KV_DL(kvnfsc_fake_set_fault)("drop", 1);
    EXPECT_EQ(read_some(), std::string(on) == "True" ? 4096 : KVNFSC_ENET);
    KV_DL(kvnfsc_fake_set_fault)("drop", 0);
  }
}

TEST_P(ApiFaults, StatsCountCallsBytesAndReconnectsInAFixedOrder) {
  KV_DL(kvnfsc_connect)("sim", 1000, 1000, 2000, 0);
  std::string fresh = S(KV_DL(kvnfsc_stats_json)());
  // The whole text is compared, so key order counts too. The calls made by SetUp are gone from the
  // counters after the new connect.
  EXPECT_EQ(fresh, R"({"rpcs":2,"bytes_read":0,"reconnects":0,"last_fault":"","recovery_ms":-1,)"
                   R"("ra_hits":0,"ra_prefetched":0})");
  mount_media();
  h = KV_DL(kvnfsc_open)("Movies/big.bin");
  ASSERT_GT(h, 0);
  // Mounting and opening cost calls as well, so the count is taken after them; the two reads then
  // add one call each and 2 * 4096 = 8192 bytes.
  const int64_t before = stats().num("rpcs");
  EXPECT_EQ(read_some(), 4096);
  EXPECT_EQ(read_some(), 4096);
  stats st;
  EXPECT_EQ(st.num("bytes_read"), 8192);
  EXPECT_EQ(st.num("rpcs"), before + 2);
  EXPECT_EQ(st.num("rpcs"), KV_DL(kvnfsc_rpc_count)());
}

TEST_P(ApiFaults, TheCancelFlagEndsABusyServersBackOff) {
  volatile int flag = 0;
  KV_DL(kvnfsc_set_cancel)(&flag);
  KV_DL(kvnfsc_fake_set_fault)("jukebox", 5); // 50 + 100 + ... + 800 ms of back-off
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    flag = 1;
  });
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(read_some(), KVNFSC_ECANCELLED);
  const int64_t took = ms_since(t0);
  setter.join();
  EXPECT_GE(took, 115);
  // The flag rises at 120 ms, during the second wait (50 to 150 ms). A third wait would last until
  // 350 ms, so staying under 230 shows that it was not sat through.
  EXPECT_LT(took, 230);
  EXPECT_STREQ(KV_DL(kvnfsc_last_error)(), "cancelled");
  EXPECT_STREQ(KV_DL(kvnfsc_strerror)(KVNFSC_ECANCELLED), "cancelled");
  flag = 0;
  KV_DL(kvnfsc_fake_set_fault)("jukebox", 0);
  EXPECT_EQ(read_some(), 4096) << "a cleared flag lets calls go on";
}

INSTANTIATE_TEST_SUITE_P(Sim, ApiFaults, ::testing::Values(via::direct, via::bridge), via_name);

} // namespace
