// Library state, connection, options and errors through the exported functions of the
// loaded library.
#include <string>

#include "api/api_support.h"

using namespace apitest;

namespace {

// Each function is looked up by name in the private copy and called through that pointer, so the
// reads below see only the copy's state. The expected values are what a host finds before its
// first call: code 0, empty texts, no connection and no RPCs counted.
TEST(ApiState, FreshLibraryStartsEmptyAndDisconnectedEverywhere) {
  KV_REQUIRE_DL();
  // A private copy has state as at load time, whatever other tests did before.
  std::unique_ptr<kvdl::instance> fresh = kvdl::fresh_instance();
  // The copy is checked for null before ok() is called, and the message does the same: without an
  // instance there is no error() to ask, so the fixed text stands in.
  ASSERT_TRUE(fresh && fresh->ok()) << (fresh ? fresh->error() : "copy failed");
  // decltype only takes the function's type from its declaration and does not evaluate the
  // operand, so the pointer gets the right signature without the test referring to the symbol
  // itself.
  auto last_code = fresh->fn<decltype(&kvnfsc_last_code)>("kvnfsc_last_code");
  auto last_error = fresh->fn<decltype(&kvnfsc_last_error)>("kvnfsc_last_error");
  auto mounted = fresh->fn<decltype(&kvnfsc_mounted)>("kvnfsc_mounted");
  auto is_connected = fresh->fn<decltype(&kvnfsc_is_connected)>("kvnfsc_is_connected");
  auto list_json = fresh->fn<decltype(&kvnfsc_list_json)>("kvnfsc_list_json");
  auto rpc_count = fresh->fn<decltype(&kvnfsc_rpc_count)>("kvnfsc_rpc_count");
  EXPECT_EQ(last_code(), 0);
  EXPECT_STREQ(last_error(), "");
  EXPECT_STREQ(mounted(), "");
  EXPECT_EQ(is_connected(), 0);
  EXPECT_EQ(rpc_count(), 0);
  // With nothing listed yet the listing view is still a complete JSON object with an empty items
  // array, not an empty string, so a host can parse it at any time.
  EXPECT_STREQ(list_json(), R"({"path":"","items":[],"hidden":0,"pages":0,"readdirplus":false})");
  // The copy is a separate instance: its state is not the main one's.
  EXPECT_NE(fresh->raw("kvnfsc_last_code"), kvdl::lib().raw("kvnfsc_last_code"));
}

TEST(ApiState, VersionAndCodeTexts) {
  KV_REQUIRE_DL();
  EXPECT_STREQ(KV_DL(kvnfsc_version)(), "1.2.0");
  // The table covers both edges of the known codes: -19 still has a text of its own, while -20 and
  // the positive 1 fall to "unknown error". The last row is the smallest int, written as a
  // subtraction because 2147483648 does not fit an int literal.
  struct {
    int code;
    const char *text;
  } cases[] = {{0, "ok"},
               {-1, "network error"},
               {-4, "access denied"},
               {-10, "invalid argument"},
               {-12, "reserved port required"},
               {-18, "charset error"},
               {1, "unknown error"},
               {-19, "cancelled"},
               {-20, "unknown error"},
               {-2147483647 - 1, "unknown error"}};
  for (auto &c : cases)
    EXPECT_STREQ(KV_DL(kvnfsc_strerror)(c.code), c.text) << c.code;
}

// One setter call with its expected outcome. A null msg marks a value that must be accepted. The
// call is a plain function pointer, so a row's lambda cannot capture and has to carry its argument
// as a literal.
struct setter_case {
  const char *what;
  int (*call)();
  int code;
  const char *msg;
};

TEST(ApiState, SettersAcceptTheirRangesAndRejectTheRestWithMessages) {
  KV_REQUIRE_DL();
  reset_library();
  // Ranges are probed at their ends and one step outside: rsize 512 and 1048576 pass, 511 and
  // 1048577 fail. For rsize, read-ahead and the directory cache 0 is a legal value apart from the
  // range, so 1 must fail there too; pipeline has no such exception and refuses 0.
  const setter_case cases[] = {
      {"rsize 0", [] { return KV_DL(kvnfsc_set_rsize)(0); }, 0, nullptr},
      {"rsize 512", [] { return KV_DL(kvnfsc_set_rsize)(512); }, 0, nullptr},
      {"rsize 1048576", [] { return KV_DL(kvnfsc_set_rsize)(1048576); }, 0, nullptr},
      {"rsize -1", [] { return KV_DL(kvnfsc_set_rsize)(-1); }, -10,
       "rsize must be 0 or 512..1048576"},
      {"rsize 1", [] { return KV_DL(kvnfsc_set_rsize)(1); }, -10,
       "rsize must be 0 or 512..1048576"},
      {"rsize 511", [] { return KV_DL(kvnfsc_set_rsize)(511); }, -10,
       "rsize must be 0 or 512..1048576"},
      {"rsize 1048577", [] { return KV_DL(kvnfsc_set_rsize)(1048577); }, -10,
       "rsize must be 0 or 512..1048576"},
      {"pipeline 1", [] { return KV_DL(kvnfsc_set_pipeline)(1); }, 0, nullptr},
      {"pipeline 32", [] { return KV_DL(kvnfsc_set_pipeline)(32); }, 0, nullptr},
      {"pipeline 0", [] { return KV_DL(kvnfsc_set_pipeline)(0); }, -10,
       "pipeline depth must be 1..32"},
      {"pipeline -1", [] { return KV_DL(kvnfsc_set_pipeline)(-1); }, -10,
       "pipeline depth must be 1..32"},
      {"pipeline 33", [] { return KV_DL(kvnfsc_set_pipeline)(33); }, -10,
       "pipeline depth must be 1..32"},
      {"hidden 0", [] { return KV_DL(kvnfsc_set_hidden_mode)(0); }, 0, nullptr},
      {"hidden 2", [] { return KV_DL(kvnfsc_set_hidden_mode)(2); }, 0, nullptr},
      {"hidden -1", [] { return KV_DL(kvnfsc_set_hidden_mode)(-1); }, -10,
       "hidden mode must be 0, 1 or 2"},
      {"hidden 3", [] { return KV_DL(kvnfsc_set_hidden_mode)(3); }, -10,
       "hidden mode must be 0, 1 or 2"},
      {"ports 65535 0", [] { return KV_DL(kvnfsc_set_ports)(65535, 0); }, 0, nullptr},
      {"ports 65536 0", [] { return KV_DL(kvnfsc_set_ports)(65536, 0); }, -10, "port out of range"},
      {"ports 0 -1", [] { return KV_DL(kvnfsc_set_ports)(0, -1); }, -10, "port out of range"},
      {"charset NULL", [] { return KV_DL(kvnfsc_set_charset)(nullptr); }, 0, nullptr},
      {"charset empty", [] { return KV_DL(kvnfsc_set_charset)(""); }, 0, nullptr},
      {"charset gbk", [] { return KV_DL(kvnfsc_set_charset)("gbk"); }, 0, nullptr},
      {"charset klingon", [] { return KV_DL(kvnfsc_set_charset)("klingon"); }, -18,
       "unknown charset"},
      {"cache 7", [] { return KV_DL(kvnfsc_set_cache)(7); }, 0, nullptr},
      {"readahead 0", [] { return KV_DL(kvnfsc_set_readahead)(0); }, 0, nullptr},
      {"readahead 65536", [] { return KV_DL(kvnfsc_set_readahead)(65536); }, 0, nullptr},
      {"readahead 33554432", [] { return KV_DL(kvnfsc_set_readahead)(33554432); }, 0, nullptr},
      {"readahead -1", [] { return KV_DL(kvnfsc_set_readahead)(-1); }, -10,
       "read-ahead must be 0 (off) or 65536..33554432 bytes"},
      {"readahead 1", [] { return KV_DL(kvnfsc_set_readahead)(1); }, -10,
       "read-ahead must be 0 (off) or 65536..33554432 bytes"},
      {"readahead 65535", [] { return KV_DL(kvnfsc_set_readahead)(65535); }, -10,
       "read-ahead must be 0 (off) or 65536..33554432 bytes"},
      {"readahead 33554433", [] { return KV_DL(kvnfsc_set_readahead)(33554433); }, -10,
       "read-ahead must be 0 (off) or 65536..33554432 bytes"},
      {"dircache 0", [] { return KV_DL(kvnfsc_set_dircache)(0); }, 0, nullptr},
      {"dircache 1000", [] { return KV_DL(kvnfsc_set_dircache)(1000); }, 0, nullptr},
      {"dircache 10000000", [] { return KV_DL(kvnfsc_set_dircache)(10000000); }, 0, nullptr},
      {"dircache 999", [] { return KV_DL(kvnfsc_set_dircache)(999); }, -10, "the directory cache must be 0 (off) or 1000..10000000 entries"},
      {"dircache -1", [] { return KV_DL(kvnfsc_set_dircache)(-1); }, -10, "the directory cache must be 0 (off) or 1000..10000000 entries"},
      {"dircache 10000001", [] { return KV_DL(kvnfsc_set_dircache)(10000001); }, -10, "the directory cache must be 0 (off) or 1000..10000000 entries"},
  };
  for (const setter_case &c : cases) {
    KV_DL(kvnfsc_set_ports)(0, 0); // leaves last code/message alone when accepted
    // Copied into a string so that the comparison holds even if the call under test changes the
    // text behind the returned pointer. It usually holds an earlier rejection: at "pipeline 1" it
    // is the rsize message left by "rsize 1048577", so an accepted value must neither record a
    // text nor clear the old one.
    const std::string before = KV_DL(kvnfsc_last_error)();
    EXPECT_EQ(c.call(), c.code) << c.what;
    if (c.msg) {
      EXPECT_EQ(KV_DL(kvnfsc_last_code)(), c.code) << c.what;
      EXPECT_STREQ(KV_DL(kvnfsc_last_error)(), c.msg) << c.what;
    } else {
      EXPECT_EQ(S(KV_DL(kvnfsc_last_error)()), before) << c.what << ": success recorded something";
    }
  }
  reset_library();
}

// The options are observed through the file-system view of a mounted simulated server.
std::string fsinfo_after_mount() {
  // The failure text is returned in place of the JSON, so the caller's search for an option fails
  // and prints the reason with it.
  if (KV_DL(kvnfsc_mount)("/media") != 0) return "mount failed: " + S(KV_DL(kvnfsc_last_error)());
  return KV_DL(kvnfsc_fsinfo_json)();
}

TEST(ApiState, OptionsApplyToTheLiveSessionAndToEveryLaterConnect) {
  KV_REQUIRE_DL();
  reset_library();
  ASSERT_EQ(KV_DL(kvnfsc_use_fake)(kMediaTree), 0);
  // Set while disconnected: applied at the next connect.
  ASSERT_EQ(KV_DL(kvnfsc_set_pipeline)(3), 0);
  ASSERT_EQ(KV_DL(kvnfsc_set_rsize)(4096), 0);
  ASSERT_EQ(connect_sim(), 0);
  std::string fs = fsinfo_after_mount();
  // Both options are matched in one fragment with the closing comma, so a longer number such as
  // 40960 or 30 cannot pass for 4096 or 3.
  EXPECT_NE(fs.find(R"("rsize":4096,"pipeline":3,)"), std::string::npos) << fs;
  // Set while mounted: takes effect at once.
  ASSERT_EQ(KV_DL(kvnfsc_set_pipeline)(5), 0);
  // Here 0 is not shown as a size: the view reports the size in effect, 131072 with this server.
  ASSERT_EQ(KV_DL(kvnfsc_set_rsize)(0), 0);
  fs = KV_DL(kvnfsc_fsinfo_json)();
  EXPECT_NE(fs.find(R"("rsize":131072,"pipeline":5,)"), std::string::npos) << fs;
  // And again after a reconnect.
  ASSERT_EQ(connect_sim(), 0);
  // The connect began a new session and no setter was called since, so these values can only come
  // from options kept outside the session. The mount is repeated because the view is empty without
  // one.
  fs = fsinfo_after_mount();
  EXPECT_NE(fs.find(R"("rsize":131072,"pipeline":5,)"), std::string::npos) << fs;
  // A rejected setter changes nothing.
  EXPECT_EQ(KV_DL(kvnfsc_set_pipeline)(33), KVNFSC_EINVAL);
  fs = KV_DL(kvnfsc_fsinfo_json)();
  EXPECT_NE(fs.find(R"("pipeline":5,)"), std::string::npos) << fs;
  reset_library();
}

// Each rejected pair puts a legal 0 beside the bad value. If the setter stored one half before
// checking the other, the first call would turn 2049 into 0 or the second would turn 20048 into 0,
// and the view at the end would show it.
TEST(ApiState, RejectedPortPairChangesNeitherPort) {
  KV_REQUIRE_DL();
  reset_library();
  ASSERT_EQ(KV_DL(kvnfsc_use_fake)(kMediaTree), 0);
  ASSERT_EQ(KV_DL(kvnfsc_set_ports)(20048, 2049), 0);
  EXPECT_EQ(KV_DL(kvnfsc_set_ports)(65536, 0), KVNFSC_EINVAL);
  EXPECT_EQ(KV_DL(kvnfsc_set_ports)(0, KVNFSC_ENET), KVNFSC_EINVAL);
  // Zeroes the server's counters just before the connect, so the portmapper count below belongs to
  // this connect alone.
  KV_DL(kvnfsc_fake_set_fault)("reset_counts", 0);
  ASSERT_EQ(connect_sim(), 0);
  // Both ports fixed: connecting asks the portmapper nothing.
  EXPECT_EQ(KV_DL(kvnfsc_fake_calls)(100000, 3), 0);
  // With both ports given, the connect sends no RPC at all; the first traffic comes with the
  // mount.
  EXPECT_EQ(KV_DL(kvnfsc_rpc_count)(), 0);
  const std::string fs = fsinfo_after_mount();
  EXPECT_NE(fs.find(R"("mount_port":20048,"nfs_port":2049,)"), std::string::npos) << fs;
  reset_library();
}

TEST(ApiState, DisconnectAnyNumberOfTimesKeepsTheLastFailure) {
  KV_REQUIRE_DL();
  reset_library();
  KV_DL(kvnfsc_disconnect)();
  KV_DL(kvnfsc_disconnect)();
  EXPECT_EQ(KV_DL(kvnfsc_is_connected)(), 0);
  // A host name that the connect refuses before any traffic.
  EXPECT_EQ(KV_DL(kvnfsc_connect)("bad host", 0, 0, 1000, 0), KVNFSC_EINVAL);
  // The text is copied here because the later checks compare it with what the library returns
  // after two more disconnects.
  const std::string msg = KV_DL(kvnfsc_last_error)();
  EXPECT_EQ(msg, "host contains an invalid character");
  KV_DL(kvnfsc_disconnect)();
  KV_DL(kvnfsc_disconnect)();
  EXPECT_EQ(KV_DL(kvnfsc_last_code)(), KVNFSC_EINVAL);
  EXPECT_EQ(S(KV_DL(kvnfsc_last_error)()), msg);
  EXPECT_EQ(KV_DL(kvnfsc_is_connected)(), 0);
  // NULL and empty hosts are refused too.
  EXPECT_EQ(KV_DL(kvnfsc_connect)(nullptr, 0, 0, 1000, 0), KVNFSC_EINVAL);
  EXPECT_EQ(KV_DL(kvnfsc_connect)("", 0, 0, 1000, 0), KVNFSC_EINVAL);
  EXPECT_STREQ(KV_DL(kvnfsc_last_error)(), "host is empty or too long");
}

TEST(ApiState, CallsInTheWrongStateFailWithCodesNotCrashes) {
  KV_REQUIRE_DL();
  reset_library();
  KV_DL(kvnfsc_disconnect)();
  EXPECT_EQ(KV_DL(kvnfsc_mount)("/media"), KVNFSC_ENOTCONN);
  EXPECT_STREQ(KV_DL(kvnfsc_last_error)(), "not connected");
  EXPECT_EQ(KV_DL(kvnfsc_exports)(), KVNFSC_ENOTCONN);
  EXPECT_EQ(KV_DL(kvnfsc_list)("x"), KVNFSC_ENOTCONN);
  EXPECT_EQ(KV_DL(kvnfsc_open)("x"), KVNFSC_ENOTCONN);
  // Functions that return text report failure as an empty string, not as NULL, so the reason has
  // to be read from the last code and message.
  EXPECT_STREQ(KV_DL(kvnfsc_stat_json)(nullptr), "");
  EXPECT_STREQ(KV_DL(kvnfsc_readlink)(nullptr), "");
  EXPECT_STREQ(KV_DL(kvnfsc_fsinfo_json)(), "");
  EXPECT_EQ(KV_DL(kvnfsc_last_code)(), KVNFSC_ENOTCONN);
  // The same code covers two states and only the text tells them apart: the mount above says "not
  // connected", the file-system view says "not mounted".
  EXPECT_STREQ(KV_DL(kvnfsc_last_error)(), "not mounted");
  EXPECT_STREQ(KV_DL(kvnfsc_mounted)(), "");
  EXPECT_STREQ(KV_DL(kvnfsc_export_json)(0), "");
  EXPECT_STREQ(KV_DL(kvnfsc_item_json)(0), "");
  char b[4];
  // A handle that was never opened is an invalid argument, not a missing connection, even while
  // disconnected. The close of such a handle below only has to return.
  EXPECT_EQ(KV_DL(kvnfsc_read_at)(1, 0, b, 4), KVNFSC_EINVAL);
  EXPECT_EQ(KV_DL(kvnfsc_size)(1), KVNFSC_EINVAL);
  KV_DL(kvnfsc_close)(1);
  // The connection is checked before the path: a NULL path gives KVNFSC_ENOTCONN here but
  // KVNFSC_EINVAL once connected, as ApiConnect expects.
  EXPECT_EQ(KV_DL(kvnfsc_mount)(nullptr), KVNFSC_ENOTCONN);
}

// Adds nothing to sim_test but a suite name of its own, which the instantiation at the end needs.
// Its tests start connected but not yet mounted.
class ApiConnect : public sim_test {};

TEST_P(ApiConnect, ConnectMountAndDisconnectMoveThroughTheStates) {
  EXPECT_EQ(KV_DL(kvnfsc_is_connected)(), 1);
  EXPECT_STREQ(KV_DL(kvnfsc_mounted)(), "");
  EXPECT_EQ(KV_DL(kvnfsc_mount)(nullptr), KVNFSC_EINVAL);
  EXPECT_EQ(KV_DL(kvnfsc_mount)("/nope"), KVNFSC_ENOENT);
  EXPECT_STREQ(KV_DL(kvnfsc_last_error)(), "mount failed (mountstat3 2)");
  mount_media();
  EXPECT_STREQ(KV_DL(kvnfsc_mounted)(), "/media");
  // A successful mount clears the failure recorded for "/nope", unlike the setters, which leave an
  // earlier message in place.
  EXPECT_EQ(KV_DL(kvnfsc_last_code)(), 0);
  EXPECT_STREQ(KV_DL(kvnfsc_last_error)(), "");
  // A second mount replaces the first without a disconnect between them.
  ASSERT_EQ(KV_DL(kvnfsc_mount)("/other"), 0);
  EXPECT_STREQ(KV_DL(kvnfsc_mounted)(), "/other");
  // Drops whatever the mounts above added to the server's counters, so the single call expected
  // below is the disconnect's own.
  KV_DL(kvnfsc_fake_set_fault)("reset_counts", 0);
  KV_DL(kvnfsc_disconnect)();
  // The disconnect unmounted at the server.
  EXPECT_EQ(KV_DL(kvnfsc_fake_calls)(100005, 3), 1);
  EXPECT_EQ(KV_DL(kvnfsc_is_connected)(), 0);
  EXPECT_STREQ(KV_DL(kvnfsc_mounted)(), "");
  // The client's RPC count goes back to 0 with the session, while the server's counters can still
  // be read after it.
  EXPECT_EQ(KV_DL(kvnfsc_rpc_count)(), 0);
  EXPECT_EQ(KV_DL(kvnfsc_list)(""), KVNFSC_ENOTCONN);
}

TEST_P(ApiConnect, RefusedMountWithoutReservedPortFallbackIsPlainAccessDenied) {
  ASSERT_EQ(KV_DL(kvnfsc_fake_set_fault)("mount_deny", 1), 0);
  EXPECT_EQ(KV_DL(kvnfsc_mount)("/media"), KVNFSC_EACCES);
  EXPECT_EQ(S(KV_DL(kvnfsc_last_error)()),
            "mount refused (mountstat3 13): this client is not allowed by the export, or it "
            "needs a reserved source port");
}

TEST_P(ApiConnect, FailedConnectEndsTheConnectionAndIsKept) {
  mount_media();
  // Set only after the mount, so the connect below fails while a working session exists. The old
  // session must not survive that failure.
  ASSERT_EQ(KV_DL(kvnfsc_fake_set_fault)("pmap_dead", 1), 0);
  // The exact code is left open: it must be negative, and the same value must still be recorded
  // after the disconnect.
  const int rc = connect_sim();
  EXPECT_LT(rc, 0);
  EXPECT_EQ(KV_DL(kvnfsc_is_connected)(), 0);
  EXPECT_STREQ(KV_DL(kvnfsc_mounted)(), "");
  const std::string msg = KV_DL(kvnfsc_last_error)();
  // Without this check the last comparison would also pass if no message had been recorded, as two
  // empty strings are equal.
  EXPECT_FALSE(msg.empty());
  KV_DL(kvnfsc_disconnect)();
  EXPECT_EQ(KV_DL(kvnfsc_last_code)(), rc);
  EXPECT_EQ(S(KV_DL(kvnfsc_last_error)()), msg);
}

// Runs the three tests above once per route, six runs in all, so the direct path and the bridge
// must give the same codes and messages.
INSTANTIATE_TEST_SUITE_P(Sim, ApiConnect, ::testing::Values(via::direct, via::bridge), via_name);

} // namespace
