// The directory cache through the exported API: the DirCache settings key, a folder
// listed again for one GETATTR with the pages and READDIRPLUS use it was made with, the
// hidden mode applied to the kept listing, kvnfsc_stat_json within and after the
// attribute window, and the cache emptied by a charset change, a mount and a disconnect.
#include <chrono>
#include <string>
#include <thread>

#include "api/api_support.h"

using namespace apitest;

namespace {

constexpr int kNfs = 100003;
constexpr int kGetattr = 1, kLookup = 3, kReaddirplus = 17;

int64_t calls(int proc) {
  return KV_DL(kvnfsc_fake_calls)(kNfs, proc);
}

class ApiDircache : public sim_test {
protected:
  void SetUp() override {
    sim_test::SetUp();
    mount_media();
    ASSERT_EQ(KV_DL(kvnfsc_set_dircache)(1000), 0);
    KV_DL(kvnfsc_fake_set_fault)("reset_counts", 0);
  }
  void reset() { KV_DL(kvnfsc_fake_set_fault)("reset_counts", 0); }
};

TEST_P(ApiDircache, AFolderListedAgainCostsOneGetattrAndReportsItsListing) {
  ASSERT_EQ(KV_DL(kvnfsc_list)("gen"), 120);
  const std::string first = S(KV_DL(kvnfsc_list_json)());
  EXPECT_EQ(KV_DL(kvnfsc_list_pages)(), 3);
  reset();
  KV_DL(kvnfsc_set_cache)(1);
  ASSERT_EQ(KV_DL(kvnfsc_list)("gen"), 120);
  EXPECT_EQ(S(KV_DL(kvnfsc_list_json)()), first);
  EXPECT_EQ(calls(kReaddirplus), 0);
  EXPECT_EQ(calls(kGetattr), 1);
  EXPECT_EQ(calls(kLookup), 1);
  EXPECT_EQ(KV_DL(kvnfsc_list_pages)(), 3);
  EXPECT_EQ(KV_DL(kvnfsc_list_used_plus)(), 1);
  reset();
  ASSERT_EQ(KV_DL(kvnfsc_list)("gen"), 120);
  EXPECT_EQ(calls(kGetattr) + calls(kLookup) + calls(kReaddirplus), 1);
  const std::string stats = S(KV_DL(kvnfsc_stats_json)());
  EXPECT_NE(stats.find("\"dircache_entries\":120"), std::string::npos) << stats;
}

TEST_P(ApiDircache, TheHiddenModeAppliesWhenTheKeptListingIsHandedOut) {
  ASSERT_EQ(KV_DL(kvnfsc_set_hidden_mode)(1), 0);
  ASSERT_EQ(KV_DL(kvnfsc_list)("Movies"), 4); // .sub hidden
  EXPECT_EQ(KV_DL(kvnfsc_list_hidden_count)(), 1);
  reset();
  ASSERT_EQ(KV_DL(kvnfsc_set_hidden_mode)(2), 0);
  EXPECT_EQ(KV_DL(kvnfsc_list)("Movies"), 3); // .hidden.mkv too
  EXPECT_EQ(KV_DL(kvnfsc_list_hidden_count)(), 2);
  ASSERT_EQ(KV_DL(kvnfsc_set_hidden_mode)(0), 0);
  EXPECT_EQ(KV_DL(kvnfsc_list)("Movies"), 5);
  EXPECT_EQ(calls(kReaddirplus), 0);
}

// A name of a folder listed moments ago takes its listed attributes without a call; once
// the window has passed it is looked up as without the cache.
TEST_P(ApiDircache, StatUsesListedAttributesForThreeSeconds) {
  ASSERT_EQ(KV_DL(kvnfsc_list)("Movies"), 4);
  reset();
  const std::string listed = S(KV_DL(kvnfsc_stat_json)("Movies/b.mkv"));
  EXPECT_NE(listed.find("\"size\":600"), std::string::npos) << listed;
  EXPECT_EQ(calls(kLookup) + calls(kGetattr), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(3100));
  EXPECT_EQ(S(KV_DL(kvnfsc_stat_json)("Movies/b.mkv")), listed);
  EXPECT_EQ(calls(kLookup), 2);
  // A failed stat through the cache's path records its failure as before.
  EXPECT_EQ(S(KV_DL(kvnfsc_stat_json)("Movies/none.mkv")), "");
  EXPECT_EQ(KV_DL(kvnfsc_last_code)(), KVNFSC_ENOENT);
}

TEST_P(ApiDircache, CharsetMountAndDisconnectEmptyIt) {
  struct empties_case {
    const char *what;
    void (*act)();
  };
  const empties_case cases[] = {
      {"charset", [] { ASSERT_EQ(KV_DL(kvnfsc_set_charset)("utf-8"), 0); }},
      {"mount", [] { ASSERT_EQ(KV_DL(kvnfsc_mount)("/media"), 0); }},
      {"disconnect",
       [] {
         KV_DL(kvnfsc_disconnect)();
         ASSERT_EQ(connect_sim(), 0);
         ASSERT_EQ(KV_DL(kvnfsc_mount)("/media"), 0);
       }},
      {"off", [] { ASSERT_EQ(KV_DL(kvnfsc_set_dircache)(0), 0); }},
  };
  for (const empties_case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(KV_DL(kvnfsc_set_dircache)(1000), 0);
    ASSERT_EQ(KV_DL(kvnfsc_list)("gen"), 120);
    c.act();
    ASSERT_EQ(KV_DL(kvnfsc_set_dircache)(1000), 0);
    reset();
    ASSERT_EQ(KV_DL(kvnfsc_list)("gen"), 120);
    EXPECT_EQ(calls(kReaddirplus), 3);
  }
}

// The listing handed out from the cache stays the host's while the cache lets the
// folder go (turned off, the folder changed and listed again elsewhere).
TEST_P(ApiDircache, AListingServedFromTheCacheOutlivesItsFolderThere) {
  ASSERT_EQ(KV_DL(kvnfsc_list)("zh"), 1);
  const std::string fresh = S(KV_DL(kvnfsc_item_json)(0));
  const int invalid = KV_DL(kvnfsc_list_invalid_count)("utf-8");
  ASSERT_EQ(KV_DL(kvnfsc_list)("zh"), 1);
  EXPECT_EQ(calls(kReaddirplus), 1);
  ASSERT_EQ(KV_DL(kvnfsc_set_dircache)(0), 0); // every kept folder goes
  EXPECT_EQ(S(KV_DL(kvnfsc_item_json)(0)), fresh);
  EXPECT_EQ(KV_DL(kvnfsc_list_invalid_count)("utf-8"), invalid);
  EXPECT_EQ(invalid, 1);
  EXPECT_EQ(S(KV_DL(kvnfsc_item_json)(1)), "");
}

INSTANTIATE_TEST_SUITE_P(Sim, ApiDircache, ::testing::Values(via::direct, via::bridge), via_name);

TEST(ApiDircacheSettings, DirCacheKeyTakesZeroOrItsRange) {
  KV_REQUIRE_DL();
  reset_library();
  ASSERT_EQ(KV_DL(kvnfsc_use_fake)(kMediaTree), 0);
  struct key_case {
    const char *value;
    int code;
  };
  for (const key_case &c : {key_case{"0", 0}, key_case{"1000", 0}, key_case{"\"10000000\"", 0},
                            key_case{"999", KVNFSC_EINVAL}, key_case{"10000001", KVNFSC_EINVAL},
                            key_case{"-5", KVNFSC_EINVAL}, key_case{"true", KVNFSC_EINVAL}}) {
    const std::string doc =
        std::string(R"({"HostName":"srv","Path":"/media","DirCache":)") + c.value + "}";
    EXPECT_EQ(KV_DL(kvnfsc_connect_json)(doc.c_str()), c.code) << doc;
    if (c.code)
      EXPECT_STREQ(KV_DL(kvnfsc_last_error)(), "settings: DirCache must be 0 or 1000..10000000");
  }
  // The last accepted document left the cache on: the second listing is the GETATTR's.
  ASSERT_EQ(KV_DL(kvnfsc_connect_json)(R"({"HostName":"srv","Path":"/media","DirCache":5000})"), 0);
  ASSERT_EQ(KV_DL(kvnfsc_list)("gen"), 120);
  KV_DL(kvnfsc_fake_set_fault)("reset_counts", 0);
  ASSERT_EQ(KV_DL(kvnfsc_list)("gen"), 120);
  EXPECT_EQ(calls(kReaddirplus), 0);
  reset_library();
}

} // namespace
