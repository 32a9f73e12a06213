// What connect, disconnect, mount and transport selection keep and what they clear:
// the handed-out string, the page count and READDIRPLUS flag of the last listing, the
// stored listing, export list and open files.
#include <string>

#include "api/api_support.h"

using namespace apitest;

namespace {

class ApiStateKept : public sim_test {
protected:
  // A listing of 120 generated entries, 7 a page, then one handed-out string.
  void list_in_pages() {
    mount_media();
    ASSERT_EQ(KV_DL(kvnfsc_fake_set_fault)("page", 7), 0);
    ASSERT_EQ(KV_DL(kvnfsc_list)("gen"), 120) << KV_DL(kvnfsc_last_error)();
    ASSERT_EQ(KV_DL(kvnfsc_fake_set_fault)("page", 50), 0); // the default
    ASSERT_EQ(KV_DL(kvnfsc_list_pages)(), 18);
    ASSERT_EQ(KV_DL(kvnfsc_exports)(), 3);
    ASSERT_GT(KV_DL(kvnfsc_open)("file.txt"), 0);
  }
  void expect_store_cleared(const char *what) {
    EXPECT_STREQ(KV_DL(kvnfsc_item_json)(0), "") << what;
    EXPECT_STREQ(KV_DL(kvnfsc_export_json)(0), "") << what;
    EXPECT_EQ(KV_DL(kvnfsc_size)(1), KVNFSC_EINVAL) << what;
    EXPECT_EQ(KV_DL(kvnfsc_list_hidden_count)(), 0) << what;
    // Pages and the READDIRPLUS flag belong to the last successful listing and stay.
    EXPECT_EQ(KV_DL(kvnfsc_list_pages)(), 18) << what;
    EXPECT_EQ(KV_DL(kvnfsc_list_used_plus)(), 1) << what;
    EXPECT_STREQ(KV_DL(kvnfsc_list_json)(),
                 R"({"path":"","items":[],"hidden":0,"pages":18,"readdirplus":true})")
        << what;
  }
};

TEST_P(ApiStateKept, DisconnectKeepsTheHandedOutStringAndTheListingCounters) {
  list_in_pages();
  const char *s = KV_DL(kvnfsc_item_json)(0);
  const std::string copy = s;
  ASSERT_FALSE(copy.empty());
  KV_DL(kvnfsc_disconnect)();
  // The string handed out before the disconnect is still the library's and intact.
  EXPECT_EQ(std::string(s), copy);
  expect_store_cleared("disconnect");
}

TEST_P(ApiStateKept, ConnectAndSelectionClearTheStoreButNotTheCounters) {
  list_in_pages();
  ASSERT_EQ(connect_sim(), 0);
  expect_store_cleared("connect");

  ASSERT_EQ(KV_DL(kvnfsc_mount)("/media"), 0);
  ASSERT_EQ(KV_DL(kvnfsc_list)("Movies"), 4);
  ASSERT_EQ(KV_DL(kvnfsc_exports)(), 3);
  ASSERT_GT(KV_DL(kvnfsc_open)("file.txt"), 0);
  // A rejected selection disconnects all the same.
  EXPECT_EQ(KV_DL(kvnfsc_use_io)(nullptr), KVNFSC_EINVAL);
  EXPECT_STREQ(KV_DL(kvnfsc_item_json)(0), "");
  EXPECT_STREQ(KV_DL(kvnfsc_export_json)(0), "");
  EXPECT_EQ(KV_DL(kvnfsc_size)(1), KVNFSC_EINVAL);
  EXPECT_EQ(KV_DL(kvnfsc_list_pages)(), 1);
}

TEST_P(ApiStateKept, MountClearsListingAndFilesButKeepsExports) {
  list_in_pages();
  ASSERT_EQ(KV_DL(kvnfsc_mount)("/other"), 0);
  EXPECT_STREQ(KV_DL(kvnfsc_item_json)(0), "");
  EXPECT_EQ(KV_DL(kvnfsc_size)(1), KVNFSC_EINVAL);
  EXPECT_STREQ(KV_DL(kvnfsc_export_json)(0), R"({"path":"/media","groups":["10.0.0.0/8","*"]})");
  EXPECT_EQ(KV_DL(kvnfsc_list_pages)(), 18);
  // A failed mount clears them too.
  ASSERT_EQ(KV_DL(kvnfsc_list)(""), 1);
  ASSERT_GT(KV_DL(kvnfsc_open)("o.txt"), 0);
  EXPECT_EQ(KV_DL(kvnfsc_mount)("/nope"), KVNFSC_ENOENT);
  EXPECT_STREQ(KV_DL(kvnfsc_item_json)(0), "");
  EXPECT_EQ(KV_DL(kvnfsc_size)(1), KVNFSC_EINVAL);
  EXPECT_NE(S(KV_DL(kvnfsc_export_json)(1)), "");
}

TEST_P(ApiStateKept, FailedStringCallsLeaveThePreviousStringAlone) {
  mount_media();
  const char *prev = KV_DL(kvnfsc_proc_table_json)();
  const std::string copy = prev;
  struct {
    const char *what;
    const char *(*call)();
  } fails[] = {
      {"decode NULL", [] { return KV_DL(kvnfsc_decode_filename)(nullptr, 1, nullptr); }},
      {"decode charset", [] { return KV_DL(kvnfsc_decode_filename)("a", 1, "klingon"); }},
      {"readlink", [] { return KV_DL(kvnfsc_readlink)("file.txt"); }},
      {"stat", [] { return KV_DL(kvnfsc_stat_json)("missing"); }},
      {"item", [] { return KV_DL(kvnfsc_item_json)(0); }},
      {"export", [] { return KV_DL(kvnfsc_export_json)(-1); }},
  };
  for (auto &f : fails) {
    EXPECT_STREQ(f.call(), "") << f.what;
    EXPECT_EQ(std::string(prev), copy) << f.what;
  }
  KV_DL(kvnfsc_disconnect)();
  EXPECT_STREQ(KV_DL(kvnfsc_fsinfo_json)(), "");
  EXPECT_EQ(std::string(prev), copy);
}

// The host's record is written where a call returns: a read that succeeds after a busy
// server's NFS3ERR_JUKEBOX on the way leaves the failure of the call before it in place.
TEST_P(ApiStateKept, ACallThatRecoversLeavesThePreviousFailure) {
  mount_media();
  const int h = KV_DL(kvnfsc_open)("file.txt");
  ASSERT_GT(h, 0) << KV_DL(kvnfsc_last_error)();
  ASSERT_EQ(KV_DL(kvnfsc_set_rsize)(1), KVNFSC_EINVAL);
  const std::string before = KV_DL(kvnfsc_last_error)();
  ASSERT_EQ(before, "rsize must be 0 or 512..1048576");
  ASSERT_EQ(KV_DL(kvnfsc_fake_set_fault)("jukebox", 1), 0);
  char buf[16] = {};
  ASSERT_EQ(KV_DL(kvnfsc_read_at)(h, 0, buf, 10), 10) << KV_DL(kvnfsc_last_error)();
  EXPECT_EQ(std::string(buf, 10), "0123456789");
  EXPECT_EQ(KV_DL(kvnfsc_fake_calls)(100003, 6), 2) << "the busy READ was asked again";
  EXPECT_EQ(KV_DL(kvnfsc_last_code)(), KVNFSC_EINVAL);
  EXPECT_EQ(std::string(KV_DL(kvnfsc_last_error)()), before);
  // A call that fails records its own failure.
  EXPECT_EQ(KV_DL(kvnfsc_read_at)(h + 1, 0, nullptr, 0), KVNFSC_EINVAL);
  EXPECT_STREQ(KV_DL(kvnfsc_last_error)(), "bad handle");
}

INSTANTIATE_TEST_SUITE_P(Sim, ApiStateKept, ::testing::Values(via::direct, via::bridge), via_name);

} // namespace
