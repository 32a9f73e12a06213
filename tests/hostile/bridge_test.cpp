// The HTTP bridge against a host table that answers with a huge body: the body is refused
// from its length, before any of it is decoded, with the largest record the call accepts.
#include <cstdio>
#include <functional>
#include <string>

#include "hostile/hostile.h"

namespace {

constexpr const char *kTree = R"({"exports":[{"path":"/e","root":[{"name":"f","size":1000}]}]})";

// Passes posts to the simulated server's own table until told to answer with `huge`.
struct huge_table {
  kelvane_io io{};
  const std::string *huge = nullptr;
  bool on = false;
  int posts = 0;

  huge_table() {
    io.ctx = this;
    io.http_post = post;
    io.free_buf = give_back;
  }
  static int post(void *ctx, const char *url, const char *body, const char *ct, char **ob,
                  long *status, char **oe) {
    auto *t = static_cast<huge_table *>(ctx);
    t->posts++;
    if (!t->on) return nx_io_fake()->http_post(nullptr, url, body, ct, ob, status, oe);
    *ob = const_cast<char *>(t->huge->c_str()); // the host's; given back below, not freed
    *status = 200;
    return 0;
  }
  static void give_back(void *ctx, void *p) {
    auto *t = static_cast<huge_table *>(ctx);
    if (p != t->huge->c_str()) nx_io_fake()->free_buf(nullptr, p);
  }
};

TEST(HostileBridge, BodyBeyondTheLargestRecordIsRefusedUndecoded) {
  ASSERT_EQ(nx_fake_load(kTree), 0);
  static const std::string huge(100 * 1000 * 1000, 'A'); // 100 MB of base64: 75 MB of bytes
  huge_table t;
  t.huge = &huge;
  ASSERT_EQ(kvnfsc_use_io(&t.io), 0);
  ASSERT_EQ(kvnfsc_set_ports(NX_FAKE_MOUNT_PORT, NX_FAKE_NFS_PORT), 0);
  ASSERT_EQ(kvnfsc_connect("sim", 0, 0, 5000, 0), 0) << kvnfsc_last_error();
  ASSERT_EQ(kvnfsc_mount("/e"), 0) << kvnfsc_last_error();
  const int h = kvnfsc_open("f");
  ASSERT_GE(h, 0) << kvnfsc_last_error();
  const struct {
    const char *what;
    std::function<int()> call;
    const char *msg;
  } cases[] = {
      // A READ of 1000 bytes accepts 1000 bytes and its reply's fixed parts.
      {"READ",
       [&] {
         static char b[1000];
         return kvnfsc_read_at(h, 0, b, 1000);
       },
       "reply record exceeds 1531 bytes"},
      // A GETATTR reply holds the status and one fattr3 after the RPC header.
      {"GETATTR", [] { return kvnfsc_stat_json("")[0] ? 0 : kvnfsc_last_code(); },
       "reply record exceeds 512 bytes"},
  };
  t.on = true;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const int posts = t.posts;
    const int64_t before = kvnfsc_rpc_count();
    kvalloc::scope mem;
    EXPECT_EQ(c.call(), NX_ELIMIT);
    EXPECT_STREQ(kvnfsc_last_error(), c.msg);
    EXPECT_EQ(kvnfsc_rpc_count() - before, 1);
    EXPECT_EQ(t.posts - posts, 1);
    if (kvalloc::available()) {
      printf("bridge, %s, a 100 MB body: peak %lld bytes\n", c.what,
             static_cast<long long>(mem.peak()));
      EXPECT_LT(mem.peak(), 64 * 1024);
    }
  }
  kvnfsc_disconnect();
  EXPECT_EQ(kvnfsc_use_sockets(), 0);
}

} // namespace
