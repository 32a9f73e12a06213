// The settings document read the way its author meant it, seen from the server: whole
// real numbers are their integers (the server sees uid 1000 for "UserID":1000.0), and a
// value that would change meaning on its way to C text is refused before any call.
#include <atomic>

#include "hostile/hostile.h"

namespace {

using namespace hostile;

constexpr const char *kTree = R"({"exports":[{"path":"/e","root":[]}]})";

// The AUTH_SYS uid and gid of a MOUNT or NFS call.
bool creds_of(const sim_front_call &c, uint32_t *uid, uint32_t *gid) {
  xdec d;
  xd_init(&d, c.req, c.n);
  for (int i = 0; i < 6; i++)
    (void)xd_u32(&d); // XID, type, RPC version, program, version, procedure
  if (xd_u32(&d) != AUTH_SYS_FLAVOR) return false;
  (void)xd_u32(&d); // body length
  (void)xd_u32(&d); // stamp
  size_t n = 0;
  (void)xd_opaque(&d, &n, 255);
  *uid = xd_u32(&d);
  *gid = xd_u32(&d);
  return xd_ok(&d);
}

struct HostileSettings : ::testing::Test {
  sim_front front;
  std::atomic<int64_t> uid{-1}, gid{-1};
  std::atomic<int> calls{0};

  void SetUp() override {
    ASSERT_EQ(nx_fake_load(kTree), 0);
    front.set_hook([this](const sim_front_call &c, sim_front_reply &) {
      calls++;
      uint32_t u = 0, g = 0;
      if (creds_of(c, &u, &g)) {
        uid = u;
        gid = g;
      }
    });
    ASSERT_TRUE(front.start()) << front.error();
    ASSERT_EQ(kvnfsc_use_sockets(), 0);
  }
  void TearDown() override {
    kvnfsc_disconnect();
    front.stop();
  }
  std::string doc(const std::string &members) {
    // The members come first: of a key given twice, the first counts.
    return R"({"HostName":"127.0.0.1",)" + members +
           R"(,"Path":"/e","UseSecuePort":false,"MountPort":)" +
           std::to_string(front.mount_port()) + R"(,"NFSPort":)" +
           std::to_string(front.nfs_port()) + "}";
  }
};

TEST_F(HostileSettings, WholeRealsReachTheServerAsTheirIntegers) {
  ASSERT_EQ(kvnfsc_connect_json(doc(R"("UserID":1000.0,"GroupID":1e2)").c_str()), 0)
      << kvnfsc_last_error();
  EXPECT_STREQ(kvnfsc_mounted(), "/e");
  EXPECT_EQ(uid.load(), 1000);
  EXPECT_EQ(gid.load(), 100);
}

TEST_F(HostileSettings, RefusedValuesSendNothing) {
  const struct {
    std::string members;
    const char *message;
  } cases[] = {
      {R"("UserID":1000.5)", "settings: UserID is not a whole number within range"},
      {R"("GroupID":-1e19)", "settings: GroupID is not a whole number within range"},
      {R"("Path":"/e\u0000/../x")", "settings: Path holds a NUL character (\\u0000)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.members);
    EXPECT_EQ(kvnfsc_connect_json(doc(c.members).c_str()), NX_EINVAL);
    EXPECT_STREQ(kvnfsc_last_error(), c.message);
  }
  std::string host_nul = R"({"HostName":"demo\u0000evil"})";
  EXPECT_EQ(kvnfsc_connect_json(host_nul.c_str()), NX_EINVAL);
  EXPECT_STREQ(kvnfsc_last_error(), "settings: HostName holds a NUL character (\\u0000)");
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(kvnfsc_is_connected(), 0);
}

} // namespace
