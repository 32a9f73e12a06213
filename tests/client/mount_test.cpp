// Connecting through the portmapper, listing exports, mounting and unmounting, over the
// scripted transport.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "client/mcache.h"
#include "client/test_support.h"

using namespace kvtest;

namespace {

// Drives nx_connect, nx_exports, nx_mount and nx_umount against a scripted transport and checks
// both the session fields they leave and the calls the transport recorded. Each test starts
// unconnected. It then either fixes both ports, in which case connecting sends nothing, or
// installs a fallback that answers GETPORT from a table keyed by program and protocol. Queued
// replies are used up in call order, so a script has to follow the client's sequence, for example
// UMNT of the old export, then MNT, then FSINFO. Call indexes and counts run on through a whole
// test, across several connects or mounts.
struct pmap_key {
  uint32_t prog, proto;
  // Orders by program first and protocol second, the strict ordering std::map needs. The same
  // program under TCP (6) and UDP (17) therefore stays two separate entries.
  bool operator<(const pmap_key &o) const {
    return prog != o.prog ? prog < o.prog : proto < o.proto;
  }
};

// The session and its transport live as long as the test, so state set by one call is still there
// for the next one unless the library resets it.
struct mount_fixture : ::testing::Test {
  script_session ss{false};
  nbuf rep{};

  // Clears the flag so that a test must go through nx_connect first; the "not connected" checks
  // rely on this.
  void SetUp() override {
    ss.s.connected = 0;
  }

  // Answers GETPORT from the table (unknown entries: 0); with tcp_dead, GETPORT over TCP
  // fails as a network error.
  void portmapper(std::map<pmap_key, uint32_t> table, bool tcp_dead = false) {
    // The lambda needs the record of the call being answered. It captures a pointer to the
    // transport that holds it, while the table is copied because the lambda outlives this
    // function's arguments.
    script_tx *t = &ss.t;
    ss.t.fallback = [table, tcp_dead, t](const parsed_call &c, const bytes &) {
      // Anything but GETPORT fails as a network error, so a stray call shows up as a failed result
      // instead of being answered by accident.
      if (c.prog != PROG_PMAP || c.proc != PMAPPROC_GETPORT)
        return answer{TX_ENET, {}, "unexpected call"};
      // The current index picks the recorded call now being answered. With tcp_dead its TCP form
      // fails and the UDP repeat falls through to the table.
      if (tcp_dead && !t->calls[t->current].udp)
        return answer{TX_ENET, {}, "connection to port 111 refused (111)"};
      // The declarators are evaluated left to right, so each xd_u32 takes the next argument word:
      // program, version, protocol, port.
      xdec a = c.args();
      uint32_t prog = xd_u32(&a), vers = xd_u32(&a), proto = xd_u32(&a), port = xd_u32(&a);
      EXPECT_EQ(vers, 3u);
      EXPECT_EQ(port, 0u);
      auto it = table.find(pmap_key{prog, proto});
      // A missing table entry is still a successful reply, carrying port 0, which is how a
      // portmapper says "not registered". It is not a failed call, and the client treats the two
      // differently.
      return answer{
          TX_OK, cat(accepted(c.xid), getport_res(it == table.end() ? 0 : it->second)), {}};
    };
  }

  // Always passes uid 1000 and gid 100; tests that care about the stored credentials call
  // nx_connect themselves.
  int connect(const char *host = "127.0.0.1", int timeout = 5000, int secure = 1) {
    return nx_connect(&ss.s, host, 1000, 100, timeout, secure);
  }

  // With both ports fixed nothing is sent, so call 0 in a test that uses this helper is its own
  // first request. A failed ASSERT_EQ leaves this helper but not the calling test.
  void connected() {
    ss.s.opt.fixed_mount_port = 20048;
    ss.s.opt.fixed_nfs_port = 2049;
    ASSERT_EQ(connect(), NX_OK);
  }
};

// ---- nx_connect --------------------------------------------------------------------

TEST_F(mount_fixture, HostValidation) {
  ss.s.opt.fixed_mount_port = 1;
  ss.s.opt.fixed_nfs_port = 2;
  // An empty msg goes with success. The rows pin the length limit (255 characters pass, 256 do
  // not) and show that colons, a percent sign and non-ASCII bytes are accepted while blanks, '/',
  // '#' and '?' are refused.
  struct row {
    std::string host;
    int code;
    const char *msg;
  } rows[] = {
      {std::string(255, 'h'), NX_OK, ""},
      {std::string(256, 'h'), NX_EINVAL, "host is empty or too long"},
      {"", NX_EINVAL, "host is empty or too long"},
      {"my host", NX_EINVAL, "host contains an invalid character"},
      {"my\thost", NX_EINVAL, "host contains an invalid character"},
      {"host/x", NX_EINVAL, "host contains an invalid character"},
      {"host#1", NX_EINVAL, "host contains an invalid character"},
      {"host?a", NX_EINVAL, "host contains an invalid character"},
      {"::1", NX_OK, ""},
      {"fe80::1%lo", NX_OK, ""},
      {"h\xc3\xa9te", NX_OK, ""},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.host);
    ss.s.connected = 0;
    // Plants a known host so that a refused name can be seen to leave the earlier one in place,
    // while an accepted name replaces it.
    snprintf(ss.s.host, sizeof ss.s.host, "%s", "before");
    EXPECT_EQ(connect(r.host.c_str()), r.code);
    EXPECT_STREQ(ss.s.last_err, r.msg);
    EXPECT_STREQ(ss.s.host, r.code == NX_OK ? r.host.c_str() : "before");
    EXPECT_EQ(ss.s.connected, r.code == NX_OK ? 1 : 0);
  }
  EXPECT_EQ(nx_connect(&ss.s, nullptr, 0, 0, 0, 0), NX_EINVAL);
  EXPECT_EQ(ss.t.ncalls(), 0u); // both ports configured: nothing is sent
}

TEST_F(mount_fixture, StoresCredentialsAndResetsConnectionState) {
  connected();
  // From here to nx_fail the session is filled with leftovers of an earlier use: mount, FSINFO,
  // cache entry, reserved-port fall-back and error. The next connect has to clear each of them.
  ss.s.mounted = 1;
  ss.s.have_fsinfo = 1;
  ss.s.no_plus = 1;
  nx_fh fh = make_fh("x");
  nx_attr at = make_attr(NF3REG);
  cache_put(&ss.s, "/a", &fh, &at);
  ss.t.tx.secure_fell_back = 1;
  nx_fail(&ss.s, NX_ENET, "earlier");

  // A timeout of 0 selects the default of 60000 ms, and secure 0 must reach the transport as well
  // as the session.
  ASSERT_EQ(nx_connect(&ss.s, "server", 7, 8, 0, 0), NX_OK);
  EXPECT_STREQ(ss.s.host, "server");
  EXPECT_EQ(ss.s.uid, 7);
  EXPECT_EQ(ss.s.gid, 8);
  EXPECT_EQ(ss.s.timeout_ms, 60000);
  EXPECT_EQ(ss.s.secure, 0);
  EXPECT_EQ(ss.t.tx.secure, 0);
  EXPECT_EQ(ss.t.tx.secure_fell_back, 0);
  EXPECT_STREQ(ss.s.stamp_host, "kelvanestudio");
  EXPECT_EQ(ss.s.mounted, 0);
  EXPECT_EQ(ss.s.have_fsinfo, 0);
  EXPECT_EQ(ss.s.no_plus, 0);
  EXPECT_EQ(ss.s.mc->ncache, 0);
  EXPECT_EQ(ss.s.last_code, 0);
  EXPECT_STREQ(ss.s.last_err, "");

  // A negative timeout takes the default too, and any non-zero secure value such as 7 is stored as
  // 1 in both places.
  ASSERT_EQ(nx_connect(&ss.s, "server", 7, 8, -5, 7), NX_OK);
  EXPECT_EQ(ss.s.timeout_ms, 60000);
  EXPECT_EQ(ss.s.secure, 1);
  EXPECT_EQ(ss.t.tx.secure, 1);
}

TEST_F(mount_fixture, AsksThePortmapperForMountAndNfsOverTcp) {
  portmapper({{{PROG_MOUNT, 6}, 20048}, {{PROG_NFS, 6}, 2049}});
  // Starts with the UDP flag set, so the check below proves that finding MOUNT over TCP clears it.
  ss.s.mount_udp = 1;
  ASSERT_EQ(connect(), NX_OK);
  EXPECT_EQ(ss.s.mount_port, 20048);
  EXPECT_EQ(ss.s.nfs_port, 2049);
  EXPECT_EQ(ss.s.mount_udp, 0);
  ASSERT_EQ(ss.t.ncalls(), 2u);
  // MOUNT is asked for first and NFS second, both as portmapper version 2 calls without
  // credentials, over TCP to port 111.
  for (size_t i = 0; i < 2; i++) {
    parsed_call c = ss.t.parsed(i);
    EXPECT_EQ(ss.t.calls[i].port, 111);
    EXPECT_EQ(ss.t.calls[i].udp, 0);
    EXPECT_EQ(c.vers, 2u);
    EXPECT_EQ(c.cred_flavor, AUTH_NONE_FLAVOR);
    xdec a = c.args();
    EXPECT_EQ(xd_u32(&a), i == 0 ? PROG_MOUNT : PROG_NFS);
  }
}

TEST_F(mount_fixture, MountRegisteredOnlyForUdpSendsMountCallsOverUdp) {
  // MOUNT has no TCP entry, so the sequence is MOUNT/TCP giving 0, MOUNT/UDP giving 635, then
  // NFS/TCP giving 2049. That makes three calls, with the UDP question at index 1.
  portmapper({{{PROG_MOUNT, 17}, 635}, {{PROG_NFS, 6}, 2049}});
  ASSERT_EQ(connect(), NX_OK);
  EXPECT_EQ(ss.s.mount_udp, 1);
  EXPECT_EQ(ss.s.mount_port, 635);
  ASSERT_EQ(ss.t.ncalls(), 3u);
  parsed_call udp_query = ss.t.parsed(1);
  // The first two words, program and version, are read just to reach the protocol, the third
  // argument.
  xdec a = udp_query.args();
  (void)xd_u32(&a);
  (void)xd_u32(&a);
  EXPECT_EQ(xd_u32(&a), 17u);

  // The queued reply is used ahead of the portmapper fallback, which is still installed and would
  // fail an EXPORT call.
  ss.t.ok(exports_res({}));
  nx_export *v = nullptr;
  int n = -1;
  ASSERT_EQ(nx_exports(&ss.s, &v, &n), NX_OK);
  EXPECT_EQ(ss.t.calls.back().udp, 1);
  EXPECT_EQ(ss.t.calls.back().port, 635);
}

// Whether MOUNT goes as datagrams is a fact about one server: connecting a second
// session to a server with MOUNT over TCP leaves the first one's calls on UDP.
TEST_F(mount_fixture, MountOverUdpBelongsToTheSessionThatFoundIt) {
  portmapper({{{PROG_MOUNT, 17}, 635}, {{PROG_NFS, 6}, 2049}});
  ASSERT_EQ(connect(), NX_OK);
  // The second session has its own transport and fixed ports, so its connect sends no query and
  // settles on TCP for MOUNT.
  script_session other{false};
  other.s.connected = 0;
  other.s.opt.fixed_mount_port = 20048;
  other.s.opt.fixed_nfs_port = 2049;
  ASSERT_EQ(nx_connect(&other.s, "127.0.0.1", 0, 0, 5000, 0), NX_OK);
  EXPECT_EQ(other.s.mount_udp, 0);

  ss.t.ok(exports_res({}));
  nx_export *v = nullptr;
  int n = -1;
  ASSERT_EQ(nx_exports(&ss.s, &v, &n), NX_OK);
  EXPECT_EQ(ss.t.calls.back().udp, 1);
  other.t.ok(exports_res({}));
  ASSERT_EQ(nx_exports(&other.s, &v, &n), NX_OK);
  EXPECT_EQ(other.t.calls.back().udp, 0);
}

TEST_F(mount_fixture, PortmapperAnswers) {
  // The nfs_port column is compared for successful rows alone. A port of 65536 has to be refused
  // as malformed: cut to 16 bits it would become 0 and look like an unregistered program.
  struct row {
    const char *what;
    std::map<pmap_key, uint32_t> table;
    int code;
    const char *msg;
    int nfs_port;
  } rows[] = {
      {"mount nowhere",
       {{{PROG_NFS, 6}, 2049}},
       NX_ENOPROG,
       "MOUNT v3 is not registered with the portmapper",
       0},
      {"v4 only",
       {{{PROG_MOUNT, 6}, 20048}},
       NX_ENOTSUP,
       "the server does not register NFS v3 over TCP (v4-only server?)",
       0},
      {"port 65536",
       {{{PROG_MOUNT, 6}, 65536}},
       NX_EPROTO,
       "portmapper: malformed GETPORT reply",
       0},
      {"port 65535", {{{PROG_MOUNT, 6}, 65535}, {{PROG_NFS, 6}, 65535}}, NX_OK, "", 65535},
  };
  // The rows share one session and replace the fallback each time, so a row also shows that the
  // previous row's error text and connected flag do not linger.
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    portmapper(r.table);
    EXPECT_EQ(connect(), r.code);
    EXPECT_STREQ(ss.s.last_err, r.msg);
    EXPECT_EQ(ss.s.connected, r.code == NX_OK ? 1 : 0);
    if (r.code == NX_OK) EXPECT_EQ(ss.s.nfs_port, r.nfs_port);
  }
}

TEST_F(mount_fixture, FailedNfsQueryFallsBackTo2049) {
  ss.t.ok(getport_res(20048));
  // The NFS query itself fails here, which is not the same as an answer of port 0. A failed query
  // falls back to 2049, while port 0 ends the connect with NX_ENOTSUP, as in the "v4 only" row
  // above.
  ss.t.with_xid(accepted(0, ACCEPT_SYSTEM_ERR));
  ASSERT_EQ(connect(), NX_OK);
  EXPECT_EQ(ss.s.nfs_port, 2049);
  // The error recorded by the failed query must not survive into a connect that succeeds.
  EXPECT_EQ(ss.s.last_code, 0);
  EXPECT_STREQ(ss.s.last_err, "");
}

// The host's cancel flag ends a connect in its NFS query too: no fall-back to 2049, and
// the connect fails as cancelled instead of succeeding.
TEST_F(mount_fixture, CancelDuringTheNfsQueryEndsTheConnect) {
  // Static storage keeps the address valid for the library and lets the captureless lambda below
  // reach the flag. It is set back to 0 because the value would carry over into a repeated run.
  static volatile int flag = 0;
  flag = 0;
  nx_set_cancel(&flag);
  ss.t.ok(getport_res(20048));
  // The flag goes up while the second call is being answered, so a network error and a cancel
  // arrive together and the cancel has to decide both the code and the text.
  ss.t.on([](const parsed_call &, const bytes &) {
    flag = 1;
    return answer{TX_ENET, {}, "no reply"};
  });
  EXPECT_EQ(connect(), NX_ECANCELLED);
  EXPECT_STREQ(ss.s.last_err, "cancelled");
  EXPECT_EQ(ss.s.connected, 0);
  // The flag is registered without a session, so leaving it set to 1 would cancel later tests. The
  // checks above are EXPECTs, which lets control reach this line even when one fails.
  nx_set_cancel(nullptr);
}

TEST_F(mount_fixture, PortmapperOverUdpOnly) {
  portmapper({{{PROG_MOUNT, 6}, 20048}, {{PROG_NFS, 6}, 2049}}, true);
  ASSERT_EQ(connect(), NX_OK);
  EXPECT_EQ(ss.s.mount_port, 20048);
  EXPECT_EQ(ss.s.nfs_port, 2049);
  // Each of the two queries is tried over TCP, fails, and is repeated over UDP. Calls 0 and 2 are
  // TCP and calls 1 and 3 are UDP, hence the i % 2 below.
  ASSERT_EQ(ss.t.ncalls(), 4u);
  for (size_t i = 0; i < 4; i++)
    EXPECT_EQ(ss.t.calls[i].udp, int(i % 2)) << i;
}

TEST_F(mount_fixture, OnlyNetworkFailuresOfGetportAreRetriedOverUdp) {
  // An authentication failure stands after one call, because asking again over UDP is kept for
  // network errors.
  ss.t.fail(TX_EAUTH, "refused");
  EXPECT_EQ(connect(), NX_EAUTH);
  EXPECT_EQ(ss.t.ncalls(), 1u);
  // Both transports fail here, and the text kept is that of the last attempt, the UDP one. The
  // count is cumulative: 1 call before plus 2 now gives 3.
  ss.t.fail(TX_ENET, "tcp down").fail(TX_ENET, "no UDP reply from port 111");
  EXPECT_EQ(connect(), NX_ENET);
  EXPECT_STREQ(ss.s.last_err, "no UDP reply from port 111");
  EXPECT_EQ(ss.t.ncalls(), 3u);
}

TEST_F(mount_fixture, FixedMountPortClearsMountUdp) {
  // Stands for a flag left by an earlier server. A fixed MOUNT port skips the query that would
  // have settled the transport, so connect has to clear the flag itself.
  ss.s.mount_udp = 1;
  ss.s.opt.fixed_mount_port = 4000;
  portmapper({{{PROG_NFS, 6}, 2050}});
  ASSERT_EQ(connect(), NX_OK);
  EXPECT_EQ(ss.s.mount_udp, 0);
  EXPECT_EQ(ss.s.mount_port, 4000);
  EXPECT_EQ(ss.s.nfs_port, 2050);
  EXPECT_EQ(ss.t.ncalls(), 1u);
}

// ---- nx_exports ----------------------------------------------------------------------

TEST_F(mount_fixture, ExportsNeedAConnection) {
  // The odd starting pointer and count show that both outputs are reset even when the call is
  // refused before anything is sent.
  nx_export *v = reinterpret_cast<nx_export *>(1);
  int n = 5;
  EXPECT_EQ(nx_exports(&ss.s, &v, &n), NX_ENOTCONN);
  EXPECT_EQ(v, nullptr);
  EXPECT_EQ(n, 0);
  EXPECT_STREQ(ss.s.last_err, "not connected");
}

TEST_F(mount_fixture, ExportsAreDecodedAndConverted) {
  connected();
  ss.s.opt.charset = CS_LATIN1;
  // In Latin-1 the accented letter is the single byte E9; the caller must receive it as the two
  // UTF-8 bytes C3 A9.
  ss.t.ok(exports_res({{"/srv/caf\xe9", {"*", "10.0.0.0/8"}}, {"/pub", {}}}));
  nx_export *v = nullptr;
  int n = 0;
  ASSERT_EQ(nx_exports(&ss.s, &v, &n), NX_OK);
  ASSERT_EQ(n, 2);
  EXPECT_STREQ(v[0].path, "/srv/caf\xc3\xa9");
  ASSERT_EQ(v[0].ngroups, 2);
  EXPECT_STREQ(v[0].groups[0], "*");
  EXPECT_STREQ(v[0].groups[1], "10.0.0.0/8");
  EXPECT_STREQ(v[1].path, "/pub");
  EXPECT_EQ(v[1].ngroups, 0);
  // An export without groups has a null array and not an empty one, so callers must go by ngroups.
  EXPECT_EQ(v[1].groups, nullptr);
  // The caller owns the list and has to give it back together with its count.
  nx_exports_free(v, n);
  parsed_call c = ss.t.parsed(0);
  EXPECT_EQ(c.prog, PROG_MOUNT);
  EXPECT_EQ(c.proc, MNT3_EXPORT);
  EXPECT_TRUE(c.arg_bytes.empty());
  EXPECT_EQ(ss.t.calls[0].port, 20048);
}

TEST_F(mount_fixture, EmptyExportListIsNullAndZero) {
  connected();
  ss.t.ok(exports_res({}));
  // Non-zero starting values prove that success with no exports writes null and 0 instead of
  // leaving the outputs alone.
  nx_export *v = reinterpret_cast<nx_export *>(1);
  int n = 3;
  ASSERT_EQ(nx_exports(&ss.s, &v, &n), NX_OK);
  EXPECT_EQ(v, nullptr);
  EXPECT_EQ(n, 0);
  nx_exports_free(nullptr, 0);
}

TEST_F(mount_fixture, ExportListLimits) {
  connected();
  // Just the first entry gets the long path and the groups, so one limit is tested at a time. The
  // path length counts the leading slash, and exports must be at least 1 because v[0] is used.
  auto many = [](int exports, int groups, size_t pathlen) {
    std::vector<export_def> v(static_cast<size_t>(exports));
    for (auto &e : v)
      e.path = "/e";
    v[0].path = "/" + std::string(pathlen - 1, 'p');
    v[0].groups.assign(static_cast<size_t>(groups), "g");
    return exports_res(v);
  };
  struct row {
    const char *what;
    bytes body;
    int code;
    int n;
  } rows[] = {
      {"10000 exports", many(10000, 0, 2), NX_OK, 10000},
      {"10001 exports", many(10001, 0, 2), NX_ELIMIT, 0},
      {"10000 groups", many(1, 10000, 2), NX_OK, 1},
      {"10001 groups", many(1, 10001, 2), NX_ELIMIT, 0},
      {"4096-byte path", many(1, 0, 4096), NX_OK, 1},
      {"4097-byte path", many(1, 0, 4097), NX_ELIMIT, 0},
  };
  // Each limit is inclusive: 10000 exports, 10000 groups and a 4096-byte path pass, and one more
  // gives NX_ELIMIT, a different code from the NX_EPROTO of a malformed reply.
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    ss.t.ok(r.body);
    nx_export *v = nullptr;
    int n = -1;
    EXPECT_EQ(nx_exports(&ss.s, &v, &n), r.code);
    EXPECT_EQ(n, r.n);
    if (r.code == NX_OK) {
      EXPECT_EQ(strlen(v[0].path) >= 2, true);
    } else {
      EXPECT_EQ(v, nullptr);
      EXPECT_STREQ(ss.s.last_err,
                   "MOUNTPROC3_EXPORT: a length in the reply exceeds the decode limit");
    }
    // Runs for failed rows too, where it gets a null list and a count of 0.
    nx_exports_free(v, n);
  }
}

TEST_F(mount_fixture, MalformedExportListsFailWhole) {
  connected();
  bytes good = exports_res({{"/a", {"g1", "g2"}}, {"/b", {}}});
  // The cuts fall after the first "entry follows" word, after the path, after the length of the
  // first group name, and before the final end-of-list word. In the last case both exports are
  // complete, yet none may be returned.
  for (size_t cut : {size_t(4), size_t(12), size_t(20), good.size() - 4}) {
    SCOPED_TRACE(cut);
    ss.t.ok(bytes(good.begin(), good.begin() + static_cast<long>(cut)));
    nx_export *v = nullptr;
    int n = 0;
    EXPECT_EQ(nx_exports(&ss.s, &v, &n), NX_EPROTO);
    EXPECT_STREQ(ss.s.last_err, "MOUNTPROC3_EXPORT: malformed reply");
    EXPECT_EQ(v, nullptr);
  }
  // An XDR boolean is 0 or 1, so a 2 in the "entry follows" place is malformed and must not count
  // as true.
  xb bad_bool;
  bad_bool.u32(2);
  ss.t.ok(bad_bool.get());
  nx_export *v = nullptr;
  int n = 0;
  EXPECT_EQ(nx_exports(&ss.s, &v, &n), NX_EPROTO);
}

// ---- nx_mount / nx_umount ------------------------------------------------------------

TEST_F(mount_fixture, MountNeedsAConnectionAndAValidPath) {
  EXPECT_EQ(nx_mount(&ss.s, "/x"), NX_ENOTCONN);
  EXPECT_STREQ(ss.s.last_err, "not connected");
  connected();
  for (const char *p : {static_cast<const char *>(nullptr), ""}) {
    EXPECT_EQ(nx_mount(&ss.s, p), NX_EINVAL);
    EXPECT_STREQ(ss.s.last_err, "export path is empty or longer than MNTPATHLEN");
  }
  // One slash plus 1024 letters makes 1025 bytes, one over the limit; p1024 below is the longest
  // path that is sent.
  std::string p1025 = "/" + std::string(1024, 'a');
  EXPECT_EQ(nx_mount(&ss.s, p1025.c_str()), NX_EINVAL);
  ss.s.opt.charset = CS_ASCII;
  EXPECT_EQ(nx_mount(&ss.s, "/caf\xc3\xa9"), NX_ECHARSET);
  EXPECT_STREQ(ss.s.last_err, "export path is not representable in the server charset");
  // The bad paths and the unrepresentable one are all refused locally, before any request goes
  // out.
  EXPECT_EQ(ss.t.ncalls(), 0u);

  ss.s.opt.charset = CS_UTF8;
  std::string p1024 = "/" + std::string(1023, 'a');
  // A server refusal is enough here, since the test is about the path sent. It also ends the mount
  // before FSINFO, leaving exactly one call.
  ss.t.ok(mnt_err(MNT3ERR_NOENT));
  EXPECT_EQ(nx_mount(&ss.s, p1024.c_str()), NX_ENOENT);
  ASSERT_EQ(ss.t.ncalls(), 1u);
  parsed_call mnt = ss.t.parsed(0);
  xdec a = mnt.args();
  size_t n = 0;
  // The limit of 2000 is above 1024, so the decoder returns the whole path and a truncated one
  // would show in the comparison.
  const unsigned char *sent = xd_opaque(&a, &n, 2000);
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(sent), n), p1024);
}

TEST_F(mount_fixture, MountKeepsRootAndAsksFsinfo) {
  connected();
  ss.s.opt.charset = CS_LATIN1;
  nx_fh root = make_fh("the-root-handle");
  fsinfo_def f;
  f.rtmax = 65536;
  f.rtpref = 32768;
  ss.t.ok(mnt_ok(root)).ok(fsinfo_ok(f));
  // An old error is planted to show that a successful mount clears it.
  nx_fail(&ss.s, NX_ENET, "earlier");
  ASSERT_EQ(nx_mount(&ss.s, "/caf\xc3\xa9"), NX_OK);
  EXPECT_EQ(ss.s.mounted, 1);
  EXPECT_EQ(ss.s.root.n, root.n);
  EXPECT_EQ(memcmp(ss.s.root.d, root.d, root.n), 0);
  EXPECT_STREQ(ss.s.export_path, "/caf\xc3\xa9"); // the UTF-8 text, not the sent bytes
  EXPECT_EQ(ss.s.have_fsinfo, 1);
  EXPECT_EQ(ss.s.rtmax, 65536u);
  EXPECT_EQ(ss.s.last_code, 0);
  EXPECT_STREQ(ss.s.last_err, "");
  ASSERT_EQ(ss.t.ncalls(), 2u);
  parsed_call mnt = ss.t.parsed(0);
  EXPECT_EQ(mnt.prog, PROG_MOUNT);
  EXPECT_EQ(mnt.proc, MNT3_MNT);
  EXPECT_EQ(mnt.cred_flavor, AUTH_SYS_FLAVOR);
  // On the wire the path is in the server's charset, so the letter kept as C3 A9 in export_path is
  // sent as the single byte E9.
  xb want;
  want.opaque("/caf\xe9");
  EXPECT_EQ(mnt.arg_bytes, want.get());
  parsed_call fs = ss.t.parsed(1);
  EXPECT_EQ(fs.prog, PROG_NFS);
  EXPECT_EQ(fs.proc, NFS3_FSINFO);
  EXPECT_EQ(ss.t.calls[1].port, 2049);
  // FSINFO has to ask about the root handle that MNT just returned, so its arguments are exactly
  // that handle.
  xb wantfh;
  wantfh.fh(root);
  EXPECT_EQ(fs.arg_bytes, wantfh.get());
}

TEST_F(mount_fixture, FsinfoFailureDoesNotFailTheMount) {
  connected();
  ss.t.ok(mnt_ok(make_fh("r"))).ok(nfs_err(NFS3ERR_STALE));
  ASSERT_EQ(nx_mount(&ss.s, "/x"), NX_OK);
  EXPECT_EQ(ss.s.have_fsinfo, 0);
  EXPECT_EQ(ss.s.last_code, 0);
  // With no FSINFO values to go by, reads use the default size of 32768.
  EXPECT_EQ(nx_rsize(&ss.s), 32768u);
}

TEST_F(mount_fixture, RefusedMounts) {
  constexpr char kHint[] =
      "mount refused: UseSecuePort is on but this process may not bind a port < 1024 (needs "
      "root/CAP_NET_BIND_SERVICE); the export probably has the 'secure' option";
  // Statuses 1 and 13 both mean refused access, and the secure setting shapes the result. With
  // secure off, the text mentions a reserved port; with it on and granted, it does not; with it on
  // but fallen back, the code becomes NX_ERESVPORT. Status 2 keeps its own code even after a
  // fall-back.
  struct row {
    uint32_t st;
    int secure;
    int fell_back; // the transport could not have the reserved port asked for
    int code;
    const char *msg;
  } rows[] = {
      {13, 0, 0, NX_EACCES,
       "mount refused (mountstat3 13): this client is not allowed by the export, or it needs a "
       "reserved source port"},
      {13, 1, 0, NX_EACCES,
       "mount refused (mountstat3 13): this client is not allowed by the export"},
      {1, 1, 0, NX_EACCES,
       "mount refused (mountstat3 1): this client is not allowed by the export"},
      {13, 1, 1, NX_ERESVPORT, kHint},
      {1, 1, 1, NX_ERESVPORT, kHint},
      {2, 1, 1, NX_ENOENT, "mount failed (mountstat3 2)"},
      {2, 0, 0, NX_ENOENT, "mount failed (mountstat3 2)"},
      {20, 0, 0, NX_ENOTDIR, "mount failed (mountstat3 20)"},
      {10006, 0, 0, NX_ESERVER, "mount failed (mountstat3 10006)"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message()
                 << r.st << " secure " << r.secure << " fell back " << r.fell_back);
    ss.s.opt.fixed_mount_port = 20048;
    ss.s.opt.fixed_nfs_port = 2049;
    ASSERT_EQ(connect("127.0.0.1", 5000, r.secure), NX_OK);
    // Has to follow the connect, which resets this flag to 0.
    ss.t.tx.secure_fell_back = r.fell_back;
    ss.t.ok(mnt_err(r.st));
    EXPECT_EQ(nx_mount(&ss.s, "/x"), r.code);
    EXPECT_STREQ(ss.s.last_err, r.msg);
    EXPECT_EQ(ss.s.mounted, 0);
  }
}

TEST_F(mount_fixture, MountReplyHandleBounds) {
  connected();
  nx_fh h64{};
  h64.n = 64;
  memset(h64.d, 7, 64);
  ss.t.ok(mnt_ok(h64)).fail(TX_ENET);
  ASSERT_EQ(nx_mount(&ss.s, "/x"), NX_OK);
  EXPECT_EQ(ss.s.root.n, 64u);

  // A handle of 65 bytes is one over the maximum of 64 and is reported as a limit error, not as a
  // malformed reply.
  xb h65;
  unsigned char d65[65] = {};
  h65.u32(0).opaque(d65, 65);
  ss.t.ok({}).ok(h65.get()); // UMNT of the first mount, then MNT
  EXPECT_EQ(nx_mount(&ss.s, "/x"), NX_ELIMIT);
  EXPECT_STREQ(ss.s.last_err, "MOUNTPROC3_MNT: a length in the reply exceeds the decode limit");

  // Announces a 16-byte handle but supplies 4 bytes. The failed remount above already gave up the
  // old mount, so no UMNT comes first and the script holds the MNT reply alone.
  xb cut;
  cut.u32(0).u32(16).u32(1);
  ss.t.ok(cut.get());
  EXPECT_EQ(nx_mount(&ss.s, "/x"), NX_EPROTO);
  EXPECT_STREQ(ss.s.last_err, "MOUNTPROC3_MNT: malformed reply");

  // An empty body lacks even the status word and is reported as truncated, apart from a reply that
  // breaks off later.
  ss.t.ok({});
  EXPECT_EQ(nx_mount(&ss.s, "/x"), NX_EPROTO);
  EXPECT_STREQ(ss.s.last_err, "MOUNTPROC3_MNT: truncated");
  EXPECT_EQ(ss.s.mounted, 0);
}

TEST_F(mount_fixture, RemountUnmountsTheOldExportFirst) {
  connected();
  ss.s.timeout_ms = 60000;
  ss.t.ok(mnt_ok(make_fh("r1"))).ok(fsinfo_ok());
  ASSERT_EQ(nx_mount(&ss.s, "/one"), NX_OK);
  ss.t.ok({}).ok(mnt_ok(make_fh("r2"))).ok(fsinfo_ok());
  ASSERT_EQ(nx_mount(&ss.s, "/two"), NX_OK);
  ASSERT_EQ(ss.t.ncalls(), 5u);
  parsed_call um = ss.t.parsed(2);
  EXPECT_EQ(um.prog, PROG_MOUNT);
  EXPECT_EQ(um.proc, MNT3_UMNT);
  xb want;
  want.opaque("/one");
  EXPECT_EQ(um.arg_bytes, want.get());
  // Letting go of the old export gets at most 3000 ms even though the session allows 60000, so a
  // dead server cannot hold up the new mount for long. MNT then has the full time again.
  expect_budget(ss.t.calls[2], 3000);
  expect_budget(ss.t.calls[3], 60000);
  EXPECT_EQ(ss.t.parsed(3).proc, MNT3_MNT);
  EXPECT_STREQ(ss.s.export_path, "/two");
  EXPECT_EQ(ss.s.root.n, 2u);
}

TEST_F(mount_fixture, FailedRemountEarlyKeepsOldMountLaterLosesIt) {
  connected();
  ss.t.ok(mnt_ok(make_fh("r1"))).ok(fsinfo_ok());
  ASSERT_EQ(nx_mount(&ss.s, "/one"), NX_OK);
  // The path is checked before the old export is let go, so a bad argument leaves the mount as it
  // was.
  EXPECT_EQ(nx_mount(&ss.s, ""), NX_EINVAL);
  EXPECT_EQ(ss.s.mounted, 1);
  EXPECT_STREQ(ss.s.export_path, "/one");
  // Here UMNT has already been sent when the server refuses the new path, so there is no old mount
  // to return to and the session ends unmounted.
  ss.t.ok({}).ok(mnt_err(MNT3ERR_ACCES));
  EXPECT_EQ(nx_mount(&ss.s, "/two"), NX_EACCES);
  EXPECT_EQ(ss.s.mounted, 0);
  EXPECT_EQ(ss.s.export_path, nullptr);
}

// Remounting the export the session holds, with the session's own export path as the
// argument (what a host gets back from the library and hands in again to refresh its
// mount).
TEST_F(mount_fixture, RemountWithTheSessionsOwnExportPath) {
  connected();
  const std::string path = "/srv/media/films-and-series/collection";
  ss.t.ok(mnt_ok(make_fh("r1"))).ok(fsinfo_ok());
  ASSERT_EQ(nx_mount(&ss.s, path.c_str()), NX_OK);

  ss.t.ok({}).ok(mnt_ok(make_fh("r2"))).ok(fsinfo_ok());
  // The argument points at memory the session releases along with the old mount, so nx_mount must
  // hold its own copy before that. Comparing the MNT bytes in call 3 checks that the text
  // survived.
  ASSERT_EQ(nx_mount(&ss.s, ss.s.export_path), NX_OK);
  ASSERT_EQ(ss.t.ncalls(), 5u);
  xb want;
  want.opaque(path);
  EXPECT_EQ(ss.t.parsed(2).proc, MNT3_UMNT);
  EXPECT_EQ(ss.t.parsed(2).arg_bytes, want.get());
  EXPECT_EQ(ss.t.parsed(3).proc, MNT3_MNT);
  EXPECT_EQ(ss.t.parsed(3).arg_bytes, want.get());
  ASSERT_NE(ss.s.export_path, nullptr);
  EXPECT_EQ(std::string(ss.s.export_path), path);
  EXPECT_EQ(ss.s.mounted, 1);
  EXPECT_EQ(ss.s.root.n, 2u);
}

// A remount of the own path that the server refuses still ends unmounted, without
// touching the released path.
TEST_F(mount_fixture, RefusedRemountWithTheSessionsOwnExportPath) {
  connected();
  ss.t.ok(mnt_ok(make_fh("r1"))).ok(fsinfo_ok());
  ASSERT_EQ(nx_mount(&ss.s, "/srv/media/films-and-series/collection"), NX_OK);
  ss.t.ok({}).ok(mnt_err(MNT3ERR_NOENT));
  EXPECT_EQ(nx_mount(&ss.s, ss.s.export_path), NX_ENOENT);
  EXPECT_STREQ(ss.s.last_err, "mount failed (mountstat3 2)");
  EXPECT_EQ(ss.s.mounted, 0);
  EXPECT_EQ(ss.s.export_path, nullptr);
}

TEST_F(mount_fixture, UmountClearsStateEvenWhenTheCallFails) {
  connected();
  nx_umount(&ss.s); // not mounted: nothing is sent
  EXPECT_EQ(ss.t.ncalls(), 0u);

  ss.t.ok(mnt_ok(make_fh("r1"))).ok(fsinfo_ok());
  ASSERT_EQ(nx_mount(&ss.s, "/one"), NX_OK);
  ss.s.opt.use_cache = 1;
  nx_fh fh = make_fh("x");
  nx_attr at = make_attr(NF3REG);
  cache_put(&ss.s, "/a", &fh, &at);
  // UMNT takes the smaller of the session timeout and 3000 ms, so 1000 stays 1000 here. The
  // session's own value must be unchanged afterwards.
  ss.s.timeout_ms = 1000;
  ss.s.opt.reconnect = 0; // the one failed call stands
  ss.t.fail(TX_ENET, "no reply from port 20048 (timeout or connection closed)");
  nx_umount(&ss.s);
  expect_budget(ss.t.calls.back(), 1000);
  EXPECT_EQ(ss.s.timeout_ms, 1000);
  EXPECT_EQ(ss.s.mounted, 0);
  EXPECT_EQ(ss.s.export_path, nullptr);
  EXPECT_EQ(ss.s.mc->ncache, 0);
  // The failure is left in the session for the caller to read, although the local state is cleared
  // all the same.
  EXPECT_EQ(ss.s.last_code, NX_ENET);
  EXPECT_STREQ(ss.s.last_err, "no reply from port 20048 (timeout or connection closed)");
}

TEST_F(mount_fixture, MountCallsFollowMountUdp) {
  connected();
  // Set after connecting, because nx_connect with a fixed MOUNT port clears the flag.
  ss.s.mount_udp = 1;
  ss.t.ok(mnt_ok(make_fh("r"))).ok(fsinfo_ok());
  ASSERT_EQ(nx_mount(&ss.s, "/x"), NX_OK);
  EXPECT_EQ(ss.t.calls[0].udp, 1);
  EXPECT_EQ(ss.t.calls[1].udp, 0); // NFS always takes the stream path
  ss.t.ok({});
  nx_umount(&ss.s);
  EXPECT_EQ(ss.t.calls[2].udp, 1);
}

} // namespace
