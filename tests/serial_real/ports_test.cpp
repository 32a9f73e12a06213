// Real-server cases that must not share the machine's reserved source ports with the
// rest of this build tree's tests, so they run alone: 300 reconnects through a relay that
// resets every connection.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "common/realserver.h"
#include "common/fault_support.h"
#include "common/relay.h"
#include "common/resvport.h"
#include "kvnfsc.h"

namespace {

using clock_type = kvtest::fault_clock;
using kvtest::ms_since;

const kvtest::real_server &rs() {
  return kvtest::real_server_env();
}

// 300 reconnects through a relay that resets every connection: each new connection still
// comes from a reserved source port (connections the client gives up are closed with RST,
// so none waits in TIME-WAIT).
TEST(FaultRealPorts, ThreeHundredReconnectsKeepAReservedPort) {
  KV_REQUIRE_REAL_SERVER();
  if (geteuid() != 0) GTEST_SKIP() << "reserved ports need root";
  ASSERT_GE(kvtest::await_reserved_ports(48), 48) << "reserved ports are taken by other runs";
  const std::string host = rs().host();
  kvtest::relay relay({host + ":" + std::to_string(rs().mount_port()),
                       host + ":" + std::to_string(rs().nfs_port())});
  ASSERT_TRUE(relay.ok());
  ASSERT_EQ(kvnfsc_use_sockets(), 0);
  ASSERT_EQ(kvnfsc_set_ports(relay.port(0), relay.port(1)), 0);
  ASSERT_EQ(kvnfsc_connect(host.c_str(), 0, 0, 10000, 1), 0) << kvnfsc_last_error();
  ASSERT_EQ(kvnfsc_mount(rs().export_path().c_str()), 0) << kvnfsc_last_error();
  auto before = relay.stats();
  auto t0 = clock_type::now();
  for (int i = 0; i < 300; i++) {
    ASSERT_EQ(relay.cmd("reset"), "ok");
    ASSERT_STRNE(kvnfsc_stat_json("files/f1m.bin"), "") << i << ": " << kvnfsc_last_error();
  }
  const int64_t took = ms_since(t0);
  auto after = relay.stats();
  EXPECT_GE(after["accepted"] - before["accepted"], 300);
  EXPECT_EQ(after["reserved"] - before["reserved"], after["accepted"] - before["accepted"])
      << "a reconnect fell back to an ordinary source port";
  EXPECT_EQ(std::string(kvnfsc_last_error()).find("ordinary source port"), std::string::npos);
  EXPECT_LT(took, 60000);
  RecordProperty("300 reconnects ms", static_cast<int>(took));
  kvnfsc_disconnect();
  kvnfsc_set_ports(0, 0);
}

} // namespace
