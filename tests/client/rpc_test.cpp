// The RPC call path: call message bytes and credentials, XIDs, the read-only table,
// reply-header outcomes, transport result mapping, status mapping and failure recording.
#include <gtest/gtest.h>
#include <time.h>

#include <string>

#include "client/mcache.h"
#include "client/test_support.h"

using namespace kvtest;

namespace {

// Writes each word as four big-endian bytes, so be32s({7, 8}) gives 00 00 00 07 00 00 00 08.
// Expected messages can then be listed word by word and compared byte for byte.
bytes be32s(std::initializer_list<uint32_t> words) {
  xb x;
  for (uint32_t w : words)
    x.u32(w);
  return x.get();
}

// Runs build_call and hands back a copy of the message, so the nbuf can be freed here whatever the
// outcome. A failed build returns empty bytes and is reported through EXPECT_EQ, since the fatal
// ASSERT macros cannot be used in a function that returns a value.
bytes built(nx_sess *s, uint32_t prog, uint32_t proc, const bytes &args, uint32_t *xid) {
  xb a;
  a.raw(args);
  nbuf call;
  nbuf_init(&call);
  int r = build_call(s, &call, prog, proc, &a.b, xid);
  bytes out = r == NX_OK ? bytes(call.p, call.p + call.n) : bytes{};
  nbuf_free(&call);
  EXPECT_EQ(r, NX_OK);
  return out;
}

TEST(BuildCall, PortmapperCallCarriesVersion2AndAuthNone) {
  script_session ss;
  // The session holds the last XID used, not the next one: 41 here makes the call go out as 42.
  ss.s.xid = 41;
  bytes args = be32s({PROG_MOUNT, 3, 6, 0});
  uint32_t xid = 0;
  bytes m = built(&ss.s, PROG_PMAP, PMAPPROC_GETPORT, args, &xid);
  EXPECT_EQ(xid, 42u);
  // The words in order: XID 42, message type 0 (call), RPC version 2, program 100000, version 2,
  // procedure 3, then flavor 0 with length 0 twice, for the credential and the verifier. The
  // arguments follow unchanged.
  EXPECT_EQ(m, cat(be32s({42, 0, 2, 100000, 2, 3, 0, 0, 0, 0}), args));
}

TEST(BuildCall, MountAndNfsCallsCarryThe40ByteAuthSysBody) {
  script_session ss;
  ss.s.uid = 1000;
  ss.s.gid = 100;
  for (uint32_t prog : {uint32_t(PROG_MOUNT), uint32_t(PROG_NFS)}) {
    uint32_t xid = 0;
    // The credential's stamp is read from the clock while the call is built, so the time is
    // sampled on both sides. Comparing with a single sample would fail whenever a second ticks
    // over in between.
    uint32_t before = static_cast<uint32_t>(time(nullptr));
    bytes m = built(&ss.s, prog, prog == PROG_NFS ? uint32_t(NFS3_GETATTR) : uint32_t(MNT3_MNT), {},
                    &xid);
    uint32_t after = static_cast<uint32_t>(time(nullptr));
    parsed_call c = parse_call(m);
    ASSERT_TRUE(c.ok);
    EXPECT_EQ(c.xid, xid);
    EXPECT_EQ(c.mtype, RPC_CALL);
    EXPECT_EQ(c.rpcvers, 2u);
    EXPECT_EQ(c.prog, prog);
    EXPECT_EQ(c.vers, 3u);
    EXPECT_EQ(c.cred_flavor, AUTH_SYS_FLAVOR);
    // The 40 bytes are stamp 4, name length 4, the 13-letter name padded to 16, uid 4, gid 4,
    // group count 4 and one group 4. The check is fatal because the code below slices the body
    // from its fifth byte.
    ASSERT_EQ(c.cred.size(), 40u);
    // xid_of simply reads a big-endian first word, so it serves for the stamp as well.
    uint32_t stamp = xid_of(c.cred);
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    bytes rest(c.cred.begin() + 4, c.cred.end());
    xb want;
    // The machine name is the stamp_host that script_session sets. The group list has one entry,
    // which repeats the gid 100.
    want.opaque("kelvanestudio").u32(1000).u32(100).u32(1).u32(100);
    EXPECT_EQ(rest, want.get());
    EXPECT_EQ(c.verf_flavor, AUTH_NONE_FLAVOR);
    EXPECT_TRUE(c.verf.empty());
    EXPECT_TRUE(c.arg_bytes.empty());
  }
}

TEST(BuildCall, XidsAreConsecutiveAndWrap) {
  script_session ss;
  // Two steps below the wrap: the first call gets 0xFFFFFFFF and the second gets 0, so zero is
  // used as an ordinary XID and not skipped.
  ss.s.xid = 0xFFFFFFFEu;
  uint32_t a = 0, b = 0;
  bytes m1 = built(&ss.s, PROG_NFS, NFS3_NULL, {}, &a);
  bytes m2 = built(&ss.s, PROG_NFS, NFS3_NULL, {}, &b);
  EXPECT_EQ(a, 0xFFFFFFFFu);
  EXPECT_EQ(b, 0u);
  EXPECT_EQ(xid_of(m1), a);
  EXPECT_EQ(xid_of(m2), b);
}

TEST(BuildCall, CallBufferIsEmptiedFirst) {
  script_session ss;
  nbuf call;
  nbuf_init(&call);
  ASSERT_EQ(nbuf_puts(&call, "leftover bytes"), 0);
  uint32_t xid = 0;
  ASSERT_EQ(build_call(&ss.s, &call, PROG_PMAP, PMAPPROC_NULL, nullptr, &xid), NX_OK);
  // Comparing the whole buffer shows that build_call replaces old content; had it appended, the
  // leftover text would stand in front of the XID. Null arguments add nothing after the verifier.
  EXPECT_EQ(bytes(call.p, call.p + call.n), be32s({xid, 0, 2, 100000, 2, 0, 0, 0, 0, 0}));
  nbuf_free(&call);
}

TEST(BuildCall, IncompleteArgumentsAreNotSent) {
  script_session ss;
  nbuf args;
  nbuf_init(&args);
  // The flag is set by hand, so no real allocation has to fail. rpc must look at it before
  // sending, or the server would get a call with arguments cut short.
  args.oom = 1; // an encoder that ran out of memory
  nbuf rep;
  nbuf_init(&rep);
  xdec d;
  EXPECT_EQ(rpc(&ss.s, PROG_NFS, NFS3_GETATTR, 2049, 0, &args, &rep, &d), NX_ENOMEM);
  EXPECT_STREQ(ss.s.last_err, "out of memory");
  EXPECT_EQ(ss.t.ncalls(), 0u);
  EXPECT_EQ(ss.s.rpcs, 0);
  nbuf_free(&rep);
}

TEST(Session, DefaultsAndSeed) {
  nx_sess a, b;
  time_t t0, t1;
  // The loop ends only when both clock readings agree, which also makes t0 the exact second that
  // seeded both sessions, as the XID formula below needs.
  do { // two sessions made within one second share the seed
    t0 = time(nullptr);
    nx_sess_init(&a);
    nx_sess_init(&b);
    t1 = time(nullptr);
  } while (t0 != t1);
  EXPECT_EQ(a.xid, b.xid);
  // The product is formed in 64 bits and only its low 32 bits are kept. For a time of 2 it would
  // be 5308871522, which leaves 1013904226.
  EXPECT_EQ(a.xid, static_cast<uint32_t>(static_cast<uint64_t>(t0) * 2654435761u));
  EXPECT_EQ(a.timeout_ms, 60000);
  EXPECT_EQ(a.secure, 1);
  EXPECT_EQ(a.opt.pipeline, 8);
  EXPECT_EQ(a.opt.hidden_mode, 1);
  EXPECT_EQ(a.jukebox_retries, 5);
  EXPECT_EQ(a.sleep_ms, &nx_sleep_ms);
  EXPECT_EQ(a.tx, nullptr);
  EXPECT_EQ(a.rpcs, 0);
  EXPECT_EQ(a.opt.charset, CS_UTF8);
  EXPECT_EQ(a.opt.use_cache, 0);
  EXPECT_STREQ(a.stamp_host, "");
  nx_sess_free(&a);
  nx_sess_free(&b);
}

TEST(Session, FreeReleasesOwnedStateAndDestroysOwnedTransportOnly) {
  script_tx t;
  nx_sess s;
  nx_sess_init(&s);
  // own_tx is left as nx_sess_init set it, so the transport is borrowed: freeing the session
  // clears the pointer but must not call destroy.
  s.tx = &t.tx;
  s.export_path = nx_strdup("/x");
  nx_fh fh = make_fh("h");
  nx_attr at = make_attr(NF3DIR);
  cache_put(&s, "/a", &fh, &at);
  nx_sess_free(&s);
  EXPECT_EQ(t.destroyed, 0);
  EXPECT_EQ(s.tx, nullptr);
  EXPECT_EQ(s.export_path, nullptr);
  EXPECT_EQ(s.mc, nullptr); // the caches went with the session

  nx_sess_init(&s);
  s.tx = &t.tx;
  // Ownership is switched on after the init. The script's destroy only counts its calls, so the
  // transport can live on the stack and still be inspected after the free.
  s.own_tx = 1;
  nx_sess_free(&s);
  EXPECT_EQ(t.destroyed, 1);
}

TEST(ReadOnly, TableHoldsExactlyTheFourteenReadProcedures) {
  // Fatal on a mismatch, because the loop below indexes fourteen rows of the table.
  ASSERT_EQ(nx_nprocs, 14);
  const char *names[] = {"PMAPPROC_NULL",        "PMAPPROC_GETPORT", "MOUNTPROC3_NULL",
                         "MOUNTPROC3_MNT",       "MOUNTPROC3_UMNT",  "MOUNTPROC3_EXPORT",
                         "NFSPROC3_NULL",        "NFSPROC3_GETATTR", "NFSPROC3_LOOKUP",
                         "NFSPROC3_READLINK",    "NFSPROC3_READ",    "NFSPROC3_READDIR",
                         "NFSPROC3_READDIRPLUS", "NFSPROC3_FSINFO"};
  uint32_t procs[] = {0, 3, 0, 1, 3, 5, 0, 1, 3, 5, 6, 16, 17, 19};
  // The table's order is part of the check: rows 0 and 1 are the portmapper, 2 to 5 mount, and the
  // rest NFS. Each row is also looked up through nx_proc_allowed, so table and lookup must agree.
  for (int i = 0; i < 14; i++) {
    EXPECT_STREQ(nx_procs[i].name, names[i]);
    EXPECT_EQ(nx_procs[i].proc, procs[i]);
    EXPECT_EQ(nx_procs[i].prog, i < 2 ? 100000u : i < 6 ? 100005u : 100003u);
    EXPECT_EQ(nx_procs[i].vers, i < 2 ? 2u : 3u);
    EXPECT_EQ(nx_proc_allowed(nx_procs[i].prog, nx_procs[i].vers, nx_procs[i].proc), 1);
  }
  // The version is part of the key: GETATTR passes at version 3 and GETPORT at version 2, but
  // neither does at another version.
  EXPECT_EQ(nx_proc_allowed(PROG_NFS, 2, NFS3_GETATTR), 0);
  EXPECT_EQ(nx_proc_allowed(PROG_PMAP, 3, PMAPPROC_GETPORT), 0);
}

// The rule is membership in the table, not whether a procedure changes data. ACCESS, FSSTAT,
// PATHCONF and DUMP change nothing and are refused too, as are a number beyond COMMIT and a
// program with no rows at all.
TEST(ReadOnly, EveryChangingProcedureFailsBeforeTheTransport) {
  struct row {
    uint32_t prog, proc;
  } rows[] = {
      {PROG_NFS, NFS3_SETATTR},
      {PROG_NFS, NFS3_ACCESS},
      {PROG_NFS, NFS3_WRITE},
      {PROG_NFS, NFS3_CREATE},
      {PROG_NFS, NFS3_MKDIR},
      {PROG_NFS, NFS3_SYMLINK},
      {PROG_NFS, NFS3_MKNOD},
      {PROG_NFS, NFS3_REMOVE},
      {PROG_NFS, NFS3_RMDIR},
      {PROG_NFS, NFS3_RENAME},
      {PROG_NFS, NFS3_LINK},
      {PROG_NFS, NFS3_FSSTAT},
      {PROG_NFS, NFS3_PATHCONF},
      {PROG_NFS, NFS3_COMMIT},
      {PROG_NFS, 22},
      {PROG_MOUNT, MNT3_DUMP},
      {PROG_MOUNT, MNT3_UMNTALL},
      {PROG_PMAP, 1},
      {PROG_PMAP, 2},
      {PROG_PMAP, 4},
      {100021, 0},
  };
  script_session ss;
  // Answers any call with success, so a refused procedure that slipped through would return NX_OK
  // and fail the test plainly, not be hidden behind a transport error.
  ss.t.fallback = [](const parsed_call &c, const bytes &) {
    return answer{TX_OK, accepted(c.xid), {}};
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::to_string(r.prog) + "/" + std::to_string(r.proc));
    uint32_t xid_before = ss.s.xid;
    nbuf rep;
    nbuf_init(&rep);
    xdec d;
    EXPECT_EQ(rpc(&ss.s, r.prog, r.proc, 2049, 0, nullptr, &rep, &d), NX_ENOTSUP);
    nbuf_free(&rep);
    EXPECT_EQ(ss.s.last_code, NX_ENOTSUP);
    EXPECT_EQ(std::string(ss.s.last_err), "procedure " + std::to_string(r.prog) + "/" +
                                              std::to_string(r.proc) +
                                              " not in the read-only table");
    // A refusal uses up no XID, so the check must come before the message is built.
    EXPECT_EQ(ss.s.xid, xid_before);
  }
  EXPECT_EQ(ss.t.ncalls(), 0u);
  EXPECT_EQ(ss.s.rpcs, 0);
}

// ---- rpc and check_reply -------------------------------------------------------

struct rpc_fixture : ::testing::Test {
  script_session ss;
  nbuf rep{};
  xdec d{};
  void SetUp() override { nbuf_init(&rep); }
  void TearDown() override { nbuf_free(&rep); }
  // By default a NULL call to NFS without arguments, over TCP. rep and d are members, so tests
  // that call repeatedly also reuse the reply buffer and decoder.
  int call(uint32_t prog = PROG_NFS, uint32_t proc = NFS3_NULL, int port = 2049, int udp = 0) {
    return rpc(&ss.s, prog, proc, port, udp, nullptr, &rep, &d);
  }
};

TEST_F(rpc_fixture, HandsTheCallToTheTransportAndPositionsTheDecoder) {
  ss.s.timeout_ms = 1234;
  ss.t.ok(be32s({7, 8}));
  ss.s.xid = 99;
  ASSERT_EQ(call(PROG_MOUNT, MNT3_NULL, 20048, 1), NX_OK);
  // The first read yields 7, the first result word, so rpc has already moved the decoder past the
  // whole reply header.
  EXPECT_EQ(xd_u32(&d), 7u);
  EXPECT_EQ(xd_u32(&d), 8u);
  EXPECT_TRUE(xd_ok(&d));
  ASSERT_EQ(ss.t.ncalls(), 1u);
  const call_rec &c = ss.t.calls[0];
  EXPECT_EQ(c.host, "127.0.0.1");
  EXPECT_EQ(c.port, 20048);
  EXPECT_EQ(c.udp, 1);
  // Accepts 984 to 1234 ms, as part of the budget may be spent before the transport is reached.
  expect_budget(c, 1234);
  EXPECT_EQ(xid_of(c.req), 100u);
  EXPECT_EQ(ss.s.rpcs, 1);
}

TEST_F(rpc_fixture, NoTransportIsNotConnected) {
  ss.s.tx = nullptr;
  EXPECT_EQ(call(), NX_ENOTCONN);
  EXPECT_STREQ(ss.s.last_err, "not connected");
  EXPECT_EQ(ss.s.rpcs, 0);
}

TEST_F(rpc_fixture, ReplyHeaderOutcomes) {
  struct row {
    const char *what;
    // Builds the reply from the request's XID, which is known only once the call is made and
    // differs from row to row.
    std::function<bytes(uint32_t)> reply;
    int code;
    const char *msg;
  };
  // Writes the XID and then just the words given, so a header can stop at any point.
  auto hdr = [](uint32_t xid, std::initializer_list<uint32_t> rest) {
    xb x;
    x.u32(xid);
    for (uint32_t w : rest)
      x.u32(w);
    return x.get();
  };
  // An accepted, successful reply with n bytes of verifier body. It probes the limit: 400 bytes
  // pass, and 401 are rejected although the reply itself is complete.
  auto verf = [](uint32_t xid, size_t n) {
    xb x;
    bytes body(n, 0xAB);
    x.u32(xid).u32(RPC_REPLY).u32(MSG_ACCEPTED).u32(AUTH_NONE_FLAVOR).opaque(body.data(), n);
    x.u32(ACCEPT_SUCCESS);
    return x.get();
  };
  const row rows[] = {
      {"xid mismatch", [&](uint32_t x) { return accepted(x + 1); }, NX_EPROTO,
       "reply XID mismatch"},
      {"call not reply",
       [&](uint32_t x) {
         return hdr(x, {RPC_CALL, 0});
       },
       NX_EPROTO, "not an RPC reply"},
      {"8 bytes", [&](uint32_t x) { return hdr(x, {RPC_REPLY}); }, NX_EPROTO,
       "truncated RPC reply"},
      {"no accept stat",
       [&](uint32_t x) {
         // Accepted, with an empty verifier (flavor 0, length 0), but the reply ends where the
         // accept status should stand.
         return hdr(x, {RPC_REPLY, 0, 0, 0});
       },
       NX_EPROTO, "truncated RPC reply"},
      {"verifier 401", [&](uint32_t x) { return verf(x, 401); }, NX_EPROTO, "truncated RPC reply"},
      {"verifier 400", [&](uint32_t x) { return verf(x, 400); }, NX_OK, ""},
      {"prog unavail", [&](uint32_t x) { return accepted(x, 1); }, NX_ENOPROG,
       "program unavailable on the server"},
      {"prog mismatch",
       [&](uint32_t x) {
         // The two extra words are the lowest and highest version the server supports. They do not
         // appear in the message.
         return cat(accepted(x, 2), be32s({3, 3}));
       },
       NX_ENOTSUP, "program version mismatch (server does not speak this version)"},
      {"proc unavail", [&](uint32_t x) { return accepted(x, 3); }, NX_ENOTSUP,
       "procedure unavailable"},
      {"garbage args", [&](uint32_t x) { return accepted(x, 4); }, NX_EPROTO,
       "server could not decode the arguments"},
      {"system err", [&](uint32_t x) { return accepted(x, 5); }, NX_ESERVER, "server system error"},
      {"accept 9", [&](uint32_t x) { return accepted(x, 9); }, NX_ESERVER, "server system error"},
      {"tooweak", [&](uint32_t x) { return denied_auth(x, AUTH_TOOWEAK); }, NX_ERESVPORT,
       "server rejected the credential as too weak (AUTH_TOOWEAK): it may require a reserved "
       "source port (UseSecuePort) or other auth"},
      {"badcred", [&](uint32_t x) { return denied_auth(x, AUTH_BADCRED); }, NX_EAUTH,
       "RPC authentication error (auth_stat 1)"},
      {"rpc mismatch",
       [&](uint32_t x) {
         return hdr(x, {RPC_REPLY, MSG_DENIED, 0, 2, 2});
       },
       NX_EPROTO, "RPC version mismatch"},
      {"denied, nothing more",
       [&](uint32_t x) {
         // With the reject status missing, the outcome is the same as for an explicit status 0 in
         // the row above.
         return hdr(x, {RPC_REPLY, MSG_DENIED});
       },
       NX_EPROTO, "RPC version mismatch"},
      {"reply stat 2",
       [&](uint32_t x) {
         return hdr(x, {RPC_REPLY, 2});
       },
       NX_EPROTO, "bad reply_stat 2"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    // Cleared for each row so that a result left by the previous one cannot satisfy the checks.
    // The 400-byte verifier row depends on it, as it expects NX_OK and an empty text.
    ss.s.last_code = 0;
    ss.s.last_err[0] = 0;
    // Captured by value below, so the queued responder holds its own copy of the builder.
    auto make = r.reply;
    ss.t.on([make](const parsed_call &c, const bytes &) { return answer{TX_OK, make(c.xid), {}}; });
    EXPECT_EQ(call(), r.code);
    EXPECT_EQ(ss.s.last_code, r.code);
    EXPECT_STREQ(ss.s.last_err, r.msg);
  }
}

TEST_F(rpc_fixture, TransportResultsMapToCodes) {
  struct row {
    // An empty transport text is replaced by "transport failure", and results outside the known
    // set, such as -7 and 5, count as network errors.
    int tx;
    const char *err;
    int code;
    const char *msg;
  } rows[] = {
      {TX_ENET, "no UDP reply from port 111", NX_ENET, "no UDP reply from port 111"},
      {TX_ENET, "", NX_ENET, "transport failure"},
      {TX_EBODY, "bad body", NX_EPROTO, "bad body"},
      {TX_ETOOBIG, "reply record exceeds 8388608 bytes", NX_ELIMIT,
       "reply record exceeds 8388608 bytes"},
      {TX_EAUTH, "", NX_EAUTH, "transport failure"},
      {-7, "odd", NX_ENET, "odd"},
      {5, "", NX_ENET, "transport failure"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.tx);
    // Both counters must rise by exactly one per row: a failed call still counts and uses its XID,
    // and rpc does not try again by itself.
    int64_t rpcs = ss.s.rpcs;
    uint32_t xid = ss.s.xid;
    ss.t.fail(r.tx, r.err);
    EXPECT_EQ(call(), r.code);
    EXPECT_STREQ(ss.s.last_err, r.msg);
    EXPECT_EQ(ss.s.rpcs, rpcs + 1);
    EXPECT_EQ(ss.s.xid, xid + 1);
  }
}

TEST(TxErr, MessageIsPassedThroughAsText) {
  script_session ss;
  nx_xfer x{};
  // Puts percent signs into the transport's text. If tx_err used that text as a format, the %s
  // would read an argument that was never passed.
  snprintf(x.err, sizeof x.err, "%s", "100% lost %s");
  EXPECT_EQ(tx_err(&ss.s, &x, TX_ENET), NX_ENET);
  EXPECT_STREQ(ss.s.last_err, "100% lost %s");
}

TEST(LimitOrProto, ChoosesByDecoderState) {
  script_session ss;
  xdec d{};
  // An err of 2 marks a length over the decode limit and 1 a malformed reply. Only this field
  // decides; the name passed in just prefixes the message.
  d.err = 2;
  EXPECT_EQ(limit_or_proto(&ss.s, &d, "LOOKUP"), NX_ELIMIT);
  EXPECT_STREQ(ss.s.last_err, "LOOKUP: a length in the reply exceeds the decode limit");
  d.err = 1;
  EXPECT_EQ(limit_or_proto(&ss.s, &d, "READ"), NX_EPROTO);
  EXPECT_STREQ(ss.s.last_err, "READ: malformed reply");
}

// ---- failures, codes and texts -------------------------------------------------

TEST(Fail, RecordsCodeAndCutsMessageAt511) {
  script_session ss;
  std::string longer(700, 'x');
  EXPECT_EQ(nx_fail(&ss.s, NX_EINVAL, "%s!", longer.c_str()), NX_EINVAL);
  EXPECT_EQ(ss.s.last_code, NX_EINVAL);
  // The full text would be 701 characters. The buffer keeps 511 and the terminator, so the closing
  // "!" is lost.
  EXPECT_EQ(std::string(ss.s.last_err), std::string(511, 'x'));
  // The session's own message may be an argument.
  snprintf(ss.s.last_err, sizeof ss.s.last_err, "%s", "inner");
  // Source and destination are the same buffer here, so nx_fail must finish formatting before it
  // overwrites last_err; otherwise "inner" would be damaged while being read.
  nx_fail(&ss.s, NX_ENET, "outer: %s", ss.s.last_err);
  EXPECT_STREQ(ss.s.last_err, "outer: inner");
}

TEST(Codes, TextsByCode) {
  const char *texts[] = {"ok",
                         "network error",
                         "protocol error",
                         "authentication error",
                         "access denied",
                         "not found",
                         "stale file handle",
                         "not a directory",
                         "is a directory",
                         "unsupported",
                         "invalid argument",
                         "not connected",
                         "reserved port required",
                         "limit exceeded",
                         "out of memory",
                         "server error",
                         "program not registered",
                         "unsafe path",
                         "charset error"};
  // The list is in code order, with the index negated to give the code: entry 5, "not found",
  // belongs to -5.
  for (int i = 0; i < 19; i++)
    EXPECT_STREQ(nx_code_text(-i), texts[i]);
  EXPECT_STREQ(nx_code_text(1), "unknown error");
  EXPECT_STREQ(nx_code_text(-19), "cancelled");
  EXPECT_STREQ(nx_code_text(-20), "unknown error");
  // The smallest int, written this way because 2147483648 does not fit in an int. Negating it to
  // get an index would overflow, so the range has to be checked first.
  EXPECT_STREQ(nx_code_text(-2147483647 - 1), "unknown error");
}

TEST(Codes, NfsStatusMapping) {
  struct row {
    uint32_t st;
    const char *name;
    int code;
  } rows[] = {
      {0, "nfsstat3", NX_OK},
      {1, "NFS3ERR_PERM", NX_EACCES},
      {2, "NFS3ERR_NOENT", NX_ENOENT},
      {5, "NFS3ERR_IO", NX_ESERVER},
      {6, "nfsstat3", NX_ENOENT},
      {13, "NFS3ERR_ACCES", NX_EACCES},
      {17, "nfsstat3", NX_ESERVER},
      {19, "nfsstat3", NX_ENOENT},
      {20, "NFS3ERR_NOTDIR", NX_ENOTDIR},
      {21, "NFS3ERR_ISDIR", NX_EISDIR},
      {22, "NFS3ERR_INVAL", NX_EPROTO},
      {30, "nfsstat3", NX_ESERVER},
      {63, "NFS3ERR_NAMETOOLONG", NX_EPROTO},
      {70, "NFS3ERR_STALE", NX_ESTALE},
      {71, "nfsstat3", NX_ESERVER},
      {10001, "NFS3ERR_BADHANDLE", NX_ESTALE},
      {10002, "nfsstat3", NX_ESERVER},
      {10003, "NFS3ERR_BAD_COOKIE", NX_EPROTO},
      {10004, "NFS3ERR_NOTSUPP", NX_ENOTSUP},
      {10005, "NFS3ERR_TOOSMALL", NX_EPROTO},
      {10006, "NFS3ERR_SERVERFAULT", NX_ESERVER},
      {10007, "nfsstat3", NX_ESERVER},
      {10008, "NFS3ERR_JUKEBOX", NX_ESERVER},
      {99999, "nfsstat3", NX_ESERVER},
  };
  // Name and code are independent: 6 and 19 have no name of their own and give "nfsstat3", yet
  // both map to NX_ENOENT. Statuses with no mapping, such as 99999, end as NX_ESERVER.
  for (const row &r : rows) {
    SCOPED_TRACE(r.st);
    EXPECT_STREQ(nfsstat_name(r.st), r.name);
    EXPECT_EQ(nx_code_from_nfsstat(r.st), r.code);
  }
}

// Mount statuses need their own mapping: 22 and 63 are NX_ESERVER here, but NX_EPROTO when they
// come from NFS.
TEST(Codes, MountStatusMapping) {
  struct row {
    uint32_t st;
    int code;
  } rows[] = {{0, NX_OK},       {1, NX_EACCES},      {2, NX_ENOENT},      {5, NX_ESERVER},
              {13, NX_EACCES},  {19, NX_ENOENT},     {20, NX_ENOTDIR},    {22, NX_ESERVER},
              {63, NX_ESERVER}, {10004, NX_ENOTSUP}, {10006, NX_ESERVER}, {4242, NX_ESERVER}};
  for (const row &r : rows)
    EXPECT_EQ(nx_code_from_mntstat(r.st), r.code) << r.st;
}

} // namespace
