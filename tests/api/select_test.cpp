// Transport selection through the exported functions of the loaded library: a refused
// selection, sockets again after the simulated server, the simulated server's fault
// switches and counters, and the library's own I/O tables.
#include <cstdint>
#include <string>
#include <vector>

#include "api/api_support.h"

using namespace apitest;

namespace {

TEST(ApiSelect, RejectedSelectionDisconnectsAndKeepsTheMode) {
  KV_REQUIRE_DL();
  reset_library();
  ASSERT_EQ(KV_DL(kvnfsc_use_fake)(kMediaTree), 0);
  ASSERT_EQ(connect_sim(), 0);
  ASSERT_EQ(KV_DL(kvnfsc_mount)("/media"), 0);

  EXPECT_EQ(KV_DL(kvnfsc_use_io)(nullptr), KVNFSC_EINVAL);
  EXPECT_STREQ(KV_DL(kvnfsc_last_error)(), "io without http_post");
  EXPECT_EQ(KV_DL(kvnfsc_is_connected)(), 0);
  kelvane_io no_post{};
  EXPECT_EQ(KV_DL(kvnfsc_use_io)(&no_post), KVNFSC_EINVAL);
  // Still the simulated server: a host name that resolves nowhere connects.
  ASSERT_EQ(KV_DL(kvnfsc_connect)("no-such-host.invalid", 0, 0, 1000, 0), 0);

  EXPECT_EQ(KV_DL(kvnfsc_use_fake)("{not json"), KVNFSC_EINVAL);
  EXPECT_STREQ(KV_DL(kvnfsc_last_error)(), "fake tree JSON is invalid");
  EXPECT_EQ(KV_DL(kvnfsc_use_fake)(nullptr), KVNFSC_EINVAL);
  EXPECT_EQ(KV_DL(kvnfsc_is_connected)(), 0);
  // The mode stayed, but the failed load emptied the simulated server.
  EXPECT_EQ(KV_DL(kvnfsc_connect)("sim", 0, 0, 1000, 0), KVNFSC_ENET);
  EXPECT_EQ(S(KV_DL(kvnfsc_last_error)()).find("fake: connection to port 111 refused"), 0u)
      << KV_DL(kvnfsc_last_error)();
  reset_library();
}

TEST(ApiSelect, SocketsAgainAfterTheSimulatedServer) {
  KV_REQUIRE_DL();
  reset_library();
  ASSERT_EQ(KV_DL(kvnfsc_use_fake)(kMediaTree), 0);
  ASSERT_EQ(KV_DL(kvnfsc_connect)("no-such-host.invalid", 0, 0, 1000, 0), 0);
  EXPECT_EQ(KV_DL(kvnfsc_use_sockets)(), 0);
  EXPECT_EQ(KV_DL(kvnfsc_is_connected)(), 0);
  // Real sockets now: nothing listens on port 1 of the loopback.
  KV_DL(kvnfsc_set_ports)(1, 1);
  EXPECT_EQ(KV_DL(kvnfsc_connect)("127.0.0.1", 0, 0, 1000, 0), 0);
  EXPECT_EQ(KV_DL(kvnfsc_mount)("/media"), KVNFSC_ENET);
  EXPECT_NE(S(KV_DL(kvnfsc_last_error)()).rfind("fake:", 0), 0u) << KV_DL(kvnfsc_last_error)();
  reset_library();
}

TEST(ApiSelect, FaultSwitchesAndCounters) {
  KV_REQUIRE_DL();
  reset_library();
  ASSERT_EQ(KV_DL(kvnfsc_use_fake)(kMediaTree), 0);
  EXPECT_EQ(KV_DL(kvnfsc_connect)("bad host", 0, 0, 1000, 0), KVNFSC_EINVAL);
  const std::string msg = KV_DL(kvnfsc_last_error)();
  EXPECT_EQ(KV_DL(kvnfsc_fake_set_fault)("pages", 1), KVNFSC_EINVAL);
  EXPECT_EQ(KV_DL(kvnfsc_fake_set_fault)(nullptr, 1), KVNFSC_EINVAL);
  EXPECT_EQ(S(KV_DL(kvnfsc_last_error)()), msg);
  EXPECT_EQ(KV_DL(kvnfsc_fake_set_fault)("page", 0), 0);
  EXPECT_EQ(KV_DL(kvnfsc_fake_calls)(100003, 32), -1);
  EXPECT_EQ(KV_DL(kvnfsc_fake_calls)(4, 0), -1);
  KV_DL(kvnfsc_fake_set_fault)("reset_counts", 0);
  ASSERT_EQ(connect_sim(), 0);
  // TCP ports of MOUNT and NFS from the portmapper.
  EXPECT_EQ(KV_DL(kvnfsc_fake_calls)(100000, 3), 2);
  EXPECT_EQ(KV_DL(kvnfsc_rpc_count)(), 2);
  ASSERT_EQ(KV_DL(kvnfsc_mount)("/media"), 0);
  EXPECT_EQ(KV_DL(kvnfsc_fake_calls)(100005, 1), 1);
  EXPECT_EQ(KV_DL(kvnfsc_fake_calls)(100003, 19), 1);
  EXPECT_EQ(KV_DL(kvnfsc_rpc_count)(), 4);
  reset_library();
}

// Base64 of big-endian 32-bit words (a call is whole words).
std::string b64_words(const std::vector<uint32_t> &words) {
  static const char t[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes, out;
  for (uint32_t w : words)
    for (int s = 24; s >= 0; s -= 8)
      bytes += static_cast<char>(w >> s & 0xFF);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
    out += t[v >> 18];
    out += t[v >> 12 & 63];
    out += i + 1 < bytes.size() ? t[v >> 6 & 63] : '=';
    out += i + 2 < bytes.size() ? t[v & 63] : '=';
  }
  return out;
}

TEST(ApiSelect, V4CountersCountOperations) {
  KV_REQUIRE_DL();
  reset_library();
  ASSERT_EQ(KV_DL(kvnfsc_use_fake)(kMediaTree), 0);
  ASSERT_EQ(KV_DL(kvnfsc_fake_set_fault)("v4", 1), 0);
  KV_DL(kvnfsc_fake_set_fault)("reset_counts", 0);
  // One COMPOUND (AUTH_SYS with an empty machine name): PUTROOTFH, GETFH, operation 99.
  const std::vector<uint32_t> call = {7, 0, 2, 100003, 4, 1, 1, 20, 0,  0, 0,
                                      0, 0, 0, 0,      0, 0, 3, 24, 10, 99};
  const kelvane_io *io = KV_DL(kvnfsc_io_fake)();
  char *body = nullptr, *err = nullptr;
  long status = 0;
  ASSERT_EQ(io->http_post(io->ctx, "nfsrpc://sim:2049/tcp", b64_words(call).c_str(),
                          "application/x-onc-rpc+base64", &body, &status, &err),
            0);
  EXPECT_EQ(status, 200);
  io->free_buf(io->ctx, body);
  io->free_buf(io->ctx, err);
  EXPECT_EQ(KV_DL(kvnfsc_fake_calls_v4)(1), 1);
  EXPECT_EQ(KV_DL(kvnfsc_fake_calls_v4)(24), 1);
  EXPECT_EQ(KV_DL(kvnfsc_fake_calls_v4)(10), 1);
  EXPECT_EQ(KV_DL(kvnfsc_fake_calls_v4)(99), 1); // counted as OP_ILLEGAL
  EXPECT_EQ(KV_DL(kvnfsc_fake_calls_v4)(10044), 1);
  EXPECT_EQ(KV_DL(kvnfsc_fake_calls_v4)(0), 0);
  EXPECT_EQ(KV_DL(kvnfsc_fake_calls_v4)(-1), -1);
  EXPECT_EQ(KV_DL(kvnfsc_fake_calls)(100003, 1), 0) << "not counted as a v3 GETATTR";
  KV_DL(kvnfsc_fake_set_fault)("reset_counts", 0);
  EXPECT_EQ(KV_DL(kvnfsc_fake_calls_v4)(24), 0);
  reset_library();
}

TEST(ApiSelect, LibraryIoTablesAreStaticAndBridgeTheirServers) {
  KV_REQUIRE_DL();
  const kelvane_io *fake = KV_DL(kvnfsc_io_fake)();
  const kelvane_io *sock = KV_DL(kvnfsc_io_socket)();
  ASSERT_TRUE(fake && sock);
  EXPECT_NE(fake, sock);
  EXPECT_EQ(KV_DL(kvnfsc_io_fake)(), fake);
  EXPECT_EQ(KV_DL(kvnfsc_io_socket)(), sock);
  for (const kelvane_io *io : {fake, sock}) {
    ASSERT_TRUE(io->http_post && io->free_buf);
    // GET is not part of the bridge: it fails.
    char *body = nullptr, *err = nullptr;
    long status = 0;
    if (io->http_get) {
      EXPECT_NE(io->http_get(io->ctx, "nfsrpc://x:111/tcp", &body, &status, &err), 0);
      if (body) io->free_buf(io->ctx, body);
      if (err) io->free_buf(io->ctx, err);
    }
  }
  // Either table can carry the library's own connection.
  reset_library();
  ASSERT_EQ(KV_DL(kvnfsc_use_fake)(kMediaTree), 0);
  ASSERT_EQ(KV_DL(kvnfsc_use_io)(fake), 0);
  EXPECT_EQ(connect_sim(), 0) << KV_DL(kvnfsc_last_error)();
  reset_library();
}

} // namespace
