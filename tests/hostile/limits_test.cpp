// Servers that answer every procedure of the read-only tables with a record of exactly the
// largest size the call accepts, and with one byte more: the first is taken, the second
// refused as it arrives with NX_ELIMIT, over TCP, UDP and the HTTP bridge. And the public
// API against a server that answers a LOOKUP with 8 MiB, which used to be taken.
#include <atomic>
#include <cinttypes>
#include <functional>
#include <string>

#include "hostile/hostile.h"

namespace {

using namespace hostile;

constexpr const char *kTree = R"({"exports":[{"path":"/e","root":[{"name":"f","size":1000}]}]})";
constexpr size_t kUdpLargest = 65507; // the largest UDP payload over IPv4
constexpr size_t kRecordMax = 8388608;

// The arguments of one call.
using encoder = std::function<void(xenc *)>;

nx_fh some_fh() {
  nx_fh h{};
  h.n = 16;
  memset(h.d, 7, h.n);
  return h;
}

void fh_only(xenc *e) {
  const nx_fh h = some_fh();
  enc_fh(e, &h);
}

encoder read_args(uint32_t count) {
  return [count](xenc *e) {
    fh_only(e);
    xe_u64(e, 0);
    xe_u32(e, count);
  };
}

encoder readdir_args(bool plus, uint32_t count) {
  return [plus, count](xenc *e) {
    static const unsigned char verf[8] = {};
    fh_only(e);
    xe_u64(e, 0);
    xe_opaque_fixed(e, verf, 8);
    if (plus) xe_u32(e, 32768); // dircount
    xe_u32(e, count);           // READDIR's count, READDIRPLUS's maxcount
  };
}

void path_e(xenc *e) {
  xe_opaque(e, "/e", 2);
}

struct proc_case {
  const char *what;
  uint32_t prog, vers, proc;
  encoder args; // empty: none
  // The largest reply record, worked out from the XDR: an RPC header of at most 424
  // bytes (a 400-byte verifier), then the procedure's largest legitimate results.
  size_t limit;
};

// Every row of the tables has a case; the counted procedures have several counts.
const proc_case kCases[] = {
    {"PMAPPROC_NULL", PROG_PMAP, 2, PMAPPROC_NULL, {}, 424},
    {"PMAPPROC_GETPORT", PROG_PMAP, 2, PMAPPROC_GETPORT,
     [](xenc *e) {
       for (uint32_t w : {uint32_t{PROG_NFS}, 3u, uint32_t{IPPROTO_TCP_NUM}, 0u})
         xe_u32(e, w);
     },
     424 + 4},
    {"MOUNTPROC3_NULL", PROG_MOUNT, 3, MNT3_NULL, {}, 424},
    // status, a 64-byte handle with its length, and up to 64 flavors with the list's length
    {"MOUNTPROC3_MNT", PROG_MOUNT, 3, MNT3_MNT, path_e, 424 + 4 + 68 + 4 + 64 * 4},
    {"MOUNTPROC3_UMNT", PROG_MOUNT, 3, MNT3_UMNT, path_e, 424},
    {"MOUNTPROC3_EXPORT", PROG_MOUNT, 3, MNT3_EXPORT, {}, kRecordMax},
    {"NFSPROC3_NULL", PROG_NFS, 3, NFS3_NULL, {}, 424},
    {"NFSPROC3_GETATTR", PROG_NFS, 3, NFS3_GETATTR, fh_only, 424 + 4 + 84},
    // status, handle, the object's and the folder's post-op attributes
    {"NFSPROC3_LOOKUP", PROG_NFS, 3, NFS3_LOOKUP,
     [](xenc *e) {
       fh_only(e);
       xe_opaque(e, "f", 1);
     },
     424 + 4 + 68 + 88 + 88},
    // status, post-op attributes, a target of 4096 bytes with its length
    {"NFSPROC3_READLINK", PROG_NFS, 3, NFS3_READLINK, fh_only, 424 + 4 + 88 + 4 + 4096},
    // status, post-op attributes, count, eof, the data's length, the data and its padding
    {"NFSPROC3_READ of 4096", PROG_NFS, 3, NFS3_READ, read_args(4096), 531 + 4096},
    {"NFSPROC3_READ of 131072", PROG_NFS, 3, NFS3_READ, read_args(131072), 531 + 131072},
    {"NFSPROC3_READ of 2^32-1", PROG_NFS, 3, NFS3_READ, read_args(0xffffffffu), kRecordMax},
    // the status and the count, which bounds all of READDIR3resok
    {"NFSPROC3_READDIR of 8192", PROG_NFS, 3, NFS3_READDIR, readdir_args(false, 8192),
     424 + 4 + 8192},
    {"NFSPROC3_READDIR of 65536", PROG_NFS, 3, NFS3_READDIR, readdir_args(false, 65536),
     424 + 4 + 65536},
    {"NFSPROC3_READDIRPLUS of 8192", PROG_NFS, 3, NFS3_READDIRPLUS, readdir_args(true, 8192),
     424 + 4 + 8192},
    {"NFSPROC3_READDIRPLUS of 262144", PROG_NFS, 3, NFS3_READDIRPLUS, readdir_args(true, 262144),
     424 + 4 + 262144},
    // status, post-op attributes, seven limits, maxfilesize, time_delta, properties
    {"NFSPROC3_FSINFO", PROG_NFS, 3, NFS3_FSINFO, fh_only, 424 + 4 + 88 + 28 + 8 + 8 + 4},
};

enum class way { tcp, udp, bridge };

const char *way_name(way w) {
  return w == way::tcp ? "TCP" : w == way::udp ? "UDP" : "bridge";
}

// A session of the client core over sockets (or the library's socket-backed I/O table)
// to the simulated server's front end; no connect or mount, only calls.
struct raw_session {
  nx_sess s{};
  explicit raw_session(way w) {
    nx_sess_init(&s);
    s.tx = w == way::bridge ? nx_tx_io(nx_io_socket()) : nx_tx_sockets();
    s.own_tx = 1;
    snprintf(s.host, sizeof s.host, "%s", "127.0.0.1");
    snprintf(s.stamp_host, sizeof s.stamp_host, "%s", "limits");
    s.timeout_ms = 5000;
  }
  ~raw_session() { nx_sess_free(&s); }
  raw_session(const raw_session &) = delete;
  raw_session &operator=(const raw_session &) = delete;
};

int sim_port_of(uint32_t prog) {
  return prog == PROG_PMAP    ? NX_FAKE_PMAP_PORT
         : prog == PROG_MOUNT ? NX_FAKE_MOUNT_PORT
                              : NX_FAKE_NFS_PORT;
}

TEST(HostileLimits, EveryProcedureTakesItsLargestReplyAndRefusesOneByteMore) {
  for (int i = 0; i < nx_nprocs; i++) {
    bool covered = false;
    for (const proc_case &c : kCases)
      covered |=
          c.prog == nx_procs[i].prog && c.vers == nx_procs[i].vers && c.proc == nx_procs[i].proc;
    EXPECT_TRUE(covered) << nx_procs[i].name << " has no case";
  }
  ASSERT_EQ(nx_fake_load(kTree), 0);
  sim_front front({NX_FAKE_PMAP_PORT, NX_FAKE_MOUNT_PORT, NX_FAKE_NFS_PORT});
  std::atomic<size_t> size{0};
  // Every call is answered with an accepted reply of `size` bytes: the header, then zeros.
  front.set_hook([&](const sim_front_call &c, sim_front_reply &r) {
    xb x;
    send_reply(r, x.accepted(call_view(c).xid));
    r.bytes.resize(size.load());
  });
  sim_front::hook_scope unhook{front};
  ASSERT_TRUE(front.start()) << front.error();
  for (way w : {way::tcp, way::udp, way::bridge}) {
    raw_session rs(w);
    ASSERT_NE(rs.s.tx, nullptr);
    for (const proc_case &c : kCases) {
      if (w == way::udp && c.limit + 1 > kUdpLargest) continue;
      // The socket-backed I/O table under the bridge has the transport's record limit of
      // its own; a record beyond it fails there, as a transport failure.
      if (w == way::bridge && c.limit == kRecordMax) continue;
      nbuf_guard args;
      xenc e{&args.b};
      if (c.args) c.args(&e);
      const int port = front.port_for(sim_port_of(c.prog));
      for (size_t n : {c.limit, c.limit + 1}) {
        SCOPED_TRACE(testing::Message()
                     << way_name(w) << ", " << c.what << ", a reply of " << n << " bytes");
        size = n;
        nbuf_guard rep;
        xdec d;
        const int64_t before = rs.s.rpcs;
        const int rc = rpc(&rs.s, c.prog, c.proc, port, w == way::udp, args.b.n ? &args.b : nullptr,
                           &rep.b, &d);
        EXPECT_EQ(rs.s.rpcs - before, 1);
        if (n == c.limit) {
          EXPECT_EQ(rc, NX_OK) << rs.s.last_err;
          EXPECT_EQ(rep.b.n, n);
        } else {
          EXPECT_EQ(rc, NX_ELIMIT);
          EXPECT_EQ(rs.s.last_code, NX_ELIMIT);
          EXPECT_EQ(std::string(rs.s.last_err),
                    "reply record exceeds " + std::to_string(c.limit) + " bytes");
          EXPECT_EQ(rep.b.n, 0u);
          EXPECT_LT(rep.b.cap, c.limit) << "the refused record was buffered";
        }
      }
    }
  }
  front.stop();
}

struct HostileLookup : api_test {};

// A LOOKUP answered with a well-formed result followed by zeros up to 8 MiB, the largest
// record the transport takes, is refused from its length: before, it was received whole
// and its first bytes taken for the answer.
TEST_F(HostileLookup, AnEightMebibyteAnswerIsRefused) {
  std::atomic<bool> huge{false};
  front.set_hook([&](const sim_front_call &c, sim_front_reply &r) {
    call_view v(c);
    if (!huge || !v.is_nfs(NFS3_LOOKUP)) return;
    xb x;
    const nx_attr a = entry_attr(NF3REG, 1000, 99);
    x.accepted(v.xid).u32(NFS3_OK).fh(some_fh()).post_attr(&a).post_attr(nullptr);
    send_reply(r, x);
    r.bytes.resize(kRecordMax);
  });
  sim_front::hook_scope unhook{front};
  start(kTree);
  huge = true;
  const int64_t before = kvnfsc_rpc_count();
  {
    kvalloc::scope mem;
    EXPECT_STREQ(kvnfsc_stat_json("f"), "");
    EXPECT_EQ(kvnfsc_last_code(), KVNFSC_ELIMIT);
    EXPECT_STREQ(kvnfsc_last_error(), "reply record exceeds 672 bytes");
    if (kvalloc::available()) {
      printf("LOOKUP answered with 8 MiB: peak %" PRId64 " bytes\n", mem.peak());
      EXPECT_LT(mem.peak(), 64 * 1024);
    }
  }
  EXPECT_EQ(kvnfsc_rpc_count() - before, 1);
  // The session goes on with the next answer that fits.
  huge = false;
  const std::string st = kvnfsc_stat_json("f");
  EXPECT_NE(st.find("\"size\":1000"), std::string::npos) << st << kvnfsc_last_error();
}

} // namespace
