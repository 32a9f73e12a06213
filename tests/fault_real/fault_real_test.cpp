// Riding out faults of the link to the real server: the fault relay (tools/kvrelay) stands
// between the library and nfs-ganesha, which keeps running for other test runs. Each case
// runs over the library's sockets and over the HTTP bridge on its socket-backed table.
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <yyjson.h>

#include "common/realserver.h"
#include "common/fault_support.h"
#include "common/relay.h"
#include "kvnfsc.h"

namespace {

using clock_type = kvtest::fault_clock;
using kvtest::ms_since;
using kvtest::stat_of;

const kvtest::real_server &rs() {
  return kvtest::real_server_env();
}

std::string local_bytes(const std::string &rel) {
  std::ifstream in(rs().local(rel), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

enum class via { sockets, bridge };

constexpr const char *kFile = "files/f3m.bin";

class FaultReal : public ::testing::TestWithParam<via> {
protected:
  std::unique_ptr<kvtest::relay> relay;

  void SetUp() override {
    KV_REQUIRE_REAL_SERVER();
    const std::string host = rs().host();
    relay = std::make_unique<kvtest::relay>(std::vector<std::string>{
        host + ":" + std::to_string(rs().mount_port()), host + ":" + std::to_string(rs().nfs_port())});
    ASSERT_TRUE(relay->ok()) << "kvrelay did not start";
  }
  void TearDown() override {
    kvnfsc_disconnect();
    kvnfsc_set_reconnect(1);
    kvnfsc_set_ports(0, 0);
    kvnfsc_use_sockets();
  }

  // Connects through the relay (its MOUNT and NFS ports) and mounts the big export.
  void connect(int timeout_ms, int secure = 0) {
    ASSERT_EQ(GetParam() == via::sockets ? kvnfsc_use_sockets() : kvnfsc_use_io(kvnfsc_io_socket()), 0);
    ASSERT_EQ(kvnfsc_set_ports(relay->port(0), relay->port(1)), 0);
    ASSERT_EQ(kvnfsc_connect(rs().host().c_str(), 0, 0, timeout_ms, secure), 0) << kvnfsc_last_error();
    ASSERT_EQ(kvnfsc_mount(rs().export_path().c_str()), 0) << kvnfsc_last_error();
  }

  // The whole file in 256 KiB reads; stops at the first failure (its code in *rc).
  static std::string read_whole(const char *rel, int *rc) {
    std::string out;
    *rc = 0;
    const int h = kvnfsc_open(rel);
    if (h < 0) {
      *rc = h;
      return out;
    }
    std::string buf(262144, '\0');
    for (int64_t off = 0; off < kvnfsc_size(h);) {
      const int n = kvnfsc_read_at(h, off, buf.data(), static_cast<int>(buf.size()));
      if (n <= 0) {
        *rc = n;
        break;
      }
      out.append(buf.data(), static_cast<size_t>(n));
      off += n;
    }
    kvnfsc_close(h);
    return out;
  }

  // Sends `fault` to the relay `after_ms` into whatever the test does next.
  std::thread fault_after(int after_ms, std::string fault) {
    return std::thread([this, after_ms, fault] {
      std::this_thread::sleep_for(std::chrono::milliseconds(after_ms));
      EXPECT_EQ(relay->cmd(fault), "ok");
    });
  }
};

// The relay slows the link to 4 MB/s so that the fault lands in the middle of the read.
TEST_P(FaultReal, AReadRidesOutAResetAndOneSecondDownOrAStallShorterThanTheTimeOut) {
  const std::string want = local_bytes(kFile);
  ASSERT_GT(want.size(), 3000000u);
  for (const char *fault : {"down 1000", "stall 1500"}) {
    SCOPED_TRACE(fault);
    connect(10000);
    ASSERT_EQ(relay->cmd("rate 4000000"), "ok");
    std::thread t = fault_after(250, fault);
    auto t0 = clock_type::now();
    int rc = 0;
    const std::string got = read_whole(kFile, &rc);
    const int64_t took = ms_since(t0);
    t.join();
    ASSERT_EQ(rc, 0) << kvnfsc_last_error();
    EXPECT_TRUE(got == want) << "the bytes differ from the exported file";
    EXPECT_GE(took, 1000);
    EXPECT_LT(took, 9000);
    if (std::string(fault).rfind("down", 0) == 0) EXPECT_GE(stat_of("reconnects"), 1);
    RecordProperty(std::string(fault) + " ms", static_cast<int>(took));
    ASSERT_EQ(relay->cmd("clear"), "ok");
    kvnfsc_disconnect();
  }
}

TEST_P(FaultReal, AListingOfTheBigFolderAcrossAResetIsCompleteSortedAndWithoutDuplicates) {
  connect(20000);
  ASSERT_EQ(relay->cmd("rate 4000000"), "ok");
  std::thread t = fault_after(300, "reset");
  const int n = kvnfsc_list("big100k");
  t.join();
  ASSERT_EQ(n, 100000) << kvnfsc_last_error();
  EXPECT_GE(stat_of("reconnects"), 1) << "the reset did not land inside the listing";
  std::string prev;
  for (int i = 0; i < n; i++) {
    const char *js = kvnfsc_item_json(i);
    yyjson_doc *d = yyjson_read(js, strlen(js), 0);
    const char *name = yyjson_get_str(yyjson_obj_get(yyjson_doc_get_root(d), "name"));
    char want[16];
    snprintf(want, sizeof want, "e%06d", i);
    ASSERT_STREQ(name, want) << "entry " << i << " after " << prev;
    prev = name;
    yyjson_doc_free(d);
  }
}

// A fault longer than the time-out ends the call at the time-out with the last try's
// error; so does a server that accepts calls on the cached connection and never answers
// (before, such a call took twice its time-out).
TEST_P(FaultReal, FaultsLongerThanTheTimeOutFailAtTheTimeOut) {
  struct {
    const char *fault;
    const char *says; // part of the message
  } cases[] = {{"down 6000", "refused"}, {"stall 8000", "no reply from port"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.fault);
    connect(1500);
    int rc = 0;
    const int h = kvnfsc_open(kFile);
    ASSERT_GT(h, 0) << kvnfsc_last_error();
    char buf[4096];
    ASSERT_EQ(kvnfsc_read_at(h, 0, buf, sizeof buf), 4096);
    ASSERT_EQ(relay->cmd(c.fault), "ok");
    auto t0 = clock_type::now();
    rc = kvnfsc_read_at(h, 8192, buf, sizeof buf);
    const int64_t took = ms_since(t0);
    EXPECT_EQ(rc, KVNFSC_ENET);
    EXPECT_NE(std::string(kvnfsc_last_error()).find(c.says), std::string::npos)
        << kvnfsc_last_error();
    EXPECT_GE(took, 1450);
    EXPECT_LT(took, 1500 + 300);
    RecordProperty(std::string(c.fault) + " ms", static_cast<int>(took));
    ASSERT_EQ(relay->cmd("clear"), "ok");
    ASSERT_EQ(relay->cmd("reset"), "ok");
    kvnfsc_disconnect();
  }
}

// The unmount of a disconnect is capped at 3 s: a server that went silent on the cached
// connection no longer makes it wait twice that.
TEST_P(FaultReal, DisconnectFromASilentServerKeepsTheUnmountCap) {
  connect(60000);
  ASSERT_NE(std::string(kvnfsc_stat_json("files")), "") << kvnfsc_last_error();
  ASSERT_EQ(relay->cmd("stall 10000"), "ok");
  auto t0 = clock_type::now();
  kvnfsc_disconnect();
  const int64_t took = ms_since(t0);
  EXPECT_GE(took, 2950);
  EXPECT_LT(took, 3300);
  RecordProperty("disconnect ms", static_cast<int>(took));
}

// With reconnect off the design's single retry is all: a server that went down fails the
// next call at once; with it on the call waits for the server to come back.
TEST_P(FaultReal, ReconnectOffFailsAtOnceWhereOnRidesItOut) {
  for (int on : {0, 1}) {
    SCOPED_TRACE(on);
    ASSERT_EQ(kvnfsc_set_reconnect(on), 0);
    connect(5000);
    const int h = kvnfsc_open(kFile);
    ASSERT_GT(h, 0) << kvnfsc_last_error();
    char buf[4096];
    ASSERT_EQ(kvnfsc_read_at(h, 0, buf, sizeof buf), 4096);
    ASSERT_EQ(relay->cmd("down 1500"), "ok");
    auto t0 = clock_type::now();
    const int rc = kvnfsc_read_at(h, 8192, buf, sizeof buf);
    const int64_t took = ms_since(t0);
    if (on) {
      EXPECT_EQ(rc, 4096) << kvnfsc_last_error();
      EXPECT_GE(took, 1400);
    } else {
      EXPECT_EQ(rc, KVNFSC_ENET);
      EXPECT_LT(took, 500);
      EXPECT_NE(std::string(kvnfsc_last_error()).find("refused"), std::string::npos)
          << kvnfsc_last_error();
    }
    ASSERT_EQ(relay->cmd("clear"), "ok");
    kvnfsc_disconnect();
  }
}

INSTANTIATE_TEST_SUITE_P(Real, FaultReal, ::testing::Values(via::sockets, via::bridge),
                         [](const ::testing::TestParamInfo<via> &i) {
                           return i.param == via::sockets ? "sockets" : "bridge";
                         });

} // namespace
