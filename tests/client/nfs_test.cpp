// NFS handle and attribute codecs, the NFS call wrapper's busy back-off, GETATTR, FSINFO
// and the READ-size rule.
#include <gtest/gtest.h>

#include "client/test_support.h"

using namespace kvtest;

namespace {

// Checks the handle and attribute decoders on hand-built XDR bytes, then nfs_rpc, GETATTR and
// FSINFO over the scripted transport, and finally the choice of READ size from session fields
// alone. The codec tests encode with xb, keep the bytes in a named local and read them through a
// decoder set up here. The RPC tests share argument and reply buffers, and a record of sleeps that
// is cleared before each test, so a back-off can be compared as a list of waits. Errors are
// followed from the reply bytes to the returned code and the session's text.
xdec over(const bytes &b) {
  xdec d;
  xd_init(&d, b.data(), b.size());
  return d;
}

TEST(Codec, HandleRoundTripAndBound) {
  nx_fh h{};
  h.n = 64;
  for (uint32_t i = 0; i < 64; i++)
    h.d[i] = static_cast<unsigned char>(i);
  xb x;
  x.fh(h);
  bytes b = x.get();
  // A 4-byte length followed by 64 bytes of handle, which needs no padding.
  ASSERT_EQ(b.size(), 68u);
  xdec d = over(b);
  nx_fh back{};
  ASSERT_EQ(dec_fh(&d, &back), 1);
  EXPECT_EQ(back.n, 64u);
  EXPECT_EQ(memcmp(back.d, h.d, 64), 0);

  unsigned char d65[65] = {9};
  xb y;
  y.opaque(d65, 65);
  bytes b65 = y.get();
  d = over(b65);
  // The destination starts with known content to show that a refused handle leaves it alone: the
  // decoder sets err to 2 and writes nothing to it.
  nx_fh keep = make_fh("keep");
  EXPECT_EQ(dec_fh(&d, &keep), 0);
  EXPECT_EQ(d.err, 2);
  EXPECT_EQ(keep.n, 4u);
  EXPECT_EQ(memcmp(keep.d, "keep", 4), 0);

  xb z;
  // An absent handle is followed by a present one. The first returns 0 without raising an error,
  // and the decoder must then stand exactly at the second.
  z.post_fh(nullptr).post_fh(&h);
  bytes bz = z.get();
  d = over(bz);
  nx_fh pf{};
  EXPECT_EQ(dec_post_fh(&d, &pf), 0);
  EXPECT_EQ(pf.n, 0u);
  EXPECT_EQ(dec_post_fh(&d, &pf), 1);
  EXPECT_EQ(pf.n, 64u);
  EXPECT_TRUE(xd_ok(&d));
}

TEST(Codec, AttributesInWireOrderWithRdevDropped) {
  xb x;
  x.u32(NF3LNK).u32(0777).u32(3).u32(1000).u32(100).u64(0x100000001ull).u64(8192);
  // The first two words are the device numbers, which are consumed but not stored. If they were
  // not skipped, fsid would no longer read as 42.
  x.u32(0xDEAD).u32(0xBEEF).u64(42).u64(0x123456789ull);
  x.u32(11).u32(12).u32(21).u32(22).u32(31).u32(32);
  bytes b = x.get();
  // Five single words, two 64-bit sizes, two device words, two 64-bit ids and six time words: 5 +
  // 4 + 2 + 4 + 6 = 21.
  ASSERT_EQ(b.size(), 21u * 4);
  xdec d = over(b);
  nx_attr a{};
  dec_fattr(&d, &a);
  ASSERT_TRUE(xd_ok(&d));
  EXPECT_EQ(d.off, b.size());
  EXPECT_EQ(a.type, 5u);
  EXPECT_EQ(a.mode, 0777u);
  EXPECT_EQ(a.nlink, 3u);
  EXPECT_EQ(a.uid, 1000u);
  EXPECT_EQ(a.gid, 100u);
  EXPECT_EQ(a.size, 0x100000001ull);
  EXPECT_EQ(a.used, 8192u);
  EXPECT_EQ(a.fsid, 42u);
  EXPECT_EQ(a.fileid, 0x123456789ull);
  EXPECT_EQ(a.atime_s, 11u);
  EXPECT_EQ(a.atime_ns, 12u);
  EXPECT_EQ(a.mtime_s, 21u);
  EXPECT_EQ(a.mtime_ns, 22u);
  EXPECT_EQ(a.ctime_s, 31u);
  EXPECT_EQ(a.ctime_ns, 32u);
}

TEST(Codec, TypeOutsideOneToSevenIsMalformed) {
  for (uint32_t type : {0u, 1u, 7u, 8u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(type);
    nx_attr in = make_attr(NF3REG, 77);
    in.type = type;
    xb x;
    x.post_attr(&in);
    bytes b = x.get();
    xdec d = over(b);
    nx_attr a{};
    // The return value says whether attributes were present, not whether they were valid. A bad
    // type shows up in xd_ok alone, so callers have to check both.
    EXPECT_EQ(dec_post_attr(&d, &a), 1);
    EXPECT_EQ(xd_ok(&d), type >= 1 && type <= 7);
    EXPECT_EQ(a.size, 77u); // filled in even when the type is bad
  }
  xb none;
  none.post_attr(nullptr);
  bytes b = none.get();
  xdec d = over(b);
  // Starts as a directory to show that absent attributes leave the output as it was.
  nx_attr a = make_attr(NF3DIR);
  EXPECT_EQ(dec_post_attr(&d, &a), 0);
  EXPECT_EQ(a.type, NF3DIR);
  EXPECT_TRUE(xd_ok(&d));
}

TEST(Codec, KindsAndMtime) {
  // Indexed by type number; slots 0 and 8 are the values just outside the valid range 1 to 7.
  const char *names[] = {"unknown", "file",   "folder", "block",  "char",
                         "symlink", "socket", "fifo",   "unknown"};
  for (uint32_t t = 0; t <= 8; t++)
    EXPECT_STREQ(nx_kind(t), names[t]);
  EXPECT_STREQ(nx_kind(0xFFFFFFFFu), "unknown");
  nx_attr a{};
  a.mtime_s = 0xFFFFFFFFu;
  a.mtime_ns = 999999999;
  // The largest 32-bit second count times 1000 needs 64-bit arithmetic, and 999999999 ns is cut to
  // 999 ms, not rounded up to a full second.
  EXPECT_EQ(nx_mtime_ms(&a), int64_t(0xFFFFFFFFu) * 1000 + 999);
}

// ---- nfs_rpc -----------------------------------------------------------------------

struct nfs_fixture : ::testing::Test {
  script_session ss;
  nbuf args{}, rep{};
  xdec d{};
  // The single argument word is a recognisable pattern, so the retry test can tell that each
  // resend carries the same arguments.
  void SetUp() override {
    nbuf_init(&args);
    nbuf_init(&rep);
    sleeps().clear();
    xenc e{&args};
    xe_u32(&e, 0xA5A5A5A5u);
  }
  // The buffers belong to the fixture and not to nfs_rpc, which is why one test can pass them to
  // several calls.
  void TearDown() override {
    nbuf_free(&args);
    nbuf_free(&rep);
  }
  void jukeboxes(int n) {
    for (int i = 0; i < n; i++)
      ss.t.ok(nfs_err(NFS3ERR_JUKEBOX));
  }
};

TEST_F(nfs_fixture, PassesStatusAndPositionsAfterIt) {
  ss.s.nfs_port = 3049;
  xb body;
  // The second word shows where decoding stops: the status is taken off and the decoder is left at
  // 77. An NFS error status still returns NX_OK, since the call itself worked, so callers must
  // look at st too.
  body.u32(NFS3ERR_NOENT).u32(77);
  ss.t.ok(body.get());
  uint32_t st = 0;
  ASSERT_EQ(nfs_rpc(&ss.s, NFS3_GETATTR, &args, &rep, &d, &st), NX_OK);
  EXPECT_EQ(st, NFS3ERR_NOENT);
  EXPECT_EQ(xd_u32(&d), 77u);
  EXPECT_EQ(ss.t.calls[0].port, 3049);
  EXPECT_EQ(ss.t.calls[0].udp, 0);
  EXPECT_TRUE(sleeps().empty());
}

TEST_F(nfs_fixture, JukeboxFiveTimesThenSuccess) {
  jukeboxes(5);
  ss.t.ok(nfs_err(NFS3_OK, false));
  uint32_t st = 99;
  ASSERT_EQ(nfs_rpc(&ss.s, NFS3_GETATTR, &args, &rep, &d, &st), NX_OK);
  EXPECT_EQ(st, NFS3_OK);
  // The wait doubles from 50 ms, one wait before each of the five retries.
  EXPECT_EQ(sleeps(), (std::vector<int>{50, 100, 200, 400, 800}));
  ASSERT_EQ(ss.t.ncalls(), 6u);
  for (size_t i = 0; i < 6; i++) {
    parsed_call c = ss.t.parsed(i);
    EXPECT_EQ(c.xid, ss.t.parsed(0).xid + i); // a fresh XID each time
    EXPECT_EQ(c.arg_bytes, bytes({0xA5, 0xA5, 0xA5, 0xA5}));
  }
  // Each attempt counts as an RPC: the first plus five retries.
  EXPECT_EQ(ss.s.rpcs, 6);
}

TEST_F(nfs_fixture, SixthJukeboxFails) {
  // Six busy replies use up the first try and all five retries. No wait follows the last one, so
  // the total is 50 + 100 + 200 + 400 + 800 = 1550 ms.
  jukeboxes(6);
  uint32_t st = 0;
  EXPECT_EQ(nfs_rpc(&ss.s, NFS3_GETATTR, &args, &rep, &d, &st), NX_ESERVER);
  EXPECT_STREQ(ss.s.last_err, "server busy (NFS3ERR_JUKEBOX) after 5 retries");
  EXPECT_EQ(ss.t.ncalls(), 6u);
  int total = 0;
  for (int ms : sleeps())
    total += ms;
  EXPECT_EQ(total, 1550);
}

TEST_F(nfs_fixture, BackOffStopsGrowingAt1600) {
  // Eight retries mean nine replies. Doubling reaches 1600 at the sixth wait and is held there.
  ss.s.jukebox_retries = 8;
  jukeboxes(9);
  uint32_t st = 0;
  EXPECT_EQ(nfs_rpc(&ss.s, NFS3_READ, &args, &rep, &d, &st), NX_ESERVER);
  EXPECT_STREQ(ss.s.last_err, "server busy (NFS3ERR_JUKEBOX) after 8 retries");
  EXPECT_EQ(sleeps(), (std::vector<int>{50, 100, 200, 400, 800, 1600, 1600, 1600}));
}

TEST_F(nfs_fixture, FailuresOnTheWay) {
  uint32_t st = 0;
  ss.s.opt.reconnect = 0; // a failed call stands
  ss.t.ok({});
  EXPECT_EQ(nfs_rpc(&ss.s, NFS3_GETATTR, &args, &rep, &d, &st), NX_EPROTO);
  EXPECT_STREQ(ss.s.last_err, "truncated NFS reply");
  // A failure in the middle of the back-off ends it at once with its own code and text, not with
  // the "server busy" message.
  jukeboxes(2);
  ss.t.fail(TX_ENET, "connection to port 2049 lost");
  EXPECT_EQ(nfs_rpc(&ss.s, NFS3_GETATTR, &args, &rep, &d, &st), NX_ENET);
  EXPECT_STREQ(ss.s.last_err, "connection to port 2049 lost");
  jukeboxes(1);
  ss.t.with_xid(denied_auth(0, AUTH_BADCRED));
  EXPECT_EQ(nfs_rpc(&ss.s, NFS3_GETATTR, &args, &rep, &d, &st), NX_EAUTH);
  EXPECT_STREQ(ss.s.last_err, "RPC authentication error (auth_stat 1)");
}

// ---- GETATTR and FSINFO ------------------------------------------------------------

TEST_F(nfs_fixture, Getattr) {
  nx_attr want = make_attr(NF3REG, 12345, 99);
  ss.t.ok(getattr_ok(want));
  nx_fh fh = make_fh("file-handle");
  nx_attr a{};
  ASSERT_EQ(getattr(&ss.s, &fh, &a), NX_OK);
  EXPECT_EQ(a.size, 12345u);
  EXPECT_EQ(a.fileid, 99u);
  EXPECT_EQ(a.mtime_ns, want.mtime_ns);
  parsed_call c = ss.t.parsed(0);
  EXPECT_EQ(c.proc, NFS3_GETATTR);
  xb x;
  x.fh(fh);
  EXPECT_EQ(c.arg_bytes, x.get());

  ss.t.ok(nfs_err(NFS3ERR_STALE, false));
  EXPECT_EQ(getattr(&ss.s, &fh, &a), NX_ESTALE);
  EXPECT_STREQ(ss.s.last_err, "GETATTR: NFS3ERR_STALE");

  bytes cut = getattr_ok(want);
  // Drops the last word, the nanoseconds of ctime, so all but one field can still be read and the
  // reply must fail nonetheless.
  cut.resize(cut.size() - 4);
  ss.t.ok(cut);
  EXPECT_EQ(getattr(&ss.s, &fh, &a), NX_EPROTO);
  EXPECT_STREQ(ss.s.last_err, "GETATTR: malformed reply");

  nx_attr bad = want;
  bad.type = 8;
  ss.t.ok(getattr_ok(bad));
  EXPECT_EQ(getattr(&ss.s, &fh, &a), NX_EPROTO);
  EXPECT_STREQ(ss.s.last_err, "GETATTR: malformed reply");
}

TEST_F(nfs_fixture, FsinfoFillsTheSession) {
  // The values differ from one another, so two fields swapped in decoding would be noticed.
  fsinfo_def f;
  f.rtmax = 1048576;
  f.rtpref = 131072;
  f.rtmult = 512;
  f.wtmax = 65536;
  f.wtpref = 32768;
  f.dtpref = 16384;
  f.maxfilesize = 0x123456789ABCull;
  f.props = 0x1B;
  nx_attr root = make_attr(NF3DIR);
  ss.t.ok(fsinfo_ok(f, &root));
  ASSERT_EQ(nx_fsinfo(&ss.s), NX_OK);
  EXPECT_EQ(ss.s.have_fsinfo, 1);
  EXPECT_EQ(ss.s.rtmax, 1048576u);
  EXPECT_EQ(ss.s.rtpref, 131072u);
  EXPECT_EQ(ss.s.rtmult, 512u);
  EXPECT_EQ(ss.s.wtmax, 65536u);
  EXPECT_EQ(ss.s.wtpref, 32768u);
  EXPECT_EQ(ss.s.dtpref, 16384u);
  EXPECT_EQ(ss.s.maxfilesize, 0x123456789ABCull);
  EXPECT_EQ(ss.s.fsprops, 0x1Bu);
  parsed_call c = ss.t.parsed(0);
  EXPECT_EQ(c.proc, NFS3_FSINFO);
  xb x;
  x.fh(ss.s.root);
  EXPECT_EQ(c.arg_bytes, x.get());
}

TEST_F(nfs_fixture, FsinfoFailures) {
  ss.s.mounted = 0;
  EXPECT_EQ(nx_fsinfo(&ss.s), NX_ENOTCONN);
  EXPECT_STREQ(ss.s.last_err, "not mounted");
  EXPECT_EQ(ss.t.ncalls(), 0u);
  ss.s.mounted = 1;

  nx_attr root = make_attr(NF3DIR);
  xb stale;
  // An FSINFO error still carries optional attributes after the status, and it is the status that
  // has to be reported.
  stale.u32(NFS3ERR_STALE).post_attr(&root);
  ss.t.ok(stale.get());
  EXPECT_EQ(nx_fsinfo(&ss.s), NX_ESTALE);
  EXPECT_STREQ(ss.s.last_err, "FSINFO: NFS3ERR_STALE");

  ss.s.have_fsinfo = 1;
  bytes cut = fsinfo_ok();
  cut.resize(cut.size() - 4);
  ss.t.ok(cut);
  EXPECT_EQ(nx_fsinfo(&ss.s), NX_EPROTO);
  EXPECT_STREQ(ss.s.last_err, "FSINFO: malformed reply");
  EXPECT_EQ(ss.s.have_fsinfo, 1); // keeps its previous value

  ss.s.have_fsinfo = 0;
  fsinfo_def zero;
  // A preferred size of 0 in a valid reply counts as no preference: the FSINFO data is kept, but
  // reads use 32768.
  zero.rtpref = 0;
  ss.t.ok(fsinfo_ok(zero));
  ASSERT_EQ(nx_fsinfo(&ss.s), NX_OK);
  EXPECT_EQ(ss.s.have_fsinfo, 1);
  EXPECT_EQ(nx_rsize(&ss.s), 32768u);
}

TEST(Rsize, Rule) {
  struct row {
    int override_, have;
    uint32_t rtpref, rtmax, want;
  } rows[] = {
      {0, 0, 65536, 65536, 32768},   {0, 1, 0, 65536, 32768},       {0, 1, 65536, 1048576, 65536},
      {0, 1, 2097152, 0, 1048576},   {0, 1, 1024, 65536, 4096},     {0, 1, 8192, 2048, 2048},
      {0, 1, 1024, 0, 4096},         {0, 1, 4096, 0, 4096},         {0, 1, 4095, 0, 4096},
      {0, 1, 65536, 4095, 4095},     {131072, 1, 0, 65536, 65536},  {131072, 0, 0, 65536, 131072},
      {512, 1, 65536, 1048576, 512}, {131072, 1, 65536, 0, 131072},
  };
  // Without an override, missing FSINFO or rtpref 0 gives 32768. Otherwise rtpref is held between
  // 4096 and 1048576 and then capped by a non-zero rtmax, so 8192 with rtmax 2048 gives 2048,
  // below the lower bound. An override skips those bounds (512 stays 512) but is still capped by
  // rtmax once FSINFO is known: 131072 becomes 65536.
  for (const row &r : rows) {
    nx_sess s;
    nx_sess_init(&s);
    s.opt.rsize_override = r.override_;
    s.have_fsinfo = r.have;
    s.rtpref = r.rtpref;
    s.rtmax = r.rtmax;
    EXPECT_EQ(nx_rsize(&s), r.want)
        << r.override_ << " " << r.have << " " << r.rtpref << " " << r.rtmax;
  }
}

} // namespace
