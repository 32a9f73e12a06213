// The read-ahead hint and statistics view of open files through the exported API, against
// the simulated server straight and through the HTTP bridge, where calls are answered in
// place: hints are checked and accepted and change nothing, the view says read-ahead is off.
#include <yyjson.h>

#include <string>
#include <vector>

#include "api/api_support.h"

using namespace apitest;

namespace {

// Both tests run on a mounted media tree, once straight and once over the bridge. One sends hints
// on an open handle and watches the call counter and the bytes of a later read; the other reads
// forward with the window at 0 and at 1 MiB and expects the same statistics string. The window is
// set without a handle, so teardown puts it back to 0 before the base fixture's own teardown.
class ApiReadAhead : public sim_test {
protected:
  void SetUp() override {
    sim_test::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so the mount must be held
    // back here.
    if (!HasFatalFailure()) mount_media();
  }
  void TearDown() override {
    KV_DL(kvnfsc_set_readahead)(0);
    sim_test::TearDown();
  }
};

constexpr char kOff[] = R"({"readahead":false,"ahead":0,"in_flight":0,"window":0,"hits":0,)"
                        R"("misses":0,"wait_ms":0,"link_mbps":0.0,"rtt_ms":0.0})";

TEST_P(ApiReadAhead, HintsAreCheckedAndChangeNothingWhereCallsAreAnsweredInPlace) {
  const int h = KV_DL(kvnfsc_open)("Movies/big.bin");
  ASSERT_GT(h, 0);
  const int64_t size = KV_DL(kvnfsc_size)(h);
  ASSERT_EQ(KV_DL(kvnfsc_set_readahead)(1 << 20), 0);
  // A range past the end or of length 0 is accepted; a negative offset or length, or a handle that
  // is not open, is refused.
  struct {
    int h;
    int64_t off, len;
    int rc;
  } cases[] = {{h, 0, 65536, 0},           {h, size - 1000, 1 << 20, 0},
               {h, size + 10, 5, 0},       {h, 100, 0, 0},
               {h, -1, 10, KVNFSC_EINVAL}, {h, 0, -1, KVNFSC_EINVAL},
               {0, 0, 10, KVNFSC_EINVAL},  {h + 1, 0, 10, KVNFSC_EINVAL},
               {65, 0, 10, KVNFSC_EINVAL}};
  for (const auto &c : cases) {
    const int64_t rpcs = KV_DL(kvnfsc_rpc_count)();
    EXPECT_EQ(KV_DL(kvnfsc_advise)(c.h, c.off, c.len), c.rc) << c.h << " " << c.off << " " << c.len;
    EXPECT_EQ(KV_DL(kvnfsc_rpc_count)(), rpcs); // nothing is sent
  }
  std::vector<char> buf(65536);
  ASSERT_EQ(KV_DL(kvnfsc_read_at)(h, size - 65536, buf.data(), 65536), 65536);
  for (int i = 0; i < 65536; i++)
    ASSERT_EQ(static_cast<unsigned char>(buf[size_t(i)]),
              sim_byte(uint64_t(size - 65536 + i), 1006));
}

TEST_P(ApiReadAhead, TheStatisticsViewSaysReadAheadIsOffAndRefusesBadHandles) {
  const int h = KV_DL(kvnfsc_open)("Movies/big.bin");
  ASSERT_GT(h, 0);
  std::vector<char> buf(32768);
  for (int window : {0, 1 << 20}) {
    ASSERT_EQ(KV_DL(kvnfsc_set_readahead)(window), 0);
    // Four reads in a row cover the first 128 KiB, so the zeros are seen after sequential reading.
    for (int64_t off = 0; off < 131072; off += 32768)
      ASSERT_EQ(KV_DL(kvnfsc_read_at)(h, off, buf.data(), 32768), 32768);
    EXPECT_STREQ(KV_DL(kvnfsc_file_stats_json)(h), kOff) << window;
  }
  for (int bad : {0, -1, h + 1, 65}) {
    EXPECT_STREQ(KV_DL(kvnfsc_file_stats_json)(bad), "") << bad;
    EXPECT_EQ(KV_DL(kvnfsc_last_code)(), KVNFSC_EINVAL);
    EXPECT_STREQ(KV_DL(kvnfsc_last_error)(), "bad handle");
  }
}

INSTANTIATE_TEST_SUITE_P(Sim, ApiReadAhead, ::testing::Values(via::direct, via::bridge), via_name);

} // namespace
