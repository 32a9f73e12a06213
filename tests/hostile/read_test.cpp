// Reads against servers that answer READ with more than was asked for, or with nothing
// before the end of the file: the first is refused as the record arrives, before it is
// received, and the second is asked again once and then reported, never taken for the end.
// Over NFS v4.0, COMPOUND replies to READ that lie about their data, fail or stop short,
// with and without read-ahead, through the path that receives data into the buffer.
#include <atomic>
#include <cinttypes>
#include <functional>
#include <mutex>
#include <set>

#include "hostile/hostile.h"

namespace {

using namespace hostile;

constexpr const char *kTree =
    R"({"exports":[{"path":"/e","root":[{"name":"big","size":67108864},{"name":"f","size":1048576}]}]})";

uint64_t read_offset(call_view &v) {
  nx_fh fh;
  (void)dec_fh(&v.args, &fh);
  return xd_u64(&v.args);
}

// A READ reply of `n` data bytes (count word n) and the given eof.
void read_reply(sim_front_reply &r, uint32_t xid, uint32_t n, bool eof) {
  xb x;
  x.accepted(xid).u32(NFS3_OK).u32(0).u32(n).u32(eof ? 1 : 0).u32(n);
  x.zeros((n + 3) / 4 * 4);
  send_reply(r, x);
}

struct HostileRead : api_test {
  int open_file(const char *name) {
    int h = kvnfsc_open(name);
    EXPECT_GE(h, 0) << kvnfsc_last_error();
    return h;
  }
};

TEST_F(HostileRead, RepliesOfABatchHoldNoMoreThanTheReadAskedFor) {
  const uint32_t rsize = 131072; // the simulated server's preferred READ size
  // The reply header, status, attributes, count, eof, length word and padding: 531 bytes.
  const struct {
    const char *what;
    uint32_t data; // bytes of data in each READ reply (44 bytes of header around them)
    int code;
    const char *msg; // of the failure
  } cases[] = {
      {"records just under the transport's 8 MiB", 8388608 - 1024, NX_ELIMIT,
       "reply record exceeds 131603 bytes"},
      {"records of the most a READ of 131072 bytes can be", 131603 - 44 - 3, NX_EPROTO,
       "READ: server returned more data than asked (131556 > 131072)"},
  };
  std::atomic<uint32_t> data{0};
  front.set_hook([&](const sim_front_call &c, sim_front_reply &r) {
    call_view v(c);
    if (v.is_nfs(NFS3_READ)) read_reply(r, v.xid, data.load(), false);
  });
  sim_front::hook_scope unhook{front};
  start(kTree);
  ASSERT_EQ(kvnfsc_set_pipeline(32), 0);
  const int h = open_file("big");
  std::vector<unsigned char> buf(32 * rsize);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    data = c.data;
    const int64_t before = kvnfsc_rpc_count();
    kvalloc::scope mem;
    EXPECT_EQ(kvnfsc_read_at(h, 0, buf.data(), static_cast<int>(buf.size())), c.code);
    EXPECT_STREQ(kvnfsc_last_error(), c.msg);
    EXPECT_EQ(kvnfsc_rpc_count() - before, 32);
    if (kvalloc::available()) {
      printf("READ batch of 32, %s: peak %" PRId64 " bytes\n", c.what, mem.peak());
      EXPECT_LE(mem.peak(), 32 * (int64_t{rsize} + 65536));
    }
  }
}

// What a case's server does with the READ at one offset, each time it is asked.
struct empty_case {
  const char *what;
  uint64_t at;     // offset of the READ answered with nothing
  int times;       // how many times it is (-1: always)
  bool eof;        // with the eof flag set
  int64_t result;  // of kvnfsc_read_at over the whole file
  const char *msg; // last error, for a failure
  int64_t rpcs;
};

TEST_F(HostileRead, EmptyReplyBeforeTheEndIsAskedAgainOnceThenAFailure) {
  const empty_case cases[] = {
      {"always empty at 256 KiB", 262144, -1, false, NX_EPROTO,
       "READ: no data and no end of file at offset 262144 of 1048576", 4 + 4 + 4},
      {"empty once at 256 KiB", 262144, 1, false, 1048576, nullptr, 4 + 4 + 4 + 4 + 4},
      {"empty with eof at 256 KiB: the file ends there", 262144, 1, true, 262144, nullptr, 4 + 4},
  };
  std::mutex mu;
  const empty_case *now = nullptr;
  int answered_empty = 0;
  front.set_hook([&](const sim_front_call &c, sim_front_reply &r) {
    call_view v(c);
    if (!v.is_nfs(NFS3_READ)) return;
    std::lock_guard<std::mutex> g(mu);
    if (!now || read_offset(v) != now->at) return;
    if (now->times >= 0 && answered_empty >= now->times) return;
    answered_empty++;
    read_reply(r, v.xid, 0, now->eof);
  });
  sim_front::hook_scope unhook{front};
  start(kTree);
  ASSERT_EQ(kvnfsc_set_pipeline(4), 0);
  ASSERT_EQ(kvnfsc_set_rsize(65536), 0);
  const fnode *f = nullptr;
  for (int i = 0; i < nx_fake_state()->ex[0].root->nkids; i++)
    if (nx_fake_state()->ex[0].root->kids[i]->size == 1048576)
      f = nx_fake_state()->ex[0].root->kids[i];
  ASSERT_NE(f, nullptr);
  for (const empty_case &c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard<std::mutex> g(mu);
      now = &c;
      answered_empty = 0;
    }
    const int h = open_file("f");
    std::vector<unsigned char> buf(1048576, 0xEE);
    const int64_t before = kvnfsc_rpc_count();
    kvalloc::scope mem;
    const int got = kvnfsc_read_at(h, 0, buf.data(), static_cast<int>(buf.size()));
    EXPECT_EQ(got, c.result) << kvnfsc_last_error();
    if (c.msg) EXPECT_STREQ(kvnfsc_last_error(), c.msg);
    EXPECT_EQ(kvnfsc_rpc_count() - before, c.rpcs);
    for (int i = 0; i < got; i += 4099)
      ASSERT_EQ(buf[size_t(i)], nx_fake_file_byte(f, uint64_t(i))) << "offset " << i;
    if (kvalloc::available()) EXPECT_LE(mem.peak(), 4 * (65536 + 65536));
    kvnfsc_close(h);
  }
}

// The offset and count of a v4 COMPOUND of PUTFH and READ; false for any other call.
bool read4_of(call_view &v, uint64_t *off, uint32_t *count) {
  if (!v.is_nfs(NFSPROC4_COMPOUND)) return false;
  size_t n = 0;
  (void)xd_opaque(&v.args, &n, 64); // tag
  (void)xd_u32(&v.args);            // minor version
  if (xd_u32(&v.args) != 2 || xd_u32(&v.args) != OP4_PUTFH) return false;
  (void)xd_opaque(&v.args, &n, 128);
  if (xd_u32(&v.args) != OP4_READ) return false;
  (void)xd_u32(&v.args);
  (void)xd_opaque_fixed(&v.args, 12);
  *off = xd_u64(&v.args);
  *count = xd_u32(&v.args);
  return xd_ok(&v.args);
}

// A hostile server's answer to one READ COMPOUND asking for `count` bytes.
using reply4 = std::function<void(xb &x, uint32_t count)>;

struct hostile4_case {
  const char *what;
  reply4 body; // what follows the RPC header
  int code;
  const char *msg;
};

struct HostileReadV4 : api_test {
  void start4(const char *tree) {
    ASSERT_EQ(kvnfsc_set_nfs_version(4), 0);
    ASSERT_EQ(nx_fake_load(tree), 0);
    ASSERT_EQ(nx_fake_fault("v4", 1), 0);
    ASSERT_EQ(nx_fake_fault("v3_off", 1), 0);
    ASSERT_TRUE(front.start()) << front.error();
    ASSERT_EQ(kvnfsc_use_sockets(), 0);
    ASSERT_EQ(kvnfsc_set_ports(0, front.nfs_port()), 0);
    ASSERT_EQ(kvnfsc_connect("127.0.0.1", 0, 0, 5000, 0), 0) << kvnfsc_last_error();
    ASSERT_EQ(kvnfsc_mount("/e"), 0) << kvnfsc_last_error();
  }
  void TearDown() override {
    api_test::TearDown();
    (void)kvnfsc_set_readahead(0);
    (void)kvnfsc_set_nfs_version(3);
  }
};

// Each reply is refused with its code and message, the same with read-ahead on (the
// window's READs meet it first) as off, and nothing lands past the bytes asked for.
TEST_F(HostileReadV4, RepliesThatLieFailOrStopShortAreRefusedCleanly) {
  constexpr uint32_t kRs = 131072;
  constexpr uint64_t kFrom = 1048576; // READs from here on get the hostile answer
  auto ok_results = [](xb &x) {
    x.u32(NFS4_OK).u32(0).u32(2).u32(OP4_PUTFH).u32(NFS4_OK).u32(OP4_READ).u32(NFS4_OK);
  };
  const hostile4_case cases[] = {
      {"a data length over the count",
       [&](xb &x, uint32_t count) {
         ok_results(x);
         x.u32(0).u32(count + 8).zeros(count + 8);
       },
       NX_EPROTO, "READ: server returned more data than asked (131080 > 131072)"},
      {"a data length the record does not hold",
       [&](xb &x, uint32_t count) {
         ok_results(x);
         x.u32(0).u32(count).zeros(100);
       },
       NX_EPROTO, "READ: malformed reply"},
      {"a data length over the decode limit",
       [&](xb &x, uint32_t) {
         ok_results(x);
         x.u32(0).u32(1u << 30).zeros(100);
       },
       NX_ELIMIT, "READ: a length in the reply exceeds the decode limit"},
      {"a bad status",
       [](xb &x, uint32_t) {
         x.u32(NFS4ERR_IO).u32(0).u32(2).u32(OP4_PUTFH).u32(NFS4_OK).u32(OP4_READ).u32(NFS4ERR_IO);
       },
       NX_ESERVER, "READ: NFS4ERR_IO"},
      {"a reply cut after READ's status", [&](xb &x, uint32_t) { ok_results(x); }, NX_EPROTO,
       "READ: malformed reply"},
      {"fewer results than operations",
       [](xb &x, uint32_t) { x.u32(NFS4_OK).u32(0).u32(1).u32(OP4_PUTFH).u32(NFS4_OK); }, NX_EPROTO,
       "COMPOUND: no result for READ"},
      {"a result of another operation",
       [](xb &x, uint32_t) {
         x.u32(NFS4_OK).u32(0).u32(2).u32(OP4_PUTFH).u32(NFS4_OK).u32(OP4_GETATTR).u32(NFS4_OK);
       },
       NX_EPROTO, "COMPOUND: a result of GETATTR where READ was sent"},
  };
  std::mutex mu;
  const hostile4_case *now = nullptr;
  front.set_hook([&](const sim_front_call &c, sim_front_reply &r) {
    call_view v(c);
    uint64_t off = 0;
    uint32_t count = 0;
    if (!read4_of(v, &off, &count) || off < kFrom) return;
    std::lock_guard<std::mutex> g(mu);
    if (!now) return;
    xb x;
    x.accepted(v.xid);
    now->body(x, count);
    send_reply(r, x);
  });
  sim_front::hook_scope unhook{front};
  start4(kTree);
  ASSERT_EQ(kvnfsc_set_rsize(int(kRs)), 0);
  ASSERT_EQ(kvnfsc_set_pipeline(4), 0);
  for (const hostile4_case &c : cases) {
    for (int window : {0, 4 << 20}) {
      SCOPED_TRACE(testing::Message() << c.what << ", read-ahead " << window);
      ASSERT_EQ(kvnfsc_set_readahead(window), 0);
      {
        std::lock_guard<std::mutex> g(mu);
        now = &c;
      }
      const int h = kvnfsc_open("big");
      ASSERT_GE(h, 0) << kvnfsc_last_error();
      constexpr int kRead = 2 * int(kRs);
      std::vector<unsigned char> buf(kRead + 64);
      int got = 0;
      kvalloc::scope mem;
      for (int64_t off = 0; off < 4 * int64_t(kFrom); off += kRead) {
        std::fill(buf.begin(), buf.end(), 0x5a);
        got = kvnfsc_read_at(h, off, buf.data(), kRead);
        for (size_t i = kRead; i < buf.size(); i++)
          ASSERT_EQ(buf[i], 0x5a) << "past the read at " << off;
        if (got < 0) {
          EXPECT_GE(uint64_t(off) + kRead, kFrom);
          break;
        }
        ASSERT_EQ(got, kRead) << kvnfsc_last_error();
      }
      EXPECT_EQ(got, c.code) << kvnfsc_last_error();
      EXPECT_STREQ(kvnfsc_last_error(), c.msg);
      if (kvalloc::available()) EXPECT_LE(mem.peak(), int64_t(6 << 20));
      kvnfsc_close(h);
    }
  }
}

} // namespace
